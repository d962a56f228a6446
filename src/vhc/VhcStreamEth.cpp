/*
 * Connects to the box over TCP and keeps the connection only if the greeting is that of the line
 * protocol. open resolves the host, lets the seam hook alter the target, connects, then scans the
 * greeting through the same read that callers use later. A failed transfer records 999 and, unless
 * the socket was already closed on this side, disconnects the client, so isOpen turns false
 * without a call to close. Reading and writing each hold their own mutex; closing takes neither,
 * so a blocked read does not hold it up.
 */
#include "vhc/VhcStreamEth.h"
#include "vhc/VhcStreamEthTestSeam.h"

#include "core/LogFile.h"
#include "core/logBase.h"
#include "tcp/tcpClient.h"
#include "vhc/vhcSleep.h"
#include "vhc/vhcSocketReads.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vexil::vhc {

namespace {

// Guards the three settings below, which all streams of the process share. A callback is copied
// under the lock and run outside it, so a resolver or hook may itself call the seam setters
// without a deadlock.
std::mutex g_seamMutex;
int g_port = 0;
std::function<std::vector<std::string>(const std::string&)> g_resolver;
std::function<void(std::string&, int&)> g_connectTarget;

using socketReads::nowMs;

// read hands on the result of receiveSliced unchanged, so both constants must have the same value.
static_assert(VhcStream::READ_STOPPED == socketReads::STOPPED, "a stopped read is told apart from a failure");

std::vector<std::string> systemResolve(const std::string& host)
{
    std::vector<std::string> out;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET || !p->ai_addr || p->ai_addrlen < sizeof(sockaddr_in))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text))
            out.emplace_back(text);
    }
    freeaddrinfo(res);
    return out;
}

} // namespace

const char* const VhcStreamEth::mErrHdr = "SOCKET ERROR:";

VhcStreamEth::VhcStreamEth(const char* host, int port)
    : mClient(new tcp::TcpClient(*LogMock::get())), mHost(host ? host : ""), mPort(port), mState(0), mSendError(0),
      mRecvError(0)
{
    if (mHost.size() > MAX_HOST) {
        mHost.resize(MAX_HOST);
        VLOG(LS_WARN, "host name too long, using: %s", mHost.c_str());
    }
}

VhcStreamEth::~VhcStreamEth() { close(); }

int VhcStreamEth::init(int) { return 0; }

std::vector<std::string> VhcStreamEth::getHostIpAddresses(const std::string& host)
{
    std::function<std::vector<std::string>(const std::string&)> resolver;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        resolver = g_resolver;
    }
    return resolver ? resolver(host) : systemResolve(host);
}

int VhcStreamEth::open(int timeoutMs)
{
    if (isOpen())
        closeSocket();
    mState = 1;
    mSendError = 0;
    mRecvError = 0;

    std::string address = "255.255.255.255"; // stands for no address
    // The first entry that parses as IPv4 wins, since a resolver set through the seam may return
    // any text. With no usable entry the fallback stays, and the hook and the connect below still
    // run with it.
    for (const std::string& a : getHostIpAddresses(mHost)) {
        in_addr tmp;
        if (inet_pton(AF_INET, a.c_str(), &tmp) == 1) {
            address = a;
            break;
        }
    }
    int port = mPort;
    {
        std::function<void(std::string&, int&)> hook;
        {
            std::lock_guard<std::mutex> lock(g_seamMutex);
            hook = g_connectTarget;
        }
        if (hook)
            hook(address, port);
    }

    // The open's wait bounds the connect and, after it, the greeting.
    const int limitMs = timeoutMs > 0 ? timeoutMs : 0;
    // A negative timeoutMs has become 0 here and so means the same as 0.
    mClient->setConnectTimeoutMs(limitMs);
    const tcp::Err e = mClient->connect(address.c_str(), port, 0);
    if (e != tcp::OK) {
        if (e == tcp::CANNOT_CONNECT_TCP && mClient->getLastErr() == ETIMEDOUT) {
            VLOG(LS_ERR, "DALLOW: Connect timeout");
            VLOG(LS_ERR, "DALLOW: Connect/select error");
        } else {
            VLOG(LS_ERR, "DALLOW: Connect failure");
            VLOG(LS_ERR, "DALLOW: Cannot connect a socket");
        }
        mClient->disconnect();
        mState = 0;
        return -1;
    }

    // The limit starts anew here: with timeoutMs 3000 the connect may take 3 s and the greeting
    // another 3 s, and cases 2 and 0 add a pause of one second before open returns.
    const int greeting = chkHandShake(static_cast<unsigned>(limitMs));
    switch (greeting) {
    case 1:
        VLOG(LS_TRACE, "DallowEth/Socket: connected ");
        mState = 2;
        return 0;
    case 2:
        closeSocket();
        VLOG(LS_TRACE, "DallowEth/Socket: XMLRPC ");
        sleepMs(1000);
        break;
    case 0:
        closeSocket();
        VLOG(LS_TRACE, "DallowEth/Socket: Timeout reading handshake ");
        sleepMs(1000);
        break;
    default: closeSocket(); break;
    }
    mState = 0;
    return -1;
}

