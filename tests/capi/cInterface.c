/* Drives libVexil through its public header from plain C: the header must stay C99-clean and the
 * exports must work from a program that links nothing else. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Vexil.h"

static int failures = 0;

/* A failed check is counted and the test carries on. The do/while wrapper makes the macro one
   statement, so it stays valid in an unbraced if/else. */
#define CHECK(cond)                                                                                               \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                             \
            ++failures;                                                                                           \
        }                                                                                                         \
    } while (0)

/* A nonzero return ends the nftw walk, so the first entry that can't be removed stops the cleanup. */
static int removeEntry(const char* path, const struct stat* sb, int flag, struct FTW* ftw)
{
    (void)sb;
    (void)flag;
    (void)ftw;
    return remove(path);
}

static void writeText(const char* path, const char* text)
{
    FILE* f = fopen(path, "w");
    if (!f) {
        ++failures;
        return;
    }
    fputs(text, f);
    fclose(f);
}

/* Searches at most the first 65535 bytes, leaving one for the terminator. A file that can't be
   opened counts as not containing the text. */
static int fileContains(const char* path, const char* text)
{
    static char buf[1 << 16];
    size_t n;
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    return strstr(buf, text) != NULL;
}

static void testRecordLayouts(void)
{
    /* sizeof doesn't evaluate its operand, so the null pointer is never dereferenced. */
    CHECK(sizeof(((VexilParam*)0)->tag) == 8);
    CHECK(sizeof(((VexilParam*)0)->kind) == 8);
    /* 8 bytes of tag plus 8 of kind put value at 16, with no padding between. */
    CHECK(offsetof(VexilParam, value) == 16);
    CHECK(offsetof(DeviceInfo, serial) == 3 * sizeof(int));
    CHECK(sizeof(((DeviceInfo*)0)->serial) == 32);
    CHECK(sizeof(CalibrationImage) == 3 * sizeof(int));
    CHECK(offsetof(CephOffsetParam, yLowTop) == 2 * sizeof(int));
}

/* Has to run before anything initialises the library, because it checks the answers given in that
   state. */
static void testBeforeInitialisation(void)
{
    short progress = 0;
    long count = 0;
    char name[64];
    CHECK(VEXIL_exit() == VEXIL_NOT_INITIALIZED);
    CHECK(VEXIL_init_grabbing(0) == VEXIL_NOT_INITIALIZED);
    CHECK(VEXIL_get_device_status(&progress) == VEXIL_NOT_INITIALIZED);
    /* Unlike the calls above, this one reports the missing device; its code is the 38 looked up by
       name below. */
    CHECK(VEXIL_get_params(0, NULL, NULL, 0, 0, &count) == VEXIL_DEVICE_NOT_SELECTED);
    CHECK(VEXIL_get_max_param() == 1429);
    CHECK(VEXIL_get_param_type(100) == 0);
    CHECK(VEXIL_get_param_type(110) == 1);
    CHECK(VEXIL_get_param_type(-5) == 2);
    CHECK(VEXIL_get_error_string(38, name, (int)sizeof name) == VEXIL_OK);
    CHECK(strcmp(name, "DEVICE_NOT_SELECTED") == 0);
    CHECK(init() == 1);
    CHECK(fini() == 1);
}

static void testLifeCycle(const char* root)
{
    char cfgDir[512], ini[4096], path[600], name[32];
    /* Both start at values the checks below reject, so a call that leaves them untouched is
       noticed. */
    short devType = 7, legacy = 0;
    snprintf(cfgDir, sizeof cfgDir, "%s/cfg", root);
    mkdir(cfgDir, 0700);

    /* No vexil.ini yet. */
    CHECK(VEXILVH_initialize(root, cfgDir) == VEXIL_FILE_NOT_OPENED);

    snprintf(ini, sizeof ini,
             "[LOGFILE]\nLogFilePath = %s/logs\n[PATHS]\nImagesDir = %s/images\nTempDir = %s/temp\n"
             "ReadOnlyDir = %s/ro\n",
             root, root, root, root);
    /* path is larger than cfgDir so the suffix fits: 511 characters plus 10 for "/vexil.ini" and
       the terminator need 522 bytes. */
    snprintf(path, sizeof path, "%s/vexil.ini", cfgDir);
    writeText(path, ini);
    CHECK(VEXILVH_initialize(root, cfgDir) == VEXIL_OK);
    /* Repeated initialisation succeeds without being counted: after three successful calls, one
       VEXIL_exit is enough and the next returns VEXIL_NOT_INITIALIZED. */
    CHECK(VEXILVH_initialize(root, cfgDir) == VEXIL_OK);
    CHECK(VEXIL_initialize(&legacy) == VEXIL_OK);
    CHECK(legacy != 0);

    /* The library's own factory table: nothing configured on this machine. */
    CHECK(VEXIL_inquire_devices(0, name, &devType, NULL, NULL, NULL, NULL) == VEXIL_OK);
    CHECK(VEXIL_inquire_devices(1, name, &devType, NULL, NULL, NULL, NULL) == VEXIL_DEV_NOT_PRESENT);
    CHECK(devType == 0);
    CHECK(VEXIL_select_device(1) == VEXIL_DEV_NOT_PRESENT);
    /* -1 is accepted even with no device present and leaves none selected, as the next check
       shows. */
    CHECK(VEXIL_select_device(-1) == VEXIL_OK);
    CHECK(VEXIL_finish_grabbing() == VEXIL_DEVICE_NOT_SELECTED);
    CHECK(VEXIL_exit() == VEXIL_OK);
    CHECK(VEXIL_exit() == VEXIL_NOT_INITIALIZED);

    /* The test never creates the logs directory, so finding these lines also shows that the
       library made it. */
    snprintf(path, sizeof path, "%s/logs/Vexil.log", root);
    CHECK(fileContains(path, "- - - - INIT END - - - - - -"));
    CHECK(fileContains(path, "VEXIL_initialize() already called. Returning immediately."));
}

int main(void)
{
    /* Must be a writable array, since mkdtemp replaces the X characters in place. */
    char root[] = "/tmp/vexil-capi-c-XXXXXX";
    testRecordLayouts();
    testBeforeInitialisation();
    if (!mkdtemp(root)) {
        fprintf(stderr, "mkdtemp failed\n");
        return 1;
    }
    testLifeCycle(root);
    /* FTW_DEPTH visits a directory after its contents, so it is empty when removed. FTW_PHYS
       doesn't follow symbolic links, which keeps the deletion inside root. */
    nftw(root, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    /* The count itself isn't returned because exit statuses keep only 8 bits: 256 failures would
       read as 0. */
    return failures ? 1 : 0;
}
