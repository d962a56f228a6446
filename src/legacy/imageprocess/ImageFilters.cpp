// The legacy image's filters: convolution, Gaussian and mean blurs, medians, differences, noise
// estimates and seeded noise, the repair of bad rows and the search for the bright part.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <random>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/statistics.h"
#include "imgt/utils/utils.h"
#include "legacy/imageprocess/Image.h"

namespace {

using U16 = unsigned short;

// Passed to a fresh engine in addNoise, so repeated calls draw the same sequence.
constexpr unsigned kNoiseSeed = 1234567; // the same image always receives the same noise
// calcNoiseImage judges the noise level from this many evenly spaced differences instead of from
// every one.
constexpr int kNoiseSamples = 1000;
constexpr short kNoiseSampleLimit = 500;
// Moves signed differences into the unsigned range that convolution reads: -120 is stored as
// 29880. The lift cancels when calcNoiseImage subtracts the smoothed copy from the lifted one.
constexpr int kNoiseLift = 30000;

// Yields 0 for an image without a buffer or with a side that is not positive. The sides are
// widened before multiplying, so large images do not overflow int.
std::size_t count(const Image& img)
{
    return img.data && img.width > 0 && img.height > 0
               ? static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height)
               : 0;
}

// img holds w x h pixels afterwards (its buffer kept when it already has that size).
bool ensureSize(Image& img, int w, int h)
{
    // A matching buffer stays where it is with its old pixels still in it, so the caller has to
    // write each of the w x h values itself.
    if (img.data && img.width == w && img.height == h)
        return true;
    return img.resize(w, h);
}

// ---- Convolution

// The kernel as ky[j] x kx[i] when it is one (within rounding), so that it runs as two passes.
bool separate(const double* k, int n, std::vector<double>& kx, std::vector<double>& ky)
{
    // Takes the row and the column through the largest entry as the two factors, then checks that
    // their product gives back the kernel. For 1 2 1 / 2 4 2 / 1 2 1 the pivot is the 4 at index
    // 4, kx becomes 2 4 2 and ky becomes 0.5 1 0.5; ky[0] * kx[0] is 1, as in the corner.
    const std::size_t total = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    // Dividing by the largest entry keeps the rounding errors in ky small, and the division is
    // impossible only for a kernel of zeros.
    std::size_t pivot = 0;
    for (std::size_t i = 1; i < total; ++i)
        if (std::fabs(k[i]) > std::fabs(k[pivot]))
            pivot = i;
    const double top = std::fabs(k[pivot]);
    // An infinite peak cannot be divided out, so such a kernel is left to the full two-dimensional
    // pass.
    if (!std::isfinite(top))
        return false;
    kx.assign(static_cast<std::size_t>(n), 0.0);
    ky.assign(static_cast<std::size_t>(n), 0.0);
    // A kernel of zeros is the product of the zero factors just assigned. Returning here also
    // avoids dividing by the zero pivot below.
    if (top == 0)
        return true;
    const std::size_t jp = pivot / static_cast<std::size_t>(n);
    const std::size_t ip = pivot % static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        kx[i] = k[jp * static_cast<std::size_t>(n) + i];
        ky[i] = k[i * static_cast<std::size_t>(n) + ip] / k[pivot];
    }
    // The tolerance is relative to the peak, so scaling the whole kernel does not change the
    // verdict.
    const double tolerance = top * 1e-12;
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
            if (std::fabs(k[j * static_cast<std::size_t>(n) + i] - ky[j] * kx[i]) > tolerance)
                return false;
    return true;
}

