#include "orvex/orvexSim.h"

#include "common/simIo.h"

#include "utils/strings.h"
#include "xray/orvex/dossierEncoding.h"
#include "xray/orvex/imagingTokens.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vexil::sim {

namespace {

constexpr int POLL_MS = 50;

std::string firstWord(const std::string& line)
{
    const std::size_t sp = line.find(' ');
    return sp == std::string::npos ? line : line.substr(0, sp);
}

std::string md5Hex(const std::string& s)
{
    unsigned char d[16];
    vexil::utils::MD5Calc(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()), d);
    char hex[33] = {0};
    vexil::utils::MD5Print(d, hex, sizeof hex);
    return hex;
}

std::string decodePatient(const std::string& hex)
{
    try {
        const vexil::xray::orvex::DossierEncoding enc(0);
        return enc.decrypt(vexil::utils::hexToBin(hex));
    } catch (const std::exception&) {
        return "<undecodable>";
    }
}

} // namespace

OrvexSim::OrvexSim() : m_challenge("0123456789abcdef0123456789ABCDEF") {}

OrvexSim::~OrvexSim() { stop(); }

void OrvexSim::start()
{
    m_listen = io::listenLoopback(m_port);
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

void OrvexSim::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
    }
}

void OrvexSim::setPassword(const std::string& pw)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_password = pw;
}

void OrvexSim::setChallenge(const std::string& c)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_challenge = c;
}

void OrvexSim::setUnitState(int state, int errc)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_state = state;
    m_errc = errc;
}

void OrvexSim::set(const std::string& cmd, const Reply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_set[cmd] = r;
}

void OrvexSim::push(const std::string& cmd, const Reply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_once[cmd].push_back(r);
}

std::vector<std::string> OrvexSim::received() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_received;
}

int OrvexSim::count(const std::string& cmd) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return static_cast<int>(
        std::count_if(m_received.begin(), m_received.end(), [&](const std::string& s) { return firstWord(s) == cmd; }));
}

std::string OrvexSim::patientName() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_patientName;
}

std::string OrvexSim::patientId() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_patientId;
}

std::string OrvexSim::vexilVersion() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_vexilVersion;
}

std::string OrvexSim::record(int id, const std::string& payload)
{
    std::string r(1, static_cast<char>(id));
    r += be16(static_cast<unsigned>(payload.size() + 3));
    return r + payload;
}

std::string OrvexSim::be16(unsigned v)
{
    std::string s(2, '\0');
    s[0] = static_cast<char>((v >> 8) & 0xFF);
    s[1] = static_cast<char>(v & 0xFF);
    return s;
}

bool OrvexSim::pause(int ms) const
{
    return io::pause(ms, [this] { return m_stop.load(); });
}

void OrvexSim::run()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0)
            continue;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            continue;
        ++m_connections;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_awaitDigest = false;
        }
        serve(fd);
        ::close(fd);
    }
}

bool OrvexSim::nextLine(int fd, std::string& buf, std::string& line)
{
    for (;;) {
        const std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            line = buf.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            buf.erase(0, nl + 1);
            return true;
        }
        if (m_stop || io::receiveSome(fd, buf, POLL_MS) < 0)
            return false;
    }
}

void OrvexSim::serve(int fd)
{
    std::string buf;
    std::string line;
    while (nextLine(fd, buf, line)) {
        std::string key;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_received.push_back(line);
            key = m_awaitDigest ? "auth" : firstWord(line);
        }
        const Reply r = answerFor(key, line, fd, buf);
        if (r.delayMs > 0 && !pause(r.delayMs))
            return;
        if (!r.silent && !sendReply(fd, r))
            return;
        if (r.close)
            return;
    }
}

