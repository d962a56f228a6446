// The autofocus's landmark search on the 8-bit working image. OpenCV errors (exceptions) of a finder
// give that finder's default point; only the jaw search, the work images and a failed upper network
// with the nasal front left of the incisor end the search.
#include <fann.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/Autofocus.h"
#include "platform/sys/sys.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace {

// Thresholds on the gradients of 8-bit images (fractions of 255).
constexpr double kEdgeSum = 102;          // 0.4 x 255
// Tested against the signed horizontal gradient, so a pixel passes where the image gets brighter
// to the right; a fall of the same size does not count.
constexpr double kHorizontalMap = 76.5;   // 0.3 x 255
// Signed vertical gradient: a pixel passes at or below this value, where brightness falls going
// down the image.
constexpr double kUpperIncisor = -50;
// The opposite sign to the upper incisor: passes at or above this value, where brightness rises
// going down.
constexpr double kLowerIncisor = 60;
// Signed horizontal gradient: passes at or below this value, so even a weak darkening to the right
// marks the outline.
constexpr double kMandible = -12.75;
constexpr double kNasalHorizontal = 25.5; // 0.1 x 255
constexpr double kNasalVertical = 51;     // 0.2 x 255
// HoughLines returns the lines with the most votes first, so cutting the list keeps the strongest
// ones.
constexpr int kMaxLinesRead = 100;
constexpr int kMaxLinesUsed = 5;
constexpr int kHoughThreshold = 30;

// Half-way values go to the even neighbour.
int nearest(double v)
{
    // nearbyint follows the current rounding mode, to-even by default: 2.5 gives 2 and 3.5 gives
    // 4.
    return static_cast<int>(std::nearbyint(v));
}

// atan(num / den) with the quotient in integers, as the networks were trained with; a zero
// denominator gives the limit (+-pi/2, or 0 for 0 / 0) instead of a division by zero.
double angleOf(int num, int den)
{
    if (den == 0)
        return num == 0 ? 0.0 : std::copysign(M_PI / 2, static_cast<double>(num));
    // For example 7 / 2 becomes 3 and gives about 1.249; a num smaller in size than den gives an
    // angle of 0.
    return std::atan(static_cast<double>(num / den));
}

// Slope or 0 when the points do not determine one.
double slopeOr0(double s)
{
    // With no point or a single one the slope is 0 / 0, a NaN; 0 then means a vertical line of
    // constant column.
    return std::isfinite(s) ? s : 0.0;
}

// Sums of a regression of columns against rows (rows counted from the first).
struct Regression {
    int sx = 0;
    int sy = 0;
    int sxy = 0;
    int sxx = 0;
    int n = 0;

    // x is the row offset and y the column found there, so slope() is in columns per row.
    void add(int x, int y)
    {
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
        ++n;
    }
    double slope() const { return slopeOr0(AutofocusImage::calculateRegressionSlope(sx, sy, sxy, sxx, n)); }
};

// First column from c0 on where the row passes the test; -1 when none.
template <typename T, typename Test>
int firstHit(const cv::Mat& m, int row, int c0, Test test)
{
    // ptr<T> converts nothing, so T has to be the matrix's real element type: unsigned char for
    // the maps, float for the gradients.
    const T* p = m.ptr<T>(row);
    for (int c = std::max(c0, 0); c < m.cols; ++c)
        if (test(p[c]))
            return c;
    return -1;
}

void quietFann()
{
    // With a null network FANN changes the default log that later networks take over, so this has
    // to run before a network is created.
    static std::once_flag once;
    // FANN reports to stderr unless told otherwise; our own log texts say what failed.
    std::call_once(once, [] { fann_set_error_log(nullptr, nullptr); });
}

} // namespace

