/*
 * Turns raw panel frames into corrected images and logs the status words found in a frame's last
 * row. makeCalibratedImage runs the chain: offset and gain through applyOffsetAndGain, an optional
 * upper limit through limitImageLevel, then interpolation of the pixels marked bad. The limit step
 * comes before the interpolation because it adds pixels to the bad mask. printImageStatusPixels
 * stands apart from that chain and only reads its image.
 */
#include "sensor/quarn/imageCorrection.h"

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/vexiliniClass.h"
#include "imgt/exception.h"
#include "imgt/filter/interpolator.h"
#include "imgt/imageT2.h"
#include "sensor/quarn/rows.h"
#include "utils/imageSave.h"

#include <cstddef>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vexil::sensor::quarn {

namespace {

using U16 = unsigned short;

// Only 1 to 65534 switches the limit on; the default 0 leaves it off.
const ini::IniItemSec<int> DYNAMIC_RANGE_MAX{"QUARN", "dynamicRangeMax", 0};
const ini::IniItemSec<char*> DUMP_FLAT_CORR_IMG{"QUARN", "dumpFlatCorrImg", ""};

// The highest word read below is 39, so the row still suffices after one word has been dropped for
// alignment.
constexpr int STATUS_WORDS = 50;

// One row of (raw - offset) * gain + add, truncated; NaN gives 0.
void correctRow(const U16* raw, const U16* off, const float* gain, float add, U16* out, int w)
{
    // Shared by both loops: the vector loop advances it in steps of eight, and the scalar loop
    // takes over from there. A width of 20 gives 16 pixels to the first and 4 to the second.
    int x = 0;
#ifdef __SSE2__
    // Eight pixels a step; the compiler does not vectorise the mixed widths by itself.
    const __m128i zero = _mm_setzero_si128();
    const __m128 vAdd = _mm_set1_ps(add);
    const __m128 top = _mm_set1_ps(65535.0f);
    const __m128i bias32 = _mm_set1_epi32(32768);
    const __m128i bias16 = _mm_set1_epi16(-32768);
    for (; x + 8 <= w; x += 8) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + x));
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(off + x));
        // The subtraction is done in 32 bits so that it can go negative: raw 90 with offset 100
        // gives -10, which the clamp later turns into 0 where 16 bits would wrap around.
        const __m128i dLo = _mm_sub_epi32(_mm_unpacklo_epi16(r, zero), _mm_unpacklo_epi16(o, zero));
        const __m128i dHi = _mm_sub_epi32(_mm_unpackhi_epi16(r, zero), _mm_unpackhi_epi16(o, zero));
        __m128 vLo = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(dLo), _mm_loadu_ps(gain + x)), vAdd);
        __m128 vHi = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(dHi), _mm_loadu_ps(gain + x + 4)), vAdd);
        // max answers its second operand for NaN.
        vLo = _mm_min_ps(_mm_max_ps(vLo, _mm_setzero_ps()), top);
        vHi = _mm_min_ps(_mm_max_ps(vHi, _mm_setzero_ps()), top);
        // 0 .. 65535 through the signed pack: shifted down by 32768 and back.
        const __m128i iLo = _mm_sub_epi32(_mm_cvttps_epi32(vLo), bias32);
        const __m128i iHi = _mm_sub_epi32(_mm_cvttps_epi32(vHi), bias32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_add_epi16(_mm_packs_epi32(iLo, iHi), bias16));
    }
#endif
    // Must give the same results as the vector loop. Raw 1000, offset 100, gain 1.001 and add 0.5
    // make 901.4, stored as 901.
    for (; x < w; ++x) {
        const float d = static_cast<float>(static_cast<int>(raw[x]) - static_cast<int>(off[x]));
        float v = d * gain[x] + add;
        // Written so that NaN fails the comparison and becomes 0; the opposite test would let it
        // through to the integer conversion.
        v = v > 0.0f ? v : 0.0f;
        v = v < 65535.0f ? v : 65535.0f;
        out[x] = static_cast<U16>(static_cast<int>(v));
    }
}

const char* panelTypeName(int type)
{
    switch (type) {
    case 40: return "1313DX";
    case 41: return "1515DX";
    case 42: return "2520DX";
    case 43: return "2530C";
    default: return "?";
    }
}

} // namespace

void applyOffsetAndGain(const imgt::ImageT2<U16>& raw, const imgt::ImageT2<U16>& offset,
                        const imgt::ImageT2<float>& gain, float add, imgt::ImageT2<U16>& out)
{
    const int w = raw.w();
    const int h = raw.h();
    // The rows are walked through plain pointers with the width of raw, so each image must match
    // it. The target is not resized here.
    if (offset.w() != w || offset.h() != h || gain.w() != w || gain.h() != h || out.w() != w || out.h() != h)
        throw VH_EXCEPTION("Size mismatch.");
    for (int y = 0; y < h; ++y)
        correctRow(rowOf(raw, y), rowOf(offset, y), rowOf(gain, y), add, rowOf(out, y), w);
}

