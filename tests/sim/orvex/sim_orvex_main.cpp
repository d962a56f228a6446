// Runs the simulated X-ray unit on 127.0.0.1 until Enter is pressed, standard input ends, or it ends by
// itself (--lifetime, --connections). Every "grab" plays one line-sensor capture
// (orvex/orvexLinePattern.h); --line-sensor makes the unit report line-sensor heads.
//   sim_orvex_main [options] [password]        (--help lists them)
#include <iostream>
#include <string>

#include "common/simProgram.h"
#include "orvex/orvexLineOptions.h"
#include "orvex/orvexSim.h"

int main(int argc, char** argv)
{
    using namespace vexil::sim;
    ProgramArgs args("sim_orvex_main", "Simulated X-ray unit on 127.0.0.1.");
    args.positional("[password]");
    declareLineSensorOptions(args);
    args.parse(argc, argv);
    OrvexSim sim(TextProtocolSim::Options::from(args.serve()));
    applyLineSensorOptions(args, sim);
    const std::string password = args.words().empty() ? std::string() : args.words().front();
    sim.setPassword(password);
    if (!tryStart([&] { sim.start(); }))
        return EXIT_PORT_HELD;
    printNote("Simulated X-ray unit on 127.0.0.1:" + std::to_string(sim.port()) + ".");
    // The line form both readers of "OrvexEthernetConfig.txt" take alike: no blanks, no comments.
    printConfigLine("OrvexEthernetConfig.txt", "localhost=127.0.0.1:" + std::to_string(sim.port()) +
                                               (password.empty() ? "" : "/" + password));
    printNote("Press Enter to stop.");
    runUntilDone([&] { return sim.running(); });
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.lineCaptures() << " capture(s)."
              << std::endl;
    const std::string errors = sim.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
