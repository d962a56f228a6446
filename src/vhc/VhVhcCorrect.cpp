// Correction of a calibrated raw frame of the sensor behind the control box, in place in the frame
// buffer: dark and gain correction, then the bad-line and blemish chain (the calibrator, or the
// device's older chain), then the optional edge-preserving smoothing; and the image buffers.
#include "vhc/VhVhc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "imgt/imageUtils.h"
#include "imgt/io/io.h"
#include "vhc/VhVhcInternal.h"
#include "vhc/smartMedian.h"

namespace vexil::vhc {

namespace {

constexpr const char* kSection = "DALLOW";
constexpr unsigned short kNotSet = 0x8001;
constexpr int kMaxPeakThreads = 10;

using Img16 = imgt::ImageT2<unsigned short>;
using Img8 = imgt::ImageT2<unsigned char>;

int debugLevel()
{
    return VexilIni::getItem(ini::preprc::DEBUGLEVEL);
}

// Where each index of 0..n-1 takes its line from after the listed lines are removed one after the
// other: for line i, each entry k with list[k] - k == i moves the lines behind i up by one. A run
// of adjacent listed lines collapses at one index. Every entry is at or behind its own index.
std::vector<int> removalMap(int n, const std::vector<int>& list, bool logRows)
{
    std::vector<int> from(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        from[static_cast<std::size_t>(i)] = i;
    for (int i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k] - static_cast<int>(k) != i)
                continue;
            if (logRows)
                VLOG(LS_TRACE, "removing row %d", list[k]);
            std::copy(from.begin() + i + 1, from.end(), from.begin() + i);
        }
    }
    return from;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Test images and sensor-version checks

namespace detail {

bool isHd(const sensor::dallow::CameraVersion& version)
{
    try {
        return version.isSensorHd();
    } catch (const std::exception&) {
        return false;
    }
}

bool isHdNotS0(const sensor::dallow::CameraVersion& version)
{
    try {
        return version.isSensorHd() && !version.isSensorS0();
    } catch (const std::exception&) {
        return false;
    }
}

void tryLoadCalibratedImage(imgt::ImageT2<unsigned short>& image)
{
    const std::string path = VexilIni::getStr(kSection, "CalibratedImagePath", "", 1025);
    if (path.empty())
        return;
    VLOG(LS_WARN, "[DALLOW] CalibratedImagePath is set: the captured frame is replaced by %s.", path.c_str());
    const imgt::io::Err e = imgt::io::loadImg(image, path);
    if (e == imgt::io::Ok) {
        VLOG(LS_INFO, "Loaded calibrated image: %s.", path.c_str());
        return;
    }
    VLOG(LS_ERR, "Error: %s when loading: %s.", imgt::io::toStr(e), path.c_str());
    image.clear();
}

void tryLoadImage(imgt::ImageT2<unsigned short>& image, const std::string& path)
{
    if (path.empty())
        return;
    const imgt::io::Err e = imgt::io::loadImg(image, path);
    if (e == imgt::io::Ok) {
        VLOG(LS_INFO, "Loaded img: (%s): %s.", image.view().dims().toStr().c_str(), path.c_str());
        return;
    }
    VLOG(LS_ERR, "Error: %s when loading: %s.", imgt::io::toStr(e), path.c_str());
    image.clear();
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Image buffers

bool CVhVhc::initImageBuffers()
{
    int maxW = 0;
    int maxH = 0;
    for (int i = 0; i < m_nMaxMode && i < MAX_MODES; ++i) {
        maxW = std::max<int>(maxW, m_modeTable[i].nRawWidth);
        maxH = std::max<int>(maxH, m_modeTable[i].nRawHeight);
    }
    const std::size_t n = static_cast<std::size_t>(maxW) * static_cast<std::size_t>(maxH);

    m_fixed_level_low = m_fixed_level_high = kNotSet;
    m_clip_level_low_used = m_clip_level_high_used = kNotSet;
    m_gamma_used = kNotSet;
    m_useLogarithm = 0;
    m_nSCurve = 0;
    m_DICE = 0;
    m_magnification = NO_VALUE;

    // The loaded dark frame stays valid while the calibration is the sensor's.
    const bool keepDark = mCalibratedSerial == mSensorSerial && m_pRawImage && m_psSaveImage && mSpareBuf &&
                          mImageBufferWords >= n;
    delete[] m_pImage;
    delete[] m_pWorkBuf;
    m_pImage = m_pWorkBuf = nullptr;
    if (!keepDark) {
        delete[] m_pRawImage;
        delete[] m_psSaveImage;
        m_pRawImage = m_psSaveImage = nullptr;
        mSpareBuf.reset();
        // A dark frame that is gone must be loaded again.
        if (mCalibratedSerial == mSensorSerial)
            mCalibratedSerial = 0;
    }
    mImageBufferWords = 0;
    mFrameBufferWords = 0;
    if (n == 0) {
        VLOG(LS_ERR, "VHC: no image size for the image buffers.");
        return false;
    }

    unsigned short** const slots[] = {&m_pImage, &m_pWorkBuf, &m_pRawImage, &m_psSaveImage};
    std::vector<unsigned short**> made;
    bool ok = true;
    for (unsigned short** slot : slots) {
        if (*slot)
            continue;
        *slot = new (std::nothrow) unsigned short[n]();
        if (!*slot) {
            ok = false;
            break;
        }
        made.push_back(slot);
    }
    bool madeSpare = false;
    if (ok && !mSpareBuf) {
        mSpareBuf.reset(new (std::nothrow) unsigned short[n]());
        ok = mSpareBuf != nullptr;
        madeSpare = ok;
    }
    if (!ok) {
        for (unsigned short** slot : made) {
            delete[] *slot;
            *slot = nullptr;
        }
        if (madeSpare)
            mSpareBuf.reset();
        VLOG(LS_ERR, "ERROR: CVhVhc::initGrabbing fail, VEXIL_OUT_OF_MEMORY");
        VLOG(LS_FATAL, "%s", "");
        mDeviceStatus = VEXIL_OUT_OF_MEMORY;
        return false;
    }
    mImageBufferWords = n;
    mFrameBufferWords = n;
    return true;
}

void CVhVhc::replaceDwImageWith(SIZE& size, imgt::ImageT2<unsigned short>& image)
{
    const int w = image.w();
    const int h = image.h();
    const std::size_t area = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // Never smaller than the other buffers: later steps use the frame buffer at their size.
    const std::size_t words = std::max(area, mImageBufferWords);
    unsigned short* frame = words ? new (std::nothrow) unsigned short[words]() : nullptr;
    if (!frame) {
        VLOG(LS_FATAL, "%s", "");
        return;
    }
    for (int y = 0; y < h; ++y)
        std::memcpy(frame + static_cast<std::size_t>(y) * w, &image.at(0, y), sizeof(unsigned short) * w);
    delete[] m_pImage;
    m_pImage = frame;
    mFrameBufferWords = words;
    image.clear();
    size.cx = w;
    size.cy = h;
    ModeEntry& m = modeEntry();
    m.nCalWidth = static_cast<int16_t>(w);
    m.nCalHeight = static_cast<int16_t>(h);
}

// ---------------------------------------------------------------------------------------------------------
// The chain

int CVhVhc::calibrateImage(SIZE& size)
{
    VLOG(LS_TRACE, "VHC: finishGrabbing() - calibrate");
    darkAndGainCorrect(reinterpret_cast<short*>(m_pImage), reinterpret_cast<short*>(m_pRawImage));
    detail::saveImageIfEnabled("_gain+offset", size, m_pImage);
    const int method = VexilIni::getInt(kSection, "InterpolationMethod", 1);
    VLOG(LS_TRACE, "calibration method: %d.", method);
    if (method == 1) {
        cropAndInterpolate(size);
        detail::saveImageIfEnabled("_crop+lines+blemishes", size, m_pImage);
        if (isSmartMedianFilterEnabled()) {
            smartMedianFilter(m_pImage, size.cx, size.cy);
            detail::saveImageIfEnabled("_median", size, m_pImage);
        }
    } else {
        cropAndInterpolateOld(size);
        detail::saveImageIfEnabled("_crop+lines+blemishes", size, m_pImage);
        if (isSmartMedianFilterEnabled()) {
            const ModeEntry& m = modeEntry();
            smartMedianFilter(m_pImage, m.nCalWidth, m.nCalHeight);
            detail::saveImageIfEnabled("_median", size, m_pImage);
            VLOG(LS_INFO, "smartmedian applied.");
        }
    }
    return 1;
}

namespace {

#ifdef __SSE2__
// Eight pixels a step, for a gain average of 0 .. 32767 and a top of 0 .. 32767: the product
// (v - d) x gainAvg and the quotient in float. Both are exact while the product stays at or below
// 2^24 - 2^16 - 1: the integers are then floats, and their quotient, below 2^24, is never rounded
// across an integer, so truncating it gives the integer division. A step with a larger product among
// the pixels it corrects is left to the scalar loop. Returns the pixels done.
std::size_t correctEights(short* image, const short* dark, const unsigned short* gain, std::size_t n, int gainAvg,
                          int top)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i topV = _mm_set1_epi32(top);
    const __m128i belowFull = _mm_set1_epi16(4094);
    const __m128 avg = _mm_set1_ps(static_cast<float>(gainAvg));
    const __m128 exactMax = _mm_set1_ps(16711679.0f); // 2^24 - 2^16 - 1
    // Truncated quotient of one half (four pixels), 0 where the gain is 0 or v is not above its dark,
    // then cut to 0 .. top; bad gets the lanes whose product is beyond the exact range.
    auto half = [&](__m128i v, __m128i d, __m128i g, __m128& bad) {
        const __m128i diff = _mm_sub_epi32(v, d);
        const __m128 p = _mm_mul_ps(_mm_cvtepi32_ps(diff), avg);
        // Lanes of gain 0 divide by 1 instead: their quotient is not used, and a host's floating-point
        // traps must not fire where the pixel rule divides nothing.
        const __m128i gainZero = _mm_cmpeq_epi32(g, zero);
        const __m128 divisor = _mm_cvtepi32_ps(_mm_sub_epi32(g, gainZero));
        const __m128i e = _mm_cvttps_epi32(_mm_div_ps(p, divisor));
        const __m128i used = _mm_andnot_si128(gainZero, _mm_cmpgt_epi32(diff, zero));
        bad = _mm_and_ps(_mm_cmpgt_ps(p, exactMax), _mm_castsi128_ps(used));
        const __m128i over = _mm_cmpgt_epi32(e, topV);
        const __m128i cut = _mm_or_si128(_mm_and_si128(over, topV), _mm_andnot_si128(over, e));
        return _mm_and_si128(used, _mm_andnot_si128(_mm_cmplt_epi32(cut, zero), cut));
    };
    auto signedHalves = [](__m128i x, __m128i& lo, __m128i& hi) {
        lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dark + i));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gain + i));
        __m128i vlo, vhi, dlo, dhi;
        signedHalves(v, vlo, vhi);
        signedHalves(d, dlo, dhi);
        __m128 badLo, badHi;
        const __m128i elo = half(vlo, dlo, _mm_unpacklo_epi16(g, zero), badLo);
        const __m128i ehi = half(vhi, dhi, _mm_unpackhi_epi16(g, zero), badHi);
        __m128i e = _mm_packs_epi32(elo, ehi);
        // v >= 4095: the top; v == 0 stays.
        const __m128i saturated = _mm_cmpgt_epi16(v, belowFull);
        const __m128i kept = _mm_cmpeq_epi16(v, zero);
        // Lanes that stay or saturate may lie beyond the exact range: they do not count.
        const __m128i fixed = _mm_or_si128(saturated, kept);
        const int fixedLo = _mm_movemask_ps(_mm_castsi128_ps(_mm_unpacklo_epi16(fixed, fixed)));
        const int fixedHi = _mm_movemask_ps(_mm_castsi128_ps(_mm_unpackhi_epi16(fixed, fixed)));
        if ((_mm_movemask_ps(badLo) & ~fixedLo) != 0 || (_mm_movemask_ps(badHi) & ~fixedHi) != 0)
            break;
        e = _mm_or_si128(_mm_and_si128(saturated, _mm_set1_epi16(static_cast<short>(top))),
                         _mm_andnot_si128(saturated, e));
        e = _mm_andnot_si128(kept, e);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(image + i), e);
    }
    return i;
}
#endif

