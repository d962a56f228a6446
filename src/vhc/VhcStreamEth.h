#pragma once
// The control box's TCP stream: connects, tells from the box's greeting whether it speaks the line
// protocol or only XML-RPC, and moves bytes. One thread may read while another writes; a third may
// close, which ends a read at once.
#include "vhc/VhcStream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexil::tcp {
class TcpClient;
}

namespace vexil::vhc {

class VhcStreamEth : public VhcStream {
public:
    static const char* const mErrHdr;
    // Host names are cut to this many characters.
    static constexpr std::size_t MAX_HOST = 255;

    VhcStreamEth(const char* host, int port);
    ~VhcStreamEth() override;
    VhcStreamEth(const VhcStreamEth&) = delete;
    VhcStreamEth& operator=(const VhcStreamEth&) = delete;

    int init(int) override;
    // Connects within timeoutMs, then waits up to timeoutMs for the greeting (0: the client's
    // default connect limit and no limit for the greeting). 0 for a line-protocol box, -1 otherwise.
    int open(int timeoutMs) override;
    int close() override;
    int read(char* buffer, unsigned length, unsigned timeoutMs) override;
    int write(const char* data, unsigned length) override;
    int getError(int which) override;
    bool isOpen() override;

    // The host's IPv4 addresses as dotted texts, in the resolver's order; empty when unresolvable.
    static std::vector<std::string> getHostIpAddresses(const std::string& host);
    // The greeting: 1 line protocol ("CON-NCT"), 2 XML-RPC prompt ("VHC>"), 0 none within
    // timeoutMs (0: without limit), -1 read failure.
    int chkHandShake(unsigned timeoutMs);

    const std::string& host() const { return mHost; }
    int port() const { return mPort; }
    // 0 idle, 1 connecting, 2 connected, -1 closed after use.
    int state() const { return mState; }

private:
    int closeSocket();

    std::unique_ptr<tcp::TcpClient> mClient;
    std::string mHost;
    int mPort;
    std::atomic<int> mState;
    std::atomic<int> mSendError;
    std::atomic<int> mRecvError;
    // The client refuses a second sender or reader; the line protocol's acknowledgements and break
    // command may come from two threads at once.
    std::mutex mSendMutex;
    std::mutex mRecvMutex;
};

class StreamFactoryEth : public StreamFactory {
public:
    // The port is the box's fixed 39002 unless a test has moved it (VhcStreamEthTestSeam.h).
    Sptr<VhcStream> makeStream(const char* host, int port) override;
};

} // namespace vexil::vhc
