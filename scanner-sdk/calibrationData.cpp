#include "scanner-sdk/calibrationData.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

int ReadCalTag(CALIBRATION_TAG& tag, const char* path)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return -1;
    CALIBRATION_TAG read{};
    const bool got = std::fseek(f, -long(sizeof read), SEEK_END) == 0 && std::fread(&read, sizeof read, 1, f) == 1;
    std::fclose(f);
    if (!got || std::memcmp(read.magic, "QNTR", 4) != 0)
        return 0;
    tag = read;
    return 1;
}

int checkCalibrationFileValid(const char* path)
{
    struct stat st { };
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return -1;
    const bool sized = ::fstat(::fileno(f), &st) == 0;
    std::fclose(f);
    if (!sized)
        return -1;
    int64_t size = st.st_size;
    CALIBRATION_TAG tag;
    if (ReadCalTag(tag, path) == 1)
        size -= int64_t(sizeof tag);
    const int64_t surplus = size >= OLDCALFILESIZE && size < CURCALFILESIZE ? size - OLDCALFILESIZE
                                                                             : size - CURCALFILESIZE;
    // Files beyond 2 GB are not calibrations of any size class.
    return surplus > 0x7fffffff ? 0x7fffffff : int(surplus);
}
