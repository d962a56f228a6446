// Runs the simulated compact panoramic unit on 127.0.0.1 until Enter is pressed, standard input ends, or
// it ends by itself (--lifetime, --connections). Every "ready 1" plays one capture: --columns columns of
// the unit's rows (1056 for a ZYREX3 sensor, 1556 for a ZYREX4), the samples of kestraPattern.h, then
// the metadata (program, 70 kV, 8 mA, 12 s, the sensor's serial). With --autofocus it prints each
// autofocus layer it is sent ("Autofocus layer: N mm.").
//   sim_kestra_main [options]        (--help lists them)
#include <iostream>
#include <string>

#include "common/simProgram.h"
#include "kestra/kestraSim.h"

int main(int argc, char** argv)
{
    using vexil::sim::ProgramArgs;
    ProgramArgs args("sim_kestra_main", "Simulated compact panoramic unit on 127.0.0.1.");
    args.option("sensor", "zyrex3|zyrex4", "the unit's sensor: 1056 or 1556 rows in a column", "zyrex3");
    args.option("image-height", "ROWS", "the unit's answer to \"image_height\" (instead of the sensor's rows)");
    args.option("columns", "N", "columns of each capture", "300");
    args.option("version", "TEXT", "the unit's software version", "1.0.7");
    args.option("serial", "TEXT", "the sensor's serial number in the metadata", "KS0012345");
    args.option("program", "N", "the exposure program in the metadata", "1000");
    args.option("image-port", "N", "port of the column stream (default: a port the kernel picks)");
    args.flag("autofocus", "ask for the autofocus layer after each capture and take it on --autofocus-port");
    args.option("autofocus-port", "N", "port of the autofocus layer", "5008");
    args.flag("lost-before-metadata", "be lost after the last column of each capture, before its metadata");
    args.parse(argc, argv);

    const std::string sensor = args.value("sensor");
    if (sensor != "zyrex3" && sensor != "zyrex4")
        args.usage(2, "--sensor wants zyrex3 or zyrex4");
    const int rows = args.has("image-height")
                         ? static_cast<int>(args.number("image-height", -100000, 100000))
                         : (sensor == "zyrex4" ? 1556 : 1056);

    vexil::sim::KestraSim sim(vexil::sim::TextProtocolSim::Options::from(args.serve()));
    sim.setImageHeight(rows);
    sim.setColumns(static_cast<int>(args.number("columns", 0, 10110)));
    sim.setVersion(args.value("version"));
    sim.setMetadata("prog2:" + std::to_string(args.number("program", 0, 99999)) +
                    "\nkV10:700\nmA10:80\nexptime:12000\nsensorSn:" + args.value("serial") + "\n");
    sim.setImagePort(static_cast<int>(args.number("image-port", 0, 65535)));
    if (args.has("autofocus")) {
        sim.setAutofocus(true);
        sim.setAutofocusPort(static_cast<int>(args.number("autofocus-port", 1, 65535)));
        sim.onLayer([](int mm) { vexil::sim::printNote("Autofocus layer: " + std::to_string(mm) + " mm."); });
    }
    sim.setLostBeforeMetadata(args.has("lost-before-metadata"));
    if (!vexil::sim::tryStart([&] { sim.start(); }))
        return vexil::sim::EXIT_PORT_HELD;

    const std::string port = std::to_string(sim.port());
    vexil::sim::printNote("Simulated compact unit on 127.0.0.1:" + port + " (" + std::to_string(rows) +
                          " rows), columns on port " + std::to_string(sim.dataPort()) + ", uploads on port " +
                          std::to_string(sim.calibPort()) +
                          (args.has("autofocus") ? ", autofocus layer on port " + std::to_string(sim.autofocusPort())
                                                 : std::string()) +
                          ".");
    vexil::sim::printConfigLine("KestraEthernetConfig.txt", "localhost=127.0.0.1:" + port);
    vexil::sim::printNote("Press Enter to stop.");
    vexil::sim::runUntilDone([&] { return sim.running(); });
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.captures() << " capture(s)."
              << std::endl;
    const std::string errors = sim.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
