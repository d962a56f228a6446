#pragma once
// The control box's USB modem (serial) device as a byte stream. init() looks for the box among the
// modem devices the platform finder lists, opens the first one that answers a status probe for
// exclusive use with raw line settings, and keeps it open until the stream is destroyed, which
// restores the device's previous settings. Reads wait at most the line's 0.4 s; an unplugged device
// makes reads and writes report -10.
#include "vhc/VhcStream.h"

#include <memory>
#include <string>
#include <vector>

struct termios;

namespace vexil::usb {
class SerialModemFinder;
}

namespace vexil::vhc {

class VhcStreamUSB : public VhcStream {
public:
    static const char* const errText;
    static constexpr int CMD_BUFFER_SIZE = 512;
    static constexpr int BULK_BUFFER_SIZE = 8500000;
    // Longest modem path taken, with its terminator.
    static constexpr long MODEM_PATH_SIZE = 1024;
    // A read returns what has arrived, or nothing after this long without data.
    static constexpr int LINE_WAIT_MS = 400;
    // Results of read and write.
    static constexpr int ERR_DISCONNECTED = -10;
    static constexpr int ERR_READ = -7;
    static constexpr int ERR_WRITE = -8;

    // The modem search in progress: the finder's candidates and the next one to try.
    struct ModemIterator {
        std::shared_ptr<const usb::SerialModemFinder> finder;
        std::vector<std::string> paths;
        std::size_t next = 0;
    };

    VhcStreamUSB();
    ~VhcStreamUSB() override;
    VhcStreamUSB(const VhcStreamUSB&) = delete;
    VhcStreamUSB& operator=(const VhcStreamUSB&) = delete;

    // Finds and opens the box: 0; -2 without the work buffers; -6 when no candidate answered.
    int init(int) override;
    // The device is opened by init and closed by the destructor: both return 0 and do nothing.
    int open(int) override;
    int close() override;
    // One read of what has arrived within the line's 0.4 s (timeoutMs is not used): the count, 0
    // after silence, -10 when the device is gone, -7 on another failure, READ_STOPPED when the
    // calling thread's stop request was raised.
    int read(char* buffer, unsigned length, unsigned timeoutMs) override;
    // One write: the count, -10 when the device is gone, -8 on another failure (also when the line
    // takes nothing for 10 s, or the calling thread's stop request is raised while it waits).
    int write(const char* data, unsigned length) override;
    int getError(int) override;
    virtual const char* getErrText(int);

    // The process-wide finder's candidates; false (and none) when it cannot list them.
    bool FindModems(ModemIterator& it);
    // Tries the remaining candidates in order: 0 with the box open and its path in path, 5 when
    // they ran out.
    int GetModemPath(ModemIterator& it, char* path, long maxLength);
    // Opens path for exclusive use with the stream's line settings: the descriptor, or -1.
    int OpenSerialPort(const char* path);

    int fd() const { return mFd; }
    const std::string& devicePath() const { return mPath; }

private:
    // Puts back the settings read at the open (when requested) and closes mFd.
    void closeDevice(bool restore);

    int mFd;
    std::string mPath;
    std::unique_ptr<char[]> mCmdBuffer;
    std::unique_ptr<char[]> mBulkDataBuffer;
    // The settings of the device before this stream opened it.
    std::unique_ptr<termios> mOriginalTTYAttrs;
};

} // namespace vexil::vhc
