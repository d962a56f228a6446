// Runs the simulated X-ray unit on 127.0.0.1 until Enter is pressed (or standard input ends).
//   sim_orvex_main [password]
#include "orvex/orvexSim.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    vexil::sim::OrvexSim sim;
    if (argc > 1)
        sim.setPassword(argv[1]);
    sim.start();
    std::cout << "Simulated X-ray unit on 127.0.0.1:" << sim.port()
              << ". Config line: localhost = 127.0.0.1 : " << sim.port() << (argc > 1 ? " / <password>" : "")
              << "\nPress Enter to stop." << std::endl;
    std::string line;
    std::getline(std::cin, line);
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.received().size() << " command(s)."
              << std::endl;
    return 0;
}
