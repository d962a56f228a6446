#pragma once
// The simulated control box on TCP: listens on 127.0.0.1 (kernel-chosen port), greets each
// connection and serves the line protocol of a ControlBoxSim: CR-terminated commands, replies
// "NAME-NAME values" + CR, bulk data after "BLK-DAT", with the library's "ACK_BLK"/"ACK_END" lines
// and a "BRK_IMG" during the data recorded as commands. Connections are served one after the other;
// the server ends by itself after a number of connections or a lifetime, and the destructor stops
// and joins its thread. The box's faults (ControlBoxSim::setFaults) play on every frame it sends; a
// silent handshake greets no connection and answers nothing, and a silenced program answers no more.
#include "common/simIo.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/greetings.h"

#include <atomic>
#include <string>

namespace vexil::sim {

class ControlBoxTcp {
public:
    struct Options {
        int maxConnections = 16;
        int lifetimeMs = 60000;
        // 0: a port the kernel picks; the box's own is 39002.
        int port = 0;
    };

    enum class Greeting {
        LINE,   // "CON-NCT" CR LF: a line-protocol box
        XMLRPC, // "VHC>": a box that only answers XML-RPC
        NONE,   // nothing
        RAW,    // the given bytes
        RESET,  // an abortive close right after the accept
        CLOSE,  // an orderly close right after the accept
    };

    explicit ControlBoxTcp(ControlBoxSim& box);
    ControlBoxTcp(ControlBoxSim& box, const Options& options);
    ~ControlBoxTcp();
    ControlBoxTcp(const ControlBoxTcp&) = delete;
    ControlBoxTcp& operator=(const ControlBoxTcp&) = delete;

    void start();
    void stop();
    int port() const { return m_loop.port(); }
    int connections() const { return m_loop.connections(); }

    // The greeting of every connection, and one-shot greetings of the next ones.
    void setGreeting(Greeting g, const std::string& raw = std::string());
    void pushGreeting(Greeting g, const std::string& raw = std::string());
    // Drops the connection being served.
    void dropLink() { m_drop = true; }

private:
    enum class Outcome { GO_ON, CLOSE, STOP };

    void serve(int fd);
    bool greet(int fd);
    bool nextLine(int fd, std::string& buf, std::string& line);
    Outcome respond(int fd, std::string& buf, const ControlBoxSim::Answer& a);
    Outcome sendBulk(int fd, std::string& buf, const ControlBoxSim::Answer& a);
    // Handles the acknowledgement and break lines that arrived during a bulk transfer; true on a break.
    bool takeBulkLines(std::string& buf);
    bool sendAll(int fd, const std::string& bytes);
    bool pause(int ms) const;
    bool expired() const;

    ControlBoxSim& m_box;
    Options m_options;
    io::ServeLoop m_loop;
    std::atomic<bool> m_drop{false};
    Greetings<Greeting> m_greetings{Greeting::LINE};
};

} // namespace vexil::sim
