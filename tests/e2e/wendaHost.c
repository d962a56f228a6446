/* The intraoral sensor behind its Ethernet box, as a host in plain C meets it: the simulated box runs as
 * a program of its own (mode 1, a serial number and exposure values of its options); the host selects
 * the device, captures twice, checks every pixel of each raw image against the box's pattern for that
 * capture's number (a raw grab hands frame 0 over as it came), the values the box reported, saves the
 * image and reads it back. A third run of the box answers "SENSOR BUSY": the grab ends with 29 and
 * hands out no image. Then the box restarts, ends and comes back while the host is idle between
 * captures, without a new selection: each capture's start meets the box as it is then.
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

/* Writes the box's line into the configuration. */
static int configureBox(const struct E2eRoot* root, const char* line)
{
    char text[520];
    snprintf(text, sizeof text, "%s\n", line);
    return E2E_CHECK(e2eWriteFile(root->config, "WendaEthernetConfig.txt", text));
}

/* Starts the box with its options; writes its line into the configuration. */
static int startBox(struct SimProcess* box, const struct E2eRoot* root, const char* const* args)
{
    char line[512];
    if (!E2E_CHECK(simStart(box, args)))
        return 0;
    if (!E2E_CHECK(simConfigLine(box, "WendaEthernetConfig.txt", line, sizeof line, 10.0)))
        return 0;
    return configureBox(root, line);
}

static void capture(int number, const char* saved)
{
    unsigned short *got = (unsigned short*)calloc(W * H, sizeof *got), *want = expectedImage(number);
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    if (E2E_CHECK(got && want)) {
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, W, H), VEXIL_OK);
        E2E_CHECK_EQ(e2eFirstDifference(got, want, W, H), -1);
        e2eExpectSavedImage(saved, want, W, H);
    }
    free(got);
    free(want);
}

/* A capture whose start found the box away: its start and then the status and the finish answer the
 * link's code (never a capture under way or done), no image is handed out and no file written. The
 * start waits for no reply: the box's port refuses at once. */
static void captureWithTheBoxAway(const struct E2eRoot* root, const char* name)
{
    double took = 0;
    short rc = 0, progress = 0;
    E2E_TIMED(took, rc = VEXIL_init_grabbing(0));
    E2E_CHECK_EQ(rc, VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
    E2E_CHECK(took < 5.0);
    E2E_CHECK_EQ(VEXIL_get_device_status(&progress), VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
    e2eExpectNoImage(root, name, W, H);
}

/* The box restarted, ended, and came back between captures, the device selected once: every box
 * numbers its captures from 0, so a capture's pattern tells which box served it. */
static void betweenCaptures(const char* program, const struct E2eRoot* root)
{
    struct SimProcess box = {-1, -1, -1};
    const char* args[] = {program, "--mode", "1", NULL};
    const char* colon;
    char line[512], port[16], saved[600];
    short dev;

    if (!E2E_CHECK(simStart(&box, args)) ||
        !E2E_CHECK(simConfigLine(&box, "WendaEthernetConfig.txt", line, sizeof line, 10.0)) ||
        !configureBox(root, line) || !E2E_CHECK((colon = strrchr(line, ':')) != NULL)) {
        simEnd(&box, 5.0);
        return;
    }
    snprintf(port, sizeof port, "%d", atoi(colon + 1));
    E2E_CHECK_EQ(e2eInitialize(root), VEXIL_OK);
    dev = e2eFindDevice("Varnholt WENDA2 ETHERNET");
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
    snprintf(saved, sizeof saved, "%s/first.tif", root->images);
    capture(0, saved);

    /* Restarted at its address while the host kept its link: the next capture is the new box's first. */
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
    {
        const char* again[] = {program, "--mode", "1", "--port", port, NULL};
        char same[512];
        E2E_CHECK(simStart(&box, again));
        if (simConfigLine(&box, "WendaEthernetConfig.txt", same, sizeof same, 10.0)) {
            E2E_CHECK(strcmp(same, line) == 0);
            snprintf(saved, sizeof saved, "%s/restarted.tif", root->images);
            capture(0, saved);
        } else if (E2E_CHECK_EQ(simEnd(&box, 5.0), 3)) {
            /* Something else took the port meanwhile: this part cannot run here. */
            e2eNote("The box's port was taken before its restart: its restart not checked.");
        }
    }

    /* Ended: the start fails with the link's code, also a second one while the box is still away. */
    if (box.pid > 0)
        E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
    captureWithTheBoxAway(root, "away.tif");
    captureWithTheBoxAway(root, "stillAway.tif");

    /* Back on another port, its line in the configuration: the first capture after its return. */
    if (startBox(&box, root, args)) {
        snprintf(saved, sizeof saved, "%s/back.tif", root->images);
        capture(0, saved);
    }
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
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

    betweenCaptures(argv[1], &root);

    return e2eFinish(&root, 40);
}
