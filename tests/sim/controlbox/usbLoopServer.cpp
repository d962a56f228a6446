/*
 * Serves the devices of a simulated USB bus to another process over a Unix socket, one client at a
 * time. The server thread accepts a connection, announces the devices, then reads frames and acts
 * on them. OUT transfers run on that thread; IN requests are queued for one worker thread per
 * device, so a device slow to send does not hold up the reading. Reader and workers share handles,
 * close counts and queues under one mutex and the socket's write side under another. The workers
 * are joined before the connection's descriptor is closed.
 */
#include "controlbox/usbLoopServer.h"

#include "common/simIo.h"
#include "platform/usbloop/usbLoopProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vexil::sim {

namespace {

namespace loop = plat::usbloop;
constexpr int POLL_MS = 20;
constexpr int IN_SLICE_MS = 50;

// One connection: its devices, their handles and the IN requests each device serves in turn, each
// answered by one BulkIn with the whole transfer.
class Session {
public:
    Session(FakeUsbBus& bus, int fd, std::function<bool()> stop) : m_bus(bus), m_fd(fd), m_stop(std::move(stop)) {}
    ~Session()
    {
        {
            // Set under the mutex: a worker that has just tested m_done and is about to sleep
            // would otherwise miss the notify, and the join below would hang.
            std::lock_guard<std::mutex> l(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        // Joined before the drops below and before the members go, since a worker may still be
        // inside a transfer or a send.
        for (auto& t : m_inThreads)
            t.join();
        // What this client left unread is not the next one's.
        for (const auto& d : m_devices)
            if (auto f = std::dynamic_pointer_cast<FakeUsbDevice>(d.second)) {
                f->dropIn(0);
                f->dropIn(1);
            }
    }

    bool announce()
    {
        std::vector<usb::UsbDeviceEntry> list;
        m_bus.listDevices(list);
        // Ids count from 1 in list order; 0 is left for Ready, which belongs to no device.
        uint32_t id = 0;
        for (const usb::UsbDeviceEntry& e : list) {
            ++id;
            m_devices[id] = e.device;
            std::string payload;
            loop::putLE(payload, e.vendor, 2);
            loop::putLE(payload, e.product, 2);
            if (!send(loop::Attach, id, payload))
                return false;
        }
        return send(loop::Ready, 0, std::string());
    }

    // Takes the client's frames; false when the connection is gone or malformed.
    bool take(std::string& buf)
    {
        return loop::takeFrames(buf, [this](loop::Type t, uint32_t id, std::string payload) { frame(t, id, payload); });
    }

private:
    struct Request {
        unsigned char endpoint;
        std::size_t max;
        // Of the device's handle when it was asked: a Close in between ends the request.
        unsigned handleGeneration;
    };

    bool send(loop::Type type, uint32_t id, const std::string& payload)
    {
        const std::string f = loop::frame(type, id, payload);
        // Reader and workers write to the same socket. The lock spans the whole frame, as two
        // frames sent in pieces could otherwise mix.
        std::lock_guard<std::mutex> l(m_writeMutex);
        return io::sendAll(m_fd, f.data(), f.size(), m_stop, POLL_MS);
    }

    void frame(loop::Type type, uint32_t id, const std::string& payload)
    {
        // Needs no lock: announce() fills m_devices before the first frame is taken, and nothing
        // changes it afterwards. A frame for an unknown id is ignored.
        const auto dev = m_devices.find(id);
        if (dev == m_devices.end())
            return;
        switch (type) {
        case loop::Open: {
            std::shared_ptr<usb::UsbHandle> h;
            if (m_bus.open(dev->second, h) == 0) {
                m_bus.claimInterface(*h, 0);
                std::lock_guard<std::mutex> l(m_mutex);
                m_handles[id] = h;
            }
            break;
        }
        case loop::Close: {
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_handles.erase(id);
                // Marks the requests queued so far as outdated. They stay in the queue, so that
                // serveIn() still answers them, with no data.
                ++m_generation[id];
            }
            m_cv.notify_all();
            break;
        }
        case loop::BulkOut: {
            const std::shared_ptr<usb::UsbHandle> h = handle(id);
            if (!h || payload.empty())
                break;
            // Byte 0 is the endpoint and the rest the data, so a payload of one byte is a transfer
            // of length 0.
            std::string data = payload.substr(1);
            int t = 0;
            if (m_bus.bulkTransfer(*h, static_cast<unsigned char>(payload[0]),
                                   reinterpret_cast<unsigned char*>(&data[0]), static_cast<int>(data.size()), &t,
                                   0) == usb::ERROR_NO_DEVICE)
                send(loop::Detach, id, std::string());
            break;
        }
        case loop::BulkInRequest:
            // One endpoint byte and four length bytes; a shorter payload is ignored and gets no
            // answer.
            if (payload.size() >= 5) {
                {
                    std::lock_guard<std::mutex> l(m_mutex);
                    m_requests[id].push_back(Request{
                        static_cast<unsigned char>(payload[0]),
                        static_cast<std::size_t>(loop::getLE(reinterpret_cast<const unsigned char*>(payload.data()) + 1, 4)),
                        m_generation[id]});
                    // The worker starts with the device's first request and goes on to serve the
                    // later ones, which keeps the answers in the order asked. It cannot look at
                    // the queue before this block releases the mutex.
                    if (!m_serving[id]) {
                        m_serving[id] = true;
                        m_inThreads.emplace_back([this, id] { serveIn(id); });
                    }
                }
                m_cv.notify_all();
            }
            break;
        default: break;
        }
    }

    std::shared_ptr<usb::UsbHandle> handle(uint32_t id)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        const auto it = m_handles.find(id);
        return it == m_handles.end() ? nullptr : it->second;
    }

