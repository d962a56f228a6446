#pragma once
// The text-protocol core (textProtocolSim.h) of a box that, after its grab command, streams the
// device's binary packets. A stream is a list of steps (bytes to send, pauses, gates the test opens, a
// close); without one pushed, a grab plays the device's default stream. While it streams the box
// reads no commands: lines that arrive are recorded, not answered, and "stop" (4 bytes at the start of
// the input) ends the stream with "STOPPED BY REQUEST".
//
//   class BoxSim : public PacketStreamSim {
//       bool onLine(...) override { return key == "grab" ? grab(fd, buf, line, "grab " + ...)
//       ...
//   };
#include <deque>
#include <string>
#include <vector>

#include "common/textProtocolSim.h"

namespace vexil::sim {

class PacketStreamSim : public TextProtocolSim {
public:
    struct Step {
        enum Kind { SEND, PAUSE, GATE, CLOSE };
        Kind kind = SEND;
        std::string bytes;
        int ms = 0;

        static Step send(const std::string& b)
        {
            Step s;
            s.bytes = b;
            return s;
        }
        static Step pauseMs(int ms)
        {
            Step s;
            s.kind = PAUSE;
            s.ms = ms;
            return s;
        }
        static Step gate()
        {
            Step s;
            s.kind = GATE;
            return s;
        }
        static Step close()
        {
            Step s;
            s.kind = CLOSE;
            return s;
        }
    };

    PacketStreamSim(const Options& options, const std::string& deviceName);

    // The stream of the next grab (used once, in order).
    void pushStream(const std::vector<Step>& steps);
    void openGate();
    // The device name the grab (and the device's select command) must carry.
    void setDeviceName(const std::string& name);
    std::string deviceName() const;
    int grabs() const;
    int stops() const;

protected:
    // Counts a grab, records an error when line is not expectedLine, and plays the next stream (the
    // default one when none is pushed); false when the connection ends.
    bool grab(int fd, std::string& buf, const std::string& line, const std::string& expectedLine);
    // The stream of a grab with none pushed.
    virtual std::vector<Step> defaultStream() const = 0;
    // The bytes a stop request takes at the start of buf (which starts with "stop").
    virtual std::size_t stopBytes(const std::string& buf) const;
    // The commands every box answers alike, for deviceReply (the lock held): "exit" ("bye", then the
    // close), "boot" (the close at once); any other is unexpected ("Syntax Error").
    Reply boxReply(const std::string& key, const std::string& line);
    // Counts the stop and answers it.
    bool answerStop(int fd);
    // With the lock held.
    const std::string& deviceNameLocked() const { return m_deviceName; }

private:
    bool stream(int fd, std::string& buf, const std::vector<Step>& steps);
    // Takes what the device sent while streaming; stopped once it asked to stop.
    bool takeInput(int fd, std::string& buf, bool& stopped);

    std::deque<std::vector<Step>> m_streams;
    std::string m_deviceName;
    int m_gates = 0;
    int m_grabs = 0;
    int m_stops = 0;
};

// Runs a simulator program (a password as the first word asks for the login and follows the device
// name): starts it, prints the port and the line of the configuration file, serves until Enter is
// pressed, standard input ends or it ends by itself, stops it and reports. 0 when nothing unexpected
// came, EXIT_PORT_HELD when it could not listen.
int runByHand(PacketStreamSim& sim, const ProgramArgs& args, const std::string& what, const std::string& configFile);

} // namespace vexil::sim
