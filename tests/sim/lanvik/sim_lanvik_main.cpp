// Runs the simulated older X-ray unit behind its Ethernet box on 127.0.0.1 until Enter is pressed,
// standard input ends, or it ends by itself (--lifetime, --connections). Every "grap" plays one pan
// capture in mode 0 (2424 x 1056, program 0, 70 kV, 8 mA, 12 s).
//   sim_lanvik_main [options] [password]       (--help lists them)
#include "common/simProgram.h"
#include "lanvik/lanvikSim.h"

int main(int argc, char** argv)
{
    vexil::sim::ProgramArgs args("sim_lanvik_main", "Simulated older X-ray unit behind its Ethernet box on 127.0.0.1.");
    args.positional("[password]");
    args.parse(argc, argv);
    vexil::sim::LanvikSim sim(vexil::sim::TextProtocolSim::Options::from(args.serve()));
    return vexil::sim::runByHand(sim, args, "older unit", "LanvikEthernetConfig.txt");
}
