// The ".cal" file of a line-sensor calibration run and its AD offset configuration value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/version.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "utils/fileUtils.h"

namespace vexil::sensor::calibration {

namespace {

// Read also covers an old file that does not exist or cannot be opened: save() then goes on with
// nothing carried over. The other two values make save() give up before it writes.
enum class OldFile { Read, NotAFile, NoMemory };

// Opened without blocking (a named pipe without a writer would hold the call for ever); anything but a
// regular file is refused. Null when nothing could be opened; notAFile set when the target is refused.
FILE* openRegular(const char* path, int flags, const char* mode, bool& notAFile)
{
    notAFile = false;
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        notAFile = errno == ENXIO; // a pipe nobody reads
        return nullptr;
    }
    // The check is made on the open descriptor, not on the path, so it holds for the very file
    // that is read or written afterwards.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        notAFile = true;
        ::close(fd);
        return nullptr;
    }
    // From here the FILE owns the descriptor; only when fdopen fails does it still have to be
    // closed by hand.
    FILE* f = ::fdopen(fd, mode);
    if (!f)
        ::close(fd);
    return f;
}

// Rows of the old file whose state has the factory-bad flag; reading stops at the first value that
// cannot be read, so only rows read in full carry over. A target that is no regular file (a pipe, a
// device, a folder) is refused; one that cannot be opened carries nothing over.
OldFile readFactoryBadLines(const char* path, int h, std::vector<unsigned char>& states)
{
    bool notAFile = false;
    FILE* f = utils::openRegularFile(path, "r", &notAFile);
    if (!f)
        return notAFile ? OldFile::NotAFile : OldFile::Read;
    // The states are collected apart from the caller's vector, which is changed only after reading
    // has ended.
    std::vector<unsigned char> old;
    try {
        old.assign(static_cast<std::size_t>(h), 0);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        VLOG(LS_ERR, "Save: readFactoryBadLines: Out of memory Error");
        return OldFile::NoMemory;
    }
    int head = 0;
    bool ok = true;
    // The file starts with three header numbers, followed by h gain lines and h state lines. The
    // first two parts are read only to get past them; if one fails, ok stays false and no state is
    // read.
    for (int i = 0; i < 3 && ok; ++i)
        ok = std::fscanf(f, "%d", &head) == 1;
    for (int i = 0; i < h && ok; ++i) {
        float g = 0;
        int row = 0;
        ok = std::fscanf(f, "%f\t%d", &g, &row) == 2;
    }
    // read counts complete "state, row" pairs. The row number in the file is not used: the
    // position of the line decides which row it belongs to.
    int read = 0;
    for (; read < h && ok; ++read) {
        int state = 0, row = 0;
        ok = std::fscanf(f, "%d\t%d", &state, &row) == 2;
        if (ok)
            old[static_cast<std::size_t>(read)] = static_cast<unsigned char>(state);
        else
            break;
    }
    std::fclose(f);
    // Flags are only added here, never cleared, so a factory-bad row stays bad through each new
    // calibration saved over the same file.
    for (int i = 0; i < read && i < static_cast<int>(states.size()); ++i)
        if (old[static_cast<std::size_t>(i)] & ROW_FACTORYBAD)
            states[static_cast<std::size_t>(i)] |= ROW_BAD | ROW_FACTORYBAD;
    return OldFile::Read;
}

bool writeAllTo(FILE* f, const std::string& text)
{
    // Takes over f and closes it even after a short write; success needs both the full count and a
    // clean close, since buffered data may fail only then.
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return (std::fclose(f) == 0) && ok;
}

// The old in-place write, for a folder where no temporary file can be made: a file write-protected for
// its owner is made writable once.
bool writeInPlace(const char* path, const std::string& text)
{
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    bool notAFile = false;
    FILE* f = openRegular(path, kWrite, "w", notAFile);
    if (!f) {
        // A refused target is not touched. Otherwise the owner's write bit is added to the
        // existing permission bits and the open is tried once more.
        struct stat st {};
        if (notAFile || ::stat(path, &st) != 0 || ::chmod(path, (st.st_mode & 07777) | S_IWUSR) != 0)
            return false;
        f = openRegular(path, kWrite, "w", notAFile);
        if (!f)
            return false;
    }
    return writeAllTo(f, text);
}

