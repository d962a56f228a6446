#include "vhc/orig/OrigVhcSocketStream.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"

#include "core/LogFile.h"
#include "core/logBase.h"
#include "tcp/tcpClient.h"
#include "vhc/vhcSleep.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace vexil::vhc::orig {

namespace {

// Reads look at the calling thread's stop request at least this often.
constexpr int READ_SLICE_MS = 50;

std::atomic<int> g_port{0};
std::mutex g_makerMutex;
seam::StreamMaker g_maker;

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

namespace seam {

void setSocketPort(int port) { g_port = port; }

int socketPort(int asked)
{
    const int p = g_port;
    return p > 0 ? p : asked;
}

void setStreamMaker(StreamMaker maker)
{
    std::lock_guard<std::mutex> lock(g_makerMutex);
    g_maker = std::move(maker);
}

Sptr<VhcStream> makeSocketStream(const char* host, int port)
{
    StreamMaker maker;
    {
        std::lock_guard<std::mutex> lock(g_makerMutex);
        maker = g_maker;
    }
    if (maker)
        return maker(host, port);
    return Sptr<VhcStream>(new VhcSocketStream(host, socketPort(port)));
}

} // namespace seam

const char* const VhcSocketStream::mErrHdr = "SOCKET ERROR:";

VhcSocketStream::VhcSocketStream(const char* host, int port)
    : mSendErrorText(nullptr), mRecvErrorText(nullptr), mClient(new tcp::TcpClient(*LogMock::get())), mPort(port),
      mState(0), mSendError(0), mRecvError(0)
{
    std::memset(mHostText, 0, sizeof mHostText);
    std::memset(mSendErrorBuffer, 0, sizeof mSendErrorBuffer);
    std::memset(mRecvErrorBuffer, 0, sizeof mRecvErrorBuffer);
    if (host)
        std::strncpy(mHostText, host, sizeof mHostText - 1);
}

VhcSocketStream::~VhcSocketStream() { mClient->disconnect(); }

int VhcSocketStream::init(int) { return 0; }

int VhcSocketStream::open(int timeoutMs)
{
    if (isOpen())
        mClient->disconnect();
    mState = 1;

    // Only a dotted address: a host name is never looked up.
    in_addr tmp;
    if (inet_pton(AF_INET, mHostText, &tmp) != 1) {
        VLOG(LS_ERR, "DALLOW: Cannot connect a socket");
        mState = 0;
        return -1;
    }
    const int limitMs = timeoutMs > 0 ? timeoutMs : 0;
    mClient->setConnectTimeoutMs(limitMs);
    const tcp::Err e = mClient->connect(mHostText, mPort, 0);
    if (e != tcp::OK) {
        if (e == tcp::CANNOT_CONNECT_TCP && mClient->getLastErr() == ETIMEDOUT) {
            VLOG(LS_ERR, "DALLOW: Connect timeout");
            VLOG(LS_ERR, "DALLOW: Connect/select error");
        } else {
            VLOG(LS_ERR, "DALLOW: Connect failure");
            mState = -1;
            VLOG(LS_ERR, "DALLOW: Cannot connect a socket");
        }
        mClient->disconnect();
        mState = 0;
        return -1;
    }

    const int greeting = chkHandShake(static_cast<unsigned>(limitMs));
    if (greeting == 1) {
        VLOG(LS_TRACE, "DallowEth/Socket: connected ");
        mState = 2;
        return 0;
    }
    mClient->disconnect();
    if (greeting == 2) {
        VLOG(LS_TRACE, "DallowEth/Socket: XMLRPC ");
        sleepMs(1000);
    } else if (greeting == 0) {
        VLOG(LS_TRACE, "DallowEth/Socket: Timeout reading handshake ");
        sleepMs(1000);
    }
    mState = 0;
    return -1;
}

int VhcSocketStream::chkHandShake(unsigned waitMs)
{
    char buf[24];
    int held = 0;
    const long long deadline = waitMs > 0 ? nowMs() + waitMs : 0;
    for (;;) {
        unsigned long wait = 0;
        if (deadline) {
            const long long left = deadline - nowMs();
            if (left <= 0)
                return 0;
            wait = static_cast<unsigned long>(left);
        }
        const int before = held;
        const int n = read(buf + held, static_cast<unsigned long>(std::min(9, static_cast<int>(sizeof buf) - held)), wait);
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        held += n;
        if (held > 8) {
            if (std::memcmp(buf, "CON-NCT", 7) == 0)
                return 1;
            if (buf[0] != 'V') {
                int k = 1;
                while (k < held && buf[k] != 'C' && buf[k] != 'V')
                    ++k;
                std::memmove(buf, buf + k, static_cast<size_t>(held - k));
                held -= k;
            }
        }
        if (held >= 4 && before < 4 && buf[0] == 'V') {
            if (std::memcmp(buf + 1, "HC>", 3) == 0)
                return 2;
            std::memmove(buf, buf + 1, static_cast<size_t>(held - 1));
            --held;
        }
        if (held > 8)
            return 0;
    }
}

void VhcSocketStream::giveUp() { mClient->disconnect(); }

int VhcSocketStream::read(char* buffer, unsigned long length, unsigned long timeoutMs)
{
    if (!buffer)
        return -1;
    if (length == 0)
        return 0;
    const int len = static_cast<int>(std::min<unsigned long>(length, INT_MAX));
    std::lock_guard<std::mutex> lock(mRecvMutex);
    const long long deadline = timeoutMs > 0 ? nowMs() + static_cast<long long>(std::min<unsigned long>(timeoutMs, INT_MAX)) : 0;
    auto fail = [this](const char* fmt, bool withCode) {
        mRecvError = 999;
        if (withCode)
            std::snprintf(mRecvErrorBuffer, sizeof mRecvErrorBuffer, fmt, mErrHdr, 999);
        else
            std::snprintf(mRecvErrorBuffer, sizeof mRecvErrorBuffer, fmt, mErrHdr);
        mRecvErrorText = mRecvErrorBuffer;
        VLOG(LS_TRACE, "%s", mRecvErrorBuffer);
        giveUp();
        return -1;
    };
    for (;;) {
        if (stopRequested())
            return READ_STOPPED;
        int slice = READ_SLICE_MS;
        if (deadline) {
            const long long left = deadline - nowMs();
            if (left <= 0)
                return 0;
            slice = static_cast<int>(std::min<long long>(left, READ_SLICE_MS));
        }
        int count = 0;
        const tcp::Err e = mClient->receive(buffer, len, count, -1, slice, nullptr, 0, tcp::KEEP_TAIL, false);
        switch (e) {
        case tcp::OK:
            if (count > 0)
                return count;
            continue;
        case tcp::TIMEOUT: continue;
        case tcp::ABORTED_BY_ERROR: return fail("%s select [%d]", true);
        case tcp::IS_OFFLINE:
        case tcp::IS_DISCONNECTING:
        case tcp::ABORTED_BY_CLOSE:
            // Closed here or by another thread.
            mRecvError = 999;
            return -1;
        default: return fail("%s socket disconnected by control box.", false);
        }
    }
}

int VhcSocketStream::write(const char* data, unsigned long length)
{
    if ((!data && length > 0) || length > static_cast<unsigned long>(INT_MAX))
        return -1;
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mClient->send(data, static_cast<int>(length)) == tcp::OK)
        return static_cast<int>(length);
    mSendError = 999;
    giveUp();
    std::snprintf(mSendErrorBuffer, sizeof mSendErrorBuffer, "%s send failed [%d]", mErrHdr, 999);
    mSendErrorText = mSendErrorBuffer;
    VLOG(LS_ERR, "%s", mSendErrorBuffer);
    return -1;
}

int VhcSocketStream::close()
{
    // A connect in progress on another thread ends within its limit; give it a moment.
    for (int i = 0; i < 6 && mState == 1; ++i)
        sleepMs(50);
    if (mState != 0) {
        sleepMs(100);
        mState = -1;
    }
    giveUp();
    return 0;
}

long long VhcSocketStream::getError(int which) { return which ? mSendError.load() : mRecvError.load(); }

const char* VhcSocketStream::getErrText(int which) { return which ? mSendErrorText.load() : mRecvErrorText.load(); }

bool VhcSocketStream::isOpen() { return mClient->isConnected(); }

} // namespace vexil::vhc::orig
