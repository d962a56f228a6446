/*
 * Plays a scanner to a host over UDP, TCP and a simulated USB bus, working in 512-byte units. The
 * status record in m_record heads the TCP and USB answers: onUnit turns a received unit into a
 * reply and hands it to the carrier's output function, while UDP requests are answered through
 * sendQuery. The loops run on their own threads, wait on a socket together with m_wake, and end
 * once the destructor writes to it. m_mutex guards the record, image, received units and
 * connection list, m_usbMutex the USB link, and m_udpMutex the last peer and the sending sequence.
 * The image is set beforehand and leaves when the host asks for it or when scan() pushes it.
 */
#include "sim/scanner/scannerSim.h"

#include "sim/scanner/scannerPattern.h"

#include "sim/common/simFaults.h"

#include "platform/foundation/socketIo.h"
#include "platform/usbloop/usbLoopProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace sim {

namespace {

// Puts the first character in the lowest byte, so on a little-endian machine the result equals
// what get32 reads from the same text. 'S','o','F' (53 6F 46) gives 0x00466F53; the top byte is 0,
// so the fourth byte received must be 0 as well.
constexpr int32_t tagOf(char a, char b, char c)
{
    return int32_t(uint8_t(a)) | (int32_t(uint8_t(b)) << 8) | (int32_t(uint8_t(c)) << 16);
}
const int32_t SoF = tagOf('S', 'o', 'F');
const int32_t QuS = tagOf('Q', 'u', 'S');
const int32_t RsS = tagOf('R', 's', 'S');
const int32_t SdS = tagOf('S', 'd', 'S');
const int32_t CDb = tagOf('C', 'D', 'b');

// Copies instead of casting the pointer, because the offset need not be aligned for an int32_t.
// The value is in the machine's own byte order.
int32_t get32(const unsigned char* p, int off)
{
    int32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}
void put32(unsigned char* p, int off, int32_t v)
{
    std::memcpy(p + off, &v, 4);
}

bool sendAll(int fd, const std::string& s)
{
    return plat::sendAll(fd, s.data(), s.size());
}

// True when fd is readable; false on wake or error.
bool waitReadable(int fd, int wake)
{
    return plat::waitReadable(fd, wake);
}

} // namespace

// One accepted TCP connection, shared by its reading thread and by those that push records and
// images. The mutex keeps a whole message together when two threads send at once.
struct ScannerSim::Conn {
    int fd = -1;
    std::mutex mutex;
    std::thread thread;
    void send(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0)
            sendAll(fd, s);
    }
    // Only shuts the socket down, which wakes the reading thread. The descriptor stays open until
    // the destructor has joined that thread, so its number cannot be reused while the thread still
    // waits on it.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
};

ScannerSim::ScannerSim()
{
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    put32(m_record, 0, SoF);
    std::memcpy(m_record + 60, "SIM-SCANNER", 11);
    std::memcpy(m_record + 100, "CK11-130400-000000", 18);
    std::memcpy(m_record + 132, "sim", 3);
    put32(m_record, 180, 1);  // HD
    put32(m_record, 472, 1);  // ready
    put32(m_record, 496, 0);  // SIZE0
    setImage(387, false);
}

// The order matters: the loops are joined first, so that tcpLoop can add no more connections, then
// the connection threads, and the shared descriptors are closed last, when no thread waits on
// them.
ScannerSim::~ScannerSim()
{
    m_stop = true;
    // One write wakes all the loops, since an eventfd stays readable until somebody reads its
    // counter.
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) {
        // a fresh counter cannot overflow
    }
    for (auto& t : m_threads)
        t.join();
    // The list is taken out under the lock but joined without it: a connection thread may need
    // m_mutex in onUnit to finish, and joining it with the lock held would deadlock.
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        conns.swap(m_conns);
    }
    for (auto& c : conns) {
        c->thread.join();
        ::close(c->fd);
    }
    for (int fd : {m_udp, m_udpOut, m_probe, m_tcp, m_usbListen, m_usbFd, m_wake})
        if (fd >= 0)
            ::close(fd);
}

