/* A host in plain C: it loads the scanner SDK with dlopen, binds the exported functions by name and
 * has no application object of its own. The simulated scanner and RFID reader run as processes of
 * their own; each row is one run of the host:
 *   sessions        open the SDK and the scanner, read a plate tag, receive a pushed scan and close;
 *                   twice (SD, then HD), so that the SDK starts again cleanly after its end
 *   pattern         a scan the scanner pushes by itself, taken as the calibration's first exposure:
 *                   the raw image the SDK saves ("Cald0.tif") holds the scanner's pattern word by
 *                   word (scannerPattern.h), the final image has the plate's size
 *   silentTransfer  the scanner falls silent inside the image: the SDK declares it lost within its
 *                   watchdog's bound ([SCANNER] TIMEOUT seconds without a packet; the status then
 *                   has no connection), with no new image; closing returns at once
 *   usbCut          over the USB loop socket, the link is cut inside the image: the scanner shows
 *                   disconnected, no image is handed out, closing returns at once
 *   rfidCut         the RFID reader is pulled inside a tag frame: no tag is taken, the reader shows
 *                   disconnected, closing returns at once
 *   usbScansAfterUpload  over the USB loop socket, the scanner's calibration file is uploaded, then ten
 *                   scans of 720 HD lines in a row: each gives its final image within its bound, also
 *                   when the poll's timer fires inside the image run (on the SDK's thread, as the parser)
 *   sdk_c_host SDK_LIBRARY SIM_SCANNER_MAIN SIM_RFID_MAIN ROW */
#define _XOPEN_SOURCE 700
#include <dlfcn.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "sim/scanner/scannerPattern.h"
#include "support/hostFiles.h"
#include "support/simProcess.h"

static int failures = 0;

static int check(int ok, const char* file, int line, const char* text)
{
    if (!ok) {
        fprintf(stderr, "%s:%d: check failed: %s\n", file, line, text);
        ++failures;
    }
    return ok;
}
#define CHECK(cond) check((cond) != 0, __FILE__, __LINE__, #cond)

/* The exported functions, as a host declares them (enums are 32-bit integers). */
static bool (*OpenScannerSDK)(const wchar_t* folder);
static void (*CloseScannerSDK)(void);
static bool (*OpenScanner)(void);
static void (*CloseScanner)(void);
static int32_t (*GetScannerStatus)(void);
static int32_t (*GetScannerConnectionType)(void);
static int (*GetResolution)(void);
static void (*SetRFIDListening)(bool on);
static int32_t (*GetRFIDReaderStatus)(void);
static int64_t (*GetUID)(int32_t which);
static void (*GetImageSize)(int* width, int* height);
static uint16_t* (*GetImageBuffer)(void);
static bool (*ShowCalibrationDialog)(bool show);
static void (*InitCalibrationMode)(void);
static void (*EndCalibrationMode)(void);
static void (*AcceptNextCalibrationStep)(void);
static int32_t (*GetCalibrationStep)(void);
static int (*GetScannerPN)(char* text, int size);
static bool (*UploadCalibrationFile)(void);

enum { ssNone = 0, ssDisconnected = 1, ssWaiting = 2, ssConnected = 3, ssTransferring = 4 };
enum { ctUSB = 3, rsConnected = 2, snTagged = 1 };
enum { csExposure1 = 2 };

/* The watchdog's limit in the rows' caskor.ini (its least). The 15 s more a scan start allows end
 * with the transfer's announcement, which carries the scanner's system information. */
#define WATCHDOG_S 11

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

#define WAIT_UNTIL(cond, seconds)                                                                                 \
    do {                                                                                                          \
        const double end_ = simNow() + (seconds);                                                                 \
        while (!(cond) && simNow() < end_)                                                                        \
            simSleepMs(10);                                                                                       \
    } while (0)

/* Closing the scanner and the SDK returns at once whatever the simulators do. */
static void closeAll(void)
{
    const double t0 = simNow();
    CloseScanner();
    CloseScannerSDK();
    if (!CHECK(simNow() - t0 < 5.0))
        fprintf(stderr, "closing took %.1f s\n", simNow() - t0);
}

/* ---- rows */

struct Host {
    char dir[64];
    wchar_t folder[64];
    const char* scannerMain;
    const char* readerMain;
    struct SimProcess scanner, reader;
    int port;
};

