/* The flat panel's live cephalometric capture, as a host in plain C meets it: the simulated unit
 * (carrying the flat-panel ceph) and the simulated panel run as programs of their own and play the
 * capture by themselves; the host selects the unit's ceph device through the library's table, captures
 * unprocessed (grab type 0), checks every pixel of the image and of each raw frame against the panel's
 * pattern, saves the image and reads it back.
 *
 * What reaches the host: the exposed frame (the panel's last, number FRAMES - 1) as the library keeps
 * every frame, mirrored top to bottom, with the frame's number in the last pixel of its last row; the
 * saved image is that image inverted about 4095 (the pattern stays within 12 bits, and this capture's
 * metadata asks for no burnt-in letter). Both are checked exactly.
 *
 * The panel's stream is paced, and the host finishes once the exposed frames have begun to come: the
 * finish is refused (112, keep polling), and until the capture has its image neither get nor save
 * image gives one (24, no file written).
 *
 * Then the unit or the panel between two captures. A selection of the panel captures once: a second
 * start on it fails, and that capture hands out nothing of the one before; the host selects the device
 * again for its next capture. When the unit's or the panel's program ended, that selection or capture
 * fails with a code and hands out nothing, and once a program is back the next one completes; when it
 * restarted, the next capture completes. A panel that comes back listens where the first did and plays
 * one frame less, so that its image is told from the one before; behind a unit that comes back, the
 * same panel plays a later capture of its own.
 *
 * And the unit between a selection and its capture's start (a host that selects when the patient is
 * chosen and exposes later): its link, found closed at the start, is opened again. When the unit's
 * program restarted the capture completes without a new selection; when it ended the start answers 1
 * and the capture fails with a code, handing out nothing of the capture before. Each such row is a run
 * of its own.
 *   e2e_quarn SIM_ORVEX_MAIN SIM_QUARN_MAIN [ROW]
 *                                  (ROW: unitEnded, unitRestarted, panelEnded, panelRestarted,
 *                                   unitEndedSinceSelection, unitRestartedSinceSelection) */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/Vexil.h"
#include "e2eHost.h"
#include "quarn/quarnPattern.h"

enum { W = 320, H = 240, FRAMES = 4 };

/* Frame number frame of the panel's capture number capture as the library keeps it. */
static unsigned short* expectedCaptureFrame(int frame, int capture)
{
    unsigned short* px = (unsigned short*)malloc(sizeof *px * W * H);
    int x, y;
    for (y = 0; px && y < H; ++y)
        for (x = 0; x < W; ++x)
            px[y * W + x] = quarnSimPixel(x, H - 1 - y, frame, capture);
    if (px)
        px[W * H - 1] = (unsigned short)frame;
    return px;
}

static unsigned short* expectedFrame(int frame) { return expectedCaptureFrame(frame, 0); }

/* Which program ends between two captures, and what it does. */
enum Program { UNIT, PANEL };
enum Between { ENDED, RESTARTED };

struct BetweenRow {
    const char* name;
    enum Program program;
    enum Between event;
    int sinceSelection; /* after the next capture's selection rather than before it */
};

static const struct BetweenRow BETWEEN[] = {
    {"unitEnded", UNIT, ENDED, 0},
    {"unitRestarted", UNIT, RESTARTED, 0},
    {"panelEnded", PANEL, ENDED, 0},
    {"panelRestarted", PANEL, RESTARTED, 0},
    {"unitEndedSinceSelection", UNIT, ENDED, 1},
    {"unitRestartedSinceSelection", UNIT, RESTARTED, 1},
};

/* The panel with frames frames a capture, unpaced; on port when that is not 0. Its port, 0 when it did
 * not come up. */
static int startPanel(struct SimProcess* panel, const char* sim, const char* frames, int port)
{
    const char* args[] = {sim, "--width", "320", "--height", "240", "--frames",
                          frames, "--exposure-ms", "100", NULL};
    return e2eStartForPort(panel, args, port, "vexil.ini [QUARN]", '=');
}

