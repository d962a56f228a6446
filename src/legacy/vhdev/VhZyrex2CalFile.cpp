// The line-sensor calibration file: three header values, then per raw row the gain, the state and
// the dark offset (each followed by the row index), the AD value, and optionally the AGC set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "legacy/vhdev/VhZyrex2Internal.h"
#include "sensor/z4/rawLayout.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace {

// Whitespace-separated numbers of a file. A token that does not read as the number asked for stays
// pending, so that the next read can take it as another kind (an optional value that is absent).
class NumberReader {
public:
    explicit NumberReader(FILE* f) : m_file(f) {}

    bool readInt(int& v)
    {
        const char* t = token();
        if (!t)
            return false;
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(t, &end, 10);
        if (end == t || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX)
            return false;
        v = static_cast<int>(n);
        m_pending = false;
        return true;
    }

    // Only finite numbers: a gain or offset of nan or inf would spread into every pixel of its row.
    bool readFloat(float& v)
    {
        const char* t = token();
        if (!t)
            return false;
        char* end = nullptr;
        errno = 0;
        const float f = std::strtof(t, &end);
        if (end == t || *end != '\0' || !std::isfinite(f))
            return false;
        v = f;
        m_pending = false;
        return true;
    }

private:
    const char* token()
    {
        if (m_pending)
            return m_buf;
        int c = 0;
        do
            c = std::getc(m_file);
        while (c != EOF && std::isspace(c));
        if (c == EOF)
            return nullptr;
        std::size_t n = 0;
        bool tooLong = false;
        while (c != EOF && !std::isspace(c)) {
            if (n + 1 < sizeof m_buf)
                m_buf[n++] = static_cast<char>(c);
            else
                tooLong = true;
            c = std::getc(m_file);
        }
        // A token longer than any number is kept as a text that reads as none.
        m_buf[n] = '\0';
        if (tooLong)
            m_buf[0] = 'x';
        m_pending = true;
        return m_buf;
    }

    FILE* m_file;
    char m_buf[64] = {};
    bool m_pending = false;
};

// Opened without blocking (a named pipe without a writer would hold the caller for ever); anything
// but a regular file is refused.
FILE* openCalFile(const char* path) { return utils::openRegularFile(path, "r"); }

struct FileCloser {
    FILE* f;
    ~FileCloser()
    {
        if (f)
            std::fclose(f);
    }
};

// n pairs of a value and a row index (read and ignored).
template <typename T, typename Read>
bool readRows(NumberReader& in, std::vector<T>& out, int n, Read read)
{
    for (int i = 0; i < n; ++i) {
        int row = 0;
        if (!read(in, out[static_cast<std::size_t>(i)]) || !in.readInt(row))
            return false;
    }
    return true;
}

bool readFloatRows(NumberReader& in, std::vector<float>& out, int n)
{
    return readRows(in, out, n, [](NumberReader& r, float& v) { return r.readFloat(v); });
}

bool readIntRows(NumberReader& in, std::vector<int32_t>& out, int n)
{
    return readRows(in, out, n, [](NumberReader& r, int32_t& v) { return r.readInt(v); });
}

void clampGains(std::vector<float>& g)
{
    for (float& v : g)
        v = v > 3.0f ? 3.0f : (v < 0.2f ? 0.2f : v);
}

void clampOffsets(std::vector<float>& o)
{
    for (float& v : o)
        if (v > 1000.0f || v < 0.0f)
            v = 0.0f;
}

// For each raw row the number of image rows before it, and the raw row of each image row; the
// number of image rows.
int buildLineMaps(const std::vector<int32_t>& states, std::vector<int32_t>& lineMap,
                  std::vector<int32_t>& lineMapNoncal)
{
    int k = 0;
    for (std::size_t r = 0; r < states.size(); ++r) {
        lineMapNoncal[r] = k;
        if (!(states[r] & CVhZyrex2::ROW_NOT_IMAGE))
            lineMap[static_cast<std::size_t>(k++)] = static_cast<int32_t>(r);
    }
    return k;
}

} // namespace

