#include "imgt/filter/flatMask.h"

#include <cstdio>
#include <cstring>
#include <ostream>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <opencv2/core.hpp>

#include "imgt/cv/opencv/edges.h"
#include "imgt/cv/opencv/resizing.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/cv/opencv2/matView.h"
#include "imgt/exception.h"
#include "imgt/imageUtils.h"
#include "imgt/io/io.h"
#include "imgt/sweep.h"

namespace imgt::filter {

namespace {

constexpr double kWorkingPixelMm = 0.3;
constexpr double kEdgeSmoothSigma = 2.0;
constexpr int kEdgeSmoothKernel = 7;

// The smallest odd kernel side above sigma (15 for 13).
int kernelAbove(int sigma)
{
    return (sigma + 1) % 2 == 1 ? sigma + 1 : sigma + 2;
}

// trunc(2 sigma + 1), made odd (3 for 1, 7 for 3).
int kernelOfSigma(double sigma)
{
    const int k = static_cast<int>(2.0 * sigma + 1.0);
    return k % 2 == 0 ? k + 1 : k;
}

Rect maskArea(const ImageOnPosition<unsigned char>& m)
{
    return Rect(m.x, m.y, m.w(), m.h());
}

// The first index i in [from, n) (from >= 1) whose value lies within +-1 of the one before it; n
// when there is none. Noisy images rarely have such steps, so the saturation walk skips most of a
// row here, eight pixels at a time.
long long nextNearStep(const unsigned short* row, long long from, long long n)
{
    long long i = from;
#ifdef __SSE2__
    const __m128i one = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - 1));
        const __m128i d = _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(d, one), zero));
        if (hits != 0)
            return i + __builtin_ctz(static_cast<unsigned>(hits)) / 2;
    }
#endif
    for (; i < n; ++i) {
        const int d = static_cast<int>(row[i]) - static_cast<int>(row[i - 1]);
        if (d >= -1 && d <= 1)
            return i;
    }
    return n;
}

// The first index i in [from, n) whose value lies more than 1 from ref; n when there is none. Long
// runs (saturated plateaus) are walked here, eight pixels at a time.
long long nextOutsideRun(const unsigned short* row, long long from, long long n, int ref)
{
    long long i = from;
#ifdef __SSE2__
    const __m128i r = _mm_set1_epi16(static_cast<short>(ref));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i d = _mm_or_si128(_mm_subs_epu16(a, r), _mm_subs_epu16(r, a));
        const int inside = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(d, one), zero));
        if (inside != 0xFFFF)
            return i + __builtin_ctz(static_cast<unsigned>(~inside & 0xFFFF)) / 2;
    }
#endif
    for (; i < n; ++i)
        if (row[i] < ref - 1 || row[i] > ref + 1)
            return i;
    return n;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TimeOf

TimeOf::TimeOf(const char* name, std::ostream* log)
    : m_log(log), m_name(name ? name : ""), m_start(vexil::utils::Time::now), m_running(true)
{
}

TimeOf::~TimeOf()
{
    done();
}

void TimeOf::start(const char* name)
{
    m_name = name ? name : "";
    m_start = vexil::utils::Time::now;
    m_running = true;
}

void TimeOf::done()
{
    if (m_log && m_running)
        *m_log << "Time took: " << vexil::utils::Time::elapsedSinceMs(m_start) << "ms to: " << m_name << std::endl;
    m_running = false;
}

// ---------------------------------------------------------------------------------------------------------
// FlatMask

bool FlatMask::Config::isValid() const
{
    return highFreqSigma > 0 && highFreqSigma < static_cast<double>(lowFreqSigma) && edgeKernelSize > 2;
}

FlatMask::FlatMask() = default;

FlatMask::FlatMask(const Config& config) : m_config(config) {}

FlatMask::~FlatMask() = default;