// Opens TCP and UDP on the same port number, plus the sending and probe sockets that sendToHost
// needs, and starts both loops. The two extra sockets get ports of the kernel's choice.
bool ScannerSim::startNetwork(const std::string& address, int port)
{
    m_address = address;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        return false;
    // Answers to the SDK leave from a socket of their own, on the same address.
    m_udpOut = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in out = a;
    out.sin_port = 0;
    m_probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_udpOut < 0 || ::bind(m_udpOut, reinterpret_cast<sockaddr*>(&out), sizeof out) != 0 || m_probe < 0 ||
        ::bind(m_probe, reinterpret_cast<sockaddr*>(&out), sizeof out) != 0)
        return false;
    const int on = 1;
    // TCP on a port (the kernel's choice unless one is given), then UDP bound to that number by
    // name: a socket whose port the kernel chose loses it when it is disconnected (sendToHost).
    for (int attempt = 0; attempt < 20; ++attempt) {
        m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Set again on each attempt, because getsockname below overwrites it with the port of the
        // attempt that failed.
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(m_tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_tcp, 8) != 0) {
            ::close(m_tcp);
            m_tcp = -1;
            return false;
        }
        // Reads back the port the kernel gave to TCP, so that the UDP bind below asks for that
        // same number.
        socklen_t len = sizeof a;
        ::getsockname(m_tcp, reinterpret_cast<sockaddr*>(&a), &len);
        m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(m_udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            m_port = ntohs(a.sin_port);
            m_threads.emplace_back([this] { udpLoop(); });
            m_threads.emplace_back([this] { tcpLoop(); });
            return true;
        }
        ::close(m_tcp);
        ::close(m_udp);
        m_tcp = m_udp = -1;
        // A given port has no alternative, so one failure ends it. With port 0 the next attempt
        // gets a new number from the kernel, up to 20 times.
        if (port != 0)
            return false;
    }
    return false;
}

bool ScannerSim::startTcp(const std::string& address, int port)
{
    m_address = address;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        return false;
    m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_tcp, 8) != 0)
        return false;
    m_port = port;
    m_threads.emplace_back([this] { tcpLoop(); });
    return true;
}

void ScannerSim::setRecordInt32(int offset, int32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    put32(m_record, offset, value);
}

// Clears the whole field first, so a shorter text leaves nothing of the former one. A text longer
// than width is cut and fills the field without a terminating zero. The caller keeps offset +
// width within the 512 bytes of the record.
void ScannerSim::setRecordText(int offset, int width, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memset(m_record + offset, 0, size_t(width));
    std::memcpy(m_record + offset, text.data(), std::min<size_t>(text.size(), size_t(width)));
}

// The tag takes bytes 488 to 495 of the record; udpLoop reads it from there for its automatic
// query.
void ScannerSim::setPlateTag(int64_t tag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memcpy(m_record + 488, &tag, 8);
}

// Fills the image with a ramp in which word i is i * 7 modulo 65536: word 1 is 7, word 9363 is 5
// (65541 - 65536). A line is 6656 bytes, exactly 13 units, so the default 387 lines make 5031
// units and need no padding. The data is built before taking the lock, which is then held only for
// the assignment.
void ScannerSim::setImage(int lines, bool withHeader)
{
    std::string data;
    if (withHeader) {
        std::string h(512, '\0');
        put32(reinterpret_cast<unsigned char*>(&h[0]), 0, CDb);
        data = h;
    }
    std::string px(size_t(lines) * 3328 * 2, '\0');
    for (size_t i = 0; i < px.size() / 2; ++i) {
        const uint16_t v = static_cast<uint16_t>((i * 7) & 0xFFFF);
        std::memcpy(&px[2 * i], &v, 2);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image = data + px;
}

void ScannerSim::setPlateImage(int lines, int scan)
{
    std::string px(size_t(lines) * SCANNER_SIM_WIDTH * 2, '\0');
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < SCANNER_SIM_WIDTH; ++x) {
            const uint16_t v = scannerSimWord(x, y, lines, scan);
            std::memcpy(&px[2 * (size_t(y) * SCANNER_SIM_WIDTH + size_t(x))], &v, 2);
        }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image = px;
}

void ScannerSim::setFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

bool ScannerSim::silent() const
{
    return m_silent || vexil::sim::silenced();
}

void ScannerSim::setCalibration(const std::string& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calibration = data;
}

// A copy of the record with the transfer kind (504) and length (508) set to zero, so that it
// announces no data. The caller holds m_mutex.
std::string ScannerSim::recordBytes()
{
    std::string r(reinterpret_cast<const char*>(m_record), 512);
    auto* p = reinterpret_cast<unsigned char*>(&r[0]);
    put32(p, 504, 0);
    put32(p, 508, 0);
    return r;
}

