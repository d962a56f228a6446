/* The layer-stack unit with its reconstruction PC, as a host in plain C meets it: the simulated unit
 * (carrying the layer-stack sensor) and the simulated PC run as programs of their own; the host selects
 * the unit's pan device through the library's table, captures, walks every layer around the centre and
 * the auto layer, saving each, saves the final image, and checks the stack file the capture leaves.
 * Then both programs end while the host is idle. The host selects the device again for each next
 * capture: without the unit the selection fails; with the unit back but not the PC the capture fails
 * with its code and hands out nothing; once both run again (on the same ports) the capture completes
 * and leaves a stack file of its own.
 *
 * What reaches the host: the layers the host saves pass the library's panoramic filter queue and its
 * cropping, so their pixels are no plain function of what the PC sent; the host checks that each is a
 * 16-bit image of the layer's size. The stack file ("..._HOVLAND.tif" in the images folder) holds the
 * layers as received, one page each (depth -4 .. 4, then the auto layer): every pixel of every page is
 * checked against recoPattern.h.
 *   e2e_stack SIM_ORVEX_MAIN SIM_RECO_MAIN */
#define _XOPEN_SOURCE 700
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/Vexil.h"
#include "e2eHost.h"
#include "reco/recoPattern.h"

enum { W = 120, H = 60, LAYERS = 9 };

/* The stack files in the images folder; the first one other than except (may be NULL) into path. */
static int countStackFiles(const char* dir, const char* except, char* path, size_t size)
{
    const char* tail = "_HOVLAND.tif";
    char found[700];
    int count = 0;
    DIR* d = opendir(dir);
    struct dirent* e;
    while (d && (e = readdir(d)) != NULL) {
        const size_t n = strlen(e->d_name);
        if (n <= strlen(tail) || strcmp(e->d_name + n - strlen(tail), tail) != 0)
            continue;
        ++count;
        snprintf(found, sizeof found, "%s/%s", dir, e->d_name);
        if (path && (!except || strcmp(found, except) != 0)) {
            snprintf(path, size, "%s", found);
            path = NULL;
        }
    }
    if (d)
        closedir(d);
    return count;
}

/* A stack file other than except (may be NULL) that a capture left, polled for up to seconds. */
static int findStackFile(const char* dir, const char* except, char* path, size_t size, double seconds)
{
    const double end = simNow() + seconds;
    for (;;) {
        if (countStackFiles(dir, except, path, size) > (except ? 1 : 0))
            return 1;
        if (simNow() > end)
            return 0;
        simSleepMs(50);
    }
}

/* Page page of the stack against the pattern of wire depth layer; 1 when every pixel agrees. */
static int checkPage(const char* stack, int page, int layer)
{
    int w = 0, h = 0, x, y, ok = 1;
    unsigned short* px = e2eReadTiff16Page(stack, page, &w, &h);
    if (!E2E_CHECK(px != NULL))
        return 0;
    ok = E2E_CHECK_EQ(w, W) && E2E_CHECK_EQ(h, H);
    for (y = 0; ok && y < H; ++y)
        for (x = 0; ok && x < W; ++x)
            if (px[y * W + x] != recoSimPixel(x, y, layer, 0)) {
                e2eNote("page %d: pixel (%d, %d) is %u, the pattern says %u", page, x, y, px[y * W + x],
                        recoSimPixel(x, y, layer, 0));
                ok = E2E_CHECK(0);
            }
    free(px);
    return ok;
}

/* Every page of the stack file against the pattern (depth -4 .. 4, then the auto layer). */
static void checkStack(const char* stack)
{
    int n;
    for (n = 0; n < LAYERS; ++n)
        checkPage(stack, n, n - 4);
    checkPage(stack, LAYERS, 100);
}

/* Saves the layer prepared last and reads it back: a 16-bit image. */
static void saveLayer(const struct E2eRoot* root, const char* name)
{
    char path[600];
    short osError = -1;
    int slices = -1, w = 0, h = 0;
    unsigned short* px;
    snprintf(path, sizeof path, "%s/%s.tif", root->images, name);
    E2E_CHECK_EQ(VEXIL_save_image_slice(path, &osError, 4, -1, &slices), VEXIL_OK);
    E2E_CHECK_EQ(osError, 0);
    px = e2eReadTiff16(path, &w, &h);
    if (E2E_CHECK(px != NULL)) {
        E2E_CHECK(w > 0 && w <= W);
        E2E_CHECK(h > 0 && h <= H);
    }
    free(px);
}

/* The PC, on port when that is not 0 (else where the kernel puts it); its port, 0 when it did not come up. */
static int startPc(struct SimProcess* reco, const char* sim, int port)
{
    const char* args[] = {sim, "--width", "120", "--height", "60", NULL};
    return e2eStartForPort(reco, args, port, "OrvexEthernetConfig.txt, second endpoint", ':');
}

/* The unit naming the PC at recoPort, on port when that is not 0, and its configuration line written;
 * 1 when it runs. */
static int startUnit(struct SimProcess* unit, const struct E2eRoot* root, const char* sim, int recoPort, int port)
{
    char reco[16];
    const char* args[] = {sim, "--layer-stack", "--reco-port", reco, "PassWord", NULL};
    snprintf(reco, sizeof reco, "%d", recoPort);
    return e2eStartProgram(unit, args, port, root, "OrvexEthernetConfig.txt");
}

