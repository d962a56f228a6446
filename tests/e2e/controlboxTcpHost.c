/* The intraoral sensor behind its control box, as a plain C host meets it over the box's socket and
 * over XML-RPC (argument "xmlrpc"): the simulated box runs as a program of its own on the box's fixed
 * ports (39002, and 80 for XML-RPC); an uncalibrated capture, every pixel against the pattern's frame. "orig" takes the older variant of the device over the socket.
 *   e2e_controlbox... SIM_CONTROLBOX_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>

#include "controlboxHost.h"

#ifndef CB_MODE
#define CB_MODE "tcp"
#endif

int main(int argc, char** argv)
{
    struct SimProcess box = {-1, -1, -1};
    struct E2eRoot root;
    const int xmlrpc = strcmp(CB_MODE, "xmlrpc") == 0;
    const int orig = strcmp(CB_MODE, "orig") == 0;
    const char* args[] = {NULL, "--box-ports", "--width", "160", "--height", "120", "--expose-after", "300",
                          xmlrpc ? "--xmlrpc" : NULL, NULL};
    int started;

    if (argc != 2) {
        fprintf(stderr, "usage: %s SIM_CONTROLBOX_MAIN\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    args[0] = argv[1];
    started = cbStart(&box, args, &root,
                      xmlrpc ? "UseXMLRPC = 1\n" : orig ? "OrigUsbEnable = 1\n" : NULL);
    if (started == E2E_SKIPPED)
        return E2E_SKIPPED;
    if (!E2E_CHECK(started)) {
        simEnd(&box, 5.0);
        return e2eAbort();
    }
    E2E_CHECK_EQ(cbSelect(&root), VEXIL_OK);
    cbCaptureAndCheck(&root, 0);
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
    if (e2eFailures)
        e2ePrintLogTail(&root, 60);
    e2eRootRemove(&root);
    return e2eReport();
}
