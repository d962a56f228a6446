// Runs the simulated older X-ray unit behind its Ethernet box on 127.0.0.1 until Enter is pressed,
// standard input ends, or its lifetime (10 minutes) or connection count (100) runs out. Every "grap"
// plays one pan capture in mode 0 (2424 x 1056, program 0, 70 kV, 8 mA, 12 s).
//   sim_lanvik_main [password]
#include "lanvik/lanvikSim.h"

int main(int argc, char** argv)
{
    vexil::sim::LanvikSim sim(vexil::sim::byHandOptions());
    return vexil::sim::runByHand(sim, argc, argv, "older unit", "LanvikEthernetConfig.txt");
}
