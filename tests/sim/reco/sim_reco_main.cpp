// Runs the simulated reconstruction PC on 127.0.0.1 until Enter is pressed, standard input ends, or its
// lifetime (10 minutes) or connection count (100) runs out.
//   sim_reco_main [--unit] [width height]
// It delivers nine layers (and the auto layer when asked for) of the given size, 64 x 48 by default.
// --unit: the current unit's layer-stack channel instead, each MSG_INIT answered with a whole capture.
#include "reco/recoSim.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    vexil::sim::RecoSim::Options opt;
    opt.lifetimeMs = 10 * 60 * 1000;
    opt.maxConnections = 100;
    vexil::sim::RecoSim sim(opt);
    vexil::sim::RecoSim::Script script;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--unit") {
        script.unitChannel = true;
        script.unitCapture = true;
        first = 2;
    }
    if (argc > first + 1) {
        script.width = std::atoi(argv[first]);
        script.height = std::atoi(argv[first + 1]);
        if (script.width < 2 || script.height < 1 || script.width > 5000 || script.height > 5000) {
            std::cerr << "usage: sim_reco_main [--unit] [width height] (2..5000, 1..5000)" << std::endl;
            return 2;
        }
    }
    sim.setScript(script);
    sim.start();
    std::cout << "Simulated reconstruction PC on 127.0.0.1:" << sim.port() << "\nPress Enter to stop." << std::endl;
    std::string line;
    std::getline(std::cin, line);
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.received().size() << " message(s), "
              << sim.requests().size() << " layer request(s)." << std::endl;
    const std::string errors = sim.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
