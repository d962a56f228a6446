/*
 * Holds what quarn sessions share: ownership of the unit link and the panel object, the host's
 * numbered parameters, saving of the final image, temp file cleanup and the cutting of image
 * regions. getD, getS and getSetParams answer mostly from the metadata of the unit link, so their
 * values follow its last state. saveFinalImage inverts the image, paints the orientation letter
 * and writes the file with the quality its caller passes, which setD stores. getImageImpl clips
 * the requested region, copies or maps it to the target's pixel type and zeroes whatever the
 * source does not cover.
 */
#include "session/orvexquarn/orvexQuarnSessionBase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/vexiliniClass.h"
#include "imgt/filter/filter.h"
#include "imgt/finders.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "imgt/size.h"
#include "imgt/utils/scale.h"
#include "preprc/preprocessor.h"
#include "sensor/quarn/quarn.h"
#include "sensor/sensorIF.h"
#include "utils/fileUtils.h"
#include "utils/imageSave.h"
#include "utils/strings.h"
#include "utils/time.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/sessionInfo.h"

namespace vexil::session::orvexquarn {

namespace {

using U16 = unsigned short;
using U8 = unsigned char;

// Number of temp images to keep, read from the ini file by cleanupTempFiles; 100 when the entry is
// absent.
const ini::IniItemSec<int> TEMP_IMAGE_MAX_CNT{"QUARN", "TempImageMaxCnt", 100};

constexpr int kSessionId = 17;
constexpr double kPixelMm = 0.139;
constexpr double kPixelUm = 139.0;
constexpr U16 kMax12bit = 4095;
constexpr int kParamTableSize = 30;
// The "no value" entry of the host's parameter table.
constexpr short kNoParam = static_cast<short>(0x8001);

short toShort(double v)
{
    // The negated comparison also catches NaN, which becomes 0. Values beyond the range of short
    // are clamped, as converting them directly would be undefined: 40000 gives 32767.
    if (!(v > std::numeric_limits<short>::min()))
        return std::isnan(v) ? 0 : std::numeric_limits<short>::min();
    if (v > std::numeric_limits<short>::max())
        return std::numeric_limits<short>::max();
    return static_cast<short>(v);
}

bool isOrientationFlipped(int cephOrientation)
{
    // Tags 303 and 304 of getD both depend on this: the codes listed here give 0 and 2, the others
    // 1 and 1.
    return cephOrientation == 0 || cephOrientation == 32 || cephOrientation == 48;
}

// The orientation letter of a ceph orientation code; MARKER_NONE with a NOTE for codes without one.
sensor::ImageMarker markerOf(int cephOrientation)
{
    switch (cephOrientation) {
    case 32: return sensor::MARKER_L;
    case 33: return sensor::MARKER_P;
    case 48: return sensor::MARKER_R;
    case 50: return sensor::MARKER_A;
    default:
        VLOG(LS_NOTE, "Marker cannot be painted, orientation info: %d.", cephOrientation);
        return sensor::MARKER_NONE;
    }
}

void clearText(wchar_t* buffer, int capacity)
{
    // A capacity of 0 or less writes nothing.
    for (int i = 0; i < capacity; ++i)
        buffer[i] = 0;
}

// The text, character by character, into a cleared target of capacity wide characters (terminator
// included); 35 without copying anything when it does not fit.
template <typename Str>
short copyText(const Str& text, wchar_t* buffer, int capacity)
{
    // Clearing first leaves an empty string in the target when the text does not fit, and supplies
    // the terminator when it does, as the loop below copies only the characters.
    clearText(buffer, capacity);
    const std::size_t len = text.size();
    // The sign is tested before the cast, which would turn a negative capacity into a huge one. A
    // text of 10 characters needs a capacity of 11.
    if (capacity < 0 || static_cast<std::size_t>(capacity) < len + 1) {
        const std::string why = "Tgt buffer too small, cap: " + std::to_string(capacity) +
                                ", srcLen: " + std::to_string(len) + ".";
        VLOG(LS_ERR, "Failed to copy str to tgt: %s.", why.c_str());
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    }
    for (std::size_t i = 0; i < len; ++i) {
        // Narrow text goes through unsigned char, since a signed char above 127 would be
        // sign-extended: byte 0xE4 has to become 0x00E4.
        if constexpr (sizeof(typename Str::value_type) == 1)
            buffer[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
        else
            buffer[i] = text[i];
    }
    return VEXIL_OK;
}

// The part of [from, from + len) that lies inside [0, limit).
void clampSpan(long long from, long long len, int limit, int& outFrom, int& outLen)
{
    // Computed in 64 bits, so a large skip or offset cannot overflow before clipping. With limit
    // 2176, from -100 and length 500 give start 0 and length 400; from 3000 gives start 2176 and
    // length 0.
    const long long a = std::max(0LL, from);
    const long long b = std::min(static_cast<long long>(limit), from + len);
    outFrom = static_cast<int>(std::min(a, static_cast<long long>(limit)));
    outLen = b > a ? static_cast<int>(b - a) : 0;
}

int skippedCount(int n, int skip)
{
    // Rounds up, as the first pixel counts even when the last step is cut short: 1001 pixels at
    // skip 2 give 501, the last one at offset 1000.
    return n > 0 ? (n - 1) / skip + 1 : 0;
}

// The source's values from its own minimum and maximum onto 0 .. 255, as the linear range mapping of
// the toolkit rounds them, for the pixels (region.x + i * skip, region.y + j * skip) into target(i, j).
void mapTo8bit(const imgt::ImageT2<U16>& src, const imgt::Rect& region, int skip, imgt::ImageT2<U8>& tgt, int w,
               int h)
{
    // Taken over the whole source and not just the region, so the same value gets the same grey in
    // every cut-out of one image. It also guarantees that no pixel looked up below exceeds the
    // table.
    const imgt::MinMax<U16> mm = imgt::findMinMax(src);
    const int range = mm.max - mm.min;
    // A flat image has range 0; scale 0 avoids the division and maps all its pixels to 0.
    const double scale = range == 0 ? 0.0 : 255.0 / range;
    // Indexed by the value itself: one subtraction less per pixel.
    std::vector<U8> table(static_cast<std::size_t>(mm.max) + 1);
    // With minimum 100 and maximum 610 the scale is 0.5, so value 105 has offset 5, gives 2.5 and
    // is stored as 3. Entries below the minimum stay 0 and are not looked up.
    for (int o = 0; o <= range; ++o) {
        double y = o * scale;
        y = std::min(255.0, std::max(0.0, y));
        table[static_cast<std::size_t>(mm.min + o)] = static_cast<U8>(y + 0.5);
    }
    const U8* t = table.data();
    const std::size_t srl = src.dataRowLength();
    const std::size_t trl = tgt.dataRowLength();
    const std::size_t sx = static_cast<std::size_t>(skip);
    const U16* s = src.origin() + static_cast<std::size_t>(region.y()) * srl + static_cast<std::size_t>(region.x());
    U8* d = tgt.origin();
    // The source advances skip rows for each target row: at skip 2, source rows 0, 2 and 4 fill
    // target rows 0, 1 and 2.
    for (int j = 0; j < h; ++j, s += srl * sx, d += trl) {
        if (skip == 1) {
            int i = 0;
            // Eight pixels a step: two 64-bit loads and one 64-bit store around the table loads.
            for (; i + 8 <= w; i += 8) {
                // memcpy keeps the wide loads valid at any alignment. The lowest 16 bits are taken
                // as the first pixel and land in the lowest output byte, which matches memory
                // order on a little-endian machine.
                std::uint64_t a = 0, b = 0;
                std::memcpy(&a, s + i, 8);
                std::memcpy(&b, s + i + 4, 8);
                const std::uint64_t out =
                    std::uint64_t(t[a & 0xFFFF]) | std::uint64_t(t[(a >> 16) & 0xFFFF]) << 8 |
                    std::uint64_t(t[(a >> 32) & 0xFFFF]) << 16 | std::uint64_t(t[a >> 48]) << 24 |
                    std::uint64_t(t[b & 0xFFFF]) << 32 | std::uint64_t(t[(b >> 16) & 0xFFFF]) << 40 |
                    std::uint64_t(t[(b >> 32) & 0xFFFF]) << 48 | std::uint64_t(t[b >> 48]) << 56;
                std::memcpy(d + i, &out, 8);
            }
            // The up to seven pixels left over when the width is not a multiple of eight.
            for (; i < w; ++i)
                d[i] = t[s[i]];
        } else {
            for (int i = 0; i < w; ++i)
                d[i] = t[s[static_cast<std::size_t>(i) * sx]];
        }
    }
}

template <typename T>
void copyBlock(const imgt::ImageT2<T>& src, const imgt::Rect& region, int skip, imgt::ImageT2<T>& tgt)
{
    // An empty region leaves the target untouched here; zeroOutside then clears it.
    if (region.area() <= 0)
        return;
    if (skip == 1)
        src.copyTo(tgt, imgt::PointT<int>(0, 0), region);
    else
        imgt::utils::copyWithSkip(src, region, tgt, imgt::PointT<int>(0, 0), skip, skip);
}

// Zeroes every target pixel right of and below the w x h block at its top-left corner.
template <typename T>
void zeroOutside(imgt::ImageT2<T>& tgt, int w, int h)
{
    // Rows within the block are cleared from column w on, rows below it from column 0. With w and
    // h both 0 the whole target is cleared, which is how a region entirely off the source comes
    // out black.
    const std::size_t trl = tgt.dataRowLength();
    T* row = tgt.origin();
    for (int j = 0; j < tgt.h(); ++j, row += trl) {
        const int from = j < h ? w : 0;
        if (from < tgt.w())
            std::memset(row + from, 0, sizeof(T) * static_cast<std::size_t>(tgt.w() - from));
    }
}

} // namespace

// Takes ownership of both pointers. They are in their members before the null check, so if one is
// null the other is still released when the exception leaves.
OrvexQuarnSessionBase::OrvexQuarnSessionBase(xray::orvex::Orvex* orvex, sensor::quarn::Quarn* quarn)
    : m_orvex(orvex), m_quarn(quarn)
{
    if (!m_orvex || !m_quarn)
        throw VH_EXCEPTION("Null orvex or quarn given.");
}

OrvexQuarnSessionBase::OrvexQuarnSessionBase()
    : m_orvex(std::make_unique<xray::orvex::Orvex>()), m_quarn(std::make_unique<sensor::quarn::Quarn>())
{
}

OrvexQuarnSessionBase::~OrvexQuarnSessionBase()
{
    // Released explicitly to fix the order: the panel object goes first, the unit link after it.
    m_quarn.reset();
    m_orvex.reset();
}

int OrvexQuarnSessionBase::sessionId() const
{
    return kSessionId;
}

xray::orvex::Orvex& OrvexQuarnSessionBase::orvex()
{
    return *m_orvex;
}

sensor::quarn::Quarn& OrvexQuarnSessionBase::quarn()
{
    return *m_quarn;
}

const xray::orvex::Orvex& OrvexQuarnSessionBase::orvex() const
{
    return *m_orvex;
}

const sensor::quarn::Quarn& OrvexQuarnSessionBase::quarn() const
{
    return *m_quarn;
}

int OrvexQuarnSessionBase::getJpgQuality() const
{
    return m_jpgQuality;
}

bool OrvexQuarnSessionBase::isReprcType() const
{
    return false;
}

const char* OrvexQuarnSessionBase::reprcFileTag() const
{
    return m_quarn->reprcFileTag();
}

short OrvexQuarnSessionBase::getD(int tag, double* value)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    const xray::orvex::SessionInfo& md = orvex().getMetadata();
    // A freshly built SessionInfo shows what unset fields look like. A field still equal to its
    // default is reported as not available, although its value is written to the host all the
    // same.
    const xray::orvex::SessionInfo defaults;
    double v = 0;
    bool available = true;
    switch (tag) {
    case 100: v = md.kV; break;
    case 101: v = md.mA; break;
    // Milliseconds to seconds: 800 becomes 0.8.
    case 102: v = md.expTimeMs * 0.001; break;
    case 106:
        v = md.magnification;
        available = md.magnification != defaults.magnification;
        break;
    case 107:
        v = md.dap;
        available = md.dap != defaults.dap;
        break;
    case 108: v = 1; break;
    case 109: v = sessionId(); break;
    case 113: v = kPixelUm; break;
    // Returns directly, so here the host's variable is left unchanged, unlike the other
    // unavailable tags.
    case 300: return VEXIL_VALUE_NOT_AVAILABLE;
    case 301:
        // The area in millimetres divided by the pixel size: 278 mm make 2000 pixels. An area
        // below 1 mm counts as not set.
        v = md.cephAreaMm.w() / kPixelMm;
        available = md.cephAreaMm.w() >= 1;
        break;
    case 302:
        v = md.cephAreaMm.h() / kPixelMm;
        available = md.cephAreaMm.h() >= 1;
        break;
    case 303: v = isOrientationFlipped(md.cephOrientation) ? 0 : 1; break;
    case 304: v = isOrientationFlipped(md.cephOrientation) ? 2 : 1; break;
    case 508: v = quarn().getXqv(); break;
    case 520: v = isReprcType() ? 1 : 0; break;
    case 1000:
        v = md.prog;
        available = md.prog != defaults.prog;
        break;
    case 1004:
        v = md.jawGeom;
        available = md.jawGeom != defaults.jawGeom;
        break;
    case 1005:
        v = md.jawSize;
        available = md.jawSize != defaults.jawSize;
        break;
    default: available = false; break;
    }
    *value = v;
    return available ? VEXIL_OK : VEXIL_VALUE_NOT_AVAILABLE;
}

short OrvexQuarnSessionBase::getS(int tag, wchar_t* buffer, int capacity)
{
    if (!buffer)
        return VEXIL_INVALID_PARAMETER_VALUE;
    const xray::orvex::SessionInfo& md = orvex().getMetadata();
    switch (tag) {
    case 110: {
        clearText(buffer, capacity);
        // There must be room for at least one character and the terminator. The target is already
        // cleared, so a refusal leaves no old text behind.
        if (capacity < 2)
            return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
        utils::convAnsiToWide(name(), buffer, static_cast<unsigned long>(capacity), 0);
        return VEXIL_OK;
    }
    case 111: return copyText(md.swVer, buffer, capacity);
    case 120: return copyText(quarn().getSwVer(), buffer, capacity);
    case 400:
    case 402: {
        const std::wstring& text = tag == 400 ? md.patientName : md.officeName;
        // An empty patient or office name is reported as not available, while the other texts are
        // copied even when empty and return VEXIL_OK.
        if (text.empty()) {
            clearText(buffer, capacity);
            return VEXIL_VALUE_NOT_AVAILABLE;
        }
        return copyText(text, buffer, capacity);
    }
    case 500: return copyText(quarn().getSerialNo(), buffer, capacity);
    case 1001: return copyText(md.progMainName, buffer, capacity);
    case 1002: return copyText(md.progSubName, buffer, capacity);
    default: clearText(buffer, capacity); return VEXIL_VALUE_NOT_AVAILABLE;
    }
}

short OrvexQuarnSessionBase::setD(int tag, double value)
{
    // Accepted without storing anything; getD reports 1 for this tag whatever was set.
    if (tag == 108)
        return VEXIL_OK;
    if (tag != 2000)
        return VEXIL_VALUE_NOT_AVAILABLE;
    // Written as a negation so that NaN is refused too. The value is rounded to the nearest whole
    // number below: 85.5 gives 86.
    if (!(value > 0 && value <= 100))
        return VEXIL_INVALID_PARAMETER_VALUE;
    m_jpgQuality = static_cast<int>(value + 0.5);
    VLOG(LS_INFO, "jpg level: %d.", m_jpgQuality);
    return VEXIL_OK;
}

short OrvexQuarnSessionBase::getSetParams(short operation, short* table30)
{
    if (!table30)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // The set operation only logs the mode from entry 1; the host's table is not changed.
    if (operation == 3) {
        VLOG(LS_INFO, "VEXIL_SET_PARAM: mode: %d.", table30[1]);
        return VEXIL_OK;
    }
    // The host's table must hold 30 entries. It is filled before the operation is checked, so an
    // unknown operation leaves it full of "no value" entries, as do the indices not assigned
    // below.
    std::fill(table30, table30 + kParamTableSize, kNoParam);
    if (operation != 2 && operation != 4)
        return VEXIL_BAD_PARAM_OPERATION;
    const xray::orvex::SessionInfo& md = orvex().getMetadata();
    table30[0] = 12;
    table30[1] = 0;
    table30[2] = toShort(md.magnification);
    // Tube voltage and current are passed in tenths, cut and not rounded: 85 kV becomes 850.
    // toShort keeps a long exposure time from wrapping round.
    table30[3] = toShort(std::trunc(md.kV * 10));
    table30[4] = toShort(std::trunc(md.mA * 10));
    table30[5] = toShort(md.expTimeMs);
    table30[7] = 0;
    // The end is exclusive: entries 23 to 28 become 0 and entry 29 keeps "no value".
    std::fill(table30 + 23, table30 + 29, static_cast<short>(0));
    return VEXIL_OK;
}

short OrvexQuarnSessionBase::saveFinalImage(const imgt::ImageT2<U16>& image, const char* path, int format,
                                           int quality, int& detail)
{
    detail = 0;
    if (image.isEmpty()) {
        VLOG(LS_ERR, "Image to be saved is empty.");
        return VEXIL_NO_IMAGE_DATA;
    }
    imgt::ImageT2<U16> inv;
    // Inverts into a separate image, so the session's own image stays as it is and can be saved or
    // fetched again. A value of 1000 becomes 3095.
    imgt::filter::invertUnsigned(image, inv, kMax12bit, imgt::PointT<int>(0, 0), imgt::Rect::null());
    // The attributes have to be copied before the pixel size is checked, as the check and the
    // default apply to the copy.
    image.copyAttributesTo(inv);
    const double pixelUm = inv.attrib().pixelUm;
    // The negated test replaces a missing, negative or NaN pixel size alike. The log divides by
    // 1000 because the attribute is in micrometres and the message in millimetres.
    if (!(pixelUm > 0.001)) {
        VLOG(LS_NOTE, "Quarn final image pixelsize: %f, replaced with default: %f.", pixelUm / 1000.0, kPixelMm);
        inv.attrib().pixelUm = kPixelUm;
    }
    const sensor::ImageMarker marker = markerOf(orvex().getMetadata().cephOrientation);
    switch (format) {
    case utils::RAW_16:
    case utils::TIFF_16:
    case utils::JPEG_12: {
        // The inversion about 4095 leaves no value above it: the image is already limited to 12 bits.
        const short rc = quarn().paintMarker(marker, inv, kMax12bit);
        // A letter that cannot be painted is only logged; the image is saved without failing the
        // call.
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "Failed to paint letter, err: %s.", errStr(rc));
        return utils::saveImageAs16bit(inv, path, format, quality, detail);
    }
    case utils::RAW_8:
    case utils::TIFF_8:
    case utils::JPEG_8: {
        imgt::ImageT2<U8> out;
        // The letter is painted after the conversion to 8 bits, so it has the full value 255 and
        // takes no part in the conversion.
        utils::prepareSave8bit(inv, out);
        const short rc = quarn().paintMarker(marker, out, static_cast<U8>(255));
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "Failed to paint letter, err: %s.", errStr(rc));
        return utils::saveImageAs8bit(out, path, format, quality, detail);
    }
    default:
        VLOG(LS_ERR, "Unsupported file format: %d requested.", format);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
}