// The record announcing the transfer, followed by the data filled with zeros to whole units. The
// length field keeps the unpadded size: 1000 bytes are announced as 1000 and sent as 1024. Empty
// data gives the record alone. The caller holds m_mutex.
std::string ScannerSim::transfer(int32_t kind, const std::string& data)
{
    std::string r = recordBytes();
    auto* p = reinterpret_cast<unsigned char*>(&r[0]);
    put32(p, 504, kind);
    put32(p, 508, static_cast<int32_t>(data.size()));
    std::string padded = data;
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return r + padded;
}

// Keeps the whole unit for received() and count() and wakes waitFor. It takes m_mutex itself, so
// the caller must not hold it.
void ScannerSim::record(Carrier carrier, const unsigned char* unit, const std::string& from)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back({carrier, get32(unit, 0), std::string(reinterpret_cast<const char*>(unit), 512), from});
    m_cv.notify_all();
}

// Handles one full unit of 512 bytes in one of two states: while m_uploadLeft is above zero the
// unit is upload data, otherwise it is a command. Upload data is summed but not recorded. The
// reply is built under m_mutex and passed to out after the lock is released, so a slow receiver
// does not hold up the other users of the record.
void ScannerSim::onUnit(Carrier carrier, const unsigned char* unit, const std::function<void(const std::string&)>& out)
{
    std::string reply;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_uploadLeft > 0) {
            // Upload data: sum for the checksum echo at byte 460.
            static thread_local uint32_t sum = 0;
            // Sum and first belong to the receiving thread, so the units of one upload have to
            // arrive on the same connection.
            static thread_local bool first = true;
            if (first) {
                // The first unit adds only its first three words to the sum, each later one all of
                // its 128. The unsigned addition wraps modulo 2^32.
                sum = uint32_t(get32(unit, 0)) + uint32_t(get32(unit, 4)) + uint32_t(get32(unit, 8));
                first = false;
            } else {
                for (int i = 0; i < 512; i += 4)
                    sum += uint32_t(get32(unit, i));
            }
            // Counts whole units, so the last one may take it below zero: an upload of 1000 bytes
            // leaves 488, then -24, and ends after two units. The padding of the last unit is part
            // of the sum.
            m_uploadLeft -= 512;
            if (m_uploadLeft <= 0) {
                // Stored before the acknowledgements are built, so that all three copies carry the
                // checksum.
                put32(m_record, 460, static_cast<int32_t>(sum));
                first = true;
                if (!silent())
                    for (int i = 0; i < 3; ++i)
                        reply += recordBytes(); // acknowledgements
            }
            lock.unlock();
            if (!reply.empty())
                out(reply);
            return;
        }
    }
    // Recorded before the checks below, so a test can see what the host sent even when the scanner
    // stays silent. The lock above has ended here, as record() takes it again.
    record(carrier, unit);
    if (silent() || get32(unit, 0) != SoF)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_faults.silentHandshake)
        return;
    if (get32(unit, 8) == 0) {
        reply = recordBytes(); // greeting reply: system information, no transfer
        ++m_greetings;
    } else {
        const int32_t kind = get32(unit, 504);
        const int32_t total = get32(unit, 508);
        // A length above zero announces an upload, whatever its kind. Nothing is answered now; the
        // units that follow go to the branch above until the length is used up.
        if (total > 0) {
            m_uploadLeft = total;
            return;
        }
        // With no upload, the kind selects what the host wants to read. A kind not listed here
        // gets no reply.
        switch (kind) {
        case 0x300000:
            reply = recordBytes();
            break;
        // 100 entries of 512 bytes, each with its own number at byte 4: entry 3 has a 3 at byte
        // 1540.
        case 0x20000000: {
            std::string index(51200, '\0');
            for (int i = 0; i < 100; ++i)
                put32(reinterpret_cast<unsigned char*>(&index[0]), i * 512 + 4, i);
            reply = transfer(kind, index);
            break;
        }
        case 0x30000000:
            reply = transfer(kind, m_image);
            break;
        case 0x1000000: {
            // The calibration file after a "CDb" header that gives its length.
            std::string h(512, '\0');
            auto* hp = reinterpret_cast<unsigned char*>(&h[0]);
            put32(hp, 0, CDb);
            put32(hp, 4, kind);
            put32(hp, 8, static_cast<int32_t>(m_calibration.size()));
            // The transfer's length covers header and file together, while the header's own length
            // field counts the file alone.
            reply = transfer(kind, h + m_calibration);
            break;
        }
        case 0x10000000:
            reply = transfer(kind, std::string(1024, '\x22'));
            break;
        default:
            break;
        }
    }
    lock.unlock();
    if (!reply.empty())
        out(reply);
}