void FlatMask::calculateMask(const ImageT2<unsigned short>& img, const Rect& roi)
{
    const double pixelMm = img.attrib().pixelUm / 1000;
    if (!(pixelMm > 0))
        IMGT_RAISE("Image pixelsize not set.");
    const Rect region = img.getroi(roi, __FILE__, __LINE__);

    ImageT2<unsigned short> work;
    if (pixelMm != kWorkingPixelMm) {
        const double f = pixelMm / kWorkingPixelMm;
        imgt::cv::resize(img, work, imgt::cv::INTERP_LINEAR, region, PointT<int>(0, 0), f, f);
        saveImg(work, "resized.tif");
    } else if (region == img.box()) {
        work = img;
    } else {
        work.assign(img, region);
    }

    TimeOf timer("Gauss1", m_config.log);
    const int lowK = kernelAbove(m_config.lowFreqSigma);
    ImageT2<unsigned short> noDetails;
    imgt::cv::filterGauss(work, noDetails, m_config.lowFreqSigma, m_config.lowFreqSigma, lowK, lowK);
    timer.done();
    saveImg(noDetails, "smoothNoDetails.tif");

    timer.start("Gauss2");
    const int highK = kernelOfSigma(m_config.highFreqSigma);
    ImageT2<unsigned short> noNoise;
    imgt::cv::filterGauss(work, noNoise, m_config.highFreqSigma, m_config.highFreqSigma, highK, highK);
    timer.done();
    saveImg(noNoise, "smoothNoNoise.tif");

    timer.start("Bandpass");
    ImageT2<float> bandpass(static_cast<unsigned long>(work.w()), static_cast<unsigned long>(work.h()));
    {
        // float(a) - float(b) per pixel, vectorised.
        ::cv::Mat out = imgt::cv::convToCvMat(bandpass);
        ::cv::subtract(imgt::cv::convToCvMat(noNoise), imgt::cv::convToCvMat(noDetails), out, ::cv::noArray(),
                       CV_32F);
    }
    timer.done();

    timer.start("Edges");
    ImageT2<float> edges;
    calculateEdges(bandpass, bandpass.box(), m_config.edgeKernelSize, edges);
    timer.done();
    saveImg(edges, "edges.tif");

    // Where the smooth image is 0 the quotient is infinite or NaN; the threshold keeps such pixels.
    timer.start("Local-norming the edges image.");
    {
        // Single-precision IEEE division, as a / b per pixel, vectorised.
        ::cv::Mat e = imgt::cv::convToCvMat(edges);
        ::cv::divide(e, imgt::cv::convToCvMat(noDetails), e, 1.0, CV_32F);
    }
    timer.done();
    saveImg(edges, "edgesNorm.tif");

    timer.start("Edges smoothed");
    imgt::cv::filterGauss(edges, kEdgeSmoothSigma, kEdgeSmoothSigma, kEdgeSmoothKernel, kEdgeSmoothKernel);
    timer.done();
    saveImg(edges, "edgesSmoothed.tif");

    mask.assign(edges.w(), edges.h(), InitValue<unsigned char>(1, true));
    sweep(edges, mask, OpExcludeBelow<float>(static_cast<float>(m_config.edgeThreshold)), Rect::null(),
          PointT<int>(0, 0));
    saveImg(mask, "maskByEdges.tif");

    sweep(noNoise, mask, OpExcludeBelow<unsigned short>(m_config.noiseLevel), Rect::null(), PointT<int>(0, 0));
    saveImg(mask, "maskAfterNoise.tif");

    timer.start("Mask resize to original size");
    // The resize writes every pixel of the new mask.
    ImageOnPosition<unsigned char> full;
    full.assign(region.w(), region.h(), InitValue<unsigned char>());
    full.x = region.x();
    full.y = region.y();
    imgt::cv::resize(mask, full, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(0, 0), 0, 0);
    mask = full;
    timer.done();
    saveImg(mask, "maskByEdges_fullsize.tif");

    timer.start("excludeMaskSaturation");
    excludeMaskSaturation(img);
    timer.done();
    saveImg(mask, "mask+saturated.tif");

    if (!m_config.dumpDir.empty()) {
        ImageT2<unsigned short> masked = img.cloneView();
        sweep(masked, mask, OpMultiplyWith(), region, PointT<int>(0, 0));
        saveImg(masked, "masked.tif");
    }
}

void FlatMask::includeMaskIfBetween(const ImageT2<unsigned short>& img, unsigned short low, unsigned short high)
{
    const Rect area = maskArea(mask);
    if (!img.box().contains(area))
        IMGT_RAISE("Image size mismatch.");
    TimeOf timer("includeMaskIfBetween", m_config.log);
    sweep(img, mask, OpIncludeBetween<unsigned short>(low, high), area, PointT<int>(0, 0));
}

