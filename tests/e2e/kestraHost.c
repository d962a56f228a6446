/* The compact panoramic unit as a host in plain C meets it: the simulated unit runs as a program of its own,
 * once with each sensor; the host selects the device, captures a raw image (VEXIL_init_grabbing(0), the
 * sensor-calibration exposure, which the library hands out as the unit sent it), checks every pixel
 * against the unit's pattern, reads the serial and version the unit reported, saves the image and reads
 * it back.
 *
 * The unit sends its columns from the image's right edge leftwards, each from the bottom row up: the raw
 * image of W x H holds kestraSimPixel(x, y, 0) at column W - 1 - x, row H - 1 - y for the first COLUMNS
 * columns, and 0 in the columns no column reached.
 *
 * Then the unit between two captures: its program ended (the next start fails with the link's code and
 * that capture hands out nothing; once a program is back, the capture after completes) or restarted
 * (the next capture completes), without a new selection. The program that comes back listens where the
 * first did and sends fewer columns, so that its image is told from the one before.
 *   e2e_kestra SIM_KESTRA_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "core/Vexil.h"
#include "e2eHost.h"
#include "kestra/kestraPattern.h"

/* Columns of a capture, and of one from a program that comes back. */
enum { COLUMNS = 300, AGAIN = 200 };

struct Row {
    const char* sensor;
    const char* serial;
    const char* version;
    const wchar_t* wideSerial;
    const wchar_t* wideVersion;
    int w, h;          /* the raw image of the sensor's first mode */
    short calW, calH;  /* what VEXIL_inquire_image reports for mode 0, the sensor's first */
};

/* What the unit does between two captures. */
enum Between { NONE, ENDED, RESTARTED };

static unsigned short* expectedImage(int w, int h, int columns)
{
    unsigned short* px = (unsigned short*)calloc((size_t)w * h, sizeof *px);
    int x, y;
    for (x = 0; px && x < columns && x < w; ++x)
        for (y = 0; y < h; ++y)
            px[(size_t)(h - 1 - y) * w + (w - 1 - x)] = kestraSimPixel(x, y, 0);
    return px;
}

/* The program with the row's sensor and columns columns a capture; on port when that is not 0. */
static int startUnit(struct SimProcess* unit, const char* simPath, const struct Row* r, int columns, int port,
                     const struct E2eRoot* root)
{
    const char* args[] = {simPath, "--sensor", r->sensor, "--columns", NULL, "--serial", r->serial,
                          "--version", r->version, NULL};
    char text[16];
    snprintf(text, sizeof text, "%d", columns);
    args[4] = text;
    return e2eStartProgram(unit, args, port, root, "KestraEthernetConfig.txt");
}

/* One capture of the selected device, the program's first, from a unit sending columns columns: its
 * image against the pattern, saved as name and read back; 0 when the host cannot go on. */
static int captureChecked(const struct Row* r, const struct E2eRoot* root, int columns, const char* name)
{
    char saved[600];
    short progress = 0;
    unsigned short *got = NULL, *want = NULL;
    wchar_t text[32];
    int ok = 1;

    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, &progress), VEXIL_OK);
    E2E_CHECK_EQ(progress, columns);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_get_Sparam(500, text, 32), VEXIL_OK);
    E2E_CHECK(wcscmp(text, r->wideSerial) == 0);
    E2E_CHECK_EQ(VEXIL_get_Sparam(111, text, 32), VEXIL_OK);
    E2E_CHECK(wcscmp(text, r->wideVersion) == 0);

    got = (unsigned short*)calloc((size_t)r->w * r->h, sizeof *got);
    want = expectedImage(r->w, r->h, columns);
    if (E2E_CHECK(got && want)) {
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, (short)r->w, (short)r->h), VEXIL_OK);
        E2E_CHECK_EQ(e2eFirstDifference(got, want, r->w, r->h), -1);

        snprintf(saved, sizeof saved, "%s/%s", root->images, name);
        e2eExpectSavedImage(saved, want, r->w, r->h);
    } else {
        ok = 0;
    }
    free(got);
    free(want);
    return ok;
}

/* A capture against a program of its own, then what the unit does before the next; 0 when the host
 * cannot go on. */
static int capture(const char* simPath, const struct Row* r, enum Between between, const struct E2eRoot* root)
{
    static const char* const what[] = {"", ", ended between two captures", ", restarted between two captures"};
    struct SimProcess unit = {-1, -1, -1};
    char name[64];
    short dev, w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0;
    int ok, port;

    e2eNote("capture with a %s sensor%s", r->sensor, what[between]);
    if (!startUnit(&unit, simPath, r, COLUMNS, 0, root))
        return 0;
    port = e2eConfiguredPort(root, "KestraEthernetConfig.txt");
    E2E_CHECK(port > 0);

    E2E_CHECK_EQ(e2eInitialize(root), VEXIL_OK);
    dev = e2eFindDevice("Varnholt Kestra ZYREX3 PAN");
    E2E_CHECK(dev > 0);
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
    E2E_CHECK_EQ(w, r->calW);
    E2E_CHECK_EQ(h, r->calH);
    snprintf(name, sizeof name, "kestra_%s.tif", r->sensor);
    ok = captureChecked(r, root, COLUMNS, name);

    if (ok && between != NONE) {
        E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
        if (between == ENDED) {
            const short rc = VEXIL_init_grabbing(0);
            E2E_CHECK_EQ(rc, VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
            e2eExpectFailedCapture(root, rc, "away.tif", r->w, r->h);
        }
        ok = startUnit(&unit, simPath, r, AGAIN, port, root);
        if (ok)
            ok = captureChecked(r, root, AGAIN, "back.tif");
    }

    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    return ok;
}

int main(int argc, char** argv)
{
    static const struct Row rows[] = {
        {"zyrex3", "KS0012345", "1.0.7", L"KS0012345", L"1.0.7", 2424, 1056, 2424, 1032},
        {"zyrex4", "KS4000001", "2.4.1", L"KS4000001", L"2.4.1", 5055, 1556, 3370, 956},
    };
    static const struct {
        int row;
        enum Between between;
    } runs[] = {{0, NONE}, {1, NONE}, {0, ENDED}, {0, RESTARTED}};
    struct E2eRoot root;
    size_t i;

    if (argc != 2) {
        fprintf(stderr, "usage: e2e_kestra SIM_KESTRA_MAIN\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    for (i = 0; i < sizeof runs / sizeof runs[0]; ++i)
        if (!capture(argv[1], &rows[runs[i].row], runs[i].between, &root))
            break;
    return e2eFinish(&root, 40);
}
