#pragma once
// The older link's TCP stream to the control box: the host is a dotted IPv4 address (no name
// resolution), the greeting tells a line-protocol box from an XML-RPC one, and the last send and
// receive errors are kept with their texts. One thread may read while another writes; a third may
// close, which ends a read at once.
#include "vhc/orig/OrigVhcStream.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vexil::tcp {
class TcpClient;
}

namespace vexil::vhc::orig {

class VhcSocketStream : public VhcStream {
public:
    static const char* const mErrHdr;

    // host: at most its first 19 characters are kept.
    VhcSocketStream(const char* host, int port);
    ~VhcSocketStream() override;
    VhcSocketStream(const VhcSocketStream&) = delete;
    VhcSocketStream& operator=(const VhcSocketStream&) = delete;

    int init(int) override;
    // Connects within timeoutMs and waits as long for the greeting (0: the client's default connect
    // limit, no limit for the greeting). 0 for a line-protocol box, -1 otherwise.
    int open(int timeoutMs) override;
    int close() override;
    int read(char* buffer, unsigned long length, unsigned long timeoutMs) override;
    int write(const char* data, unsigned long length) override;
    long long getError(int which) override;
    const char* getErrText(int which) override;
    bool isOpen() override;

    // 1 line protocol ("CON-NCT"), 2 XML-RPC prompt ("VHC>"), 0 none within waitMs (0: without
    // limit), -1 read failure.
    int chkHandShake(unsigned waitMs);

    const char* host() const { return mHostText; }
    int port() const { return mPort; }
    // 0 idle, 1 connecting, 2 connected, -1 connect failed or closed during a connect.
    int state() const { return mState; }

private:
    void giveUp();

    std::atomic<const char*> mSendErrorText;
    std::atomic<const char*> mRecvErrorText;
    std::unique_ptr<tcp::TcpClient> mClient;
    char mHostText[20];
    int mPort;
    std::atomic<int> mState;
    std::atomic<long long> mSendError;
    std::atomic<long long> mRecvError;
    char mSendErrorBuffer[82];
    char mRecvErrorBuffer[82];
    // The client refuses a second sender or reader; acknowledgements and a break may come from two
    // threads at once.
    std::mutex mSendMutex;
    std::mutex mRecvMutex;
};

} // namespace vexil::vhc::orig
