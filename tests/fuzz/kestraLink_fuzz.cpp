// The compact unit's link from outside: its command replies through DeviceOK (the empty command,
// "version", "reserve", "image_height"), "port image", the reply readers (readResponse,
// sendIntRespCmd, sendSingleStringRespCmd) and, after a handshake that gave a height, its column stream
// through the grab thread's receive and placeColumns. The unit is the far end of socket pairs: on the
// command link it answers each command line with its next reply (the link takes whatever has arrived,
// so replies sent ahead would be dropped with the first one), then ends; the image connection holds its
// bytes and ends, so every read ends at once.
//
// Input: byte 0 the reply buffer size of the readers (2..257), then the unit's replies, separated by
// \x01, up to the first NUL, then the image connection's bytes.
//
// A grab makes its five buffers of the image's width by the unit's height: for the real heights (1056 and
// 1556 rows) and the largest taken here that is 0.6 to 2 s under ASan on a busy machine.
// fuzz-options: -timeout=5
#include "legacy/vhdev/VhKestraZyrex3Pan.h"
#include "legacy/vhdev/VhKestraZyrex3PanTestSeam.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzzFile.h"
#include "fuzzSocket.h"

namespace {

std::vector<std::string> split(std::string_view text, char at)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t to = text.find(at, from);
        parts.emplace_back(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
        if (to == std::string_view::npos)
            return parts;
        from = to + 1;
    }
}

// The unit's command side on a thread of its own: the first reply unasked when told so, then one reply per
// command line it reads; then its side ends, and it reads until the link closes.
class CommandPeer {
public:
    CommandPeer(std::vector<std::string> replies, bool firstUnasked)
        : m_replies(std::move(replies)), m_firstUnasked(firstUnasked)
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        m_near = sv[0];
        m_far = sv[1];
        m_thread = std::thread([this] { run(); });
    }
    ~CommandPeer()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_far >= 0)
            ::close(m_far);
    }
    // The device's end (the device closes it).
    int take() { return std::exchange(m_near, -1); }

private:
    void send(const std::string& bytes)
    {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(m_far, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += static_cast<std::size_t>(n);
        }
    }
    void run()
    {
        // A reply without its end ("ok." or "error.") is the last: the link would wait for the rest of it.
        const auto ended = [](const std::string& r) {
            return r.find("ok.") != std::string::npos || r.find("error.") != std::string::npos;
        };
        std::size_t next = 0;
        bool last = false;
        if (m_firstUnasked && next < m_replies.size()) {
            last = !ended(m_replies[next]);
            send(m_replies[next++]);
        }
        char c = 0;
        while (next < m_replies.size() && !last) {
            const ssize_t n = ::recv(m_far, &c, 1, 0);
            if (n <= 0)
                return;
            if (c == '\n') {
                last = !ended(m_replies[next]);
                send(m_replies[next++]);
            }
        }
        ::shutdown(m_far, SHUT_WR);
        while (::recv(m_far, &c, 1, 0) > 0) {
        }
    }

    std::vector<std::string> m_replies;
    bool m_firstUnasked;
    int m_near = -1;
    int m_far = -1;
    std::thread m_thread;
};

class Unit : public vexil::CVhKestraZyrex3Pan {
public:
    ~Unit() override { hangUp(); }
    bool attachCommands(CommandPeer& peer)
    {
        hangUp();
        m_cmdSocket = peer.take();
        return m_cmdSocket.load() >= 0;
    }
    bool attachImage(std::string_view bytes)
    {
        const int fd = fuzz::pairSending(bytes.data(), bytes.size(), m_dataFar);
        m_dataSocket = fd;
        return fd >= 0;
    }
    void hangUp()
    {
        closeSockets();
        if (m_dataFar >= 0) {
            ::close(m_dataFar);
            m_dataFar = -1;
        }
    }
    // The grab's set-up with the replies a unit gives, then the column stream to its end.
    void stream(std::string_view image)
    {
        // isready, port image, ready 1, autofokus, xrayoff 1, sensorcalibration.
        CommandPeer grabSetUp({"1\r\nok.", "5006\r\nok.", "ok.", "0\r\nok.", "ok.", "ok."}, false);
        const bool ready = attachCommands(grabSetUp) && ThreadInitGrabbing(0) == VEXIL_OK;
        closeSockets();
        if (!ready || !attachImage(image))
            return;
        std::atomic<short> progress{0};
        // Every call takes what has arrived; the closed far end ends the stream.
        for (int i = 0; i < 100000 && m_dataSocket.load() >= 0; ++i) {
            const short rc = ThreadGetDeviceStatus(&progress);
            if (rc != VEXIL_GRAB_BUSY && rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_OK &&
                rc != VEXIL_CONNECTION_TO_SENSOR_IS_BAD && rc != VEXIL_TRANSFER_ERROR)
                __builtin_trap();
        }
        if (m_dataSocket.load() >= 0)
            __builtin_trap(); // a stream that never ends
        if (m_col_counter < 0 || m_col_counter > m_raw_width)
            __builtin_trap();
    }

private:
    int m_dataFar = -1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Within one socket buffer each: the pairs are filled before anything reads them.
    if (size < 1 || size > 65536)
        return 0;
    static const bool quick = [] {
        vexil::vhdev::KestraTiming t = vexil::vhdev::kestraTiming();
        t.replyLimitMs = 50;
        t.closeBudgetMs = 50;
        vexil::vhdev::seam::setKestraTiming(t);
        return true;
    }();
    (void)quick;
    const std::size_t room = 2 + data[0] % 256;
    const auto [text, image] = fuzz::splitAtNul(data + 1, size - 1);
    const std::vector<std::string> replies = split(text, '\x01');

    // The readers: the first reply unasked, then one per command.
    {
        Unit unit;
        CommandPeer peer(replies, true);
        if (!unit.attachCommands(peer))
            return 0;
        std::vector<char> buf(room + 16, '\x5A');
        unit.readResponse(buf.data(), static_cast<int>(room), true);
        fuzz::checkText(buf, room);
        for (std::size_t i = 1; i < replies.size() && unit.cmdSocket() >= 0; ++i) {
            if (i % 2) {
                int value = 0;
                unit.sendIntRespCmd("port image\r\n", &value);
            } else {
                unit.sendSingleStringRespCmd("version\r\n", buf.data(), static_cast<int>(room));
                fuzz::checkText(buf, room);
            }
        }
        unit.hangUp();
    }

    // The handshake, then the stream when it gave a height.
    Unit unit;
    CommandPeer peer(replies, false);
    if (!unit.attachCommands(peer))
        return 0;
    const short rc = unit.DeviceOK();
    static const short known[] = {VEXIL_OK, VEXIL_DEV_NOT_PRESENT, VEXIL_XRAY_BUSY};
    if (std::find(std::begin(known), std::end(known), rc) == std::end(known))
        __builtin_trap();
    unit.hangUp();
    if (rc == VEXIL_OK) {
        if (unit.unitRawHeight() < 1 || unit.unitRawHeight() > vexil::CVhKestraZyrex3Pan::MAX_COLUMN)
            __builtin_trap();
        // The grab's five buffers of the image's width by the unit's height: a unit taller than this
        // takes more memory than the fuzzer allows (the column code does not change with the height).
        if (unit.unitRawHeight() <= 2048)
            unit.stream(image);
    }
    return 0;
}
