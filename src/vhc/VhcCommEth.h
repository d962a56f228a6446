#pragma once
// The control box's line protocol over a byte stream: a TCP socket to the box (COMMODE_SOCKET) or its
// USB bulk endpoints (COMMODE_LIBUSB). Failures are logged as errors; the socket form acknowledges
// image data after every 100000 new bytes.
#include "vhc/VhcComm.h"
#include "vhc/VhcLineLink.h"
#include "vhc/VhcStream.h"

#include <string>

namespace vexil::vhc {

// At most 99 bytes of a reply as printable text for the log; empty for a length of 0 or less.
std::string buf2txt(const char* data, int length);

class VhcCommEth : public VhcLineLink<VhcComm, VhcStream> {
public:
    enum ComMode { COMMODE_SOCKET = 0, COMMODE_LIBUSB = 1 };
    // The box's line-protocol port.
    static constexpr int PORT = 39002;
    static constexpr int SOCKET_BLOCK = 219000;
    static constexpr int USB_FIRST_BLOCK = 0x1E000;
    static constexpr int USB_NEXT_BLOCK = 0x20000;

    VhcCommEth(Sptr<StreamFactory> factory, ComMode mode);
    ~VhcCommEth() override;

    int receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs) override;
    int getNoConnectionErrCode() const override;

    int firstBlockSize() const { return mFirstBlockSize; }
    int nextBlockSize() const { return mNextBlockSize; }
    ComMode comMode() const { return mComMode; }

protected:
    // Test hook for the block sizes.
    void setBlockSizes(int first, int next)
    {
        mFirstBlockSize = first;
        mNextBlockSize = next;
    }

    Sptr<VhcStream> makeStream(const char* host) override;
    void vlogFailure(const char* func, const char* format, va_list args) override;
    std::string shownReply(int n) const override;

private:
    int mFirstBlockSize;
    int mNextBlockSize;
    ComMode mComMode;
    Sptr<StreamFactory> mFactory;
};

} // namespace vexil::vhc
