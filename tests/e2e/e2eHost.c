/* Runs the common steps of an end-to-end host, from a machine-wide lock taken before main to the
   exit status. A root must be created first, because the configuration files, the saved images and
   the log all live under it. Simulator lines are then written into its configuration folder, where
   library initialization is pointed. Checks count their failures in one shared counter and let the
   host go on, and the final report turns that counter into the exit status. */
#define _XOPEN_SOURCE 700
#include "e2eHost.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "core/Vexil.h"
#include "support/hostFiles.h"

int e2eFailures = 0;
/* Borrowed pointer to the root created last, kept so that e2eAbort can remove it without an
   argument. The host's struct must therefore stay alive until it is removed. */
static struct E2eRoot* g_root = NULL;

/* A host whose simulator needs a fixed port runs alone on the machine, also beside another test run
 * (ctest's resource lock holds within one run): VEXIL_E2E_LOCK names the lock, an abstract Unix socket
 * the process holds until it ends (its simulators do not inherit it). A host that has waited 90 s for
 * it is skipped. */
__attribute__((constructor)) static void e2eTakeMachineLock(void)
{
    const char* name = getenv("VEXIL_E2E_LOCK");
    struct sockaddr_un a;
    socklen_t len;
    int fd, n, waited;
    if (!name || !*name)
        return;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    /* The name starts at the second byte: the zero left in the first by memset marks an abstract
       address, which leaves no file behind to clean up. */
    n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "vexil-e2e-lock-%s", name);
    /* Every byte within the length belongs to an abstract name, so it is counted exactly, without
       the terminator. For the name "kestra" n is 21, and the length is the path's offset plus 22. */
    len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n);
    for (waited = 0; waited < 90000; waited += 20) {
        const struct timespec step = {0, 20 * 1000 * 1000};
        /* Only an address in use is worth waiting for. A successful bind ends the wait with the
           lock held, and any other error lets the host run without it. */
        if (bind(fd, (struct sockaddr*)&a, len) == 0 || errno != EADDRINUSE)
            return;
        nanosleep(&step, NULL);
    }
    printf("The lock \"%s\" is held by another test run: skipped.\n", name);
    fflush(stdout);
    /* _exit runs no exit handlers and flushes no stdio buffers, hence the explicit fflush before
       it. */
    _exit(E2E_SKIPPED);
}

int e2eCheck(int ok, const char* file, int line, const char* text)
{
    if (!ok) {
        fprintf(stderr, "%s:%d: check failed: %s\n", file, line, text);
        ++e2eFailures;
    }
    /* Handing the result back lets callers guard later steps with the check itself, as in if
       (!E2E_CHECK(...)). */
    return ok;
}

int e2eCheckEq(long a, long b, const char* file, int line, const char* ta, const char* tb)
{
    if (a != b) {
        fprintf(stderr, "%s:%d: check failed: %s == %s (%ld, %ld)\n", file, line, ta, tb, a, b);
        ++e2eFailures;
    }
    return a == b;
}

void e2eNote(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
}

int e2eWriteFile(const char* dir, const char* name, const char* text)
{
    char path[600];
    FILE* f;
    int ok;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    f = fopen(path, "w");
    if (!f)
        return 0;
    ok = fputs(text, f) >= 0;
    /* Buffered text may only reach the disk at fclose, so its result counts too. It is called
       first so that the file is closed even after a failed fputs. */
    return fclose(f) == 0 && ok;
}

int e2eConfigFromProgram(struct SimProcess* program, const struct E2eRoot* root, const char* file)
{
    char line[512];
    /* One byte of the buffer is held back for the newline appended below. */
    if (!E2E_CHECK(simConfigLine(program, file, line, sizeof line - 1, 10.0)))
        return 0;
    strcat(line, "\n");
    E2E_CHECK(e2eWriteFile(root->config, file, line));
    return 1;
}

int e2eStartProgram(struct SimProcess* program, const char* const* args, int port, const struct E2eRoot* root,
                    const char* file)
{
    if (!E2E_CHECK(port ? simStartOnPort(program, args, port) : simStart(program, args)))
        return 0;
    /* Once the program runs, a failure here must end it, since callers take 0 to mean that nothing
       is left running. */
    if (!e2eConfigFromProgram(program, root, file)) {
        simEnd(program, 5.0);
        return 0;
    }
    return 1;
}

void e2eExpectSavedImage(const char* path, const unsigned short* want, int w, int h)
{
    unsigned short* back;
    short value = 0;
    int bw = 0, bh = 0;
    E2E_CHECK_EQ(VEXIL_save_image(path, &value, 4), VEXIL_OK);
    back = e2eReadTiff16(path, &bw, &bh);
    /* The sizes are compared before the pixels: e2eFirstDifference reads w * h values and would
       run past the end of a smaller image. */
    if (E2E_CHECK(back != NULL) && E2E_CHECK_EQ(bw, w) && E2E_CHECK_EQ(bh, h))
        E2E_CHECK_EQ(e2eFirstDifference(back, want, w, h), -1);
    free(back);
}

