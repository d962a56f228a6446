// The "loop" backend: the USB bus of a simulator behind a Unix socket (PLAT_USB_LOOP), by the contract
// of usbLoopProtocol.h; a frame's pipe byte is the endpoint address. An IN transfer is one request and
// its BulkIn the transfer's bytes. A transfer whose wait ends first leaves its request out: the BulkIn,
// when it comes, is the next transfer's (as the device's bytes would be on a real bus).
// No thread of its own: a caller that needs the socket's frames reads them itself, one at a time.
#include "platform/usbloop/usbLoopProtocol.h"
#include "platform/usb/usbBackend.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace vexil::usb {

namespace {

namespace loop = plat::usbloop;

// Longest single wait within bulkIn(), which then looks again at the connection, the device and
// the deadline.
constexpr int READ_SLICE_MS = 20;
// How long a new connection may take to announce its devices before init() gives up on it.
constexpr int ATTACH_WAIT_MS = 1000;

// Taken from the steady clock, so that setting the system time does not move a deadline.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One device of the simulator's bus as this side knows it.
struct LoopDeviceState {
    uint16_t vendor = 0;
    uint16_t product = 0;
    // An IN request is out and asked for that many bytes.
    bool requested = false;
    // Also bounds what take() keeps of the answer.
    std::size_t asked = 0;
    // Requests of a closed handle: their BulkIn frames still come, and are dropped.
    std::size_t orphans = 0;
    // A transfer's bytes not yet taken (a transfer shorter than its request leaves the rest).
    bool answered = false;
    std::string answer;
};

// One connection to the simulator; devices and handles keep it alive.
class Connection {
public:
    // Takes over fd; the destructor closes it.
    explicit Connection(int fd) : m_fd(fd) {}
    ~Connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads the devices present until the simulator says it announced them all.
    bool waitReady()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const long long end = nowMs() + ATTACH_WAIT_MS;
        // A hang-up before Ready ends the wait early. One pump() may bring several frames or none,
        // so the state is tested again after each.
        while (!m_ready && !m_closed && nowMs() < end)
            pump(lock, static_cast<int>(end - nowMs()));
        return m_ready;
    }

