/* Runs the steps the control box's end-to-end hosts have in common: start the simulator, select
   the device, capture, poll, and judge how a failure ends. cbStart has to come before cbSelect,
   because it fills the root from which the library is initialised, and a selection has to precede
   captures. Expected pixels come from controlboxSimPixel, the polling helpers add their slowest
   call to the caller's worst, and the failure checks compare such times with fixed limits. The
   macro stands before the includes because the system headers read it when they are first
   included. */
#define _XOPEN_SOURCE 700
#include "controlboxHost.h"

int cbStart(struct SimProcess* box, const char* const* args, struct E2eRoot* root, const char* extraIni)
{
    char line[512];
    char ini[1024];
    if (!simStart(box, args))
        return 0;
    /* One byte of the buffer is held back for the newline appended below. */
    if (!simConfigLine(box, "DallowEthernetConfig.txt", line, sizeof line - 1, 10.0)) {
        /* Exit status 3 from the box is taken as a held port, so the run counts as skipped, not
           failed. */
        if (simEnd(box, 5.0) == 3) {
            e2eNote("The box's port is held by something else: skipped.");
            return E2E_SKIPPED;
        }
        return 0;
    }
    strcat(line, "\n");
    /* extraIni comes last, so its keys still belong to the [DALLOW] section; each needs its own
       newline. */
    snprintf(ini, sizeof ini, "[DALLOW]\nDEzBinning = 0\n%s", extraIni ? extraIni : "");
    if (!e2eRootCreate(root, ini))
        return 0;
    return e2eWriteFile(root->config, "DallowEthernetConfig.txt", line);
}

short cbSelect(const struct E2eRoot* root)
{
    short dev;
    short rc = e2eInitialize(root);
    if (rc != VEXIL_OK)
        return rc;
    dev = e2eFindDevice("Varnholt VHC");
    if (dev <= 0)
        return VEXIL_DEV_NOT_PRESENT;
    return VEXIL_select_device(dev);
}

void cbCaptureAndCheck(const struct E2eRoot* root, int capture)
{
    unsigned short *got = NULL, *want = NULL;
    char saved[600];
    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0;
    int x, y;

    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(40.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
    E2E_CHECK_EQ(w, CB_W);
    E2E_CHECK_EQ(h, CB_H);

    /* Zeroed, so pixels the library leaves unwritten compare as 0 and not as leftover memory. */
    got = (unsigned short*)calloc(CB_W * CB_H, sizeof *got);
    want = (unsigned short*)malloc(sizeof *want * CB_W * CB_H);
    if (!E2E_CHECK(got && want)) {
        free(got);
        free(want);
        return;
    }
    /* Row by row: pixel (3, 2) lands at 2 * 160 + 3 = 323. */
    for (y = 0; y < CB_H; ++y)
        for (x = 0; x < CB_W; ++x)
            want[y * CB_W + x] = controlboxSimPixel(x, y, capture);
    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, CB_W, CB_H), VEXIL_OK);
    E2E_CHECK_EQ(e2eFirstDifference(got, want, CB_W, CB_H), -1);

    snprintf(saved, sizeof saved, "%s/controlbox%d.tif", root->images, capture);
    e2eExpectSavedImage(saved, want, CB_W, CB_H);
    free(got);
    free(want);
}

int cbLastPixelsDiffer(int capture)
{
    unsigned short px[4];
    int i;
    /* Reads columns 156 to 159 of row 119. A failed read returns 0, so a caller expecting noise
       fails too. */
    if (!E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)px, 16, 1, CB_W - 4, CB_H - 1, 4, 1), VEXIL_OK))
        return 0;
    for (i = 0; i < 4; ++i)
        if (px[i] != controlboxSimPixel(CB_W - 4 + i, CB_H - 1, capture))
            return 1;
    return 0;
}

