// Runs the simulated flat panel on 127.0.0.1 until Enter is pressed, standard input ends, or it ends
// by itself (--lifetime, --connections). It plays every capture by itself (quarnSim.h: ready with one
// frame for the download test, then the exposure after the library's check of that frame) with the
// pixels of quarnPattern.h, and takes firmware uploads, rebooting with the new version (at its end it
// prints the size and FNV-1a hash of the last firmware it received). The unit names the panel's host
// (sim_orvex_main --flat-panel); the port goes into vexil.ini as printed.
//   sim_quarn_main [options]        (--help lists them)
#include "common/simProgram.h"
#include "quarn/quarnSim.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    using vexil::sim::QuarnSim;
    vexil::sim::ProgramArgs args("sim_quarn_main", "Simulated cephalometric flat panel on 127.0.0.1.");
    args.option("width", "N", "frame width", "640");
    args.option("height", "N", "frame height", "480");
    args.option("frames", "N", "frames of a capture, the exposed one last", "4");
    args.option("exposure-ms", "MS", "exposure time from the unit's permission to the enable line low", "1000");
    args.option("serial", "TEXT", "serial number", "QS0001");
    args.option("version", "TEXT", "software version", "1.0.0");
    args.option("version-after-flash", "TEXT", "software version after a firmware upload", "1.0.1");
    args.flag("too-hot", "report a board temperature above the library's limit");
    args.flag("flash-fails", "report a failed flash after a firmware upload");
    args.parse(argc, argv);
    if (args.has("ignore-stop") || args.has("refuse-login"))
        vexil::sim::printNote("The panel has no stop request and no login: --ignore-stop and --refuse-login change "
                              "nothing.");

    QuarnSim sim(QuarnSim::Options::from(args.serve()));
    sim.setPanelSize(static_cast<int>(args.number("width", 50, 4096)), static_cast<int>(args.number("height", 50, 4096)));
    // Temperatures in 1/16 degree: 30 C at boot, 32 C now (70 C too hot).
    sim.setDevInfo(args.value("serial"), args.value("version"), 480, args.has("too-hot") ? 1120 : 512);
    sim.setVersionAfterFlash(args.value("version-after-flash"));
    if (args.has("flash-fails"))
        sim.setFlashResult("flash status=failed errorcode=5 mstime=100", 0);
    QuarnSim::CapturePlay play;
    play.frames = static_cast<int>(args.number("frames", 2, 100));
    play.exposureMs = static_cast<int>(args.number("exposure-ms", 0, 600000));
    sim.setCapturePlay(play);
    if (!vexil::sim::tryStart([&] { sim.start(); }))
        return vexil::sim::EXIT_PORT_HELD;
    vexil::sim::printNote("Simulated flat panel on 127.0.0.1:" + std::to_string(sim.port()) + ".");
    vexil::sim::printConfigLine("vexil.ini [QUARN]", "sensorPort = " + std::to_string(sim.port()));
    vexil::sim::printNote("Press Enter to stop.");
    vexil::sim::runUntilDone([&] { return sim.running(); });
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.captures() << " capture(s), "
              << sim.commands().size() << " command(s)." << std::endl;
    // What a firmware upload left, for a host to compare with its file (FNV-1a, 32 bits).
    const std::string firmware = sim.firmware();
    if (!firmware.empty()) {
        unsigned hash = 2166136261u;
        for (const unsigned char c : firmware)
            hash = (hash ^ c) * 16777619u;
        std::cout << "Firmware received: " << firmware.size() << " bytes, hash " << hash << "." << std::endl;
    }
    const std::string errors = sim.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