// Buffers for one run of construct. Copies of the object made meanwhile share them through m_work.
// The gradients are signed floats because several finders tell a rise from a fall by the sign.
struct AutofocusImage::Work {
    // cvarrToMat copies no pixels here, so this is a view of the caller's buffer and what
    // savePoints draws ends up in it.
    cv::Mat img; // the caller's working image
    cv::Rect roi;
    // Full-size work images, used through their region views below.
    cv::Mat gx, gy, absX, absY, sum, edges, hmap;
    std::vector<cv::Vec2f> hLines, vLines;

    // A new header on the same pixels: writing through it changes the full image, even though the
    // method is const.
    cv::Mat in() const { return img(roi); }
    cv::Mat dx() const { return gx(roi); }
    cv::Mat dy() const { return gy(roi); }
};

AutofocusImage::AutofocusImage() = default;

// Inside a constructor the virtual call reaches this class's construct, even when a derived class
// overrides it.
AutofocusImage::AutofocusImage(IplImage* img)
{
    construct(img);
}

AutofocusImage::AutofocusImage(const AutofocusImage& other) = default;

AutofocusImage& AutofocusImage::operator=(const AutofocusImage& other) = default;

AutofocusImage::~AutofocusImage() = default;

// The points (0, 1), (1, 3), (2, 5) give sx 3, sy 9, sxy 13, sxx 5 and n 3, so 12 / 6 = 2. Without
// two different x values the result is NaN, which Regression::slope turns into 0.
double AutofocusImage::calculateRegressionSlope(int sx, int sy, int sxy, int sxx, int n)
{
    const double num = static_cast<double>(sxy) * n - static_cast<double>(sx) * sy;
    const double den = static_cast<double>(sxx) * n - static_cast<double>(sx) * sx;
    return num / den;
}

void AutofocusImage::showImage(char*, IplImage*) {}

