/*
 * Carries the network traffic with the scanners: UDP packets out, one thread that receives UDP,
 * and one current TCP session with a receive thread of its own. DoOpen reads the settings, opens
 * the reservation and announces itself; accepted query datagrams go to the installed callbacks;
 * ConnectSession opens the TCP connection, whose thread feeds whole packets to the link. m_mutex
 * guards the host names, the current session and the thread lists and is released before anything
 * is sent or joined, while m_waitMutex serves the interruptible waits. Threads are ended by a flag
 * plus a write to an eventfd. A replaced session is signalled first and joined later, so a receive
 * thread can replace the session it belongs to.
 */
#include "scanner-sdk/netDevice.h"

#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/ini/caskorIni.h"
#include "scanner-sdk/scannerPacket.h"

#include "platform/foundation/runLoop.h"
#include "platform/foundation/socketIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>

// The destructor clears this pointer if it still holds the object being destroyed.
std::atomic<TNetDevice*> NetDevice{nullptr};
// Copies sent of each UDP packet. DoOpen sets it from the ini file, with 1 as the lowest value.
std::atomic<int> g_UDPTryCount{1};

namespace {

const int kTcpTimeoutMs = 5000; // connect and send on a stalled peer

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Fills a with an IPv4 address; host must be in dotted form, as no name is looked up. A mapped
// host goes to loopback and replaces the given port as well.
bool toAddress(const std::string& host, int port, sockaddr_in& a)
{
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    if (const int mapped = caskor::seam::mappedPort(host)) {
        a.sin_port = htons(static_cast<uint16_t>(mapped));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1;
}

// The sender's dotted address (a test's made-up one for a mapped loopback peer).
std::string senderAddress(const sockaddr_in& from)
{
    // Only loopback senders are looked up, by their source port. One without a mapping falls
    // through to its real address.
    if (from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        std::string mapped = caskor::seam::mappedAddress(ntohs(from.sin_port));
        if (!mapped.empty())
            return mapped;
    }
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    return address;
}

void setTimeouts(int fd)
{
    // Whole seconds only: 5000 ms gives 5 s, and a part below 1000 ms would be lost. On Linux the
    // send timeout also limits connect, so this has to be set before connecting.
    timeval tv{kTcpTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Threads that could not be joined where they ended (a session closed from its own receive
// thread while the transport was destroyed); the next transport joins them.
std::mutex gOrphanMutex;
// Guarded by gOrphanMutex. Destroying a std::thread that is still joinable ends the process, so
// such threads are moved here.
std::vector<std::thread> gOrphans;

void reapOrphans()
{
    // The threads are moved out under the lock and joined after it is released, so an orphan that
    // needs the lock to finish can still get it. The caller's own thread stays in the list,
    // because a thread cannot join itself.
    std::vector<std::thread> mine;
    {
        std::lock_guard<std::mutex> lock(gOrphanMutex);
        for (auto it = gOrphans.begin(); it != gOrphans.end();) {
            if (it->get_id() != std::this_thread::get_id()) {
                mine.push_back(std::move(*it));
                it = gOrphans.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : mine)
        t.join();
}

// Afterwards t is not joinable on any path, so its owner may be destroyed. When a thread calls
// this for itself, it goes to the orphans.
void joinOrKeep(std::thread& t)
{
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> lock(gOrphanMutex);
        gOrphans.push_back(std::move(t));
        return;
    }
    t.join();
}

} // namespace

// One TCP connection, shared through shared_ptr by the device and by the receive thread's own
// lambda, so the descriptors outlive the thread's last use of them. The thread must have been
// joined or moved to the orphans before the last reference goes.
struct TNetDevice::Session {
    std::mutex sendMutex; // one writer at a time; guards fd against its close
    int fd = -1;
    // An eventfd: writing to it ends the receive thread's wait when no data arrives.
    int wake = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    void signal()
    {
        // Set before the write, so that a thread woken by it already sees the flag. The socket
        // stays open here; the receive thread closes it on its way out.
        stop = true;
        const uint64_t one = 1;
        if (wake >= 0 && ::write(wake, &one, sizeof one) < 0) {
            // the counter is far from full; nothing to do
        }
    }
    void closeSocket()
    {
        // Taken so that no sender is in the middle of a write when the number is closed and
        // perhaps given to another file. Setting fd to -1 makes a second call harmless.
        std::lock_guard<std::mutex> lock(sendMutex);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ~Session()
    {
        closeSocket();
        if (wake >= 0)
            ::close(wake);
    }
};

TNetDevice::TNetDevice(TScannerLink* link) : m_link(link)
{
    // Waits for threads left over from an earlier transport before this one opens its sockets.
    reapOrphans();
    const std::wstring ini = CaskorIniFile();
    m_port = GetPrivateProfileIntW(L"NETWORK", L"PORT", 8383, ini.c_str());
    // 0, negative numbers and values above 65535 fall back to 8383; the casts to 16 bits below
    // rely on this range.
    if (m_port <= 0 || m_port > 65535)
        m_port = 8383;
    char bc[64] = {};
    IniReadString(L"NETWORK", L"BROADCAST", L"255.255.255.255", ini.c_str(), bc, sizeof bc);
    m_broadcastHost = bc;

    // Reads m_port, so it has to follow the port setting.
    ResetTCPSession();

    m_udpServerSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_udpServerSocket < 0) {
        dbgLog("TNetDevice error socket failed");
    } else {
        const int on = 1;
        ::setsockopt(m_udpServerSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        // If the port cannot be bound, the object lives on without a receive thread; sending has
        // its own socket.
        if (::bind(m_udpServerSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            dbgLog("TNetDevice error bind failed");
            ::close(m_udpServerSocket);
            m_udpServerSocket = -1;
        }
    }
    // Created before the thread starts, because udpServer waits on it from its first step.
    m_udpWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_udpServerSocket >= 0)
        m_udpThread = std::thread([this] { udpServer(); });

    m_udpSendSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_udpSendSocket < 0)
        dbgLog("TNetDevice error send socket failed");
    m_udpDestination.clear();
    m_manual = false;
    InstallMissingSessionCallbacks();
    m_connected = false;
}

TNetDevice::~TNetDevice()
{
    // Set before the wake-ups below: waitFor and udpServer test this flag once they are woken.
    m_stopping = true;
    notifyState();
    const uint64_t one = 1;
    if (m_udpWake >= 0 && ::write(m_udpWake, &one, sizeof one) < 0) {
        // cannot happen with a fresh counter
    }
    // Joined before the session is taken out, so no datagram callback is still running by then. If
    // the destructor itself runs on the UDP thread, the thread goes to the orphans instead.
    joinOrKeep(m_udpThread);
    std::shared_ptr<Session> current;
    {
        // The session is moved out in a block of its own because retire locks m_mutex again, and a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        current = m_session;
        m_session.reset();
    }
    if (current)
        retire(current);
    // true includes the SuS threads, so this can last until a connect that is still under way
    // times out.
    reap(true);
    // Closed after the join, since the UDP thread uses the descriptor until it ends.
    if (m_udpServerSocket >= 0)
        ::close(m_udpServerSocket);
    if (m_udpSendSocket >= 0)
        ::close(m_udpSendSocket);
    if (m_udpWake >= 0)
        ::close(m_udpWake);
    // Clears the global pointer only when it still names this object; one registered since then
    // stays.
    TNetDevice* self = this;
    NetDevice.compare_exchange_strong(self, nullptr);
}

void TNetDevice::RequestStop()
{
    // Cuts short the waits in waitFor and stops sendTo before its next copy. No thread is joined
    // and no socket closed here.
    m_stopping = true;
    notifyState();
}

void TNetDevice::fSetStatus(EScannerStatus status)
{
    // exchange returns the old status, so a change is reported once even when two threads set the
    // same status together.
    if (m_status.exchange(status) != status)
        TEventMessenger(status, snNone, rsNone, rnNone);
}

void TNetDevice::notifyState()
{
    // Callers change their flag first, without this mutex. Taking it here closes the gap in which
    // a waiter has tested the flag but is not asleep yet and would miss the notification.
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waitCv.notify_all();
}

// Waits up to ms, less when done becomes true or the device is stopping. With a done that returns
// false it is a pause that a stop can cut short. The caller does not learn why the wait ended and
// has to test its own state. done runs with m_waitMutex held, so it must not call notifyState.
template <class Pred>
void TNetDevice::waitFor(int ms, Pred done)
{
    std::unique_lock<std::mutex> lock(m_waitMutex);
    m_waitCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stopping.load() || done(); });
}

std::string TNetDevice::SessionHost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionHost;
}

std::string TNetDevice::LastHost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastHost;
}

void TNetDevice::SetHost(const std::string& host)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionHost = host.substr(0, 99);
    m_udpDestination = m_sessionHost;
    m_peerHost = m_sessionHost;
}

