/* What the control box's hosts share: the simulated box (sim_controlbox_main) started as a program of
 * its own on the box's fixed ports, the device found and selected through the C interface, and an
 * uncalibrated capture whose frame is handed out as the box sent it (turned into rows), so that every
 * pixel is the pattern's (controlbox/controlboxPattern.h). */
#ifndef VEXIL_TEST_E2E_CONTROLBOX_HOST_H
#define VEXIL_TEST_E2E_CONTROLBOX_HOST_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "controlbox/controlboxPattern.h"
#include "core/Vexil.h"
#include "e2eHost.h"

/* A small HD sensor: its columns come one after the other. */
enum { CB_W = 160, CB_H = 120 };

/* Starts the box with args (NULL-terminated after the program's path), makes the root with extraIni
 * under [DALLOW] and writes the box's configuration line there: 1 when it runs; E2E_SKIPPED when its
 * fixed port is held; 0 on failure. */
int cbStart(struct SimProcess* box, const char* const* args, struct E2eRoot* root, const char* extraIni);
/* Initialises the library on the root and selects the control box. */
short cbSelect(const struct E2eRoot* root);
/* One uncalibrated capture of the pattern's frame `capture`: every pixel checked, the image saved and
 * read back. */
void cbCaptureAndCheck(const struct E2eRoot* root, int capture);
/* 1 when a pixel of the last four of the image's last row is not the pattern's (capture `capture`). */
int cbLastPixelsDiffer(int capture);
/* Waits (polling the status meanwhile, the longest poll into worst) until the box says that frame n
 * is under way, then 200 ms more: the frame's first 8 KiB are out and the box pauses. */
int cbWaitInsideFrame(struct SimProcess* box, int n, double* worst);
/* Polls the status for up to seconds: the first status other than busy/not ready, or the last one;
 * the longest single poll goes to worst. */
short cbPollFinal(double seconds, double* worst);
/* Appends the simulator's options for a fault row ("cut", "silent", "garbage" 20000 bytes into the
 * image; "ignorestop"; "handshake") to args at n; returns the new count (n for any other row). */
int cbFaultArgs(const char* row, const char** args, int n);
/* The checks after a failed capture's finish: it took under 2 s, no poll reached 1 s, no image. */
void cbExpectFailedFinish(double took, double worst);
/* After a start that answered code: the status (within 1 s) and the finish (within 2 s) answer it
 * too, and get and save image give nothing (24), no file written. */
void cbExpectFailedStart(const struct E2eRoot* root, short code);
/* A capture started while the box's program has ended: the start answers code within 2 s, then
 * cbExpectFailedStart. */
void cbExpectStartWithoutBox(const struct E2eRoot* root, short code);
/* The box's program ends while the host is idle, then the host exits: within 2 s. */
void cbExitAfterTheBox(struct SimProcess* box);

#endif
