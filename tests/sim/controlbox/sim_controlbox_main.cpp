// Runs the simulated control box on 127.0.0.1 until Enter is pressed, standard input ends, or its
// lifetime (10 minutes) or connection count (100) runs out.
//   sim_controlbox_main [width height]
// It greets as a line-protocol box and plays one capture: states 7, then 0 after SET_PAR and
// SET_RDY, 3 after STR_IMG, and the exposure (4) 3 s after that.
#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    vexil::sim::ControlBoxSim box;
    int width = 1500;
    int height = 1000;
    if (argc > 2) {
        width = std::atoi(argv[1]);
        height = std::atoi(argv[2]);
    }
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
        std::cerr << "width and height: 1 .. 4096" << std::endl;
        return 2;
    }
    // The box reports the smaller size first and sends the image column by column.
    box.setSensorParams('2', static_cast<unsigned>(height), static_cast<unsigned>(width),
                        "SN:ABCDEF 00000002 00026402");
    box.setTestImage(width, height, height < width);
    vexil::sim::ControlBoxTcp::Options opt;
    opt.lifetimeMs = 10 * 60 * 1000;
    opt.maxConnections = 100;
    vexil::sim::ControlBoxTcp tcp(box, opt);
    tcp.start();
    std::cout << "Simulated control box on 127.0.0.1:" << tcp.port() << "\nPress Enter to stop." << std::endl;

    long long firedAt = -1;
    int waitedMs = 0;
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 100) != 0)
            break; // a line, end of input or an error
        waitedMs += 100;
        if (waitedMs >= opt.lifetimeMs)
            break;
        if (firedAt < 0 && box.state() == 3) {
            firedAt = waitedMs;
        } else if (firedAt >= 0 && box.state() == 3 && waitedMs - firedAt >= 3000) {
            box.fire();
            firedAt = -2;
        }
    }
    tcp.stop();
    std::cout << "Served " << tcp.connections() << " connection(s), " << box.commands().size() << " command(s)."
              << std::endl;
    const std::string errors = box.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
