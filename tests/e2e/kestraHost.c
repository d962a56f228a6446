/* The compact panoramic unit as a host in plain C meets it: the simulated unit runs as a program of its own,
 * once with each sensor; the host selects the device, captures a raw image (VEXIL_init_grabbing(0), the
 * sensor-calibration exposure, which the library hands out as the unit sent it), checks every pixel
 * against the unit's pattern, reads the serial and version the unit reported, saves the image and reads
 * it back.
 *
 * The unit sends its columns from the image's right edge leftwards, each from the bottom row up: the raw
 * image of W x H holds kestraSimPixel(x, y, 0) at column W - 1 - x, row H - 1 - y for the first COLUMNS
 * columns, and 0 in the columns no column reached.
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

enum { COLUMNS = 300 };

struct Row {
    const char* sensor;
    const char* serial;
    const char* version;
    const wchar_t* wideSerial;
    const wchar_t* wideVersion;
    int w, h;          /* the raw image of the sensor's first mode */
    short calW, calH;  /* what VEXIL_inquire_image reports for mode 0, the sensor's first */
};

static unsigned short* expectedImage(int w, int h)
{
    unsigned short* px = (unsigned short*)calloc((size_t)w * h, sizeof *px);
    int x, y;
    for (x = 0; px && x < COLUMNS && x < w; ++x)
        for (y = 0; y < h; ++y)
            px[(size_t)(h - 1 - y) * w + (w - 1 - x)] = kestraSimPixel(x, y, 0);
    return px;
}

/* One capture against a program of its own; 0 when the host cannot go on. */
static int capture(const char* simPath, const struct Row* r, const struct E2eRoot* root)
{
    struct SimProcess unit = {-1, -1, -1};
    const char* args[] = {NULL, "--sensor", NULL, "--columns", "300", "--serial", NULL, "--version", NULL, NULL};
    char saved[600];
    short dev, w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0, value = 0, progress = 0;
    unsigned short *got = NULL, *want = NULL, *back = NULL;
    wchar_t text[32];
    int bw = 0, bh = 0, ok = 1;

    args[0] = simPath;
    args[2] = r->sensor;
    args[6] = r->serial;
    args[8] = r->version;
    e2eNote("capture with a %s sensor", r->sensor);
    if (!E2E_CHECK(simStart(&unit, args)))
        return 0;
    if (!e2eConfigFromProgram(&unit, root, "KestraEthernetConfig.txt")) {
        simEnd(&unit, 5.0);
        return 0;
    }

    E2E_CHECK_EQ(e2eInitialize(root), VEXIL_OK);
    dev = e2eFindDevice("Varnholt Kestra ZYREX3 PAN");
    E2E_CHECK(dev > 0);
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
    E2E_CHECK_EQ(w, r->calW);
    E2E_CHECK_EQ(h, r->calH);

    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, &progress), VEXIL_OK);
    E2E_CHECK_EQ(progress, COLUMNS);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_get_Sparam(500, text, 32), VEXIL_OK);
    E2E_CHECK(wcscmp(text, r->wideSerial) == 0);
    E2E_CHECK_EQ(VEXIL_get_Sparam(111, text, 32), VEXIL_OK);
    E2E_CHECK(wcscmp(text, r->wideVersion) == 0);

    got = (unsigned short*)calloc((size_t)r->w * r->h, sizeof *got);
    want = expectedImage(r->w, r->h);
    if (E2E_CHECK(got && want)) {
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)got, 16, 1, 0, 0, (short)r->w, (short)r->h), VEXIL_OK);
        E2E_CHECK_EQ(e2eFirstDifference(got, want, r->w, r->h), -1);

        snprintf(saved, sizeof saved, "%s/kestra_%s.tif", root->images, r->sensor);
        E2E_CHECK_EQ(VEXIL_save_image(saved, &value, 4), VEXIL_OK);
        back = e2eReadTiff16(saved, &bw, &bh);
        E2E_CHECK(back != NULL);
        if (back) {
            E2E_CHECK_EQ(bw, r->w);
            E2E_CHECK_EQ(bh, r->h);
            if (bw == r->w && bh == r->h)
                E2E_CHECK_EQ(e2eFirstDifference(back, want, r->w, r->h), -1);
        }
    } else {
        ok = 0;
    }

    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    free(got);
    free(want);
    free(back);
    return ok;
}

int main(int argc, char** argv)
{
    static const struct Row rows[] = {
        {"zyrex3", "KS0012345", "1.0.7", L"KS0012345", L"1.0.7", 2424, 1056, 2424, 1032},
        {"zyrex4", "KS4000001", "2.4.1", L"KS4000001", L"2.4.1", 5055, 1556, 3370, 956},
    };
    struct E2eRoot root;
    size_t i;

    if (argc != 2) {
        fprintf(stderr, "usage: e2e_kestra SIM_KESTRA_MAIN\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        if (!capture(argv[1], &rows[i], &root))
            break;
    if (e2eFailures)
        e2ePrintLogTail(&root, 40);
    e2eRootRemove(&root);
    return e2eReport();
}
