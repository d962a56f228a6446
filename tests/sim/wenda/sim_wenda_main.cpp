// Runs the simulated Ethernet box of the intraoral sensor on 127.0.0.1 until Enter is pressed,
// standard input ends, or it ends by itself (--lifetime, --connections). Every "grab" plays one whole
// capture: the box's mode, serial number and exposure values, the ready status, then the exposure and
// dark frames of wendaPattern.h for the capture's number (0 for the first grab) and the image-in-PC
// packet. It prints the line of WendaEthernetConfig.txt to use.
//   sim_wenda_main [options] [password]        (--help lists them)
#include "common/simProgram.h"
#include "wenda/wendaSim.h"

int main(int argc, char** argv)
{
    using vexil::sim::WendaSim;
    vexil::sim::ProgramArgs args("sim_wenda_main", "Simulated Ethernet box of the intraoral sensor on 127.0.0.1.");
    args.positional("[password]");
    args.option("mode", "N", "the box's mode 0..5 (572x416, 924x528, 976x700, 1144x832, 1848x1056, 1952x1400)", "0");
    args.option("serial", "N", "the sensor's serial number (24 bits)", "12345");
    args.option("kv", "N", "tube voltage the box relays", "60");
    args.option("ma", "N", "tube current the box relays", "8");
    args.option("time-ms", "N", "exposure time the box relays", "100");
    args.option("burst", "BYTES", "image bytes in each packet", "64000");
    args.option("exposure-after", "MS", "pause between the ready status and the image", "0");
    args.option("version", "TEXT", "the box's answer to \"vers\"", "2.1.0.5");
    args.flag("sensor-busy", "answer every grab with the box's \"SENSOR BUSY\" error packet, no image");
    args.flag("mode-inside-image", "send a mode packet (the next mode) after the image's first packet");
    args.parse(argc, argv);

    WendaSim::Capture c;
    c.mode = static_cast<int>(args.number("mode", 0, 5));
    c.serial = static_cast<int>(args.number("serial", 0, 0xFFFFFF));
    c.kV = static_cast<int>(args.number("kv", 0, 255));
    c.mA = static_cast<int>(args.number("ma", 0, 255));
    c.timeMs = static_cast<int>(args.number("time-ms", 0, 65535));
    c.burstBytes = static_cast<int>(args.number("burst", 64, 65024)) / 64 * 64;
    c.exposureDelayMs = static_cast<int>(args.number("exposure-after", 0, 3600000));
    c.sensorBusy = args.has("sensor-busy");
    c.modeInsideImage = args.has("mode-inside-image");
    WendaSim sim(vexil::sim::TextProtocolSim::Options::from(args.serve()));
    sim.setProgramCapture(c);
    sim.setVersion(args.value("version"));
    return vexil::sim::runByHand(sim, args, "Ethernet box", "WendaEthernetConfig.txt");
}
