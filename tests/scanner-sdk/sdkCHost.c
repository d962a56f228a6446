/* A host in plain C: it loads the scanner SDK with dlopen, binds the exported functions by name and
 * has no application object of its own. Against the simulated scanner and RFID reader, each run as
 * a process of its own, it opens the SDK and the scanner, reads a plate tag, receives a pushed
 * scan and closes; twice, so that the SDK starts again cleanly after its end.
 *   sdk_c_host SDK_LIBRARY SIM_SCANNER_MAIN SIM_RFID_MAIN */
#define _XOPEN_SOURCE 700
#include <dlfcn.h>
#include <ftw.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "support/simProcess.h"

static int failures = 0;

#define CHECK(cond)                                                                                               \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                             \
            ++failures;                                                                                           \
        }                                                                                                         \
    } while (0)

/* The exported functions, as a host declares them (enums are 32-bit integers). */
static bool (*OpenScannerSDK)(const wchar_t* folder);
static void (*CloseScannerSDK)(void);
static bool (*OpenScanner)(void);
static void (*CloseScanner)(void);
static int32_t (*GetScannerStatus)(void);
static int (*GetResolution)(void);
static void (*SetRFIDListening)(bool on);
static int32_t (*GetRFIDReaderStatus)(void);
static int64_t (*GetUID)(int32_t which);
static void (*GetImageSize)(int* width, int* height);
static uint16_t* (*GetImageBuffer)(void);
static bool (*ShowCalibrationDialog)(bool show);

enum { ssConnected = 3, rsConnected = 2, snTagged = 1 };

static int bind(void* library, const char* name, void* function, size_t size)
{
    void* symbol = dlsym(library, name);
    if (!symbol) {
        fprintf(stderr, "missing export %s\n", name);
        return 0;
    }
    memcpy(function, &symbol, size); /* object to function pointer, as POSIX allows */
    return 1;
}

#define BIND(library, name) bind(library, #name, &name, sizeof name)

static void command(struct SimProcess* c, const char* text) { CHECK(simWrite(c, text)); }

/* Closing its input ends a simulator; a bounded wait, then it is killed. */
static void finish(struct SimProcess* c)
{
    if (c->pid > 0 && simEnd(c, 10.0) < 0)
        ++failures;
}

static int removeEntry(const char* path, const struct stat* sb, int flag, struct FTW* ftw)
{
    (void)sb;
    (void)flag;
    (void)ftw;
    return remove(path);
}

#define WAIT_UNTIL(cond, seconds)                                                                                 \
    do {                                                                                                          \
        const double end_ = simNow() + (seconds);                                                                 \
        while (!(cond) && simNow() < end_)                                                                        \
            simSleepMs(10);                                                                                       \
    } while (0)

/* One session: open, connect, a plate tag, a pushed scan in mode ("SD" or "HD"), close. The final
 * image's size comes back in width and height. */
static void session(const wchar_t* folder, struct SimProcess* scanner, struct SimProcess* reader, const char* mode,
                    int64_t tag, int* width, int* height)
{
    int w0 = 0, h0 = 0, w = 0, h = 0;
    char scan[32], present[48];
    CHECK(OpenScannerSDK(folder));
    SetRFIDListening(true);
    CHECK(OpenScanner());
    WAIT_UNTIL(GetScannerStatus() == ssConnected, 10.0);
    CHECK(GetScannerStatus() == ssConnected);
    /* Nobody could close a modal window of a headless SDK: the call returns. */
    CHECK(ShowCalibrationDialog(true));

    WAIT_UNTIL(GetRFIDReaderStatus() == rsConnected, 10.0);
    CHECK(GetRFIDReaderStatus() == rsConnected);
    snprintf(present, sizeof present, "tag %016llx\n", (unsigned long long)tag);
    command(reader, present);
    WAIT_UNTIL(GetUID(snTagged) == tag, 10.0);
    CHECK(GetUID(snTagged) == tag);

    GetImageSize(&w0, &h0);
    snprintf(scan, sizeof scan, "scan 387 %s\n", mode);
    command(scanner, scan);
    WAIT_UNTIL((GetImageSize(&w, &h), (w != w0 || h != h0) && w > 0 && h > 0), 30.0);
    WAIT_UNTIL(GetScannerStatus() == ssConnected, 10.0);
    GetImageSize(&w, &h);
    CHECK(w > 0 && h > 0 && (w != w0 || h != h0));
    if (w > 0 && h > 0) {
        const uint16_t* pixels = GetImageBuffer();
        uint64_t sum = 0;
        CHECK(pixels != NULL);
        for (long i = 0; pixels && i < (long)w * h; ++i)
            sum += pixels[i];
        CHECK(sum > 0);
    }
    CHECK(GetResolution() == (strcmp(mode, "HD") == 0 ? 1 : 0));
    *width = w;
    *height = h;

    CloseScanner();
    CloseScannerSDK();
}