// One convolution of a window into out (w x h, rows w apart).
class Convolver {
public:
    // The window bounds are inclusive and must lie inside the image, and radius must not be
    // negative; convolution checks both first. The source pixels and the (2 * radius + 1) squared
    // kernel values are borrowed, so they have to outlive this object. With x1 = 0 and radius 2,
    // m_cx0 is 0 and m_padLeft is 2: two columns lie left of the image and need filling in.
    Convolver(const Image& src, int x1, int y1, int x2, int y2, const double* kernel, int radius, int offset)
        : m_src(src.data),
          m_width(src.width),
          m_height(src.height),
          m_y1(y1),
          m_w(x2 - x1 + 1),
          m_h(y2 - y1 + 1),
          m_r(radius),
          m_n(2 * radius + 1),
          m_kernel(kernel),
          m_offset(offset),
          m_cx0(std::max(0, x1 - radius)),
          m_cx1(std::min(src.width - 1, x2 + radius)),
          m_padLeft(m_cx0 - (x1 - radius)),
          m_pad(static_cast<std::size_t>(m_w + 2 * radius)),
          m_acc(static_cast<std::size_t>(m_w))
    {
        // The sum of absolute weights bounds any result: no pixel exceeds 65535, so no sum exceeds
        // 65535 * weight in size. A kernel whose weights add up to 1 is far below the limit and
        // takes the short path in store.
        double weight = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(m_n) * static_cast<std::size_t>(m_n); ++i)
            weight += std::fabs(kernel[i]);
        // Sums within the int range convert with plain truncating casts.
        m_fastStore = std::isfinite(weight) && 65535.0 * weight + std::abs(static_cast<double>(offset)) + 1 < 2.0e9;
    }

    // out needs m_w * m_h values and must not overlap the source, because the rows still to come
    // read source rows that would already be overwritten.
    void run(U16* out)
    {
        std::vector<double> kx;
        std::vector<double> ky;
        // Tested once for the whole window. Two passes cost 2n multiplications per pixel instead
        // of n * n: 14 instead of 49 for radius 3.
        const bool separable = separate(m_kernel, m_n, kx, ky);
        for (int y = 0; y < m_h; ++y) {
            if (separable)
                separableRow(m_y1 + y, kx, ky);
            else
                fullRow(m_y1 + y);
            store(out + static_cast<std::size_t>(y) * static_cast<std::size_t>(m_w));
        }
    }

private:
    const U16* sourceRow(int y) const
    {
        // Rows beyond the image repeat its first or last row, so row -2 reads row 0. This is the
        // vertical counterpart of replicateEdges.
        return m_src + static_cast<std::size_t>(std::clamp(y, 0, m_height - 1)) * static_cast<std::size_t>(m_width);
    }

    // m_pad holds the source columns x1 - r .. x2 + r with the image's edge columns repeated; the
    // columns inside the image are written by the caller at m_pad + m_padLeft.
    void replicateEdges()
    {
        // Has to run after the inside columns are written, since it copies the first and last of
        // them outwards. There is at least one, because the window lies in the image.
        double* p = m_pad.data();
        const int inside = m_cx1 - m_cx0 + 1;
        std::fill(p, p + m_padLeft, p[m_padLeft]);
        std::fill(p + m_padLeft + inside, p + m_pad.size(), p[m_padLeft + inside - 1]);
    }

    // m_acc += weights (n of them) across m_pad.
    void horizontal(const double* weights)
    {
        // Output x takes pad[x] to pad[x + 2r], and pad[x + r] is the pixel's own column.
        // weights[0] therefore applies to the leftmost neighbour: the kernel is not mirrored.
        double* acc = m_acc.data();
        const double* pad = m_pad.data();
        // The weights form the outer loop so that the inner one runs straight along contiguous
        // memory.
        for (int i = 0; i < m_n; ++i) {
            const double k = weights[i];
            const double* p = pad + i;
            for (int x = 0; x < m_w; ++x)
                acc[x] += k * p[x];
        }
    }

    // Sums the source rows down each column first, weighted by ky, then runs kx across the sums.
    // Padding after the vertical pass is enough, because a repeated edge column would have the
    // same vertical sum as the edge column itself.
    void separableRow(int y, const std::vector<double>& kx, const std::vector<double>& ky)
    {
        const int inside = m_cx1 - m_cx0 + 1;
        double* v = m_pad.data() + m_padLeft;
        const U16* s0 = sourceRow(y - m_r) + m_cx0;
        const double k0 = ky[0];
        // The first row assigns rather than adds, which discards what the previous output row left
        // in m_pad.
        for (int c = 0; c < inside; ++c)
            v[c] = k0 * s0[c];
        for (int j = 1; j < m_n; ++j) {
            const U16* s = sourceRow(y - m_r + j) + m_cx0;
            const double k = ky[static_cast<std::size_t>(j)];
            for (int c = 0; c < inside; ++c)
                v[c] += k * s[c];
        }
        replicateEdges();
        std::fill(m_acc.begin(), m_acc.end(), 0.0);
        horizontal(kx.data());
    }

    void fullRow(int y)
    {
        const int inside = m_cx1 - m_cx0 + 1;
        // Cleared once per output row and not per kernel row, because the n horizontal passes
        // below add up in it.
        std::fill(m_acc.begin(), m_acc.end(), 0.0);
        for (int j = 0; j < m_n; ++j) {
            const U16* s = sourceRow(y - m_r + j) + m_cx0;
            double* v = m_pad.data() + m_padLeft;
            for (int c = 0; c < inside; ++c)
                v[c] = s[c];
            // m_pad holds a different source row in each round, so its edges have to be filled
            // again each time.
            replicateEdges();
            horizontal(m_kernel + static_cast<std::size_t>(j) * static_cast<std::size_t>(m_n));
        }
    }

    // Adds 0.5 and truncates, which rounds non-negative sums to the nearest integer: 99.5 gives
    // 100. The offset is added after rounding, as a whole number. The final cast keeps the low 16
    // bits and does not clamp, so 65540 ends up as 4.
    void store(U16* out) const
    {
        const double* acc = m_acc.data();
        if (m_fastStore) {
            const int offset = m_offset;
            for (int x = 0; x < m_w; ++x)
                out[x] = static_cast<U16>(static_cast<int>(acc[x] + 0.5) + offset);
            return;
        }
        // For kernels with huge or non-finite weights. A sum that does not fit becomes 0 before
        // the offset is added, and the 4.0e18 bound leaves enough room in long long for adding any
        // int offset.
        for (int x = 0; x < m_w; ++x) {
            const double t = std::trunc(acc[x] + 0.5);
            const long long v = std::isfinite(t) && std::fabs(t) < 4.0e18 ? static_cast<long long>(t) : 0;
            out[x] = static_cast<U16>(static_cast<unsigned long long>(v + m_offset));
        }
    }

    // Members are initialised in this order, and several are computed from earlier ones: m_padLeft
    // needs m_cx0, and m_pad and m_acc need m_w. Keep the order when adding fields.
    const U16* m_src;
    int m_width;
    int m_height;
    int m_y1;
    int m_w;
    int m_h;
    int m_r;
    int m_n;
    const double* m_kernel;
    int m_offset;
    // The first and last source columns that the kernel reaches, cut at the image's edges.
    int m_cx0;
    int m_cx1;
    int m_padLeft;
    bool m_fastStore = false;
    // Scratch space for one row, reused for each output row: m_pad has m_w + 2r entries, m_acc has
    // m_w.
    std::vector<double> m_pad;
    std::vector<double> m_acc;
};

