#pragma once
// Simulated Ethernet box of the intraoral sensor: the text-protocol core (tests/sim/common) with the
// box's commands, and after "grab <device name>" its binary packet stream. A stream is a list of
// steps (bytes to send, pauses, gates the test opens, a close); without one pushed, "grab" plays a
// normal capture. While it streams the box takes "stop" (4 bytes, no line end) and answers
// "STOPPED BY REQUEST"; lines that arrive meanwhile ("seti" during a grab) are recorded, not answered.
// A program sets the capture every "grab" plays (setProgramCapture): its pixels then follow the
// capture's number (wendaPattern.h), and its faults (a box busy, a mode packet inside the image) are
// played on every grab.
//
//   WendaSim sim;
//   WendaSim::Capture c;                 // mode 0, serial 12345, 60 kV, 8 mA, 100 ms
//   c.gateAfterReady = true;
//   sim.pushStream(WendaSim::capture(c));
//   sim.start();                         // config line: localhost=127.0.0.1:<port>/SENSOR1
//   ... grab ...; sim.openGate();
//   EXPECT_EQ(sim.errors(), "");
#include <cstdint>
#include <string>
#include <vector>

#include "common/packetStreamSim.h"

namespace vexil::sim {

class WendaSim : public PacketStreamSim {
public:
    // The packets of one normal capture.
    struct Capture {
        int mode = 0;
        int serial = 12345;
        int kV = 60;
        int mA = 8;
        int timeMs = 100;
        int burstBytes = 64000;     // image payload of each packet
        bool gateAfterIdle = false; // wait for openGate() after the idle status
        bool gateAfterReady = false;
        int frames = 2;             // 3: a third frame follows the dark frame
        int number = 0;             // the capture's number in the pixel pattern
        int exposureDelayMs = 0;    // pause between the ready status and the image
        bool sensorBusy = false;    // the box answers with its "SENSOR BUSY" error packet, no image
        bool modeInsideImage = false; // a mode packet (the next mode) after the image's first packet
    };

    WendaSim();
    explicit WendaSim(const Options& options);
    ~WendaSim() override;

    // Frame pixels: frame 0 the exposure, frame 1 the dark frame (12 bits), of capture number 0 or
    // of the given one.
    static uint16_t pixel(int x, int y, int frame, int number = 0);
    static int modeWidth(int mode);
    static int modeHeight(int mode);
    // The frames as the box packs them: each column from x = w - 1 down to 0, each from row h - 1 up,
    // pixel pairs in three bytes.
    static std::string packFrames(int w, int h, int frames, int number = 0);
    static std::string packet(int type, const std::string& payload) { return record(type, payload); }
    // Image-data packets (type 3) of payloadBytes each (the last one holds the rest).
    static std::string imagePackets(const std::string& data, int payloadBytes);
    static std::vector<Step> capture(const Capture& c);

    // The capture every grab without a pushed stream plays, numbered from 0 by the grabs; the version
    // the box reports.
    void setProgramCapture(const Capture& c);
    void setVersion(const std::string& version);

    // The device name (setDeviceName: the URL's text after the port's '/') is expected in "swnd" and
    // "grab".

protected:
    bool onLine(int fd, std::string& buf, const std::string& key, const std::string& line) override;
    Reply deviceReply(const std::string& key, const std::string& line) override;
    bool beforeLine(int fd, std::string& buf) override;
    void onConnect() override;
    std::vector<Step> defaultStream() const override;

private:
    bool m_swallowEmpty = false;
    bool m_program = false;
    Capture m_capture;
    std::string m_version = "2.1.0.5";
};

} // namespace vexil::sim
