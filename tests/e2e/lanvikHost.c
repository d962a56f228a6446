/* The older X-ray unit behind its Ethernet box, both heads, as a host in plain C meets it: the simulated
 * unit runs as a program of its own; the host selects the pan head and captures, then the ceph head and
 * captures (the unit's second capture), each raw image checked pixel by pixel against the unit's
 * pattern for that capture's number (lanvikPattern.h: column k at x = width - 1 - k, upside down; the
 * columns the unit did not send are 0), with the exposure values the unit reported; each image is
 * saved and read back. A unit without a ceph arm refuses the ceph head with 2.
 *
 * Then, for each head, the unit between two captures: its program ended (the next start fails with the
 * link's code and that capture hands out nothing; once a program is back, the capture after completes)
 * or restarted (the next capture completes), without a new selection. The program that comes back
 * listens where the first did and sends fewer columns, so that its image is told from the one before.
 * Each such row is a run of its own.
 *   e2e_lanvik SIM_LANVIK_MAIN [ROW]        (ROW: panEnded, panRestarted, cephEnded, cephRestarted) */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/Vexil.h"
#include "e2eHost.h"
#include "lanvik/lanvikPattern.h"

enum { W = 2424, ROWS = 264, COLUMNS = 300 }; /* mode 0: binning 4 */

/* The program with args; on port when that is not 0. */
static int startUnit(struct SimProcess* unit, const struct E2eRoot* root, const char* const* args, int port)
{
    return e2eStartProgram(unit, args, port, root, "LanvikEthernetConfig.txt");
}

/* One raw capture of the selected head with ccds CCDs from a unit sending columns columns; its image
 * against the pattern, saved and read back. */
static void capture(int ccds, int number, int columns, const char* saved)
{
    const int h = ccds * ROWS;
    unsigned short *got = (unsigned short*)calloc((size_t)W * h, sizeof *got);
    unsigned short* want = (unsigned short*)malloc(sizeof *want * (size_t)W * h);
    short iw = 0, ih = 0, xr = 0, yr = 0, bpp = 0, sixth = 0;
    int x, y;
    double v = 0;
    E2E_CHECK_EQ(VEXIL_inquire_image(0, 0, 0, &iw, &ih, &xr, &yr, &bpp, &sixth), VEXIL_OK);
    E2E_CHECK_EQ(iw, W);
    E2E_CHECK_EQ(ih, h);
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    if (!E2E_CHECK(got && want)) {
        free(got);
        free(want);
        return;
    }
    for (y = 0; y < h; ++y)
        for (x = 0; x < W; ++x)
            want[(size_t)y * W + x] = lanvikSimRawPixel(x, y, W, ccds, ROWS, columns, number);
    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, W, (short)h), VEXIL_OK);
    E2E_CHECK_EQ(e2eFirstDifference(got, want, W, h), -1);
    E2E_CHECK_EQ(VEXIL_get_Dparam(100, &v), VEXIL_OK);
    E2E_CHECK_EQ((long)v, 66);
    E2E_CHECK_EQ(VEXIL_get_Dparam(101, &v), VEXIL_OK);
    E2E_CHECK_EQ((long)v, 9);
    E2E_CHECK_EQ(VEXIL_get_Dparam(102, &v), VEXIL_OK);
    E2E_CHECK_EQ((long)(v * 10 + 0.5), 95); /* seconds */
    e2eExpectSavedImage(saved, want, W, h);
    free(got);
    free(want);
}

/* What the unit does between two captures. */
enum Between { ENDED, RESTARTED };

struct BetweenRow {
    const char* name;
    const char* device;
    int ccds;
    enum Between event;
};

static const struct BetweenRow BETWEEN[] = {
    {"panEnded", "Varnholt LANVIK ETH", 4, ENDED},
    {"panRestarted", "Varnholt LANVIK ETH", 4, RESTARTED},
    {"cephEnded", "Varnholt ORVEX ZYREX2/ZYREX3 CE", 8, ENDED},
    {"cephRestarted", "Varnholt ORVEX ZYREX2/ZYREX3 CE", 8, RESTARTED},
};

