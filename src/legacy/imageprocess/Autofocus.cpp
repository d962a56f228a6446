/*
 * Finds the position of a layer in a 16-bit image, in whole millimetres from a zero column, and
 * can draw that position into an image. Autofocus::defineLayer narrows the image to its darker
 * band, shrinks that band to an 8-bit block image, has AutofocusImage locate the layer in it and
 * turns the resulting column into millimetres. It leaves the geometry and the result in members
 * that drawLayer reads, so it has to run first on the same object. The free functions build time
 * stamps and write 8-bit OpenCV images to disk by way of ImageT2.
 */
#include "legacy/imageprocess/Autofocus.h"

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "core/LogFile.h"
#include "imgt/io/io.h"

namespace vexil {

namespace {

constexpr double kLevelFraction = 0.99;
// Both limits are themselves accepted: 7 and -10 are kept, while 8 and -11 are reset to 0.
constexpr int kMaxFrontMm = 7;
constexpr int kMaxBackMm = -10;

// Under the default rounding mode ties go to the even neighbour, so 930 / 4 = 232.5 becomes 232.
int nearest(double v)
{
    return static_cast<int>(std::nearbyint(v));
}

// First and last index whose sum lies below the level; the whole range when every sum reaches it.
void band(const std::vector<std::uint64_t>& sums, double fraction, int& first, int& last)
{
    // The sums must not be empty, since the maximum is dereferenced; defineLayer rejects sizes
    // below 1 beforehand.
    const std::uint64_t top = *std::max_element(sums.begin(), sums.end());
    // With sums 100, 98, 99, 50, 100 the level is 99 and the band is 1 .. 3; the 99 inside it
    // stays, because only the two ends are searched.
    const double level = std::nearbyint(fraction * static_cast<double>(top));
    const int n = static_cast<int>(sums.size());
    first = 0;
    last = n - 1;
    int k = 0;
    while (k < n && static_cast<double>(sums[static_cast<std::size_t>(k)]) >= level)
        ++k;
    // Returning here also guarantees that the backward search meets a sum below the level before
    // it runs past index 0.
    if (k == n)
        return;
    first = k;
    k = n - 1;
    while (static_cast<double>(sums[static_cast<std::size_t>(k)]) >= level)
        --k;
    last = k;
}

} // namespace

Autofocus::Autofocus() = default;

Autofocus::~Autofocus() = default;

short Autofocus::defineLayer(unsigned short* img, int width, int height, bool isZ4)
{
    m_levelFraction = kLevelFraction;
    m_tenthWidth = width > 0 ? static_cast<unsigned>(width) / 10 : 0;
    if (isZ4) {
        // The narrower the image, the larger c, and block size, scale and zero offset all shrink
        // with it. A width of 500 gives c = 2: blocks of 4 pixels, 14.0625 pixels per mm and an
        // offset of 246.
        const int c = width < 400 ? 3 : (width < 550 ? 2 : 1);
        m_blockSize = static_cast<unsigned short>(nearest(8.0 / c));
        m_blockSizeReal = 8.0 / c;
        m_pixelsPerMm = 1.35 / (c * 48 / 1000.0);
        m_zeroOffset = nearest(492.0 / c);
    } else {
        const int c = width < 450 ? 4 : (width < 600 ? 3 : 2);
        m_blockSize = static_cast<unsigned short>(12 / c);
        m_blockSizeReal = 12.0 / c;
        m_pixelsPerMm = 1.35 / (c * 33 / 1000.0);
        m_zeroOffset = nearest(930.0 / c);
    }
    VLOG(LS_INFO, "AF: m_binning %d", m_blockSize);
    VLOG(LS_INFO, "AF: PperMM %f", m_pixelsPerMm);
    VLOG(LS_INFO, "AF: zeroFromRight %d", m_zeroOffset);
    // Set before the first early return, so that after a failure drawLayer marks the zero column
    // instead of an older result.
    m_layerMm = 0;
    m_zeroLayerColumn = width - m_zeroOffset;
    if (!img || width < 1 || height < 1) {
        VLOG(LS_FATAL, "Out Of Memory Autofocus");
        return 0;
    }

    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<std::uint64_t> rowSums(static_cast<std::size_t>(height), 0);
    std::vector<std::uint64_t> colSums(w, 0);
    for (int y = 0; y < height; ++y) {
        const unsigned short* p = img + static_cast<std::size_t>(y) * w;
        std::uint64_t s = 0;
        for (std::size_t x = 0; x < w; ++x) {
            s += p[x];
            colSums[x] += p[x];
        }
        rowSums[static_cast<std::size_t>(y)] = s;
    }
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
    band(rowSums, m_levelFraction, top, bottom);
    band(colSums, m_levelFraction, left, right);

    const int b = m_blockSize;
    // The division drops an incomplete block at the right or bottom end, and row bottom and column
    // right are not read.
    const int ww = (right - left) / b;
    const int wh = (bottom - top) / b;
    cv::Mat work;
    try {
        // A band smaller than one block takes the same way out as a failed allocation: it is
        // logged and 0 is returned.
        if (ww < 1 || wh < 1)
            throw std::bad_alloc();
        work.create(wh, ww, CV_8UC1);
        std::vector<std::uint32_t> blockSums(static_cast<std::size_t>(ww));
        const std::uint32_t area = static_cast<std::uint32_t>(b * b);
        for (int by = 0; by < wh; ++by) {
            std::fill(blockSums.begin(), blockSums.end(), 0u);
            for (int dy = 0; dy < b; ++dy) {
                const unsigned short* p = img + static_cast<std::size_t>(top + by * b + dy) * w + left;
                for (int bx = 0; bx < ww; ++bx) {
                    std::uint32_t s = 0;
                    for (int dx = 0; dx < b; ++dx)
                        s += p[bx * b + dx];
                    blockSums[static_cast<std::size_t>(bx)] += s;
                }
            }
            unsigned char* out = work.ptr<unsigned char>(by);
            for (int bx = 0; bx < ww; ++bx) {
                // The mean is an integer division, so its fraction is lost before the root. A mean
                // of 1024 gives 32 * 255 / 64 = 127.5, stored as 127.
                const double v = blockSums[static_cast<std::size_t>(bx)] / area;
                // 12-bit input reaches 255; brighter values saturate instead of wrapping.
                out[bx] = static_cast<unsigned char>(std::min(255.0, std::trunc(std::sqrt(v) * 255 / 64)));
            }
        }
    } catch (const std::exception&) {
        VLOG(LS_FATAL, "Out Of Memory Autofocus");
        return 0;
    }

    // This is only a header over work's pixels, so work may be released only after m_image has
    // been built from it.
    IplImage ipl = cvIplImage(work);
    m_image = AutofocusImage(&ipl);
    work.release();

    m_layerColumn = static_cast<int>(std::trunc(m_image.getLayer() * m_blockSizeReal)) + left;
    // Positive when the layer lies left of the zero column. At 28.125 pixels per mm a distance of
    // 100 is 3.56, hence 4 mm.
    m_distance = m_zeroLayerColumn - m_layerColumn;
    m_layerMm = nearest(m_distance / m_pixelsPerMm);
    VLOG(LS_INFO, "AF: defined layer mm %d", m_layerMm);
    // Results out of range are replaced by 0, not clamped to the limit; m_distance and
    // m_layerColumn keep the measured values.
    if (m_layerMm > kMaxFrontMm) {
        VLOG(LS_INFO, "AF: defined layer too front, set to 0");
        m_layerMm = 0;
    } else if (m_layerMm < kMaxBackMm) {
        VLOG(LS_INFO, "AF: defined layer too far back, set to 0");
        m_layerMm = 0;
    }
    return static_cast<short>(m_layerMm);
}

// Works in place on the rightmost x0 columns: blanks a vertical line at the layer, then shifts the
// strip sideways. The column is recomputed from the whole millimetres, so a layer reset to 0 is
// drawn at the zero column.
void Autofocus::drawLayer(unsigned short* img, int width, int height, int x0)
{
    if (!img || width < 1 || height < 1)
        return;
    const int col = nearest(m_zeroLayerColumn - m_layerMm * m_pixelsPerMm);
    const int start = std::clamp(width - x0, 0, width);
    const double d = static_cast<double>(start) + col;
    const double reach = 1 + m_blockSizeReal;
    // Brings the zero column close to the middle when x0 is the width given to defineLayer. With
    // width 1000, x0 500 and offset 246 it stands at 500 + 254 = 754, and the shift of -249 takes
    // it to 505.
    const int shift = m_zeroOffset + 5 - width / 2;
    for (int y = 0; y < height; ++y) {
        unsigned short* p = img + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int k = start; k < width; ++k)
            if (d - reach < k && k < d + reach)
                p[k] = 0;
        if (shift == 0)
            continue;
        // The strip moves as a whole: to the left walking rightwards, to the right walking leftwards,
        // so that no pixel is read after it was overwritten.
        auto move = [&](int k) {
            const unsigned short v = p[k];
            // Cleared before the store, so columns that receive no new pixel end up black; pixels
            // shifted past either edge are dropped.
            p[k] = 0;
            const int t = k + shift;
            if (t >= 0 && t < width)
                p[t] = v;
        };
        if (shift < 0)
            for (int k = start; k < width; ++k)
                move(k);
        else
            for (int k = width - 1; k >= start; --k)
                move(k);
    }
}

