/* The control box on its USB modem, as a plain C host meets it: the simulated box runs as a program of
 * its own on a pty, registered as a virtual serial port with the box's ids in a folder that
 * PLAT_SERIAL_VIRTUAL names. CB_MODE "capture": an uncalibrated capture over the modem's framing, every
 * pixel checked against the pattern; then, the host idle and the device selected throughout, the modem
 * is replugged (a new program, a new pty: the next capture gives its first frame), unplugged (the
 * start answers USB's no-connection code 703 at once, so do the status and the finish, and no image is
 * handed out or saved) and plugged in again (the next capture completes). The modem link's fault
 * rows, inside a frame the box sends slowly
 * (a pause after every 8 KiB):
 *   cut        the modem hangs up inside the frame: the status shows USB's no-connection code 703 at
 *              once, finish gives it within 2 s; without a new selection the next capture connects
 *              afresh to the box's new pty (its frame is cut again, 703), and once a box without the
 *              fault takes the modem's place the one after completes with the pattern
 *   silent     the box falls silent inside the frame (and answers nothing more): finish within 2 s
 *              with 6; against a second such box the status shows 703 once the frame's reads have
 *              waited their limits (10 s without a byte, twice, then [DALLOW] DataRxTimeout, 2 s
 *              here), every poll within 1 s meanwhile, and finish gives it within 2 s
 *   stopped    the program is stopped (SIGSTOP): finish within 2 s with 6 (a frame cut short)
 *   ignorestop the box ignores the break and goes on sending: finish within 2 s with 6, unselection
 *              within 2 s
 *   garbage    noise replaces the frame from a byte on: the modem's blocks carry no check, so the
 *              capture finishes with 1; the pixels sent before are the pattern's
 *   handshake  the box never answers: the capture's start gives 2 (no box) once the modem probe's
 *              nine status questions went unanswered (0.4 s each), with a margin, and so do the
 *              status and the finish (no image)
 * with every status poll within 1 s, no image after a failed capture (24) and exit within 2 s.
 *   e2e_controlboxModem... SIM_CONTROLBOX_MAIN */
#define _XOPEN_SOURCE 700
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controlboxHost.h"

#ifndef CB_MODE
#define CB_MODE "capture"
#endif

static int is(const char* row) { return strcmp(CB_MODE, row) == 0; }

/* Binds the box's socket port 39002 without listening, so that the link search's socket probe, which
 * comes after the modem's, is refused at once whatever else runs here; -1 when something holds it. */
static int holdBoxPort(void)
{
    struct sockaddr_in a;
    const int one = 1;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(39002);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        bind(fd, (struct sockaddr*)&a, sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

/* Starts the box with args and points the library at its pty: 1 when it runs and is registered. */
static int startBox(struct SimProcess* box, const char* const* args)
{
    char line[512];
    if (simStart(box, args) && simConfigLine(box, "environment", line, sizeof line, 10.0) &&
        strncmp(line, "PLAT_SERIAL_VIRTUAL=", 20) == 0 && setenv("PLAT_SERIAL_VIRTUAL", line + 20, 1) == 0)
        return 1;
    simEnd(box, 5.0);
    return 0;
}

/* A capture against the silent box that the host leaves to the library: its final status, its time
 * and the finish. */
static void silentToTheEnd(const struct E2eRoot* root, const char* const* args)
{
    struct SimProcess box = {-1, -1, -1};
    double took = 0, worst = 0;
    short rc;
    unsigned short px[4];
    if (!E2E_CHECK(startBox(&box, args)))
        return;
    E2E_CHECK_EQ(cbSelect(root), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK(cbWaitInsideFrame(&box, 0, &worst));
    /* The silence begins behind the frame's second pause (1.4 s); the block's rest and the next
     * header wait 10 s each, the frame then DataRxTimeout (2 s), and the next poll pass ends it. */
    E2E_TIMED(took, rc = cbPollFinal(40.0, &worst));
    E2E_CHECK_EQ(rc, VEXIL_SENSOR_CONNECT_ERROR);
    e2eNote("silent modem in the status after %.2f s", took);
    E2E_CHECK(took < 28.0);
    E2E_CHECK(worst < 1.0);
    E2E_TIMED(took, rc = VEXIL_finish_grabbing());
    E2E_CHECK_EQ(rc, VEXIL_SENSOR_CONNECT_ERROR);
    E2E_CHECK(took < 2.0);
    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)px, 16, 1, 0, 0, 4, 1), VEXIL_NO_IMAGE_DATA);
    E2E_TIMED(took, rc = VEXIL_exit());
    E2E_CHECK_EQ(rc, VEXIL_OK);
    E2E_CHECK(took < 2.0);
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
}

