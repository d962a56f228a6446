#include "imgt/filter/pixelPeakFilter2x2.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace imgt::filter {
namespace {

// The judgement of p against the block a b / c d.
inline float judge(float p, float a, float b, float c, float d, double threshold)
{
    const float s = a + b + c + d;
    const float lo = std::min(std::min(a, b), std::min(c, d));
    const float hi = std::max(std::max(a, b), std::max(c, d));
    const double m = (static_cast<double>(s) - lo - hi) * 0.5;
    return std::fabs(p - m) > std::fabs(m) * threshold ? static_cast<float>(m) : p;
}

// Judges the pixels 0 .. n-1 of row `target` against the blocks whose top rows are `top` (pixels x,
// x + 1) over `bottom`; results go to out, so that every block is read as it stood before the row.
void judgeRow(const float* target, const float* top, const float* bottom, std::ptrdiff_t n, double threshold,
              float* out)
{
    for (std::ptrdiff_t x = 0; x < n; ++x)
        out[x] = judge(target[x], top[x], top[x + 1], bottom[x], bottom[x + 1], threshold);
}

} // namespace

void PixelPeakFilter2x2::filterPixel(const ImageT2<float>& img, int x, int y, float& p) const
{
    const std::ptrdiff_t rl = static_cast<std::ptrdiff_t>(img.dataRowLength());
    const float* r0 = img.origin() + static_cast<std::ptrdiff_t>(y) * rl + x;
    const float* r1 = r0 + rl;
    p = judge(p, r0[0], r0[1], r1[0], r1[1], threshold);
}

void PixelPeakFilter2x2::apply(ImageT2<float>& img) const
{
    const int w = img.w();
    const int h = img.h();
    if (w < 2 || h < 2)
        return;
    const std::ptrdiff_t rl = static_cast<std::ptrdiff_t>(img.dataRowLength());
    std::vector<float> out(static_cast<std::size_t>(w));
    for (int y = 0; y + 1 < h; ++y) {
        float* row = img.origin() + static_cast<std::ptrdiff_t>(y) * rl;
        const float* below = row + rl;
        // Each block's own pixels are unchanged until its corner is judged: the row below is still
        // original and the pixels right of x are written only after the row.
        judgeRow(row, row, below, w - 1, threshold, out.data());
        std::copy(out.begin(), out.begin() + (w - 1), row);
        row[w - 1] = judge(row[w - 1], row[w - 2], row[w - 1], below[w - 2], below[w - 1], threshold);
    }
    float* last = img.origin() + static_cast<std::ptrdiff_t>(h - 1) * rl;
    const float* above = last - rl;
    // The block of (x, h - 1) holds (x + 1, h - 1), which is judged after it.
    judgeRow(last, above, last, w - 1, threshold, out.data());
    std::copy(out.begin(), out.begin() + (w - 1), last);
    last[w - 1] = judge(last[w - 1], above[w - 2], above[w - 1], last[w - 2], last[w - 1], threshold);
}

} // namespace imgt::filter