// One pixel of the dark and gain correction; Wide is the type of the product (v - d) x gainAvg.
template <typename Wide>
void correctPixels(short* image, const short* dark, const unsigned short* gain, std::size_t n, Wide gainAvg,
                   int top)
{
    for (std::size_t i = 0; i < n; ++i) {
        const int v = image[i];
        if (v == 0)
            continue;
        if (v >= 4095) {
            image[i] = static_cast<short>(top);
            continue;
        }
        const int d = dark[i];
        const unsigned g = gain[i];
        Wide e = 0;
        if (g != 0 && v > d)
            e = static_cast<Wide>(v - d) * gainAvg / static_cast<Wide>(g);
        image[i] = static_cast<short>(e > top ? top : e < 0 ? 0 : e);
    }
}

} // namespace

int CVhVhc::darkAndGainCorrect(short* image, short* dark)
{
    const ModeEntry& m = modeEntry();
    const std::size_t n = static_cast<std::size_t>(std::max<int>(m.nRawWidth, 0)) *
                          static_cast<std::size_t>(std::max<int>(m.nRawHeight, 0));
    const std::size_t mapWords = static_cast<std::size_t>(std::max(mRawWidth, 0)) *
                                 static_cast<std::size_t>(std::max(mRawHeight, 0));
    if (!image || !dark || !mGainCor || n == 0 || n > mapWords || n > mImageBufferWords) {
        VLOG(LS_ERR, "VHC: no calibration data for the dark and gain correction.");
        return 1;
    }
    const int top = 4095 - static_cast<int>(mDarkMean);
    // (v - d) stays below 2^16: a 32-bit product is exact for gain averages up to 2^15.
    if (mGainAvg >= -32767 && mGainAvg <= 32767) {
        std::size_t done = 0;
#ifdef __SSE2__
        // A run of eight that leaves the vector loop goes the scalar way, the rest back to it.
        if (mGainAvg >= 0 && top >= 0 && top <= 32767) {
            while (done < n) {
                done += correctEights(image + done, dark + done, mGainCor.get() + done, n - done, mGainAvg, top);
                const std::size_t step = std::min<std::size_t>(8, n - done);
                correctPixels<int>(image + done, dark + done, mGainCor.get() + done, step, mGainAvg, top);
                done += step;
            }
        }
#endif
        correctPixels<int>(image + done, dark + done, mGainCor.get() + done, n - done, mGainAvg, top);
    } else {
        correctPixels<long long>(image, dark, mGainCor.get(), n, mGainAvg, top);
    }
    return 1;
}

