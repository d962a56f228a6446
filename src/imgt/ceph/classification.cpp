// Classification of a correlation map by the shape of its maximum: a single sharp
// peak, a compact spot, a straight ridge ("shape") or nothing usable. The tests
// compare the map against expected fall-offs of the correlation with the distance
// from the maximum.
#include <algorithm>
#include <cmath>

#include "imgt/ceph/cephStitcher.h"
#include "imgt/cv/opencv/lineDetection.h"
#include "imgt/cv/opencv/warps.h"
#include "imgt/exception.h"
#include "imgt/finders.h"
#include "imgt/pointUtils.h"
#include "imgt/statistics.h"
#include "imgt/utils/position.h"

namespace imgt::ceph {

namespace {

using Pixels = std::vector<PixelT<float, int>>;

constexpr double kPi = 3.14159265358979323846;

// A zero image just holding the pixels, each drawn with its value.
void initFrom(ImageT2<float>& image, const Pixels& pixels)
{
    // The image runs from the map's origin to the far corner of the box, so the pixels keep their
    // map coordinates.
    const Rect box = Rect::createBoundingBox(convertToPointVector(pixels));
    image.assign(box.x() + box.w(), box.y() + box.h(), InitValue<float>(0.0f, true));
    drawPoints(image, pixels);
}

} // namespace

// Drop demanded of a Single, indexed by the distance in pixels. At distance 5 the correlation must
// lie at least 0.02 under the maximum; from distance 15 on, the last entry, 0.095, holds.
std::vector<double> CephStitcher::Classification::getSingleRadius()
{
    static const std::vector<double> p{0,    0.0006, 0.003, 0.006, 0.012, 0.02,  0.03,  0.04,
                                       0.05, 0.06,   0.07,  0.075, 0.08,  0.085, 0.09,  0.095};
    return p;
}

// The mildest of the spot profiles, asking for a drop of 0.00125 at distance 10. testSpot fails
// when even one direction stays above it.
std::vector<double> CephStitcher::Classification::getSpotTestMin()
{
    static const std::vector<double> p{0,       0.00005, 0.0001,  0.00015, 0.00025, 0.00035, 0.0005,
                                       0.00075, 0.0009,  0.001,   0.00125, 0.0015,  0.00175, 0.002,
                                       0.00225, 0.0025,  0.00275, 0.003,   0.00325, 0.0035,  0.00375,
                                       0.004,   0.00425, 0.0045,  0.00475};
    return p;
}

// The middle profile asks for 0.0025 at distance 10; up to 7 percent of the directions may stay
// above it.
std::vector<double> CephStitcher::Classification::getSpotTestFew()
{
    static const std::vector<double> p{0,      0.0001, 0.0002, 0.0003, 0.0005, 0.0007, 0.001,  0.0015, 0.0018,
                                       0.002,  0.0025, 0.003,  0.0035, 0.004,  0.0045, 0.005,  0.0055, 0.006,
                                       0.0065, 0.007,  0.0075, 0.008,  0.0085, 0.009,  0.0095};
    return p;
}

// The strictest spot profile: 0.00944 at distance 10, which up to 30 percent of the directions may
// miss.
std::vector<double> CephStitcher::Classification::getSpotTestGood()
{
    static const std::vector<double> p{0,       0.00015, 0.0004,  0.00075, 0.0012,  0.0017,  0.00376,
                                       0.00496, 0.00632, 0.00776, 0.00944, 0.01128, 0.0132,  0.01528,
                                       0.01744, 0.01968, 0.022,   0.02448, 0.02696, 0.02952, 0.03208,
                                       0.03472, 0.03728, 0.03984, 0.0424,  0.0448};
    return p;
}

// The margin shrinks as the maximum grows: 0.038 - 0.035 * 0.9 = 0.0065 for a maximum of 0.9, but
// 0.003 for 1.0.
double CephStitcher::Classification::getSpotMaxDiff(double v)
{
    static const double base = 0.038;
    return base - 0.035 * v;
}

// Falls faster than the spot margin: 0.0105 at 0.9, 0.0015 at 0.99 and 0.0005 at 1.0. It stays
// positive below 1.005, so a local maximum passes its own test in filterShapePixels.
double CephStitcher::Classification::getShapeMaxDiff(double v)
{
    static const double base = 0.1005;
    return base - 0.1 * v;
}

double CephStitcher::Classification::calcFilterVal(const PointT<int>& p, const PointT<int>& centre,
                                                   const std::vector<double>& profile)
{
    const double dx = static_cast<double>(p.x) - centre.x;
    const double dy = static_cast<double>(p.y) - centre.y;
    const double d = std::sqrt(dx * dx + dy * dy);
    const std::size_t i = static_cast<std::size_t>(d);
    if (i + 1 < profile.size()) {
        const double f = d - static_cast<double>(i);
        if (std::fabs(f) < 0.0001)
            return profile[i];
        return (1 - f) * profile[i] + f * profile[i + 1];
    }
    return profile.back();
}

int CephStitcher::Classification::testGeneral(const ImageT2<float>& corrmap, const PixelT<float, int>& m, int& count)
{
    if (static_cast<double>(m.value) < 0.85)
        return -1;
    // Counts the pixels within 0.005 of the maximum. A map of 60 x 40 has 2400 pixels, so more
    // than 480 of them make it a plateau.
    const double level = static_cast<double>(m.value) - 0.005;
    count = 0;
    for (const float v : corrmap)
        count += static_cast<double>(v) > level ? 1 : 0;
    // A plateau has no usable maximum.
    if (count > static_cast<int>(0.2 * static_cast<double>(corrmap.box().area()) + 0.5))
        return -2;
    return 0;
}

// Passes only if every pixel lies on or under the expected fall-off. The maximum itself meets its
// limit exactly because the profile starts at 0, while a second pixel of equal value fails
// wherever it lies.
int CephStitcher::Classification::testSingle(const ImageT2<float>& corrmap, const PixelT<float, int>& m)
{
    static const std::vector<double> profile = getSingleRadius();
    const double top = m.value;
    for (int y = 0; y < corrmap.h(); ++y) {
        const float* row = &corrmap.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < corrmap.w(); ++x)
            if (static_cast<double>(row[x]) > top - calcFilterVal(PointT<int>(x, y), m.position, profile))
                return -1;
    }
    return 0;
}

