// Runs the simulated RFID reader on a pty registered in DIR (start the SDK with
// PLAT_SERIAL_VIRTUAL=DIR) until Enter is pressed, standard input ends, or it ends by itself
// (--lifetime). With --tag it presents that plate by itself --tag-after ms after the SDK enabled the
// reader. The faults act on the bytes it sends (idle bytes, tag frames, replies): --silent-after,
// --cut-after (the adapter is pulled there; "plug" puts it back), --garbage-after.
//   sim_rfid_main [options] DIR        (--help lists them)
// Commands, one a line:
//   tag <16 hex digits>   a plate on the reader      raw <hex bytes>   bytes as they are
//   idle                  one "*"                    unplug / plug     the adapter goes and comes
#include "sim/common/simProgram.h"
#include "sim/rfid/rfidSim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

bool parseTag(const std::string& hex, uint64_t& tag)
{
    if (hex.empty() || hex.size() > 16)
        return false;
    char* end = nullptr;
    tag = std::strtoull(hex.c_str(), &end, 16);
    return end && *end == 0;
}

} // namespace

int main(int argc, char** argv)
{
    vexil::sim::ProgramArgs args("sim_rfid_main",
                                 "Simulated RFID plate reader on a pty registered as a virtual serial port.");
    args.positional("DIR");
    args.option("tag", "HEX", "present this plate (16 hex digits) by itself once the SDK enabled the reader");
    args.option("tag-after", "MS", "delay from the SDK's enable command to that plate", "300");
    args.refuse({"port", "connections", "ignore-stop", "silent-handshake", "refuse-login", "pause-every", "pause-ms"},
                "the reader is a serial device");
    args.parse(argc, argv);
    if (args.words().size() != 1)
        args.usage(2, "give the folder DIR to register the reader in");
    uint64_t autoTag = 0;
    if (args.has("tag") && !parseTag(args.value("tag"), autoTag))
        args.usage(2, "--tag wants up to 16 hexadecimal digits");
    const long long tagAfterMs = args.number("tag-after", 0, 3600000);
    const vexil::sim::ServeOptions& serve = args.serve();

    const std::string dir = args.words().front();
    sim::RfidReaderSim reader;
    sim::RfidReaderSim::Faults faults;
    faults.silentAfter = serve.faults.silentAfter;
    faults.cutAfter = serve.faults.cutAfter;
    faults.garbageAfter = serve.faults.garbageAfter;
    reader.setFaults(faults);
    if (!reader.plug(dir)) {
        std::fprintf(stderr, "sim_rfid_main: cannot open a pty or register it in %s\n", dir.c_str());
        return 1;
    }
    vexil::sim::printNote("Simulated RFID reader on " + reader.ttyPath() + ".");
    vexil::sim::printConfigLine("the SDK's environment", "PLAT_SERIAL_VIRTUAL=" + dir);
    vexil::sim::printNote("Commands: tag HEX, raw HEX..., idle, unplug, plug; Enter ends.");

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const std::string enable = sim::RfidReaderSim::enableCommand();
    int enablesSeen = 0;
    Clock::time_point tagDue{};
    const auto running = [&] {
        const auto now = Clock::now();
        if (now - started >= std::chrono::milliseconds(serve.lifetimeMs))
            return false;
        if (reader.cutDue()) {
            reader.unplug();
            vexil::sim::printNote("The reader was pulled (--cut-after).");
        }
        if (args.has("tag") && reader.plugged()) {
            const int enables = reader.count(enable);
            if (enables != enablesSeen) {
                enablesSeen = enables;
                tagDue = now + std::chrono::milliseconds(tagAfterMs);
            }
            if (tagDue != Clock::time_point{} && now >= tagDue) {
                tagDue = Clock::time_point{};
                reader.presentTag(autoTag);
            }
        }
        return true;
    };
    return vexil::sim::runUntilDone(running, [&](const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty())
            return false;
        if (cmd == "tag") {
            std::string hex;
            uint64_t tag = 0;
            in >> hex;
            if (parseTag(hex, tag))
                reader.presentTag(tag);
            else
                vexil::sim::printNote("tag wants up to 16 hexadecimal digits");
        } else if (cmd == "raw") {
            std::string out, byte;
            while (in >> byte)
                out.push_back(static_cast<char>(std::strtoul(byte.c_str(), nullptr, 16)));
            reader.send(out);
        } else if (cmd == "idle") {
            reader.send("*");
        } else if (cmd == "unplug") {
            reader.unplug();
        } else if (cmd == "plug") {
            if (!reader.plug(dir))
                vexil::sim::printNote("cannot plug the reader in again");
        } else {
            vexil::sim::printNote("unknown command " + cmd);
        }
        return true;
    });
}
