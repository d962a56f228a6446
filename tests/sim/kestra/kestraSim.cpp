#include "kestra/kestraSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vexil::sim {

namespace {
constexpr int STEP_MS = 20;
constexpr int STREAM_WAIT_MS = 5000;
} // namespace

KestraSim::KestraSim() { set("", Reply::text("ok.", false)); }

KestraSim::~KestraSim() { stop(); }

void KestraSim::start()
{
    for (int attempt = 0; attempt < 50 && m_calibListen < 0; ++attempt) {
        TextProtocolSim::start();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        TextProtocolSim::stop();
    }
    if (m_calibListen < 0)
        throw std::runtime_error("sim: no free port pair");
    m_stopCalib = false;
    m_calibThread = std::thread([this] { calibLoop(); });
    m_dataLoop.start({0, 0}, [this](int fd) { serveData(fd); });
    m_afLoop.start({0, 0}, [this](int fd) {
        std::string buf;
        const long long end = io::nowMs() + 2000;
        while (buf.size() < 2 && io::nowMs() < end && !m_stopCalib)
            if (io::receiveSome(fd, buf, STEP_MS) < 0)
                break;
        std::lock_guard<std::mutex> lock(m_dataMutex);
        m_layer += buf;
    });
}

void KestraSim::stop()
{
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
    while (!m_stopCalib) {
        pollfd p{m_calibListen, POLLIN, 0};
        if (::poll(&p, 1, STEP_MS) <= 0)
            continue;
        const int fd = ::accept(m_calibListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string buf;
        const long long end = io::nowMs() + 5000;
        while (io::nowMs() < end && !m_stopCalib)
            if (io::receiveSome(fd, buf, STEP_MS) < 0)
                break;
        ::close(fd);
        std::lock_guard<std::mutex> lock(m_dataMutex);
        m_upload = buf;
        ++m_uploads;
    }
}

void KestraSim::serveData(int fd)
{
    const long long end = io::nowMs() + STREAM_WAIT_MS;
    while (!m_streamGo && io::nowMs() < end && !m_stopCalib)
        io::pause(STEP_MS, [this] { return m_stopCalib.load(); });
    m_streamGo = false;
    int columns = 0, h = 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        columns = m_columns;
        h = m_imageHeight;
    }
    std::string col(static_cast<std::size_t>(h) * 2, '\0');
    for (int k = 0; k < columns && !m_stopCalib; ++k) {
        for (int i = 0; i < h; ++i) {
            const uint16_t v = sample(k, i);
            col[static_cast<std::size_t>(i) * 2] = static_cast<char>(v & 0xFF);
            col[static_cast<std::size_t>(i) * 2 + 1] = static_cast<char>(v >> 8);
        }
        if (!io::sendAll(fd, col.data(), col.size(), [this] { return m_stopCalib.load(); }, STEP_MS))
            return;
    }
    if (m_trailing > 0)
        io::sendAll(fd, col.data(), std::min<std::size_t>(static_cast<std::size_t>(m_trailing), col.size()),
                    [this] { return m_stopCalib.load(); }, STEP_MS);
    while (m_hold && !m_stopCalib) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, STEP_MS);
        char c = 0;
        if (r < 0 || (r > 0 && ::recv(fd, &c, 1, 0) <= 0))
            return;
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

TextProtocolSim::Reply KestraSim::deviceReply(const std::string& key, const std::string& line)
{
    auto ok = [](const std::string& v) { return Reply::text(v + "ok.", false); };
    if (line.empty())
        return ok("");
    if (key == "version")
        return ok("1.0.7");
    if (key == "reserve")
        return ok("reserved");
    if (key == "image_height")
        return ok(std::to_string(m_imageHeight));
    if (key == "isready")
        return ok("0");
    if (key == "port")
        return line == "port image" ? ok(std::to_string(m_dataLoop.port())) : ok("0");
    if (key == "ready") {
        m_streamGo = true;
        return ok("");
    }
    if (key == "autofokus")
        return ok("0");
    if (key == "status")
        return line == "status 5" ? ok("0") : ok("1");
    if (key == "metadata")
        return ok(m_metadata);
    if (key == "calibration_lines_wait")
        return ok("0");
    if (key == "xrayoff" || key == "debug_adoffset" || key == "sensorcalibration" || key == "image_stored" ||
        key == "unlock" || key == "exit")
        return ok("");
    addErrorLocked("unexpected command: " + line);
    return Reply::text("unknown error.", false);
}

} // namespace vexil::sim