// Each row of the polar image is one direction from the centre, each column one step of distance.
// The result is the number of directions in which the correlation somewhere stays above the
// expected fall-off.
int CephStitcher::Classification::calcRowsAbove(const ImageT2<float>& polar, float v,
                                                const std::vector<double>& profile)
{
    if (profile.empty())
        IMGT_RAISE("Empty vector given.");
    const std::size_t last = profile.size() - 1;
    int rows = 0;
    for (int y = 0; y < polar.h(); ++y) {
        const float* row = &polar.at(0, static_cast<unsigned long>(y));
        for (int j = 0; j < polar.w(); ++j) {
            if (static_cast<double>(row[j]) > v - profile[std::min(static_cast<std::size_t>(j), last)]) {
                ++rows;
                // One hit settles the direction; without the break a row would count once per
                // pixel.
                break;
            }
        }
    }
    return rows;
}

int CephStitcher::Classification::testSpot(const ImageT2<float>& corrmap, double quality, const PixelT<float, int>& m,
                                           Pixels& spot)
{
    if (quality < 0.1)
        return -1;
    std::vector<PointT<int>> maxima;
    utils::maxThresholdPos(corrmap, maxima, 0.0001f, Rect::null());
    if (maxima.empty())
        IMGT_RAISE("Did not find any maximas.");
    // Several near-equal maxima are measured from the middle of their bounding box, so that a
    // small flat top is not judged from its edge.
    const PointT<double> centre = maxima.size() == 1 ? PointT<double>(maxima[0].x, maxima[0].y)
                                                     : Rect::createBoundingBox(maxima).center();

    const int w = corrmap.w();
    const int h = corrmap.h();
    const int radius = std::max(w, h);
    // The width equals the radius, so one column stands for one pixel of distance, as
    // calcRowsAbove needs to index the profiles.
    ImageT2<float> polar(static_cast<unsigned long>(radius), static_cast<unsigned long>(w + h),
                         InitValue<float>(0.0f, true));
    cv::transformLinPolar(corrmap, polar, centre, radius);
    const int e = calcRowsAbove(polar, m.value, getSpotTestMin());
    const int f = calcRowsAbove(polar, m.value, getSpotTestFew());
    const int g = calcRowsAbove(polar, m.value, getSpotTestGood());
    // With w + h = 100 directions, one above the mildest profile, 8 above the middle one or 31
    // above the strictest reject the spot.
    if (e > 0)
        return -2;
    if (f > 0.07 * polar.h())
        return -3;
    if (g > 0.3 * polar.h())
        return -4;

    // Eight pixels to each side, clipped at the border: a maximum in column 3 gets columns 0 to
    // 11.
    const Rect nearBox = intersectionOf(Rect(m.position.x - 8, m.position.y - 8, 17, 17), corrmap.box());
    if (nearBox.area() < 1)
        IMGT_RAISE("corrmap (%s) do not intersect with nearbox: %s.", corrmap.toStr().c_str(),
                   nearBox.toStr().c_str());
    const double level = static_cast<double>(m.value) - getSpotMaxDiff(m.value);
    spot.clear();
    for (int y = nearBox.y(); y < nearBox.y() + nearBox.h(); ++y)
        for (int x = nearBox.x(); x < nearBox.x() + nearBox.w(); ++x) {
            const float v = corrmap.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
            if (static_cast<double>(v) > level)
                spot.emplace_back(v, PointT<int>(x, y));
        }
    return 0;
}