int main(int argc, char** argv)
{
    char dir[] = "/tmp/sdkchost.XXXXXX";
    char path[512], line[256], ini[1024];
    wchar_t folder[512];
    struct SimProcess scanner = {-1, -1, -1}, reader = {-1, -1, -1};
    const char* scannerArgs[2] = {NULL, NULL};
    const char* readerArgs[3] = {NULL, NULL, NULL};
    int port = 0, sdW = 0, sdH = 0, hdW = 0, hdH = 0;
    void* sdk;
    FILE* f;

    if (argc != 4) {
        fprintf(stderr, "usage: sdk_c_host SDK_LIBRARY SIM_SCANNER_MAIN SIM_RFID_MAIN\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }

    /* The simulators: the scanner prints its caskor.ini lines, the reader its pty. */
    scannerArgs[0] = argv[2];
    CHECK(simStart(&scanner, scannerArgs));
    while (simReadLine(&scanner, line, sizeof line, 10.0))
        if (strstr(line, "PORT = ") && sscanf(strstr(line, "PORT = "), "PORT = %d", &port) == 1)
            break;
    CHECK(port > 0);
    readerArgs[0] = argv[3];
    readerArgs[1] = dir;
    CHECK(simStart(&reader, readerArgs));
    CHECK(simReadLine(&reader, line, sizeof line, 10.0));

    snprintf(ini, sizeof ini,
             "[SCANNER]\nCONNECTION = MANUAL\n[NETWORK]\nHOST = 127.0.0.1\nBROADCAST = 127.0.0.1\nPORT = %d\n", port);
    snprintf(path, sizeof path, "%s/caskor.ini", dir);
    f = fopen(path, "w");
    CHECK(f != NULL);
    if (f) {
        fputs(ini, f);
        fclose(f);
    }
    snprintf(path, sizeof path, "%s/no-usb.sock", dir);
    setenv("PLAT_USB_LOOP", path, 1);
    setenv("PLAT_SERIAL_VIRTUAL", dir, 1);
    CHECK(mbstowcs(folder, dir, sizeof folder / sizeof folder[0]) != (size_t)-1);

    sdk = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!sdk)
        fprintf(stderr, "%s\n", dlerror());
    CHECK(sdk != NULL);
    if (sdk && BIND(sdk, OpenScannerSDK) && BIND(sdk, CloseScannerSDK) && BIND(sdk, OpenScanner) &&
        BIND(sdk, CloseScanner) && BIND(sdk, GetScannerStatus) && BIND(sdk, GetResolution) &&
        BIND(sdk, SetRFIDListening) && BIND(sdk, GetRFIDReaderStatus) && BIND(sdk, GetUID) &&
        BIND(sdk, GetImageSize) && BIND(sdk, GetImageBuffer) && BIND(sdk, ShowCalibrationDialog) && port > 0) {
        /* Before the SDK is opened its functions answer their fallbacks. */
        CHECK(GetScannerStatus() == 0);
        CHECK(!OpenScanner());
        CHECK(ShowCalibrationDialog(true));
        session(folder, &scanner, &reader, "SD", 0x0102030405060708ll, &sdW, &sdH);
        session(folder, &scanner, &reader, "HD", 0x1112131415161718ll, &hdW, &hdH);
        /* A pushed scan is processed at the resolution it was made with. */
        CHECK(sdW > 0 && sdW < hdW && sdH < hdH);
    } else {
        ++failures;
    }

    finish(&scanner);
    finish(&reader);
    nftw(dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
