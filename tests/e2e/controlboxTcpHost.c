/* The intraoral sensor behind its control box, as a plain C host meets it over the box's socket and
 * over XML-RPC (argument "xmlrpc"): the simulated box runs as a program of its own on the box's fixed
 * ports (39002, and 80 for XML-RPC); an uncalibrated capture, every pixel against the pattern's frame.
 * "orig" takes the older variant of the device over the socket. Between captures, with the host idle
 * and the device selected throughout:
 *   restarted  the box's program ends and a new one takes the same ports: the next capture completes
 *              with the new box's first frame
 *   ended      the next capture's start answers the link's code at once (32; XML-RPC 2, no box), the
 *              status and the finish answer it too, and no image is handed out or saved
 *   back       a new box on the same ports: the first capture after its return completes
 * and the host exits within 2 s after the box's program has ended.
 *   e2e_controlbox... SIM_CONTROLBOX_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>

#include "controlboxHost.h"

#ifndef CB_MODE
#define CB_MODE "tcp"
#endif

/* A new box program on the same ports, once it listens. */
static int startAgain(struct SimProcess* box, const char* const* args)
{
    char line[512];
    return simStart(box, args) && simConfigLine(box, "DallowEthernetConfig.txt", line, sizeof line, 10.0);
}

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

    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
    if (E2E_CHECK(startAgain(&box, args)))
        cbCaptureAndCheck(&root, 0);

    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
    cbExpectStartWithoutBox(&root, xmlrpc ? VEXIL_DEV_NOT_PRESENT : 32);
    if (E2E_CHECK(startAgain(&box, args)))
        cbCaptureAndCheck(&root, 0);

    cbExitAfterTheBox(&box);
    return e2eFinish(&root, 60);
}