    // The IN requests of one device, one after the other, each answered once.
    void serveIn(uint32_t id)
    {
        for (;;) {
            Request r;
            {
                std::unique_lock<std::mutex> l(m_mutex);
                m_cv.wait(l, [&] { return m_done || !m_requests[id].empty(); });
                if (m_done)
                    return;
                // Copied out and removed under the lock, because the transfer that follows runs
                // without it while the reader may add more requests.
                r = m_requests[id].front();
                m_requests[id].pop_front();
            }
            std::string payload(1, static_cast<char>(r.endpoint));
            if (!transferIn(id, r, payload) || !send(loop::BulkIn, id, payload))
                return;
        }
    }

    // One IN transfer on the bus, appended to out: whole, however often the device pauses (the slices
    // only let a Close or the session's end in). False when the session ends or the device is gone.
    bool transferIn(uint32_t id, const Request& r, std::string& out)
    {
        // This copy keeps the handle alive if a Close erases it from the map during a transfer.
        // With no open handle the loop is skipped and the answer is empty.
        const std::shared_ptr<usb::UsbHandle> h = handle(id);
        std::string buf(std::min<std::size_t>(r.max, loop::kMaxTransfer), '\0');
        std::size_t got = 0;
        while (h && got < buf.size()) {
            {
                std::lock_guard<std::mutex> l(m_mutex);
                if (m_done)
                    return false;
                // Example: a request queued at count 0 is still waiting when a Close raises the
                // count to 1. It ends here with no bytes, even if the device was opened again in
                // the meantime, so it cannot take data meant for a newer request.
                if (m_generation[id] != r.handleGeneration) {
                    got = 0; // closed: the client drops the answer
                    break;
                }
            }
            int t = 0;
            const int rc = m_bus.bulkTransfer(*h, r.endpoint, reinterpret_cast<unsigned char*>(&buf[got]),
                                              static_cast<int>(buf.size() - got), &t, IN_SLICE_MS);
            // A slice that times out may still have brought bytes. Of 512 asked, 200 in the first
            // slice leave 312 for the next, written from buf[200] on.
            got += static_cast<std::size_t>(std::max(t, 0));
            if (rc == usb::ERROR_NO_DEVICE) {
                send(loop::Detach, id, std::string());
                return false;
            }
            if (rc != usb::ERROR_TIMEOUT)
                break; // the device ended the transfer (or failed it)
        }
        out.append(buf.data(), got);
        return true;
    }

    FakeUsbBus& m_bus;
    int m_fd;
    std::function<bool()> m_stop;
    std::map<uint32_t, std::shared_ptr<usb::UsbDevice>> m_devices;
    // Guards m_done, m_handles, m_generation, m_requests, m_serving and the adding of workers. It
    // is not held during a bus transfer or a send, which could block the other threads for long.
    std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::map<uint32_t, std::shared_ptr<usb::UsbHandle>> m_handles;
    std::map<uint32_t, unsigned> m_generation;
    std::map<uint32_t, std::deque<Request>> m_requests;
    std::map<uint32_t, bool> m_serving;
    std::vector<std::thread> m_inThreads;
};

} // namespace

UsbLoopServer::UsbLoopServer(FakeUsbBus& bus, std::string path, int lifetimeMs)
    : m_bus(bus), m_path(std::move(path)), m_lifetimeMs(lifetimeMs)
{
}

UsbLoopServer::~UsbLoopServer() { stop(); }

void UsbLoopServer::start()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (fd < 0 || m_path.size() >= sizeof a.sun_path) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("sim: no socket at " + m_path);
    }
    std::memcpy(a.sun_path, m_path.c_str(), m_path.size() + 1);
    ::unlink(m_path.c_str());
    // The unlink above removes a socket file left by an earlier run; bind() fails on a path that
    // exists.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        throw std::runtime_error("sim: cannot listen on " + m_path);
    }
    m_listen = fd;
    // A lifetime of 0 or less means no deadline. The deadline and the flags are set before the
    // thread starts, because run() reads them at once.
    m_deadline = m_lifetimeMs > 0 ? io::nowMs() + m_lifetimeMs : 0;
    m_stop = false;
    m_ended = false;
    m_thread = std::thread([this] { run(); });
}

void UsbLoopServer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    // Closed after the join, since run() polls this descriptor. The -1 lets the destructor call
    // stop() again after an explicit stop.
    if (m_listen >= 0) {
        ::close(m_listen);
        ::unlink(m_path.c_str());
        m_listen = -1;
    }
}

bool UsbLoopServer::expired() const { return m_stop || (m_deadline > 0 && io::nowMs() >= m_deadline); }

void UsbLoopServer::run()
{
    while (!expired()) {
        pollfd p{m_listen, POLLIN, 0};
        // The short wait bounds how late a stop or the end of the lifetime is noticed. While
        // serve() runs, further clients wait in the listen queue.
        if (::poll(&p, 1, POLL_MS) <= 0)
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        serve(fd);
        ::close(fd);
    }
    m_ended = true;
}

void UsbLoopServer::serve(int fd)
{
    // Destroyed when serve() returns, which joins the workers before run() closes fd; otherwise
    // one could write to a descriptor number already reused.
    Session s(m_bus, fd, [this] { return expired(); });
    if (!s.announce())
        return;
    // Kept across the loop's turns, so that a frame split over two reads can be completed by the
    // next one.
    std::string buf;
    while (!expired()) {
        if (io::receiveSome(fd, buf, POLL_MS) < 0)
            return;
        if (!s.take(buf))
            return;
    }
}

} // namespace vexil::sim