/* Starts the scanner with its options (after the program's path); its port from its lines. */
static int startScanner(struct Host* h, const char* const* options)
{
    const char* args[16] = {NULL};
    char line[256];
    int i;
    args[0] = h->scannerMain;
    for (i = 0; options[i] && i < 14; ++i)
        args[i + 1] = options[i];
    if (!CHECK(simStart(&h->scanner, args)))
        return 0;
    return CHECK(simConfigLine(&h->scanner, "caskor.ini [NETWORK]", line, sizeof line, 10.0) &&
                 simConfigLine(&h->scanner, "caskor.ini [NETWORK]", line, sizeof line, 10.0) &&
                 simConfigLine(&h->scanner, "caskor.ini [NETWORK]", line, sizeof line, 10.0) &&
                 sscanf(line, "PORT = %d", &h->port) == 1 && h->port > 0);
}

static int startReader(struct Host* h, const char* const* options)
{
    const char* args[16] = {NULL};
    char line[256];
    int i;
    args[0] = h->readerMain;
    for (i = 0; options[i] && i < 13; ++i)
        args[i + 1] = options[i];
    args[i + 1] = h->dir;
    if (!CHECK(simStart(&h->reader, args)))
        return 0;
    return CHECK(simConfigLine(&h->reader, "the SDK's environment", line, sizeof line, 10.0));
}

/* caskor.ini pointing the SDK at the scanner, with the rows' watchdog limit. */
static void writeIni(const struct Host* h, const char* extra)
{
    char path[128];
    FILE* f;
    snprintf(path, sizeof path, "%s/caskor.ini", h->dir);
    f = fopen(path, "w");
    if (!CHECK(f != NULL))
        return;
    fprintf(f,
            "[SCANNER]\nCONNECTION = MANUAL\nTIMEOUT = %d\n%s[NETWORK]\nHOST = 127.0.0.1\nBROADCAST = 127.0.0.1\n"
            "PORT = %d\n",
            WATCHDOG_S, extra ? extra : "", h->port);
    fclose(f);
}

static int openConnected(const struct Host* h)
{
    if (!CHECK(OpenScannerSDK(h->folder)))
        return 0;
    CHECK(OpenScanner());
    WAIT_UNTIL(GetScannerStatus() == ssConnected, 10.0);
    return CHECK(GetScannerStatus() == ssConnected);
}

/* Starts the scanner with options, skipping the calibration check, and connects: 1 when connected
 * (else everything is closed again). */
static int startAndConnect(struct Host* h, const char* const* options)
{
    if (!startScanner(h, options))
        return 0;
    writeIni(h, "SKIPCHECKCALIBRATION = 1\n");
    if (!openConnected(h)) {
        closeAll();
        return 0;
    }
    return 1;
}

/* One session: open, connect, a plate tag, a pushed scan in mode ("SD" or "HD"), close. The final
 * image's size comes back in width and height. */
static void session(struct Host* h, const char* mode, int64_t tag, int* width, int* height)
{
    int w0 = 0, h0 = 0, w = 0, ht = 0;
    char scan[32], present[48];
    CHECK(OpenScannerSDK(h->folder));
    SetRFIDListening(true);
    CHECK(OpenScanner());
    WAIT_UNTIL(GetScannerStatus() == ssConnected, 10.0);
    CHECK(GetScannerStatus() == ssConnected);
    /* Nobody could close a modal window of a headless SDK: the call returns. */
    CHECK(ShowCalibrationDialog(true));

    WAIT_UNTIL(GetRFIDReaderStatus() == rsConnected, 10.0);
    CHECK(GetRFIDReaderStatus() == rsConnected);
    snprintf(present, sizeof present, "tag %016llx\n", (unsigned long long)tag);
    command(&h->reader, present);
    WAIT_UNTIL(GetUID(snTagged) == tag, 10.0);
    CHECK(GetUID(snTagged) == tag);

    GetImageSize(&w0, &h0);
    snprintf(scan, sizeof scan, "scan 387 %s\n", mode);
    command(&h->scanner, scan);
    WAIT_UNTIL((GetImageSize(&w, &ht), (w != w0 || ht != h0) && w > 0 && ht > 0), 30.0);
    WAIT_UNTIL(GetScannerStatus() == ssConnected, 10.0);
    GetImageSize(&w, &ht);
    CHECK(w > 0 && ht > 0 && (w != w0 || ht != h0));
    if (w > 0 && ht > 0) {
        const uint16_t* pixels = GetImageBuffer();
        uint64_t sum = 0;
        CHECK(pixels != NULL);
        for (long i = 0; pixels && i < (long)w * ht; ++i)
            sum += pixels[i];
        CHECK(sum > 0);
    }
    CHECK(GetResolution() == (strcmp(mode, "HD") == 0 ? 1 : 0));
    *width = w;
    *height = ht;

    CloseScanner();
    CloseScannerSDK();
}

