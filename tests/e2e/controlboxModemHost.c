/* The control box on its USB modem, as a plain C host meets it: the simulated box runs as a program of
 * its own on a pty, registered as a virtual serial port with the box's ids in a folder that
 * PLAT_SERIAL_VIRTUAL names; an uncalibrated capture over the modem's framing, every pixel checked
 * against the pattern.
 *   e2e_controlboxModem SIM_CONTROLBOX_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <sys/stat.h>

#include "controlboxHost.h"

int main(int argc, char** argv)
{
    struct SimProcess box = {-1, -1, -1};
    struct E2eRoot root;
    char serial[400], line[512];
    const char* args[] = {NULL, "--pty", "--serial-dir", serial, "--width", "160", "--height", "120",
                          "--expose-after", "300", NULL};

    if (argc != 2) {
        fprintf(stderr, "usage: %s SIM_CONTROLBOX_MAIN\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    args[0] = argv[1];
    E2E_REQUIRE(e2eRootCreate(&root, "[DALLOW]\nDEzBinning = 0\n"));
    snprintf(serial, sizeof serial, "%s/serial", root.dir);
    E2E_REQUIRE(mkdir(serial, 0700) == 0);
    E2E_REQUIRE(simStart(&box, args));
    if (!E2E_CHECK(simConfigLine(&box, "environment", line, sizeof line, 10.0) &&
                   strncmp(line, "PLAT_SERIAL_VIRTUAL=", 20) == 0 && setenv("PLAT_SERIAL_VIRTUAL", line + 20, 1) == 0) ||
        !E2E_CHECK(simConfigLine(&box, "DallowEthernetConfig.txt", line, sizeof line - 1, 10.0))) {
        simEnd(&box, 5.0);
        return e2eAbort();
    }
    strcat(line, "\n");
    E2E_CHECK(e2eWriteFile(root.config, "DallowEthernetConfig.txt", line));
    E2E_CHECK_EQ(cbSelect(&root), VEXIL_OK);
    cbCaptureAndCheck(&root, 0);
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
    if (e2eFailures)
        e2ePrintLogTail(&root, 80);
    e2eRootRemove(&root);
    return e2eReport();
}
