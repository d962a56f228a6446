// Runs the simulated older X-ray unit behind its Ethernet box on 127.0.0.1 until Enter is pressed,
// standard input ends, or it ends by itself (--lifetime, --connections). Every "grap" plays one whole
// capture of the head the host selected: the unit's program, binning, CCD count and exposure values,
// the ready status, the columns of lanvikPattern.h for the capture's number (0 for the first grab) and
// the end of the image. The pan head sends 4 CCDs a column, the ceph head 8 (with the ceph flag and
// program). It prints the line of LanvikEthernetConfig.txt to use.
//   sim_lanvik_main [options] [password]       (--help lists them)
#include "common/simProgram.h"
#include "lanvik/lanvikSim.h"

int main(int argc, char** argv)
{
    using vexil::sim::LanvikSim;
    vexil::sim::ProgramArgs args("sim_lanvik_main", "Simulated older X-ray unit behind its Ethernet box on 127.0.0.1.");
    args.positional("[password]");
    args.option("heads", "pan|both", "the unit's heads: \"pan\" answers a ceph selection \"Ceph Arm missing\"", "both");
    args.option("binning", "N", "binning 4, 3 or 2 (the host's mode 0, 1 or 2)", "4");
    args.option("columns", "N", "columns of a capture (the mode's width is full: 2424 at binning 4)", "2424");
    args.option("program", "N", "the pan program the unit reports", "0");
    args.option("ceph-program", "N", "the ceph program 0..2 the unit reports (ceph program 4..6)", "2");
    args.option("serial", "TEXT", "the sensor's serial number packet (none by default)");
    args.option("kv", "N", "tube voltage", "70");
    args.option("ma", "N", "tube current", "8");
    args.option("time-tenths", "N", "exposure time in tenths of a second", "120");
    args.option("exposure-after", "MS", "pause between the ready status and the image", "0");
    args.option("version", "TEXT", "the box's answer to \"vers\"", "1.6.0.0");
    args.option("error", "TEXT", "the unit's error packet in place of the rest of the image");
    args.option("error-after", "COLUMNS", "columns sent before that error packet", "0");
    args.parse(argc, argv);

    const std::string heads = args.value("heads");
    if (heads != "pan" && heads != "both")
        args.usage(2, "--heads wants pan or both");
    LanvikSim::Capture c;
    c.binning = static_cast<int>(args.number("binning", 2, 4));
    c.ccdRows = 1056 / c.binning;
    c.columns = static_cast<int>(args.number("columns", 1, 9696));
    c.program = static_cast<int>(args.number("program", 0, 255));
    c.cephProgram = static_cast<int>(args.number("ceph-program", 0, 2));
    c.serial = args.value("serial");
    c.kV = static_cast<int>(args.number("kv", 0, 255));
    c.mA = static_cast<int>(args.number("ma", 0, 255));
    c.timeTenths = static_cast<int>(args.number("time-tenths", 0, 65535));
    c.exposureDelayMs = static_cast<int>(args.number("exposure-after", 0, 3600000));
    c.error = args.value("error");
    c.errorAfter = static_cast<int>(args.number("error-after", 0, 9696));
    LanvikSim sim(vexil::sim::TextProtocolSim::Options::from(args.serve()));
    sim.setProgramCapture(c);
    sim.setVersion(args.value("version"));
    sim.setHeads(heads == "pan" ? LanvikSim::PAN_ONLY : LanvikSim::BOTH_HEADS);
    return vexil::sim::runByHand(sim, args, "older unit", "LanvikEthernetConfig.txt");
}
