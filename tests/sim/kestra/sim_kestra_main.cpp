// Runs the simulated compact panoramic unit on 127.0.0.1 for a while and prints its ports.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kestra/kestraSim.h"

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    vexil::sim::KestraSim sim;
    sim.setColumns(100);
    sim.setMetadata("prog2:1000\nkV10:700\nmA10:80\nexptime:12000\n");
    sim.start();
    std::printf("command port %d, data port %d, upload port %d, autofocus port %d\n", sim.port(), sim.dataPort(),
                sim.calibPort(), sim.autofocusPort());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds > 0 ? seconds : 1));
    sim.stop();
    return 0;
}
