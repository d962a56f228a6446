// Runs the simulated Ethernet box of the intraoral sensor on 127.0.0.1 until Enter is pressed,
// standard input ends, or its lifetime (10 minutes) or connection count (100) runs out. Every "grab"
// plays one capture in mode 0 (572 x 416, serial 12345).
//   sim_wenda_main [password]
#include "wenda/wendaSim.h"

int main(int argc, char** argv)
{
    vexil::sim::WendaSim sim(vexil::sim::byHandOptions());
    return vexil::sim::runByHand(sim, argc, argv, "Ethernet box", "WendaEthernetConfig.txt");
}