static int startUnit(struct SimProcess* unit, const struct E2eRoot* root, const char* sim, int port)
{
    const char* args[] = {sim, "--flat-panel", "PassWord", NULL};
    return e2eStartProgram(unit, args, port, root, "OrvexEthernetConfig.txt");
}

/* A whole unprocessed capture; its image is the exposed frame (frames - 1) of the panel's capture
 * number capture. */
static void captureWhole(int frames, int capture)
{
    unsigned short* got = (unsigned short*)calloc(W * H, sizeof *got);
    unsigned short* want = expectedCaptureFrame(frames - 1, capture);
    short progress = 0;
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(60.0, &progress), VEXIL_OK);
    E2E_CHECK_EQ(progress, W);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    if (E2E_CHECK(got && want)) {
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, W, H), VEXIL_OK);
        E2E_CHECK_EQ(e2eFirstDifference(got, want, W, H), -1);
    }
    free(got);
    free(want);
}

/* The next capture on a new selection of the ceph device, when the device is back. */
static void selectAndCapture(enum Program program)
{
    E2E_CHECK_EQ(VEXIL_select_device(e2eFindDevice("Varnholt Orvex Ceph")), VEXIL_OK);
    captureWhole(program == UNIT ? FRAMES : FRAMES - 1, program == UNIT ? 1 : 0);
}

/* The end of a row: the library and both programs end, the root goes; the host's exit status. */
static int endBetween(struct SimProcess* unit, struct SimProcess* panel, struct E2eRoot* root)
{
    double took = 0;
    short rc;
    E2E_TIMED(took, rc = VEXIL_exit());
    E2E_CHECK_EQ(rc, VEXIL_OK);
    E2E_CHECK(took <= 2.0);
    E2E_CHECK_EQ(simEnd(unit, 10.0), 0);
    E2E_CHECK_EQ(simEnd(panel, 10.0), 0);
    return e2eFinish(root, 80);
}

/* The unit's program ends (and comes back on its port, when it restarted) between the selection of
 * the next capture and that capture's start. */
static void sinceSelection(const struct E2eRoot* root, struct SimProcess* unit, const char* unitSim, int unitPort,
                           enum Between event)
{
    unsigned short* got = (unsigned short*)calloc(W * H, sizeof *got);
    unsigned short* want = expectedCaptureFrame(FRAMES - 1, 1);
    char saved[600];
    short rc;
    E2E_CHECK_EQ(VEXIL_select_device(e2eFindDevice("Varnholt Orvex Ceph")), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(unit, 10.0), 0);
    if (event == RESTARTED)
        E2E_CHECK(startUnit(unit, root, unitSim, unitPort));
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    rc = e2eWaitDone(60.0, NULL);
    if (event == RESTARTED && E2E_CHECK(got && want)) {
        E2E_CHECK_EQ(rc, VEXIL_OK);
        E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, W, H), VEXIL_OK);
        E2E_CHECK_EQ(e2eFirstDifference(got, want, W, H), -1);
        snprintf(saved, sizeof saved, "%s/back.tif", root->images);
        E2E_CHECK_EQ(VEXIL_save_image(saved, NULL, 4), VEXIL_OK);
    } else if (event == ENDED) {
        /* Nobody listens where the unit did: its link is not opened again. */
        E2E_CHECK_EQ(rc, VEXIL_XRAY_CONNECT_ERROR);
        e2eExpectFailedCapture(root, rc, "away.tif", W, H);
        if (E2E_CHECK(startUnit(unit, root, unitSim, unitPort)))
            selectAndCapture(UNIT);
    }
    free(got);
    free(want);
}

