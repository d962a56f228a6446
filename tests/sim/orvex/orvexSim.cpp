#include "orvex/orvexSim.h"

#include "common/simIo.h"

#include "utils/strings.h"
#include "xray/orvex/dossierEncoding.h"
#include "xray/orvex/imagingTokens.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace vexil::sim {

namespace {

constexpr int DVRS_POLL_MS = 50;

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

OrvexSim::OrvexSim() = default;

OrvexSim::~OrvexSim() { stop(); }

void OrvexSim::setUnitState(int state, int errc)
{
    std::lock_guard<std::mutex> l(mutex());
    m_state = state;
    m_errc = errc;
}

std::string OrvexSim::patientName() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_patientName;
}

std::string OrvexSim::patientId() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_patientId;
}

std::string OrvexSim::vexilVersion() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_vexilVersion;
}

void OrvexSim::beforeAnswer(const std::string& key, const std::string& line, int fd, std::string& buf)
{
    if (key == "dvrs") {
        // The version follows the command's CR LF without a line end of its own.
        for (int i = 0; i < 6 && !ending(); ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, DVRS_POLL_MS) <= 0)
                break;
            char tmp[256];
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                break;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        std::lock_guard<std::mutex> l(mutex());
        m_vexilVersion = vexil::utils::trim(buf.c_str());
        buf.clear();
    }
    if (key == "pati") {
        std::lock_guard<std::mutex> l(mutex());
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
}

OrvexSim::Reply OrvexSim::deviceReply(const std::string& key, const std::string& line)
{
    Reply r;
    if (key == "zrxl") {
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
    return r;
}

} // namespace vexil::sim
