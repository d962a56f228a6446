// The "loop" backend: devices served by a simulator over a Unix socket, by the contract of
// usbLoopProtocol.h. A read is one request; its BulkIn completes it.
#include "platform/iokit/usbHost.h"
#include "platform/iokit/usbHostBackends.h"
#include "platform/usbloop/usbLoopProtocol.h"

#include "platform/foundation/runLoop.h"
#include "platform/foundation/socketIo.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace plat {

namespace {

using namespace usbloop;

class LoopHost;

// One simulated device, created by LoopHost on Attach and shared with the client. Client calls
// become frames sent through the host, which feeds answers back through bulkIn() and gone(). The
// object can outlive both the attachment and the host, so methods test m_gone and m_host before
// they send.
class LoopDevice : public UsbDevice {
public:
    LoopDevice(LoopHost* host, uint32_t id, int vid, int pid, std::string serial)
        : m_host(host), m_id(id), m_vid(vid), m_pid(pid), m_serial(std::move(serial))
    {
    }
    int vendorId() const override { return m_vid; }
    int productId() const override { return m_pid; }
    bool serialString(std::string& out) override
    {
        if (m_gone || !m_host)
            return false;
        out = m_serial;
        return true;
    }
    int open() override;
    void close() override;
    bool isOpen() const override { return m_open; }
    int setFirstConfiguration() override { return m_open ? kUsbOk : kUsbNotOpen; }
    int claimFirstInterface() override
    {
        if (!m_open)
            return kUsbNotOpen;
        // A local flag, with no frame sent. Bulk transfers insist on it; control transfers need
        // only an open device.
        m_claimed = true;
        return kUsbOk;
    }
    int writeBulk(int pipe, const void* data, size_t len, Completion done) override;
    int readBulk(int pipe, void* buf, size_t len, Completion done) override;
    int controlIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint16_t len) override;
    int controlOut(uint8_t request, uint16_t value, uint16_t index, const void* data, uint16_t len) override;

    // Host side.
    void gone();
    void bulkIn(const std::string& data);
    void forget() { m_host = nullptr; }

private:
    int control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* in, const void* out,
                uint16_t len);

    LoopHost* m_host;
    uint32_t m_id;
    int m_vid, m_pid;
    std::string m_serial;
    // Set by gone() and never reset: a device that attaches again becomes a new object.
    bool m_gone = false;
    bool m_open = false;
    bool m_claimed = false;
    struct Read {
        void* buf;
        size_t len;
        Completion done;
    };
    // Reads awaiting their answer, oldest first. Answers are paired with them by position, so this
    // order must match that of the requests sent.
    std::deque<Read> m_reads;
    // Requests of reads that close() dropped: their BulkIn frames still come, and are not a read's.
    size_t m_orphans = 0;
};

// Owns the socket and the table of attached devices. Bytes pass from readOnce() through
// takeFrames() to dispatch(), which updates the table and runs callbacks, or to m_held while a
// control transfer waits. The run loop current at construction serves later reads and posted
// completions.
class LoopHost : public UsbHost {
public:
    LoopHost(const UsbMatch& match, Callback added, Callback removed)
        : m_match(match), m_added(std::move(added)), m_removed(std::move(removed)), m_loop(&RunLoop::current())
    {
    }
    ~LoopHost() override
    {
        if (m_watch)
            m_loop->removeFd(m_watch);
        // Clients may still share these devices, so their pointer back to this host is cleared
        // before it dangles.
        for (auto& d : m_devices)
            d.second->forget();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connect(const std::string& path, std::string* error)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path needs room for its terminating zero too, hence >=. A descriptor already created
        // is closed by the destructor.
        if (m_fd < 0 || path.size() >= sizeof a.sun_path) {
            if (error)
                *error = "usb loop: bad socket";
            return false;
        }
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (error)
                *error = "usb loop: cannot connect to " + path + ": " + std::strerror(errno);
            return false;
        }
        // Devices already attached are announced at once; take them before start returns.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Ends at the Ready frame or after two seconds; a late Ready is not an error. m_added can
        // already run in here.
        while (!m_ready) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readOnce(static_cast<int>(left.count()), false))
                break;
        }
        m_watch = m_loop->addFd(m_fd, RunLoop::FdRead, [this](int, unsigned) { onReadable(); });
        return true;
    }

    bool send(const std::string& f)
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        return sendAll(m_fd, f.data(), f.size());
    }

    // Waits up to ms for a control reply of device id, dispatching nothing meanwhile.
    bool awaitReply(uint32_t id, std::string& reply, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Held frames are searched before each read, since one read may bring several frames.
            // Those that do not match stay queued.
            for (auto it = m_held.begin(); it != m_held.end(); ++it) {
                if (it->type == ControlReply && it->id == id) {
                    reply = it->payload;
                    m_held.erase(it);
                    // The bytes of the held frames have already left the socket, so no readable
                    // event will announce them; a posted task has to dispatch them.
                    scheduleHeld();
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readOnce(static_cast<int>(left.count()), true))
                return false;
        }
    }

    void post(std::function<void()> fn) { m_loop->post(std::move(fn)); }