/* One row of BETWEEN with a root of its own; the host's exit status. */
static int between(const char* unitSim, const char* panelSim, const struct BetweenRow* row)
{
    struct SimProcess unit = {-1, -1, -1}, panel = {-1, -1, -1};
    struct SimProcess* ends = row->program == UNIT ? &unit : &panel;
    struct E2eRoot root;
    char ini[256];
    int panelPort, unitPort, ok = 0;
    short rc;

    panelPort = startPanel(&panel, panelSim, "4", 0);
    if (!panelPort)
        return e2eReport();
    snprintf(ini, sizeof ini, "[QUARN]\nsensorPort = %d\nmsgRetryDelayMs = 0\n", panelPort);
    if (!E2E_CHECK(e2eRootCreate(&root, ini)) || !startUnit(&unit, &root, unitSim, 0)) {
        simEnd(&panel, 5.0);
        return e2eAbort();
    }
    unitPort = e2eConfiguredPort(&root, "OrvexEthernetConfig.txt");
    E2E_CHECK(unitPort > 0);
    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_select_device(e2eFindDevice("Varnholt Orvex Ceph")), VEXIL_OK);
    captureWhole(FRAMES, 0);
    if (row->sinceSelection) {
        sinceSelection(&root, &unit, unitSim, unitPort, row->event);
        return endBetween(&unit, &panel, &root);
    }
    E2E_CHECK_EQ(simEnd(ends, 10.0), 0);

    /* The selection's capture is over: a second start is refused and hands out nothing. */
    rc = VEXIL_init_grabbing(0);
    E2E_CHECK_EQ(rc, VEXIL_OPERATION_FAILED);
    e2eExpectFailedCapture(&root, rc, "again.tif", W, H);

    /* A selection sets the factory aside: the host inquires again before each new one. */
    if (row->event == ENDED && row->program == UNIT) {
        E2E_CHECK_EQ(VEXIL_select_device(e2eFindDevice("Varnholt Orvex Ceph")), VEXIL_XRAY_CONNECT_ERROR);
    } else if (row->event == ENDED) {
        /* The capture's thread meets the panel's link: the start answers 1, the capture fails after. */
        E2E_CHECK_EQ(VEXIL_select_device(e2eFindDevice("Varnholt Orvex Ceph")), VEXIL_OK);
        E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        rc = e2eWaitDone(60.0, NULL);
        E2E_CHECK_EQ(rc, VEXIL_SENSOR_CONNECT_ERROR);
        e2eExpectFailedCapture(&root, rc, "away.tif", W, H);
    }
    if (row->program == UNIT)
        ok = startUnit(&unit, &root, unitSim, unitPort);
    else
        ok = startPanel(&panel, panelSim, "3", panelPort) == panelPort;
    if (E2E_CHECK(ok))
        selectAndCapture(row->program);
    return endBetween(&unit, &panel, &root);
}

