/* The current X-ray unit's line-sensor head (ORVEX_HEAD 1 panoramic, 2 cephalometric) as a host in plain C
 * meets it: the simulated unit runs as a program of its own and reports line-sensor heads; the host
 * selects the head's device through the library's table (the unit factory asks the unit, then the
 * line-sensor device connects on its own), captures in the first mode without calibration, checks every
 * pixel against the unit's pattern, saves the image and reads it back.
 *
 * The raw image W x H (the mode's raw size) holds the columns from the right in the order they came, each
 * stored bottom-up, and the host reads it as it is stored: host pixel (x, y) is pattern column
 * W - 1 - x, pixel H - 1 - y of the column; columns the unit did not send stay 0.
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

/* Columns the unit sends: fewer than the mode's width, so that the unsent ones are checked too. */
enum { COLUMNS = 2400 };

static unsigned short* expectedImage(int w, int h)
{
    unsigned short* px = (unsigned short*)calloc((size_t)w * h, sizeof *px);
    int x, y;
    for (y = 0; px && y < h; ++y)
        for (x = w - COLUMNS; x < w; ++x)
            px[(size_t)y * w + x] = orvexLinePixel(w - 1 - x, h - 1 - y, 0);
    return px;
}

int main(int argc, char** argv)
{
    const int head = ORVEX_HEAD;
    struct SimProcess unit = {-1, -1, -1};
    struct E2eRoot root;
    const char* args[] = {NULL, "--line-sensor", "--columns", "2400", "PassWord", NULL};
    char saved[600], cwd[600];
    short dev, w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0, value = 0;
    unsigned short *got = NULL, *want = NULL, *back = NULL;
    int bw = 0, bh = 0;
    const int W = orvexLineRawWidth(head, 4), H = orvexLineCcds(head) * orvexLineCcdPixels(4);

    if (argc != 2) {
        fprintf(stderr, "usage: e2e_orvex%s SIM_ORVEX_MAIN\n", head == 2 ? "Ceph" : "Pan");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    args[0] = argv[1];
    E2E_REQUIRE(getcwd(cwd, sizeof cwd) != NULL);
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    E2E_REQUIRE(simStart(&unit, args));
    /* An uncalibrated capture leaves the sensor's bad-row list in the current directory. */
    E2E_REQUIRE(chdir(root.dir) == 0);
    if (!e2eConfigFromProgram(&unit, &root, "OrvexEthernetConfig.txt")) {
        simEnd(&unit, 5.0);
        return e2eAbort();
    }

    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    dev = e2eFindDevice(head == 2 ? "Varnholt Orvex Ceph" : "Varnholt Orvex Pan");
    E2E_CHECK(dev > 0);
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_inquire_image(0, 0, 0, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
    E2E_CHECK_EQ(w, W);
    E2E_CHECK_EQ(h, H);

    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

    got = (unsigned short*)calloc((size_t)W * H, sizeof *got);
    want = expectedImage(W, H);
    E2E_REQUIRE(got && want);
    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, (short)W, (short)H), VEXIL_OK);
    E2E_CHECK_EQ(e2eFirstDifference(got, want, W, H), -1);

    snprintf(saved, sizeof saved, "%s/orvexLine.tif", root.images);
    E2E_CHECK_EQ(VEXIL_save_image(saved, &value, 4), VEXIL_OK);
    back = e2eReadTiff16(saved, &bw, &bh);
    E2E_CHECK(back != NULL);
    if (back) {
        E2E_CHECK_EQ(bw, W);
        E2E_CHECK_EQ(bh, H);
        if (bw == W && bh == H)
            E2E_CHECK_EQ(e2eFirstDifference(back, want, W, H), -1);
    }

    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    if (e2eFailures)
        e2ePrintLogTail(&root, 60);
    free(got);
    free(want);
    free(back);
    E2E_CHECK(chdir(cwd) == 0);
    e2eRootRemove(&root);
    return e2eReport();
}
