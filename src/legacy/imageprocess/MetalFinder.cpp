/*
 * Builds a 0/255 mask of the exposed part of a panoramic image in which closed, strongly outlined
 * objects are cut out to 0. The raw window is copied to a float image, reduced, masked by its
 * column and row sums and turned into logarithms; gradient threshold, outline search and
 * comparison then repeat with a rising threshold until enough area is left. The section entry sets
 * the reduction factor, so it has to run with the finder switched on before the image entry can
 * give a result. The private workers throw on OpenCV errors, which the public wrappers log.
 */
#include "legacy/imageprocess/MetalFinder.h"

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cstring>
#include <memory>
#include <vector>

#include "core/LogFile.h"
#include "legacy/imageprocess/VexilPreProcess.h"

namespace vexil {

namespace {

// From a start of 1.0 the passes use 1.0, 1.2, 1.44, 1.728 and 2.0736; failing the last one still
// raises the stored value to about 2.49.
constexpr int kMaxPasses = 5;
constexpr double kThresholdStep = 1.2;
constexpr double kEnoughArea = 0.8;

struct IplRelease {
    void operator()(IplImage* p) const { cvReleaseImage(&p); }
};
using IplPtr = std::unique_ptr<IplImage, IplRelease>;

// The pixels start uninitialised, so each user has to fill or clear the image before reading it.
IplPtr create(cv::Size size, int depth)
{
    return IplPtr(cvCreateImage(cvSize(size.width, size.height), depth, 1));
}

// Shares the pixels instead of copying them: writes go into the IplImage, which must outlive the
// view.
cv::Mat view(IplImage* img)
{
    return cv::cvarrToMat(img);
}

// Whether the w x h window at start (rows rowLength apart) lies inside rows x rowLength pixels.
bool windowInside(int rowLength, int rows, long long start, int w, int h)
{
    // With 100 x 50 pixels and start 210, an 80 x 48 window ends at 210 + 4700 + 80 = 4990 and
    // passes; 49 rows would end at 5090 and are refused.
    return rowLength > 0 && rows > 0 && start >= 0 && w > 0 && h > 0 &&
           start + static_cast<long long>(h - 1) * rowLength + w <= static_cast<long long>(rowLength) * rows;
}

// Runs one step; an OpenCV error is logged and leaves the step's output as far as it got.
template <typename F>
void guarded(const char* step, F f)
{
    try {
        f();
    } catch (const cv::Exception& e) {
        VLOG(LS_ERR, "MetalFinder: %s: %s", step, e.what());
    }
}

} // namespace

// A reduction of 0 means not configured yet: the image entry returns null until the section entry
// has set it.
MetalFinder::MetalFinder()
    : m_gradientTh(0), m_vertThFactor(0), m_horThFactorBottom(0), m_horThFactorTop(0), m_metal(0), m_reduction(0)
{
}

MetalFinder::~MetalFinder() = default;

void MetalFinder::showImage(char*, IplImage*) {}

void MetalFinder::findMetals(char* section, unsigned short* src, unsigned short* dst, int rowLength, int rows,
                             int binning, int offset, int y0, int w, int h)
{
    if (!section)
        return;
    GetMetalFinderParams(section, &m_metal, &m_gradientTh, &m_vertThFactor, &m_horThFactorBottom, &m_horThFactorTop);
    if (m_metal == 0)
        return;
    const long long start = offset + static_cast<long long>(rowLength) * y0;
    if (!src || !dst || binning < 1 || binning > 24 || y0 < 0 || !windowInside(rowLength, rows, start, w, h)) {
        VLOG(LS_ERR, "MetalFinder: unusable arguments (binning %d, window %d x %d at %lld).", binning, w, h, start);
        return;
    }
    // Integer division: binning 2 gives 12, 5 gives 4, and 13 to 24 give 1; the upper limit
    // checked above keeps it from becoming 0.
    m_reduction = 24 / binning;
    const IplPtr img(convertTo32bit(src, rowLength, rows, offset, y0, w, h));
    if (!img)
        return;
    const IplPtr mask(findMetals(img.get()));
    if (!mask)
        return;
    // Cleared only once the mask exists, so a failure leaves dst as it was. The source window was
    // copied before, so src and dst may be the same buffer.
    std::memset(dst, 0, sizeof(unsigned short) * static_cast<std::size_t>(rows) * static_cast<std::size_t>(rowLength));
    const cv::Mat m = view(mask.get());
    for (int y = 0; y < h; ++y) {
        const unsigned char* p = m.ptr<unsigned char>(y);
        unsigned short* d = dst + start + static_cast<long long>(y) * rowLength;
        for (int x = 0; x < w; ++x)
            d[x] = p[x];
    }
}

IplImage* MetalFinder::findMetals(IplImage* img)
{
    try {
        if (!img || m_reduction < 1 || view(img).type() != CV_32FC1)
            return nullptr;
        const IplPtr reduced(binAndConvertTo32bit(img));
        if (!reduced)
            return nullptr;
        cv::Mat r = view(reduced.get());
        const IplPtr border = create(r.size(), IPL_DEPTH_8U);
        // Needs the linear pixel values, so it has to run before the logarithm below, which
        // overwrites reduced through r.
        bordersMask(reduced.get(), border.get());
        // Zero (unexposed) pixels get a finite logarithm, so that no gradient becomes infinite.
        cv::max(r, FLT_MIN, r);
        // On logarithms a gradient measures the brightness ratio, so one threshold serves dark and
        // bright regions alike.
        cv::log(r, r);

        const IplPtr gradient = create(r.size(), IPL_DEPTH_8U);
        const IplPtr product = create(r.size(), IPL_DEPTH_8U);
        const IplPtr contours = create(r.size(), IPL_DEPTH_8U);
        const cv::Mat b = view(border.get());
        cv::Mat result;
        bool enough = false;
        for (int pass = 0; pass < kMaxPasses && !enough; ++pass) {
            gradientMask(reduced.get(), gradient.get());
            // Acts as a logical and: 255 x 255 saturates to 255 in 8 bits, and a 0 on either side
            // stays 0.
            cv::multiply(b, view(gradient.get()), view(product.get()));
            // closedOutlines only adds to its output, so objects of the previous pass would
            // otherwise remain.
            view(contours.get()).setTo(0);
            closedOutlines(product.get(), contours.get());
            // 255 where the two differ: exposed pixels outside a filled outline are kept, those
            // inside one become 0.
            cv::compare(view(contours.get()), b, result, cv::CMP_NE);
            const int metalArea = cv::countNonZero(result);
            const int borderArea = cv::countNonZero(b);
            VLOG(LS_INFO, "MetalFinder: metalMaskArea %d BmaskArea %d", metalArea, borderArea);
            // metalArea counts the pixels kept, not those of the objects. With 10,000 exposed
            // pixels the loop ends above 8,000; with none exposed all passes run and the mask is
            // all zero.
            enough = metalArea > kEnoughArea * borderArea;
            if (!enough) {
                // A higher threshold leaves fewer edge pixels, hence fewer closed outlines and
                // more area kept. The member itself changes, so a later direct call of the image
                // entry starts from the raised value.
                m_gradientTh *= kThresholdStep;
                VLOG(LS_INFO, "MetalFinder TH correction: new GradientTH %.2f ", m_gradientTh);
            }
        }
        // No pass kept enough, so the exposed area is returned with nothing cut out.
        if (!enough)
            result = b.clone();
        IplPtr out = create(view(img).size(), IPL_DEPTH_8U);
        cv::Mat o = view(out.get());
        // Nearest neighbour keeps the values at exactly 0 and 255; interpolation would blend them
        // at the edges.
        cv::resize(result, o, o.size(), 0, 0, cv::INTER_NEAREST);
        return out.release();
    } catch (const cv::Exception& e) {
        VLOG(LS_ERR, "MetalFinder: %s", e.what());
        return nullptr;
    }
}

IplImage* MetalFinder::convertTo32bit(unsigned short* src, int rowLength, int rows, int offset, int y0, int w, int h)
{
    const long long start = offset + static_cast<long long>(rowLength) * y0;
    if (!src || y0 < 0 || !windowInside(rowLength, rows, start, w, h))
        return nullptr;
    try {
        IplPtr img = create(cv::Size(w, h), IPL_DEPTH_32F);
        cv::Mat m = view(img.get());
        for (int y = 0; y < h; ++y) {
            const unsigned short* s = src + start + static_cast<long long>(y) * rowLength;
            float* d = m.ptr<float>(y);
            for (int x = 0; x < w; ++x)
                d[x] = s[x];
        }
        return img.release();
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

IplImage* MetalFinder::binAndConvertTo32bit(IplImage* img)
{
    if (!img || m_reduction < 1)
        return nullptr;
    try {
        const cv::Mat src = view(img);
        // Rounds down: 2440 x 1200 by 12 gives 203 x 100, and resize stretches the scale slightly
        // instead of cropping the remaining columns.
        const cv::Size size(src.cols / m_reduction, src.rows / m_reduction);
        if (size.width < 1 || size.height < 1)
            return nullptr;
        cv::Mat reduced;
        cv::resize(src, reduced, size, 0, 0, cv::INTER_LINEAR);
        IplPtr out = create(size, IPL_DEPTH_32F);
        reduced.convertTo(view(out.get()), CV_32F);
        return out.release();
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

void MetalFinder::removeBordersPAN(IplImage* img, IplImage* mask)
{
    guarded("removeBordersPAN", [&] { bordersMask(img, mask); });
}

void MetalFinder::bordersMask(IplImage* img, IplImage* mask) const
{
    const cv::Mat m = view(img);
    cv::Mat k = view(mask);
    CV_Assert(m.type() == CV_32FC1 && k.type() == CV_8UC1 && m.size() == k.size());
    cv::Mat colSums;
    cv::Mat rowSums;
    cv::reduce(m, colSums, 0, cv::REDUCE_SUM, CV_64F);
    cv::reduce(m, rowSums, 1, cv::REDUCE_SUM, CV_64F);
    const double colLimit = cv::mean(colSums)[0] * m_vertThFactor;
    const double rowMean = cv::mean(rowSums)[0];
    // Each half has its own row factor; with an odd height the middle row belongs to the lower
    // half, as 101 rows give 50 upper ones.
    const int upperRows = m.rows / 2;
    std::vector<unsigned char> colExposed(static_cast<std::size_t>(m.cols));
    for (int x = 0; x < m.cols; ++x)
        colExposed[static_cast<std::size_t>(x)] = colSums.at<double>(0, x) > colLimit ? 255 : 0;
    for (int y = 0; y < m.rows; ++y) {
        const double factor = y < upperRows ? m_horThFactorTop : m_horThFactorBottom;
        const bool exposed = rowSums.at<double>(y, 0) > rowMean * factor;
        unsigned char* p = k.ptr<unsigned char>(y);
        for (int x = 0; x < m.cols; ++x)
            p[x] = exposed ? colExposed[static_cast<std::size_t>(x)] : 0;
    }
    // Takes one pixel off the mask's edges, except where it touches the image edge, since pixels
    // outside the image do not count.
    cv::erode(k, k, cv::Mat());
}

void MetalFinder::calculateGradients(IplImage* img, IplImage* mask)
{
    guarded("calculateGradients", [&] { gradientMask(img, mask); });
}

void MetalFinder::gradientMask(IplImage* img, IplImage* mask) const
{
    const cv::Mat m = view(img);
    cv::Mat k = view(mask);
    // Also ensures that compare below writes into the caller's mask; for another size or type
    // OpenCV would give k a new buffer.
    CV_Assert(m.type() == CV_32FC1 && k.type() == CV_8UC1 && m.size() == k.size());
    cv::Mat gx;
    cv::Mat gy;
    cv::Sobel(m, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(m, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
    // On the logarithmic image a vertical edge where the brightness doubles gives 4 x ln 2 = 2.77
    // on both sides of it.
    cv::Mat sum = cv::abs(gx) + cv::abs(gy);
    cv::compare(sum, m_gradientTh, k, cv::CMP_GT);
}

void MetalFinder::findMetalContours(IplImage* mask, IplImage* out)
{
    guarded("findMetalContours", [&] { closedOutlines(mask, out); });
}

void MetalFinder::closedOutlines(IplImage* mask, IplImage* out) const
{
    const cv::Mat m = view(mask);
    cv::Mat o = view(out);
    CV_Assert(m.type() == CV_8UC1 && o.type() == CV_8UC1 && m.size() == o.size());
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    // RETR_CCOMP gives two levels: outer contours have no parent, and a hole names its outer
    // contour in entry 3 of its hierarchy record.
    cv::findContours(m, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    cv::Mat withHoles(m.size(), CV_8UC1, cv::Scalar(0));
    cv::Mat outline(m.size(), CV_8UC1, cv::Scalar(0));
    for (int i = 0; i < static_cast<int>(contours.size()); ++i) {
        if (hierarchy[static_cast<std::size_t>(i)][3] >= 0)
            continue; // a hole; handled with its outer contour
        // Filled with its holes left open, and filled whole: they differ when the outline is closed
        // around something. Both stay within the contour's box.
        cv::drawContours(withHoles, contours, i, cv::Scalar(255), cv::FILLED, cv::LINE_8, hierarchy, 1);
        cv::drawContours(outline, contours, i, cv::Scalar(255), cv::FILLED, cv::LINE_8, hierarchy, 0);
        const cv::Rect box = cv::boundingRect(contours[static_cast<std::size_t>(i)]);
        cv::Mat a = withHoles(box);
        cv::Mat b = outline(box);
        // A differing pixel means an enclosed hole. Open lines and solid blobs give two equal
        // fills and are left out.
        if (cv::norm(a, b, cv::NORM_INF) > 0)
            cv::drawContours(o, contours, i, cv::Scalar(255), cv::FILLED, cv::LINE_8, hierarchy, 0);
        // The next contour needs blank work images: leftovers in an overlapping box would make an
        // unclosed outline look closed.
        a.setTo(0);
        b.setTo(0);
    }
}

} // namespace vexil
