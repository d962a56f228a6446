/*
 * Cuts a region out of an image, takes out the listed bad columns and rows, and repairs the
 * remaining flagged pixels from their surroundings. The flags come from a map of the same size,
 * which can be derived from the top bit of a gain map; image and map go through the same cut, so
 * they stay aligned pixel by pixel. A Calibrator needs its image, region and bad map first, then
 * the line removal, then the repair. The image is held by reference, so these steps change the
 * caller's pixels. When enabled, intermediate states are collected as debug pages of one common
 * size.
 */
#include "sensor/dallow/calibrator.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcodes.h"
#include "imgt/cv/opencv2/adapters.h"
#include "imgt/filter/interpolator.h"
#include "imgt/filter/peakFilterMt.h"
#include "imgt/io/io.h"
#include "imgt/ranget.h"
#include "imgt/sweep.h"
#include "utils/strings.h"
#include "utils/time.h"

namespace vexil::sensor::dallow {

namespace {

using U16 = unsigned short;
using U8 = unsigned char;

constexpr int kEdgeMedianAperture = 5;
constexpr U16 kPageWhite = 65535;
// Smallest image side the blemish repair takes.
constexpr int kMinRepairSide = 3;

// {3, 7} gives "Count: 2: 3, 7".
std::string printVector(const std::vector<int>& v)
{
    std::ostringstream os;
    os << "Count: " << v.size() << ": ";
    for (std::size_t i = 0; i < v.size(); ++i)
        os << (i ? ", " : "") << v[i];
    return os.str();
}

// inner centred in outer; empty when outer is smaller either way.
imgt::Rect getCenterRoi(imgt::Size inner, imgt::Size outer)
{
    if (outer.w < inner.w || outer.h < inner.h)
        return imgt::Rect(0, 0, 0, 0);
    // An odd difference is rounded down: 50 in 101 starts at 25.
    return imgt::Rect((outer.w - inner.w) / 2, (outer.h - inner.h) / 2, inner.w, inner.h);
}

// 0..n-1 without the listed indexes (any order, repeats allowed; those outside are ignored).
std::vector<int> keptIndexes(int n, const std::vector<int>& removed)
{
    // One flag per index makes the order of the list irrelevant and lets a repeated index count
    // once. A negative n gives an empty result.
    std::vector<char> drop(static_cast<std::size_t>(std::max(n, 0)), 0);
    for (int i : removed)
        if (i >= 0 && i < n)
            drop[static_cast<std::size_t>(i)] = 1;
    std::vector<int> kept;
    kept.reserve(drop.size());
    for (int i = 0; i < n; ++i)
        if (!drop[static_cast<std::size_t>(i)])
            kept.push_back(i);
    return kept;
}

// 0 lies outside, so filterPeaks() treats a zero option as not set.
bool inU16Range(int v)
{
    return v >= 1 && v <= 65535;
}

int msSince(const utils::Time& t)
{
    return utils::Time::elapsedSinceMs(t);
}

// Median of the given aperture over one edge strip of img, in place; nothing for an empty strip.
void medianOnStrip(imgt::ImageT2<U16>& img, const imgt::Rect& strip)
{
    // The side strips get a height of h - 2, which is 0 or less for images of one or two rows.
    if (strip.w() <= 0 || strip.h() <= 0)
        return;
    imgt::ImageT2<U16> view(img, strip);
    imgt::cv::filterMedian(view, view, kEdgeMedianAperture);
}

} // namespace

void Lines::clear()
{
    cols.clear();
    rows.clear();
}

void Lines::addToAll(std::vector<int>& list, int delta)
{
    for (int& v : list)
        v += delta;
}

// Converts the lists from image coordinates to region coordinates, so it may run just once per
// list. The filter has to come before the shift because its range is in image coordinates. With a
// region starting at column 100 and 50 wide, {90, 120, 300} becomes {20}.
void Lines::keepWithinRoi(const imgt::Rect& roi)
{
    cols = imgt::RangeT<int>{roi.x(), roi.x() + roi.w()}.getWithin(cols);
    addToAll(cols, -roi.x());
    rows = imgt::RangeT<int>{roi.y(), roi.y() + roi.h()}.getWithin(rows);
    addToAll(rows, -roi.y());
}

std::string Lines::printCols() const
{
    return printVector(cols);
}

std::string Lines::printRows() const
{
    return printVector(rows);
}

// The region is empty until setImageAsRef(), and a divisor of 1 means that no surplus is cut.
Calibrator::Calibrator() : roi(0, 0, 0, 0), finalSizeDivisible(1), debugImagesEnabled(false) {}

Calibrator::~Calibrator() = default;

void Calibrator::setDebugImagesEnabled(bool enabled)
{
    debugImagesEnabled = enabled;
}

void Calibrator::setPeakFilterOptions(const PeakFilterOptions& options)
{
    peakFilterOptions = options;
}

// The value is used as a modulus when the image is cut, so 0 has to be refused here.
void Calibrator::setFinalSizeDivisible(std::size_t n)
{
    if (n == 0)
        throw VH_EXCEPTION("Divider cannot be zero.");
    finalSizeDivisible = n;
}

// The line removal later rewrites badMap in place, so it works on a clone instead of the caller's
// map.
void Calibrator::copyBadMapFrom(const imgt::ImageT2<U8>& map)
{
    badMap = map.cloneView();
}

void Calibrator::copyBadMapFromGainMap(const imgt::ImageT2<U16>& gainMap)
{
    makeBadmapFromGainmap(gainMap, badMap);
}

// The image shares its pixels with img, which therefore has to outlive the work and is changed by
// it. The region is only stored; cropAndRemoveBadLines() applies it.
void Calibrator::setImageAsRef(imgt::ImageT2<U16>& img, const imgt::Rect& r)
{
    image = imgt::ImageT2<U16>(img, imgt::ByReference);
    roi = r;
}

// The crop, the removal of the listed columns and rows and the cut to the divisor in one pass, rows
// written compact from the start of the block: every output lies at or before the pixel it is read
// from, so nothing is overwritten before it is read. (Chained, the toolkit's crop, removal and
// divisor steps cost four passes over the image.)
template <typename T>
void Calibrator::cropAndRemoveBadLinesImpl(imgt::ImageT2<T>& img, const Lines& lines) const
{
    // From here on, indexes count from the corner of the region, which is why the lists have to be
    // converted beforehand.
    img.cropView(roi);
    std::vector<int> cols = keptIndexes(img.w(), lines.cols);
    std::vector<int> rows = keptIndexes(img.h(), lines.rows);
    // The surplus is cut at the right and at the bottom: 1003 kept columns with a divisor of 4
    // leave 1000.
    const std::size_t w = cols.size() - cols.size() % finalSizeDivisible;
    const std::size_t h = rows.size() - rows.size() % finalSizeDivisible;
    // With nothing left there are no pixels to move, and an empty view is the result.
    if (w == 0 || h == 0) {
        img.cropView(imgt::Rect(0, 0, static_cast<int>(w), static_cast<int>(h)));
        return;
    }
    cols.resize(w);
    // Runs of adjacent kept columns: (first column, length).
    std::vector<std::pair<int, std::size_t>> runs;
    // Kept columns 0, 1, 2, 5, 6 become (0, 3) and (5, 2), so each row takes two block moves
    // instead of five single ones.
    for (int c : cols) {
        if (!runs.empty() && runs.back().first + static_cast<int>(runs.back().second) == c)
            ++runs.back().second;
        else
            runs.emplace_back(c, 1);
    }
    // The old row length is needed for reading until the last row has been moved; it is replaced
    // only after the loop.
    const std::size_t rl = img.dataRowLength();
    const T* base = img.origin();
    T* out = const_cast<T*>(img.buffer().data());
    for (std::size_t j = 0; j < h; ++j) {
        const T* src = base + static_cast<std::size_t>(rows[j]) * rl;
        for (const auto& [first, len] : runs) {
            // Nothing to move while the output has not fallen behind (no line removed above or left).
            if (out != src + first)
                std::memmove(out, src + first, len * sizeof(T));
            out += len;
        }
    }
    // The rows now follow each other every w pixels. Without the new row length the view would
    // still step by the old distance and mix up the rows.
    img.dataRowLength(static_cast<unsigned long>(w));
    img.resetView(imgt::Rect(0, 0, static_cast<int>(w), static_cast<int>(h)));
}

// The lists are taken by value because they are converted to region coordinates here. Callers pass
// image coordinates, and badMap has to match the image in size before the call.
void Calibrator::cropAndRemoveBadLines(Lines lines)
{
    lines.keepWithinRoi(roi);
    cropAndRemoveBadLinesImpl(image, lines);
    cropAndRemoveBadLinesImpl(badMap, lines);
}

// Repairs the image in one of two ways: the peak filter, which takes the bad map and also looks
// for peaks itself, or plain interpolation of the pixels in the bad map. Both need image and
// badMap to be equal in size.
void Calibrator::interpolateBlemishes()
{
    saveImageIfEnabled(badMap);
    saveImageIfEnabled(image);
    if (peakFilterOptions.enabled) {
        filterPeaks();
        const int w = image.w();
        const int h = image.h();
        if (w > 0 && h > 0) {
            // After the peak filter the outermost pixels get a median along the border. The side
            // strips leave out the first and last row, so the corners are not filtered a second
            // time.
            medianOnStrip(image, imgt::Rect(0, 0, w, 1));
            medianOnStrip(image, imgt::Rect(0, h - 1, w, 1));
            medianOnStrip(image, imgt::Rect(0, 1, 1, h - 2));
            medianOnStrip(image, imgt::Rect(w - 1, 1, 1, h - 2));
        }
        return;
    }
    imgt::filter::Interpolator(badMap, imgt::CopyByRefTag()).interpolate(image);
    saveImageIfEnabled(image);
}

// Detects peaks, interpolates them, and looks again at pixels the first detection left undefined.
// Timings and counts are gathered along the way and end up in peakFilterReport.
void Calibrator::filterPeaks()
{
    const PeakFilterOptions& o = peakFilterOptions;
    imgt::filter::PeakFilterMt pf;
    // Options out of range are not passed on, so the filter keeps its own setting for them.
    if (inU16Range(o.thresholdDiv))
        pf.setThresholdDiv(static_cast<U16>(o.thresholdDiv));
    if (inU16Range(o.thresholdMax))
        pf.setThresholdMax(static_cast<U16>(o.thresholdMax));
    if (o.thresholdDivForClearPeak > 0)
        pf.setThresholdDivForClearPeak(o.thresholdDivForClearPeak);
    if (inU16Range(o.threadCount))
        pf.setThreadCount(static_cast<std::size_t>(o.threadCount));
    // Has to be set before detect(), so that the known bad pixels are part of the detection.
    pf.setBadmap(badMap);

    std::ostringstream os;
    const utils::Time total(utils::Time::now);
    utils::Time t(utils::Time::now);
    pf.detect(image);
    os << "D1: " << msSince(t) << ". ";
    saveMaskedImageIfEnabled(image, pf.getBadmap());
    saveImageIfEnabled(pf.getBadmap());

    // Converting before the multiplication keeps large images from overflowing int. An empty image
    // reports 0 percent instead of dividing by 0.
    const double area = static_cast<double>(image.w()) * image.h();
    const double pct = area > 0 ? 100.0 * static_cast<double>(pf.getPeakCnt()) / area : 0.0;
    os << "Peaks: " << pct << "% (" << pf.getPeakCnt() << "), "
       << "un: " << pf.getUndefCnt() << ", config div/max/th/thDiv: " << pf.getThresholdDiv() << "/"
       << pf.getThresholdMax() << "/" << pf.getThreadCount() << "/" << pf.getThresholdDivForClearPeak() << "\n";

    t = utils::Time::now;
    pf.interpolatePeaks(image);
    os << "I1: " << msSince(t) << ". ";
    saveImageIfEnabled(image);

    // The second detection runs on the image already repaired by the first interpolation, so
    // undefined pixels are judged with those peaks gone.
    if (pf.getUndefCnt() != 0) {
        t = utils::Time::now;
        pf.detectUndefinedPixels(image);
        os << "D2: " << msSince(t) << ": found: " << pf.getPeakCnt() << ". ";
        saveImageIfEnabled(pf.getBadmap());
    }
    if (pf.getPeakCnt() != 0) {
        t = utils::Time::now;
        pf.interpolatePeaks(image);
        os << "I2: " << msSince(t) << ".";
        saveImageIfEnabled(image);
    }
    os << "Total: " << msSince(total) << ".";
    peakFilterReport = os.str();
}

// The first stored page fixes the size of all later ones. If it is 1000 x 800, a 1020 x 820 image
// is cut to the rectangle at (10, 10). A smaller image gives an empty region and is not stored.
imgt::Rect Calibrator::pageRoi(const imgt::ImageT2<U16>& img) const
{
    if (debugImages.empty())
        return img.box();
    const imgt::ImageT2<U16>& first = debugImages.front();
    return getCenterRoi(imgt::Size{first.w(), first.h()}, imgt::Size{img.w(), img.h()});
}

imgt::Rect Calibrator::pageRoi(const imgt::ImageT2<U8>& img) const
{
    if (debugImages.empty())
        return img.box();
    const imgt::ImageT2<U16>& first = debugImages.front();
    return getCenterRoi(imgt::Size{first.w(), first.h()}, imgt::Size{img.w(), img.h()});
}

void Calibrator::saveImageIfEnabled(const imgt::ImageT2<U8>& img)
{
    if (!debugImagesEnabled)
        return;
    const imgt::Rect r = pageRoi(img);
    if (r.empty())
        return;
    imgt::ImageT2<U16> page = imgt::ImageT2<U8>(img, r).convert<U16>();
    // Flags are small numbers that would look black in a 16-bit page, so non-zero pixels are set
    // to full white.
    imgt::sweep2(page, [](U16& p) { p = p ? kPageWhite : 0; });
    debugImages.push_back(page);
}

void Calibrator::saveImageIfEnabled(const imgt::ImageT2<U16>& img)
{
    if (!debugImagesEnabled)
        return;
    const imgt::Rect r = pageRoi(img);
    if (r.empty())
        return;
    // Stores a clone because the image is changed in place later, and a plain view would then show
    // the later state.
    debugImages.push_back(imgt::ImageT2<U16>(img, r).cloneView());
}

void Calibrator::saveMaskedImageIfEnabled(const imgt::ImageT2<U16>& img, const imgt::ImageT2<U8>& mask)
{
    if (!debugImagesEnabled)
        return;
    // The region is computed from img but also applied to the mask, so the two have to be the same
    // size.
    const imgt::Rect r = pageRoi(img);
    if (r.empty())
        return;
    imgt::ImageT2<U16> page = imgt::ImageT2<U16>(img, r).cloneView();
    imgt::sweep2(page, imgt::ImageT2<U8>(mask, r), [](U16& p, const U8& m) {
        // Only the value 1 is painted white; other non-zero mask values leave the image pixel
        // visible.
        if (m == 1)
            p = kPageWhite;
    });
    debugImages.push_back(page);
}

// A row counts as bad only if all its pixels are flagged; a single 0 keeps it out. The result is
// in ascending order.
std::vector<int> detectBadRows(const imgt::ImageT2<U8>& map)
{
    std::vector<int> out;
    for (int y = 0; y < map.h(); ++y) {
        const U8* row = &map.at(0, static_cast<unsigned long>(y));
        if (std::all_of(row, row + map.w(), [](U8 v) { return v != 0; }))
            out.push_back(y);
    }
    return out;
}

std::vector<int> detectBadColumns(const imgt::ImageT2<U8>& map)
{
    std::vector<int> out;
    // Without this, a map with columns but no rows would report each column as bad, since no good
    // pixel could clear it.
    if (map.isEmpty())
        return out;
    // One pass over the rows, clearing the columns that have a good pixel.
    std::vector<char> bad(static_cast<std::size_t>(map.w()), 1);
    for (int y = 0; y < map.h(); ++y) {
        const U8* row = &map.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < map.w(); ++x)
            if (row[x] == 0)
                bad[static_cast<std::size_t>(x)] = 0;
    }
    for (int x = 0; x < map.w(); ++x)
        if (bad[static_cast<std::size_t>(x)])
            out.push_back(x);
    return out;
}