// ---- Light rectangles

// First index above the limit and the extent to the last one (searched down to index 1); false and
// nothing set when there is none.
bool brightSpan(const std::vector<double>& e, double limit, int& first, unsigned& extent)
{
    // With values 0 5 7 6 0 and a limit of 4, first is 1 and extent is 3. A value equal to the
    // limit does not count as above it, and dips between the two ends are not looked at.
    int lo = -1;
    for (std::size_t k = 0; k < e.size() && lo < 0; ++k)
        if (e[k] > limit)
            lo = static_cast<int>(k);
    int hi = -1;
    // e must not be empty, or size() - 1 would wrap round; findLightRect guarantees at least three
    // entries. Since index 0 is not searched, a profile that exceeds the limit only there counts
    // as having no span.
    for (std::size_t k = e.size() - 1; k >= 1 && hi < 0; --k)
        if (e[k] > limit)
            hi = static_cast<int>(k);
    if (lo < 0 || hi < 0)
        return false;
    first = lo;
    extent = static_cast<unsigned>(hi - lo + 1);
    return true;
}

} // namespace

// Three-way order for int keys in the form qsort expects. Comparing instead of subtracting keeps
// the sign right for operands far apart, where x - y would overflow.
int key_comp(const void* a, const void* b)
{
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Returns a malloc'ed square kernel that the caller must release with std::free, or null for a
// negative radius, a sigma that is not positive, or a failed computation or allocation.
double* Image::calcGauss2DKernel(int radius, double sigma) const
{
    // Written as !(sigma > 0) so that NaN is rejected as well.
    if (radius < 0 || !(sigma > 0))
        return nullptr;
    try {
        imgt::ImageT2<double> k;
        imgt::math::calcGauss2DKernel(radius, sigma, &k);
        const std::size_t n = static_cast<std::size_t>(k.w());
        auto* out = static_cast<double*>(std::malloc(n * n * sizeof(double)));
        if (!out)
            return nullptr;
        // Stored row after row, the layout in which separate and fullRow index the kernel.
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i)
                out[j * n + i] = k.at(i, j);
        return out;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Filters the inclusive window x1..x2, y1..y2. A separate dst receives just the window as a w x h
// image; with dst null or this image itself, the result replaces the window in place. Returns -1
// without a kernel, -2 for a bad window, -3 for a negative radius and -4 when memory runs out.
int Image::convolution(int x1, int y1, int x2, int y2, const double* kernel, int radius, int offset, Image* dst)
{
    if (!kernel)
        return -1;
    if (!validateArea(x1, y1, x2, y2))
        return -2;
    if (radius < 0)
        return -3;
    const int w = x2 - x1 + 1;
    const int h = y2 - y1 + 1;
    const bool separateTarget = dst && dst != this;
    try {
        Convolver conv(*this, x1, y1, x2, y2, kernel, radius, offset);
        if (separateTarget) {
            if (!ensureSize(*dst, w, h))
                return -4;
            conv.run(dst->data);
            return 0;
        }
        // In place, the result is collected in a temporary and inserted only after the last row is
        // done. Writing straight into the image would feed filtered rows to the rows below them.
        Image result;
        if (result.init(w, h, -1) != 0)
            return -4;
        conv.run(result.data);
        insert(x1, y1, result);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    return 0;
}

// Blurs the window in place. Returns -1 when no kernel can be made and -2 for any failure of the
// convolution.
int Image::filterGauss(int x1, int y1, int x2, int y2, double sigma, int radius)
{
    double* kernel = calcGauss2DKernel(radius, sigma);
    if (!kernel)
        return -1;
    const int rc = convolution(x1, y1, x2, y2, kernel, radius, 0, nullptr);
    // The kernel is freed before the result is looked at, so both outcomes release it.
    std::free(kernel);
    return rc == 0 ? 0 : -2;
}

int Image::filterGaussRows(int y1, int y2, double sigma, int radius)
{
    return filterGauss(0, y1, width - 1, y2, sigma, radius) == 0 ? 0 : -3;
}

// n must be odd, so that the averaging window has a middle pixel; an even n gives -1, a rectangle
// outside the image -2 and a failed allocation -3.
int Image::filterMeanHoriz(VHaRect& r, int n, Image& out) const
{
    if (n % 2 == 0)
        return -1;
    if (!contains(r))
        return -2;
    try {
        const imgt::ImageT2<U16> src(data, static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                                     imgt::ByReference);
        imgt::ImageT2<U16> mean;
        imgt::utils::filterMeanHoriz(src, mean, n, imgt::Rect(r.x, r.y, static_cast<int>(r.w), static_cast<int>(r.h)));
        // out is set up only after the mean has been computed. The rows are then copied one at a
        // time from their own addresses in mean, while rows in out are r.w pixels apart.
        if (out.init(static_cast<int>(r.w), static_cast<int>(r.h), -1) != 0 || !out.data)
            return -3;
        for (unsigned y = 0; y < r.h; ++y)
            std::memcpy(out.data + static_cast<std::size_t>(y) * r.w, &mean.at(0, y), sizeof(U16) * r.w);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    return 0;
}

// Writes the median of each pixel and its left and right neighbours into a one-row image of x2 -
// x1 + 1 pixels; x2 is inclusive. Returns -1 for a bad row or range, and -2 or -3 when a buffer
// cannot be had.
int Image::getMedianFilteredRow(Image& out, int row, int x1, int x2) const
{
    if (!data || row < 0 || row >= height || x1 < 0 || x2 >= width || x1 > x2)
        return -1;
    const int n = x2 - x1 + 1;
    if (out.init(n, 1, -1) != 0 || !out.data)
        return -2;
    std::vector<U16> work;
    try {
        // Two extra entries repeat the end pixels, so the first and last pixel also have a
        // neighbour on each side: 10 90 20 becomes 10 10 90 20 20. Pixel i sits at work[i + 1].
        work.resize(static_cast<std::size_t>(n) + 2);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    const U16* src = data + static_cast<std::size_t>(row) * width + x1;
    std::copy(src, src + n, work.begin() + 1);
    work.front() = src[0];
    work.back() = src[n - 1];
    for (int i = 0; i < n; ++i)
        out.data[i] = imgt::math::median3<U16>(work.begin() + i + 1);
    return 0;
}

// Replaces rows y1..y2 in columns x1..x2 by a straight blend between the row above and the row
// below. Both are median filtered first, so that a single odd pixel is not drawn out into a
// streak. Returns -1 for bad rows, -2 when a neighbour row cannot be read and -100 on an
// exception.
int Image::interpolateRows(int y1, int y2, int x1, int x2, int rowLimit)
{
    try {
        // A limit that is zero, negative or too large means the full height.
        if (rowLimit <= 0 || rowLimit > height)
            rowLimit = height;
        // A range covering all rows up to the limit is refused, because no row would be left to
        // fill it from.
        if (y2 < y1 || y1 < 0 || y2 < 0 || y1 >= rowLimit || y2 >= rowLimit || (y1 == 0 && y2 == rowLimit - 1))
            return -1;
        // At the top or bottom edge the index falls back to a row inside the image, merely to keep
        // the read valid; the loop below does not use that row's values.
        const int above = y1 == 0 ? 0 : y1 - 1;
        const int below = y2 + 1 < height ? y2 + 1 : y2;
        Image a;
        Image b;
        if (getMedianFilteredRow(a, above, x1, x2) != 0 || getMedianFilteredRow(b, below, x1, x2) != 0)
            return -2;
        // The gap has one step more than it has rows. For y1 = 10 and y2 = 12 steps is 4, so with
        // 100 above and 200 below the rows become 125, 150 and 175.
        const double steps = y2 - y1 + 2;
        for (int y = y1; y <= y2; ++y) {
            U16* p = data + static_cast<std::size_t>(y) * width;
            const int k = y - y1;
            for (int x = x1; x <= x2; ++x) {
                const double va = a.data[x - x1];
                const double vb = b.data[x - x1];
                // A range touching row 0 copies the row below, and one ending at the limit copies
                // the row above. Both cannot hold at once, since that range was refused earlier.
                if (y1 == 0)
                    p[x] = static_cast<U16>(vb);
                else if (y2 == rowLimit - 1)
                    p[x] = static_cast<U16>(va);
                else
                    p[x] = static_cast<U16>(va + (k + 1) * (vb - va) / steps + 0.5);
            }
        }
    } catch (...) {
        return -100;
    }
    return 0;
}

int Image::interpolateRows(int y1, int y2, int rowLimit)
{
    return interpolateRows(y1, y2, 0, width - 1, rowLimit);
}

// Absolute difference between each pixel and the one below it. x2 and y2 are exclusive here,
// unlike in differentiate_all. With a bad window or a failed allocation it returns silently.
void Image::differentiate_y(int x1, int y1, int x2, int y2, Image& out) const
{
    if (!data || x1 < 0 || y1 < 0 || x2 > width || y2 > height || x2 <= x1 || y2 <= y1)
        return;
    const int w = x2 - x1;
    const int h = y2 - y1;
    if (!ensureSize(out, w, h))
        return;
    for (int y = 0; y < h; ++y) {
        U16* o = out.data + static_cast<std::size_t>(y) * w;
        // The window's last row is set to 0 even when the image goes on below it.
        if (y == h - 1) {
            std::fill(o, o + w, 0);
            break;
        }
        const U16* p = data + static_cast<std::size_t>(y1 + y) * width + x1;
        const U16* q = p + width;
        for (int x = 0; x < w; ++x)
            o[x] = static_cast<U16>(std::abs(q[x] - p[x]));
    }
}

// Absolute difference between each pixel and its right neighbour, taken after a 3 x 3 median and a
// cap at calcMax(). x2 and y2 are exclusive, and a window that comes closer than one pixel to the
// image's edge is ignored.
void Image::differentiate(int x1, int y1, int x2, int y2, Image& out) const
{
    // The 3 x 3 median reads one pixel around the window.
    if (!data || x1 < 1 || y1 < 1 || x2 > width - 1 || y2 > height - 1 || x2 <= x1 || y2 <= y1)
        return;
    const int w = x2 - x1;
    const int h = y2 - y1;
    const int m = calcMax();
    try {
        const cv::Mat src(height, width, CV_16UC1, data);
        cv::Mat median;
        // The median runs over the window plus a ring of one pixel. The ring's own medians reach
        // beyond that cut-out and are dropped by Rect(1, 1, w, h), so the remaining ones rest on
        // real pixels.
        cv::medianBlur(src(cv::Rect(x1 - 1, y1 - 1, w + 2, h + 2)), median, 3);
        cv::Mat limited;
        cv::min(median(cv::Rect(1, 1, w, h)), cv::Scalar(m), limited);
        if (!ensureSize(out, w, h))
            return;
        // o is a header over out's buffer. Size and type already match, so absdiff writes straight
        // into out. The last column has no right neighbour in the window and is set to 0.
        cv::Mat o(h, w, CV_16UC1, out.data);
        cv::absdiff(limited.colRange(0, w - 1), limited.colRange(1, w), o.colRange(0, w - 1));
        o.col(w - 1).setTo(0);
    } catch (const std::exception&) {
        // out stays as it was
    }
}

// Each output pixel is the largest absolute difference to its right, lower left, lower and lower
// right neighbours within the window. Looking only forward meets each pair of neighbours once. The
// bounds are inclusive and the window needs at least two columns and two rows; otherwise the
// result is false.
bool Image::differentiate_all(int x1, int y1, int x2, int y2, Image& out) const
{
    if (!data || x1 < 0 || x1 >= width || x2 < 0 || x2 >= width || y1 < 0 || y1 >= height || y2 < 0 ||
        y2 >= height || x1 >= x2 || y1 >= y2)
        return false;
    const int w = x2 - x1 + 1;
    const int h = y2 - y1 + 1;
    if (!ensureSize(out, w, h))
        return false;
    auto d = [](int a, int c) { return std::abs(a - c); };
    for (int y = y1; y <= y2; ++y) {
        const U16* p = data + static_cast<std::size_t>(y) * width;
        const U16* q = p + width; // the row below, read only for y < y2
        U16* o = out.data + static_cast<std::size_t>(y - y1) * w - x1;
        for (int x = x1; x <= x2; ++x) {
            const int c = p[x];
            int v;
            if (y < y2) {
                if (x == x1)
                    v = std::max({d(p[x + 1], c), d(q[x + 1], c), d(q[x], c)});
                else if (x == x2)
                    v = std::max(d(q[x - 1], c), d(q[x], c));
                else
                    v = std::max({d(q[x], c), d(q[x - 1], c), d(p[x + 1], c), d(q[x + 1], c)});
            } else {
                // In the last row only the right neighbour is left, and the bottom right corner
                // has none, so it becomes 0.
                v = x < x2 ? d(p[x + 1], c) : 0;
            }
            o[x] = static_cast<U16>(v);
        }
    }
    return true;
}

int Image::differentiate_y_signed(const VHaRect& r, short* out, bool backward) const
{
    if (!out)
        return -1;
    if (!contains(r))
        return -2;
    const int w = static_cast<int>(r.w);
    for (int y = r.y; y < r.y + static_cast<int>(r.h); ++y) {
        short* o = out + static_cast<std::size_t>(y - r.y) * w;
        const U16* p = data + static_cast<std::size_t>(y) * width + r.x;
        // Only the image's own first or last row lacks a partner; it gets zeros.
        const bool edge = backward ? y == 0 : y == height - 1;
        if (edge) {
            std::fill(o, o + w, 0);
            continue;
        }
        const U16* q = backward ? p - width : p + width;
        for (int x = 0; x < w; ++x)
            o[x] = static_cast<short>(backward ? p[x] - q[x] : q[x] - p[x]);
    }
    return 0;
}

double Image::randGaussian(double* second) const
{
    return imgt::math::randGaussian(second);
}

// Builds a picture of the noise alone: row differences, with outliers replaced by random values,
// minus their 3 x 3 mean, plus offset. Because of the offset, negative noise can be stored in
// unsigned pixels.
int Image::calcNoiseImage(const VHaRect& r, int offset, Image& out, bool backward) const
{
    if (!contains(r))
        return -1;
    const int w = static_cast<int>(r.w);
    const int h = static_cast<int>(r.h);
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<short> d;
    try {
        d.resize(n);
    } catch (const std::bad_alloc&) {
        return -2;
    }
    if (differentiate_y_signed(r, d.data(), backward) != 0)
        return -2;

    std::vector<short> samples(kNoiseSamples);
    // Spreads the samples over the whole rectangle: 12800 differences give a step of 12, and the
    // last sample is number 11988.
    const std::size_t step = n / kNoiseSamples;
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = d[i * step];
    double mean = 0;
    double sigma = 0;
    calc_stddevSigned(samples.data(), kNoiseSamples, 1, kNoiseSampleLimit, 0, 0, kNoiseSamples, 1, nullptr, &mean,
                      nullptr, nullptr, &sigma, nullptr);
    // Differences larger in size than this are taken for structure rather than noise and replaced
    // by a draw scaled with sigma and shifted by mean. With mean 0 and sigma 10, -45 is replaced
    // and 30 stays.
    const double limit = mean + 3 * sigma;
    for (short& v : d)
        if (std::abs(v) > limit)
            v = static_cast<short>(std::trunc(randGaussian(nullptr) * sigma + mean));

    Image lifted;
    if (lifted.init(w, h, -1) != 0 || !lifted.data)
        return -4;
    for (std::size_t i = 0; i < n; ++i)
        lifted.data[i] = static_cast<U16>(d[i] + kNoiseLift);
    // Nine equal weights adding up to 1, so smoothing keeps the 30000 level.
    static const double kBox[9] = {1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9};
    Image smooth;
    // The result goes to a separate image because the unsmoothed values are still needed for the
    // subtraction below.
    if (lifted.convolution(0, 0, w - 1, h - 1, kBox, 1, 0, &smooth) != 0)
        return -5;
    if (out.init(w, h, -1) != 0 || !out.data)
        return -6;
    // For lifted 30040, smooth 30010 and offset 1000 this stores 1030.
    for (std::size_t i = 0; i < n; ++i)
        out.data[i] = static_cast<U16>(lifted.data[i] + offset - smooth.data[i]);
    return 0;
}

// Estimates a noise level for each column from bands of up to bandRows rows just above y1 and just
// below y2. Returns -1 or -2 for an unusable window, -3 when neither band has a row, -4 to -7 when
// a step fails and -100 on an exception.
int Image::resolveColumnsStddev(int y1, int y2, int window, int bandRows, std::vector<double>& sigmas) const
{
    try {
        if (window % 2 == 0 || window < 1)
            return -1;
        if (window > width)
            return -2;
        // The bands above and below, cut at the image's edges.
        const long long aboveTop = std::max(0LL, static_cast<long long>(y1) - bandRows);
        // With y1 = 2 and bandRows = 4 the upper band starts at row 0 and keeps 2 rows.
        const long long aboveRows = std::max(0LL, std::min<long long>(bandRows, y1));
        const long long belowTop = static_cast<long long>(y2) + 1;
        const long long belowRows = std::max(0LL, std::min<long long>(bandRows, height - belowTop));
        const int sources = (aboveRows > 0 ? 1 : 0) + (belowRows > 0 ? 1 : 0);
        if (sources == 0)
            return -3;
        Image above;
        Image below;
        const unsigned w = static_cast<unsigned>(width);
        // The upper band is differenced backward and the lower one forward, so each looks away
        // from rows y1..y2. The rows between the bands therefore do not enter the estimate.
        if (aboveRows > 0 &&
            calcNoiseImage(VHaRect(0, static_cast<int>(aboveTop), w, static_cast<unsigned>(aboveRows)), 1000, above,
                           true) != 0)
            return -4;
        if (belowRows > 0 &&
            calcNoiseImage(VHaRect(0, static_cast<int>(belowTop), w, static_cast<unsigned>(belowRows)), 1000, below,
                           false) != 0)
            return -5;
        sigmas.assign(static_cast<std::size_t>(width), 0.0);
        const int half = window / 2;
        // Each window of columns yields a value for its middle column. When only one band exists,
        // the other contributes 0 and sources is 1, so the value is not halved.
        for (int i = 0; i <= width - window; ++i) {
            double sa = 0;
            double sb = 0;
            if (aboveRows > 0 && above.calc_stddev(false, i, 0, window, above.height, nullptr, nullptr, nullptr, nullptr,
                                                   &sa, nullptr) != 0)
                return -6;
            if (belowRows > 0 && below.calc_stddev(false, i, 0, window, below.height, nullptr, nullptr, nullptr, nullptr,
                                                   &sb, nullptr) != 0)
                return -7;
            sigmas[static_cast<std::size_t>(i + half)] = (sa + sb) / sources;
        }
        // The first and last half columns have no full window and copy the nearest result. For
        // width 100 and window 5, columns 0 and 1 take column 2, and columns 98 and 99 take column
        // 97.
        std::fill(sigmas.begin(), sigmas.begin() + half, sigmas[static_cast<std::size_t>(half)]);
        std::fill(sigmas.end() - half, sigmas.end(), sigmas[static_cast<std::size_t>(width - 1 - half)]);
    } catch (...) {
        return -100;
    }
    return 0;
}

// Adds random noise to rows y1..y2, scaled column by column with sigmas, which needs at least
// width entries. Returns -2 for bad arguments or a failed blur and -100 on an exception.
int Image::addNoise(int y1, int y2, std::vector<double>& sigmas)
{
    try {
        if (!data || y1 < 0 || y2 >= height || y1 > y2 || sigmas.size() < static_cast<std::size_t>(width))
            return -2;
        // A local engine: the noise repeats on every call, whatever else draws random numbers.
        std::mt19937 engine(kNoiseSeed);
        for (int y = y1; y <= y2; ++y) {
            U16* p = data + static_cast<std::size_t>(y) * width;
            for (int x = 0; x < width; ++x) {
                // Pixels of value 0 stay as they are at this step and draw no random number, so
                // the position of zeros affects which values the later pixels receive.
                if (p[x] == 0)
                    continue;
                const long v = p[x] + std::lround(sigmas[static_cast<std::size_t>(x)] *
                                                  imgt::math::randGaussian(engine, nullptr));
                // A sum below 0 leaves the pixel unchanged instead of setting it to 0, which the
                // test above would treat as a pixel to skip.
                if (v >= 0)
                    p[x] = static_cast<U16>(std::min(v, 65535L)); // a bright pixel must not wrap to dark
            }
        }
        // A light blur ties the new noise to its neighbours. It reads one row beyond each end of
        // the range but writes only y1..y2.
        if (filterGauss(0, y1, width - 1, y2, 0.4, 1) != 0)
            return -2;
    } catch (...) {
        return -100;
    }
    return 0;
}

int Image::addNoise(int y1, int y2, double sigma)
{
    try {
        // A negative width is taken as 0, because converted to an unsigned size it would ask for
        // an enormous vector.
        std::vector<double> sigmas(static_cast<std::size_t>(std::max(width, 0)), sigma);
        return addNoise(y1, y2, sigmas);
    } catch (...) {
        return -100;
    }
}

// Takes the noise level from the surroundings: five-column windows in up to four rows on each
// side. If that fails, it returns -1 and the image is unchanged.
int Image::addNoise(int y1, int y2)
{
    std::vector<double> sigmas;
    if (resolveColumnsStddev(y1, y2, 5, 4, sigmas) != 0)
        return -1;
    return addNoise(y1, y2, sigmas);
}

// Averages the table values of the pixels by column and by row, smooths both profiles and gives
// one rectangle per fraction, running from the first to the last profile entry above that fraction
// of the level. Column and row spans are found independently. Negative codes tell which step
// failed.
int Image::findLightRect(const VHaRect& r, std::vector<double> fractions, std::vector<VHaRect>& out,
                         const Image* lut) const
{
    if (!contains(r))
        return -1;
    if (r.w < 3 || r.h < 3)
        return -2;
    std::vector<double> cols;
    std::vector<double> rows;
    try {
        cols.assign(r.w, 0.0);
        rows.assign(r.h, 0.0);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    Image own;
    const U16* table = nullptr;
    if (lut) {
        // Any 16-bit pixel value may index the table, so it needs all 65536 entries.
        if (count(*lut) < 65536)
            return -11;
        table = lut->data;
    } else {
        if (own.calcLogLut16(65535) != 0)
            return -12;
        // table points into own, which therefore has to live until the pixel loop is done.
        table = own.data;
    }
    for (unsigned y = 0; y < r.h; ++y) {
        const U16* p = data + static_cast<std::size_t>(r.y + static_cast<int>(y)) * width + r.x;
        double rowSum = 0;
        for (unsigned x = 0; x < r.w; ++x) {
            const double v = table[p[x]];
            cols[x] += v;
            rowSum += v;
        }
        rows[y] = rowSum;
    }
    // Column sums are divided by the height and row sums by the width, giving mean table values
    // whatever the shape of r.
    for (double& c : cols)
        c /= r.h;
    for (double& q : rows)
        q /= r.w;
    // The returned levels are the references that the fractions scale: a level of 8 and a fraction
    // of 0.5 put the limit at 4.
    const double colLevel = imgt::utils::smoothProfile(cols);
    const double rowLevel = imgt::utils::smoothProfile(rows);
    try {
        out.assign(fractions.size(), VHaRect());
    } catch (const std::bad_alloc&) {
        return -21;
    }
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        VHaRect& o = out[i];
        int first = 0;
        unsigned extent = 0;
        // Positions in the profile count from r's corner, so r.x is added: first = 12 with r.x =
        // 100 gives 112. Without a span, x and w keep the values of a default VHaRect, and the row
        // test below still runs.
        if (brightSpan(cols, fractions[i] * colLevel, first, extent)) {
            o.x = first + r.x;
            o.w = extent;
        }
        if (brightSpan(rows, fractions[i] * rowLevel, first, extent)) {
            o.y = first + r.y;
            o.h = extent;
        }
    }
    return 0;
}

// The same search for a single fraction; out is written only on success.
int Image::findLightRect(const VHaRect& r, double fraction, VHaRect& out, const Image* lut) const
{
    std::vector<VHaRect> found;
    const int rc = findLightRect(r, std::vector<double>{fraction}, found, lut);
    if (rc == 0 && !found.empty())
        out = found.front();
    return rc;
}
