/* The current X-ray unit's line-sensor head (ORVEX_HEAD 1 panoramic, 2 cephalometric) as a host in plain C
 * meets it: the simulated unit runs as a program of its own and reports line-sensor heads; the host
 * selects the head's device through the library's table (the unit factory asks the unit, then the
 * line-sensor device connects on its own), captures in the first mode without calibration, checks every
 * pixel against the unit's pattern, saves the image and reads it back.
 *
 * The raw image W x H (the mode's raw size) holds the columns from the right in the order they came, each
 * stored bottom-up, and the host reads it as it is stored: host pixel (x, y) is pattern column
 * W - 1 - x, pixel H - 1 - y of the column; columns the unit did not send stay 0.
 *
 * Then the unit between two captures: its program ended (the next start fails with the link's code and
 * that capture hands out nothing; once a program is back, the capture after completes) or restarted
 * (the next capture completes), without a new selection. The program that comes back listens where the
 * first did and sends fewer columns, so that its image is told from the one before.
 *   e2e_orvexPan SIM_ORVEX_MAIN        e2e_orvexCeph SIM_ORVEX_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/Vexil.h"
#include "e2eHost.h"
#include "orvex/orvexLinePattern.h"

#ifndef ORVEX_HEAD
#define ORVEX_HEAD 1
#endif

/* Columns the unit sends: fewer than the mode's width, so that the unsent ones are checked too; fewer
 * still from a program that comes back. */
enum { COLUMNS = 2400, AGAIN = 2000 };

static unsigned short* expectedImage(int w, int h, int columns)
{
    unsigned short* px = (unsigned short*)calloc((size_t)w * h, sizeof *px);
    int x, y;
    for (y = 0; px && y < h; ++y)
        for (x = w - columns; x < w; ++x)
            px[(size_t)y * w + x] = orvexLinePixel(w - 1 - x, h - 1 - y, 0);
    return px;
}

/* The program with columns columns per capture; on port when that is not 0. */
static int startUnit(struct SimProcess* unit, const struct E2eRoot* root, const char* sim, const char* columns,
                     int port)
{
    const char* args[] = {sim, "--line-sensor", "--columns", columns, "PassWord", NULL};
    return e2eStartProgram(unit, args, port, root, "OrvexEthernetConfig.txt");
}

/* One capture of the selected head, the program's first, from a unit sending columns columns; its image
 * against the pattern, saved as name and read back. */
static void capture(const struct E2eRoot* root, int w, int h, int columns, const char* name)
{
    unsigned short* got = (unsigned short*)calloc((size_t)w * h, sizeof *got);
    unsigned short* want = expectedImage(w, h, columns);
    char saved[600];

    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    if (E2E_CHECK(got && want)) {
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, (short)w, (short)h), VEXIL_OK);
        E2E_CHECK_EQ(e2eFirstDifference(got, want, w, h), -1);

        snprintf(saved, sizeof saved, "%s/%s", root->images, name);
        e2eExpectSavedImage(saved, want, w, h);
    }
    free(got);
    free(want);
}

int main(int argc, char** argv)
{
    /* What the unit does between two captures. */
    enum Between { NONE, ENDED, RESTARTED };
    static const enum Between rows[] = {NONE, ENDED, RESTARTED};
    static const char* const rowNames[] = {"one capture", "ended between two captures",
                                           "restarted between two captures"};
    const int head = ORVEX_HEAD;
    struct SimProcess unit = {-1, -1, -1};
    struct E2eRoot root;
    char cwd[600], columns[16], again[16];
    short dev, w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0;
    const int W = orvexLineRawWidth(head, 4), H = orvexLineCcds(head) * orvexLineCcdPixels(4);
    size_t i;
    int port;

    if (argc != 2) {
        fprintf(stderr, "usage: e2e_orvex%s SIM_ORVEX_MAIN\n", head == 2 ? "Ceph" : "Pan");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    snprintf(columns, sizeof columns, "%d", COLUMNS);
    snprintf(again, sizeof again, "%d", AGAIN);
    E2E_REQUIRE(getcwd(cwd, sizeof cwd) != NULL);
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    /* An uncalibrated capture leaves the sensor's bad-row list in the current directory. */
    E2E_REQUIRE(chdir(root.dir) == 0);

    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        e2eNote("%s", rowNames[i]);
        if (!startUnit(&unit, &root, argv[1], columns, 0))
            break;
        port = e2eConfiguredPort(&root, "OrvexEthernetConfig.txt");
        E2E_CHECK(port > 0);
        E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
        dev = e2eFindDevice(head == 2 ? "Varnholt Orvex Ceph" : "Varnholt Orvex Pan");
        E2E_CHECK(dev > 0);
        E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
        E2E_CHECK_EQ(VEXIL_inquire_image(0, 0, 0, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
        E2E_CHECK_EQ(w, W);
        E2E_CHECK_EQ(h, H);
        capture(&root, W, H, COLUMNS, "orvexLine.tif");

        if (rows[i] != NONE) {
            E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
            if (rows[i] == ENDED) {
                const short rc = VEXIL_init_grabbing(0);
                E2E_CHECK_EQ(rc, VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
                e2eExpectFailedCapture(&root, rc, "away.tif", W, H);
            }
            if (!startUnit(&unit, &root, argv[1], again, port))
                break;
            capture(&root, W, H, AGAIN, "back.tif");
        }
        E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
        E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    }
    if (e2eFailures)
        e2ePrintLogTail(&root, 60);
    E2E_CHECK(chdir(cwd) == 0);
    e2eRootRemove(&root);
    return e2eReport();
}