int e2eConfiguredPort(const struct E2eRoot* root, const char* file)
{
    char path[600], line[512];
    const char* at;
    FILE* f;
    int port = 0;
    snprintf(path, sizeof path, "%s/%s", root->config, file);
    f = fopen(path, "r");
    if (!f)
        return 0;
    if (fgets(line, sizeof line, f) && (at = strstr(line, "127.0.0.1:")) != NULL)
        port = atoi(at + strlen("127.0.0.1:"));
    fclose(f);
    return port;
}

int e2eStartForPort(struct SimProcess* program, const char* const* args, int port, const char* file, char sep)
{
    char line[128];
    const char* at;
    if (!E2E_CHECK(port ? simStartOnPort(program, args, port) : simStart(program, args)))
        return 0;
    if (!E2E_CHECK(simConfigLine(program, file, line, sizeof line, 10.0)) ||
        !E2E_CHECK((at = strrchr(line, sep)) != NULL)) {
        simEnd(program, 5.0);
        return 0;
    }
    return atoi(at + 1);
}

int e2eRootCreate(struct E2eRoot* root, const char* extraIni)
{
    static const char* const subdirs[] = {"Config", "Images", "Temp", "Logs", "Calib", "Samples"};
    char ini[4096];
    char path[600];
    size_t i;
    const char* tmp = getenv("TMPDIR");
    snprintf(root->dir, sizeof root->dir, "%s/vexil-e2e.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(root->dir))
        return 0;
    /* Registered as soon as the folder exists, so that an abort after a failed step below still
       removes a half-made root. */
    g_root = root;
    for (i = 0; i < sizeof subdirs / sizeof subdirs[0]; ++i) {
        snprintf(path, sizeof path, "%s/%s", root->dir, subdirs[i]);
        if (mkdir(path, 0700) != 0)
            return 0;
    }
    snprintf(root->config, sizeof root->config, "%s/Config", root->dir);
    snprintf(root->images, sizeof root->images, "%s/Images", root->dir);
    snprintf(root->calib, sizeof root->calib, "%s/Calib", root->dir);
    snprintf(root->logs, sizeof root->logs, "%s/Logs", root->dir);
    snprintf(ini, sizeof ini,
             "[LOGFILE]\nLogFilePath = %s/Logs\n[PATHS]\nImagesDir = %s/Images/\nTempDir = %s/Temp/\n"
             "SamplesDir = %s/Samples/\nConfigFiles = %s/Config/\nCalibFiles = %s/Calib/\nReadOnlyDir = %s/\n%s",
             root->dir, root->dir, root->dir, root->dir, root->dir, root->dir, root->dir, extraIni ? extraIni : "");
    return e2eWriteFile(root->config, "vexil.ini", ini);
}

void e2eRootRemove(struct E2eRoot* root)
{
    if (root->dir[0])
        hostRemoveTree(root->dir);
    /* An empty dir marks the root as removed, which makes a second call do nothing. */
    root->dir[0] = '\0';
    if (g_root == root)
        g_root = NULL;
}

void e2ePrintLogTail(const struct E2eRoot* root, int lines)
{
    char path[600], line[1024];
    char** ring;
    int n = 0, i;
    FILE* f;
    snprintf(path, sizeof path, "%s/Vexil.log", root->logs);
    f = fopen(path, "r");
    if (!f || lines <= 0) {
        if (f)
            fclose(f);
        return;
    }
    /* A ring of the last lines read: line n goes to slot n % lines, replacing the one read that
       many lines earlier. A log line longer than the buffer takes several slots. */
    ring = (char**)calloc((size_t)lines, sizeof *ring);
    while (ring && fgets(line, sizeof line, f)) {
        free(ring[n % lines]);
        ring[n % lines] = strdup(line);
        ++n;
    }
    fclose(f);
    if (!ring)
        return;
    fprintf(stderr, "---- last lines of the library's log\n");
    /* Starts at the oldest line kept. With lines = 3 and n = 5, i runs from 2 to 4 and reads slots
       2, 0 and 1. */
    for (i = n > lines ? n - lines : 0; i < n; ++i)
        fputs(ring[i % lines], stderr);
    for (i = 0; i < lines; ++i)
        free(ring[i]);
    free(ring);
}

short e2eInitialize(const struct E2eRoot* root) { return VEXILVH_initialize(root->dir, root->config); }

short e2eFindDevice(const char* prefix)
{
    short type = 0, hw = 0, sw = 0, maxMode = 0, maxProg = 0, n;
    if (VEXIL_inquire_devices(0, NULL, &type, &hw, &sw, &maxMode, &maxProg) != VEXIL_OK)
        return 0;
    /* Devices are numbered from 1, which leaves 0 free to mean "not found". The first number the
       library refuses ends the search. */
    for (n = 1; n < 100; ++n) {
        char name[64] = {0};
        if (VEXIL_inquire_devices(n, name, &type, &hw, &sw, &maxMode, &maxProg) != VEXIL_OK)
            return 0;
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            return n;
    }
    return 0;
}

short e2eWaitDone(double seconds, short* progress)
{
    const double end = simNow() + seconds;
    short p = 0, rc;
    for (;;) {
        rc = VEXIL_get_device_status(&p);
        /* The deadline is tested after the status, so even a wait of 0 seconds polls once. A
           timeout shows as a returned "not ready" or "busy". */
        if ((rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY) || simNow() > end)
            break;
        simSleepMs(20);
    }
    if (progress)
        *progress = p;
    return rc;
}

short e2eWaitStatus(short want, double seconds)
{
    const double end = simNow() + seconds;
    short p = 0, rc;
    for (;;) {
        rc = VEXIL_get_device_status(&p);
        /* Testing want first allows waiting for "busy" itself, which e2eWaitDone would poll past. */
        if (rc == want || (rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY) || simNow() > end)
            return rc;
        simSleepMs(20);
    }
}

void e2eExpectNoImage(const struct E2eRoot* root, const char* name, int w, int h)
{
    unsigned short* px = (unsigned short*)calloc((size_t)w * h, sizeof *px);
    char saved[600];
    short value = 0;
    FILE* f;
    if (!E2E_CHECK(px))
        return;
    E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)px, 16, 1, 0, 0, w, h), VEXIL_NO_IMAGE_DATA);
    free(px);
    snprintf(saved, sizeof saved, "%s/%s", root->images, name);
    E2E_CHECK_EQ(VEXIL_save_image(saved, &value, 4), VEXIL_NO_IMAGE_DATA);
    f = fopen(saved, "rb");
    E2E_CHECK(f == NULL);
    if (f)
        fclose(f);
}

