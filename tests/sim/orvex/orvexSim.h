#pragma once
// Simulated X-ray unit: the text-protocol core (tests/sim/common) with the unit's commands. Each
// command's answer can be scripted: its text, a delay before it, silence, a close of the connection,
// or the text cut into parts sent apart. Connections are served one after the other; the destructor
// stops and joins the server thread.
//
//   OrvexSim sim;
//   sim.setPassword("PassWord");
//   sim.push("zrxl", OrvexSim::Reply::text("booting\r\n"));   // next "zrxl" only
//   sim.set("conn", OrvexSim::Reply::text("3DV2 CEPH\r\n"));   // every "conn"
//   sim.start();
#include <string>

#include "common/textProtocolSim.h"

namespace vexil::sim {

class OrvexSim : public TextProtocolSim {
public:
    OrvexSim();
    ~OrvexSim() override;

    void setUnitState(int state, int errc = 0);

    // Decoded texts of the last patient command, and the library version after "dvrs".
    std::string patientName() const;
    std::string patientId() const;
    std::string vexilVersion() const;

    static std::string tail() { return std::string("\x03\x00\x03", 3); }

protected:
    void beforeAnswer(const std::string& key, const std::string& line, int fd, std::string& buf) override;
    Reply deviceReply(const std::string& key, const std::string& line) override;

private:
    int m_state = 2;
    int m_errc = 0;
    std::string m_patientName;
    std::string m_patientId;
    std::string m_vexilVersion;
};

} // namespace vexil::sim