void makeCalibratedImage(const imgt::ImageT2<U16>& raw, const imgt::ImageT2<U16>& offset,
                         const imgt::ImageT2<float>& gain, const imgt::ImageT2<unsigned char>& bad,
                         imgt::ImageT2<U16>& out)
{
    const int w = raw.w();
    const int h = raw.h();
    if (offset.w() != w || offset.h() != h || gain.w() != w || gain.h() != h)
        throw VH_EXCEPTION("Size mismatch.");
    if (out.w() != w || out.h() != h)
        out.resize(w, h, imgt::InitValue<U16>(0, true));
    raw.copyAttributesTo(out);
    // v + 0.5 is exact in single precision wherever the result is not clamped anyway, so this equals
    // rounding the product in double precision.
    applyOffsetAndGain(raw, offset, gain, 0.5f, out);
    // Dumped at this point, the image shows offset and gain alone, before limiting and
    // interpolation.
    vexil::utils::saveImgByIni(out, DUMP_FLAT_CORR_IMG);

    const int limit = VexilIni::getItem(DYNAMIC_RANGE_MAX);
    imgt::ImageT2<unsigned char> limited;
    bool isLimited = false;
    if (limit >= 1 && limit <= 65534) {
        try {
            // Works on a copy because limitImageLevel adds marks that hold for this frame only,
            // while the caller's mask must stay as it is.
            limited = bad.cloneView();
            limitImageLevel(out, limited, static_cast<U16>(limit));
            isLimited = true;
        } catch (const std::exception& e) {
            // Without isLimited the interpolation below falls back to the caller's mask, so the
            // image is still completed.
            VLOG(LS_ERR, "Exception to limit dynamic range, skipping the phase. Exception info %s", e.what());
        }
    }
    if (isLimited)
        imgt::filter::Interpolator(limited, imgt::CopyByRefTag()).interpolate(out); // the copy is ours
    else
        imgt::filter::Interpolator(bad).interpolate(out);
}

// Handles good pixels at or above the limit. If two opposite neighbours are both good and below
// it, the pixel is marked bad for later interpolation; otherwise it is cut to the limit. With a
// limit of 60000, a 65000 between 59000 and 58000 is marked, while one in the middle of a
// saturated area becomes 60000.
int limitImageLevel(imgt::ImageT2<U16>& image, imgt::ImageT2<unsigned char>& bad, U16 limit)
{
    const int w = image.w();
    const int h = image.h();
    if (bad.w() < w || bad.h() < h)
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", bad.toStr().c_str(), 0, 0, w, h);
    const std::clock_t start = std::clock();
    int interp = 0;
    int satur = 0;
    // Image and mask can have different row lengths, so each gets its own neighbour offsets.
    const std::ptrdiff_t ri = static_cast<std::ptrdiff_t>(image.dataRowLength());
    const std::ptrdiff_t rb = static_cast<std::ptrdiff_t>(bad.dataRowLength());
    // Neighbour pairs through a pixel: up-left/down-right, up-right/down-left, left/right, up/down.
    const std::ptrdiff_t pairI[4][2] = {{-ri - 1, ri + 1}, {-ri + 1, ri - 1}, {-1, 1}, {-ri, ri}};
    const std::ptrdiff_t pairB[4][2] = {{-rb - 1, rb + 1}, {-rb + 1, rb - 1}, {-1, 1}, {-rb, rb}};
    // The outermost rows and columns are left out because they lack some neighbours; an image less
    // than 3 pixels wide or high is not changed at all.
    for (int y = 1; y < h - 1; ++y) {
        U16* p = rowOf(image, y);
        unsigned char* b = rowOf(bad, y);
        for (int x = 1; x < w - 1; ++x) {
            if (p[x] < limit || b[x] != 0)
                continue;
            bool isolated = false;
            for (int k = 0; k < 4 && !isolated; ++k) {
                const U16* pp = p + x;
                const unsigned char* bb = b + x;
                isolated = bb[pairB[k][0]] == 0 && pp[pairI[k][0]] < limit && bb[pairB[k][1]] == 0 &&
                           pp[pairI[k][1]] < limit;
            }
            if (isolated) {
                // Takes effect at once: pixels scanned later no longer accept this one as a good
                // neighbour.
                b[x] = 1;
                ++interp;
            } else {
                // The pixel then equals the limit, so it still does not count as below it for the
                // pixels after it.
                p[x] = limit;
                ++satur;
            }
        }
    }
    VLOG(LS_TRACE, "Dynamic range check statistics: interp: %d, satur: %d, time: %.1f ms.", interp, satur,
         static_cast<double>(std::clock() - start) * 1000.0 / CLOCKS_PER_SEC);
    return 0;
}