/* One row of BETWEEN. */
static void between(const char* sim, const struct E2eRoot* root, const struct BetweenRow* row)
{
    /* The program that comes back sends AGAIN columns. */
    enum { AGAIN = 200 };
    const char* first[] = {sim, "--columns", "300", "--kv", "66", "--ma", "9", "--time-tenths", "95", NULL};
    const char* again[] = {sim, "--columns", "200", "--kv", "66", "--ma", "9", "--time-tenths", "95", NULL};
    struct SimProcess unit = {-1, -1, -1};
    char saved[600];
    int port;

    if (!startUnit(&unit, root, first, 0)) {
        simEnd(&unit, 5.0);
        return;
    }
    port = e2eConfiguredPort(root, "LanvikEthernetConfig.txt");
    E2E_CHECK(port > 0);
    E2E_CHECK_EQ(e2eInitialize(root), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_select_device(e2eFindDevice(row->device)), VEXIL_OK);
    snprintf(saved, sizeof saved, "%s/before.tif", root->images);
    capture(row->ccds, 0, COLUMNS, saved);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);

    if (row->event == ENDED) {
        const short rc = VEXIL_init_grabbing(0);
        E2E_CHECK_EQ(rc, VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
        e2eExpectFailedCapture(root, rc, "away.tif", W, row->ccds * ROWS);
    }
    if (!startUnit(&unit, root, again, port)) {
        simEnd(&unit, 5.0);
        return;
    }
    snprintf(saved, sizeof saved, "%s/after.tif", root->images);
    capture(row->ccds, 0, AGAIN, saved);
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
}

int main(int argc, char** argv)
{
    struct SimProcess unit = {-1, -1, -1};
    struct E2eRoot root;
    const struct BetweenRow* row = NULL;
    char saved[600], cwd[1024];
    short pan, ceph;
    size_t i;

    for (i = 0; argc == 3 && i < sizeof BETWEEN / sizeof BETWEEN[0]; ++i)
        if (strcmp(argv[2], BETWEEN[i].name) == 0)
            row = &BETWEEN[i];
    if (argc < 2 || argc > 3 || (argc == 3 && !row)) {
        fprintf(stderr, "usage: e2e_lanvik SIM_LANVIK_MAIN [ROW]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    E2E_REQUIRE(getcwd(cwd, sizeof cwd) != NULL);
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    /* The pan head's raw grab leaves its EEPROM dump in the current folder. */
    E2E_REQUIRE(chdir(root.dir) == 0);
    if (row) {
        between(argv[1], &root, row);
        if (e2eFailures)
            e2ePrintLogTail(&root, 40);
        E2E_CHECK(chdir(cwd) == 0);
        e2eRootRemove(&root);
        return e2eReport();
    }
    {
        const char* args[] = {argv[1], "--columns", "300", "--kv", "66", "--ma", "9", "--time-tenths", "95", NULL};
        if (!startUnit(&unit, &root, args, 0)) {
            simEnd(&unit, 5.0);
            E2E_CHECK(chdir(cwd) == 0);
            return e2eAbort();
        }
    }
    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    pan = e2eFindDevice("Varnholt LANVIK ETH");
    ceph = e2eFindDevice("Varnholt ORVEX ZYREX2/ZYREX3 CE");
    E2E_CHECK(pan > 0 && ceph > 0);

    E2E_CHECK_EQ(VEXIL_select_device(pan), VEXIL_OK);
    snprintf(saved, sizeof saved, "%s/pan0.tif", root.images);
    capture(4, 0, COLUMNS, saved);
    /* Selecting one head set the other's factory aside: a new inquiry offers it again. */
    ceph = e2eFindDevice("Varnholt ORVEX ZYREX2/ZYREX3 CE");
    E2E_CHECK_EQ(VEXIL_select_device(ceph), VEXIL_OK);
    snprintf(saved, sizeof saved, "%s/ceph1.tif", root.images);
    capture(8, 1, COLUMNS, saved);
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);

    /* A unit without the ceph arm. */
    {
        const char* args[] = {argv[1], "--heads", "pan", NULL};
        if (!startUnit(&unit, &root, args, 0)) {
            simEnd(&unit, 5.0);
            E2E_CHECK(chdir(cwd) == 0);
            return e2eAbort();
        }
    }
    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_select_device(e2eFindDevice("Varnholt ORVEX ZYREX2/ZYREX3 CE")), VEXIL_DEV_NOT_PRESENT);
    pan = e2eFindDevice("Varnholt LANVIK ETH");
    E2E_CHECK_EQ(VEXIL_select_device(pan), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);

    if (e2eFailures)
        e2ePrintLogTail(&root, 40);
    E2E_CHECK(chdir(cwd) == 0);
    e2eRootRemove(&root);
    return e2eReport();
}