static void rowSessions(struct Host* h)
{
    static const char* const none[] = {NULL};
    int sdW = 0, sdH = 0, hdW = 0, hdH = 0;
    if (!startScanner(h, none) || !startReader(h, none))
        return;
    writeIni(h, NULL);
    /* Before the SDK is opened its functions answer their fallbacks. */
    CHECK(GetScannerStatus() == 0);
    CHECK(!OpenScanner());
    CHECK(ShowCalibrationDialog(true));
    session(h, "SD", 0x0102030405060708ll, &sdW, &sdH);
    session(h, "HD", 0x1112131415161718ll, &hdW, &hdH);
    /* A pushed scan is processed at the resolution it was made with. */
    CHECK(sdW > 0 && sdW < hdW && sdH < hdH);
}

enum { LINES = 387 };

static void rowPattern(struct Host* h)
{
    static const char* const scanner[] = {"--scan-after", "300", "--lines", "387", "--resolution", "SD", NULL};
    char path[128];
    int w0 = 0, h0 = 0, w = 0, ht = 0, x, y, mismatches = 0;
    unsigned short* raw;
    if (!startScanner(h, scanner))
        return;
    writeIni(h, "SKIPCHECKCALIBRATION = 1\n");
    if (!CHECK(OpenScannerSDK(h->folder)))
        return;
    /* The calibration's first exposure takes the next scan; accepting it saves the raw image. */
    InitCalibrationMode();
    AcceptNextCalibrationStep();
    CHECK(GetCalibrationStep() == csExposure1);
    GetImageSize(&w0, &h0);
    CHECK(OpenScanner());
    WAIT_UNTIL((GetImageSize(&w, &ht), (w != w0 || ht != h0) && w > 0 && ht > 0), 20.0);
    WAIT_UNTIL(GetScannerStatus() == ssConnected, 10.0);
    GetImageSize(&w, &ht);
    CHECK(w > 0 && ht > 0 && (w != w0 || ht != h0));
    CHECK(GetResolution() == 0);
    AcceptNextCalibrationStep();
    EndCalibrationMode();

    snprintf(path, sizeof path, "%s/Cald0.tif", h->dir);
    raw = hostReadTiff16Page(path, 0, &w, &ht);
    if (CHECK(raw != NULL) && CHECK(w == SCANNER_SIM_WIDTH && ht == LINES)) {
        /* Every word as the scanner sent it, but the last 56 bytes: the SDK's raw-image tag. */
        const long tagAt = (long)w * ht - 28;
        for (y = 0; y < ht; ++y)
            for (x = 0; x < w; ++x) {
                const long i = (long)y * w + x;
                if (i < tagAt && raw[i] != scannerSimWord(x, y, LINES, 0) && mismatches++ < 5)
                    fprintf(stderr, "word %d of line %d: %u, the pattern has %u\n", x, y, raw[i],
                            scannerSimWord(x, y, LINES, 0));
            }
        CHECK(mismatches == 0);
        CHECK(memcmp(raw + tagAt, "QNTR", 4) == 0);
    }
    free(raw);
    closeAll();
}

static void rowSilentTransfer(struct Host* h)
{
    static const char* const scanner[] = {"--scan-after", "300", "--silent-after", "600000", NULL};
    const double bound = WATCHDOG_S + 5; /* a loaded machine delays the watchdog's ticks */
    double begun, lost = -1;
    int w0 = 0, h0 = 0, w = 0, ht = 0;
    if (!startAndConnect(h, scanner))
        return;
    GetImageSize(&w0, &h0);
    WAIT_UNTIL(GetScannerStatus() == ssTransferring, 20.0);
    if (CHECK(GetScannerStatus() == ssTransferring)) {
        begun = simNow();
        /* Lost, the connection is gone: the status tells none (or disconnected). */
        WAIT_UNTIL(GetScannerStatus() < ssWaiting, bound + 10);
        if (CHECK(GetScannerStatus() == ssNone || GetScannerStatus() == ssDisconnected))
            lost = simNow() - begun;
    }
    fprintf(stderr, "declared lost %.1f s after the transfer began\n", lost);
    CHECK(lost >= WATCHDOG_S - 1 && lost <= bound);
    GetImageSize(&w, &ht);
    CHECK(w == w0 && ht == h0); /* no new image */
    closeAll();
}

