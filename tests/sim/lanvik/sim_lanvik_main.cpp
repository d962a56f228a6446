// Runs the simulated older X-ray unit behind its Ethernet box on 127.0.0.1 until Enter is pressed,
// standard input ends, or its lifetime (10 minutes) or connection count (100) runs out. Every "grap"
// plays one pan capture in mode 0 (2424 x 1056, program 0, 70 kV, 8 mA, 12 s).
//   sim_lanvik_main [password]
#include "lanvik/lanvikSim.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    vexil::sim::TextProtocolSim::Options opt;
    opt.lifetimeMs = 10 * 60 * 1000;
    opt.maxConnections = 100;
    vexil::sim::LanvikSim sim(opt);
    const bool login = argc > 1;
    if (login) {
        sim.setPassword(argv[1]);
        sim.setDeviceName(std::string("1/") + argv[1]);
    }
    sim.start();
    std::cout << "Simulated older unit on 127.0.0.1:" << sim.port()
              << ". Line of LanvikEthernetConfig.txt: localhost=127.0.0.1:" << sim.port() << "/1"
              << (login ? "/<password>" : "") << "\nPress Enter to stop." << std::endl;
    std::string line;
    std::getline(std::cin, line);
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.grabs() << " grab(s)." << std::endl;
    const std::string errors = sim.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