double roundHalfAway(double v)
{
    return std::round(v);
}

} // namespace

// Builds the whole file as text first and writes it in one go. The old file has to be read before
// that, as its factory-bad rows are merged into m_RowStates and written out again.
bool Zyrex4Calibrator::save(const CalibrationImage& calImage, const CcdInfo& ccdInfo, const CephSensorOffset& offset,
                            const char* path, bool)
{
    if (!path || !*path) {
        VLOG(LS_ERR, "Failed to create calibration file.");
        return false;
    }
    const int h = std::max(calImage.h, 0);
    m_RowStates.resize(static_cast<std::size_t>(h), 0);
    switch (readFactoryBadLines(path, h, m_RowStates)) {
    case OldFile::Read: break;
    case OldFile::NoMemory: return false;
    case OldFile::NotAFile:
        VLOG(LS_ERR, "Failed to create calibration file: %s is no regular file.", path);
        return false;
    }

    std::string text;
    text.reserve(static_cast<std::size_t>(h) * 40 + 100);
    char line[96];
    // snprintf returns the length the text would have had, or a negative number on error; the
    // clamp keeps the append within line's 95 usable characters.
    auto add = [&](int n) { text.append(line, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof line) - 1))); };
    if (m_IsPan)
        text += "0\n0\n0\n";
    else {
        add(std::snprintf(line, sizeof line, "%d\n", static_cast<int>(offset.yLowTop + 0.5)));
        add(std::snprintf(line, sizeof line, "%d\n%d\n", offset.x, offset.y));
    }
    // Rows beyond the end of a vector are written as 0, so gains or dark offsets that were never
    // calculated still give a file with h lines per part.
    auto at = [](const std::vector<float>& v, int i) {
        return i < static_cast<int>(v.size()) ? v[static_cast<std::size_t>(i)] : 0.0f;
    };
    // The order gains, states, dark offsets must stay: readFactoryBadLines() finds the states by
    // skipping exactly three numbers and h gain lines.
    for (int i = 0; i < h; ++i)
        add(std::snprintf(line, sizeof line, "%f\t%d\n", static_cast<double>(at(m_Gain, i)), i));
    for (int i = 0; i < h; ++i)
        add(std::snprintf(line, sizeof line, "%d\t%d\n", m_RowStates[static_cast<std::size_t>(i)], i));
    for (int i = 0; i < h; ++i)
        add(std::snprintf(line, sizeof line, "%f\t%d\n", static_cast<double>(at(m_DarkOffset, i)), i));
    add(std::snprintf(line, sizeof line, "%d\n", calcADinitValueV2(ccdInfo, m_Binning, m_ElOffsets)));
    text += "\nCalibrated with Vexil " + Env::getVexilVersion().getShortLabel(5) + "\n";

    utils::ReplacingFile out(path);
    bool ok = false;
    if (out.path().empty()) {
        // An empty temporary path means none could be made beside the target, so the file is
        // overwritten directly.
        ok = writeInPlace(path, text);
    } else {
        FILE* f = std::fopen(out.path().c_str(), "w");
        out.addPermissions(S_IWUSR);
        ok = f && writeAllTo(f, text) && out.commit() == 0;
    }
    if (!ok)
        VLOG(LS_ERR, "Failed to create calibration file.");
    return ok;
}

int Zyrex4Calibrator::calcADinitValueV2(const CcdInfo& ccdInfo, int binning, const std::vector<float>& elOffsets)
{
    Zyrex4AdOffsets ad;
    ad.base = 90;
    ad.setCcdCount(ccdInfo.ccdN);
    // Offsets are divided by the square of the binning: 400 at binning 2 counts as 100. A zero
    // offset leaves the entry as setCcdCount() set it up.
    const double bb = static_cast<double>(binning) * binning;
    for (std::size_t i = 0; i < ad.offsets.size() && i < elOffsets.size(); ++i)
        if (elOffsets[i] != 0)
            ad.offsets[i] = elOffsets[i] / bb;
    return ad.calcAdOffsetConfigV2();
}

