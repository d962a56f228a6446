/*
 * Prepares a 16-bit exposure for feature detection by cropping, shrinking and stretching it to 8
 * bits and zeroing the darker pixels. preprocess fixes the order, since each step reads the image
 * that the previous one stored: input, cropped, resized, working. The derived classes set gamma,
 * binning, pixel scale and zero layer in their constructors and choose which Otsu threshold
 * separates the classes. The crop offset, binning and zero layer are kept so that a detected
 * position can be mapped back to the input and converted to millimetres.
 */
#include "sensor/autofocus/AutofocusImage.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/vexiliniClass.h"
#include "imgt/cv/opencv/resizing.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/filter/filter.h"
#include "imgt/filter/threshold.h"
#include "imgt/statistics.h"
#include "imgt/sweepOps.h"
#include "imgt/utils/utils.h"

namespace vexil::sensor::autofocus {

namespace {

using U8 = unsigned char;
using U16 = unsigned short;

constexpr ini::IniItemSec<double> AUTOFOCUS_GAMMA{"HOVLAND", "AutofocusGamma", 1.4};
constexpr ini::IniItemSec<int> AUTOFOCUS_THRESHOLD{"HOVLAND", "AutofocusThreshold", 1};

// Column means below these mark the dark left border and the end of the bright right part.
constexpr double kLeftEdgeMean = 1000.0;
constexpr double kRightEdgeMean = 3700.0;
// Margin kept inside each found edge.
constexpr int kEdgeMargin = 5;

constexpr double kHovlandBandMm = 24.0;
constexpr double kHovlandPixelUm = 254.0;

} // namespace

AutofocusImage::AutofocusImage(imgt::ImageT2<U16>& image) : inputImage(image)
{
    if (image.view().area() <= 0)
        throw VH_EXCEPTION("Autofocus: image is empty");
}

AutofocusImage::~AutofocusImage() = default;

std::vector<U8> AutofocusImage::otsu(imgt::HistogramT<U8>& hist)
{
    const std::vector<std::uint64_t>& n = hist.bins();
    std::uint64_t total = 0;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
        total += n[i];
        sum += i * n[i];
    }
    std::uint64_t wB = 0;
    std::uint64_t sB = 0;
    double best = 0.0;
    std::size_t first = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
        // Both classes need pixels before their means can be divided out. A histogram that is
        // empty or has a single filled bin therefore never gets a candidate and returns 0, which
        // removeSoftTissueOtsu takes as keeping everything.
        wB += n[i];
        if (wB == 0)
            continue;
        const std::uint64_t wF = total - wB;
        if (wF == 0)
            break;
        sB += i * n[i];
        const double mB = static_cast<double>(sB / wB);
        const double mF = static_cast<double>((sum - sB) / wF);
        const double v = static_cast<double>(wB * wF) * (mB - mF) * (mB - mF);
        // first moves only on a strictly better value, last on a tie too, so the two enclose the
        // final plateau. With equal counts in bins 50 and 200 the value is the same from 50 to
        // 199, and the threshold becomes 124.
        if (v > best)
            first = i;
        if (v >= best) {
            last = i;
            best = v;
        }
    }
    return {static_cast<U8>((first + last) / 2)};
}

std::vector<U8> AutofocusImage::multilevelOtsu(imgt::HistogramT<U8>& hist)
{
    const std::vector<std::uint64_t>& n = hist.bins();
    const std::size_t bins = n.size();
    std::uint64_t count = 0;
    for (std::uint64_t c : n)
        count += c;
    if (count == 0)
        return {0, 0};
    const double total = static_cast<double>(count);
    std::vector<double> p(bins);
    double m = 0.0;
    for (std::size_t i = 0; i < bins; ++i) {
        p[i] = static_cast<double>(n[i]) / total;
        m += static_cast<double>(i) * p[i];
    }
    double w0 = 0.0;
    double s0 = 0.0;
    double best = 0.0;
    std::size_t t1 = 0;
    std::size_t t2 = 0;
    for (std::size_t i = 0; i < bins; ++i) {
        // Bins 0..i form the lowest class, i+1..j the middle one and the rest the highest. While
        // the lowest is empty, s0 / w0 is 0 / 0, and the NaN passes through a into v, which rules
        // out every pair for that i.
        w0 += p[i];
        s0 += static_cast<double>(i) * p[i];
        const double d0 = s0 / w0 - m;
        const double a = d0 * d0 * w0;
        double w1 = 0.0;
        double s1 = 0.0;
        for (std::size_t j = i + 1; j < bins; ++j) {
            w1 += p[j];
            // Nothing is left for the highest class once this reaches 0, and a larger j cannot
            // change that. A histogram with fewer than three filled bins thus yields no pair and
            // returns 0, 0.
            const double w2 = 1.0 - (w0 + w1);
            if (w2 <= 0.0)
                break;
            s1 += static_cast<double>(j) * p[j];
            const double m1 = s1 / w1 - m;
            const double m2 = (m - (s0 + s1)) / w2 - m;
            const double v = a + w1 * m1 * m1 + w2 * m2 * m2;
            // A NaN (an empty class) never compares true.
            if (v >= best) {
                // Ties move on to the later pair, unlike the midpoint taken in otsu: equally
                // filled bins 10, 100 and 200 give 99 and 199.
                best = v;
                t1 = i;
                t2 = j;
            }
        }
    }
    return {static_cast<U8>(t1), static_cast<U8>(t2)};
}

