// Runs the simulated Ethernet box of the intraoral sensor on 127.0.0.1 until Enter is pressed,
// standard input ends, or it ends by itself (--lifetime, --connections). Every "grab" plays one
// capture in mode 0 (572 x 416, serial 12345).
//   sim_wenda_main [options] [password]        (--help lists them)
#include "common/simProgram.h"
#include "wenda/wendaSim.h"

int main(int argc, char** argv)
{
    vexil::sim::ProgramArgs args("sim_wenda_main", "Simulated Ethernet box of the intraoral sensor on 127.0.0.1.");
    args.positional("[password]");
    args.parse(argc, argv);
    vexil::sim::WendaSim sim(vexil::sim::TextProtocolSim::Options::from(args.serve()));
    return vexil::sim::runByHand(sim, args, "Ethernet box", "WendaEthernetConfig.txt");
}