int Zyrex4Calibrator::calcADinitValueV1(const CcdInfo& ccdInfo, int binning, const std::vector<float>& elOffsets)
{
    double c = 65535;
    // Finds the smallest offset that is not zero; with none, c keeps its start value of 65535.
    for (int i = 0; i < ccdInfo.ccdN && i < static_cast<int>(elOffsets.size()); ++i) {
        const double v = elOffsets[static_cast<std::size_t>(i)];
        if (v != 0 && v < c)
            c = v;
    }
    const double bb = static_cast<double>(binning) * binning;
    // An offset of 150 at binning 1 gives -100 + 200 = 100, divided by 160 / 17 that is 10.625,
    // plus 90 makes 100.625, which rounds to 101.
    const double v = std::clamp((c / bb / -1.5 + 200) / (160.0 / 17.0) + 90, -255.5, 255.5);
    const int n = static_cast<int>(roundHalfAway(v));
    return n < 0 ? 256 - n : n;
}

namespace {

template <typename T>
int writeValues(const T* values, int count, const char* path, const char* format)
{
    // A null path or a file that cannot be opened also returns 0; other results come from closing
    // or committing. Null values leave an empty file.
    if (!path)
        return 0;
    utils::ReplacingFile out(path);
    FILE* f = out.path().empty() ? nullptr : std::fopen(out.path().c_str(), "w");
    if (!f)
        return 0;
    for (int i = 0; i < count && values; ++i)
        std::fprintf(f, format, i, values[i]);
    const int rc = std::fclose(f);
    return rc != 0 ? rc : out.commit();
}

} // namespace

int Zyrex4Calibrator::writeShortsToFile(const short* values, int count, const char* path)
{
    return writeValues(values, count, path, "[%i] =%d\n");
}

int Zyrex4Calibrator::writeFloatsToFile(const float* values, int count, const char* path)
{
    // A null pointer or a negative count becomes an empty vector, so the pointer is never advanced
    // from null.
    std::vector<double> v(values ? values : nullptr, values ? values + std::max(count, 0) : nullptr);
    return writeValues(v.data(), static_cast<int>(v.size()), path, "[%i] =%f\n");
}

int Zyrex4Calibrator::writeFloatsToFile(const std::vector<float>& values, const char* path)
{
    return writeFloatsToFile(values.data(), static_cast<int>(values.size()), path);
}

int Zyrex4Calibrator::copyAndCropCephImage(const unsigned short* src, int srcStride, int rows, unsigned short* dst,
                                           int rowLength, int dstRows, int srcOffset, int shift)
{
    for (int i = 0; i < rows && src && dst && rowLength > 0; ++i) {
        // Source row i lands in row i - shift. A shift of 2 drops the first two source rows; a
        // shift of -3 puts source row 0 into row 3 and leaves rows 0 to 2 of dst as they were. dst
        // is packed with rowLength pixels per row, and srcOffset + rowLength must fit in
        // srcStride.
        const int d = i - shift;
        if (d < 0)
            continue;
        if (d >= dstRows)
            break;
        std::copy_n(src + srcOffset + static_cast<std::ptrdiff_t>(i) * srcStride, rowLength,
                    dst + static_cast<std::ptrdiff_t>(d) * rowLength);
    }
    return 1;
}

} // namespace vexil::sensor::calibration

int Zyrex4AdOffsets::calcAdOffsetConfigV2() const
{
    double m = 0;
    if (!offsets.empty())
        m = *std::min_element(offsets.begin(), offsets.end());
    const double r = std::round(m);
    // With base 90 and a smallest offset of 100 this is 90 + 100 / 18 = 95.56, rounded to 96.
    // Without offsets m is 0 and the result 101.
    int d = static_cast<int>(std::round(base + (200 - r) / 18.0));
    if (d > 255)
        d = 255;
    if (d < -255)
        d = -255;
    // Negative values are stored as magnitude plus 256: -10 becomes 266. The limits of 255 above
    // keep the magnitude in the low eight bits.
    return d < 0 ? 256 - d : d;
}
