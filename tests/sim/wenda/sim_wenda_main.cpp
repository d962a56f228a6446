// Runs the simulated Ethernet box of the intraoral sensor on 127.0.0.1 until Enter is pressed,
// standard input ends, or its lifetime (10 minutes) or connection count (100) runs out. Every "grab"
// plays one capture in mode 0 (572 x 416, serial 12345).
//   sim_wenda_main [password]
#include "wenda/wendaSim.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    vexil::sim::TextProtocolSim::Options opt;
    opt.lifetimeMs = 10 * 60 * 1000;
    opt.maxConnections = 100;
    vexil::sim::WendaSim sim(opt);
    const bool login = argc > 1;
    if (login) {
        sim.setPassword(argv[1]);
        sim.setDeviceName(std::string("SENSOR1/") + argv[1]);
    }
    sim.start();
    std::cout << "Simulated Ethernet box on 127.0.0.1:" << sim.port()
              << ". Line of WendaEthernetConfig.txt: localhost=127.0.0.1:" << sim.port() << "/SENSOR1"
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