private:
    struct Held {
        Type type;
        uint32_t id;
        std::string payload;
    };

    void onReadable() { readOnce(0, false); }

    // One read; hold keeps frames for later dispatch. False on time-out or a closed socket.
    bool readOnce(int ms, bool hold)
    {
        if (!waitReadable(m_fd, -1, ms))
            return false;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            serverGone();
            return false;
        }
        m_in.append(buf, size_t(n));
        const bool ok = takeFrames(
            m_in,
            [&](Type t, uint32_t id, std::string payload) {
                if (hold)
                    m_held.push_back({t, id, std::move(payload)});
                else
                    dispatch(t, id, payload);
            },
            kMaxInFrame);
        // After a malformed length the start of the next frame cannot be found, so the connection
        // is given up as if closed.
        if (!ok)
            serverGone();
        return ok;
    }

    void scheduleHeld()
    {
        if (m_held.empty() || m_heldScheduled)
            return;
        m_heldScheduled = true;
        post([this] {
            // Flag and queue are reset before dispatching, because a callback may start a control
            // transfer that holds new frames and schedules again.
            m_heldScheduled = false;
            std::deque<Held> held;
            held.swap(m_held);
            for (auto& h : held)
                dispatch(h.type, h.id, h.payload);
        });
    }

    void serverGone()
    {
        if (m_watch) {
            m_loop->removeFd(m_watch);
            m_watch = 0;
        }
        // The table is emptied before callbacks run, and the copy keeps the devices alive
        // meanwhile. Pending reads end with kUsbGone before the removal is announced.
        auto devices = m_devices;
        m_devices.clear();
        for (auto& d : devices) {
            d.second->gone();
            m_removed(d.second);
        }
    }

    // Acts on one frame from the server. Unknown ids and payloads that are too short are ignored,
    // and a ControlReply that gets here is dropped, as only awaitReply() consumes those.
    void dispatch(Type t, uint32_t id, const std::string& payload)
    {
        if (t == Ready) {
            m_ready = true;
        } else if (t == Attach && payload.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
            const int vid = static_cast<int>(getLE(p, 2));
            const int pid = static_cast<int>(getLE(p + 2, 2));
            // A negative vendor or product in the match accepts any value. Payload bytes 34 12 78
            // 56 give vendor 0x1234 and product 0x5678.
            if ((m_match.vendor >= 0 && vid != m_match.vendor) || (m_match.product >= 0 && pid != m_match.product))
                return;
            // A device already known stays as it is; the list has its bound.
            if (m_devices.count(id) || m_devices.size() >= kMaxDevices)
                return;
            auto d = std::make_shared<LoopDevice>(this, id, vid, pid, payload.substr(4));
            // Entered before m_added runs, so that answers to whatever the callback starts can
            // find the device.
            m_devices[id] = d;
            m_added(d);
        } else if (t == Detach) {
            auto it = m_devices.find(id);
            if (it == m_devices.end())
                return;
            auto d = it->second;
            m_devices.erase(it);
            d->gone();
            m_removed(d);
        } else if (t == BulkIn && !payload.empty()) {
            auto it = m_devices.find(id);
            // The leading pipe byte is cut off; a payload of just that byte still completes a
            // read, with zero bytes.
            if (it != m_devices.end())
                it->second->bulkIn(payload.substr(1));
        }
    }

    UsbMatch m_match;
    Callback m_added, m_removed;
    RunLoop* m_loop;
    int m_fd = -1;
    int m_watch = 0;
    std::mutex m_sendMutex;
    std::string m_in;
    std::deque<Held> m_held;
    bool m_heldScheduled = false;
    bool m_ready = false;
    std::map<uint32_t, std::shared_ptr<LoopDevice>> m_devices;
};

// Succeeds once the Open frame is sent, without waiting for an answer. Opening an open device
// sends nothing.
int LoopDevice::open()
{
    if (m_gone || !m_host)
        return kUsbGone;
    if (!m_open && !m_host->send(frame(Open, m_id, std::string())))
        return kUsbError;
    m_open = true;
    return kUsbOk;
}

void LoopDevice::close()
{
    // Dropped reads get no completion call, but their requests are already sent. With three reads
    // pending, the next three BulkIn frames are skipped, so a read started after reopening does
    // not receive their data.
    m_orphans += m_reads.size();
    m_reads.clear();
    if (m_open && m_host && !m_gone)
        m_host->send(frame(Close, m_id, std::string()));
    m_open = false;
    m_claimed = false;
}

