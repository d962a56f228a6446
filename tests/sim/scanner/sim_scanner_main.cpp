// Runs the simulated scanner until standard input closes:
//   sim_scanner_main [--usb SOCKET]
// It prints the caskor.ini lines that point the SDK at it. Commands, one a line:
//   scan [LINES] [SD|HD]   a plate scanned (default 387 lines, SD) and pushed to the SDK
#include "sim/scanner/scannerSim.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    sim::ScannerSim s;
    if (!s.startNetwork("127.0.0.2")) {
        std::fprintf(stderr, "cannot bind 127.0.0.2\n");
        return 1;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--usb") == 0 && !s.startUsb(argv[i + 1])) {
            std::fprintf(stderr, "cannot serve %s\n", argv[i + 1]);
            return 1;
        }
    }
    std::printf("[SCANNER]\nCONNECTION = MANUAL\n[NETWORK]\nHOST = 127.0.0.2\nBROADCAST = 127.0.0.2\nPORT = %d\n",
                s.port());
    std::printf("(USB: PLAT_USB_LOOP=<socket> in the SDK's environment)\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, mode;
        int lines = 387;
        in >> cmd;
        if (cmd == "scan") {
            in >> lines >> mode;
            s.setRecordInt32(180, mode == "HD" ? 1 : 0);
            s.setPlateImage(lines > 0 ? lines : 387);
            s.scan();
        } else if (!cmd.empty()) {
            std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
        }
    }
    return 0;
}