// The finders run in a fixed order because each builds on points found before: the jaw end limits
// the incisor search, the upper incisor limits the nasal searches, and the lower incisor starts
// from the upper one.
void AutofocusImage::construct(IplImage* ipl)
{
    m_layer = m_uLayer = m_lLayer = 0;
    m_work.reset();
    auto work = std::make_shared<Work>();
    try {
        if (!ipl)
            throw cv::Exception(cv::Error::StsNullPtr, "no image", __func__, __FILE__, __LINE__);
        work->img = cv::cvarrToMat(ipl);
        if (work->img.type() != CV_8UC1)
            throw cv::Exception(cv::Error::StsUnsupportedFormat, "not 8-bit grey", __func__, __FILE__, __LINE__);
        const cv::Size size = work->img.size();
        // A 3x3 Sobel on 8-bit pixels reaches from -1020 to 1020, which needs a signed type wider
        // than 8 bits.
        for (cv::Mat* m : {&work->gx, &work->gy})
            m->create(size, CV_32FC1);
        for (cv::Mat* m : {&work->absX, &work->absY, &work->sum, &work->edges, &work->hmap})
            m->create(size, CV_8UC1);
    } catch (const std::exception&) {
        VLOG(LS_FATAL, "Out Of Memory Autofocus. 1");
        return;
    }
    m_width = work->img.cols;
    m_height = work->img.rows;
    // Both margins come from the width. An image of 600 x 400 gets margins of 60 and 90, a region
    // of 480 x 220 and a starting layer of 240.
    m_marginX = nearest(m_width * 0.1);
    m_marginY = nearest(m_width * 0.15);
    m_roiW = m_width - 2 * m_marginX;
    m_roiH = m_height - 2 * m_marginY;
    m_layer = m_uLayer = m_lLayer = nearest(m_roiW / 2.0);
    if (m_roiW < 3 || m_roiH < 3) {
        VLOG(LS_ERR, "Autofocus: working image %dx%d too small.", m_width, m_height);
        return;
    }
    work->roi = cv::Rect(m_marginX, m_marginY, m_roiW, m_roiH);
    m_work = work;

    try {
        const cv::Mat in = work->in();
        // The targets already have the right size and type, so OpenCV writes into the full-size
        // buffers through the region views. The border is not isolated, so at the region's edge
        // the filter reads the real margin pixels.
        cv::Sobel(in, work->dx(), CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
        cv::Sobel(in, work->dy(), CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
        cv::convertScaleAbs(work->dx(), work->absX(work->roi));
        cv::convertScaleAbs(work->dy(), work->absY(work->roi));
        // 8-bit addition saturates: 200 + 100 gives 255 and does not wrap to a small value below
        // the edge threshold.
        cv::add(work->absX(work->roi), work->absY(work->roi), work->sum(work->roi));
        cv::threshold(work->sum(work->roi), work->edges(work->roi), kEdgeSum, 255, cv::THRESH_BINARY);
        cv::compare(work->dx(), kHorizontalMap, work->hmap(work->roi), cv::CMP_GT);
    } catch (const cv::Exception&) {
        VLOG(LS_FATAL, "Out Of Memory Autofocus. 1");
        m_work.reset();
        return;
    }

    try {
        // Comes first because the later searches take their lower row limit from m_J. A failure
        // leaves the layers at the region's centre.
        if (!findJawEnd()) {
            VLOG(LS_ERR, "findJawEnd failed.");
            m_work.reset();
            return;
        }
        findUpperIncisor(findUpperIncisorRow());
        findNasalCrossing();
        findNasalFront();
        findNasalReference();
        findLowerIncisor();
        findMandible();
        // Has to precede savePoints, which writes pixels at these points with no range check, and
        // the distances for the networks.
        clampPoints();
        savePoints();
    } catch (const cv::Exception& e) {
        // The finders catch what they call; this is the last guard: the layers stay at the centre.
        VLOG(LS_ERR, "Autofocus: %s", e.what());
        m_work.reset();
        return;
    }

    // Column distances from the incisors, positive to the right. They are also the denominators of
    // the angles, where 0 is handled by angleOf.
    const int dU1 = m_N1.col - m_U.col;
    const int dU2 = m_N2.col - m_U.col;
    const int dL1 = m_P.col - m_L.col;
    const int dL2 = m_M.col - m_L.col;
    const float upper[5] = {static_cast<float>(m_U.col / 100), static_cast<float>(dU1 / 100),
                            static_cast<float>(angleOf(m_U.row - m_N1.row, dU1) / 10),
                            static_cast<float>(dU2 / 100), static_cast<float>(angleOf(m_U.row - m_N2.row, dU2) / 10)};
    const float lower[5] = {static_cast<float>(m_L.col / 100), static_cast<float>(dL1 / 100),
                            static_cast<float>(angleOf(m_L.row - m_P.row, dL1) / 10),
                            static_cast<float>(dL2 / 100), static_cast<float>(angleOf(m_L.row - m_M.row, dL2) / 10)};

    int uLayer = 0;
    int lLayer = 0;
    // The lower network runs only after the upper one has succeeded. If either fails, both layers
    // come from setFallbackLayers, so a network result is not mixed with a geometric one.
    if (!runNetwork("afy.net", upper, uLayer)) {
        VLOG(LS_FATAL, "AF: ERROR IN NEURAL NETWORK");
        if (m_N2.col < m_E.col) {
            m_work.reset();
            return;
        }
        setFallbackLayers();
    } else {
        VLOG(LS_INFO, "AF: NEURAL NETWORK OK uLayer: %d pixels", uLayer);
        if (!runNetwork("afa.net", lower, lLayer)) {
            VLOG(LS_ERR, "AF: ERROR IN NEURAL NETWORK");
            setFallbackLayers();
        } else {
            VLOG(LS_INFO, "AF: NEURAL NETWORK OK lLayer: %d pixels", lLayer);
            m_uLayer = uLayer;
            m_lLayer = lLayer;
            // Integer arithmetic, truncated at each division. With m_U.col and m_L.col 100,
            // m_J.col 400, m_N1.col 200 and both layers 150, the inner term is 500 / 3 = 166 and
            // the sum 1228 / 7 = 175.
            m_layer = (m_L.col + lLayer + uLayer + m_N1.col + 2 * m_U.col +
                       2 * (((m_U.col + m_L.col) / 2 + m_J.col) / 3) + 96) /
                      7;
        }
    }
    VLOG(LS_INFO, "AF: Resulting layer: %d pixels", m_layer);
    m_work.reset();
}

// In the first pass s is the column plus the height above the bottom row, so the first hit is the
// edge pixel nearest the bottom left corner in that measure. The corner itself, with s below 10,
// is left to the second pass.
bool AutofocusImage::findJawEnd()
{
    const cv::Mat edges = m_work->edges(m_work->roi);
    const int h = m_roiH;
    const int w = m_roiW;
    bool found = false;
    // Diagonally up and to the left from the bottom row.
    for (int s = 10; s < w && !found; ++s) {
        // With h = 220 and s = 10 this visits (219, 10), (218, 9) and so on up to (209, 0).
        for (int t = 0; h - 1 - t >= 0 && s - t >= 0; ++t) {
            if (edges.at<unsigned char>(h - 1 - t, s - t)) {
                m_J = {h - 1 - t, s - t};
                found = true;
                break;
            }
        }
    }
    // Reached only when no diagonal had an edge: bottom row first, from right to left.
    for (int r = h - 1; r >= 0 && !found; --r) {
        const unsigned char* p = edges.ptr<unsigned char>(r);
        for (int c = w - 1; c >= 0; --c) {
            if (p[c]) {
                m_J = {r, c};
                found = true;
                break;
            }
        }
    }
    // The jaw end has to lie in the lowest 30 percent of the region: with h = 220, row 160 is
    // accepted and row 150 refused.
    return found && m_J.row >= 0.7 * h;
}

// Takes the first strong fall in brightness of each column from the top and returns the lowest of
// these rows, which limits the edge search in findUpperIncisor.
int AutofocusImage::findUpperIncisorRow()
{
    const int rows = std::min(m_J.row - nearest(0.1 * m_roiH), m_roiH);
    if (rows < 1)
        return 0;
    const cv::Mat dy = m_work->dy();
    // First hit of each column from the top.
    auto columnHit = [&](int c) {
        for (int r = 0; r < rows; ++r)
            if (dy.at<float>(r, c) <= kUpperIncisor)
                return r;
        return -1;
    };
    int lowest = -1;
    // Columns before the first hit are skipped without counting. From that hit on 21 columns are
    // used, and one without a hit (-1) counts but does not change the maximum.
    for (int c = 0, used = 0; c < m_roiW && used < 21; ++c) {
        const int r = columnHit(c);
        if (r < 0 && lowest < 0)
            continue;
        ++used;
        lowest = std::max(lowest, r);
    }
    return lowest < 0 ? rows - 1 : lowest;
}

// m_E becomes the leftmost Canny edge pixel down to lastRow, the upper one on a tie. From there
// the edge is followed to the right, and its end becomes m_U.
void AutofocusImage::findUpperIncisor(int lastRow)
{
    m_E = {0, 0};
    m_U = m_E;
    try {
        cv::Mat canny;
        cv::Canny(m_work->in(), canny, 90, 150, 3);
        int best = -1;
        for (int r = 0; r <= std::min(lastRow, m_roiH - 1); ++r) {
            const int c = firstHit<unsigned char>(canny, r, 0, [](unsigned char v) { return v != 0; });
            if (c >= 0 && (best < 0 || c < best)) {
                best = c;
                m_E = {r, c};
            }
        }
        if (best >= 0) {
            // Along the edge to the right: straight on first, then down, then up.
            Point p = m_E;
            // Every step goes one column to the right, so the walk ends at the region's edge at
            // the latest.
            for (bool moved = true; moved;) {
                moved = false;
                for (int dr : {0, 1, -1}) {
                    const int r = p.row + dr;
                    const int c = p.col + 1;
                    if (r >= 0 && r < m_roiH && c < m_roiW && canny.at<unsigned char>(r, c)) {
                        p = {r, c};
                        moved = true;
                        break;
                    }
                }
            }
            m_U = p;
        }
    } catch (const cv::Exception&) {
        // E and U stay at their defaults and are corrected below
    }
    // An edge that ran more than 50 rows down from m_E is not used: the point is then set at a
    // fixed offset from m_E.
    if (m_U.row > m_E.row + 50)
        m_U = {m_E.row + 20, m_E.col + 5};
    // Keeps the middle half of the rows, 55 to 165 for a region 220 high. It also catches the (0,
    // 0) left when no edge was found.
    if (m_U.row < m_roiH / 4 || m_U.row > 3 * m_roiH / 4)
        m_U = {m_roiH / 2, 17};
}

// Crosses up to five nearly horizontal lines with up to five nearly vertical ones above the upper
// incisor and combines the crossings into m_X.
void AutofocusImage::findNasalCrossing()
{
    const Point fallback{m_U.row / 2, 2 * m_U.col};
    try {
        auto lines = [](const cv::Mat& map, std::vector<cv::Vec2f>& out) {
            out.clear();
            if (map.rows < 1)
                return;
            cv::HoughLines(map, out, 1, CV_PI / 180, kHoughThreshold);
            if (out.size() > static_cast<std::size_t>(kMaxLinesRead))
                out.resize(kMaxLinesRead);
        };
        const int hRows = std::min(nearest(0.75 * m_U.row), m_roiH);
        const int vRows = std::min(m_U.row, m_roiH);
        cv::Mat hMap;
        cv::Mat vMap;
        cv::compare(m_work->absY(m_work->roi).rowRange(0, std::max(hRows, 0)), kNasalHorizontal, hMap, cv::CMP_GT);
        cv::compare(m_work->dx().rowRange(0, std::max(vRows, 0)), kNasalVertical, vMap, cv::CMP_GT);
        lines(hMap, m_work->hLines);
        lines(vMap, m_work->vLines);

        std::vector<cv::Vec2f> hs;
        std::vector<cv::Vec2f> vs;
        // In OpenCV's form theta is the angle of the line's normal: 81 to 99 degrees is a nearly
        // horizontal line, below 18 degrees a nearly vertical one.
        for (const cv::Vec2f& l : m_work->hLines)
            if (l[1] > 0.45 * CV_PI && l[1] < 0.55 * CV_PI && hs.size() < kMaxLinesUsed)
                hs.push_back(l);
        for (const cv::Vec2f& l : m_work->vLines)
            if (l[1] < 0.1 * CV_PI && vs.size() < kMaxLinesUsed)
                vs.push_back(l);
        bool haveRow = false;
        bool haveCol = false;
        bool any = false;
        for (const cv::Vec2f& a : hs) {
            for (const cv::Vec2f& b : vs) {
                const double r1 = a[0];
                const double t1 = a[1];
                const double r2 = b[0];
                const double t2 = b[1];
                // A line is col cos(t) + row sin(t) = r, so col = r / cos(t) - row tan(t). Setting
                // this equal for both lines gives the row, and the first line then gives the
                // column.
                const double row = (r2 / std::cos(t2) - r1 / std::cos(t1)) / (std::tan(t2) - std::tan(t1));
                const double col = r1 / std::cos(t1) - nearest(row) * std::tan(t1);
                if (!std::isfinite(row) || !std::isfinite(col) || std::fabs(row) > 1e9 || std::fabs(col) > 1e9)
                    continue;
                const int cr = nearest(row);
                const int cc = nearest(col);
                // The fallback goes in first, so a coordinate that is negative in every crossing
                // keeps its fallback value while the other one is still used.
                if (!any) {
                    m_X = fallback;
                    any = true;
                }
                if (cr >= 0) {
                    // A running half, not a mean, so later crossings weigh more: rows 10, 20, 40
                    // give 15 and then 27.
                    m_X.row = haveRow ? (m_X.row + cr) / 2 : cr;
                    haveRow = true;
                }
                if (cc >= 0) {
                    m_X.col = haveCol ? (m_X.col + cc) / 2 : cc;
                    haveCol = true;
                }
            }
        }
        if (!any)
            m_X = fallback;
    } catch (const cv::Exception&) {
        VLOG(LS_FATAL, "Find nasal.");
        m_X = fallback;
    }
    // findNasalFront uses this row as the start of a row range, which has to lie inside the
    // region.
    m_X.row = std::clamp(m_X.row, 0, m_roiH - 1);
    m_X.col = std::clamp(m_X.col, 0, m_roiW - 1);
}

// Fits a line to the first edge pixel of each row between m_X and m_U, then follows its slope from
// the incisor up to the row of m_X.
void AutofocusImage::findNasalFront()
{
    const int rows = m_U.row - m_X.row;
    double slope = 0;
    try {
        if (rows > 0) {
            cv::Mat canny;
            cv::Canny(m_work->in().rowRange(m_X.row, m_U.row), canny, 70, 110, 3);
            Regression reg;
            for (int i = 0; i < rows; ++i) {
                const int c = firstHit<unsigned char>(canny, i, 0, [](unsigned char v) { return v != 0; });
                if (c >= 0)
                    reg.add(i, c);
            }
            slope = reg.slope();
        }
    } catch (const cv::Exception&) {
        slope = 0;
    }
    // Going up reverses the sign: a slope of -0.5 over 40 rows from column 100 gives column 120.
    // Without rows or a usable slope the column stays that of m_U.
    m_N2 = {m_X.row, m_U.col - nearest(slope * rows)};
    if (m_N2.col == 0)
        m_N2.col = (m_U.col + m_roiW) / 2;
}

void AutofocusImage::findNasalReference()
{
    const int r = nearest((m_U.row + m_X.row) / 2.0);
    const cv::Mat hmap = m_work->hmap(m_work->roi);
    int sum = 0;
    int n = 0;
    // The five rows above the midpoint: r = 100 reads rows 95 to 99 and puts m_N1 on row 98.
    for (int y = std::max(r - 5, 0); y <= r - 1 && y < m_roiH; ++y) {
        const int c = firstHit<unsigned char>(hmap, y, 0, [](unsigned char v) { return v != 0; });
        if (c >= 0) {
            sum += c;
            ++n;
        }
    }
    // The substitute column needs m_N2, so findNasalFront has to run before this.
    m_N1 = {r - 2, n ? sum / n : (m_U.col + m_N2.col) / 2};
}

// Goes column by column from the left, from the upper incisor's row down to 10 rows above the jaw
// end.
void AutofocusImage::findLowerIncisor()
{
    const cv::Mat dy = m_work->dy();
    const int last = std::min(m_J.row - 10, m_roiH - 1);
    m_L = m_U;
    for (int c = 0; c < m_roiW; ++c) {
        for (int r = std::max(m_U.row, 0); r <= last; ++r) {
            if (dy.at<float>(r, c) >= kLowerIncisor) {
                // The first hit ends the search either way; at 20 rows or more below m_U it is not
                // used and m_L stays equal to m_U.
                if (r - m_U.row < 20)
                    m_L = {r, c};
                return;
            }
        }
    }
}

// Looks right of the lower incisor for the first darkening in each row. The upper half of the rows
// gives the slope for m_M, and the rows down to the jaw end give the rightmost outline point m_G.
void AutofocusImage::findMandible()
{
    const cv::Mat dx = m_work->dx();
    auto edge = [](float v) { return v <= kMandible; };
    const int rows = (m_J.row - m_L.row) / 2;
    Regression reg;
    for (int i = 0; i < rows && m_L.row + i < m_roiH; ++i) {
        const int c = firstHit<float>(dx, m_L.row + i, m_L.col, edge);
        if (c >= 0)
            reg.add(i, c);
    }
    // The line starts at m_L and not at the fitted intercept; only its slope comes from the
    // regression.
    m_M = {m_L.row + rows, m_L.col + nearest(reg.slope() * rows)};

    int bestCol = -1;
    for (int r = std::max(m_L.row, 0); r < m_J.row && r < m_roiH; ++r) {
        const int c = firstHit<float>(dx, r, m_L.col, edge);
        // The strict comparison keeps the upper row on a tie and ignores rows without a hit, which
        // give -1.
        if (c > bestCol) {
            bestCol = c;
            m_G = {r, c};
        }
    }
    if (bestCol < 0) // no outline right of the lower incisor: half way between it and the jaw end
        m_G = {nearest((m_L.row + m_J.row) / 2.0), nearest((m_L.col + m_J.col) / 2.0)};
    m_P = {nearest((m_G.row + m_J.row) / 2.0), nearest((m_G.col + m_J.col) / 2.0)};
    if (m_M.col < 1)
        m_M.col = nearest((m_J.col + m_roiW) / 2.0);
}

// Extrapolated points such as m_N2 and m_M can lie outside the region, so all ten are brought back
// in before they serve as pixel positions.
void AutofocusImage::clampPoints()
{
    for (Point* p : {&m_J, &m_E, &m_U, &m_L, &m_X, &m_N1, &m_N2, &m_G, &m_P, &m_M}) {
        p->row = std::clamp(p->row, 0, m_roiH - 1);
        p->col = std::clamp(p->col, 0, m_roiW - 1);
    }
}

void AutofocusImage::savePoints() const
{
    // A view of the caller's pixels: the white marks remain in that image after the file is
    // written.
    cv::Mat in = m_work->in();
    for (const Point* p : {&m_L, &m_M, &m_U, &m_E, &m_N1, &m_N2, &m_J})
        in.at<unsigned char>(p->row, p->col) = 255;
    // Into the temporary directory: a host's current directory is arbitrary.
    IplImage ipl = cvIplImage(m_work->img);
    saveImage(VexilIni::getDirTemp() + getTimeStamp() + "_AF_points_Old.tif", &ipl);
}

// layer is written only on success, so a caller's value survives a failure.
bool AutofocusImage::runNetwork(const char* file, const float* inputs, int& layer) const
{
    const std::string path = VexilIni::getDirRootReadOnly() + file;
    // FANN takes only a file name: it reads a copy made through the checked descriptor.
    const std::unique_ptr<sys::MemoryFile> copy = utils::copyRegularFile(path);
    if (!copy) {
        VLOG(LS_FATAL, "Failed to open file: %s.", path.c_str());
        return false;
    }
    quietFann();
    struct fann* ann = fann_create_from_file(copy->path().c_str());
    if (!ann)
        return false;
    // fann_run reads as many inputs as the network declares, so a file with another count would
    // read past the five values here.
    bool ok = fann_get_num_input(ann) == 5 && fann_get_num_output(ann) >= 1;
    if (ok) {
        fann_type in[5];
        std::copy(inputs, inputs + 5, in);
        const fann_type* out = fann_run(ann, in);
        // The result lies in memory owned by the network and is read before fann_destroy. An
        // output of 2.125 gives 212.5 and, rounded to even, layer 212.
        const double v = out ? 100.0 * out[0] : NAN;
        // Converting a NaN or a value beyond int is undefined, so both are refused before nearest.
        ok = std::isfinite(v) && std::fabs(v) < 1e9;
        if (ok)
            layer = nearest(v);
    }
    fann_destroy(ann);
    return ok;
}

// Each layer lies a third of the way back from the outer point to the incisor. Columns 100 and 220
// give 180, columns 90 and 150 give 130, and the combined layer is 155.
void AutofocusImage::setFallbackLayers()
{
    m_uLayer = m_N2.col - nearest((m_N2.col - m_U.col) / 3.0);
    m_lLayer = m_M.col - nearest((m_M.col - m_L.col) / 3.0);
    m_layer = nearest((m_uLayer + m_lLayer) / 2.0);
}

} // namespace vexil