void CVhVhc::cropAndInterpolateOld(SIZE& size)
{
    const std::size_t n = static_cast<std::size_t>(std::max(mRawWidth, 0)) *
                          static_cast<std::size_t>(std::max(mRawHeight, 0));
    mBlemishMap.reset(n && mBadPixelMap ? new (std::nothrow) unsigned char[n] : nullptr);
    if (!mBlemishMap) {
        VLOG(LS_ERR, "VHC: no bad pixel map for the blemish removal.");
        return;
    }
    std::memcpy(mBlemishMap.get(), mBadPixelMap.get(), n);
    removeBlemishes(reinterpret_cast<short*>(m_pImage));
    removeBordersAndBadRows(reinterpret_cast<short*>(m_pImage));
    size.cx = mBorders.w();
    size.cy = mBorders.h();
    ModeEntry& m = modeEntry();
    m.nCalWidth = static_cast<int16_t>(mBorders.w());
    m.nCalHeight = static_cast<int16_t>(mBorders.h());
}

void CVhVhc::removeBlemishes(short* image)
{
    const ModeEntry& m = modeEntry();
    const int W = m.nRawWidth;
    const int H = m.nRawHeight;
    unsigned char* map = mBlemishMap.get();
    if (!image || !map || W <= 0 || H <= 0 || W != mRawWidth || H != mRawHeight ||
        static_cast<std::size_t>(W) * H > mFrameBufferWords)
        return;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * W + x;
            if (!map[at])
                continue;
            int sum = 0;
            int found = 0;
            auto take = [&](std::size_t i) {
                if (image[i] != 0) {
                    sum += image[i];
                    ++found;
                }
            };
            // Row 0, column 0 and the last two rows and columns are never used.
            for (int k = y; k >= 1; --k) {
                const std::size_t i = static_cast<std::size_t>(k) * W + x;
                if (!map[i]) {
                    take(i);
                    break;
                }
            }
            for (int k = y; k <= H - 3; ++k) {
                const std::size_t i = static_cast<std::size_t>(k) * W + x;
                if (!map[i]) {
                    take(i);
                    break;
                }
            }
            const std::size_t row = static_cast<std::size_t>(y) * W;
            for (int k = x; k >= 1; --k) {
                if (!map[row + k]) {
                    take(row + k);
                    break;
                }
            }
            for (int k = x; k <= W - 3; ++k) {
                if (!map[row + k]) {
                    take(row + k);
                    break;
                }
            }
            if (found > 0) {
                image[at] = static_cast<short>(sum / found);
                map[at] = 0;
            } else {
                image[at] = 0;
            }
        }
    }
}

