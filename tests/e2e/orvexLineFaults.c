/* The current unit's line-sensor heads against a unit that fails, as a host in plain C meets it: one row
 * of the fault table per run. The simulated unit runs as a program of its own with the row's fault; the
 * host selects the head through the library's table, starts a capture and, once the fault has struck,
 * calls the row's export, asserting its code and how long it took. The waits run at their real limits:
 * a connect is bounded at 5 s and a reply of the unit at 30 s, and no step waits on a link that already
 * failed. A capture that did not end whole hands out no image.
 *   e2e_orvexFaults SIM_ORVEX_MAIN ROW        (no ROW: the rows are listed) */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/Vexil.h"
#include "e2eHost.h"

/* What the unit does wrong. */
enum Fault { SILENT, STOPPED, IGNORES_STOP, CUT, GARBAGE, SILENT_HANDSHAKE };
/* The export the host calls once the fault has struck. */
enum Export { STATUS, FINISH, UNSELECT, EXIT, SELECT };

struct Row {
    const char* name;
    enum Fault fault;
    enum Export call;
    short want;     /* the export's code (or the status it comes to) */
    double atMost;  /* seconds */
    double atLeast; /* seconds: a status that must come from the reply limit, not sooner */
};

/* Within 2 s whatever the unit does; a status poll within 1 s; a link that died shows within the reply
 * limit (30 s); a selection costs at most the connect limit and one reply limit (the unit link's first
 * enquiry, 10 s). Every status row also finishes the capture (2 s, the same code) and every row ends
 * with an exit (2 s). Unselection is the first step of exit and of another selection, so its rows stand
 * for those of a unit that streams on (select) and of a stopped unit (unselect). The line sensor's
 * stream has no metadata phase of its own. */
static const struct Row ROWS[] = {
    {"silentStatus", SILENT, STATUS, VEXIL_CONNECTION_TO_SENSOR_IS_BAD, 34.0, 25.0},
    {"silentFinish", SILENT, FINISH, VEXIL_TRANSFER_ERROR, 2.0, 0},
    {"silentExit", SILENT, EXIT, VEXIL_OK, 2.0, 0},
    {"stoppedFinish", STOPPED, FINISH, VEXIL_TRANSFER_ERROR, 2.0, 0},
    {"stoppedUnselect", STOPPED, UNSELECT, VEXIL_OK, 2.0, 0},
    {"ignoresStopFinish", IGNORES_STOP, FINISH, VEXIL_TRANSFER_ERROR, 2.0, 0},
    {"ignoresStopExit", IGNORES_STOP, EXIT, VEXIL_OK, 2.0, 0},
    {"ignoresStopSelect", IGNORES_STOP, SELECT, VEXIL_OK, 4.0, 0},
    {"cutStatus", CUT, STATUS, VEXIL_CONNECTION_TO_SENSOR_IS_BAD, 2.0, 0},
    {"garbageFinish", GARBAGE, FINISH, VEXIL_TRANSFER_ERROR, 2.0, 0},
    {"silentHandshakeSelect", SILENT_HANDSHAKE, SELECT, VEXIL_XRAY_COMM_ERROR, 16.0, 9.0},
};
enum { NROWS = sizeof ROWS / sizeof ROWS[0] };

/* Fault bytes land inside an image-data packet, after the first columns. */
#define FAULT_AT "300001"

static const char* const* simArgs(const char* sim, enum Fault f)
{
    static const char* a[16];
    int n = 0;
    a[n++] = sim;
    a[n++] = "--line-sensor";
    /* A stream of some seconds, so that the host meets it running. */
    a[n++] = "--pause-every";
    a[n++] = "64";
    a[n++] = "--pause-ms";
    a[n++] = "60";
    switch (f) {
    case SILENT: a[n++] = "--silent-after"; a[n++] = FAULT_AT; break;
    case IGNORES_STOP: a[n++] = "--ignore-stop"; break;
    case CUT: a[n++] = "--cut-after"; a[n++] = FAULT_AT; break;
    case GARBAGE: a[n++] = "--garbage-after"; a[n++] = FAULT_AT; break;
    case SILENT_HANDSHAKE: a[n++] = "--silent-handshake"; break;
    case STOPPED: break;
    }
    a[n++] = "PassWord";
    a[n] = NULL;
    return a;
}

/* Polls the status until it is busy and some seconds of the stream have gone by, or it is final. */
static short waitStreaming(double seconds)
{
    short p = 0, rc = VEXIL_GRAB_NOT_READY;
    const double end = simNow() + seconds;
    while (simNow() < end) {
        rc = VEXIL_get_device_status(&p);
        if (rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY)
            return rc;
        if (rc == VEXIL_GRAB_BUSY && p > 10)
            return rc;
        simSleepMs(20);
    }
    return rc;
}

