// The simulated intraoral X-ray unit on its own: prints the ini lines that point the library at its
// pty, then sends a frame with the given values every 500 ms and prints each answer of the library.
// Every tenth frame carries the exposure signal. Ends by itself after 10 minutes.
//
//   sim_lumnet_main [kV mA ms]        (default 70 8 350)
#include "lumnet/lumnetUnitSim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    const int kv = argc > 1 ? std::atoi(argv[1]) : 70;
    const int ma = argc > 2 ? std::atoi(argv[2]) : 8;
    const unsigned ms = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 350u;
    vexil::sim::LumnetUnitSim unit;
    if (!unit.open()) {
        std::fprintf(stderr, "no pty\n");
        return 1;
    }
    std::printf("[DALLOW]\nLumnetConnected = 1\nLumnetPort = %s\n", unit.slavePath().c_str());
    std::fflush(stdout);
    std::size_t shown = 0;
    for (int i = 0; i < 1200; ++i) {
        const unsigned char flags = (i % 10 == 9) ? 0xC0 : 0x80;
        unit.send(vexil::sim::LumnetUnitSim::frame(kv, ma, ms, 0x00, flags));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto answers = unit.answers();
        for (; shown < answers.size(); ++shown)
            std::printf("answer: %s\n", vexil::sim::LumnetUnitSim::hex(answers[shown]).c_str());
        std::fflush(stdout);
    }
    return 0;
}
