/*
 * Measures a calibration file against the known layouts and reads or replaces the 60-byte trailer
 * at its end. The size check and the trailer writer both build on ReadCalTag: one to leave the
 * trailer out of the count, the other to know how many old bytes to keep. Each call opens the file
 * afresh and keeps no handle.
 */
#include "scanner-sdk/calibrationData.h"

#include "scanner-sdk/ini/caskorIni.h"
#include "scanner-sdk/sdkResources.h"
#include "scanner-sdk/tempFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

TCalibrationInfo calInfos[CALIBRATION_STEPS] = {};

namespace {

// "%ssection.dat" with the working folder.
std::string defaultPath(const char* path)
{
    return path ? std::string(path) : ToUtf8(SpecialPath.c_str()) + "section.dat";
}

} // namespace

int ReadCalTag(CALIBRATION_TAG& tag, const char* given)
{
    const std::string path = defaultPath(given);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    // Read into a local, so the caller's tag changes only when the result is 1.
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
    // A size between the two layouts counts as three-plane: 36831903 gives 9207967, while 27623935
    // gives -9207969. No size can therefore yield -1, which stays free for a file that can't be
    // opened.
    const int64_t surplus = size >= OLDCALFILESIZE && size < CURCALFILESIZE ? size - OLDCALFILESIZE
                                                                             : size - CURCALFILESIZE;
    // Files beyond 2 GB are not calibrations of any size class.
    return surplus > 0x7fffffff ? 0x7fffffff : int(surplus);
}

int WriteCalTag(const CALIBRATION_TAG& tag, const char* given)
{
    const std::string path = defaultPath(given);
    CALIBRATION_TAG old{};
    const int present = ReadCalTag(old, path.c_str());
    if (present < 0)
        return -1;
    // The file is rewritten whole beside itself, so that a failed write leaves it as it was.
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return -1;
    TTempFile file(path.c_str());
    FILE* out = std::fopen(file.path(), "wb");
    if (!out) {
        std::fclose(in);
        return -1;
    }
    struct stat st { };
    bool ok = ::fstat(::fileno(in), &st) == 0;
    // An old trailer is dropped from the copy: of 36831964 bytes with one, 36831904 are kept.
    int64_t keep = ok ? int64_t(st.st_size) - (present == 1 ? int64_t(sizeof tag) : 0) : 0;
    std::vector<char> buffer(1 << 20);
    while (ok && keep > 0) {
        const size_t n = std::fread(buffer.data(), 1, size_t(std::min<int64_t>(keep, int64_t(buffer.size()))), in);
        ok = n > 0 && std::fwrite(buffer.data(), 1, n, out) == n;
        keep -= int64_t(n);
    }
    ok = ok && std::fwrite(&tag, sizeof tag, 1, out) == 1;
    std::fclose(in);
    // fclose comes first so that out is closed even after a failure; it can also report a failed
    // flush.
    ok = std::fclose(out) == 0 && ok;
    if (!ok || !file.commit()) {
        dbgLog("WriteCalTag failed: %s", path.c_str());
        return -1;
    }
    return 0;
}