int VhcStreamEth::chkHandShake(unsigned timeoutMs)
{
    // Going through read means that a failure during the greeting also sets mRecvError and drops
    // the connection.
    return socketReads::scanGreeting([this](char* b, unsigned n, unsigned w) { return read(b, n, w); }, timeoutMs);
}

int VhcStreamEth::read(char* buffer, unsigned length, unsigned timeoutMs)
{
    if (!buffer)
        return -1;
    if (length == 0)
        return 0;
    const int len = static_cast<int>(std::min<unsigned>(length, INT_MAX));
    std::lock_guard<std::mutex> lock(mRecvMutex);
    // Taken after the lock, so time spent behind another reader does not count against timeoutMs.
    // 0 stands for no deadline.
    const long long deadline = timeoutMs > 0 ? nowMs() + timeoutMs : 0;
    tcp::Err e = tcp::OK;
    const int n = socketReads::receiveSliced(*mClient, buffer, len, deadline, e);
    // Counts, 0 for a time-out and READ_STOPPED all pass here and leave mRecvError and the
    // connection as they were.
    if (n != -1)
        return n;
    mRecvError = 999;
    // In the case that matches neither branch, an error closedHere accepts, there is nothing left
    // to disconnect or log, but mRecvError is set all the same.
    if (e == tcp::ABORTED_BY_ERROR) {
        closeSocket();
        VLOG(LS_TRACE, "%s select [%d]", mErrHdr, 999);
    } else if (!socketReads::closedHere(e)) {
        VLOG(LS_TRACE, "%s socket disconnected by control box.", mErrHdr);
        closeSocket();
    }
    return -1;
}

int VhcStreamEth::write(const char* data, unsigned length)
{
    if (!data && length > 0)
        return -1;
    if (length > static_cast<unsigned>(INT_MAX))
        return -1;
    std::lock_guard<std::mutex> lock(mSendMutex);
    // The result is all or nothing: the full length, or -1 with no word of how much went out
    // before the failure.
    const tcp::Err e = mClient->send(data, static_cast<int>(length));
    if (e == tcp::OK)
        return static_cast<int>(length);
    mSendError = 999;
    closeSocket();
    VLOGC(LS_ERR, LC_COM, "%s send failed [%d]", mErrHdr, 999);
    return -1;
}

int VhcStreamEth::closeSocket()
{
    mClient->disconnect();
    return 0;
}

int VhcStreamEth::close()
{
    // A connect in progress on another thread sees the close within 50 ms and gives up.
    closeSocket();
    // A stream that is idle stays at 0; only one that was connecting or connected turns to -1.
    if (mState != 0)
        mState = -1;
    return 0;
}

int VhcStreamEth::getError(int which) { return which ? mSendError.load() : mRecvError.load(); }

bool VhcStreamEth::isOpen() { return mClient->isConnected(); }

Sptr<VhcStream> StreamFactoryEth::makeStream(const char* host, int port)
{
    // The seam's port is looked up once, at creation, so a later setEthPort does not move this
    // stream.
    return Sptr<VhcStream>(new VhcStreamEth(host, seam::ethPort(port)));
}

namespace seam {

void setEthPort(int port)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_port = port;
}

void resetEthPort() { setEthPort(0); }

int ethPort(int asked)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    // After setEthPort(5000), ethPort(39002) gives 5000; with 0 or a negative setting it gives
    // 39002.
    return g_port > 0 ? g_port : asked;
}

void setResolver(std::function<std::vector<std::string>(const std::string&)> resolver)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_resolver = std::move(resolver);
}

void resetResolver() { setResolver(nullptr); }

void setConnectTarget(std::function<void(std::string&, int&)> hook)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_connectTarget = std::move(hook);
}

void resetConnectTarget() { setConnectTarget(nullptr); }

} // namespace seam

} // namespace vexil::vhc