// Averages the positions of the pixels that share the highest value; the rest have no say. Two
// equal pixels in columns 10 and 11 give 10.5. An empty list gives zeros.
void CephStitcher::Classification::calcCenter(const Pixels& pixels, float& value, double& cx, double& cy)
{
    value = 0;
    cx = 0;
    cy = 0;
    if (pixels.empty())
        return;
    float best = pixels.front().value;
    for (const auto& p : pixels)
        best = std::max(best, p.value);
    double sx = 0;
    double sy = 0;
    int n = 0;
    for (const auto& p : pixels)
        if (p.value == best) {
            sx += p.position.x;
            sy += p.position.y;
            ++n;
        }
    value = best;
    cx = sx / n;
    cy = sy / n;
}

// Thins a broad ridge to its crest by keeping a pixel only if it comes close to the highest
// candidate in its neighbourhood. out is cleared before in is read, so they must be different
// vectors.
void CephStitcher::Classification::filterShapePixels(const Pixels& in, Pixels& out)
{
    out.clear();
    if (in.empty())
        return;
    int mx = 0;
    int my = 0;
    for (const auto& p : in) {
        mx = std::max(mx, p.position.x);
        my = std::max(my, p.position.y);
    }
    // Framed by one pixel of -1 so that every 3 x 3 neighbourhood lies inside.
    ImageT2<float> img(static_cast<unsigned long>(mx) + 3, static_cast<unsigned long>(my) + 3,
                       InitValue<float>(-1.0f, true));
    for (const auto& p : in)
        img.at(static_cast<unsigned long>(p.position.x) + 1, static_cast<unsigned long>(p.position.y) + 1) = p.value;
    for (const auto& p : in) {
        // The frame moved each pixel by one, so the 3 x 3 block around it begins at its unshifted
        // position: column 10 is stored at 11 and its block covers 10 to 12.
        const double top = findMax(img, Rect(p.position.x, p.position.y, 3, 3));
        if (top - p.value <= getShapeMaxDiff(top))
            out.push_back(p);
    }
}