void TNetDevice::ResetTCPSession()
{
    m_reset = 1;
    sleepMs(100);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Until a host is set, a SendUDPPacket call without an address goes to this machine.
        m_peerHost = "127.0.0.1";
        m_peerPort = m_port;
    }
    m_reset = 0;
}

void TNetDevice::FreeSessionUDP()
{
    InstallMissingSessionCallbacks();
}

bool TNetDevice::SetSessionUDP(const std::string& host, int port)
{
    {
        // Records the peer only; no socket is opened or connected here.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_peerHost = host;
        m_peerPort = port;
    }
    InstallMissingSessionCallbacks();
    return true;
}

// ---- opening

bool TNetDevice::DoOpen(EConnectionType type)
{
    if (type == ctUSB)
        return false;
    const std::wstring ini = CaskorIniFile();
    char connection[64] = {};
    char host[100] = {};
    IniReadString(L"SCANNER", L"CONNECTION", L"AUTO", ini.c_str(), connection, sizeof connection);
    IniReadString(L"NETWORK", L"HOST", L"0.0.0.0", ini.c_str(), host, sizeof host);
    // Fewer than one copy would leave the workstation silent.
    g_UDPTryCount = std::max(1, GetPrivateProfileIntW(L"NETWORK", L"UDPTRYCOUNT", 1, ini.c_str()));

    // Just these two spellings count: "Manual" goes on to the automatic modes.
    const bool manual = std::strcmp(connection, "manual") == 0 || std::strcmp(connection, "MANUAL") == 0;
    const std::string lost = m_link ? m_link->LostHost() : std::string();
    // A lost host takes precedence over the host in the ini file and is treated like a manual
    // connection, even when the setting says AUTO.
    if (manual || !lost.empty()) {
        std::string target;
        if (!lost.empty()) {
            target = lost;
            dbgLog("reconnect Ethernet connection mode");
        } else {
            target = host;
            dbgLog("manual Ethernet connection mode");
        }
        // From here on queryAllowed accepts queries from m_manualHost alone.
        m_manual = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_manualHost = target;
        }
        dbgLog("Open with TCP 1:1 mode  manual");
        if (m_link)
            m_link->fSetConnectionType(ct1to1);
        fSetStatus(ssWaiting);
        // Lets queries through, so it is set after the host is known and before the packet goes
        // out that may bring an answer.
        m_reserved = true;
        if (m_link)
            m_link->BroadcastSingle(-1, 1, target);
        dbgLog("send emulated RFID");
        return true;
    }
    m_manual = false;
    const bool reader = m_link && m_link->RFIDReaderStatus() == rsConnected;
    // ctNtoN asks for this mode directly; ctNone picks it when an RFID reader is connected. Every
    // other type that gets here, ctNone without a reader included, goes on to 1 to 1.
    if (type == ctNtoN || (type == ctNone && reader)) {
        dbgLog(type == ctNtoN ? "manual Ethernet N to N mode" : "automatic Ethernet N to N mode");
        if (m_link)
            m_link->fSetConnectionType(ctNtoN);
        fSetStatus(ssWaiting);
        m_reserved = true;
        BroadcastSdS();
        return true;
    }
    dbgLog("automatic/manual Ethernet 1 to 1 mode");
    if (m_link)
        m_link->fSetConnectionType(ct1to1);
    fSetStatus(ssWaiting);
    m_reserved = true;
    if (m_link)
        m_link->BroadcastSingle(-1, 1, std::string());
    dbgLog("broadcast emulated RFID");
    return true;
}

