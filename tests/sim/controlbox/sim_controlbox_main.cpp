// Runs the simulated control box until Enter is pressed, standard input ends, or its lifetime
// (10 minutes) or connection count (100) runs out.
//   sim_controlbox_main [--pty | --xmlrpc] [width height]
// By default it serves the line protocol on 127.0.0.1; --pty serves the USB modem's framing on a pty
// (the library opens the printed slave, for example through a link named "cu.usbmodem..."); --xmlrpc
// answers XML-RPC on 127.0.0.1 with the image data channel on a second port. It plays one capture:
// states 7, then 0 after the exposure values and the arming, 3 after the start, and the exposure (4)
// 3 s after that.
#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "controlbox/controlBoxXmlRpc.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    vexil::sim::ControlBoxSim box;
    std::string mode;
    int arg = 1;
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
        mode = argv[1];
        arg = 2;
    }
    if (!mode.empty() && mode != "--pty" && mode != "--xmlrpc") {
        std::cerr << "usage: sim_controlbox_main [--pty | --xmlrpc] [width height]" << std::endl;
        return 2;
    }
    int width = 1500;
    int height = 1000;
    if (argc > arg + 1) {
        width = std::atoi(argv[arg]);
        height = std::atoi(argv[arg + 1]);
    }
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
        std::cerr << "width and height: 1 .. 4096" << std::endl;
        return 2;
    }
    // The box reports the smaller size first and sends the image column by column.
    box.setSensorParams('2', static_cast<unsigned>(height), static_cast<unsigned>(width),
                        "SN:ABCDEF 00000002 00026402");
    box.setTestImage(width, height, height < width);
    const int lifetimeMs = 10 * 60 * 1000;

    std::unique_ptr<vexil::sim::ControlBoxTcp> tcp;
    std::unique_ptr<vexil::sim::ControlBoxPty> pty;
    std::unique_ptr<vexil::sim::ControlBoxXmlRpc> rpc;
    if (mode == "--pty") {
        vexil::sim::ControlBoxPty::Options opt;
        opt.lifetimeMs = lifetimeMs;
        pty = std::make_unique<vexil::sim::ControlBoxPty>(box, opt);
        if (!pty->plug()) {
            std::cerr << "no pty" << std::endl;
            return 1;
        }
        std::cout << "Simulated control box on the USB modem " << pty->ttyPath() << std::endl;
    } else if (mode == "--xmlrpc") {
        vexil::sim::ControlBoxXmlRpc::Options opt;
        opt.lifetimeMs = lifetimeMs;
        rpc = std::make_unique<vexil::sim::ControlBoxXmlRpc>(box, opt);
        rpc->start();
        std::cout << "Simulated XML-RPC control box on 127.0.0.1:" << rpc->httpPort()
                  << " (/RPC2), data channel on 127.0.0.1:" << rpc->dataPort() << std::endl;
    } else {
        vexil::sim::ControlBoxTcp::Options opt;
        opt.lifetimeMs = lifetimeMs;
        opt.maxConnections = 100;
        tcp = std::make_unique<vexil::sim::ControlBoxTcp>(box, opt);
        tcp->start();
        std::cout << "Simulated control box on 127.0.0.1:" << tcp->port() << std::endl;
    }
    std::cout << "Press Enter to stop." << std::endl;

    long long firedAt = -1;
    int waitedMs = 0;
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 100) != 0)
            break; // a line, end of input or an error
        waitedMs += 100;
        if (waitedMs >= lifetimeMs)
            break;
        if (firedAt < 0 && box.state() == 3) {
            firedAt = waitedMs;
        } else if (firedAt >= 0 && box.state() == 3 && waitedMs - firedAt >= 3000) {
            box.fire();
            firedAt = -2;
        }
    }
    if (tcp) {
        tcp->stop();
        std::cout << "Served " << tcp->connections() << " connection(s), ";
    }
    if (pty)
        pty->unplug();
    if (rpc)
        rpc->stop();
    std::cout << box.commands().size() << " command(s)." << std::endl;
    const std::string errors = box.errors() + (rpc ? rpc->errors() : std::string());
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