int main(int argc, char** argv)
{
    struct SimProcess box = {-1, -1, -1};
    struct E2eRoot root;
    char serial[400], line[512];
    const char* args[20] = {NULL, "--pty", "--serial-dir", serial, "--width", "160", "--height", "120",
                            "--expose-after", "300"};
    int n = 10, port = -1;
    double took = 0, worst = 0;
    short rc;
    unsigned short px[4];

    if (argc != 2) {
        fprintf(stderr, "usage: %s SIM_CONTROLBOX_MAIN\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    args[0] = argv[1];
    n = cbFaultArgs(CB_MODE, args, n);
    if (!is("capture") && !is("handshake")) {
        args[n++] = "--pause-every";
        args[n++] = "8";
        args[n++] = "--pause-ms";
        args[n++] = "700";
    }
    args[n] = NULL;
    if (is("handshake") && (port = holdBoxPort()) < 0) {
        e2eNote("The box's port is held by something else: skipped.");
        return E2E_SKIPPED;
    }
    E2E_REQUIRE(e2eRootCreate(&root, is("silent") ? "[DALLOW]\nDEzBinning = 0\nDataRxTimeout = 2000\n"
                                                   : "[DALLOW]\nDEzBinning = 0\n"));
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
    E2E_TIMED(took, rc = cbSelect(&root));
    E2E_CHECK_EQ(rc, VEXIL_OK);
    E2E_CHECK(took < 1.0);

    if (is("capture")) {
        cbCaptureAndCheck(&root, 0);
        /* Replugged while the host is idle: a new modem (a new pty) in its place. */
        E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
        if (E2E_CHECK(startBox(&box, args)))
            cbCaptureAndCheck(&root, 0);
        /* Unplugged: the start answers USB's no-connection code; plugged in again, the next capture
         * completes. */
        E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
        cbExpectStartWithoutBox(&root, VEXIL_SENSOR_CONNECT_ERROR);
        if (E2E_CHECK(startBox(&box, args)))
            cbCaptureAndCheck(&root, 0);
    } else if (is("handshake")) {
        E2E_TIMED(took, rc = VEXIL_init_grabbing(0));
        E2E_CHECK_EQ(rc, VEXIL_DEV_NOT_PRESENT);
        e2eNote("start against a silent modem: %.2f s", took);
        E2E_CHECK(took < 7.0);
        cbExpectFailedStart(&root, VEXIL_DEV_NOT_PRESENT);
    } else if (is("garbage")) {
        E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        E2E_CHECK_EQ(cbPollFinal(40.0, &worst), VEXIL_OK);
        E2E_CHECK(worst < 1.0);
        E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
        /* Row 0 holds the first columns' first pixels: sent before the noise. */
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)px, 16, 1, 0, 0, 4, 1), VEXIL_OK);
        E2E_CHECK_EQ(px[3], controlboxSimPixel(3, 0, 0));
        /* The last column's last pixels came after the noise began. */
        E2E_CHECK(cbLastPixelsDiffer(0));
    } else {
        E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        E2E_CHECK(cbWaitInsideFrame(&box, 0, &worst));
        if (is("cut")) {
            E2E_TIMED(took, rc = cbPollFinal(5.0, &worst));
            E2E_CHECK_EQ(rc, VEXIL_SENSOR_CONNECT_ERROR);
            e2eNote("lost modem in the status after %.2f s", took);
            E2E_CHECK(took < 3.0);
            E2E_TIMED(took, rc = VEXIL_finish_grabbing());
            E2E_CHECK_EQ(rc, VEXIL_SENSOR_CONNECT_ERROR);
        } else {
            if (is("stopped"))
                simSuspend(&box);
            /* The silence begins after 20000 bytes, behind the frame's second pause. */
            E2E_CHECK_EQ(cbPollFinal(is("silent") ? 2.5 : 1.2, &worst), VEXIL_GRAB_BUSY);
            E2E_TIMED(took, rc = VEXIL_finish_grabbing());
            E2E_CHECK_EQ(rc, VEXIL_TRANSFER_ERROR);
        }
        cbExpectFailedFinish(took, worst);
        if (is("ignorestop")) {
            E2E_TIMED(took, rc = VEXIL_select_device(-1));
            E2E_CHECK(took < 2.0);
        }
        if (is("cut")) {
            /* Without a new selection the next capture connects afresh, to the box's new modem, whose
             * frame the fault cuts again. */
            E2E_CHECK(simReadLine(&box, line, sizeof line, 5.0) && strncmp(line, "The USB modem hung up", 21) == 0);
            E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
            E2E_CHECK(cbWaitInsideFrame(&box, 1, &worst));
            E2E_CHECK_EQ(cbPollFinal(5.0, &worst), VEXIL_SENSOR_CONNECT_ERROR);
            E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_SENSOR_CONNECT_ERROR);
            /* A box without the fault in its place: the capture after the cut completes. */
            E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
            args[10] = NULL;
            if (E2E_CHECK(startBox(&box, args)))
                cbCaptureAndCheck(&root, 0);
        }
    }
    E2E_TIMED(took, rc = VEXIL_exit());
    E2E_CHECK_EQ(rc, VEXIL_OK);
    E2E_CHECK(took < 2.0);
    if (is("stopped"))
        simResume(&box);
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
    if (is("silent"))
        silentToTheEnd(&root, args);
    if (port >= 0)
        close(port);
    return e2eFinish(&root, 80);
}