void TNetDevice::DoClose()
{
    if (m_link)
        m_link->fSetStatus(ssDisconnected);
}

// ---- UDP

bool TNetDevice::sendTo(unsigned char* packet, const std::string& address, int port, bool broadcast, int copies)
{
    SetUdpFilter(packet);
    sockaddr_in a{};
    const bool valid = toAddress(address, port, a);
    bool ok = true;
    // Each copy takes the lock anew, so other senders can go in between. The pause follows the
    // last copy too: three copies take at least 150 ms. One failed copy makes the result false,
    // but the remaining copies are still sent.
    for (int i = 0; i < copies && !m_stopping; ++i) {
        {
            std::lock_guard<std::mutex> lock(m_udpSendMutex);
            const int on = 1, off = 0;
            // The system refuses to send to a broadcast address without this option. The socket
            // also carries addressed packets, so the option is switched on and off again within
            // one hold of the lock.
            if (broadcast && ::setsockopt(m_udpSendSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
                dbgLog("set2 SO_BROADCAST failed");
            // An address that did not parse counts as a failed send for every copy and is logged
            // each time.
            const ssize_t n = valid ? ::sendto(m_udpSendSocket, packet, PACKET_SIZE, 0,
                                               reinterpret_cast<sockaddr*>(&a), sizeof a)
                                    : -1;
            if (n < 0) {
                dbgLog(broadcast ? "Broadcast : bytes_sent < 0" : "SendUDP : bytes_sent < 0");
                ok = false;
            }
            if (broadcast)
                ::setsockopt(m_udpSendSocket, SOL_SOCKET, SO_BROADCAST, &off, sizeof off);
        }
        sleepMs(50);
    }
    return ok;
}

bool TNetDevice::SendUDP(unsigned char* packet, const std::string& address, int port)
{
    return sendTo(packet, address, port, false, g_UDPTryCount.load());
}

bool TNetDevice::SendUDPPacket(unsigned char* packet, const char* address)
{
    // A null address means the current peer. The name is copied under the lock, which is released
    // before the slow send.
    std::string target;
    if (address) {
        target = address;
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        target = m_peerHost;
    }
    return SendUDP(packet, target, m_port);
}

bool TNetDevice::Broadcast(unsigned char* packet, int port)
{
    return sendTo(packet, m_broadcastHost, port, true, g_UDPTryCount.load());
}

void TNetDevice::BroadcastSdS()
{
    unsigned char p[PACKET_SIZE];
    BuildUdpPacket(p, TAG_SdS, 0);
    // At least two copies go out here, even when the setting is 1.
    sendTo(p, m_broadcastHost, m_port, true, std::max(2, g_UDPTryCount.load()));
}

void TNetDevice::RFIDBroadcastSingle(int64_t tag, int mode, const std::string& address, int port)
{
    unsigned char p[PACKET_SIZE];
    // Mode 1 selects TAG_RsS, any other value TAG_UpS. An empty address turns the addressed packet
    // into a broadcast.
    BuildUdpPacket(p, mode == 1 ? TAG_RsS : TAG_UpS, tag);
    if (!address.empty())
        SendUDP(p, address, port);
    else
        Broadcast(p, port);
}

void TNetDevice::SendExtraUDPs(int32_t tagKind, int64_t plateTag, const std::string& host, int port,
                               const std::string& address)
{
    unsigned char p[PACKET_SIZE];
    BuildUdpPacket(p, tagKind, plateTag);
    in_addr ip{};
    ::inet_pton(AF_INET, address.c_str(), &ip);
    // inet_pton has already put the address in network byte order, and no swap follows here. An
    // address that does not parse leaves 0 in the packet.
    SetAt<uint32_t>(p, 12, ip.s_addr);
    SendUDP(p, host, port);
}

void TNetDevice::SonarBroadCast(int port)
{
    unsigned char p[PACKET_SIZE];
    BuildUdpPacket(p, TAG_CDR, 0);
    SetInt32(p, 1, 1);
    Broadcast(p, port);
}

bool TNetDevice::queryAllowed(const char* address)
{
    // Queries are refused until DoOpen has set the reservation.
    if (!m_reserved) {
        dbgLog("QuS from %s ignored: no reservation open", address);
        return false;
    }
    if (m_manual) {
        std::string allowed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            allowed = m_manualHost;
        }
        in_addr a{}, b{};
        if (::inet_pton(AF_INET, address, &a) != 1 || ::inet_pton(AF_INET, allowed.c_str(), &b) != 1 ||
            a.s_addr != b.s_addr) {
            dbgLog("QuS from %s ignored: not the configured scanner", address);
            return false;
        }
    }
    return true;
}

void TNetDevice::OnUDPDatagram(const unsigned char* data, int size, const char* address)
{
    // Datagrams are dropped while there is no link, or while its connection type is none or USB.
    const EConnectionType type = m_link ? m_link->fGetConnectionType() : ctNone;
    if (!m_link || type == ctNone || type == ctUSB)
        return;
    const TUdpKind kind = ClassifyUdpDatagram(data, size);
    switch (kind) {
    case TUdpKind::Filtered:
        return;
    case TUdpKind::Short:
        dbgLog("recv_size != TUDPacket");
        return; // a short datagram carries no whole packet
    case TUdpKind::Session2:
        // The callback is loaded once, so the test and the call use the same pointer even if
        // another thread swaps it meanwhile. It runs on the UDP thread, so no further datagram is
        // read until it returns, and data + 4 points into that thread's buffer and is valid only
        // during the call.
        if (TOnQuerySession2 fn = OnQuerySession2.load())
            fn(GetInt32(data, 0), address, data + 4);
        else
            dbgLog("OnQuerySession2 is NULL");
        return;
    case TUdpKind::Query:
        // The sender is checked before the callback hears of the query.
        if (!queryAllowed(address))
            return;
        if (TOnQuerySession fn = OnQuerySession.load())
            fn(GetInt32(data, 0), address, data + 4);
        else
            dbgLog("Qus but OnQuerySession is NULL");
        return;
    case TUdpKind::Unknown: {
        // The first three bytes as text for the log, with bytes that are not printable ASCII shown
        // as '?'.
        char text[4] = {static_cast<char>(data[0]), static_cast<char>(data[1]), static_cast<char>(data[2]), 0};
        for (char& c : text)
            if (c && (c < 0x20 || c > 0x7E))
                c = '?';
        dbgLog("unkown udppacket  %s", text);
        // Keeps a stream of unknown packets to about ten log lines a second; a stop ends the pause
        // early.
        waitFor(100, [] { return false; });
        return;
    }
    }
}

void TNetDevice::udpServer()
{
    for (;;) {
        // False means either the wake-up from the destructor or an error; m_stopping tells the two
        // apart, and the thread ends in both cases.
        if (!plat::waitReadable(m_udpServerSocket, m_udpWake)) {
            if (!m_stopping)
                dbgLog("UDPRecvData select error");
            return;
        }
        // recvfrom cuts a longer datagram to this size, so n is at most PACKET_SIZE.
        unsigned char buf[PACKET_SIZE];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_udpServerSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // An interrupted call is repeated; any other error ends UDP reception for this object.
            if (errno == EINTR)
                continue;
            dbgLog("OnUDPServerRead recv_size < 0");
            return;
        }
        OnUDPDatagram(buf, static_cast<int>(n), senderAddress(from).c_str());
        // Limits the thread to about 100 datagrams a second, without holding up a stop.
        waitFor(10, [] { return false; });
        if (m_stopping)
            return;
    }
}