// Receives the host's datagrams, remembers the sender for sendToHost, records the unit and answers
// RsS and SdS with a query when m_autoQuery is set.
void ScannerSim::udpLoop()
{
    for (;;) {
        if (!waitReadable(m_udp, m_wake))
            return;
        // Zeroed for each datagram, so one shorter than 512 bytes reads as if filled with zeros. A
        // longer one is cut.
        unsigned char buf[512] = {};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0)
            continue;
        // sendToHost sends from m_udpOut, and its datagram can land here when host and simulator
        // share address and port. Without this comparison it would be recorded as the host's, and
        // m_lastPeer would become our own socket.
        sockaddr_in own{};
        socklen_t ownLen = sizeof own;
        ::getsockname(m_udpOut, reinterpret_cast<sockaddr*>(&own), &ownLen);
        if (from.sin_port == own.sin_port && from.sin_addr.s_addr == own.sin_addr.s_addr)
            continue; // an answer of ours that came back
        {
            std::lock_guard<std::mutex> lock(m_udpMutex);
            m_lastPeer = from;
            m_hasPeer = true;
        }
        char addr[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        record(UDP, buf, addr);
        const int32_t tag = get32(buf, 0);
        if (!silent() && m_autoQuery && (tag == RsS || tag == SdS)) {
            // Copied under the lock and sent after it, since sendQuery may wait up to a second for
            // its probe.
            int64_t plate;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                std::memcpy(&plate, m_record + 488, 8);
            }
            sendQuery(addr, plate);
        }
    }
}

void ScannerSim::sendQuery(const std::string& address, int64_t plateTag)
{
    unsigned char p[512] = {};
    put32(p, 0, QuS);
    std::memcpy(p + 4, &plateTag, 8);
    put32(p, 508, 1307);
    sendToHost(address, p, sizeof p);
}