bool CVhZyrex2::load_calib_file(const char* path)
{
    const bool beamcheckZ4 = isZyrex4() && m_bCalibrationOn == 2;
    FILE* file = nullptr;
    if (!beamcheckZ4) {
        file = openCalFile(path);
        if (!file) {
            VLOG(LS_ERR, "Can't open the calibration file \"%s\"", path ? path : "");
            return false;
        }
        VLOG(LS_INFO, "Loading cal-file: %s.", path);
    }
    FileCloser closer{file};

    const int H = m_raw_height;
    const std::size_t n = static_cast<std::size_t>(H > 0 ? H : 0);
    m_agcCalLoaded = false;
    m_cephYLowTop = m_cephOffsetX = m_cephOffsetY = 0;
    using vhdev::reallocate;
    if (H < 1 || !reallocate(m_RowStates, n) || !reallocate(m_Gain, n) || !reallocate(m_darkOffset, n) ||
        !reallocate(m_LineMap, n) || !reallocate(m_xShift, n) || !reallocate(m_LineMapNoncal, n)) {
        VLOG(LS_ERR, "Calibration arrays of %d rows not available.", H);
        return false;
    }
    ModeEntry* mode = selectedModeRecord();

    if (beamcheckZ4) {
        std::fill(m_Gain.begin(), m_Gain.end(), 1.0f);
        int count = 0;
        if (sensor::z4::setDefaultRowstates(m_RowStates.data(), m_LineMap.data(), m_LineMapNoncal.data(), H,
                                            !isceph(), m_binning, m_ccd_total_pixels, count) != 0) {
            VLOG(LS_ERR, "Could not set default row states.");
        } else if (mode) {
            mode->nCalHeight = static_cast<int16_t>(count);
            m_xStart = 0;
            mode->nCalWidth = mode->nRawWidth;
            m_xEnd = m_cal_width = mode->nCalWidth;
        }
        VLOG(LS_INFO, "No calibration applied, beamcheck mode.");
        return true;
    }

    NumberReader in(file);
    if (!in.readInt(m_cephYLowTop)) {
        VLOG(LS_ERR, "Calfile load failed (1)");
        return false;
    }
    if (!in.readInt(m_cephOffsetX)) {
        VLOG(LS_ERR, "Calfile load failed (2)");
        return false;
    }
    if (!in.readInt(m_cephOffsetY)) {
        VLOG(LS_ERR, "Calfile load failed (3)");
        return false;
    }
    if (!readFloatRows(in, m_Gain, H)) {
        VLOG(LS_ERR, "Calfile load failed (4)");
        return false;
    }
    clampGains(m_Gain);
    if (!readIntRows(in, m_RowStates, H)) {
        VLOG(LS_ERR, "CVhZyrex2::load_calib_file fail, ??? (5)");
        return false;
    }

    // Row maps. The header names image rows (the ceph sensors' overlap) and a column shift: values
    // outside the sensor would index past the maps.
    int k = buildLineMaps(m_RowStates, m_LineMap, m_LineMapNoncal);
    const long long overlapEnd = static_cast<long long>(m_cephYLowTop) + m_cephOffsetY;
    if (m_cephYLowTop < 0 || m_cephYLowTop >= k || overlapEnd < 0 || overlapEnd >= k || m_cephOffsetX < 0 ||
        m_cephOffsetX >= m_raw_width) {
        VLOG(LS_ERR,
             "Calfile header outside the sensor: yLowTop %d, offsetY %d, offsetX %d (image rows %d, raw width %d).",
             m_cephYLowTop, m_cephOffsetY, m_cephOffsetX, k, m_raw_width);
        return false;
    }
    m_beamcheckExcludedRows = 0;
    if (m_bCalibrationOn == 2) {
        for (int32_t& s : m_RowStates) {
            if (!(s & ROW_BAD))
                continue;
            if (!(s & ROW_NOT_IMAGE))
                ++m_beamcheckExcludedRows;
            s |= ROW_NOT_IMAGE;
        }
    }
    const int lowTopRow = m_LineMap[static_cast<std::size_t>(m_cephYLowTop)];
    const int overlapEndRow = m_LineMap[static_cast<std::size_t>(overlapEnd)];
    if (!isZyrex4())
        for (int r = lowTopRow; r < overlapEndRow; ++r)
            m_RowStates[static_cast<std::size_t>(r)] = ROW_NOT_IMAGE;
    for (int r = 0; r < H; ++r)
        m_xShift[static_cast<std::size_t>(r)] = r >= lowTopRow ? 0 : m_cephOffsetX;
    k = buildLineMaps(m_RowStates, m_LineMap, m_LineMapNoncal);
    if (k > 0 && (m_RowStates[static_cast<std::size_t>(m_LineMap[0])] & ROW_BAD))
        m_RowStates[static_cast<std::size_t>(m_LineMap[0])] = ROW_BLANKED;
    const int rawW = mode ? mode->nRawWidth : m_raw_width;
    int xStart = 0;
    int xEnd = rawW;
    if (m_cephOffsetX != 0 && !isZyrex4()) {
        const int b = m_binning;
        if (b < 1) {
            VLOG(LS_ERR, "Invalid binning: %d.", b);
            return false;
        }
        xStart = m_cephOffsetX + 1;
        xEnd = rawW - 640 / b;
        if (isCephShowAllSelected()) {
            xStart = 0;
            xEnd += 640 / b;
        }
        if (xEnd <= xStart) {
            VLOG(LS_ERR, "Calfile header outside the sensor: offsetX %d leaves no columns of %d.", m_cephOffsetX,
                 rawW);
            return false;
        }
    }
    m_xStart = xStart;
    m_xEnd = xEnd;
    m_cal_width = static_cast<int16_t>(xEnd - xStart);
    if (mode) {
        mode->nCalHeight = static_cast<int16_t>(k);
        mode->nCalWidth = static_cast<int16_t>(xEnd - xStart);
    }

    if (!readFloatRows(in, m_darkOffset, H)) {
        VLOG(LS_ERR, "CVhZyrex2::load_calib_file fail, ??? (6)");
        return false;
    }
    clampOffsets(m_darkOffset);

    if (!in.readInt(m_adInitValue))
        m_adInitValue = 90;
    for (int i = 0; i < 8; ++i)
        if (!in.readFloat(m_agcFactor[i]))
            return true;
    if (!reallocate(m_RowStates2, n) || !reallocate(m_Gain2, n) || !reallocate(m_darkOffset2, n))
        return true;
    if (!readFloatRows(in, m_Gain2, H))
        return true;
    clampGains(m_Gain2);
    if (!readIntRows(in, m_RowStates2, H))
        return true;
    for (int r = lowTopRow; r < overlapEndRow; ++r)
        m_RowStates2[static_cast<std::size_t>(r)] = ROW_NOT_IMAGE;
    if (k > 0 && (m_RowStates2[static_cast<std::size_t>(m_LineMap[0])] & ROW_BAD))
        m_RowStates2[static_cast<std::size_t>(m_LineMap[0])] = ROW_BLANKED;
    if (!readFloatRows(in, m_darkOffset2, H))
        return true;
    clampOffsets(m_darkOffset2);
    m_agcCalLoaded = true;
    return true;
}

} // namespace vexil