std::string getTimeStamp()
{
    // Keeps stamps made within the same second distinct, also across threads; the number follows
    // the seconds without a separator.
    static std::atomic<unsigned> counter{0};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &local);
    return std::string(buf) + std::to_string(++counter);
}

void cvImageToImgt(const IplImage* img, imgt::ImageT2<unsigned char>& out)
{
    // Emptied first, so a null, empty or other than 8-bit single-channel image leaves out empty,
    // which saveImage treats as a failure.
    out = imgt::ImageT2<unsigned char>();
    if (!img)
        return;
    const cv::Mat m = cv::cvarrToMat(img);
    if (m.type() != CV_8UC1 || m.empty())
        return;
    out = imgt::ImageT2<unsigned char>(static_cast<unsigned long>(m.cols), static_cast<unsigned long>(m.rows));
    // Copied row by row because OpenCV rows may carry padding at their end.
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(&out.at(0, static_cast<unsigned long>(y)), m.ptr(y), static_cast<std::size_t>(m.cols));
}

void saveImage(const std::string& path, IplImage* img)
{
    try {
        imgt::ImageT2<unsigned char> out;
        cvImageToImgt(img, out);
        if (out.w() > 0 && imgt::io::saveImg(out, path) == imgt::io::Ok)
            return;
    } catch (const std::exception&) {
        // a debug image that cannot be written is skipped
    }
    // Reached both by an unsuccessful save and by a caught exception; the caller gets no error,
    // only this warning is logged.
    VLOG(LS_WARN, "Failed to save %s.", path.c_str());
}

} // namespace vexil