void OrvexQuarnSessionBase::addFileExtensions(std::vector<std::string>& patterns)
{
    // Appends to the list, keeping what the caller already put in it.
    for (const char* e : {".tif", ".dat", ".dat.txt", "_rawframes.tif", "_framestack.tif", "_finalOffset.tif"})
        patterns.push_back(e);
}

short OrvexQuarnSessionBase::cleanupTempFiles(std::vector<std::string> patterns)
{
    // patterns is a copy, so whatever the preprocessor adds to it does not reach the caller's
    // list.
    preprc::Preprocessor().tempFileNames(patterns);
    const int maxCount = VexilIni::getItem(TEMP_IMAGE_MAX_CNT);
    const utils::Time t0 = utils::Time::makeNow();
    const std::string dir = VexilIni::getDirImages();
    // The limit passed is one below the configured count, 99 for the default of 100, and max keeps
    // it from going negative when the entry is 0.
    const int rc = utils::cleanUpTempFiles("QUARN", patterns, dir.c_str(), std::max(maxCount - 1, 0), nullptr);
    if (rc != 0) {
        VLOG(LS_WARN, "Failed to clean up quarn-temp images, err: %d.", rc);
        return VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR;
    }
    VLOG(LS_INFO, "Temp-folder cleanup time: %d ms. Max no: %d.", static_cast<int>(utils::Time::elapsedSinceMs(t0)),
         maxCount);
    return VEXIL_OK;
}