void AutofocusImage::takeRegion(const imgt::Rect& roi)
{
    imgt::ImageT2<U16> region;
    region.assign(inputImage, roi);
    croppedImage = region;
    // Has to change together with croppedImage, because Autofocus2::defineLayer adds it to get
    // back to input columns.
    cropOffset = roi.x();
}

void AutofocusImage::cropImage()
{
    try {
        const int w = inputImage.w();
        const int h = inputImage.h();
        // Starting region, used where detectRoi finds no edge: a 1000 x 400 input gives x 100, y
        // 10, width 800, height 380. detectRoi adjusts only the horizontal extent.
        imgt::Rect rect(static_cast<int>(0.1 * w), static_cast<int>(0.025 * h), static_cast<int>(0.8 * w),
                        static_cast<int>(0.95 * h));
        detectRoi(rect);
        const imgt::Rect whole(0, 0, w, h);
        // Edges found in odd places can push the region out of the input; the whole image is used
        // then.
        if (!whole.contains(rect))
            rect = whole;
        takeRegion(rect);
    } catch (const std::exception& e) {
        throw VH_EXCEPTION("Image cropping failed: %s", e.what());
    }
}

void AutofocusImage::detectRoi(imgt::Rect& rect)
{
    // The input is only read, so its columns stand for those of the copy.
    const int w = inputImage.w();
    const int h = inputImage.h();
    // Stops at the first column from the left with a mean below the limit; if there is none, rect
    // is left alone.
    for (int x = 0; x < w; ++x)
        if (imgt::math::calcAverage(inputImage, imgt::Rect(x, 0, 1, h)) < kLeftEdgeMean) {
            rect.x(x + kEdgeMargin);
            break;
        }
    // Runs second because the width is counted from the left edge set above. A left hit at column
    // 40 gives x 45; a right hit at 900 then gives width 900 - 45 - 5 = 850.
    for (int x = w - 1; x > 0; --x)
        if (imgt::math::calcAverage(inputImage, imgt::Rect(x, 0, 1, h)) < kRightEdgeMean) {
            rect.w(x - rect.x() - kEdgeMargin);
            break;
        }
}

void AutofocusImage::resizeImage()
{
    // A binning of 0 (sensor binning out of range) has no factor either.
    const double factor = binning > 0.0 && std::isfinite(binning) ? 1.0 / binning : 0.0;
    if (factor == 0.0)
        throw std::runtime_error("Preprocessing autofocus image failed: Resizing factor is zero.");
    resizedImage = imgt::ImageT2<U16>();
    imgt::cv::resize(croppedImage, resizedImage, imgt::cv::INTERP_LINEAR, imgt::Rect::null(),
                     imgt::PointT<int>(0, 0), factor, factor);
}

imgt::ImageT2<U8> AutofocusImage::convertTo8Bit()
{
    imgt::ImageT2<U8> out;
    // Reads resizedImage and not workImage, so a later call gets the values without the gamma
    // curve.
    imgt::utils::convertTo8Bit(resizedImage, out);
    return out;
}

void AutofocusImage::applyGamma()
{
    imgt::filter::scaleTo<U8, U8>(workImage, workImage, 0, 255, 0, 255, gamma, imgt::PointT<int>(0, 0),
                                  imgt::Rect::null());
}

void AutofocusImage::preprocess()
{
    VLOG(LS_INFO, "Preprocessing autofocus image. Gamma: %f, detection level: %d", gamma, detectionLevel);
    cropImage();
    resizeImage();
    workImage = convertTo8Bit();
    // The curve influences only the mask: removeSoftTissueOtsu thresholds the curved image but
    // multiplies the mask with a fresh conversion.
    applyGamma();
    removeSoftTissueOtsu();
    // Set last, so that an exception in any step leaves it false and the next defineLayer tries
    // again.
    preprocessed = true;
}

void AutofocusImage::removeSoftTissueOtsu()
{
    imgt::ImageT2<U8> mask;
    imgt::cv::filterGauss(workImage, mask, 2.0, 2.0, 3, 3);
    imgt::HistogramT<U8> hist;
    // The histogram is taken from the blurred image because that same image is thresholded below.
    hist.make(mask);
    const U8 t = calculateOtsuThreshold(hist);
    // At 0 the expression t - 1 would wrap to 255 in the cast, and there is no darker class to
    // remove, so the mask becomes all ones.
    if (t > 0) {
        // The low side goes first: the ones written by the second call would themselves lie below
        // a t above 1 and be zeroed if the calls were swapped.
        imgt::filter::thresholdLow<U8>(mask, t, 0, imgt::Rect::null());
        imgt::filter::thresholdHigh<U8>(mask, static_cast<U8>(t - 1), 1, imgt::Rect::null());
    } else {
        mask.fill(1);
    }
    // Smooths out isolated specks; the mask still holds only 0 and 1, as the multiplication below
    // needs.
    imgt::cv::filterMedianT1(mask, imgt::Rect(), 9);
    workImage = imgt::detail::binaryOperand<imgt::SweepMultiply>(convertTo8Bit(), mask);
}

