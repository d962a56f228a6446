// Runs the simulated flat panel on 127.0.0.1 until Enter is pressed, standard input ends, or its
// lifetime (10 minutes) or connection count (100) runs out.
//   sim_quarn_main [width height]
// Its status answers play one capture: idle, three dark frames, then the exposure over with four.
#include "quarn/quarnSim.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    vexil::sim::QuarnSim::Options opt;
    opt.lifetimeMs = 10 * 60 * 1000;
    opt.maxConnections = 100;
    vexil::sim::QuarnSim sim(opt);
    if (argc > 2)
        sim.setPanelSize(std::atoi(argv[1]), std::atoi(argv[2]));
    for (const auto& s : {vexil::sim::QuarnSim::Status{0, 0}, vexil::sim::QuarnSim::Status{3, 1},
                          vexil::sim::QuarnSim::Status{3, 2}, vexil::sim::QuarnSim::Status{3, 3},
                          vexil::sim::QuarnSim::Status{5, 4}})
        sim.pushStatus(s);
    sim.start();
    std::cout << "Simulated flat panel on 127.0.0.1:" << sim.port() << "\nPress Enter to stop." << std::endl;
    std::string line;
    std::getline(std::cin, line);
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.commands().size() << " command(s)."
              << std::endl;
    const std::string errors = sim.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