    std::vector<std::pair<uint32_t, std::pair<uint16_t, uint16_t>>> devices()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Takes in attach and detach frames already at the socket without waiting for more; if
        // another thread is reading, this waits about 1 ms at most for its news.
        pump(lock, 0);
        std::vector<std::pair<uint32_t, std::pair<uint16_t, uint16_t>>> out;
        for (const auto& d : m_devices)
            out.push_back({d.first, {d.second.vendor, d.second.product}});
        return out;
    }

    // Writes the whole frame under m_writeMutex, so that frames of two threads do not mix. m_mutex
    // is not taken here, which lets a slow write go on while others read.
    bool send(loop::Type type, uint32_t id, const std::string& payload)
    {
        const std::string f = loop::frame(type, id, payload);
        std::lock_guard<std::mutex> lock(m_writeMutex);
        std::size_t sent = 0;
        while (sent < f.size()) {
            // The socket may take only a part: if 40000 of 70000 bytes go out, the next round
            // sends the other 30000. MSG_NOSIGNAL turns a hang-up into an error result instead of
            // a SIGPIPE, which would end the process by default.
            const ssize_t n = ::send(m_fd, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Judged by the frames taken so far; the socket is not read for it.
    bool gone(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed || m_devices.find(id) == m_devices.end();
    }

    // A handle closes: what its transfers asked for is no later transfer's.
    void closeHandle(uint32_t id)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_devices.find(id);
            if (it != m_devices.end()) {
                LoopDeviceState& d = it->second;
                // If a handle closes with a request out, orphans becomes 1. The next handle sends
                // its own request; the first BulkIn then brings orphans back to 0 and is dropped,
                // and the second one answers the new handle.
                d.orphans += d.requested ? 1 : 0;
                d.requested = false;
                d.answered = false;
                d.answer.clear();
            }
        }
        send(loop::Close, id, std::string());
    }

    // The transfer counts as done once its frame is written to the socket. No reply is awaited,
    // which is why there is no timeout here.
    int bulkOut(uint32_t id, unsigned char endpoint, const unsigned char* data, int length, int* transferred)
    {
        if (gone(id))
            return ERROR_NO_DEVICE;
        std::string payload(1, static_cast<char>(endpoint));
        payload.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(std::max(length, 0)));
        if (!send(loop::BulkOut, id, payload))
            return ERROR_NO_DEVICE;
        *transferred = length;
        return SUCCESS;
    }

    // Each pass first hands out bytes at hand, then makes sure a request is out, then waits a
    // slice for frames. Only one request per device is out for open transfers, and take() turns
    // its BulkIn into the answer.
    int bulkIn(uint32_t id, unsigned char endpoint, unsigned char* data, int length, int* transferred,
               unsigned timeoutMs)
    {
        const std::size_t len = static_cast<std::size_t>(std::max(length, 0));
        // 0 stands for no deadline.
        const long long end = timeoutMs ? nowMs() + timeoutMs : 0;
        *transferred = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // Looked up anew on each pass: the lock is released during send() and pump(), and a
            // Detach taken meanwhile erases the entry that d refers to.
            auto it = m_devices.find(id);
            if (m_closed || it == m_devices.end())
                return ERROR_NO_DEVICE;
            LoopDeviceState& d = it->second;
            if (d.answered) {
                const std::size_t k = std::min(len, d.answer.size());
                std::memcpy(data, d.answer.data(), k);
                d.answer.erase(0, k);
                // With 64 bytes at hand and len 16, 48 stay and the next transfer gets them
                // without a new request.
                d.answered = !d.answer.empty();
                *transferred = static_cast<int>(k);
                return SUCCESS;
            }
            // A request left out by a timed-out transfer is waited for, not repeated, and its size
            // still holds: if that one asked for 512 bytes and this one has room for 64, the bytes
            // beyond 64 stay for later.
            if (!d.requested) {
                // Set before the lock is released. Otherwise another thread could send a second
                // request, or take() could drop a quick answer as asked for by no transfer.
                d.requested = true;
                d.asked = std::min<std::size_t>(len, loop::kMaxTransfer);
                std::string payload(1, static_cast<char>(endpoint));
                loop::putLE(payload, d.asked, 4);
                lock.unlock();
                const bool sent = send(loop::BulkInRequest, id, payload);
                lock.lock();
                if (!sent) {
                    m_closed = true;
                    // The check at the top of the loop then returns ERROR_NO_DEVICE.
                    continue;
                }
            }
            // A timeout of 50 ms gives waits of up to 20, 20 and 10 ms. As the answer is tested
            // before the time, bytes that came in the last slice are still delivered.
            const long long left = end ? end - nowMs() : READ_SLICE_MS;
            if (left <= 0)
                return ERROR_TIMEOUT;
            pump(lock, static_cast<int>(std::min<long long>(left, READ_SLICE_MS)));
        }
    }

