// Runs the simulated X-ray unit on 127.0.0.1 until Enter is pressed, standard input ends, or it ends by
// itself (10 minutes, or 100 connections).
//   sim_orvex_main [password]
#include "orvex/orvexSim.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    vexil::sim::OrvexSim::Options options;
    options.maxConnections = 100;
    options.lifetimeMs = 10 * 60 * 1000;
    vexil::sim::OrvexSim sim(options);
    if (argc > 1)
        sim.setPassword(argv[1]);
    sim.start();
    // The line form both readers of "OrvexEthernetConfig.txt" take alike: no blanks, no comments.
    std::cout << "Simulated X-ray unit on 127.0.0.1:" << sim.port() << ". Config line: localhost=127.0.0.1:"
              << sim.port() << (argc > 1 ? "/<password>" : "") << "\nPress Enter to stop." << std::endl;
    std::string line;
    std::getline(std::cin, line);
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.received().size() << " command(s)."
              << std::endl;
    return 0;
}
