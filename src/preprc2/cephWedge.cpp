#include "preprc2/cephWedge.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "core/logBase.h"
#include "imgt/filter/filter.h"
#include "imgt/finders.h"
#include "imgt/lut.h"
#include "preprc2/dumpFile.h"

#define WLOG(sev, ...) log.print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)

namespace vexil::preprc2::cephwedge {

namespace {

using Image16 = imgt::ImageT2<unsigned short>;

constexpr unsigned short kInvertAbout = 4095;
constexpr int kBand = 200;        // rows left out at the top and the bottom
constexpr int kRightMargin = 30;  // columns left out at the right border
constexpr int kMarginRows = 20;   // rows above the limit that make a margin column
constexpr int kEdgeStep = 10;     // distance of the pixels an edge step compares
constexpr int kLeftProbe = 5;     // distance of the left edge's coarse probe
constexpr int kLeftSlope = 5;     // largest step within the refined left edge
constexpr double kLeftLimit = 0.7; // of the largest value near the left edge

// Pixel reads inside the view; the callers keep every read inside it.
struct Pixels {
    const unsigned short* origin;
    std::ptrdiff_t stride;

    const unsigned short* row(int y) const { return origin + y * stride; }
    int operator()(int x, int y) const { return row(y)[x]; }
};

} // namespace

bool correctGamma(double& gamma, LogBase& log)
{
    if (gamma < kGammaMin) {
        WLOG(LS_ERR, "Too low cephStf gamma: %f, using min: %f.", gamma, kGammaMin);
        gamma = kGammaMin;
        return true;
    }
    if (gamma > kGammaMax) {
        WLOG(LS_ERR, "Too high cephStf gamma: %f, using max: %f.", gamma, kGammaMax);
        gamma = kGammaMax;
        return true;
    }
    return false;
}

int find(const Image16& img, unsigned short edgeLim, unsigned short marginLim, imgt::PointT<int>& left,
         imgt::PointT<int>& right, LogBase& log)
{
    left = right = imgt::PointT<int>(-1, 0);
    const int w = img.w();
    const int h = img.h();
    if (static_cast<long long>(w) * h < 1) {
        WLOG(LS_ERR, "Empty image to analyze.");
        return -1;
    }
    const int yEnd = h - kBand;
    const int half = w / 2;
    const int wRoi = w - 29 - half;
    const int hRoi = h - 399;
    if (wRoi <= 49 || hRoi <= 19 || edgeLim <= 1 || marginLim <= 1) {
        WLOG(LS_ERR, "Invalid param/roi: wRoi: %d, hRoi: %d, edgeLim: %d, whiteMarginLim:%d.", wRoi, hRoi, edgeLim,
             marginLim);
        return -2;
    }
    const int thr = edgeLim;
    const int xMin = half + w / 4;
    const Pixels px{img.origin(), static_cast<std::ptrdiff_t>(img.dataRowLength())};

    // The run of margin columns that starts at the right border's limit: counted row by row.
    const int xFirst = w - kRightMargin;
    std::vector<int> marginRows(static_cast<std::size_t>(w), 0);
    for (int y = kBand; y < yEnd; ++y) {
        const unsigned short* r = px.row(y);
        for (int x = xMin + 1; x <= xFirst; ++x)
            marginRows[static_cast<std::size_t>(x)] += r[x] > marginLim ? 1 : 0;
    }
    int xs = xFirst;
    for (int x = xFirst; x > xMin; --x) {
        if (marginRows[static_cast<std::size_t>(x)] <= kMarginRows)
            break;
        xs = x;
    }

    // Right edge: the rightmost column left of the margin where all of three rows step down.
    int best = half;
    for (int y = kBand; y < yEnd; ++y) {
        const unsigned short* r0 = px.row(y);
        const unsigned short* r1 = px.row(y + 1);
        const unsigned short* r2 = px.row(y + 2);
        for (int x = xs; x > std::max(xMin, best); --x) {
            if (r0[x - kEdgeStep] - r0[x] > thr && r1[x - kEdgeStep] - r1[x] > thr &&
                r2[x - kEdgeStep] - r2[x] > thr) {
                right = imgt::PointT<int>(x, y);
                best = x;
                break;
            }
        }
    }
    if (right.x < 0) {
        WLOG(LS_ERR, "Failed to find right edge: %d.", right.x);
        return -3;
    }
    const int edgeValue = px(right.x, right.y);

    // Left edge, coarse: the rightmost column where dense tissue (above lim) begins.
    const int xr = right.x - 20;
    const int xl = xr - w / 3 > 4 ? xr - w / 3 : 5;
    const int lim = static_cast<int>(imgt::findMax(img, imgt::Rect(xl, h / 2, xr - xl, yEnd - h / 2)) * kLeftLimit +
                                     0.5);
    int leftBest = xl;
    for (int y = h / 2; y < yEnd; ++y) {
        for (int x = xr; x > std::max(xl, leftBest); --x) {
            if (px(x, y) > lim && px(x - kLeftProbe, y) > lim && px(x - kLeftProbe, y - 2) > lim &&
                px(x - kLeftProbe, y + 2) > lim) {
                left = imgt::PointT<int>(x, y);
                leftBest = x;
                break;
            }
        }
    }
    if (left.x < 0) {
        WLOG(LS_ERR, "Failed to find left edge: %d.", left.x);
        return -4;
    }

    // Left edge, fine: the first step down to above the background on the left edge's row, moved on
    // while the slope stays gentle.
    const int y = left.y;
    for (int x = left.x; x < xr; ++x) {
        if (px(x, y) - px(x + kEdgeStep, y) > thr && px(x + kEdgeStep, y) - edgeValue > thr) {
            left.x = x;
            for (int k = x; k < x + kEdgeStep; ++k) {
                if (px(k, y) - px(k + 1, y) > kLeftSlope)
                    break;
                left.x = k;
            }
            break;
        }
    }
    WLOG(LS_TRACE, "Ceph stf positions found: left: %s, right: %s.", left.toStr().c_str(), right.toStr().c_str());
    return 0;
}

void lift(Image16& img, int left, int right, double gamma, unsigned short cap, const TablePath& tablePath)
{
    imgt::LutT<unsigned short> lut;
    lut.assignGamma(0, kInvertAbout, 0, kInvertAbout, gamma, 65536);
    if (tablePath) {
        std::ostringstream os;
        for (int i = 0; i <= kInvertAbout; ++i)
            os << i << '\t' << lut[static_cast<std::size_t>(i)] << '\n';
        writeTextViaTemp(tablePath("_stf_wedgeLUT"), os.str());
    }

    const int w = img.w();
    const int x0 = std::max(left, 0);
    if (x0 >= w)
        return;
    const double e = std::exp(1.0);
    const double dist = right - left;
    std::ostringstream levels;
    if (tablePath)
        levels << "Factor0\tFactor\tExp\tDistToRight\n";
    // Weights per column; columns right of the right edge keep the edge's weight.
    std::vector<double> weight(static_cast<std::size_t>(w - x0));
    double f0 = e;
    double f = 1.0 - std::exp(-f0);
    for (int x = x0; x < w; ++x) {
        const int d = right - x;
        if (x <= right && dist > 0) {
            f0 = e * (1.0 - d / dist);
            f = 1.0 - std::exp(-f0);
        }
        weight[static_cast<std::size_t>(x - x0)] = f;
        if (tablePath)
            levels << f0 << '\t' << f << '\t' << e << '\t' << d << '\n';
    }

    const unsigned short* curve = lut.table().data();
    const double* wt = weight.data() - x0;
    for (int y = 0; y < img.h(); ++y) {
        unsigned short* r = &img.at(0, static_cast<unsigned long>(y));
        for (int x = x0; x < w; ++x) {
            const int v = r[x];
            const int c = curve[v];
            if (c > v) {
                const int n = v + static_cast<int>((c - v) * wt[x]);
                r[x] = static_cast<unsigned short>(n > cap ? cap : n);
            }
        }
    }
    if (tablePath)
        writeTextViaTemp(tablePath("_stf_wedgeLevels"), levels.str());
}

Outcome liftInverted(Image16& img, unsigned short edgeLim, unsigned short marginLim,
                     const std::function<void(Image16&, int, int)>& apply, LogBase& log)
{
    const imgt::PointT<int> origin(0, 0);
    imgt::filter::invertUnsigned(img, img, kInvertAbout, origin, imgt::Rect::null());
    Outcome out = FAILED;
    try {
        imgt::PointT<int> left;
        imgt::PointT<int> right;
        const int e = find(img, edgeLim, marginLim, left, right, log);
        if (e != 0 || left.x < 0 || left.x >= right.x) {
            WLOG(LS_ERR, "Failed to detect ceph wedge places, err: %d, L/R: %s/%s.", e, left.toStr().c_str(),
                 right.toStr().c_str());
            out = NOT_FOUND;
        } else {
            apply(img, left.x, right.x);
            out = LIFTED;
        }
    } catch (...) {
        out = FAILED;
    }
    imgt::filter::invertUnsigned(img, img, kInvertAbout, origin, imgt::Rect::null());
    return out;
}

} // namespace vexil::preprc2::cephwedge