static void rowUsbCut(struct Host* h)
{
    char socketPath[128];
    const char* scanner[] = {"--usb", socketPath, "--scan-after", "300", "--cut-after", "600000", NULL};
    double t0;
    int w0 = 0, h0 = 0, w = 0, ht = 0;
    snprintf(socketPath, sizeof socketPath, "%s/usb.sock", h->dir);
    setenv("PLAT_USB_LOOP", socketPath, 1);
    if (!startAndConnect(h, scanner))
        return;
    CHECK(GetScannerConnectionType() == ctUSB);
    GetImageSize(&w0, &h0);
    WAIT_UNTIL(GetScannerStatus() == ssTransferring, 20.0);
    CHECK(GetScannerStatus() == ssTransferring);
    t0 = simNow();
    WAIT_UNTIL(GetScannerStatus() != ssTransferring && GetScannerStatus() != ssConnected, 20.0);
    fprintf(stderr, "status %d %.1f s after the transfer began\n", (int)GetScannerStatus(), simNow() - t0);
    CHECK(GetScannerStatus() == ssDisconnected);
    GetImageSize(&w, &ht);
    CHECK(w == w0 && ht == h0); /* no new image */
    closeAll();
}

static void rowRfidCut(struct Host* h)
{
    /* The tag frame is 11 bytes: the reader is pulled after 5 of them. */
    static const char* const reader[] = {"--tag", "0102030405060708", "--tag-after", "200", "--cut-after", "5", NULL};
    static const char* const none[] = {NULL};
    if (!startScanner(h, none) || !startReader(h, reader))
        return;
    writeIni(h, "SKIPCHECKCALIBRATION = 1\n");
    if (!CHECK(OpenScannerSDK(h->folder)))
        return;
    SetRFIDListening(true);
    WAIT_UNTIL(GetRFIDReaderStatus() == rsConnected, 10.0);
    CHECK(GetRFIDReaderStatus() == rsConnected);
    WAIT_UNTIL(GetRFIDReaderStatus() != rsConnected, 10.0);
    CHECK(GetRFIDReaderStatus() != rsConnected);
    CHECK(GetUID(snTagged) == 0);
    closeAll();
}

/* FNV-1a over the final image (its size included), read under the SDK's image lock. */
static uint64_t finalImageHash(void)
{
    uint64_t hash = 1469598103934665603ull;
    int w = 0, ht = 0;
    long i;
    const uint16_t* pixels;
    GetImageSize(&w, &ht);
    hash = (hash ^ (uint64_t)(uint32_t)w) * 1099511628211ull;
    hash = (hash ^ (uint64_t)(uint32_t)ht) * 1099511628211ull;
    pixels = w > 0 && ht > 0 ? GetImageBuffer() : NULL;
    for (i = 0; pixels && i < (long)w * ht; ++i)
        hash = (hash ^ pixels[i]) * 1099511628211ull;
    return hash;
}

enum { SCANS_AFTER_UPLOAD = 10 };

