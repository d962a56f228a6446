/*
 * Connects to the box over TCP, tells from its greeting which protocol it speaks, and then moves
 * bytes with time limits. open() reads the greeting through the same read() as later data and
 * keeps the connection only for a line-protocol box. A failed send, and most failed reads, record
 * an error and disconnect, so the caller has to open again. Sending and receiving hold separate
 * mutexes and can overlap. The seam functions decide which stream or port a new link gets.
 */
#include "vhc/orig/OrigVhcSocketStream.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"

#include "core/LogFile.h"
#include "core/logBase.h"
#include "tcp/tcpClient.h"
#include "vhc/vhcSleep.h"
#include "vhc/vhcSocketReads.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace vexil::vhc::orig {

namespace {

// 0 means no redirection. It is atomic because it is read without g_makerMutex, which guards only
// g_maker.
std::atomic<int> g_port{0};
std::mutex g_makerMutex;
seam::StreamMaker g_maker;

using socketReads::nowMs;

// read() hands on the result of receiveSliced unchanged, so a differing value would reach callers
// as an ordinary failure.
static_assert(VhcStream::READ_STOPPED == socketReads::STOPPED, "a stopped read is told apart from a failure");

} // namespace

namespace seam {

void setSocketPort(int port) { g_port = port; }

int socketPort(int asked)
{
    // Read once, so that the tested and the returned port are the same even if a test changes it
    // in between.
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
    // The maker is copied under the lock and called after its release, so it may take long or call
    // setStreamMaker itself without a deadlock. It is given the asked port, not the redirected
    // one.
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
    // Copies at most 19 characters; the zero from the memset above ends the text. A null host
    // leaves it empty, which open() refuses.
    if (host)
        std::strncpy(mHostText, host, sizeof mHostText - 1);
}

VhcSocketStream::~VhcSocketStream() { mClient->disconnect(); }

int VhcSocketStream::init(int) { return 0; }

int VhcSocketStream::open(int timeoutMs)
{
    if (isOpen())
        mClient->disconnect();
    // close() waits while it sees this state.
    mState = 1;

    // Only a dotted address: a host name is never looked up.
    in_addr tmp;
    if (inet_pton(AF_INET, mHostText, &tmp) != 1) {
        VLOG(LS_ERR, "DALLOW: Cannot connect a socket");
        mState = 0;
        return -1;
    }
    // The limit applies to the connect and again to the greeting: with 5000, a silent box can hold
    // the caller for about 11 seconds, including the pause of 1000 ms below.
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
    // Any greeting but 1 ends the connection. The pauses come after the disconnect, and a read
    // failure (-1) returns without one.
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
    // Each read takes mRecvMutex for itself, and a failure during the greeting is recorded like
    // any other.
    return socketReads::scanGreeting([this](char* b, unsigned n, unsigned w) { return read(b, n, w); }, waitMs);
}

// Leaves mState as it was, so after a failed read or write state() can still be 2 while isOpen()
// is false.
void VhcSocketStream::giveUp() { mClient->disconnect(); }

int VhcSocketStream::read(char* buffer, unsigned long length, unsigned long timeoutMs)
{
    if (!buffer)
        return -1;
    if (length == 0)
        return 0;
    const int len = static_cast<int>(std::min<unsigned long>(length, INT_MAX));
    std::lock_guard<std::mutex> lock(mRecvMutex);
    // An absolute time, taken once the mutex is held: waiting for another reader does not use up
    // the limit. 0 stands for no deadline.
    const long long deadline =
        timeoutMs > 0 ? nowMs() + static_cast<long long>(std::min<unsigned long>(timeoutMs, INT_MAX)) : 0;
    tcp::Err e = tcp::OK;
    const int n = socketReads::receiveSliced(*mClient, buffer, len, deadline, e);
    // A count, 0 for a time-out and READ_STOPPED all leave here; none of them is recorded as an
    // error or closes the connection.
    if (n != -1)
        return n;
    mRecvError = 999;
    // For these errors only the code is set: no text, no log line and no disconnect from here.
    if (socketReads::closedHere(e))
        return -1;
    if (e == tcp::ABORTED_BY_ERROR)
        std::snprintf(mRecvErrorBuffer, sizeof mRecvErrorBuffer, "%s select [%d]", mErrHdr, 999);
    else
        std::snprintf(mRecvErrorBuffer, sizeof mRecvErrorBuffer, "%s socket disconnected by control box.", mErrHdr);
    // Set after the text is written, so getErrText() gives null until there is a message.
    mRecvErrorText = mRecvErrorBuffer;
    VLOG(LS_TRACE, "%s", mRecvErrorBuffer);
    giveUp();
    return -1;
}

int VhcSocketStream::write(const char* data, unsigned long length)
{
    // Too long a block is refused, not shortened as in read(): the result is either the full
    // length or -1. A null pointer is accepted with length 0.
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

// Takes neither mutex, otherwise it would have to wait for a read without time limit to end. It
// can last about 400 ms: six waits of 50 and the pause of 100.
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