static int isFailureCode(short rc)
{
    return rc != VEXIL_OK && rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY && rc != VEXIL_GRAB_DONE &&
           rc != VEXIL_WARNING_OLD_CAL_FILE;
}

void e2eExpectFailedCapture(const struct E2eRoot* root, short code, const char* name, int w, int h)
{
    const double end = simNow() + 0.5;
    double t, slowest = 0;
    short p = 0, rc;
    int polls = 0, bad = 0, highest = 0;
    const int size[2] = {w, h};
    unsigned short* frame;
    E2E_CHECK(isFailureCode(code));
    do {
        E2E_TIMED(t, rc = VEXIL_get_device_status(&p));
        if (t > slowest)
            slowest = t;
        /* Each wrong status is counted, but only the first is printed, to keep a long run of them
           out of the output. */
        if (!isFailureCode(rc) && bad++ == 0)
            e2eNote("status %d at poll %d of a failed capture", rc, polls);
        ++polls;
        simSleepMs(20);
    } while (simNow() < end);
    E2E_CHECK_EQ(bad, 0);
    E2E_CHECK(slowest < 1.0);
    E2E_TIMED(t, rc = VEXIL_finish_grabbing());
    E2E_CHECK(rc != VEXIL_OK);
    E2E_CHECK(t <= 2.0);
    e2eExpectNoImage(root, name, w, h);
    frame = (unsigned short*)calloc((size_t)w * h, sizeof *frame);
    if (E2E_CHECK(frame)) {
        /* highest starts at 0, so the -1 checked next can only come from this call. */
        E2E_CHECK_EQ(VEXILVH_get_frame(size, 0, &highest, frame), VEXIL_NO_IMAGE_DATA);
        E2E_CHECK_EQ(highest, -1);
    }
    free(frame);
}

unsigned short* e2eReadTiff16(const char* path, int* width, int* height)
{
    return hostReadTiff16Page(path, 0, width, height);
}

unsigned short* e2eReadTiff16Page(const char* path, int page, int* width, int* height)
{
    return hostReadTiff16Page(path, page, width, height);
}

long e2eFirstDifference(const unsigned short* got, const unsigned short* want, int w, int h)
{
    long i;
    /* Pixels are numbered row by row: in an image 300 wide, 605 means column 5 of row 2. */
    for (i = 0; i < (long)w * h; ++i)
        if (got[i] != want[i])
            return i;
    return -1;
}

int e2eAbort(void)
{
    int rc;
    if (g_root)
        e2eRootRemove(g_root);
    rc = e2eReport();
    /* An aborted host must not pass, even when no check was counted as failed. */
    return rc ? rc : 1;
}

int e2eReport(void)
{
    if (e2eFailures)
        fprintf(stderr, "%d check(s) failed\n", e2eFailures);
    /* The status is 1 however many checks failed, so a count of 77 is not taken for E2E_SKIPPED. */
    return e2eFailures ? 1 : 0;
}

int e2eFinish(struct E2eRoot* root, int logLines)
{
    /* The log lies inside the root, so it has to be printed before the removal. */
    if (e2eFailures)
        e2ePrintLogTail(root, logLines);
    e2eRootRemove(root);
    return e2eReport();
}