// ---- TCP

void TNetDevice::retire(const std::shared_ptr<Session>& s)
{
    // Tells the session to end and sets it aside without joining: the caller may be that session's
    // own receive thread.
    s->signal();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_retired.push_back(s);
}

void TNetDevice::reap(bool all)
{
    // The lists are swapped out under the lock and joined without it. An ending receive thread
    // takes m_mutex in isCurrent and SetHost, so joining it with the lock held would block both
    // threads for good.
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::thread> sus;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sessions.swap(m_retired);
        // SuS threads are left alone unless all is set, since one of them may still be waiting for
        // its connect.
        if (all)
            sus.swap(m_susThreads);
    }
    for (auto& s : sessions)
        joinOrKeep(s->thread);
    for (auto& t : sus)
        joinOrKeep(t);
}

bool TNetDevice::OpenTCP(const std::string& host, int port)
{
    // Joins the sessions retired by earlier calls. The one replaced below is only set aside and is
    // joined by the next call or by the destructor.
    reap(false);
    // OpenTCP, tcpReceive and CloseTCP clear the flag by exchange, so just one of them sees true
    // and resets the host for a given disconnect.
    if (m_connected.exchange(false)) {
        dbgLog("__TCPSession Discconnected1");
        SetHost("0.0.0.0");
    }
    std::shared_ptr<Session> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old.swap(m_session);
    }
    // There can be an old session although m_connected was already false: CloseTCP signals the
    // session but leaves it in m_session.
    if (old)
        retire(old);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        dbgLog("OpenTCP socket() error");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_peerHost = host;
        m_peerPort = port;
    }
    sockaddr_in a{};
    setTimeouts(fd);
    // An address that does not parse ends here as well, like a refused or timed-out connect. The
    // socket is not in a Session yet, so it is closed by hand.
    if (!toAddress(host, port, a) || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        dbgLog("OpenTCP bind() error");
        ::close(fd);
        return false;
    }
    auto s = std::make_shared<Session>();
    s->fd = fd;
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        // Made current before its thread starts, since tcpReceive compares itself with m_session.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = s;
    }
    // Has to be true before the thread starts, because tcpReceive closes the socket and returns at
    // once when it is false.
    m_connected = true;
    dbgLog("TCPSession Connected");
    // The lambda holds its own reference to the session, which stays alive as long as the thread
    // runs.
    s->thread = std::thread([this, s] { tcpReceive(s); });
    // Gives the peer half a second to hang up again. If it does so after 50 ms, tcpReceive clears
    // the flag and notifies, and this call fails then instead of after the full 500 ms.
    waitFor(500, [this] { return !m_connected.load(); });
    if (!m_connected || m_stopping) {
        dbgLog("failed to connect");
        return false;
    }
    waitFor(100, [] { return false; });
    // The callbacks are installed before the greeting goes out, so they are in place when the
    // scanner answers it.
    InstallImageCallbacks();
    dbgLog("skip TCP SwS");
    SetHost(host);
    TCPGreeting();
    return true;
}

