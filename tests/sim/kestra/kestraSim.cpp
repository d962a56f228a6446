/*
 * Plays an imaging unit on the loopback address with four sockets: commands, handled by the base
 * class and answered in deviceReply(), a column stream, an upload listener and an autofocus
 * listener. The command side steers the stream through atomic flags: "ready" arms a capture, the
 * first "status" poll after it releases the columns, and serveData(), waiting on its own
 * connection, sends them and disarms the unit. Settings are guarded by the base's mutex(),
 * received bytes by m_dataMutex. start() opens the command socket first, because the upload port
 * is derived from it.
 */
#include "kestra/kestraSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "common/simFaults.h"
#include "kestra/kestraPattern.h"

namespace vexil::sim {

namespace {
constexpr int STEP_MS = 20;
} // namespace

KestraSim::KestraSim() : KestraSim(Options()) {}

KestraSim::KestraSim(const Options& options) : TextProtocolSim(options), m_fixedPort(options.port != 0),
      m_lifetimeMs(options.lifetimeMs)
{
    set("", Reply::text("ok.", false));
}

// The stop belongs here and not just in the base: the threads use members of this class, which are
// gone once the base destructor runs.
KestraSim::~KestraSim() { stop(); }

// Example: sample(2, 3, 1) is 20 + (14 + 9 + 101) % 4000 = 144. The values stay within 20 to 4019,
// so they fit 12 bits.
uint16_t KestraSim::sample(int k, int i, int capture) { return kestraSimPixel(k, i, capture); }

// The settings below are locked because other threads read them. serveData() copies its three at
// the start of a capture, so a change made during a stream takes effect with the next one.
void KestraSim::setImageHeight(int h)
{
    std::lock_guard<std::mutex> lock(mutex());
    m_imageHeight = h;
}

void KestraSim::setVersion(const std::string& v)
{
    std::lock_guard<std::mutex> lock(mutex());
    m_version = v;
}

void KestraSim::setMetadata(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex());
    m_metadata = text;
}

void KestraSim::setAutofocus(bool on)
{
    std::lock_guard<std::mutex> lock(mutex());
    m_autofocus = on;
}

void KestraSim::setColumns(int n)
{
    std::lock_guard<std::mutex> lock(mutex());
    m_columns = n;
}

void KestraSim::setTrailingBytes(int n)
{
    std::lock_guard<std::mutex> lock(mutex());
    m_trailing = n;
}

bool KestraSim::stopping() const { return m_stopCalib.load() || ending(); }

void KestraSim::start()
{
    // A fixed command port has one upload port; a kernel-chosen one is tried until port + 2 is free.
    for (int attempt = 0; attempt < 50 && m_calibListen < 0; ++attempt) {
        // The base starts first, as port() + 2 is known only then. If that port is held, the base
        // is stopped again and the next attempt gets another port from the kernel.
        TextProtocolSim::start();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port() + 2));
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 2) == 0) {
            m_calibListen = fd;
            m_calibPort = port() + 2;
            break;
        }
        if (fd >= 0)
            ::close(fd);
        // Read before the stop, for the message below. A fixed port gives up at once, since
        // another attempt would meet the same pair.
        const int held = port();
        TextProtocolSim::stop();
        if (m_fixedPort)
            throw std::runtime_error("sim: the upload port " + std::to_string(held + 2) + " is held");
    }
    if (m_calibListen < 0)
        throw std::runtime_error("sim: no free port pair");
    // Cleared before the threads start: after an earlier stop() they would see it set and leave at
    // once.
    m_stopCalib = false;
    m_calibThread = std::thread([this] { calibLoop(); });
    m_dataLoop.start({m_lifetimeMs, 0, m_imagePort}, [this](int fd) { serveData(fd); });
    m_afLoop.start({m_lifetimeMs, 0, m_autofocusPort}, [this](int fd) {
        std::string buf;
        const long long end = io::nowMs() + 2000;
        while (buf.size() < 2 && io::nowMs() < end && !stopping())
            if (io::receiveSome(fd, buf, STEP_MS) < 0)
                break;
        {
            // The bytes of successive connections add up in m_layer. The lock is released before
            // m_onLayer is called, so the handler may call layer(), which takes the same mutex.
            std::lock_guard<std::mutex> lock(m_dataMutex);
            m_layer += buf;
        }
        // Two bytes, the layer in millimetres as a big-endian 16-bit integer.
        if (buf.size() == 2 && m_onLayer) {
            // Example: 00 96 gives 150 and FF FB gives -5, as the cast to int16_t restores the
            // sign. With fewer or more than two bytes the handler is not called.
            const auto hi = static_cast<unsigned char>(buf[0]), lo = static_cast<unsigned char>(buf[1]);
            m_onLayer(static_cast<int16_t>(hi << 8 | lo));
        }
    });
}

void KestraSim::stop()
{
    // Set first, so that the handlers and calibLoop() leave their waits before they are joined.
    // The upload listener is closed after its thread has ended, as that thread polls it.
    m_stopCalib = true;
    m_dataLoop.stop();
    m_afLoop.stop();
    if (m_calibThread.joinable())
        m_calibThread.join();
    if (m_calibListen >= 0) {
        ::close(m_calibListen);
        m_calibListen = -1;
    }
    TextProtocolSim::stop();
}