int cbWaitInsideFrame(struct SimProcess* box, int n, double* worst)
{
    char want[64], line[256];
    const double end = simNow() + 20.0;
    snprintf(want, sizeof want, "Frame %d under way.", n);
    /* Each pass polls once and then waits up to 20 ms for a line; lines other than the exact
       wanted text are consumed and dropped. */
    while (simNow() < end) {
        short p = 0;
        double took;
        E2E_TIMED(took, VEXIL_get_device_status(&p));
        /* Only ever raised, so the caller sets it to 0 first and can carry it across several
           waits. */
        if (took > *worst)
            *worst = took;
        if (simReadLine(box, line, sizeof line, 0.02) && strcmp(line, want) == 0) {
            simSleepMs(200);
            return 1;
        }
    }
    return 0;
}

short cbPollFinal(double seconds, double* worst)
{
    const double end = simNow() + seconds;
    short rc = VEXIL_GRAB_NOT_READY;
    /* The status is asked at least once, even with seconds at 0. A frame still running at the
       deadline returns VEXIL_GRAB_BUSY, which callers use to show that a stalled capture has not
       ended yet. */
    do {
        short p = 0;
        double took;
        E2E_TIMED(took, rc = VEXIL_get_device_status(&p));
        if (took > *worst)
            *worst = took;
        if (rc != VEXIL_GRAB_BUSY && rc != VEXIL_GRAB_NOT_READY)
            break;
        simSleepMs(20);
    } while (simNow() < end);
    return rc;
}

/* args needs room for two more entries, and the caller adds the closing NULL: "cut" at n = 10
   fills 10 and 11 and returns 12, "ignorestop" returns 11. */
int cbFaultArgs(const char* row, const char** args, int n)
{
    static const struct {
        const char* row;
        const char* option;
        const char* value;
    } faults[] = {
        {"cut", "--cut-after", "20000"},      {"silent", "--silent-after", "20000"},
        {"garbage", "--garbage-after", "20000"}, {"ignorestop", "--ignore-stop", NULL},
        {"handshake", "--silent-handshake", NULL},
    };
    size_t i;
    for (i = 0; i < sizeof faults / sizeof faults[0]; ++i) {
        if (strcmp(row, faults[i].row) != 0)
            continue;
        args[n++] = faults[i].option;
        if (faults[i].value)
            args[n++] = faults[i].value;
        break;
    }
    return n;
}

void cbExpectFailedFinish(double took, double worst)
{
    unsigned short px[4];
    e2eNote("finish: %.2f s", took);
    E2E_CHECK(took < 2.0);
    E2E_CHECK(worst < 1.0);
    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)px, 16, 1, 0, 0, 4, 1), VEXIL_NO_IMAGE_DATA);
}

void cbExpectFailedStart(const struct E2eRoot* root, short code)
{
    double took = 0;
    short rc, progress = 0;
    E2E_TIMED(took, rc = VEXIL_get_device_status(&progress));
    E2E_CHECK_EQ(rc, code);
    E2E_CHECK(took < 1.0);
    E2E_TIMED(took, rc = VEXIL_finish_grabbing());
    E2E_CHECK_EQ(rc, code);
    E2E_CHECK(took < 2.0);
    e2eExpectNoImage(root, "failed.tif", CB_W, CB_H);
}

void cbExpectStartWithoutBox(const struct E2eRoot* root, short code)
{
    double took = 0;
    short rc;
    E2E_TIMED(took, rc = VEXIL_init_grabbing(0));
    E2E_CHECK_EQ(rc, code);
    e2eNote("start without the box: %.2f s", took);
    E2E_CHECK(took < 2.0);
    cbExpectFailedStart(root, code);
}

void cbExitAfterTheBox(struct SimProcess* box)
{
    double took = 0;
    short rc;
    /* The box has to be gone before the exit is timed, so that the library closes a link whose
       other end has ended. */
    E2E_CHECK_EQ(simEnd(box, 10.0), 0);
    E2E_TIMED(took, rc = VEXIL_exit());
    E2E_CHECK_EQ(rc, VEXIL_OK);
    e2eNote("exit after the box: %.2f s", took);
    E2E_CHECK(took < 2.0);
}