void CVhVhc::removeBordersAndBadRows(short* image)
{
    VLOG(LS_TRACE, "VHC: finishGrabbing() - removeBordersAndBadRows");
    const ModeEntry& m = modeEntry();
    const int W = m.nRawWidth;
    const int H = m.nRawHeight;
    if (!image || W <= 0 || H <= 0 || static_cast<std::size_t>(W) * H > mFrameBufferWords)
        return;
    const std::vector<int> rowFrom = removalMap(H, mLines.rows, true);
    const std::vector<int> colFrom = removalMap(W, mLines.cols, false);
    const int nRows = static_cast<int>(mLines.rows.size());
    const int nCols = static_cast<int>(mLines.cols.size());
    const int packedW = std::max(W - nCols, 0);
    const int packedH = std::max(H - nRows, 0);

    if (mReduceBorders) {
        mBorders.h(mBorders.h() - nRows);
        mBorders.w(mBorders.w() - nCols);
        mReduceBorders = false;
    }
    // Borders that reach beyond the packed image are cut to it.
    const int bx = std::clamp(mBorders.x(), 0, packedW);
    const int by = std::clamp(mBorders.y(), 0, packedH);
    int bw = std::clamp(mBorders.w(), 0, packedW - bx);
    int bh = std::clamp(mBorders.h(), 0, packedH - by);
    if (VexilIni::getBool(kSection, "Image4BBoundary", false)) {
        VLOG(LS_INFO, "image4BBoundary = 1: old size: %s", imgt::Size{bw, bh}.toStr().c_str());
        bw -= bw % 8;
        bh -= bh % 8;
        VLOG(LS_TRACE, "image4BBoundary = 1: new size: %s", imgt::Size{bw, bh}.toStr().c_str());
    }
    mBorders = imgt::Rect(bx, by, bw, bh);

    // Removal, packing and crop in one forward pass: every pixel comes from its own position or one
    // behind it, so nothing is overwritten before it is read.
    for (int y = 0; y < bh; ++y) {
        const std::size_t src = static_cast<std::size_t>(rowFrom[static_cast<std::size_t>(by + y)]) * W;
        short* dst = image + static_cast<std::size_t>(y) * bw;
        for (int x = 0; x < bw; ++x)
            dst[x] = image[src + static_cast<std::size_t>(colFrom[static_cast<std::size_t>(bx + x)])];
    }
}