void TNetDevice::tcpReceive(const std::shared_ptr<Session>& s)
{
    // A thread whose session has been replaced must not clear the flag or the host of the new one,
    // so it asks this first.
    auto isCurrent = [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_session == s;
    };
    if (!m_connected) {
        s->closeSocket();
        return;
    }
    // Whatever the socket holds is taken in one call; the parser still gets whole 512-byte
    // units, one at a time, and none once the session was closed meanwhile.
    constexpr size_t kUnits = 128;
    // 128 units of 512 bytes are 65536 bytes.
    std::vector<unsigned char> buf(kUnits * PACKET_SIZE);
    size_t fill = 0;
    while (m_connected && !s->stop) {
        if (!plat::waitReadable(s->fd, s->wake)) {
            if (!s->stop)
                dbgLog("TCPRecvData select error");
            break;
        }
        // While the session runs, less than one unit is left over from the last round. The
        // remaining space is therefore never 0, which would make recv return 0 and look like a
        // disconnect.
        const ssize_t n = ::recv(s->fd, buf.data() + fill, buf.size() - fill, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means that the peer has closed the connection, a negative value an error; both end the
        // session in the same way.
        if (n <= 0) {
            if (n < 0)
                dbgLog("TCPRecvData str_len == -1");
            dbgLog("disconnect");
            s->closeSocket();
            // isCurrent has to come first: the exchange would otherwise clear the flag of a newer
            // session.
            if (isCurrent() && m_connected.exchange(false)) {
                dbgLog("__TCPSession Discconnected2");
                SetHost("0.0.0.0");
            }
            // Wakes OpenTCP if it is still in its first half second.
            notifyState();
            return;
        }
        fill += size_t(n);
        size_t at = 0;
        // With 1300 bytes two units are handed on and 276 bytes move to the front; the next 236
        // bytes complete the third unit. The flags are tested before each unit because OnRead may
        // itself close the session.
        for (; fill - at >= PACKET_SIZE && m_connected && !s->stop; at += PACKET_SIZE)
            if (m_link)
                m_link->OnRead(buf.data() + at, PACKET_SIZE);
        if (at > 0 && at < fill)
            std::memmove(buf.data(), buf.data() + at, fill - at);
        fill -= at;
    }
    s->closeSocket();
}

bool TNetDevice::sendOnSession(const void* data, size_t length)
{
    // The session is copied under m_mutex and the lock released before sending, so a stalled peer
    // does not hold up other users of that lock. sendMutex then keeps two packets from mixing.
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        s = m_session;
    }
    if (!s)
        return false;
    std::lock_guard<std::mutex> lock(s->sendMutex);
    // fd is tested under sendMutex, the lock closeSocket takes, so it cannot be closed between the
    // test and the end of the send.
    return s->fd >= 0 && plat::sendAll(s->fd, data, length);
}

