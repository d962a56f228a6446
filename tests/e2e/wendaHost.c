/* The intraoral sensor behind its Ethernet box, as a host in plain C meets it: the simulated box runs as
 * a program of its own (mode 1, a serial number and exposure values of its options); the host selects
 * the device, captures twice, checks every pixel of each raw image against the box's pattern for that
 * capture's number (a raw grab hands frame 0 over as it came), the values the box reported, saves the
 * image and reads it back. A third run of the box answers "SENSOR BUSY": the grab ends with 29 and
 * hands out no image.
 *   e2e_wenda SIM_WENDA_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "core/Vexil.h"
#include "e2eHost.h"
#include "wenda/wendaPattern.h"

enum { W = 924, H = 528 }; /* mode 1 */

static unsigned short* expectedImage(int capture)
{
    unsigned short* px = (unsigned short*)malloc(sizeof *px * W * H);
    int x, y;
    for (y = 0; px && y < H; ++y)
        for (x = 0; x < W; ++x)
            px[y * W + x] = wendaSimPixel(x, y, 0, capture);
    return px;
}

/* Starts the box with its options; writes its line into the configuration. */
static int startBox(struct SimProcess* box, const struct E2eRoot* root, const char* const* args)
{
    char line[512];
    if (!E2E_CHECK(simStart(box, args)))
        return 0;
    if (!E2E_CHECK(simConfigLine(box, "WendaEthernetConfig.txt", line, sizeof line - 1, 10.0)))
        return 0;
    strcat(line, "\n");
    return E2E_CHECK(e2eWriteFile(root->config, "WendaEthernetConfig.txt", line));
}

static void capture(int number, const char* saved)
{
    unsigned short *got = (unsigned short*)calloc(W * H, sizeof *got), *want = expectedImage(number), *back;
    short value = 0;
    int bw = 0, bh = 0;
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    if (E2E_CHECK(got && want)) {
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, W, H), VEXIL_OK);
        E2E_CHECK_EQ(e2eFirstDifference(got, want, W, H), -1);
        E2E_CHECK_EQ(VEXIL_save_image(saved, &value, 4), VEXIL_OK);
        back = e2eReadTiff16(saved, &bw, &bh);
        if (E2E_CHECK(back != NULL)) {
            E2E_CHECK_EQ(bw, W);
            E2E_CHECK_EQ(bh, H);
            if (bw == W && bh == H)
                E2E_CHECK_EQ(e2eFirstDifference(back, want, W, H), -1);
        }
        free(back);
    }
    free(got);
    free(want);
}

int main(int argc, char** argv)
{
    struct SimProcess box = {-1, -1, -1};
    struct E2eRoot root;
    char saved[600];
    short dev, w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0;
    double v = 0;
    wchar_t serial[32];

    if (argc != 2) {
        fprintf(stderr, "usage: e2e_wenda SIM_WENDA_MAIN\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    {
        const char* args[] = {argv[1], "--mode", "1", "--serial", "4321", "--kv", "65", "--ma", "7", "--time-ms", "250",
                              NULL};
        E2E_REQUIRE(e2eRootCreate(&root, NULL));
        if (!startBox(&box, &root, args)) {
            simEnd(&box, 5.0);
            return e2eAbort();
        }
    }

    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    dev = e2eFindDevice("Varnholt WENDA2 ETHERNET");
    E2E_CHECK(dev > 0);
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_inquire_image(1, 0, 0, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
    E2E_CHECK_EQ(w, W);
    E2E_CHECK_EQ(h, H);

    snprintf(saved, sizeof saved, "%s/wenda0.tif", root.images);
    capture(0, saved);
    E2E_CHECK_EQ(VEXIL_get_Dparam(100, &v), VEXIL_OK);
    E2E_CHECK_EQ((long)v, 65);
    E2E_CHECK_EQ(VEXIL_get_Dparam(101, &v), VEXIL_OK);
    E2E_CHECK_EQ((long)v, 7);
    E2E_CHECK_EQ(VEXIL_get_Dparam(102, &v), VEXIL_OK);
    E2E_CHECK_EQ((long)(v * 1000 + 0.5), 250); /* seconds */
    E2E_CHECK_EQ(VEXIL_get_Sparam(500, serial, 32), VEXIL_OK);
    E2E_CHECK(wcscmp(serial, L"4321") == 0);
    snprintf(saved, sizeof saved, "%s/wenda1.tif", root.images);
    capture(1, saved);

    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);

    /* A box whose sensor is busy: 29 in the status and at the finish, and no image. */
    {
        const char* args[] = {argv[1], "--sensor-busy", NULL};
        if (!startBox(&box, &root, args)) {
            simEnd(&box, 5.0);
            return e2eAbort();
        }
    }
    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    dev = e2eFindDevice("Varnholt WENDA2 ETHERNET");
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, NULL), VEXIL_XRAY_BUSY);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_XRAY_BUSY);
    e2eExpectNoImage(&root, "busy.tif", 572, 416);
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);

    if (e2eFailures)
        e2ePrintLogTail(&root, 40);
    e2eRootRemove(&root);
    return e2eReport();
}