void CVhVhc::unifyImageAndBadmapSizes(imgt::ImageT2<unsigned short>& image, imgt::ImageT2<unsigned char>& badMap)
{
    const imgt::Size a = image.view().dims();
    const imgt::Size b = badMap.view().dims();
    if (a == b)
        return;
    imgt::Size common = a;
    common.intersectWith(b);
    VLOG(LS_WARN, "img/badMap size mismatch: %s != %s, cropping both to: %s.", a.toStr().c_str(), b.toStr().c_str(),
         common.toStr().c_str());
    const imgt::Rect roi(0, 0, common.w, common.h);
    image.cropView(roi);
    imgt::copyViewToBufferBegin(image);
    badMap.cropView(roi);
    imgt::copyViewToBufferBegin(badMap);
}

void CVhVhc::cropAndInterpolate(SIZE& size)
{
    ModeEntry& m = modeEntry();
    const int w = m.nCalWidth;
    const int h = m.nCalHeight;
    const std::size_t area = static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0));
    if (!m_pImage || !mBadPixelMap || area == 0 || area > mFrameBufferWords) {
        VLOG(LS_ERR, "VHC: no image or bad pixel map for the correction.");
        return;
    }
    Img16 image(m_pImage, static_cast<unsigned long>(w), static_cast<unsigned long>(h), imgt::ByReference,
                Img16::Attrib(m.nPixelSizeH, 4095, static_cast<std::size_t>(w)));
    Img8 badMap(mBadPixelMap.get(), static_cast<unsigned long>(mRawWidth), static_cast<unsigned long>(mRawHeight),
                imgt::ByReference, Img8::Attrib(m.nPixelSizeH, 1, static_cast<std::size_t>(mRawWidth)));
    if (debugLevel() > 2)
        detail::saveImageIfEnabled("_badmap", badMap.convert<unsigned short>());

    Img16 loaded;
    detail::tryLoadCalibratedImage(loaded);
    if (static_cast<long long>(loaded.w()) * loaded.h() > 0) {
        // Until the metadata is read again, the loaded image has no bad pixels, lines or borders.
        replaceDwImageWith(size, loaded);
        image = Img16(m_pImage, static_cast<unsigned long>(size.cx), static_cast<unsigned long>(size.cy),
                      imgt::ByReference, Img16::Attrib(m.nPixelSizeH, 4095, static_cast<std::size_t>(size.cx)));
        badMap = Img8(static_cast<unsigned long>(size.cx), static_cast<unsigned long>(size.cy),
                      imgt::InitValue<unsigned char>(0, true));
        mLines.clear();
        mBorders = imgt::Rect(0, 0, size.cx, size.cy);
    }
    image.attrib().pixelMax = 4095;
    // Cropping compacts the map in its block: the device's own map is not to change.
    if (image.view().dims() != badMap.view().dims() && badMap.origin() == mBadPixelMap.get())
        badMap = badMap.clone();
    unifyImageAndBadmapSizes(image, badMap);

    cropDone();
    VLOG(LS_INFO, "image: %s crop region: %s", image.view().dims().toStr().c_str(), mBorders.toStr().c_str());
    VLOG(LS_INFO, "Remove cols: %s.", mLines.printCols().c_str());
    VLOG(LS_INFO, "Remove rows: %s.", mLines.printRows().c_str());

    sensor::dallow::Calibrator::PeakFilterOptions opts;
    opts.enabled = VexilIni::getBool(kSection, "PeakFilterEnabled", true) && peakFilterAllowed();
    opts.thresholdMax = VexilIni::getInt(kSection, "PeakFilterThresholdMax", 50);
    opts.thresholdDiv = VexilIni::getInt(kSection, "PeakFilterThresholdDiv", 20);
    opts.thresholdDivForClearPeak = VexilIni::getFloat(kSection, "PeakFilterThresholdDivClearPeak", 3.0);
    opts.threadCount = VexilIni::getInt(kSection, "PeakFilterThreading", -1);
    if (opts.threadCount < 0)
        opts.threadCount = std::clamp(Env::getSysInfo().cpuCount, 1, kMaxPeakThreads);

    sensor::dallow::Calibrator cal;
    cal.setFinalSizeDivisible(static_cast<std::size_t>(getFinalImageSizeDivisible()));
    cal.setPeakFilterOptions(opts);
    cal.setDebugImagesEnabled(debugLevel() > 1);
    cal.copyBadMapFrom(badMap);
    cal.setImageAsRef(image, mBorders);
    cal.cropAndRemoveBadLines(mLines);
    cal.interpolateBlemishes();
    VLOG(LS_TRACE, "%s", cal.peakFilterReport.c_str());
    if (opts.enabled && !cal.debugImages.empty() && debugLevel() > 0)
        imgt::io::saveImgs(cal.debugImages.begin(), cal.debugImages.end(), detail::dumpPath("_peaks", "tif"));

    size.cx = cal.image.w();
    size.cy = cal.image.h();
    m.nCalWidth = static_cast<int16_t>(size.cx);
    m.nCalHeight = static_cast<int16_t>(size.cy);
}

