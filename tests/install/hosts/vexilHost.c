/* A host of the installed libVexil: its version, then a start and end on a data root.
 *   vexilHost <data root> <expected version major.minor.patch> */
#include <stdio.h>
#include <string.h>

#include "core/Vexil.h"

/* Each step that fails returns its own code, from 2 to 8, so the exit status tells which one it
   was. */
int main(int argc, char** argv)
{
    char cfg[1024], ini[4096], path[1100], version[64];
    int major = 0, minor = 0, patch = 0, build = 0, sixth = 0;
    short rc;
    FILE* f;
    /* The limit keeps the buffers below from truncating: the ini text repeats the root four times,
       at most 2048 characters plus the short fixed text, within 4096. */
    if (argc != 3 || strlen(argv[1]) > 512)
        return 2;
    if (VEXILVH_get_version(1, &major, &minor, &patch, &build, &sixth) != VEXIL_OK)
        return 3;
    snprintf(version, sizeof version, "%d.%d.%d", major, minor, patch);
    /* Exactly three parts are compared, so the build number does not matter. */
    if (strcmp(version, argv[2]) != 0) {
        fprintf(stderr, "library version %s, package version %s\n", version, argv[2]);
        return 4;
    }

    snprintf(cfg, sizeof cfg, "%s/Config", argv[1]);
    snprintf(path, sizeof path, "%s/vexil.ini", cfg);
    snprintf(ini, sizeof ini,
             "[LOGFILE]\nLogFilePath = %s/Logs\n[PATHS]\nImagesDir = %s/Images\nTempDir = %s/Temp\n"
             "ReadOnlyDir = %s\n",
             argv[1], argv[1], argv[1], argv[1]);
    /* The Config folder must already exist, since fopen creates none. The file is closed, and so
       flushed, before VEXILVH_initialize is given its folder. */
    f = fopen(path, "w");
    if (!f || fputs(ini, f) < 0 || fclose(f) != 0)
        return 5;
    rc = VEXILVH_initialize(argv[1], cfg);
    if (rc != VEXIL_OK) {
        fprintf(stderr, "VEXILVH_initialize: %d\n", rc);
        return 6;
    }
    rc = VEXIL_inquire_devices(0, NULL, NULL, NULL, NULL, NULL, NULL);
    if (rc != VEXIL_OK) {
        fprintf(stderr, "VEXIL_inquire_devices: %d\n", rc);
        return 7;
    }
    rc = VEXIL_exit();
    if (rc != VEXIL_OK) {
        fprintf(stderr, "VEXIL_exit: %d\n", rc);
        return 8;
    }
    printf("libVexil %s started and ended\n", version);
    return 0;
}