void KestraSim::calibLoop()
{
    while (!stopping()) {
        pollfd p{m_calibListen, POLLIN, 0};
        if (::poll(&p, 1, STEP_MS) <= 0)
            continue;
        const int fd = ::accept(m_calibListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string buf;
        // An upload has no length of its own: it ends when the PC closes the connection, or after
        // 5 seconds.
        const long long end = io::nowMs() + 5000;
        while (io::nowMs() < end && !stopping())
            if (io::receiveSome(fd, buf, STEP_MS) < 0)
                break;
        ::close(fd);
        std::lock_guard<std::mutex> lock(m_dataMutex);
        // Replaces the previous upload, and is counted after it is stored: a test that sees the
        // count rise finds the bytes in upload().
        m_upload = buf;
        ++m_uploads;
    }
}

void KestraSim::serveData(int fd)
{
    // The columns follow "ready 1"; a PC that closes the connection first gets none.
    while (!m_streamGo && !stopping() && !m_lost) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, STEP_MS);
        char c = 0;
        // A readable socket that gives 0 bytes has been closed by the PC. Bytes the PC sends are
        // read and dropped.
        if (r < 0 || (r > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0))
            return;
    }
    if (!m_streamGo || m_lost)
        return;
    // Uses up the release, so the next data connection waits for a capture of its own. The
    // counter's old value numbers this one, from 0.
    m_streamGo = false;
    const int capture = m_captures++;
    int columns = 0, h = 0, trailing = 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        columns = m_columns;
        h = m_imageHeight;
        trailing = m_trailing;
    }
    const auto stop = [this] { return stopping() || m_stopStream.load(); };
    StreamFaults faulty(faults());
    StreamFaults::Next next = StreamFaults::GO;
    // One column of two bytes a sample, 2112 bytes for 1056 rows. A negative height gives an empty
    // column.
    std::string col(static_cast<std::size_t>(std::max(h, 0)) * 2, '\0');
    bool whole = true;
    for (int k = 0; k < columns && whole; ++k) {
        for (int i = 0; i < h; ++i) {
            const uint16_t v = sample(k, i, capture);
            // Low byte first: 4019 (0x0FB3) goes out as B3 0F.
            col[static_cast<std::size_t>(i) * 2] = static_cast<char>(v & 0xFF);
            col[static_cast<std::size_t>(i) * 2 + 1] = static_cast<char>(v >> 8);
        }
        whole = sendStream(fd, faulty, col.data(), col.size(), stop, next);
    }
    // Sends the start of the last column once more, at most one column's worth: with 1056 rows,
    // 100 stays 100 and 5000 becomes 2112.
    if (whole && trailing > 0)
        whole = sendStream(fd, faulty, col.data(),
                           std::min<std::size_t>(static_cast<std::size_t>(trailing), col.size()), stop, next);
    // Cleared however the stream ended, so that "status" answers 0 from here on.
    m_armed = false;
    if (next == StreamFaults::SILENT)
        return holdSilent(fd, [this] { return stopping(); });
    if (!whole)
        return;
    // A PC that closes during the hold ends the method here, before the loss below can happen.
    while (m_hold && !stopping()) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, STEP_MS);
        char c = 0;
        if (r < 0 || (r > 0 && ::recv(fd, &c, 1, 0) <= 0))
            return;
    }
    if (m_loseAfterStream) {
        // The end of the columns reaches the PC before the unit goes.
        ::shutdown(fd, SHUT_WR);
        m_lost = true;
    }
}

std::string KestraSim::upload() const
{
    std::lock_guard<std::mutex> lock(m_dataMutex);
    return m_upload;
}

std::string KestraSim::layer() const
{
    std::lock_guard<std::mutex> lock(m_dataMutex);
    return m_layer;
}

// Nothing in this class clears m_lost, so a lost unit stays lost for the life of the object.
bool KestraSim::beforeLine(int, std::string&) { return !m_lost; }

TextProtocolSim::Reply KestraSim::deviceReply(const std::string& key, const std::string& line)
{
    // The value and the closing "ok." form one text, such as "1056ok." for the image height.
    auto ok = [](const std::string& v) { return Reply::text(v + "ok.", false); };
    if (line.empty())
        return ok("");
    if (key == "version")
        return ok(m_version);
    if (key == "reserve")
        return faults().refuseLogin ? ok("failed: reserved by another PC") : ok("reserved");
    if (key == "image_height")
        return ok(std::to_string(m_imageHeight));
    if (key == "isready")
        return ok("0");
    if (key == "port")
        return line == "port image" ? ok(std::to_string(m_dataLoop.port())) : ok("0");
    if (key == "ready") {
        // Undoes an "unlock" or "exit" from the previous capture, which would otherwise cut the
        // new stream at its start. Clearing m_exposed lets the next poll release the columns.
        m_stopStream = false;
        m_armed = true;
        m_exposed = false;
        return ok("");
    }
    if (key == "autofokus")
        return ok(m_autofocus ? "1" : "0");
    if (key == "status") {
        // Trace: after "ready 1" the first "status 1" sets m_streamGo and answers 1. Later polls
        // also answer 1 but find m_exposed set, so they release no second capture; once
        // serveData() clears m_armed the answer is 0.
        if (line == "status 5" || !m_armed)
            return ok("0");
        // The exposure starts once the PC, its set-up done, polls the unit.
        if (!m_exposed.exchange(true))
            m_streamGo = true;
        return ok("1");
    }
    if (key == "metadata")
        return ok(m_metadata);
    if (key == "calibration_lines_wait")
        return ok("0");
    if (key == "unlock" || key == "exit") {
        // The unit's stop: a unit that ignores it answers nothing and streams on.
        if (faults().ignoreStop)
            return Reply::silence();
        m_stopStream = true;
        return ok("");
    }
    if (key == "xrayoff" || key == "debug_adoffset" || key == "sensorcalibration" || key == "image_stored")
        return ok("");
    addErrorLocked("unexpected command: " + line);
    return Reply::text("unknown error.", false);
}

} // namespace vexil::sim
