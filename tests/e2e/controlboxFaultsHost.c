/* The control box's faults as a plain C host meets them, one row per fault (CB_ROW), against the
 * simulated box run as a program of its own on the box's fixed port 39002. Each row captures a small
 * frame that the box sends slowly (a pause after every 8 KiB) and asserts the codes of the exports and
 * how long they took:
 *   cut        the box closes the link inside the frame: the status shows the socket's no-connection
 *              code (32) at once, finish gives it within 2 s; without a new selection the next capture
 *              connects afresh, to a box without the fault in its place, and completes; exit within 2 s
 *   silent     the box falls silent inside the frame and answers nothing more: the status shows 32
 *              once the frame's read has waited its limit ([DALLOW] DataRxTimeout, 2 s here, after
 *              the first block's 5 s), every poll within 1 s meanwhile; finish and exit within 2 s
 *   stopped    the box's program is stopped (SIGSTOP) inside the frame: every poll within 1 s, finish
 *              within 2 s with 6 (a frame cut short), no image (24), exit within 2 s
 *   origstopped the same with the older variant of the device ([DALLOW] OrigUsbEnable) and its socket
 *              link
 *   handshake  the box accepts and never answers: the capture's start gives 2 (no box) within the
 *              greeting's limit (5 s) and a margin, and so do the status and the finish (no image);
 *              selection does not talk to the box
 *   xmlrpcstopped, xmlrpcsilent, xmlrpccut
 *              the box on XML-RPC (the data channel on 39002, the calls on 80), which pushes its frame
 *              unasked: stopped inside the frame, finish gives 6 as on the socket; silent inside the
 *              frame, the status shows the link's 32 once the frame's read has waited its 2 s, and
 *              finish gives it; the data channel cut inside the frame as on the socket
 * (The rows of a box that ignores the break and of noise in the frame run on USB bulk, in
 * controlboxUsbHost.c, where no fixed port keeps them from running beside the others.)
 *   e2e_controlboxFault... SIM_CONTROLBOX_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>

#include "controlboxHost.h"

#ifndef CB_ROW
#define CB_ROW "cut"
#endif

static int onXmlRpc(void) { return strncmp(CB_ROW, "xmlrpc", 6) == 0; }

/* The row's fault, whatever the link. */
static int is(const char* row) { return strcmp(onXmlRpc() ? CB_ROW + 6 : CB_ROW, row) == 0; }

/* The box ended, one without the fault on the same ports in its place, and a capture of its first
 * frame without a new selection. */
static void captureFromAHealthyBox(struct SimProcess* box, const struct E2eRoot* root, const char* sim)
{
    const char* args[16] = {sim, "--box-ports", "--width", "160", "--height", "120", "--expose-after", "300"};
    char line[512];
    if (onXmlRpc())
        args[8] = "--xmlrpc";
    E2E_CHECK_EQ(simEnd(box, 10.0), 0);
    if (E2E_CHECK(simStart(box, args) && simConfigLine(box, "DallowEthernetConfig.txt", line, sizeof line, 10.0)))
        cbCaptureAndCheck(root, 0);
}

int main(int argc, char** argv)
{
    struct SimProcess box = {-1, -1, -1};
    struct E2eRoot root;
    const char* args[16] = {NULL, "--box-ports", "--width", "160", "--height", "120", "--expose-after", "300"};
    int n = 8, started;
    const char* ini = "DataRxTimeout = 2000\n";
    double took = 0, worst = 0;
    short rc;

    if (argc != 2) {
        fprintf(stderr, "usage: %s SIM_CONTROLBOX_MAIN\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    args[0] = argv[1];
    if (onXmlRpc()) {
        args[n++] = "--xmlrpc";
        /* A stopped box is finished well within the frame's read limit (15 s). */
        ini = is("stopped") ? "UseXMLRPC = 1\n" : "DataRxTimeout = 2000\nUseXMLRPC = 1\n";
    } else if (is("origstopped")) {
        ini = "DataRxTimeout = 2000\nOrigUsbEnable = 1\n";
    }
    n = cbFaultArgs(onXmlRpc() ? CB_ROW + 6 : CB_ROW, args, n);
    if (!is("handshake")) {
        args[n++] = "--pause-every";
        args[n++] = "8";
        args[n++] = "--pause-ms";
        args[n++] = "700";
    }
    args[n] = NULL;
    started = cbStart(&box, args, &root, ini);
    if (started == E2E_SKIPPED)
        return E2E_SKIPPED;
    if (!E2E_CHECK(started)) {
        simEnd(&box, 5.0);
        return e2eAbort();
    }
    E2E_TIMED(took, rc = cbSelect(&root));
    E2E_CHECK_EQ(rc, VEXIL_OK);
    E2E_CHECK(took < 1.0);

    if (is("handshake")) {
        E2E_TIMED(took, rc = VEXIL_init_grabbing(0));
        E2E_CHECK_EQ(rc, VEXIL_DEV_NOT_PRESENT);
        e2eNote("start against a silent box: %.2f s", took);
        E2E_CHECK(took < 7.5);
        cbExpectFailedStart(&root, VEXIL_DEV_NOT_PRESENT);
    } else {
        E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        if (is("cut") || is("silent")) {
            /* The frame's read waits 5 s + 2 s at most (a pushed frame 2 s after its last bytes), and
             * the next poll pass ends the capture without asking the box again. */
            E2E_TIMED(took, rc = cbPollFinal(is("cut") ? 8.0 : onXmlRpc() ? 10.0 : 16.0, &worst));
            E2E_CHECK_EQ(rc, 32);
            e2eNote("lost link in the status after %.2f s", took);
            E2E_CHECK(worst < 1.0);
            E2E_TIMED(took, rc = VEXIL_finish_grabbing());
            E2E_CHECK_EQ(rc, 32);
            E2E_CHECK(took < 2.0);
            e2eExpectNoImage(&root, "failed.tif", 16, 1);
            if (is("cut"))
                captureFromAHealthyBox(&box, &root, argv[1]);
        } else {
            E2E_CHECK(cbWaitInsideFrame(&box, 0, &worst));
            if (is("stopped") || is("origstopped"))
                simSuspend(&box);
            worst = 0;
            E2E_CHECK_EQ(cbPollFinal(1.5, &worst), VEXIL_GRAB_BUSY);
            E2E_CHECK(worst < 1.0);
            E2E_TIMED(took, rc = VEXIL_finish_grabbing());
            E2E_CHECK_EQ(rc, VEXIL_TRANSFER_ERROR);
            e2eNote("finish inside the frame: %.2f s", took);
            E2E_CHECK(took < 2.0);
            e2eExpectNoImage(&root, "failed.tif", 16, 1);
            E2E_TIMED(took, rc = VEXIL_select_device(-1));
            E2E_CHECK(took < 2.0);
        }
    }
    E2E_TIMED(took, rc = VEXIL_exit());
    E2E_CHECK_EQ(rc, VEXIL_OK);
    E2E_CHECK(took < 2.0);
    if (is("stopped") || is("origstopped"))
        simResume(&box);
    simEnd(&box, 10.0);
    return e2eFinish(&root, 80);
}