private:
    // Takes the socket's frames for up to waitMs: the caller reads when no other does, else waits for
    // the reader's news. Called with the lock held.
    void pump(std::unique_lock<std::mutex>& lock, int waitMs)
    {
        if (m_closed)
            return;
        // One thread at a time reads, so that bytes reach m_buf in their order. The others return
        // after a wake-up or the wait, whichever is first, and must test their own condition
        // again.
        if (m_reading) {
            m_news.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 1)));
            return;
        }
        m_reading = true;
        // The lock is free during poll and recv, so other threads can look at the state; m_reading
        // keeps the reader's role taken meanwhile.
        lock.unlock();
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, std::max(waitMs, 0));
        std::string bytes;
        bool closed = false;
        if (r > 0) {
            char buf[65536];
            // A result of 0 is the simulator's hang-up and closes the connection; EINTR and EAGAIN
            // only mean that nothing came this time.
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0)
                bytes.assign(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                closed = true;
        } else if (r < 0 && errno != EINTR) {
            closed = true;
        }
        lock.lock();
        m_reading = false;
        m_buf += bytes;
        // A false result of takeFrames ends the connection just as a hang-up does. The lock is
        // held again here, as take() needs it.
        if (closed || !loop::takeFrames(
                          m_buf, [this](loop::Type t, uint32_t id, std::string payload) { take(t, id, payload); },
                          loop::kMaxInFrame))
            m_closed = true;
        // Done even when nothing came: a waiting thread may have to become the next reader.
        m_news.notify_all();
    }

    // Called with the lock held.
    void take(loop::Type type, uint32_t id, const std::string& payload)
    {
        switch (type) {
        case loop::Attach:
            // A device already known stays as it is; the list has its bound.
            if (payload.size() >= 4 && !m_devices.count(id) && m_devices.size() < loop::kMaxDevices) {
                LoopDeviceState& d = m_devices[id];
                const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
                // The payload holds the vendor id in its first two bytes and the product id in the
                // next two.
                d.vendor = static_cast<uint16_t>(loop::getLE(p, 2));
                d.product = static_cast<uint16_t>(loop::getLE(p + 2, 2));
            }
            break;
        // The request and the bytes not yet taken go with the entry, so a later Attach of the same
        // id starts afresh.
        case loop::Detach: m_devices.erase(id); break;
        case loop::Ready: m_ready = true; break;
        case loop::BulkIn: {
            auto it = m_devices.find(id);
            if (it == m_devices.end() || payload.empty())
                break;
            LoopDeviceState& d = it->second;
            // Answers are told apart only by their order: those owed to closed handles were asked
            // for first, so they are dropped first.
            if (d.orphans > 0) {
                --d.orphans;
                break;
            }
            if (!d.requested)
                break; // asked for by no transfer
            d.requested = false;
            // The first byte is the endpoint, not data: a payload of 65 bytes gives 64 when 512
            // were asked for, and 4 when only 4 were.
            d.answer.assign(payload, 1, std::min(payload.size() - 1, d.asked));
            // Set for an empty answer too: a payload of the endpoint byte alone ends the transfer
            // with SUCCESS and 0 bytes.
            d.answered = true;
            break;
        }
        default: break;
        }
    }

    int m_fd;
    // Guards the state below it; m_fd stays the same until the destructor. It is never held while
    // send() writes.
    std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::condition_variable m_news;
    bool m_reading = false;
    bool m_ready = false;
    bool m_closed = false;
    // Received bytes that takeFrames has still to work through.
    std::string m_buf;
    std::map<uint32_t, LoopDeviceState> m_devices;
};

// Names a device by its id on one connection. It can outlive the device's presence on the bus, so
// open() checks the id again.
class LoopDevice : public UsbDevice {
public:
    LoopDevice(std::shared_ptr<Connection> c, uint32_t id) : conn(std::move(c)), id(id) {}
    std::shared_ptr<Connection> conn;
    uint32_t id;
};

class LoopHandle : public UsbHandle {
public:
    LoopHandle(std::shared_ptr<Connection> c, uint32_t id) : conn(std::move(c)), id(id) {}
    // The Close frame goes out when the last reference to the handle goes, which can be later than
    // close().
    ~LoopHandle() override { conn->closeHandle(id); }
    std::shared_ptr<Connection> conn;
    uint32_t id;
};

class LoopBackend : public UsbBackend {
public:
    explicit LoopBackend(std::string path) : m_path(std::move(path)) {}