// Sends one datagram to the host in one of two ways. With m_hostPort set it goes straight from the
// server socket; otherwise the host listens on our own port number, and the server socket is
// connected for a moment so that the datagram passes it by. m_udpMutex covers the whole sequence,
// so two senders cannot undo each other's connect.
void ScannerSim::sendToHost(const std::string& address, const void* data, size_t size)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Read once, so that the port put into the address and the way chosen below come from the same
    // value.
    const int hostPort = m_hostPort;
    to.sin_port = htons(static_cast<uint16_t>(hostPort ? hostPort : m_port));
    if (m_udp < 0 || ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return;
    std::lock_guard<std::mutex> lock(m_udpMutex);
    if (hostPort) {
        ::sendto(m_udp, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return;
    }
    // Connected, the server socket takes only its peer's datagrams (the SDK's sending socket, or
    // itself before any came), so the kernel hands ours to the SDK's socket on any address. It is
    // connected only until a probe sent after the datagram, on the same path, has arrived: the
    // shorter that time, the fewer of the SDK's own datagrams from another socket pass it by.
    sockaddr_in peer = m_lastPeer;
    if (!m_hasPeer) {
        socklen_t len = sizeof peer;
        ::getsockname(m_udp, reinterpret_cast<sockaddr*>(&peer), &len);
    }
    sockaddr_in probe{};
    socklen_t probeLen = sizeof probe;
    ::getsockname(m_probe, reinterpret_cast<sockaddr*>(&probe), &probeLen);
    ::connect(m_udp, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    ::sendto(m_udpOut, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Old probes are emptied out first; one left over would end the wait below before this
    // datagram had arrived.
    char mark = 'p';
    while (::recv(m_probe, &mark, 1, MSG_DONTWAIT) == 1) {
        // a probe of an earlier send that came late
    }
    mark = 'p';
    // Waits at most a second, or until the destructor wakes it. The server socket is released
    // below in either case.
    if (::sendto(m_udpOut, &mark, 1, 0, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 1 &&
        plat::waitReadable(m_probe, m_wake, 1000)) {
        char got;
        ::recv(m_probe, &got, 1, MSG_DONTWAIT);
    }
    // Connecting to AF_UNSPEC dissolves the association, after which the server socket takes
    // datagrams from any sender again.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(m_udp, &none, sizeof none);
}

void ScannerSim::tcpLoop()
{
    for (;;) {
        if (!waitReadable(m_tcp, m_wake))
            return;
        const int fd = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_accepted;
        // A refused connection is accepted and closed at once, so the host sees it open and then
        // end. It is counted in m_accepted too.
        if (m_refuse) {
            ::close(fd);
            continue;
        }
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        // Held until the thread is stored in the entry, so others who go through m_conns under the
        // lock find it complete. The entry stays in the list after the connection ends; the
        // destructor joins its thread and closes its descriptor.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_conns.push_back(c);
        c->thread = std::thread([this, c] { connLoop(c); });
    }
}

// TCP keeps no message borders, so the bytes are gathered until a unit is full: 300 and then 212
// bytes make one call of onUnit. recv never asks for more than the unit still lacks, so nothing of
// the next one is taken. A unit unfinished at the end of the connection is dropped.
void ScannerSim::connLoop(std::shared_ptr<Conn> c)
{
    unsigned char unit[512];
    size_t fill = 0;
    for (;;) {
        if (!waitReadable(c->fd, m_wake))
            return;
        const ssize_t n = ::recv(c->fd, unit + fill, 512 - fill, 0);
        if (n <= 0) {
            c->close();
            return;
        }
        fill += size_t(n);
        if (fill == 512) {
            onUnit(TCP, unit, [c](const std::string& s) { c->send(s); });
            fill = 0;
        }
    }
}

// Shuts down the present connections, whose threads then end by themselves. The listening socket
// stays open, so the host can connect again.
void ScannerSim::closeTcp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& c : m_conns)
        c->close();
}

// Changes the state for all later replies and pushes the record to the TCP connections and the USB
// link. Record and list are copied under the lock and sent without it.
void ScannerSim::sendState(int32_t state)
{
    std::string r;
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        put32(m_record, 472, state);
        r = recordBytes();
        conns = m_conns;
    }
    for (auto& c : conns)
        c->send(r);
    usbQueue(r);
}

void ScannerSim::scan()
{
    // As a scanner does: a record with the scanning state (and the scan's resolution and plate)
    // first, then the image; its next records say ready again.
    std::string state, image;
    std::vector<std::shared_ptr<Conn>> conns;
    vexil::sim::Faults faults;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        put32(m_record, 472, 3);
        state = recordBytes();
        // Built before the state returns to 1, so the record that heads the image also says 3.
        image = transfer(0x30000000, m_image);
        put32(m_record, 472, 1);
        conns = m_conns;
        faults.silentAfter = m_faults.silentAfter;
        faults.cutAfter = m_faults.cutAfter;
        faults.garbageAfter = m_faults.garbageAfter;
        faults.pauseEveryKiB = m_faults.pauseEveryKiB;
        faults.pauseMs = m_faults.pauseMs;
    }
    if (silent())
        return;
    for (auto& c : conns) {
        c->send(state);
        // A new fault count for each connection, starting at the image's first byte; the state
        // record before it is not counted.
        vexil::sim::StreamFaults f(faults);
        vexil::sim::StreamFaults::Next next;
        // Taken only after c->send above has returned, because that call locks the same mutex. For
        // the same reason a cut calls shutdown directly and not c->close().
        std::lock_guard<std::mutex> lock(c->mutex);
        const auto stop = [this] { return m_stop.load(); };
        if (c->fd >= 0 && !vexil::sim::sendStream(c->fd, f, image.data(), image.size(), stop, next) &&
            next == vexil::sim::StreamFaults::CUT)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    // The USB link takes no pauses: its reads pace the transfer.
    vexil::sim::StreamFaults f(faults);
    vexil::sim::StreamFaults::Next next;
    std::string out;
    f.take(image.data(), image.size(), out, next);
    usbQueue(state + out, next == vexil::sim::StreamFaults::CUT);
}

std::vector<ScannerSim::Packet> ScannerSim::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

int ScannerSim::count(Carrier carrier, int32_t tag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& p : m_received)
        n += p.carrier == carrier && p.tag == tag;
    return n;
}