// The top bit of a gain value is the bad-pixel flag: 0x8123 gives 1 and 0x7FFF gives 0. The gain
// itself is not used.
void makeBadmapFromGainmap(const imgt::ImageT2<U16>& gainMap, imgt::ImageT2<U8>& badMap)
{
    imgt::ImageT2<U8> map(static_cast<unsigned long>(gainMap.w()), static_cast<unsigned long>(gainMap.h()),
                          imgt::InitValue<U8>(0, true));
    imgt::sweep2(map, gainMap, [](U8& b, const U16& g) { b = (g & 0x8000) ? 1 : 0; });
    badMap = map;
}

// Checks its input before any pixel is changed, then runs the Calibrator steps and saves the
// result. The lists and the region are in coordinates of the source image. Read errors, write
// errors and invalid arguments have separate return codes.
short interpolateFromFile(const char* srcImagePath, const char* gainMapPath, const char* dstImagePath, Lines lines,
                          const imgt::Rect& roi)
{
    imgt::ImageT2<U16> src;
    imgt::ImageT2<U16> gain;
    for (auto [img, path] : {std::pair<imgt::ImageT2<U16>*, const char*>{&src, srcImagePath}, {&gain, gainMapPath}}) {
        const imgt::io::Err e = imgt::io::loadImg(*img, path);
        if (e != imgt::io::Ok) {
            VLOG(LS_ERR, "Failed to load: %s, err: %s.", vexil::utils::makePrintableStr(path).c_str(),
                 imgt::io::toStr(e));
            return VEXIL_FILE_IMAGE_READ_ERROR;
        }
    }
    const imgt::Size gainSize{gain.w(), gain.h()};
    const imgt::Size srcSize{src.w(), src.h()};
    // The gain map is applied pixel by pixel, so a different size would put the flags in the wrong
    // places.
    if (gainSize != srcSize) {
        VLOG(LS_ERR, "gainmap size != srcimage size. %s != %s.", gainSize.toStr().c_str(), srcSize.toStr().c_str());
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    if (roi.empty() || !src.box().contains(roi)) {
        VLOG(LS_ERR, "Region %s not inside the image %s.", roi.toStr().c_str(), srcSize.toStr().c_str());
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // The repair needs 3 x 3 pixels; a list that removes (nearly) every line of the region leaves less.
    Lines inRoi = lines;
    // Done on a copy, because cropAndRemoveBadLines() converts the original lists itself and a
    // second shift would move them.
    inRoi.keepWithinRoi(roi);
    const int keptW = static_cast<int>(keptIndexes(roi.w(), inRoi.cols).size());
    const int keptH = static_cast<int>(keptIndexes(roi.h(), inRoi.rows).size());
    // A region 10 wide with 8 listed columns keeps 2 and is refused here, before the image is
    // touched.
    if (keptW < kMinRepairSide || keptH < kMinRepairSide) {
        VLOG(LS_ERR, "Bad-line interpolation: %d x %d pixels left of the region %s, at least %d x %d needed.", keptW,
             keptH, roi.toStr().c_str(), kMinRepairSide, kMinRepairSide);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    Calibrator cal;
    // cal.image shares the pixels of src, which stays alive until the result is saved.
    cal.setImageAsRef(src, roi);
    cal.copyBadMapFromGainMap(gain);
    cal.setFinalSizeDivisible(1);
    cal.setPeakFilterOptions(Calibrator::PeakFilterOptions());
    cal.setDebugImagesEnabled(false);
    // Comes before the repair, so that whole bad lines are gone and do not serve as neighbours for
    // the interpolation.
    cal.cropAndRemoveBadLines(std::move(lines));
    cal.interpolateBlemishes();
    const imgt::io::Err e = imgt::io::saveImg(cal.image, dstImagePath);
    if (e != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to save: %s, err: %s.", vexil::utils::makePrintableStr(dstImagePath).c_str(),
             imgt::io::toStr(e));
        return VEXIL_FILE_IMAGE_WRITE_ERROR;
    }
    return VEXIL_OK;
}

} // namespace vexil::sensor::dallow
