/* The compact unit's autofocus exposure as a host in plain C meets it: the simulated unit asks for the
 * layer (--autofocus) and listens where the library sends it, 127.0.0.1:5008; the host captures a
 * normal image, and finishing chooses the layer, sends it to the unit (which prints what it took) and
 * ends with 21, the unit not yet done with its calibration lines. The image itself is the autofocus
 * view with the layer drawn in, no function of the pattern alone: only the layer's way is checked, the
 * unit taking the layer the library's log names.
 * Skipped (77) when something else holds port 5008.
 *   e2e_kestraAutofocus SIM_KESTRA_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/Vexil.h"
#include "e2eHost.h"

/* The layer of the log's "AF: layer = <n>mm" record; 0 when there is none. */
static int loggedLayer(const struct E2eRoot* root, int* layer)
{
    char path[600], text[1024];
    int found = 0;
    FILE* f;
    snprintf(path, sizeof path, "%s/Vexil.log", root->logs);
    f = fopen(path, "r");
    while (f && fgets(text, sizeof text, f)) {
        const char* at = strstr(text, "AF: layer = ");
        if (at && sscanf(at, "AF: layer = %dmm", layer) == 1)
            found = 1;
    }
    if (f)
        fclose(f);
    return found;
}

int main(int argc, char** argv)
{
    struct SimProcess unit = {-1, -1, -1};
    struct E2eRoot root;
    const char* args[] = {NULL, "--autofocus", "--columns", "300", NULL};
    char line[512];
    short dev, progress = 0;
    int layer = -100000, logged = 100000, got = 0;
    double end;

    if (argc != 2) {
        fprintf(stderr, "usage: e2e_kestraAutofocus SIM_KESTRA_MAIN\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    args[0] = argv[1];
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    E2E_REQUIRE(simStart(&unit, args));
    if (!simConfigLine(&unit, "KestraEthernetConfig.txt", line, sizeof line - 1, 10.0)) {
        if (simEnd(&unit, 5.0) == 3) {
            e2eNote("port 5008 is held by something else: skipped");
            e2eRootRemove(&root);
            return E2E_SKIPPED;
        }
        E2E_CHECK(!"the unit's configuration line");
        return e2eAbort();
    }
    strcat(line, "\n");
    E2E_CHECK(e2eWriteFile(root.config, "KestraEthernetConfig.txt", line));

    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    dev = e2eFindDevice("Varnholt Kestra ZYREX3 PAN");
    E2E_CHECK(dev > 0);
    E2E_CHECK_EQ(VEXIL_select_device(dev), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitDone(30.0, &progress), VEXIL_OK);
    E2E_CHECK_EQ(progress, 300);
    E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_IMAGE_UNFINISHED);

    end = simNow() + 10.0;
    while (!got && simNow() < end && simReadLine(&unit, line, sizeof line, end - simNow()))
        got = sscanf(line, "Autofocus layer: %d mm.", &layer) == 1;
    E2E_CHECK(got);
    E2E_CHECK(loggedLayer(&root, &logged));
    E2E_CHECK_EQ(layer, logged);

    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    return e2eFinish(&root, 40);
}