int main(int argc, char** argv)
{
    struct SimProcess unit = {-1, -1, -1}, panel = {-1, -1, -1};
    struct E2eRoot root;
    const char* panelArgs[] = {NULL, "--width", "320", "--height", "240", "--frames", "4",
                               "--pause-every", "16", "--pause-ms", "100", NULL};
    const char* unitArgs[] = {NULL, "--flat-panel", "PassWord", NULL};
    char sensorPort[128], ini[256], saved[600];
    short dev, progress = 0, detail = -1;
    int size[2] = {W, H}, highest = -1, i, bw = 0, bh = 0;
    unsigned short *got = NULL, *want = NULL, *back = NULL, *inverted = NULL;
    double t0;

    if (argc == 4) {
        signal(SIGPIPE, SIG_IGN);
        for (i = 0; i < (int)(sizeof BETWEEN / sizeof BETWEEN[0]); ++i)
            if (strcmp(argv[3], BETWEEN[i].name) == 0)
                return between(argv[1], argv[2], &BETWEEN[i]);
    }
    if (argc != 3) {
        fprintf(stderr, "usage: e2e_quarn SIM_ORVEX_MAIN SIM_QUARN_MAIN [ROW]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    panelArgs[0] = argv[2];
    unitArgs[0] = argv[1];
    E2E_REQUIRE(simStart(&panel, panelArgs));
    if (!E2E_CHECK(simConfigLine(&panel, "vexil.ini [QUARN]", sensorPort, sizeof sensorPort, 10.0))) {
        simEnd(&panel, 5.0);
        return 1;
    }
    /* No pause after each of the panel's exchanges (a second by default): the capture takes seconds
     * less. */
    snprintf(ini, sizeof ini, "[QUARN]\n%s\nmsgRetryDelayMs = 0\n", sensorPort);
    E2E_REQUIRE(e2eRootCreate(&root, ini));
    E2E_REQUIRE(simStart(&unit, unitArgs));
    if (!e2eConfigFromProgram(&unit, &root, "OrvexEthernetConfig.txt")) {
        simEnd(&unit, 5.0);
        simEnd(&panel, 5.0);
        return e2eAbort();
    }

    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    dev = e2eFindDevice("Varnholt Orvex Ceph");
    E2E_CHECK(dev > 0);
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);

    got = (unsigned short*)calloc(W * H, sizeof *got);
    E2E_REQUIRE(got);
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    /* Frame 0 is the download test's; frame 1 comes once the exposure runs, two more follow. */
    t0 = simNow();
    while (highest < 1 && simNow() - t0 < 30.0) {
        VEXILVH_get_frame(size, 0, &highest, got);
        simSleepMs(10);
    }
    E2E_CHECK(highest >= 1 && highest < FRAMES - 1);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_GRAB_CANCEL_DISABLED);
    e2eExpectNoImage(&root, "early.tif", W, H);
    E2E_CHECK_EQ(e2eWaitDone(60.0, &progress), VEXIL_OK);
    E2E_CHECK_EQ(progress, W);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

    want = expectedFrame(FRAMES - 1);
    E2E_REQUIRE(want);
    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, W, H), VEXIL_OK);
    E2E_CHECK_EQ(e2eFirstDifference(got, want, W, H), -1);
    free(want);

    /* Each raw frame the library kept is one of the panel's, whole. */
    E2E_CHECK_EQ(VEXILVH_get_frame(size, 0, &highest, got), VEXIL_OK);
    E2E_CHECK(highest >= 0);
    for (i = 0; i <= highest; ++i) {
        int frame;
        if (!E2E_CHECK_EQ(VEXILVH_get_frame(size, i, &highest, got), VEXIL_OK))
            continue;
        frame = got[W * H - 1];
        E2E_CHECK(frame >= 0 && frame < FRAMES);
        want = expectedFrame(frame);
        E2E_REQUIRE(want);
        E2E_CHECK_EQ(e2eFirstDifference(got, want, W, H), -1);
        free(want);
    }

    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, W, H), VEXIL_OK);
    snprintf(saved, sizeof saved, "%s/ceph.tif", root.images);
    E2E_CHECK_EQ(VEXIL_save_image(saved, &detail, 4), VEXIL_OK);
    back = e2eReadTiff16(saved, &bw, &bh);
    inverted = (unsigned short*)calloc(W * H, sizeof *inverted);
    E2E_REQUIRE(inverted);
    for (i = 0; i < W * H; ++i)
        inverted[i] = (unsigned short)(4095 - got[i]);
    if (E2E_CHECK(back != NULL)) {
        E2E_CHECK_EQ(bw, W);
        E2E_CHECK_EQ(bh, H);
        if (bw == W && bh == H)
            E2E_CHECK_EQ(e2eFirstDifference(back, inverted, W, H), -1);
    }

    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    E2E_CHECK_EQ(simEnd(&panel, 10.0), 0);
    if (e2eFailures)
        e2ePrintLogTail(&root, 80);
    free(got);
    free(back);
    free(inverted);
    e2eRootRemove(&root);
    return e2eReport();
}
