// Runs the simulated control box of the intraoral sensor until Enter is pressed, standard input ends,
// or it ends by itself (--lifetime, --connections).
//   sim_controlbox_main [--xmlrpc | --pty | --usb SOCKET [--firmware]] [--box-ports] [options]
//                                                                         (--help lists them)
// By default it serves the line protocol on 127.0.0.1; --box-ports listens where the library looks,
// the box's fixed ports 39002 (and 80 for XML-RPC, which shares 39002 between the socket probe and
// the image data channel as the box does). --xmlrpc answers XML-RPC; --pty serves the USB modem's
// framing on a pty (registered in --serial-dir for the library's PLAT_SERIAL_VIRTUAL); --usb puts the
// box on a simulated USB bus behind the USB layer's loop socket (the library's PLAT_USB_LOOP), or with
// --firmware the box's firmware side, which takes an upload and reports --next-version. Every capture
// is one exposure: once the box has been armed and started (state 3) for --expose-after ms it sends
// the next frame of the pattern of controlboxPattern.h, and prints "Frame <n> under way." when
// the frame's first bytes go out. The common faults play on every link but the firmware side, which
// refuses them; a cut hangs the USB modem up (a new pty is registered in its place) and unplugs the box
// from the USB bus for good; --refuse-login is refused (the box has no login).
#include "common/simProgram.h"
#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "controlbox/controlBoxUsb.h"
#include "controlbox/controlBoxXmlRpc.h"
#include "controlbox/fakeUsbBus.h"
#include "controlbox/firmwareBoxUsb.h"
#include "controlbox/usbLoopServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kBoxPort = 39002;
constexpr int kBoxHttpPort = 80;