int CephStitcher::Classification::testShape(const ImageT2<float>& corrmap, const PixelT<float, int>& m, Pixels& pixels,
                                            ImageT2<float>& shapeImage, ImageT2<unsigned char>& mask1,
                                            ImageT2<unsigned char>& mask2, ImageT2<unsigned char>& mask3)
{
    const double level = static_cast<double>(m.value) - 0.01;
    Pixels candidates;
    int high = 0;
    for (int y = 0; y < corrmap.h(); ++y)
        for (int x = 0; x < corrmap.w(); ++x) {
            const float v = corrmap.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
            if (static_cast<double>(v) >= level)
                candidates.emplace_back(v, PointT<int>(x, y));
            // m is the map's maximum, so high stays 0 exactly when m is below 0.992: a ridge needs
            // a nearly perfect match somewhere.
            high += v >= 0.992f ? 1 : 0;
        }
    int rc = 0;
    if (high == 0)
        rc = -1;
    else if (candidates.size() < 2)
        rc = -2;
    if (rc == 0) {
        filterShapePixels(candidates, pixels);
        initFrom(shapeImage, pixels);
        const int w = corrmap.w();
        const int h = corrmap.h();
        const long long n = static_cast<long long>(pixels.size());
        // Bounds the pixel count to what a thin line across the map would have: for 60 x 40,
        // between 20 and 120.
        if (n > 2LL * std::max(w, h) || n < std::min(w, h) / 2)
            rc = -3;
    }
    if (rc == 0) {
        PointT<double> p1;
        PointT<double> p2;
        const int r = cv::getSingleStraightLine(shapeImage, 1, kPi / 100, 4, 8, 0.245, 3, 1.5, 1.5, p1, p2, pixels,
                                                mask1, mask2, mask3);
        // The detector's codes are moved by 10, so that -1 from it arrives as -11. A line that is
        // found must also be long enough, at least 17.5 pixels for 60 x 40.
        if (r != 0)
            rc = r - 10;
        else if (std::hypot(p2.x - p1.x, p2.y - p1.y) < (corrmap.w() + corrmap.h()) * 0.175)
            rc = -4;
    }
    // The constructor passes its own pixels member in, so a rejected map must not keep leftovers
    // there. shapeImage and the masks are not cleared.
    if (rc != 0)
        pixels.clear();
    return rc;
}

// Draws the profile as an image: each pixel holds the drop expected at its distance from centre,
// which may lie outside the image.
void CephStitcher::Classification::generateFilter(const std::vector<double>& profile, const PointT<int>& centre,
                                                  const Size& size, ImageT2<float>& out)
{
    out.assign(size.w, size.h, InitValue<float>());
    for (int y = 0; y < size.h; ++y)
        for (int x = 0; x < size.w; ++x)
            out.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<float>(calcFilterVal(PointT<int>(x, y), centre, profile));
}

// Fits through the positions alone; the correlation values carry no weight.
void CephStitcher::Classification::calcLeastSquareFit(const Pixels& pixels, double& slope, double& intercept,
                                                      double& r2)
{
    if (pixels.empty())
        IMGT_RAISE("No points to calculate least square fit from");
    math::LineFitSums sums;
    for (const auto& p : pixels)
        sums.add(p.position.x, p.position.y);
    sums.fit(slope, intercept, r2);
}

// The tests run from the sharpest peak to the long ridge, and the first that passes decides the
// kind.
CephStitcher::Classification::Classification(const ImageT2<float>& corrmap, const Guide& guide)
{
    if (corrmap.isEmpty())
        IMGT_RAISE("Empty corrmap.");
    const PixelT<float, int> m = utils::maxPixel(corrmap, Rect::null());
    int count = 0;
    if (testGeneral(corrmap, m, count) != 0) {
        // value, x and y stay 0 here, unlike in the last rejection below, which still records the
        // maximum.
        kind = Rejected;
        return;
    }
    if (testSingle(corrmap, m) == 0) {
        kind = Single;
        value = m.value;
        x = m.position.x;
        y = m.position.y;
        pixels.assign(1, m);
        return;
    }
    Pixels spot;
    if (testSpot(corrmap, guide.quality, m, spot) == 0) {
        kind = Spot;
        pixels = spot;
        calcCenter(pixels, value, x, y);
        return;
    }
    if (testShape(corrmap, m, pixels, shapeImage, lineMasks[0], lineMasks[1], lineMasks[2]) == 0) {
        kind = Shape;
        // A ridge has no single position, so x and y stay 0 and must not be read as one.
        value = m.value;
        return;
    }
    kind = Rejected;
    value = m.value;
    x = m.position.x;
    y = m.position.y;
}

void CephStitcher::corrmapsClassify(const std::vector<ImageT2<float>>& corrmaps, const GuideVector& guides,
                                    std::vector<Classification>& out)
{
    if (corrmaps.size() <= 2)
        IMGT_RAISE("Not enough samples in corrmap-vector");
    out.clear();
    out.reserve(corrmaps.size());
    for (std::size_t i = 0; i < corrmaps.size(); ++i) {
        // The constructor raises on an empty map; rejecting it here lets the others go on and
        // keeps out in step with guides, index by index.
        if (corrmaps[i].isEmpty())
            out.emplace_back(Rejected);
        else
            out.emplace_back(corrmaps[i], guides.at(i));
    }
}

} // namespace imgt::ceph
