/* The control box on USB, as a plain C host meets it: the simulated box runs as a program of its own on
 * a simulated USB bus behind the USB layer's loop socket (PLAT_USB_LOOP). Over the bulk endpoints
 * (CB_MODE "bulk") the inquiry finds the box without a configuration line and two uncalibrated
 * captures give the pattern's frames 0 and 1, every pixel checked; between later captures, the host
 * idle and the device selected throughout, the box is replugged (a new program on the same socket:
 * the next capture gives its first frame), then unplugged (the start answers USB's no-connection code
 * 703 at once, so do the status and the finish, and no image is handed out or saved) and plugged in
 * again (the next capture completes); unplugged once more, the host exits within 2 s. The firmware side (CB_MODE "firmware") takes an
 * upgrade through the box's upgrader (the box's fixed 10 s restart included), and another box that
 * acknowledges a block at a wrong offset ends the upload in state 16 with 708. The fault rows of the
 * bulk link, inside a frame the box sends slowly (a pause after every 8 KiB):
 *   unplugged  the box's program ends: the status shows USB's no-connection code 703 at once, finish
 *              gives it within 2 s; without a new selection the next capture connects afresh, to a
 *              box plugged in on the same socket, and completes
 *   stopped    the program is stopped (SIGSTOP): every poll within 1 s, finish within 2 s with 6 (a
 *              frame cut short) where a bulk read of 7 s and a break of 10 s would wait
 *   ignorestop the box ignores the break and goes on sending: finish within 2 s with 6, unselection
 *              within 2 s
 *   garbage    noise replaces the frame from a byte on: the box's frames carry no check, so the
 *              capture finishes with 1; the pixels sent before are the pattern's
 *   handshake  the box is on the bus and never answers: the device inquiry offers no box once the
 *              probe's four status questions went unanswered (about 6 s)
 * and exit within 2 s after each; no image after a failed capture (24).
 *   e2e_controlbox... SIM_CONTROLBOX_MAIN */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <wchar.h>

#include "controlboxHost.h"

#ifndef CB_MODE
#define CB_MODE "bulk"
#endif

/* Starts the box on the loop socket of the root (its firmware side when firmware is set, acknowledging
 * at a wrong offset when wrongOffset is) and points the library at it. */
static int startOnUsb(struct SimProcess* box, const char* sim, const struct E2eRoot* root, int firmware,
                      int wrongOffset, const char* fault)
{
    char sock[400], line[512];
    const char* args[16];
    int n = 0;
    snprintf(sock, sizeof sock, "%s/usb.sock", root->dir);
    args[n++] = sim;
    args[n++] = "--usb";
    args[n++] = sock;
    if (firmware) {
        args[n++] = "--firmware";
        if (wrongOffset)
            args[n++] = "--wrong-upload-offset";
    } else {
        args[n++] = "--width";
        args[n++] = "160";
        args[n++] = "--height";
        args[n++] = "120";
        args[n++] = "--expose-after";
        args[n++] = "300";
        if (fault && strcmp(fault, "handshake") == 0) {
            args[n++] = "--silent-handshake";
        } else if (fault) {
            args[n++] = "--pause-every";
            args[n++] = "8";
            args[n++] = "--pause-ms";
            args[n++] = "700";
            if (strcmp(fault, "ignorestop") == 0) {
                args[n++] = "--ignore-stop";
            } else if (strcmp(fault, "garbage") == 0) {
                args[n++] = "--garbage-after";
                args[n++] = "20000";
            }
        }
    }
    args[n] = NULL;
    if (!simStart(box, args))
        return 0;
    if (!simConfigLine(box, "environment", line, sizeof line, 10.0) || strncmp(line, "PLAT_USB_LOOP=", 14) != 0) {
        simEnd(box, 5.0);
        return 0;
    }
    return setenv("PLAT_USB_LOOP", line + 14, 1) == 0;
}

/* Polls the upgrader until its state (the status word's high byte) leaves from; the last word. */
static short waitUpgradeState(int from, double seconds, short* code)
{
    const double end = simNow() + seconds;
    short word = 0;
    do {
        *code = VEXIL_get_device_status(&word);
        if (word / 256 != from)
            break;
        simSleepMs(50);
    } while (simNow() < end);
    return word;
}

static void upgrade(const struct E2eRoot* root, const char* sim, int wrongOffset)
{
    struct SimProcess box = {-1, -1, -1};
    DeviceInfo info;
    char fw[400];
    char text[2100];
    wchar_t version[64];
    short word, code = 0;
    int i;

    memset(&info, 0, sizeof info);
    info.devType = 3;
    info.sensorType = 4;
    info.opMode = 1;
    for (i = 0; i < 2000; ++i)
        text[i] = (char)('a' + i % 26);
    text[2000] = '\0';
    snprintf(fw, sizeof fw, "%s/firmware.bin", root->dir);
    E2E_CHECK(e2eWriteFile(root->dir, "firmware.bin", text));
    if (!E2E_CHECK(startOnUsb(&box, sim, root, 1, wrongOffset, NULL)))
        return;
    E2E_CHECK_EQ(e2eInitialize(root), VEXIL_OK);
    E2E_CHECK_EQ(VEXILVH_upd_software(1, "", fw, info), VEXIL_OK);
    word = waitUpgradeState(1, 15.0, &code);
    E2E_CHECK_EQ(word / 256, 7);
    E2E_CHECK_EQ(VEXIL_get_Sparam(120, version, 64), VEXIL_OK);
    E2E_CHECK(wcscmp(version, L"VHC 2.6.4") == 0);
    E2E_CHECK_EQ(VEXILVH_upd_software(2, "", fw, info), VEXIL_OK);
    word = waitUpgradeState(9, 60.0, &code);
    if (wrongOffset) {
        E2E_CHECK_EQ(word / 256, 16);
        E2E_CHECK_EQ(code, VEXIL_SENSOR_COMM_ERROR);
    } else {
        E2E_CHECK_EQ(word, 15 * 256 + 100);
        E2E_CHECK_EQ(code, VEXIL_OK);
        E2E_CHECK_EQ(VEXIL_get_Sparam(120, version, 64), VEXIL_OK);
        E2E_CHECK(wcscmp(version, L"VHC 2.7.0") == 0);
    }
    E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
    E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
}