short OrvexQuarnSessionBase::getImageImpl(const ConstImageRef& source, int skip, int x, int y,
                                          const ImageRef& target) const
{
    if (skip < 1) {
        VLOG(LS_ERR, "Invalid requested skipFactor: %d.", skip);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    const int st = source.type();
    const int tt = target.type();
    // Types 1 and 2 stand for 8 and 16 bit pixels. Widening from 8 to 16 bits has no path below,
    // so it throws together with unknown types.
    const bool known = (st == 1 || st == 2) && (tt == 1 || tt == 2);
    if (!known || (st == 1 && tt == 2))
        throw VH_EXCEPTION("Unsupported pixel types, source: %d, target: %d.", st, tt);

    const imgt::Rect sb = source.getBox();
    const imgt::Rect tb = target.getBox();
    // x counts from the source's right-hand edge.
    const long long spanW = static_cast<long long>(skip) * tb.w();
    const long long spanH = static_cast<long long>(skip) * tb.h();
    int rx = 0, rw = 0, ry = 0, rh = 0;
    // A 500 wide target at skip 2 spans 1000 source pixels; with x 0 on a 2176 wide source it
    // starts at column 1176. A 2400 wide target at skip 1 would start at -224 and is clipped to
    // columns 0 to 2175, which fill the target from its left edge. y counts from the top.
    clampSpan(static_cast<long long>(sb.w()) - spanW - x, spanW, sb.w(), rx, rw);
    clampSpan(y, spanH, sb.h(), ry, rh);
    const imgt::Rect region(rx, ry, rw, rh);
    VLOG(LS_TRACE, "getImage: depth: %d, skip: %d, srcroi: %s, tgtSize: %s.", tt == 2 ? 16 : 8, skip,
         region.toStr().c_str(), imgt::Size{tb.w(), tb.h()}.toStr().c_str());

    // The part of the target that really receives pixels; in the 2400 wide case w is 2176 and
    // zeroOutside clears the last 224 columns.
    const int w = region.area() > 0 ? skippedCount(rw, skip) : 0;
    const int h = region.area() > 0 ? skippedCount(rh, skip) : 0;
    if (tt == 2) {
        imgt::ImageT2<U16>& tgt = target.get<U16>();
        copyBlock(source.get<U16>(), region, skip, tgt);
        zeroOutside(tgt, w, h);
    } else {
        imgt::ImageT2<U8>& tgt = target.get<U8>();
        // Only 16 bit sources are scaled; 8 bit ones are copied as they are. mapTo8bit has no
        // check for an empty region of its own, hence the test on w and h.
        if (st == 1)
            copyBlock(source.get<U8>(), region, skip, tgt);
        else if (w > 0 && h > 0)
            mapTo8bit(source.get<U16>(), region, skip, tgt, w, h);
        zeroOutside(tgt, w, h);
    }
    return VEXIL_OK;
}

} // namespace vexil::session::orvexquarn