/* The status polls until it leaves busy or seconds pass; every poll within 1 s. */
static short pollStatus(double seconds, double* slowest)
{
    short p = 0, rc = VEXIL_GRAB_BUSY;
    const double end = simNow() + seconds;
    *slowest = 0;
    while (simNow() < end) {
        double t;
        E2E_TIMED(t, rc = VEXIL_get_device_status(&p));
        if (t > *slowest)
            *slowest = t;
        if (rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY)
            break;
        simSleepMs(50);
    }
    return rc;
}

static int runRow(const char* sim, const struct Row* row)
{
    struct SimProcess unit = {-1, -1, -1};
    struct E2eRoot root;
    char cwd[600];
    short dev, rc = 0, w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0;
    double t = 0, slowest = 0;

    E2E_REQUIRE(getcwd(cwd, sizeof cwd) != NULL);
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    E2E_REQUIRE(simStart(&unit, simArgs(sim, row->fault)));
    E2E_REQUIRE(chdir(root.dir) == 0);
    if (!e2eConfigFromProgram(&unit, &root, "OrvexEthernetConfig.txt")) {
        simEnd(&unit, 5.0);
        return e2eAbort();
    }
    E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
    /* The selection row takes the cephalometric head, the capture rows the panoramic one. */
    dev = e2eFindDevice(row->fault == SILENT_HANDSHAKE ? "Varnholt Orvex Ceph" : "Varnholt Orvex Pan");
    E2E_CHECK(dev > 0);

    if (row->fault == SILENT_HANDSHAKE) {
        E2E_TIMED(t, rc = VEXIL_select_device(dev));
        E2E_CHECK_EQ(rc, row->want);
    } else {
        E2E_REQUIRE(VEXIL_select_device(dev) == VEXIL_OK);
        E2E_CHECK_EQ(VEXIL_inquire_image(0, 0, 0, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
        E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        rc = waitStreaming(20.0);
        /* A cut stream may show before the host looks. */
        E2E_CHECK(rc == VEXIL_GRAB_BUSY || (row->call == STATUS && rc == row->want));
        if (row->fault == STOPPED) {
            simSuspend(&unit);
            /* A stopped unit: every poll answers at once, the capture still running. */
            E2E_CHECK_EQ(pollStatus(1.0, &slowest), VEXIL_GRAB_BUSY);
            E2E_CHECK(slowest < 1.0);
        }
        /* The fault has struck: the stream stands still (or goes on, ignoring what it is told). */
        simSleepMs(300);
        switch (row->call) {
        case STATUS:
            E2E_TIMED(t, rc = pollStatus(40.0, &slowest));
            E2E_CHECK(slowest < 1.0);
            break;
        case FINISH: E2E_TIMED(t, rc = VEXIL_finish_grabbing()); break;
        case UNSELECT: E2E_TIMED(t, rc = VEXIL_select_device(-1)); break;
        case EXIT: E2E_TIMED(t, rc = VEXIL_exit()); break;
        case SELECT: E2E_TIMED(t, rc = VEXIL_select_device(dev)); break;
        }
        E2E_CHECK_EQ(rc, row->want);
    }
    e2eNote("%s: %d after %.2f s (bound %.1f s)", row->name, rc, t, row->atMost);
    E2E_CHECK(t <= row->atMost);
    E2E_CHECK(t >= row->atLeast);

    /* A capture that failed is finished with its code and hands out nothing. */
    if (row->call == STATUS) {
        E2E_TIMED(t, rc = VEXIL_finish_grabbing());
        E2E_CHECK_EQ(rc, row->want);
        E2E_CHECK(t <= 2.0);
    }
    if (row->call == FINISH || row->call == STATUS) {
        e2eExpectNoImage(&root, "failed.tif", w, h);
    }
    if (row->fault == STOPPED)
        simResume(&unit);
    if (row->call != EXIT) {
        E2E_TIMED(t, rc = VEXIL_exit());
        E2E_CHECK_EQ(rc, VEXIL_OK);
        E2E_CHECK(t <= 2.0);
    }
    simEnd(&unit, 10.0);
    if (e2eFailures)
        e2ePrintLogTail(&root, 80);
    E2E_CHECK(chdir(cwd) == 0);
    e2eRootRemove(&root);
    return e2eReport();
}

int main(int argc, char** argv)
{
    int i;
    signal(SIGPIPE, SIG_IGN);
    if (argc == 2) {
        for (i = 0; i < NROWS; ++i)
            printf("%s\n", ROWS[i].name);
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: e2e_orvexFaults SIM_ORVEX_MAIN [ROW]\n");
        return 2;
    }
    for (i = 0; i < NROWS; ++i)
        if (strcmp(argv[2], ROWS[i].name) == 0)
            return runRow(argv[1], &ROWS[i]);
    fprintf(stderr, "no row %s\n", argv[2]);
    return 2;
}