// A failed send is reported through done, with kUsbError and length 0, while the call itself
// returns kUsbOk. done goes through the loop's queue instead of being called from here.
int LoopDevice::writeBulk(int pipe, const void* data, size_t len, Completion done)
{
    if (!m_open || !m_claimed)
        return kUsbNotOpen;
    if (m_gone || !m_host)
        return kUsbGone;
    std::string payload(1, static_cast<char>(pipe));
    payload.append(static_cast<const char*>(data), len);
    const int rc = m_host->send(frame(BulkOut, m_id, payload)) ? kUsbOk : kUsbError;
    if (done)
        m_host->post([done, rc, len] { done(rc, rc == kUsbOk ? len : 0); });
    return kUsbOk;
}

int LoopDevice::readBulk(int pipe, void* buf, size_t len, Completion done)
{
    if (!m_open || !m_claimed)
        return kUsbNotOpen;
    if (m_gone || !m_host)
        return kUsbGone;
    std::string payload(1, static_cast<char>(pipe));
    // A longer read ends with the bytes of one whole request, as a transfer the device ends early.
    len = std::min<size_t>(len, kMaxTransfer);
    putLE(payload, len, 4);
    if (!m_host->send(frame(BulkInRequest, m_id, payload)))
        return kUsbError;
    // Queued only after a successful send: an entry without a request would shift the pairing of
    // later answers. buf must stay valid until done runs or close() drops the read.
    m_reads.push_back({buf, len, std::move(done)});
    return kUsbOk;
}

void LoopDevice::bulkIn(const std::string& data)
{
    if (m_orphans > 0) {
        --m_orphans;
        return;
    }
    if (m_reads.empty())
        return; // asked for by no read
    // Taken off the queue before done runs, since done may start the next read or close the
    // device.
    Read r = std::move(m_reads.front());
    m_reads.pop_front();
    const size_t n = std::min(r.len, data.size());
    std::memcpy(r.buf, data.data(), n);
    if (r.done)
        r.done(kUsbOk, n);
}

void LoopDevice::gone()
{
    // Set first, so that a completion below that tries to read again gets kUsbGone.
    m_gone = true;
    // A removed device aborts what it had pending.
    std::deque<Read> reads;
    reads.swap(m_reads);
    m_orphans = 0;
    for (auto& r : reads)
        if (r.done)
            r.done(kUsbGone, 0);
    m_open = false;
    m_claimed = false;
}

// Sends the setup fields and any out data, then blocks up to one second for the reply. An in
// transfer returns the number of bytes copied, an out transfer the server's result; a negative
// result is passed on for both.
int LoopDevice::control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* in, const void* out,
                        uint16_t len)
{
    if (!m_open)
        return kUsbNotOpen;
    if (m_gone || !m_host)
        return kUsbGone;
    std::string payload;
    putLE(payload, type, 1);
    putLE(payload, request, 1);
    putLE(payload, value, 2);
    putLE(payload, index, 2);
    putLE(payload, len, 2);
    if (out)
        payload.append(static_cast<const char*>(out), len);
    if (!m_host->send(frame(Control, m_id, payload)))
        return kUsbError;
    std::string reply;
    if (!m_host->awaitReply(m_id, reply, 1000))
        return kUsbTimeout;
    if (reply.size() < 4)
        return kUsbError;
    // The cast restores the sign: bytes FF FF FF FF become -1.
    const int rc = static_cast<int32_t>(getLE(reinterpret_cast<const unsigned char*>(reply.data()), 4));
    if (rc < 0)
        return rc;
    // The result field takes 4 bytes, so a 10-byte reply with len 8 copies 6.
    const size_t n = std::min<size_t>(len, reply.size() - 4);
    if (in)
        std::memcpy(in, reply.data() + 4, n);
    return in ? static_cast<int>(n) : rc;
}

int LoopDevice::controlIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint16_t len)
{
    // In USB terms 0xC0 is a vendor request to the device with data coming in; 0x40 below is its
    // outgoing counterpart.
    return control(0xC0, request, value, index, data, nullptr, len);
}

int LoopDevice::controlOut(uint8_t request, uint16_t value, uint16_t index, const void* data, uint16_t len)
{
    return control(0x40, request, value, index, nullptr, data, len);
}

} // namespace

// Must be called where RunLoop::current() is the loop that shall serve the host. onAdded may run
// before this returns, when the caller has no host pointer yet. On failure the host is destroyed,
// which closes its socket.
std::unique_ptr<UsbHost> startLoopHost(const std::string& socketPath, const UsbMatch& match,
                                       UsbHost::Callback onAdded, UsbHost::Callback onRemoved, std::string* error)
{
    auto host = std::make_unique<LoopHost>(match, std::move(onAdded), std::move(onRemoved));
    if (!host->connect(socketPath, error))
        return nullptr;
    return host;
}

} // namespace plat