// count() locks m_mutex itself, so it is called only while the lock here is not held. The last
// count after a timeout still finds a unit that came at the final moment.
bool ScannerSim::waitFor(Carrier carrier, int32_t tag, int n, int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (count(carrier, tag) < n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_cv.wait_until(lock, end) == std::cv_status::timeout)
            break;
    }
    return count(carrier, tag) >= n;
}

// ---- USB loop

bool ScannerSim::startUsb(const std::string& socketPath, bool attachScanner)
{
    m_usbListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (m_usbListen < 0 || socketPath.size() >= sizeof a.sun_path)
        return false;
    // Copies the terminating zero too, for which the size check above leaves room. The unlink that
    // follows removes a socket file of an earlier run, on which bind would fail.
    std::memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ::unlink(socketPath.c_str());
    if (::bind(m_usbListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_usbListen, 2) != 0)
        return false;
    // Done before the loop thread starts, while no host is connected: the device is only
    // remembered, and usbLoop announces it to each host that connects.
    if (attachScanner)
        attachUsb(0x0525, 0x1000, "00000000051B", true);
    m_threads.emplace_back([this] { usbLoop(); });
    return true;
}

// Drops the frame when no host is connected. The caller holds m_usbMutex, which keeps frames whole
// and the descriptor valid.
void ScannerSim::usbSend(const std::string& frame)
{
    if (m_usbFd >= 0)
        sendAll(m_usbFd, frame);
}

// The announcement is vendor and product, two bytes each with the low byte first (0x0525 goes as
// 25 05), then the serial text. It is kept in m_usbAttach for hosts that connect later.
uint32_t ScannerSim::attachUsb(int vendor, int product, const std::string& serial, bool isScanner)
{
    std::lock_guard<std::mutex> lock(m_usbMutex);
    const uint32_t id = m_nextUsbId++;
    m_usbDevices[id] = isScanner;
    if (isScanner)
        m_scannerUsbId = id;
    std::string p;
    plat::usbloop::putLE(p, uint64_t(vendor), 2);
    plat::usbloop::putLE(p, uint64_t(product), 2);
    p += serial;
    m_usbAttach[id] = p;
    usbSend(plat::usbloop::frame(plat::usbloop::Attach, id, p));
    return id;
}

void ScannerSim::detachUsb(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_usbMutex);
    m_usbDevices.erase(id);
    m_usbAttach.erase(id);
    // Removing the scanner also drops its queued data and waiting reads, so a scanner attached
    // afterwards starts empty. An id of 0 stands for no scanner.
    if (id == m_scannerUsbId) {
        m_scannerUsbId = 0;
        m_usbOut.clear();
        m_usbReads.clear();
        m_scannerOpen = false;
    }
    usbSend(plat::usbloop::frame(plat::usbloop::Detach, id, std::string()));
}

// Splits the bytes into units for the host's reads, the last one possibly shorter: 1300 bytes
// become 512, 512 and 276. Without a scanner or a connected host they are dropped.
void ScannerSim::usbQueue(const std::string& bytes, bool cut)
{
    std::lock_guard<std::mutex> lock(m_usbMutex);
    if (!m_scannerUsbId || m_usbFd < 0)
        return;
    for (size_t pos = 0; pos < bytes.size(); pos += 512)
        m_usbOut.push_back(bytes.substr(pos, 512));
    // An empty entry marks the place of the cut; usbFlush acts on it once the data before it has
    // been read.
    if (cut)
        m_usbOut.emplace_back();
    usbFlush();
}

// Matches waiting reads with queued units until either runs out, so it is called when data comes
// as well as when a read comes. The caller holds m_usbMutex.
void ScannerSim::usbFlush()
{
    if (!m_usbOut.empty() && m_usbOut.front().empty()) {
        // The link is cut here: the loop connection closes, as an unplugged cable ends the bus.
        m_usbOut.clear();
        m_usbReads.clear();
        if (m_usbFd >= 0)
            ::shutdown(m_usbFd, SHUT_RDWR);
        return;
    }
    // Each read gets one unit, or its first bytes when it asked for fewer (the rest is the next read's).
    while (!m_usbReads.empty() && !m_usbOut.empty() && !m_usbOut.front().empty()) {
        std::string p(1, '\x02');
        // A read of 100 bytes takes 100 and leaves 412 for the next one; a read of 4096 still gets
        // one unit of 512.
        const size_t n = std::min(m_usbReads.front(), m_usbOut.front().size());
        p += m_usbOut.front().substr(0, n);
        m_usbOut.front().erase(0, n);
        // A unit that has been used up must leave the queue at once, since an empty entry at the
        // front means a cut.
        if (m_usbOut.front().empty())
            m_usbOut.erase(m_usbOut.begin());
        m_usbReads.pop_front();
        usbSend(plat::usbloop::frame(plat::usbloop::BulkIn, m_scannerUsbId, p));
        // A cut mark that reaches the front takes effect now, without waiting for another read.
        // The inner call goes no deeper, as it clears the queue and returns.
        if (!m_usbOut.empty() && m_usbOut.front().empty()) {
            usbFlush();
            return;
        }
    }
}