bool TNetDevice::SendTCP(const void* data, size_t length)
{
    const bool ok = sendOnSession(data, length);
    if (!ok)
        dbgLog("SendTCP send error");
    // Follows a failed send too, so the caller is held for at least 50 ms per packet.
    sleepMs(50);
    return ok;
}

void TNetDevice::TCPGreeting()
{
    m_greeting = true;
    unsigned char packet[PACKET_SIZE] = {};
    if (m_link)
        m_link->PrepareGreeting(packet);
    if (m_link) {
        // Manual mode sets 1 to 1. Otherwise a connected reader sets N to N, and without one a
        // type below ctNtoN becomes 1 to 1; higher types stay. The comparisons depend on the order
        // of the enum's values.
        const EConnectionType type = m_link->fGetConnectionType();
        if (m_manual)
            m_link->fSetConnectionType(ct1to1);
        else if (m_link->RFIDReaderStatus() == rsConnected) {
            if (type < ctUSB)
                m_link->fSetConnectionType(ctNtoN);
        } else if (type < ctNtoN) {
            m_link->fSetConnectionType(ct1to1);
        }
    }
    sleepMs(10);
    // Lets a run loop on this thread handle pending work before the greeting is sent.
    if (plat::RunLoop::available())
        plat::RunLoop::current().runFor(0.01);
    SendTCP(packet, PACKET_SIZE);
}

