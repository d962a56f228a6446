// Runs the simulated X-ray unit on 127.0.0.1 until Enter is pressed, standard input ends, or it ends by
// itself (--lifetime, --connections). Every "grab" plays one line-sensor capture
// (orvex/orvexLinePattern.h); --line-sensor makes the unit report line-sensor heads. What else the unit
// carries and plays by itself (layer stack, flat panel) comes with the options of orvexUnitPlay.h.
//   sim_orvex_main [options] [password]        (--help lists them)
#include <iostream>
#include <string>

#include "common/simProgram.h"
#include "orvex/orvexLineOptions.h"
#include "orvex/orvexSim.h"
#include "orvex/orvexUnitPlay.h"

int main(int argc, char** argv)
{
    using namespace vexil::sim;
    ProgramArgs args("sim_orvex_main", "Simulated X-ray unit on 127.0.0.1.");
    args.positional("[password]");
    declareLineSensorOptions(args);
    UnitPlay::declare(args);
    args.parse(argc, argv);
    OrvexSim sim(TextProtocolSim::Options::from(args.serve()));
    applyLineSensorOptions(args, sim);
    const std::string password = args.words().empty() ? std::string() : args.words().front();
    sim.setPassword(password);
    UnitPlay play(UnitPlay::fromArgs(args));
    play.attach(sim);
    if (!tryStart([&] { sim.start(); }))
        return EXIT_PORT_HELD;
    printNote("Simulated X-ray unit on 127.0.0.1:" + std::to_string(sim.port()) + ".");
    // The line form both readers of "OrvexEthernetConfig.txt" take alike: no blanks, no comments.
    printConfigLine("OrvexEthernetConfig.txt", play.configLine(sim.port(), password));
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
