// Runs the simulated imaging-plate scanner on 127.0.0.1 (UDP and TCP on one port, and the USB loop
// socket with --usb) until Enter is pressed, standard input ends, or it ends by itself (--lifetime,
// --connections). With --scan-after it pushes a scan by itself that long after the SDK's session
// greeting (--scans of them in all); the line "scan [LINES] [SD|HD]" pushes one at once. A scan is the
// scanning-state record, then the image of scannerPattern.h for the scan's number (0 for the first
// scan pushed). It prints the caskor.ini lines that point the SDK at it.
//   sim_scanner_main [options]        (--help lists them)
#include "sim/common/simProgram.h"
#include "sim/scanner/scannerSim.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

namespace {

constexpr int kResolutionOffset = 180; // the record's resolution: 0 SD, 1 HD

} // namespace

int main(int argc, char** argv)
{
    vexil::sim::ProgramArgs args("sim_scanner_main", "Simulated imaging-plate scanner on 127.0.0.1 (UDP and TCP).");
    args.option("usb", "SOCKET", "also serve the USB layer's loop socket at this path (PLAT_USB_LOOP)");
    args.option("lines", "N", "lines of a scan (3328 words each)", "387");
    args.option("resolution", "SD|HD", "the resolution the scanner reports", "SD");
    args.option("scan-after", "MS", "push a scan that long after each session's greeting (default: only on \"scan\")");
    args.option("scans", "N", "scans pushed by --scan-after in all", "1");
    args.refuse({"ignore-stop"}, "the scanner takes no stop request");
    args.refuse({"refuse-login"}, "the scanner has no login");
    args.parse(argc, argv);
    const std::string resolution = args.value("resolution");
    if (resolution != "SD" && resolution != "HD")
        args.usage(2, "--resolution wants SD or HD");
    const int lines = static_cast<int>(args.number("lines", 1, 2216));
    const bool autoScan = args.has("scan-after");
    const long long scanAfterMs = args.number("scan-after", 0, 3600000);
    const int scans = static_cast<int>(args.number("scans", 0, 1000));
    const vexil::sim::ServeOptions& serve = args.serve();

    sim::ScannerSim s;
    sim::ScannerSim::Faults faults;
    faults.silentAfter = serve.faults.silentAfter;
    faults.cutAfter = serve.faults.cutAfter;
    faults.garbageAfter = serve.faults.garbageAfter;
    faults.silentHandshake = serve.faults.silentHandshake;
    faults.pauseEveryKiB = serve.faults.pauseEveryKiB;
    faults.pauseMs = serve.faults.pauseMs;
    s.setFaults(faults);
    s.setRecordInt32(kResolutionOffset, resolution == "HD" ? 1 : 0);
    if (!s.startNetwork("127.0.0.1", serve.port)) {
        std::fprintf(stderr, "sim_scanner_main: cannot listen on 127.0.0.1:%d (UDP and TCP): the port is held\n",
                     serve.port);
        return vexil::sim::EXIT_PORT_HELD;
    }
    if (args.has("usb") && !s.startUsb(args.value("usb"))) {
        std::fprintf(stderr, "sim_scanner_main: cannot serve %s\n", args.value("usb").c_str());
        return 1;
    }

    int scanNumber = 0;
    const auto push = [&](int n, const std::string& mode) {
        if (!mode.empty())
            s.setRecordInt32(kResolutionOffset, mode == "HD" ? 1 : 0);
        s.setPlateImage(n, scanNumber++);
        s.scan();
    };

    vexil::sim::printNote("Simulated scanner on 127.0.0.1:" + std::to_string(s.port()) + " (UDP and TCP).");
    vexil::sim::printConfigLine("caskor.ini [SCANNER]", "CONNECTION = MANUAL");
    vexil::sim::printConfigLine("caskor.ini [NETWORK]", "HOST = 127.0.0.1");
    vexil::sim::printConfigLine("caskor.ini [NETWORK]", "BROADCAST = 127.0.0.1");
    vexil::sim::printConfigLine("caskor.ini [NETWORK]", "PORT = " + std::to_string(s.port()));
    if (args.has("usb"))
        vexil::sim::printNote("USB: PLAT_USB_LOOP=" + args.value("usb") + " in the SDK's environment.");
    vexil::sim::printNote("Commands: scan [LINES] [SD|HD]; Enter ends.");

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    int greetingsSeen = 0, autoScans = 0;
    Clock::time_point greetedAt{};
    const auto running = [&] {
        const auto now = Clock::now();
        if (now - started >= std::chrono::milliseconds(serve.lifetimeMs) || s.connections() > serve.maxConnections)
            return false;
        if (autoScan && autoScans < scans) {
            const int g = s.greetings();
            if (g != greetingsSeen) {
                greetingsSeen = g;
                greetedAt = now;
            }
            const bool due = now - greetedAt >= std::chrono::milliseconds(scanAfterMs);
            if (g > 0 && greetedAt != Clock::time_point{} && due) {
                greetedAt = Clock::time_point{};
                ++autoScans;
                push(lines, "");
            }
        }
        return true;
    };
    return vexil::sim::runUntilDone(running, [&](const std::string& line) {
        std::istringstream in(line);
        std::string cmd, mode;
        int n = lines;
        in >> cmd;
        if (cmd.empty())
            return false;
        if (cmd == "scan") {
            in >> n >> mode;
            push(n > 0 && n <= 2216 ? n : lines, mode);
        } else {
            vexil::sim::printNote("unknown command " + cmd);
        }
        return true;
    });
}
