#pragma once
// The far side of a USB loop socket (platform/usbloop/usbLoopProtocol.h) for the tests of either end: a
// bus that a host's USB layer connects to, or a host that connects to a simulator's bus. Frames go out
// as given (also ones that break the contract); the next frame of a type is waited for within a bound.
//
//   UsbLoopPeer bus;
//   ASSERT_TRUE(bus.listen(file("usb.sock")));
//   std::thread t([&] { bus.accept(2000); bus.send(usbloop::Ready, 0, ""); ... });
#include "platform/usbloop/usbLoopProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>

namespace vexil::test {

class UsbLoopPeer {
public:
    struct Frame {
        plat::usbloop::Type type;
        uint32_t id;
        std::string payload;
    };

    UsbLoopPeer() = default;
    ~UsbLoopPeer()
    {
        close();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    UsbLoopPeer(const UsbLoopPeer&) = delete;
    UsbLoopPeer& operator=(const UsbLoopPeer&) = delete;

    bool listen(const std::string& path)
    {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path);
        return m_listen >= 0 && ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::listen(m_listen, 2) == 0;
    }
    bool accept(int ms)
    {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_fd >= 0;
    }
    bool connect(const std::string& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool sendRaw(const std::string& bytes)
    {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(plat::usbloop::Type type, uint32_t id, const std::string& payload)
    {
        return sendRaw(plat::usbloop::frame(type, id, payload));
    }
    // A device of the bus: Attach with its ids and serial.
    bool attach(uint32_t id, uint16_t vendor, uint16_t product, const std::string& serial = "SN")
    {
        std::string p;
        plat::usbloop::putLE(p, vendor, 2);
        plat::usbloop::putLE(p, product, 2);
        return send(plat::usbloop::Attach, id, p + serial);
    }
    // A BulkIn of pipe with data.
    bool bulkIn(uint32_t id, unsigned char pipe, const std::string& data)
    {
        return send(plat::usbloop::BulkIn, id, std::string(1, static_cast<char>(pipe)) + data);
    }

    // The next frame of type (frames of other types before it are passed over); false when none came
    // within ms or the other side closed.
    bool next(plat::usbloop::Type type, Frame& out, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (!m_frames.empty()) {
                Frame f = std::move(m_frames.front());
                m_frames.pop_front();
                if (f.type == type) {
                    out = std::move(f);
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !readSome(static_cast<int>(left)))
                return false;
        }
    }
    // Every frame that comes within ms (the wait ends early when the other side closes).
    std::deque<Frame> framesWithin(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !readSome(static_cast<int>(left)))
                break;
        }
        std::deque<Frame> out;
        out.swap(m_frames);
        return out;
    }

private:
    static sockaddr_un address(const std::string& path)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return a;
    }
    // One read within ms; false on a time-out or a closed socket.
    bool readSome(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        m_in.append(buf, static_cast<std::size_t>(n));
        plat::usbloop::takeFrames(m_in, [this](plat::usbloop::Type t, uint32_t id, std::string payload) {
            m_frames.push_back({t, id, std::move(payload)});
        });
        return true;
    }

    int m_listen = -1;
    int m_fd = -1;
    std::string m_in;
    std::deque<Frame> m_frames;
};

} // namespace vexil::test