OrvexSim::Reply OrvexSim::answerFor(const std::string& key, const std::string& line, int fd, std::string& buf)
{
    if (key == "dvrs") {
        // The version follows the command's CR LF without a line end of its own.
        for (int i = 0; i < 6 && !m_stop; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, POLL_MS) <= 0)
                break;
            char tmp[256];
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                break;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        std::lock_guard<std::mutex> l(m_mutex);
        m_vexilVersion = vexil::utils::trim(buf.c_str());
        buf.clear();
    }

    std::lock_guard<std::mutex> l(m_mutex);
    if (key == "auth")
        m_awaitDigest = false;
    if (key == "pati") {
        std::istringstream in(line);
        std::string w;
        while (in >> w) {
            std::string v;
            if (w == "name" && in >> v)
                m_patientName = decodePatient(v);
            else if (w == "paid" && in >> v)
                m_patientId = decodePatient(v);
            else if (w == "cler")
                m_patientName.clear(), m_patientId.clear();
        }
    }

    Reply r;
    auto once = m_once.find(key);
    if (once != m_once.end() && !once->second.empty()) {
        r = once->second.front();
        once->second.pop_front();
    } else if (m_set.count(key)) {
        r = m_set[key];
    } else if (key.empty()) {
        if (!m_password.empty()) {
            r = Reply::text("auth:" + m_challenge + "\r\n");
        }
    } else if (key == "auth") {
        std::string upper = m_password;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        r = Reply::text(line == md5Hex(m_challenge + upper) ? "authentication ok\r\n" : "authentication fail\r\n");
    } else if (key == "zrxl") {
        r = Reply::text("locked\r\n");
    } else if (key == "exit") {
        r = Reply::text("bye\r\n", false);
        r.close = true;
    } else if (key == "gats") {
        r = Reply::text("gats " + std::to_string(m_state) + " errc=" + std::to_string(m_errc) + "\r\n");
    } else if (key == "gmda") {
        r = Reply::text(record(29, be16(700)) + record(30, be16(100)) + tail(), false);
    } else if (key == "comm") {
        r = Reply::text("comm 0\r\n");
    } else if (key == "conn") {
        r = Reply::text("PAN CEPH QUARN\r\n");
    } else if (key == "dpwr") {
        r = Reply::text(line.size() > 1 && line.back() == '0' ? "power off\r\n" : "power on\r\n");
    } else if (key == "init") {
        r = Reply::text("Zyrex2 init: OK\r\n");
    } else if (key == "zrx2") {
        r = Reply::text("fpga:17 sn:ABCDEFGHIJK\r\n");
    } else if (key == "dalw" || key == "qarn") {
        r = Reply::text("ok sensorip=127.0.0.1 \r\n");
    } else if (key == "dtyp") {
        r = Reply::text(std::string(vexil::xray::orvex::tokens::CHASSIS[0]) +
                        " multiview=1 sensor=3d_v1 device=3DRegular\r\n");
    } else if (key == "vers") {
        r = Reply::text("3.4.0.12\r\n");
    } else if (key == "dvrs") {
        r = Reply::text("version ok\r\n");
    } else if (key == "plog") {
        r = Reply::text(std::string("\x5A\x00\x03", 3));
    } else if (key == "zrxu" || key == "head" || key == "pati" || key == "sets" || key.compare(0, 4, "cali") == 0) {
        r = Reply::text("");
    } else {
        r = Reply::text("Syntax Error\r\n");
    }
    if (key.empty() && r.bytes.compare(0, 5, "auth:") == 0)
        m_awaitDigest = true;
    return r;
}

bool OrvexSim::sendAll(int fd, const char* p, std::size_t n)
{
    return io::sendAll(fd, p, n, [this] { return m_stop.load(); }, POLL_MS);
}

bool OrvexSim::sendReply(int fd, const Reply& r)
{
    std::string all = r.bytes;
    if (r.ready)
        all += "Ready.\r\n";
    std::size_t off = 0;
    for (std::size_t i = 0; i < r.parts.size() && off < all.size(); ++i) {
        const std::size_t n = std::min(r.parts[i], all.size() - off);
        if (!sendAll(fd, all.data() + off, n))
            return false;
        off += n;
        if (r.gapMs > 0 && !pause(r.gapMs))
            return false;
    }
    return off >= all.size() || sendAll(fd, all.data() + off, all.size() - off);
}

} // namespace vexil::sim