// A virtual serial port as the USB layer's PLAT_SERIAL_VIRTUAL folder lists it, with the box's ids.
bool registerPort(const std::string& dir, const std::string& tty)
{
    const std::string file = dir + "/controlbox.port";
    const std::string tmp = dir + "/.controlbox.port.tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "path=" << tty << "\nvendor=" << 0x1E3B << "\nproduct=" << 0x0D94 << "\n";
        if (!out.flush())
            return false;
    }
    return std::rename(tmp.c_str(), file.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace vexil::sim;
    ProgramArgs args("sim_controlbox_main", "Simulated control box of the intraoral sensor on 127.0.0.1.");
    args.flag("xmlrpc", "answer XML-RPC (its image data channel on --port)")
        .flag("pty", "serve the box's USB modem on a pty instead of a socket")
        .flag("box-ports", "listen on the box's fixed ports 39002 (and 80 with --xmlrpc), where the library looks")
        .option("http-port", "N", "the XML-RPC port (default: a port the kernel picks)")
        .option("serial-dir", "DIR", "register the pty there as a virtual serial port (PLAT_SERIAL_VIRTUAL)")
        .option("usb", "SOCKET", "put the box on a simulated USB bus behind this loop socket (PLAT_USB_LOOP)")
        .flag("firmware", "with --usb: the box's firmware side instead of its capture side")
        .option("next-version", "TEXT", "with --firmware: the version the box reports after an upload", "VHC 2.7.0")
        .flag("wrong-upload-offset", "with --firmware: acknowledge the first block of an upload at a wrong offset")
        .option("sensor", "N", "sensor type the box reports, 0..3", "2")
        .option("width", "W", "sensor width in pixels", "1500")
        .option("height", "H", "sensor height in pixels", "1000")
        .option("fpga", "HEX", "sensor FPGA version; above 8F the sensor sends its columns", "90")
        .option("version", "TEXT", "the box's software version", "VHC 2.6.4")
        .option("expose-after", "MS", "the exposure starts that long after the capture is started", "1000");
    args.refuse({"refuse-login"}, "the box has no login");
    args.parse(argc, argv);
    const bool onUsb = args.has("usb");
    const bool onPty = args.has("pty");
    const bool onRpc = args.has("xmlrpc");
    if (int(onUsb) + int(onPty) + int(onRpc) > 1)
        args.usage(2, "--xmlrpc, --pty and --usb exclude each other");
    if (onPty)
        args.refuseGiven({"port", "box-ports", "connections"}, "the USB modem is a pty");
    if (onUsb)
        args.refuseGiven({"port", "box-ports"}, "the USB link is the loop socket");
    if (!onRpc)
        args.refuseGiven({"http-port"}, "it is the XML-RPC port (--xmlrpc)");
    if (!onPty)
        args.refuseGiven({"serial-dir"}, "it registers the USB modem (--pty)");
    if (!onUsb)
        args.refuseGiven({"firmware"}, "the firmware side is on USB (--usb)");
    if (!args.has("firmware"))
        args.refuseGiven({"next-version", "wrong-upload-offset"}, "they are the firmware side's (--firmware)");
    else
        args.refuseGiven({"silent-after", "ignore-stop", "cut-after", "garbage-after", "silent-handshake",
                          "pause-every", "pause-ms"},
                         "the firmware side plays no faults");

    const int width = static_cast<int>(args.number("width", 1, 4096));
    const int height = static_cast<int>(args.number("height", 1, 4096));
    const int type = static_cast<int>(args.number("sensor", 0, 3));
    const std::string fpga = args.value("fpga");
    const long fpgaValue = std::strtol(fpga.c_str(), nullptr, 16);
    if (fpga.size() != 2 || fpgaValue <= 0)
        args.usage(2, "--fpga takes two hexadecimal digits");
    const int exposeAfterMs = static_cast<int>(args.number("expose-after", 0, 600000));
    const ServeOptions& serve = args.serve();
    const bool boxPorts = args.has("box-ports");

    ControlBoxSim box;
    box.setVersion(args.value("version"));
    box.setFpgaVersion(fpga);
    // The box names the smaller size first.
    box.setSensorParams(static_cast<char>('0' + type), static_cast<unsigned>(std::min(width, height)),
                        static_cast<unsigned>(std::max(width, height)), "SN:ABCDEF 00000002 00026402");
    box.setPatternImage(std::max(width, height), std::min(width, height), fpgaValue > 0x8F);
    box.setFaults(serve.faults);

    std::unique_ptr<ControlBoxTcp> tcp;
    std::unique_ptr<ControlBoxPty> pty;
    std::unique_ptr<ControlBoxXmlRpc> rpc;
    FakeUsbBus bus;
    std::unique_ptr<ControlBoxUsb> usbBox;
    std::unique_ptr<FirmwareBoxUsb> firmwareBox;
    std::unique_ptr<UsbLoopServer> loop;
    const std::string line = "localhost=127.0.0.1/box";
    if (onUsb) {
        if (args.has("firmware")) {
            firmwareBox = std::make_unique<FirmwareBoxUsb>(bus, args.value("version"));
            firmwareBox->setVersionAfterUpload(args.value("next-version"));
            // The first block of 1024 bytes acknowledged 24 bytes short.
            if (args.has("wrong-upload-offset"))
                firmwareBox->replaceAck(0, "ACK-BLK 1000\r");
        } else {
            usbBox = std::make_unique<ControlBoxUsb>(box, bus);
        }
        loop = std::make_unique<UsbLoopServer>(bus, args.value("usb"), serve.lifetimeMs);
        if (!tryStart([&] { loop->start(); }))
            return EXIT_PORT_HELD;
        printNote(std::string("Simulated control box ") + (firmwareBox ? "(firmware side) " : "") +
                  "on the USB loop socket " + args.value("usb") + ".");
        printConfigLine("environment", "PLAT_USB_LOOP=" + args.value("usb"));
    } else if (onPty) {
        ControlBoxPty::Options opt;
        opt.lifetimeMs = serve.lifetimeMs;
        opt.imageAfterStatus = true;
        pty = std::make_unique<ControlBoxPty>(box, opt);
        if (!pty->plug()) {
            std::cerr << "no pty" << std::endl;
            return 1;
        }
        printNote("Simulated control box on the USB modem " + pty->ttyPath() + ".");
        if (args.has("serial-dir")) {
            if (!registerPort(args.value("serial-dir"), pty->ttyPath())) {
                std::cerr << "cannot register the pty in " << args.value("serial-dir") << std::endl;
                return 1;
            }
            printConfigLine("environment", "PLAT_SERIAL_VIRTUAL=" + args.value("serial-dir"));
        }
        printConfigLine("DallowEthernetConfig.txt", line);
    } else if (onRpc) {
        ControlBoxXmlRpc::Options opt;
        opt.lifetimeMs = serve.lifetimeMs;
        opt.httpPort = boxPorts ? kBoxHttpPort : static_cast<int>(args.number("http-port", 0, 65535));
        opt.dataPort = boxPorts ? kBoxPort : serve.port;
        opt.promptWhileIdle = true;
        rpc = std::make_unique<ControlBoxXmlRpc>(box, opt);
        if (!tryStart([&] { rpc->start(); }))
            return EXIT_PORT_HELD;
        printNote("Simulated XML-RPC control box on 127.0.0.1:" + std::to_string(rpc->httpPort()) +
                  " (/RPC2), socket probe and data channel on 127.0.0.1:" + std::to_string(rpc->dataPort()) + ".");
        if (rpc->httpPort() == kBoxHttpPort && rpc->dataPort() == kBoxPort) {
            printConfigLine("vexil.ini", "[DALLOW] UseXMLRPC = 1");
            printConfigLine("DallowEthernetConfig.txt", line);
        } else {
            printNote("The library looks for the box on 127.0.0.1:80 and 39002 only (--box-ports).");
        }
    } else {
        ControlBoxTcp::Options opt;
        opt.lifetimeMs = serve.lifetimeMs;
        opt.maxConnections = serve.maxConnections;
        opt.port = boxPorts ? kBoxPort : serve.port;
        tcp = std::make_unique<ControlBoxTcp>(box, opt);
        if (!tryStart([&] { tcp->start(); }))
            return EXIT_PORT_HELD;
        printNote("Simulated control box on 127.0.0.1:" + std::to_string(tcp->port()) + ".");
        if (tcp->port() == kBoxPort)
            printConfigLine("DallowEthernetConfig.txt", line);
        else
            printNote("The library looks for the box on 127.0.0.1:39002 only (--box-ports).");
    }
    printNote("Press Enter to stop.");

    // The exposure: once the box has been started (state 3) for the set time.
    std::atomic<bool> done{false};
    std::thread exposer([&] {
        long long readySince = -1;
        int announced = 0;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // A host that wants to act inside a frame waits for this line.
            for (const int begun = box.captures(); announced < begun; ++announced)
                printNote("Frame " + std::to_string(announced) + " under way.");
            const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
            if (box.state() != 3) {
                readySince = -1;
            } else if (readySince < 0) {
                readySince = now;
            } else if (now - readySince >= exposeAfterMs) {
                box.fire();
                readySince = -1;
            }
        }
    });
    const auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const long long end = nowMs() + serve.lifetimeMs;
    runUntilDone([&] {
        if (nowMs() >= end)
            return false;
        if (pty && !pty->plugged()) {
            // A cut hung the modem up: a new one takes its place, as a cable plugged in again, and the
            // box waits for its parameters.
            pty->unplug();
            box.setState(7);
            if (!pty->plug() || (args.has("serial-dir") && !registerPort(args.value("serial-dir"), pty->ttyPath())))
                return false;
            printNote("The USB modem hung up; plugged in again on " + pty->ttyPath() + ".");
        }
        if (tcp)
            return tcp->connections() < serve.maxConnections;
        if (loop)
            return loop->connections() < serve.maxConnections;
        if (rpc)
            return rpc->dataConnections() < serve.maxConnections;
        return true;
    });
    done = true;
    exposer.join();
    if (tcp) {
        tcp->stop();
        std::cout << "Served " << tcp->connections() << " connection(s), ";
    }
    if (pty)
        pty->unplug();
    if (rpc)
        rpc->stop();
    if (loop) {
        loop->stop();
        std::cout << "Served " << loop->connections() << " USB connection(s), ";
        if (firmwareBox)
            std::cout << (firmwareBox->uploaded() ? "firmware uploaded (" : "no upload (")
                      << firmwareBox->firmware().size() << " bytes), ";
    }
    if (args.has("serial-dir"))
        std::remove((args.value("serial-dir") + "/controlbox.port").c_str());
    std::cout << box.captures() << " capture(s), " << box.commands().size() << " command(s)." << std::endl;
    const std::string errors = box.errors() + (rpc ? rpc->errors() : std::string());
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}