int printImageStatusPixels(const imgt::ImageT2<U16>& image)
{
    if (image.isEmpty()) {
        VLOG(LS_ERR, "Failed to print status pixels as input image is empty.");
        return -1;
    }
    if (image.w() < STATUS_WORDS) {
        VLOG(LS_ERR, "Failed to print status pixels as input image is too narrow: %d.", image.w());
        return -1;
    }
    const U16* last = rowOf(image, image.h() - 1);
    std::vector<int> words(last, last + STATUS_WORDS);
    std::string dump;
    for (int i = 0; i < STATUS_WORDS; ++i)
        dump += (i ? "," : "") + std::to_string(words[static_cast<std::size_t>(i)]);
    VLOG(LS_INFO, "Status dump: %s.", dump.c_str());

    // The panel type sits in word 9; a shifted row puts it one word earlier or later.
    bool found = false;
    for (int k = 8; k <= 10 && !found; ++k) {
        const int v = words[static_cast<std::size_t>(k)];
        if (v < 40 || v > 44)
            continue;
        found = true;
        // Found in word 10, the type gives padding 1 and the first word is dropped; found in word
        // 8, it gives -1 and a 0 is put in front. Either way it ends up in word 9, where the code
        // below reads it.
        const int padding = k - 9;
        VLOG(LS_INFO, "Status padding: %d.", padding);
        if (padding > 0)
            words.erase(words.begin(), words.begin() + padding);
        else if (padding < 0)
            words.insert(words.begin(), static_cast<std::size_t>(-padding), 0);
    }
    if (!found)
        VLOG(LS_NOTE, "Failed to determine statuspixel padding. using padding=0.");

    auto word = [&](int i) { return words[static_cast<std::size_t>(i)]; };
    VLOG(LS_INFO, "Protocol: %d, Panel type: %d=%s, Firmware rev/build: %d/%d.", word(8), word(9),
         panelTypeName(word(9)), (word(9) >> 8) & 0xFF, word(9) & 0xFF);
    // The valid flag is bit 7: 0x80 in word 11 prints valid:1.
    VLOG(LS_INFO, "Frame info: %02X (valid:%d), frameCnt: %d.", word(11), (word(11) >> 7) & 1, word(12));
    const unsigned long serial = (static_cast<unsigned long>(word(15)) << 32) |
                                 (static_cast<unsigned long>(word(14)) << 16) | static_cast<unsigned long>(word(13));
    VLOG(LS_INFO, "Board serial: 0x%04X%04X%04X = %lu.", word(15), word(14), word(13), serial);

    std::ostringstream temps;
    static const char* const tempLabels[] = {"temp1=U41: ", "temp2: ", "temp3: ", "temp4: "};
    // Temperature n is in word n + 15. The first four are in 1/256 units, so 6400 prints as 25;
    // the next four are printed unscaled.
    for (int i = 0; i < 4; ++i)
        temps << "\n" << tempLabels[i] << word(16 + i) << "=" << word(16 + i) / 256.0;
    for (int i = 0; i < 4; ++i)
        temps << "\ntemp" << 5 + i << ": " << word(20 + i);
    VLOG(LS_INFO, "Temperatures:%s.", temps.str().c_str());

    struct Volt {
        const char* label;
        double factor;
    };
    static const Volt volts[] = {{"volt1=3.3VA: ", 0.00162},  {"volt2=5VA: ", 0.002442},  {"volt3=M12VA: ", 0.005818},
                                 {"volt4=AVGL: ", 0.004908},  {"volt5=AVGH: ", 0.007314}, {"volt6=17VA: ", 0.008364},
                                 {"volt7=M4VA: ", 0.001929},  {"volt8=ABIAS: ", 0.0028938}};
    std::ostringstream vs;
    // Voltage n is in word n + 23. The first eight are scaled by their factor, so 2000 in word 24
    // gives 2000 * 0.00162 = 3.24; those from volt10 on are printed as they are.
    for (int i = 0; i < 8; ++i)
        vs << "\n" << volts[i].label << word(24 + i) << "=" << word(24 + i) * volts[i].factor;
    for (int i = 0; i < 7; ++i)
        vs << "\nvolt" << 10 + i << ": " << word(33 + i);
    VLOG(LS_INFO, "Voltages: %s.", vs.str().c_str());
    return 0;
}

} // namespace vexil::sensor::quarn
