#pragma once
// Simulated older X-ray unit behind its Ethernet interface box: the text-protocol core (tests/sim/
// common) with the box's unit commands ("vers", "lnvk", "head", "setp", "inip", keep-alive empty
// lines, "exit"), and after "grap <name>" the unit's binary packet stream. A stream is a list of
// steps (bytes, pauses, gates the test opens, a close); without one pushed, "grap" plays a normal pan
// capture in mode 0. While it streams the box takes "stop" (with or without CR LF) and answers
// "STOPPED BY REQUEST". The raw bytes of every line are kept, line end included, for the commands
// whose exact bytes matter. A program sets the capture every "grap" plays (setProgramCapture): the
// selected head ("head 1" pan, "head 2" ceph) picks its CCDs and flags, its samples follow the
// capture's number (lanvikPattern.h), and its faults (an error packet) are played on every grab.
//
//   LanvikSim sim;
//   LanvikSim::Capture c;                 // program 0, binning 4, 4 CCDs of 264 rows
//   c.columns = 40;
//   sim.pushStream(LanvikSim::capture(c));
//   sim.start();                          // config line: localhost=127.0.0.1:<port>/1
//   EXPECT_EQ(sim.errors(), "");
#include <cstdint>
#include <string>
#include <vector>

#include "common/packetStreamSim.h"

namespace vexil::sim {

class LanvikSim : public PacketStreamSim {
public:
    // The packets of one capture.
    struct Capture {
        int program = 0;
        int binning = 4;
        int ccds = 4;
        int ccdRows = 264;     // samples of one CCD in a column
        int columns = 2424;    // columns sent
        int kV = 70;
        int mA = 8;
        int timeTenths = 120;
        int flags = 0;
        int fpga = -1;         // type 23 when 0..255
        std::string serial;    // type 14 when not empty
        int cephProgram = -1;  // type 6 when 0..2
        int formula = -1;      // type 20 when 0..255
        int layer = -1;        // type 21 when 0..255
        bool gateBeforeReady = false; // wait for openGate() before the status packet
        bool gateAfterReady = false;  // and after it
        int maxPacket = 1999;  // packet length limit, header included
        int number = 0;        // the capture's number in the sample pattern
        int exposureDelayMs = 0; // pause between the ready status and the image
        std::string error;     // the unit's error packet (type 2) after errorAfter columns, no more image
        int errorAfter = 0;
    };
    // Which heads the unit has: "head 2" without the ceph arm answers "Ceph Arm missing".
    enum Heads { BOTH_HEADS, PAN_ONLY };

    LanvikSim();
    explicit LanvikSim(const Options& options);
    ~LanvikSim() override;

    // Sample of CCD c, pixel p in column k: 0 for p = 0, else 1..255 (no marker bits); of capture
    // number 0 or of the given one.
    static uint16_t sample(int k, int c, int p, int number = 0);
    static std::string packet(int type, const std::string& payload) { return record(type, payload); }
    static std::string byte(int v) { return std::string(1, static_cast<char>(v & 0xFF)); }
    // Samples (little-endian) in packets of type 0 of at most maxPacket bytes each.
    static std::string dataPackets(const std::vector<uint16_t>& samples, int maxPacket = 1999);
    // The samples of columns 0 .. columns - 1, CCD-interleaved: pixel p, then CCD c within it.
    static std::vector<uint16_t> columnSamples(int columns, int ccds, int ccdRows, int number = 0);
    // The header packets of a capture (program .. status 8 excluded).
    static std::string header(const Capture& c);
    static std::vector<Step> capture(const Capture& c);

    // The device name (setDeviceName) is expected in "grap" and its first part in "lnvk".
    // Lines as they came, line end included.
    std::vector<std::string> rawReceived() const;

    // The pan capture every grab without a pushed stream plays, numbered from 0 by the grabs; after
    // "head 2" it becomes a ceph capture (twice the CCDs, the ceph flag and program). The version the
    // box reports, the heads the unit has.
    void setProgramCapture(const Capture& c);
    void setVersion(const std::string& version);
    void setHeads(Heads heads);

protected:
    bool onLine(int fd, std::string& buf, const std::string& key, const std::string& line) override;
    Reply deviceReply(const std::string& key, const std::string& line) override;
    bool beforeLine(int fd, std::string& buf) override;
    std::vector<Step> defaultStream() const override;
    // With or without CR LF.
    std::size_t stopBytes(const std::string& buf) const override;

private:
    std::vector<std::string> m_raw;
    bool m_program = false;
    Capture m_capture;
    std::string m_version = "1.6.0.0";
    Heads m_heads = BOTH_HEADS;
    int m_head = 1;
};

} // namespace vexil::sim
