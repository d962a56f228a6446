#include "vhc/VhcStreamEth.h"
#include "vhc/VhcStreamEthTestSeam.h"

#include "core/LogFile.h"
#include "core/logBase.h"
#include "tcp/tcpClient.h"
#include "vhc/vhcSleep.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace vexil::vhc {

namespace {

// Reads look at the calling thread's stop request at least this often.
constexpr int READ_SLICE_MS = 50;

std::mutex g_seamMutex;
int g_port = 0;
std::function<std::vector<std::string>(const std::string&)> g_resolver;
std::function<void(std::string&, int&)> g_connectTarget;

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> systemResolve(const std::string& host)
{
    std::vector<std::string> out;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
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
    char buf[24];
    int held = 0;
    const long long deadline = timeoutMs > 0 ? nowMs() + timeoutMs : 0;
    for (;;) {
        unsigned wait = 0;
        if (deadline) {
            const long long left = deadline - nowMs();
            if (left <= 0)
                return 0;
            wait = static_cast<unsigned>(left);
        }
        const int before = held;
        const int n = read(buf + held, static_cast<unsigned>(std::min(9, static_cast<int>(sizeof buf) - held)), wait);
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

int VhcStreamEth::read(char* buffer, unsigned length, unsigned timeoutMs)
{
    if (!buffer)
        return -1;
    if (length == 0)
        return 0;
    const int len = static_cast<int>(std::min<unsigned>(length, INT_MAX));
    std::lock_guard<std::mutex> lock(mRecvMutex);
    const long long deadline = timeoutMs > 0 ? nowMs() + timeoutMs : 0;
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
        case tcp::ABORTED_BY_ERROR:
            mRecvError = 999;
            closeSocket();
            VLOG(LS_TRACE, "%s select [%d]", mErrHdr, 999);
            return -1;
        case tcp::IS_OFFLINE:
        case tcp::IS_DISCONNECTING:
        case tcp::ABORTED_BY_CLOSE:
            // Closed here or by another thread.
            mRecvError = 999;
            return -1;
        default:
            mRecvError = 999;
            VLOG(LS_TRACE, "%s socket disconnected by control box.", mErrHdr);
            closeSocket();
            return -1;
        }
    }
}

int VhcStreamEth::write(const char* data, unsigned length)
{
    if (!data && length > 0)
        return -1;
    if (length > static_cast<unsigned>(INT_MAX))
        return -1;
    std::lock_guard<std::mutex> lock(mSendMutex);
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
    if (mState != 0)
        mState = -1;
    return 0;
}

int VhcStreamEth::getError(int which) { return which ? mSendError.load() : mRecvError.load(); }

bool VhcStreamEth::isOpen() { return mClient->isConnected(); }

Sptr<VhcStream> StreamFactoryEth::makeStream(const char* host, int port)
{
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
