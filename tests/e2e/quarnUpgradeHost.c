/* One firmware upgrade of the flat panel through its upgrader, as a host in plain C meets it: the
 * simulated unit (carrying the flat panel) and the simulated panel run as programs of their own. The
 * host starts the upgrade session with the unit's address, follows the status word (state x 256 +
 * percent) until the session is ready, uploads the file, follows it through the upload, the flash,
 * the panel's restart through the unit and the reconnection to the end, and checks that the panel
 * received the file whole (the program's report of its size and hash at its end).
 *   e2e_quarn_upgrade SIM_ORVEX_MAIN SIM_QUARN_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/Vexil.h"
#include "e2eHost.h"

enum { FIRMWARE_BYTES = 5000, STATE_READY = 7, STATE_DONE = 15, STATE_FAILED = 16 };

/* Polls the status word until its state is want or a failed state (8, 16), or seconds pass; the last
 * status code, the word in *word. */
static short waitState(int want, double seconds, short* word)
{
    const double end = simNow() + seconds;
    short rc;
    for (;;) {
        rc = VEXIL_get_device_status(word);
        if (*word / 256 == want || *word / 256 == 8 || *word / 256 == STATE_FAILED || simNow() > end)
            return rc;
        simSleepMs(50);
    }
}

int main(int argc, char** argv)
{
    struct SimProcess unit = {-1, -1, -1}, panel = {-1, -1, -1};
    struct E2eRoot root;
    const char* panelArgs[] = {NULL, "--version-after-flash", "2.0.0", NULL};
    const char* unitArgs[] = {NULL, "--flat-panel", NULL};
    char sensorPort[128], ini[256], line[512], address[64], firmware[600], report[256], want[128];
    const char* at;
    DeviceInfo info;
    short word = 0;
    unsigned hash = 2166136261u;
    int i, reported = 0;
    FILE* f;

    if (argc != 3) {
        fprintf(stderr, "usage: e2e_quarn_upgrade SIM_ORVEX_MAIN SIM_QUARN_MAIN\n");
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
    snprintf(ini, sizeof ini, "[QUARN]\n%s\nupgradeChunkIntervalMs = 1\n", sensorPort);
    E2E_REQUIRE(e2eRootCreate(&root, ini));
    E2E_REQUIRE(simStart(&unit, unitArgs));
    /* The upgrader takes the unit's address as "host:port", not the configuration line. */
    if (!E2E_CHECK(simConfigLine(&unit, "OrvexEthernetConfig.txt", line, sizeof line, 10.0)) ||
        !E2E_CHECK((at = strchr(line, '=')) != NULL)) {
        simEnd(&unit, 5.0);
        simEnd(&panel, 5.0);
        return e2eAbort();
    }
    snprintf(address, sizeof address, "%s", at + 1);

    snprintf(firmware, sizeof firmware, "%s/panel.bin", root.dir);
    f = fopen(firmware, "wb");
    E2E_REQUIRE(f != NULL);
    for (i = 0; i < FIRMWARE_BYTES; ++i) {
        const unsigned char c = (unsigned char)(i * 31 + 7);
        fputc(c, f);
        hash = (hash ^ c) * 16777619u;
    }
    E2E_REQUIRE(fclose(f) == 0);

    memset(&info, 0, sizeof info);
    info.devType = 1;
    info.sensorType = 3;
    info.opMode = 1;
    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    E2E_CHECK_EQ(VEXILVH_upd_software(1, address, firmware, info), VEXIL_OK);
    E2E_CHECK_EQ(waitState(STATE_READY, 30.0, &word), VEXIL_OK);
    E2E_CHECK_EQ(word / 256, STATE_READY);
    E2E_CHECK_EQ(VEXILVH_upd_software(2, address, firmware, info), VEXIL_OK);
    /* Upload, flash report, power cycle, the panel's restart (ten seconds), reconnection. */
    E2E_CHECK_EQ(waitState(STATE_DONE, 60.0, &word), VEXIL_OK);
    E2E_CHECK_EQ(word / 256, STATE_DONE);
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);

    /* The panel's report at its end. */
    snprintf(want, sizeof want, "Firmware received: %d bytes, hash %u.", FIRMWARE_BYTES, hash);
    simWrite(&panel, "\n");
    while (simReadLine(&panel, report, sizeof report, 10.0))
        if (strncmp(report, "Firmware received:", 18) == 0) {
            reported = 1;
            E2E_CHECK(strcmp(report, want) == 0);
            if (strcmp(report, want) != 0)
                e2eNote("panel: %s; host: %s", report, want);
        }
    E2E_CHECK(reported);
    E2E_CHECK_EQ(simEnd(&unit, 10.0), 0);
    E2E_CHECK_EQ(simEnd(&panel, 10.0), 0);
    return e2eFinish(&root, 80);
}
