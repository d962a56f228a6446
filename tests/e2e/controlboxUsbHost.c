/* The control box on USB, as a plain C host meets it: the simulated box runs as a program of its own on
 * a simulated USB bus behind the USB layer's loop socket (PLAT_USB_LOOP). Over the bulk endpoints
 * (CB_MODE "bulk") the inquiry finds the box without a configuration line and an uncalibrated capture
 * gives the pattern's frame, every pixel checked; the firmware side (CB_MODE "firmware") takes an
 * upgrade through the box's upgrader (the box's fixed 10 s restart included), and another box that
 * acknowledges a block at a wrong offset ends the upload in state 16 with 708.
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
                      int wrongOffset)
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
    if (!E2E_CHECK(startOnUsb(&box, sim, root, 1, wrongOffset)))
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
    } else {
        struct SimProcess box = {-1, -1, -1};
        if (E2E_CHECK(startOnUsb(&box, argv[1], &root, 0, 0))) {
            E2E_CHECK_EQ(cbSelect(&root), VEXIL_OK);
            cbCaptureAndCheck(&root, 0);
            E2E_CHECK_EQ(VEXIL_exit(), VEXIL_OK);
            E2E_CHECK_EQ(simEnd(&box, 10.0), 0);
        }
    }
    if (e2eFailures)
        e2ePrintLogTail(&root, 80);
    e2eRootRemove(&root);
    return e2eReport();
}
