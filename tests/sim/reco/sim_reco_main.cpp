// Runs the simulated reconstruction PC on 127.0.0.1 until Enter is pressed, standard input ends, or it
// ends by itself (--lifetime, --connections). Each capture delivers the preview, the centre layer, the
// nine layers around it and, when the library asks for it, the auto layer, with the unit's metadata
// (segment masks included, so that layers and the final image can be saved); the pixels are those of
// recoPattern.h. It prints the endpoint to give as the second one of "OrvexEthernetConfig.txt"
// (sim_orvex_main --layer-stack --reco-port PORT prints the whole line).
//   sim_reco_main [options]        (--help lists them)
#include "common/simProgram.h"
#include "orvex/orvexSim.h"
#include "reco/recoSim.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    using vexil::sim::OrvexSim;
    using vexil::sim::RecoSim;
    vexil::sim::ProgramArgs args("sim_reco_main", "Simulated reconstruction PC of the layer-stack unit on 127.0.0.1.");
    args.option("width", "N", "width of every layer", "120");
    args.option("height", "N", "height of every layer", "60");
    args.option("layers", "N", "layers the PC computes (odd); 0: as many as asked for", "0");
    args.flag("no-auto-layer", "report the auto layer as not configured");
    args.option("masks", "A,B", "the two segment masks of the unit's metadata", "0,0");
    args.flag("lost-before-centre", "close the connection after the preview, before the centre layer");
    args.option("exposure-ms", "MS", "quiet time between the PC's parameters and the preview (the exposure)", "0");
    args.flag("unit", "serve the line-sensor device's layer-stack channel instead (each init a whole capture)");
    args.parse(argc, argv);

    RecoSim::Script script;
    script.width = static_cast<int>(args.number("width", 2, 5000));
    script.height = static_cast<int>(args.number("height", 1, 5000));
    const int layers = static_cast<int>(args.number("layers", 0, 61));
    if (layers > 0 && layers % 2 == 0)
        args.usage(2, "--layers wants an odd number");
    script.layers = layers > 0 ? layers : -1;
    if (args.has("no-auto-layer"))
        script.alConfigured = 0;
    const std::string masks = args.value("masks");
    const std::size_t comma = masks.find(',');
    unsigned maskA = 0;
    unsigned maskB = 0;
    try {
        if (comma == std::string::npos)
            throw std::invalid_argument(masks);
        maskA = static_cast<unsigned>(std::stoul(masks.substr(0, comma)));
        maskB = static_cast<unsigned>(std::stoul(masks.substr(comma + 1)));
    } catch (const std::exception&) {
        args.usage(2, "--masks wants two numbers, A,B");
    }
    if (maskA > 0xFFFF || maskB > 0xFFFF)
        args.usage(2, "--masks wants numbers from 0 to 65535");
    script.metadata = OrvexSim::record(4, OrvexSim::be16(1500)) +
                      OrvexSim::record(14, OrvexSim::be16(maskA) + OrvexSim::be16(maskB)) +
                      OrvexSim::record(29, OrvexSim::be16(655)) + OrvexSim::record(30, OrvexSim::be16(84)) +
                      OrvexSim::record(31, OrvexSim::be16(13500)) + OrvexSim::record(35, OrvexSim::be16(128)) +
                      OrvexSim::tail();
    script.closeBeforeCentre = args.has("lost-before-centre");
    script.exposureMs = static_cast<int>(args.number("exposure-ms", 0, 600000));
    if (args.has("unit")) {
        script.unitChannel = true;
        script.unitCapture = true;
    }
    if (args.has("refuse-login"))
        vexil::sim::printNote("The reconstruction PC has no login: --refuse-login changes nothing.");

    RecoSim sim(RecoSim::Options::from(args.serve()));
    sim.setScript(script);
    if (!vexil::sim::tryStart([&] { sim.start(); }))
        return vexil::sim::EXIT_PORT_HELD;
    const std::string endpoint = "127.0.0.1:" + std::to_string(sim.port());
    vexil::sim::printNote("Simulated reconstruction PC on " + endpoint + ".");
    vexil::sim::printConfigLine("OrvexEthernetConfig.txt, second endpoint", endpoint);
    vexil::sim::printNote("Press Enter to stop.");
    vexil::sim::runUntilDone([&] { return sim.running(); });
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.captures() << " capture(s), "
              << sim.requests().size() << " layer request(s)." << std::endl;
    const std::string errors = sim.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
