/* The intraoral sensor behind its Ethernet box, as a host in plain C meets it: the simulated box runs as
 * a program of its own; the host selects the device, captures, checks every pixel against the box's
 * pattern, saves the image and reads it back.
 *   e2e_wenda SIM_WENDA_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/Vexil.h"
#include "e2eHost.h"
#include "wenda/wendaPattern.h"

enum { W = 572, H = 416 }; /* mode 0 */

static unsigned short* expectedImage(void)
{
    unsigned short* px = (unsigned short*)malloc(sizeof *px * W * H);
    int x, y;
    for (y = 0; px && y < H; ++y)
        for (x = 0; x < W; ++x)
            px[y * W + x] = wendaSimPixel(x, y, 0);
    return px;
}

int main(int argc, char** argv)
{
    struct SimProcess box = {-1, -1, -1};
    struct E2eRoot root;
    const char* args[] = {NULL, NULL};
    char line[512], saved[600];
    short dev, w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0, value = 0;
    unsigned short *got = NULL, *want = NULL, *back = NULL;
    int bw = 0, bh = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: e2e_wenda SIM_WENDA_MAIN\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    args[0] = argv[1];
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    E2E_REQUIRE(simStart(&box, args));
    if (!E2E_CHECK(simConfigLine(&box, "WendaEthernetConfig.txt", line, sizeof line - 1, 10.0))) {
        simEnd(&box, 5.0);
        return e2eAbort();
    }
    strcat(line, "\n");
    E2E_CHECK(e2eWriteFile(root.config, "WendaEthernetConfig.txt", line));

    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    dev = e2eFindDevice("Varnholt WENDA2 ETHERNET");
    E2E_CHECK(dev > 0);
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
    E2E_CHECK_EQ(w, W);
    E2E_CHECK_EQ(h, H);

    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

    got = (unsigned short*)calloc(W * H, sizeof *got);
    want = expectedImage();
    E2E_REQUIRE(got && want);
    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, W, H), VEXIL_OK);
    E2E_CHECK_EQ(e2eFirstDifference(got, want, W, H), -1);

    snprintf(saved, sizeof saved, "%s/wenda.tif", root.images);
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
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
    if (e2eFailures)
        e2ePrintLogTail(&root, 40);
    free(got);
    free(want);
    free(back);
    e2eRootRemove(&root);
    return e2eReport();
}