static void fault(const struct E2eRoot* root, const char* sim, const char* row)
{
    struct SimProcess box = {-1, -1, -1};
    const int stopped = strcmp(row, "stopped") == 0;
    double took = 0, worst = 0;
    short rc;
    unsigned short px[4];
    if (!E2E_CHECK(startOnUsb(&box, sim, root, 0, 0, row)))
        return;
    if (strcmp(row, "handshake") == 0) {
        short dev = -1;
        E2E_TIMED(took, if (e2eInitialize(root) == VEXIL_OK) dev = e2eFindDevice("Varnholt VHC"));
        E2E_CHECK_EQ(dev, 0);
        e2eNote("inquiry against a silent box: %.2f s", took);
        E2E_CHECK(took < 8.0);
        E2E_TIMED(took, rc = VEXIL_exit());
        E2E_CHECK_EQ(rc, VEXIL_OK);
        E2E_CHECK(took < 2.0);
        E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
        return;
    }
    E2E_CHECK_EQ(cbSelect(root), VEXIL_OK);
    E2E_CHECK_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    E2E_CHECK_EQ(e2eWaitStatus(VEXIL_GRAB_BUSY, 20.0), VEXIL_GRAB_BUSY);
    if (strcmp(row, "garbage") == 0) {
        E2E_CHECK_EQ(cbPollFinal(20.0, &worst), VEXIL_OK);
        E2E_CHECK_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
        /* Row 0 holds the first columns' first pixels: sent before the noise. */
        E2E_CHECK_EQ(VEXIL_get_image((unsigned char*)px, 16, 1, 0, 0, 4, 1), VEXIL_OK);
        E2E_CHECK_EQ(px[3], controlboxSimPixel(3, 0, 0));
        /* The last column's last pixels came after the noise began. */
        E2E_CHECK(cbLastPixelsDiffer(0));
        E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
        E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
        return;
    }
    E2E_CHECK(cbWaitInsideFrame(&box, 0, &worst));
    if (strcmp(row, "unplugged") == 0) {
        E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
        E2E_TIMED(took, rc = cbPollFinal(5.0, &worst));
        E2E_CHECK_EQ(rc, VEXIL_SENSOR_CONNECT_ERROR);
        e2eNote("lost box in the status after %.2f s", took);
        E2E_TIMED(took, rc = VEXIL_finish_grabbing());
        E2E_CHECK_EQ(rc, VEXIL_SENSOR_CONNECT_ERROR);
    } else {
        if (stopped)
            simSuspend(&box);
        worst = 0;
        E2E_CHECK_EQ(cbPollFinal(1.2, &worst), VEXIL_GRAB_BUSY);
        E2E_TIMED(took, rc = VEXIL_finish_grabbing());
        E2E_CHECK_EQ(rc, VEXIL_TRANSFER_ERROR);
    }
    cbExpectFailedFinish(took, worst);
    if (strcmp(row, "unplugged") == 0 && E2E_CHECK(startOnUsb(&box, sim, root, 0, 0, NULL)))
        cbCaptureAndCheck(root, 0);
    if (strcmp(row, "ignorestop") == 0) {
        E2E_TIMED(took, rc = VEXIL_select_device(-1));
        E2E_CHECK(took < 2.0);
    }
    E2E_TIMED(took, rc = VEXIL_exit());
    E2E_CHECK_EQ(rc, VEXIL_OK);
    E2E_CHECK(took < 2.0);
    if (stopped)
        simResume(&box);
    simEnd(&box, 10.0);
}

int main(int argc, char** argv)
{
    struct E2eRoot root;

    if (argc != 2) {
        fprintf(stderr, "usage: %s SIM_CONTROLBOX_MAIN\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    E2E_REQUIRE(e2eRootCreate(&root, "[DALLOW]\nDEzBinning = 0\n"));
    if (strcmp(CB_MODE, "firmware") == 0) {
        upgrade(&root, argv[1], 1);
        upgrade(&root, argv[1], 0);
    } else if (strcmp(CB_MODE, "bulk") != 0) {
        fault(&root, argv[1], CB_MODE);
    } else {
        struct SimProcess box = {-1, -1, -1};
        if (E2E_CHECK(startOnUsb(&box, argv[1], &root, 0, 0, NULL))) {
            E2E_CHECK_EQ(cbSelect(&root), VEXIL_OK);
            cbCaptureAndCheck(&root, 0);
            cbCaptureAndCheck(&root, 1);
            /* Replugged while the host is idle: a new box on the same socket. */
            E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
            if (E2E_CHECK(startOnUsb(&box, argv[1], &root, 0, 0, NULL)))
                cbCaptureAndCheck(&root, 0);
            /* Unplugged: the start answers USB's no-connection code; plugged in again, the next
             * capture completes. */
            E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
            cbExpectStartWithoutBox(&root, VEXIL_SENSOR_CONNECT_ERROR);
            if (E2E_CHECK(startOnUsb(&box, argv[1], &root, 0, 0, NULL)))
                cbCaptureAndCheck(&root, 0);
            cbExitAfterTheBox(&box);
        }
    }
    return e2eFinish(&root, 80);
}