void ScannerSim::usbHandle(uint8_t type, uint32_t id, const std::string& payload)
{
    using namespace plat::usbloop;
    std::unique_lock<std::mutex> lock(m_usbMutex);
    const bool scanner = id == m_scannerUsbId && m_scannerUsbId != 0;
    switch (type) {
    case Open:
        m_scannerOpen = m_scannerOpen || scanner;
        break;
    case Close:
        if (scanner) {
            // The reads the close ended each get their (empty) answer, which the host drops.
            for (; !m_usbReads.empty(); m_usbReads.pop_front())
                usbSend(frame(BulkIn, id, std::string(1, '\x02')));
            m_scannerOpen = false;
        }
        break;
    case BulkInRequest:
        // The length asked for is in the four bytes after the first, so a payload below five bytes
        // is ignored.
        if (scanner && payload.size() >= 5) {
            m_usbReads.push_back(size_t(getLE(reinterpret_cast<const unsigned char*>(payload.data()) + 1, 4)));
            usbFlush();
        }
        break;
    case BulkOut:
        if (scanner && payload.size() > 1) {
            // Released first, because the reply comes back through usbQueue, which locks
            // m_usbMutex again. Only whole units of the payload are passed on.
            lock.unlock();
            const std::string data = payload.substr(1);
            for (size_t pos = 0; pos + 512 <= data.size(); pos += 512)
                onUnit(USB, reinterpret_cast<const unsigned char*>(data.data() + pos),
                       [this](const std::string& s) { usbQueue(s); });
        }
        break;
    case Control: {
        std::string reply;
        // Four zero bytes begin the answer. When the top bit of the request's first byte asks for
        // data towards the host, as many zeros follow as the length at bytes 6 and 7 says: a
        // request for 18 bytes gets 22 in all.
        putLE(reply, 0, 4);
        if (payload.size() >= 8 && (uint8_t(payload[0]) & 0x80))
            reply.append(size_t(getLE(reinterpret_cast<const unsigned char*>(payload.data()) + 6, 2)), '\0');
        usbSend(frame(ControlReply, id, reply));
        break;
    }
    default:
        break;
    }
}

// Serves one host at a time; the next is accepted after the present link has ended. On wake it
// returns with the link open, and the destructor closes it.
void ScannerSim::usbLoop()
{
    using namespace plat::usbloop;
    for (;;) {
        if (!waitReadable(m_usbListen, m_wake))
            return;
        const int fd = ::accept4(m_usbListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_usbAccepted;
        {
            std::lock_guard<std::mutex> lock(m_usbMutex);
            if (m_usbFd >= 0)
                ::close(m_usbFd);
            m_usbFd = fd;
            // Data and reads left from the former link are dropped, then the new host hears of
            // each attached device before Ready.
            m_usbOut.clear();
            m_usbReads.clear();
            for (auto& d : m_usbAttach)
                usbSend(frame(Attach, d.first, d.second));
            usbSend(frame(Ready, 0, std::string()));
        }
        // Kept across receives, because a frame may arrive in several pieces.
        std::string in;
        for (;;) {
            if (!waitReadable(fd, m_wake))
                return;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, size_t(n));
            if (!takeFrames(in, [this](Type t, uint32_t id, std::string payload) { usbHandle(t, id, payload); }))
                break;
        }
        // Closing and resetting to -1 happen under one lock, so usbSend cannot write to a
        // descriptor that is already closed.
        std::lock_guard<std::mutex> lock(m_usbMutex);
        ::close(m_usbFd);
        m_usbFd = -1;
    }
}

} // namespace sim
