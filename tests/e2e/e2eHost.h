/* What every end-to-end host shares: plain C99 over libVexil's C interface and the simulator programs
 * (support/simProcess.h). A host makes a data root in a temporary folder, writes the device's
 * configuration line there, drives the library as a user's host does and checks what comes back.
 *
 *   struct E2eRoot root;
 *   E2E_REQUIRE(e2eRootCreate(&root, NULL));
 *   E2E_REQUIRE(e2eWriteFile(root.config, "WendaEthernetConfig.txt", line));
 *   E2E_CHECK_EQ(e2eInitialize(&root), VEXIL_OK);
 *   ...
 *   return e2eFinish(&root, 40);
 */
#ifndef VEXIL_TEST_E2E_HOST_H
#define VEXIL_TEST_E2E_HOST_H

#include <stddef.h>

#include "support/simProcess.h"

/* Exit status of a host that cannot run here (a fixed port held by something else): ctest skips. */
#define E2E_SKIPPED 77

extern int e2eFailures;

#define E2E_CHECK(cond) e2eCheck((cond) != 0, __FILE__, __LINE__, #cond)
#define E2E_CHECK_EQ(a, b) e2eCheckEq((long)(a), (long)(b), __FILE__, __LINE__, #a, #b)
/* A check without which the rest of the host makes no sense: the host ends (its root removed). */
#define E2E_REQUIRE(cond)                                                                                         \
    do {                                                                                                          \
        if (!E2E_CHECK(cond))                                                                                     \
            return e2eAbort();                                                                                    \
    } while (0)
/* The time a call takes: E2E_TIMED(seconds, rc = VEXIL_finish_grabbing()); */
#define E2E_TIMED(seconds, call)                                                                                  \
    do {                                                                                                          \
        const double t0_ = simNow();                                                                              \
        call;                                                                                                     \
        (seconds) = simNow() - t0_;                                                                               \
    } while (0)

int e2eCheck(int ok, const char* file, int line, const char* text);
int e2eCheckEq(long a, long b, const char* file, int line, const char* ta, const char* tb);
void e2eNote(const char* format, ...);

/* A data root: Config (the main ini "vexil.ini" and the device files), Images, Temp, Logs, Calib and
 * Samples in a new temporary folder. extraIni is appended to vexil.ini (NULL: nothing). */
struct E2eRoot {
    char dir[256];
    char config[300];
    char images[300];
    char calib[300];
    char logs[300];
};
int e2eRootCreate(struct E2eRoot* root, const char* extraIni);
/* Removes the root with everything in it (also what e2eAbort finds). */
void e2eRootRemove(struct E2eRoot* root);
/* Writes text as dir/name; 1 on success. */
int e2eWriteFile(const char* dir, const char* name, const char* text);
/* Reads the program's "Line of <file>" (10 s at most) and writes it as that file of the root's
 * configuration folder (a failed write is a failed check); 0 when no line came. */
int e2eConfigFromProgram(struct SimProcess* program, const struct E2eRoot* root, const char* file);
/* The port of "127.0.0.1:PORT" in the root's configuration file; 0 when there is none. */
int e2eConfiguredPort(const struct E2eRoot* root, const char* file);
/* Starts the program with args (on port when that is not 0, where an earlier one listened) and writes its
 * "Line of <file>" as that file of the root's configuration; 0 when either fails (the program ended). */
int e2eStartProgram(struct SimProcess* program, const char* const* args, int port, const struct E2eRoot* root,
                    const char* file);
/* Starts the program with args (on port when that is not 0) and reads its "Line of <file>": the port is
 * the number after the last sep in it; 0 when the program did not come up (it is ended then). */
int e2eStartForPort(struct SimProcess* program, const char* const* args, int port, const char* file, char sep);
/* The library's log of this root (for a message when a check fails); empty when there is none. */
void e2ePrintLogTail(const struct E2eRoot* root, int lines);

/* VEXILVH_initialize on the root. */
short e2eInitialize(const struct E2eRoot* root);
/* The number of the configured device whose name starts with prefix, 0 when there is none. */
short e2eFindDevice(const char* prefix);
/* Polls VEXIL_get_device_status every 20 ms until it is neither "not ready" nor "busy", or until
 * seconds pass (then the last status); progress may be NULL. */
short e2eWaitDone(double seconds, short* progress);
/* Polls until the status is want, a final status, or seconds pass; the last status. */
short e2eWaitStatus(short want, double seconds);
/* A capture that did not end whole: get (a w x h region) and save image give nothing (24), and no file
 * is written at <images>/<name>. */
void e2eExpectNoImage(const struct E2eRoot* root, const char* name, int w, int h);
/* A capture that failed with code (its start's answer, or the status it came to): that is a failure
 * code, the status answers one on every poll for half a second (never 1, 7, 8 or 9; each poll within
 * 1 s), the finish one within 2 s (never 1), and the capture gives no image (e2eExpectNoImage) and no
 * frame. */
void e2eExpectFailedCapture(const struct E2eRoot* root, short code, const char* name, int w, int h);

/* VEXIL_save_image of the capture's image as a 16-bit TIFF at path, read back against want (w x h). */
void e2eExpectSavedImage(const char* path, const unsigned short* want, int w, int h);

/* A 16-bit grey TIFF as the library writes it (uncompressed strips, either byte order); the pixels
 * row by row in a buffer to free(), NULL when the file is no such TIFF. */
unsigned short* e2eReadTiff16(const char* path, int* width, int* height);
/* The same for page number page (from 0) of a multi-page file; NULL when it has no such page. */
unsigned short* e2eReadTiff16Page(const char* path, int page, int* width, int* height);
/* The first pixel (x, y) where got and want differ over a w x h image, -1 when they agree. */
long e2eFirstDifference(const unsigned short* got, const unsigned short* want, int w, int h);

/* Ends a host early: removes the root given to e2eRootCreate last and reports. */
int e2eAbort(void);
/* Prints the result; the host's exit status (0 when every check passed). */
int e2eReport(void);
/* Ends a host: after a failed check prints the last logLines lines of the library's log, then removes
 * the root and reports. */
int e2eFinish(struct E2eRoot* root, int logLines);

#endif