Zyrex3AutofocusImage::Zyrex3AutofocusImage(imgt::ImageT2<U16>& image, int sensorBinning) : AutofocusImage(image)
{
    const int b = sensorBinning;
    const int w = inputImage.w();
    kind = 0;
    gamma = 1.25;
    detectionLevel = 0;
    // Integer division: sensor binning 5 gives 2, and anything above 12 gives 0, which resizeImage
    // refuses. The b > 0 tests keep the divisions away from zero.
    binning = b > 0 ? static_cast<double>(12 / b) : 0.0;
    pixelsPerMm = b > 0 ? 1.35 / (33 * b / 1000.0) : 0.0;
    // Counted from the right edge and rounded to nearest: binning 4 gives 232.5, hence w - 233.
    zeroLayer = b > 0 ? w - static_cast<int>(930.0 / b + 0.5) : w;
}

U8 Zyrex3AutofocusImage::calculateOtsuThreshold(imgt::HistogramT<U8>& hist)
{
    return multilevelOtsu(hist).front();
}

Zyrex4AutofocusImage::Zyrex4AutofocusImage(imgt::ImageT2<U16>& image, int sensorBinning) : AutofocusImage(image)
{
    const int b = sensorBinning;
    const int w = inputImage.w();
    kind = 1;
    gamma = 0.55;
    detectionLevel = 0;
    // Rounded here, where the Zyrex3 chain truncates: sensor binning 3 gives 2.67 and becomes 3,
    // 16 gives exactly 1, and 17 drops to 0.
    binning = b > 0 ? static_cast<double>(static_cast<int>(8.0 / b + 0.5)) : 0.0;
    pixelsPerMm = b > 0 ? 1.35 / (48 * b / 1000.0) : 0.0;
    zeroLayer = b > 0 ? w - static_cast<int>(492.0 / b + 0.5) : w;
}

U8 Zyrex4AutofocusImage::calculateOtsuThreshold(imgt::HistogramT<U8>& hist)
{
    return otsu(hist).front();
}

HovlandAutofocusImage::HovlandAutofocusImage(imgt::ImageT2<U16>& image, double magnification)
    : AutofocusImage(image)
{
    kind = 2;
    gamma = VexilIni::getItem(AUTOFOCUS_GAMMA);
    detectionLevel = VexilIni::getItem(AUTOFOCUS_THRESHOLD);
    binning = 2.0;
    // The buffer is the caller's: its images carry the new pixel size too.
    inputImage.attrib().pixelUm = kHovlandPixelUm;
    // Reads the pixel size just stored, so the assignment above has to come first. A magnification
    // of 1 gives about 3.94 pixels per mm.
    pixelsPerMm = magnification / (inputImage.attrib().pixelUm / 1000.0);
    zeroLayer = inputImage.w() / 2;
}

void HovlandAutofocusImage::cropImage()
{
    try {
        takeRegion(detectRoi(inputImage));
    } catch (const std::exception& e) {
        throw VH_EXCEPTION("Image cropping failed: %s", e.what());
    }
}

imgt::Rect HovlandAutofocusImage::detectRoi(imgt::ImageT2<U16>& image)
{
    const int w = image.w();
    const int h = image.h();
    // At 3.94 pixels per mm the band is 94 columns wide. A band wider than the image is cut to the
    // full width below, which keeps x from going negative.
    int bw = static_cast<int>(kHovlandBandMm * pixelsPerMm);
    int x = (w - bw) / 2;
    if (bw > w) {
        x = 0;
        bw = w;
    }
    imgt::Rect band(x, 0, bw, h);
    band.adjustTop(-static_cast<int>(0.05 * h));
    // Uses the height left after the top cut: 400 rows lose 20 and then 19, leaving 361.
    band.adjustBottom(-static_cast<int>(0.05 * band.h()));
    return band;
}

U8 HovlandAutofocusImage::calculateOtsuThreshold(imgt::HistogramT<U8>& hist)
{
    const std::vector<U8> t = multilevelOtsu(hist);
    // Negative levels are handled before the cast below, which would turn them into huge indexes
    // and select the upper threshold instead of the lower.
    if (detectionLevel < 0)
        return t.front();
    if (static_cast<std::size_t>(detectionLevel) < t.size())
        return t[static_cast<std::size_t>(detectionLevel)];
    return t.back();
}

} // namespace vexil::sensor::autofocus