static void rowUsbScansAfterUpload(struct Host* h)
{
    char socketPath[128], identity[64], path[192];
    const char* scanner[] = {"--usb", socketPath, NULL};
    /* A 720-line HD transfer over the loop socket and its image run take about a second. */
    const double bound = 15.0;
    FILE* f;
    int i;
    snprintf(socketPath, sizeof socketPath, "%s/usb.sock", h->dir);
    setenv("PLAT_USB_LOOP", socketPath, 1);
    if (!startAndConnect(h, scanner))
        return;
    CHECK(GetScannerConnectionType() == ctUSB);

    /* The scanner's own calibration file, which a headless upload takes (its first answer). */
    if (!CHECK(GetScannerPN(identity, sizeof identity) > 0)) {
        closeAll();
        return;
    }
    snprintf(path, sizeof path, "%s/%s", h->dir, identity);
    CHECK(mkdir(path, 0700) == 0);
    snprintf(path, sizeof path, "%s/%s/section.dat", h->dir, identity);
    f = fopen(path, "wb");
    if (CHECK(f != NULL)) {
        for (i = 0; i < 65536; ++i)
            fputc(i & 0xFF, f);
        fclose(f);
    }
    CHECK(UploadCalibrationFile());
    WAIT_UNTIL(GetScannerStatus() == ssConnected, 10.0);

    for (i = 0; i < SCANS_AFTER_UPLOAD; ++i) {
        const uint64_t before = finalImageHash();
        const double t0 = simNow();
        double took;
        int done;
        command(&h->scanner, "scan 720 HD\n");
        /* The status says transferring until the final image can be fetched whole. */
        WAIT_UNTIL(GetScannerStatus() == ssConnected && finalImageHash() != before, bound);
        took = simNow() - t0;
        done = GetScannerStatus() == ssConnected;
        fprintf(stderr, "scan %d: %s after %.1f s\n", i + 1, done ? "final image" : "nothing", took);
        if (!CHECK(done && took <= bound)) {
            /* The SDK's thread is stuck: closing the SDK would wait for it. */
            simEnd(&h->scanner, 10.0);
            hostRemoveTree(h->dir);
            fprintf(stderr, "%d check(s) failed\n", failures);
            _exit(1);
        }
    }
    closeAll();
}

int main(int argc, char** argv)
{
    struct Host h;
    char path[128];
    void* sdk;
    const char* row;

    if (argc != 5) {
        fprintf(stderr, "usage: sdk_c_host SDK_LIBRARY SIM_SCANNER_MAIN SIM_RFID_MAIN "
                        "sessions|pattern|silentTransfer|usbCut|rfidCut|usbScansAfterUpload\n");
        return 2;
    }
    row = argv[4];
    signal(SIGPIPE, SIG_IGN);
    memset(&h, 0, sizeof h);
    h.scanner.pid = h.reader.pid = -1;
    h.scannerMain = argv[2];
    h.readerMain = argv[3];
    snprintf(h.dir, sizeof h.dir, "/tmp/sdkchost.XXXXXX");
    if (!mkdtemp(h.dir)) {
        perror("mkdtemp");
        return 1;
    }
    CHECK(mbstowcs(h.folder, h.dir, sizeof h.folder / sizeof h.folder[0]) != (size_t)-1);
    snprintf(path, sizeof path, "%s/no-usb.sock", h.dir);
    setenv("PLAT_USB_LOOP", path, 1);
    setenv("PLAT_SERIAL_VIRTUAL", h.dir, 1);

    sdk = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!sdk)
        fprintf(stderr, "%s\n", dlerror());
    if (CHECK(sdk != NULL) && BIND(sdk, OpenScannerSDK) && BIND(sdk, CloseScannerSDK) && BIND(sdk, OpenScanner) &&
        BIND(sdk, CloseScanner) && BIND(sdk, GetScannerStatus) && BIND(sdk, GetScannerConnectionType) &&
        BIND(sdk, GetResolution) && BIND(sdk, SetRFIDListening) && BIND(sdk, GetRFIDReaderStatus) &&
        BIND(sdk, GetUID) && BIND(sdk, GetImageSize) && BIND(sdk, GetImageBuffer) &&
        BIND(sdk, ShowCalibrationDialog) && BIND(sdk, InitCalibrationMode) && BIND(sdk, EndCalibrationMode) &&
        BIND(sdk, AcceptNextCalibrationStep) && BIND(sdk, GetCalibrationStep) && BIND(sdk, GetScannerPN) &&
        BIND(sdk, UploadCalibrationFile)) {
        if (strcmp(row, "sessions") == 0)
            rowSessions(&h);
        else if (strcmp(row, "pattern") == 0)
            rowPattern(&h);
        else if (strcmp(row, "silentTransfer") == 0)
            rowSilentTransfer(&h);
        else if (strcmp(row, "usbCut") == 0)
            rowUsbCut(&h);
        else if (strcmp(row, "rfidCut") == 0)
            rowRfidCut(&h);
        else if (strcmp(row, "usbScansAfterUpload") == 0)
            rowUsbScansAfterUpload(&h);
        else {
            fprintf(stderr, "unknown row %s\n", row);
            ++failures;
        }
    } else {
        ++failures;
    }

    if (h.scanner.pid > 0 && simEnd(&h.scanner, 10.0) < 0)
        ++failures;
    if (h.reader.pid > 0 && simEnd(&h.reader, 10.0) < 0)
        ++failures;
    hostRemoveTree(h.dir);
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