void TNetDevice::SendSwSwithPatientID()
{
    char patient[64] = {};
    if (m_link)
        m_link->CopyPatient(patient);
    // One byte longer than the 64 copied into it and zeroed, so the text is terminated even when
    // all 64 are used.
    char pid[65] = {};
    std::memcpy(pid, patient, 64);
    unsigned char p[PACKET_SIZE];
    BuildPatientSwitch(p, pid, computername);
    // Sends without going through SendTCP, so the pause below is the only one.
    if (!sendOnSession(p, PACKET_SIZE))
        dbgLog("SendSwSwithPatientID send error");
    sleepMs(100);
}

bool TNetDevice::ConnectSession(std::string host, int port)
{
    // Relies on the order of the status values: those above ssWaiting count as connected. Another
    // host gets a full disconnect first; for the same host OpenTCP replaces the session without a
    // sign-off. An empty host is compared before it is filled in, so it counts as a different one.
    if (fGetStatus() > ssWaiting) {
        if (host != SessionHost()) {
            dbgLog("disconnect old connection");
            DisconnectSession(std::string());
        } else {
            dbgLog("already connected but will reconnect:%s\n", host.c_str());
        }
    }
    if (host.empty())
        host = LastHost();
    SetSessionUDP(host, port);
    const bool ok = OpenTCP(host, port);
    if (ok) {
        // Stored on success only, so a failed attempt leaves the host that an empty name stands
        // for in later calls.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastHost = host.substr(0, 99);
    }
    return ok;
}