    int init() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_conn) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // The >= leaves room for the terminating zero: with Linux's 108 bytes of sun_path, the
            // longest path has 107.
            if (fd < 0 || m_path.size() >= sizeof a.sun_path) {
                if (fd >= 0)
                    ::close(fd);
                return ERROR_OTHER;
            }
            std::memcpy(a.sun_path, m_path.c_str(), m_path.size() + 1);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                return ERROR_NO_DEVICE;
            }
            // From here on the Connection owns fd, so a failed waitReady() closes it by dropping
            // c.
            auto c = std::make_shared<Connection>(fd);
            if (!c->waitReady())
                return ERROR_NO_DEVICE;
            m_conn = std::move(c);
        }
        ++m_users;
        return 0;
    }

    void exit() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first test keeps a surplus exit() from taking the count below 0. The socket itself
        // closes once the listed devices and open handles are gone too.
        if (m_users > 0 && --m_users == 0)
            m_conn.reset();
    }

    int listDevices(std::vector<UsbDeviceEntry>& out) override
    {
        out.clear();
        const std::shared_ptr<Connection> c = connection();
        if (!c)
            return ERROR_OTHER;
        for (const auto& d : c->devices()) {
            UsbDeviceEntry e;
            e.device = std::make_shared<LoopDevice>(c, d.first);
            e.vendor = d.second.first;
            e.product = d.second.second;
            out.push_back(std::move(e));
        }
        return static_cast<int>(out.size());
    }

    int open(const std::shared_ptr<UsbDevice>& device, std::shared_ptr<UsbHandle>& handle) override
    {
        handle.reset();
        auto* d = dynamic_cast<LoopDevice*>(device.get());
        if (!d)
            return ERROR_INVALID_PARAM;
        if (d->conn->gone(d->id) || !d->conn->send(loop::Open, d->id, std::string()))
            return ERROR_NO_DEVICE;
        handle = std::make_shared<LoopHandle>(d->conn, d->id);
        return 0;
    }

    void close(std::shared_ptr<UsbHandle>& handle) override { handle.reset(); }
    // Only the kind of handle is checked; nothing is sent to the simulator for a claim or a
    // release.
    int claimInterface(UsbHandle& handle, int) override { return dynamic_cast<LoopHandle*>(&handle) ? 0 : ERROR_INVALID_PARAM; }
    int releaseInterface(UsbHandle&, int) override { return 0; }

    int bulkTransfer(UsbHandle& handle, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                     unsigned timeoutMs) override
    {
        if (transferred)
            *transferred = 0;
        // bulkIn() and bulkOut() write the count without testing the pointer, so a caller's null
        // is replaced by this local.
        int ignored = 0;
        int* t = transferred ? transferred : &ignored;
        auto* h = dynamic_cast<LoopHandle*>(&handle);
        if (!h)
            return ERROR_INVALID_PARAM;
        // Bit 7 gives the direction: 0x81 is an IN endpoint, 0x02 an OUT one.
        if (endpoint & 0x80)
            return h->conn->bulkIn(h->id, endpoint, data, length, t, timeoutMs);
        return h->conn->bulkOut(h->id, endpoint, data, length, t);
    }

    int configSummary(const std::shared_ptr<UsbDevice>& device, UsbConfigSummary& out) override
    {
        out = UsbConfigSummary();
        auto* d = dynamic_cast<LoopDevice*>(device.get());
        if (!d)
            return ERROR_INVALID_PARAM;
        for (const auto& e : d->conn->devices())
            if (e.first == d->id) {
                // Only the two ids come from the simulator. The rest is a fixed layout: one
                // interface with one setting, an OUT and an IN endpoint of 512 bytes each.
                out.numConfigurations = 1;
                out.deviceClass = 0xFF;
                out.vendor = e.second.first;
                out.product = e.second.second;
                UsbAltSettingInfo alt;
                alt.endpoints = {{0x02, 512}, {0x81, 512}};
                out.interfaces.push_back({alt});
                return 0;
            }
        return ERROR_NO_DEVICE;
    }

private:
    std::shared_ptr<Connection> connection()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_users > 0 ? m_conn : nullptr;
    }

    std::string m_path;
    std::mutex m_mutex;
    std::shared_ptr<Connection> m_conn;
    int m_users = 0;
};

} // namespace

// Makes no connection yet, so a path that is too long or has no listener shows up as an error of
// init().
std::shared_ptr<UsbBackend> makeLoopBackend(const std::string& socketPath)
{
    return std::make_shared<LoopBackend>(socketPath);
}

} // namespace vexil::usb
