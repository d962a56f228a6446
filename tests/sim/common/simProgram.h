#pragma once
// The command line and the run of a simulator program. Every program takes the same common options
//   --port N                listen on 127.0.0.1:N (default: a port the kernel picks)
//   --lifetime SECONDS      end by itself after that time (default 600)
//   --connections N         end by itself after that many connections (default 100)
//   --silent-after BYTES --ignore-stop --cut-after BYTES --garbage-after BYTES --silent-handshake
//   --refuse-login --pause-every KIB --pause-ms MS        the faults of simFaults.h
// (those that have no meaning for its device refused by name) and its device's own options, declared
// before parse(). It prints what the host's configuration must
// say ("Line of <file>: <line>", one line each), then serves until a line or the end of its standard
// input, or until it ends by itself.
//
//   ProgramArgs args("sim_box_main", "Simulated box on 127.0.0.1.");
//   args.option("serial", "N", "serial number the box reports", "12345");
//   args.parse(argc, argv);
//   BoxSim sim(args.serve());
//   ...
//   if (!tryStart([&] { sim.start(); }))
//       return EXIT_PORT_HELD;
//   printConfigLine("BoxConfig.txt", "localhost=127.0.0.1:" + std::to_string(sim.port()));
//   return runUntilDone([&] { return sim.running(); });
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/simFaults.h"

namespace vexil::sim {

// What a program's server needs from its command line.
struct ServeOptions {
    int port = 0;
    int lifetimeMs = 10 * 60 * 1000;
    int maxConnections = 100;
    Faults faults;
};

// A simulator library's serving: a test's defaults (16 connections, a minute), a program's from its
// command line.
struct LibraryServeOptions : ServeOptions {
    LibraryServeOptions()
    {
        maxConnections = 16;
        lifetimeMs = 60000;
    }
    static LibraryServeOptions from(const ServeOptions& s)
    {
        LibraryServeOptions o;
        static_cast<ServeOptions&>(o) = s;
        return o;
    }
};

class ProgramArgs {
public:
    ProgramArgs(std::string program, std::string about);

    // The device's own options; names without the leading "--".
    ProgramArgs& flag(const std::string& name, const std::string& help);
    ProgramArgs& option(const std::string& name, const std::string& meta, const std::string& help,
                        const std::string& fallback = "");
    // Words that are not options, e.g. "[password]".
    ProgramArgs& positional(const std::string& synopsis);
    // Common options that have no meaning for this device: --help leaves them out, and parse() refuses
    // them with the reason ("--refuse-login does not apply: the box has no login").
    ProgramArgs& refuse(const std::vector<std::string>& names, const std::string& why);
    // A device option given where it has no meaning is refused the same way: the usage and exit 2.
    void refuseGiven(const std::vector<std::string>& names, const std::string& why) const;

    // Reads the command line; prints the usage and exits (0 after --help, 2 on a bad option or value).
    void parse(int argc, char** argv);

    bool has(const std::string& name) const;
    std::string value(const std::string& name) const;
    // The option's number within [lo, hi]; a bad one prints the usage and exits with 2.
    long long number(const std::string& name, long long lo, long long hi) const;
    const std::vector<std::string>& words() const { return m_words; }

    const ServeOptions& serve() const { return m_serve; }
    const Faults& faults() const { return m_serve.faults; }

    [[noreturn]] void usage(int status, const std::string& error = "") const;

private:
    struct Decl {
        std::string meta; // empty: a flag
        std::string help;
        std::string fallback;
    };
    void declareCommon();

    std::string m_program;
    std::string m_about;
    std::string m_positional;
    std::vector<std::string> m_order;
    std::map<std::string, Decl> m_decl;
    std::map<std::string, std::string> m_values;
    std::map<std::string, std::string> m_refused;
    std::vector<std::string> m_words;
    ServeOptions m_serve;
};

// Exit status of a program whose port is held by something else.
constexpr int EXIT_PORT_HELD = 3;
// Runs start (which binds); on failure says why on standard error and gives false.
bool tryStart(const std::function<void()>& start);
// "Line of <file>: <line>" on standard output, flushed.
void printConfigLine(const std::string& file, const std::string& line);
// Any other line for the person or test that runs the program, flushed.
void printNote(const std::string& text);
// Serves until standard input gives a line the handler does not take (no handler: any line) or
// ends, or until running() turns false (the server ended by itself). 0.
int runUntilDone(const std::function<bool()>& running,
                 const std::function<bool(const std::string& line)>& command = nullptr);

} // namespace vexil::sim