int TNetDevice::ReplyQuery(const std::string& host, int position)
{
    // -1 sends TAG_SoS on the open session, 0 only logs, and any other position starts a thread
    // that sends TAG_SuS to the host. The position is returned unchanged.
    if (position == -1) {
        dbgLog("ReplyQuery SoS::%s", host.c_str());
        if (m_connected) {
            unsigned char p[PACKET_SIZE] = {};
            SetInt32(p, 0, TAG_SoS);
            SendTCP(p, PACKET_SIZE);
        } else {
            dbgLog("session socket is not active");
        }
    } else if (position == 0) {
        dbgLog("ReplyQuery SwS::%s", host.c_str());
        if (m_connected && SessionHost() == host)
            dbgLog(" twice SwS (tgt is running session)");
        else
            dbgLog("new Sws");
    } else {
        dbgLog("ReplyQuery SuS Thread::%s", host.c_str());
        // Held while the thread starts, so its object is in the list before reap can take the
        // list. The threads are joined in the destructor, not when they finish.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_susThreads.emplace_back([this, host] { tcpSuSThread(host); });
    }
    return position;
}

// Opens a short connection of its own, sends one packet and closes it, without touching the
// current session. host is a copy because the thread outlives the call that started it.
void TNetDevice::tcpSuSThread(std::string host)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        dbgLog("TCPSuSThread socket() error");
        return;
    }
    setTimeouts(fd);
    sockaddr_in a{};
    if (!toAddress(host, m_port, a) || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        dbgLog("TCPSuSThread bind() error");
        ::close(fd);
        return;
    }
    unsigned char p[PACKET_SIZE] = {};
    SetInt32(p, 0, TAG_SuS);
    if (!plat::sendAll(fd, p, PACKET_SIZE))
        dbgLog("TCPSuSThread send error");
    ::close(fd);
}

void TNetDevice::DisconnectSession(std::string host)
{
    if (host.empty() || host == "0.0.0.0")
        host = LastHost();
    // Sent before CloseTCP, while the session can still carry it; the host serves only for the log
    // line here.
    ReplyQuery(host, -1);
    InstallMissingSessionCallbacks();
    CloseTCP();
    dbgLog("TNetDevice::DisconnectSession ");
    // In 1 to 1 mode the scanner counts as disconnected. In the other modes the device goes back
    // to waiting and pauses two seconds, which a stop cuts short.
    if (m_link && m_link->fGetConnectionType() == ct1to1) {
        fSetStatus(ssDisconnected);
    } else {
        fSetStatus(ssWaiting);
        waitFor(2000, [] { return false; });
    }
    if (m_link)
        m_link->fSetProgress(0);
}

void TNetDevice::CloseTCP()
{
    // A second call, or one after the peer has hung up, returns here without touching anything.
    if (!m_connected.exchange(false))
        return;
    dbgLog("__TCPSession Discconnected3");
    SetHost("0.0.0.0");
    std::shared_ptr<Session> s;
    {
        // The session stays in m_session, and neither its socket is closed nor its thread joined
        // here. The receive thread can therefore make this call itself, and the next OpenTCP or
        // the destructor retires the session.
        std::lock_guard<std::mutex> lock(m_mutex);
        s = m_session;
    }
    if (s)
        s->signal(); // the receive thread ends at its next wake-up
    // Ends OpenTCP's wait for an early disconnect.
    notifyState();
}