void FlatMask::excludeMaskIfOver(const ImageT2<unsigned short>& img, unsigned short high)
{
    const Rect area = maskArea(mask);
    if (!img.box().contains(area))
        IMGT_RAISE("Image size mismatch.");
    TimeOf timer("excludeMaskIfOver", m_config.log);
    sweep(img, mask, OpExcludeOver<unsigned short>(high), area, PointT<int>(0, 0));
}

void FlatMask::excludeMaskSaturation(const ImageT2<unsigned short>& img)
{
    const Rect area = maskArea(mask);
    if (!img.box().contains(area))
        IMGT_RAISE("Mask not contained by image.");
    const long long w = area.w();
    const long long h = area.h();
    const long long len = m_config.saturationRunLength;
    const std::size_t irl = img.dataRowLength();
    const std::size_t mrl = mask.dataRowLength();
    const unsigned short* imgRow = img.origin() + static_cast<std::size_t>(area.y()) * irl +
                                   static_cast<std::size_t>(area.x());
    unsigned char* maskRow = mask.origin();
    // Carried from row to row: a run may go on at the start of the next row.
    int ref = -10;
    long long count = 0;
    // Whether the previous pixel started a run: then ref is that pixel's value.
    bool fresh = false;
    for (long long y = 0; y < h; ++y, imgRow += irl, maskRow += mrl) {
        for (long long x = 0; x < w; ++x) {
            if (fresh && x > 0) {
                // Every pixel up to the next step of at most 1 starts a run of its own.
                const long long next = nextNearStep(imgRow, x, w);
                if (next != x) {
                    ref = imgRow[next - 1];
                    count = 1;
                    if (next == w)
                        break;
                    x = next;
                }
            }
            const int v = imgRow[x];
            if (v < ref - 1 || v > ref + 1) {
                ref = v;
                count = 1;
                fresh = true;
                continue;
            }
            fresh = false;
            ++count;
            if (count > len) {
                // Deep in a run: every pixel up to its end is dropped.
                const long long end = nextOutsideRun(imgRow, x + 1, w, ref);
                std::memset(maskRow + x, 0, static_cast<std::size_t>(end - x));
                count += end - x - 1;
                x = end - 1;
            } else if (count == len) {
                // This pixel and the len - 1 before it in raster order of the mask area, which may
                // reach back into earlier rows.
                const long long last = y * w + x;
                for (long long k = last - len + 1; k <= last; ++k)
                    mask.origin()[static_cast<std::size_t>(k / w) * mrl + static_cast<std::size_t>(k % w)] = 0;
            }
        }
    }
}

Rect FlatMask::solveNonFlatRect() const
{
    return utils::solveRoi(mask, isNonZeroPixel);
}

void FlatMask::cropMask(const Rect& roi)
{
    if (!mask.box().contains(roi))
        IMGT_RAISE("Flatmask does not contain: %s.", roi.toStr().c_str());
    mask.cropView(roi);
    copyViewToBufferBegin<unsigned char>(mask);
    mask.x += roi.x();
    mask.y += roi.y();
}

void FlatMask::resizeAndPosMask(const Rect& r)
{
    mask.resize(r.w(), r.h(), InitValue<unsigned char>(0, true));
    mask.x = r.x();
    mask.y = r.y();
}

void FlatMask::copyToMask(const ImageT2<unsigned char>& src, const PointT<int>& pos)
{
    src.copyTo(mask, pos);
}

void FlatMask::calculateEdges(const ImageT2<float>& src, const Rect& roi, int kernelSize, ImageT2<float>& dst)
{
    if (kernelSize % 2 != 1)
        IMGT_RAISE("Kernel size must be odd!");
    // Every pixel is written by the edge filter, so the target needs no fill first.
    dst.assign(roi.w(), roi.h(), InitValue<float>());
    imgt::cv::findEdges(src, roi, dst, 1, 1, kernelSize, imgt::cv::FEO_EUCLID, 1.0, 0.0);
    extrapolateEdges(dst, kernelSize / 2);
    extrapolateCorners(dst, kernelSize / 2);
}