/* A new selection of the pan device, every layer asked for. */
static short selectPan(void)
{
    const short rc = VEXIL_select_device(e2eFindDevice("Varnholt Orvex Pan"));
    if (rc == VEXIL_OK)
        E2E_CHECK_EQ(VEXIL_set_Dparam(700, 1), VEXIL_OK);
    return rc;
}

int main(int argc, char** argv)
{
    struct SimProcess unit = {-1, -1, -1}, reco = {-1, -1, -1};
    struct E2eRoot root;
    char stack[700], second[700], path[600];
    short rc, osError = -1, p = 0;
    int min = 0, max = 0, n, af = -1, recoPort, unitPort;
    double started;
    FILE* f;

    if (argc != 3) {
        fprintf(stderr, "usage: e2e_stack SIM_ORVEX_MAIN SIM_RECO_MAIN\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    E2E_REQUIRE(e2eRootCreate(&root, "[HOVLAND]\nThreadsCnt = 2\n"));
    recoPort = startPc(&reco, argv[2], 0);
    if (!recoPort || !startUnit(&unit, &root, argv[1], recoPort, 0)) {
        simEnd(&reco, 5.0);
        return e2eAbort();
    }
    unitPort = e2eConfiguredPort(&root, "OrvexEthernetConfig.txt");
    E2E_CHECK(unitPort > 0);

    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    E2E_CHECK(e2eFindDevice("Varnholt Orvex Pan") > 0);
    E2E_CHECK_EQ(selectPan(), VEXIL_OK);

    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(60.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

    /* The centre layer first, then the walk up to the highest layer. */
    saveLayer(&root, "layer_first");
    started = simNow();
    while ((rc = VEXIL_Hovland_min_max_layers(&min, &max)) == VEXIL_OK && (min > -4 || max < 4) &&
           simNow() - started < 60.0)
        simSleepMs(20);
    E2E_CHECK_EQ(rc, VEXIL_OK);
    E2E_CHECK_EQ(min, -4);
    E2E_CHECK_EQ(max, 4);
    for (n = -4; n <= 4; ++n) {
        char name[32];
        snprintf(name, sizeof name, "layer_%d", n);
        if (!E2E_CHECK_EQ(VEXIL_Hovland_layer(n), VEXIL_OK))
            continue;
        saveLayer(&root, name);
    }
    E2E_CHECK_EQ(VEXIL_Hovland_layer(0), VEXIL_GRAB_DONE);
    E2E_CHECK_EQ(VEXIL_Hovland_getAFStatus(&af), VEXIL_OK);
    E2E_CHECK_EQ(af, 2);
    E2E_CHECK_EQ(VEXIL_Hovland_getAFImage(), VEXIL_OK);
    saveLayer(&root, "layer_auto");
    snprintf(path, sizeof path, "%s/final.tif", root.images);
    E2E_CHECK_EQ(VEXIL_save_image(path, &osError, 4), VEXIL_OK);

    /* The layers as the PC sent them, in the stack file the capture leaves once every layer is in. */
    stack[0] = '\0';
    if (E2E_CHECK(findStackFile(root.images, NULL, stack, sizeof stack, 30.0)))
        checkStack(stack);

    /* Both programs end while the host is idle. The next selection meets the unit gone: it fails with
     * its code, and the host's calls find no capture to report or hand out. */
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    E2E_CHECK_EQ(simEnd(&reco, 10.0), 0);
    E2E_CHECK_EQ(selectPan(), VEXIL_XRAY_CONNECT_ERROR);
    E2E_CHECK(VEXIL_init_grabbing(0) != VEXIL_OK);
    rc = VEXIL_get_device_status(&p);
    E2E_CHECK(rc != VEXIL_OK && rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY);
    E2E_CHECK(VEXIL_finish_grabbing() != VEXIL_OK);
    snprintf(path, sizeof path, "%s/without_programs.tif", root.images);
    E2E_CHECK(VEXIL_save_image(path, &osError, 4) != VEXIL_OK);
    f = fopen(path, "rb");
    E2E_CHECK(f == NULL);
    if (f)
        fclose(f);

    /* The unit runs again on its port, the PC not yet: the selection reaches only the unit, and the
     * capture fails with its code (its status and finish answer failures, nothing is handed out or
     * written). */
    if (!E2E_CHECK(startUnit(&unit, &root, argv[1], recoPort, unitPort)))
        return e2eAbort();
    E2E_CHECK_EQ(selectPan(), VEXIL_OK);
    rc = VEXIL_init_grabbing(0);
    if (rc == VEXIL_OK)
        rc = e2eWaitDone(30.0, NULL);
    E2E_CHECK_EQ(rc, VEXIL_RECO_CONNECT_ERROR);
    e2eExpectFailedCapture(&root, rc, "without_pc.tif", W, H);
    E2E_CHECK_EQ(countStackFiles(root.images, NULL, NULL, 0), 1);

    /* The PC runs again on its port: the capture on a new selection completes and leaves a stack file
     * of its own beside the first. */
    if (!E2E_CHECK(startPc(&reco, argv[2], recoPort) == recoPort)) {
        simEnd(&unit, 5.0);
        return e2eAbort();
    }
    E2E_CHECK_EQ(selectPan(), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(60.0, NULL), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    saveLayer(&root, "again_first");
    if (E2E_CHECK(findStackFile(root.images, stack, second, sizeof second, 30.0)))
        checkStack(second);
    if (stack[0])
        checkStack(stack);

    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    E2E_CHECK_EQ(simEnd(&reco, 10.0), 0);
    return e2eFinish(&root, 60);
}
