// Runs the simulated RFID reader until standard input ends:
//   sim_rfid_main DIR
// It registers its pty in DIR; start the SDK with PLAT_SERIAL_VIRTUAL=DIR. Commands, one a line:
//   tag <16 hex digits>   a plate on the reader      raw <hex bytes>   bytes as they are
//   idle                  one "*"                    unplug / plug     the adapter goes and comes
#include "sim/rfid/rfidSim.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sim_rfid_main DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    sim::RfidReaderSim reader;
    if (!reader.plug(dir)) {
        std::fprintf(stderr, "cannot open a pty or register it in %s\n", dir.c_str());
        return 1;
    }
    std::printf("PLAT_SERIAL_VIRTUAL=%s (reader on %s)\n", dir.c_str(), reader.ttyPath().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "tag") {
            std::string hex;
            in >> hex;
            reader.presentTag(std::strtoull(hex.c_str(), nullptr, 16));
        } else if (cmd == "raw") {
            std::string out, byte;
            while (in >> byte)
                out.push_back(static_cast<char>(std::strtoul(byte.c_str(), nullptr, 16)));
            reader.send(out);
        } else if (cmd == "idle") {
            reader.send("*");
        } else if (cmd == "unplug") {
            reader.unplug();
        } else if (cmd == "plug") {
            reader.plug(dir);
        } else if (!cmd.empty()) {
            std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
        }
    }
    return 0;
}