// ---------------------------------------------------------------------------------------------------------
// Smoothing and switches

void CVhVhc::cropDone()
{
    // From here until the sensor is initialised again it counts as an HD sensor of the S0 kind.
    std::lock_guard<std::mutex> lock(mVersionMutex);
    mCameraVersion.setFpgaVer("12");
}

bool CVhVhc::hdSensor() const { return detail::isHd(cameraVersion()); }

bool CVhVhc::isSmartMedianFilterEnabled() const
{
    return hdSensor() ? VexilIni::getBool(kSection, "DEzUseMedianHd", false)
                                        : VexilIni::getBool(kSection, "DEzUseMedian", true);
}

void CVhVhc::smartMedianFilter(unsigned short* image, int width, int height)
{
    int similarity = VexilIni::getInt(kSection, "MedianSimilarity", 25);
    int td = VexilIni::getInt(kSection, "MedianTD", 50);
    similarity = similarity <= 0 ? 1 : similarity;
    td = td <= 0 ? 1 : td;
    VLOG(LS_TRACE, "VHC: Smart denoise for original dallow. similarity: %d, td: %d.", similarity, td);
    if (!smartMedian(image, width, height, similarity, td))
        VLOG(LS_FATAL, "%s", "");
}

int CVhVhc::getFinalImageSizeDivisible()
{
    return VexilIni::getBool(kSection, "Image4BBoundary", false) ? 8 : 1;
}

int CVhVhc::getForcedBinning() const
{
    const int b = VexilIni::getInt(kSection, "DEzBinning", 0);
    return b == 1 || b == 2 ? b : 0;
}

int CVhVhc::getPreprcBinning() const
{
    if (const int forced = getForcedBinning())
        return forced;
    if (hdSensor()) {
        const int requested = mRequestedBinning;
        return requested == 1 || requested == 2 ? requested : 1;
    }
    return 2;
}

} // namespace vexil::vhc
