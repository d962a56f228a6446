/*
 * Turns command-line options into scripted replies of a simulated unit. Options are declared
 * before the arguments are parsed and applied afterwards; one option can trigger a whole reply,
 * whose other words then come from fallbacks, some of which depend on --line-sensor.
 */
#include "orvex/orvexLineOptions.h"

namespace vexil::sim {

void declareLineSensorOptions(ProgramArgs& args)
{
    args.flag("line-sensor", "a unit with line-sensor heads: \"dtyp\" gen2 sensor=zyrex, \"conn\" PAN CEPH");
    args.option("chassis", "WORD", "chassis word of the \"dtyp\" reply (gen1 to gen4; gen3 is the layer-stack chassis)");
    args.option("pan-sensor", "WORD", "sensor= of the \"dtyp\" reply (zyrex, 3d_v1, 3d_v2, 3d_top, none)");
    args.option("sensors", "TEXT", "the \"conn\" reply: the heads mounted, e.g. PAN, \"PAN CEPH\", \"PAN CEPH QUARN\"");
    args.option("com-mode", "N", "the \"comm\" reply: 0 the PC may capture, 1 it may not");
    args.option("fpga", "N", "FPGA version of the line sensors in the \"zrx2\" reply (not 10: no fourth generation)",
                "17");
    args.option("serial", "TEXT", "sensor serial of the \"zrx2\" reply", "SIM00012345");
    args.option("columns", "N", "image columns of each capture (default: the mode's raw width)");
}

void applyLineSensorOptions(const ProgramArgs& args, OrvexSim& sim)
{
    using R = OrvexSim::Reply;
    const bool line = args.has("line-sensor");
    // One of these options is enough to set the whole reply. --chassis gen3 alone gives "gen3
    // multiview=1 sensor=3d_v1 device=3DRegular"; --line-sensor alone gives "gen2 multiview=0
    // sensor=zyrex device=swing2".
    if (line || args.has("chassis") || args.has("pan-sensor")) {
        const std::string chassis = args.has("chassis") ? args.value("chassis") : line ? "gen2" : "gen1";
        const std::string sensor = args.has("pan-sensor") ? args.value("pan-sensor") : line ? "zyrex" : "3d_v1";
        const bool zyrex = sensor == "zyrex";
        sim.set("dtyp", R::text(chassis + (zyrex ? " multiview=0" : " multiview=1") + " sensor=" + sensor +
                                (zyrex ? " device=swing2" : " device=3DRegular") + "\r\n"));
    }
    if (line || args.has("sensors"))
        sim.set("conn", R::text((args.has("sensors") ? args.value("sensors") : "PAN CEPH") + "\r\n"));
    // Unlike the other replies here, this one is not set by --line-sensor alone.
    if (args.has("com-mode"))
        sim.set("comm", R::text("comm " + std::to_string(args.number("com-mode", 0, 9)) + "\r\n"));
    if (line || args.has("fpga") || args.has("serial")) {
        // The declared defaults fill in whichever value is missing, so --serial X alone reports
        // fpga:17.
        const long long fpga = args.number("fpga", 0, 255);
        // Ten passes the range check above, so it has to be refused separately.
        if (fpga == 10)
            args.usage(2, "--fpga 10 is the fourth sensor generation, whose stream this unit does not play");
        sim.set("zrx2", R::text("fpga:" + std::to_string(fpga) + " sn:" + args.value("serial") + "\r\n"));
    }
    // Runs with or without --line-sensor.
    sim.setLineCaptures(true, static_cast<int>(args.number("columns", 0, 12000)));
}

} // namespace vexil::sim
