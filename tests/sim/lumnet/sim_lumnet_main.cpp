// The simulated intraoral X-ray unit on its own, on a pty: prints the ini lines that point the library
// at it, then sends a frame with its values every 500 ms and prints each answer of the library. Every
// tenth frame carries the exposure signal. Ends on Enter, at the end of its input, or by itself
// (--lifetime).
//   sim_lumnet_main [options] [kV mA ms]        (default 70 8 350; --help lists the options)
// Of the common faults: --silent-after BYTES stops the frames after that many bytes, --cut-after BYTES
// hangs the port up there (the library's serial link ends), --garbage-after BYTES sends noise from that
// byte on; the others are refused.
#include "common/simFaults.h"
#include "common/simProgram.h"
#include "lumnet/lumnetUnitSim.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    using namespace vexil::sim;
    ProgramArgs args("sim_lumnet_main", "Simulated intraoral X-ray unit on a pty.");
    args.positional("[kV mA ms]");
    args.refuse({"port", "connections", "ignore-stop", "silent-handshake", "refuse-login", "pause-every", "pause-ms"},
                "the unit sends its frames on a serial line by itself");
    args.parse(argc, argv);
    const std::vector<std::string>& w = args.words();
    if (!w.empty() && w.size() != 3)
        args.usage(2, "give kV, mA and ms together");
    const int kv = w.empty() ? 70 : std::atoi(w[0].c_str());
    const int ma = w.empty() ? 8 : std::atoi(w[1].c_str());
    const unsigned ms = w.empty() ? 350u : static_cast<unsigned>(std::atoi(w[2].c_str()));

    LumnetUnitSim unit;
    if (!unit.open()) {
        std::cerr << "no pty" << std::endl;
        return 1;
    }
    printNote("Simulated intraoral X-ray unit on " + unit.slavePath() + ".");
    printConfigLine("vexil.ini", "[DALLOW] LumnetConnected = 1");
    printConfigLine("vexil.ini", "[DALLOW] LumnetPort = " + unit.slavePath());

    StreamFaults faults(args.faults());
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
    std::thread sender([&] {
        std::size_t shown = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.serve().lifetimeMs);
        bool sending = true;
        for (int i = 0; !done && std::chrono::steady_clock::now() < end; ++i) {
            if (sending) {
                const unsigned char flags = (i % 10 == 9) ? 0xC0 : 0x80;
                const std::string frame = LumnetUnitSim::frame(kv, ma, ms, 0x00, flags);
                std::string out;
                StreamFaults::Next next = StreamFaults::GO;
                faults.take(frame.data(), frame.size(), out, next);
                if (!out.empty())
                    unit.send(out);
                if (next == StreamFaults::CUT) {
                    unit.close();
                    printNote("The port hung up.");
                }
                sending = next == StreamFaults::GO;
            }
            for (int k = 0; k < 50 && !done; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!unit.isOpen())
                continue;
            const auto answers = unit.answers();
            for (; shown < answers.size(); ++shown)
                std::cout << "answer: " << LumnetUnitSim::hex(answers[shown]) << std::endl;
        }
        ended = true;
    });
    printNote("Press Enter to stop.");
    runUntilDone([&] { return !ended; });
    done = true;
    sender.join();
    return 0;
}