template <typename T>
void FlatMask::saveImg(const ImageT2<T>& img, const char* name) const
{
    if (m_config.dumpDir.empty())
        return;
    // saveImg writes beside the target and renames over it once complete.
    io::saveImg(img, m_config.dumpDir + name);
}

template void FlatMask::saveImg(const ImageT2<unsigned short>&, const char*) const;
template void FlatMask::saveImg(const ImageT2<unsigned char>&, const char*) const;
template void FlatMask::saveImg(const ImageT2<float>&, const char*) const;

// ---------------------------------------------------------------------------------------------------------
// Border repair and the bounding box

namespace {

// Whether there is a border of n pixels to repair; an image without an inner pixel to take the
// values from is refused.
template <typename T>
bool hasBorder(const ImageT2<T>& img, int n)
{
    if (n <= 0 || img.isEmpty())
        return false;
    if (img.w() <= n || img.h() <= n)
        IMGT_RAISE("Image too small to extrapolate %d border pixels: %s.", n, img.toStr().c_str());
    return true;
}

} // namespace

template <typename T>
void extrapolateEdges(ImageT2<T>& img, int n)
{
    if (!hasBorder(img, n))
        return;
    const int w = img.w();
    const int h = img.h();
    const std::size_t rl = img.dataRowLength();
    T* const o = img.origin();
    auto row = [&](int y) { return o + static_cast<std::size_t>(y) * rl; };
    const std::size_t rowBytes = sizeof(T) * static_cast<std::size_t>(w);
    for (int j = 0; j < n; ++j) {
        std::memmove(row(j), row(n), rowBytes);
        std::memmove(row(h - n + j), row(h - n - 1), rowBytes);
    }
    for (int y = n; y < h - n; ++y) {
        T* r = row(y);
        const T left = r[n];
        const T right = r[w - n - 1];
        for (int x = 0; x < n; ++x) {
            r[x] = left;
            r[w - n + x] = right;
        }
    }
}

template <typename T>
void extrapolateCorners(ImageT2<T>& img, int n)
{
    if (!hasBorder(img, n))
        return;
    const int w = img.w();
    const int h = img.h();
    auto fill = [&](int x0, int y0, T v) {
        for (int y = y0; y < y0 + n; ++y)
            for (int x = x0; x < x0 + n; ++x)
                img.origin()[static_cast<std::size_t>(y) * img.dataRowLength() + static_cast<std::size_t>(x)] = v;
    };
    auto at = [&](int x, int y) {
        return img.origin()[static_cast<std::size_t>(y) * img.dataRowLength() + static_cast<std::size_t>(x)];
    };
    fill(0, 0, at(n, n));
    fill(w - n, 0, at(w - n - 1, n));
    fill(w - n, h - n, at(w - n - 1, h - n - 1));
    fill(0, h - n, at(n, h - n - 1));
}

template void extrapolateEdges(ImageT2<float>&, int);
template void extrapolateCorners(ImageT2<float>&, int);

bool isNonZeroPixel(unsigned char v)
{
    return v != 0;
}

} // namespace imgt::filter

namespace imgt::utils {

Rect solveRoi(const ImageT2<unsigned char>& img, bool (*pred)(unsigned char))
{
    const int w = img.w();
    const int h = img.h();
    const std::size_t rl = img.dataRowLength();
    auto row = [&](int y) { return img.origin() + static_cast<std::size_t>(y) * rl; };
    // Top-down: each row is searched only left of the leftmost hit so far.
    int left = w;
    int top = -1;
    for (int y = 0; y < h; ++y) {
        const unsigned char* r = row(y);
        for (int x = 0; x < left; ++x) {
            if (pred(r[x])) {
                left = x;
                if (top < 0)
                    top = y;
                break;
            }
        }
    }
    if (top < 0)
        return Rect(0, 0, 0, 0);
    // Bottom-up to the top row: each row only right of the rightmost hit so far.
    int right = -1;
    int bottom = -1;
    for (int y = h - 1; y >= top; --y) {
        const unsigned char* r = row(y);
        for (int x = w - 1; x > right; --x) {
            if (pred(r[x])) {
                right = x;
                if (bottom < 0)
                    bottom = y;
                break;
            }
        }
    }
    return Rect(left, top, right - left + 1, bottom - top + 1);
}

} // namespace imgt::utils
