/*
 * Plans one column block copy per entry of the order list, checks them all, and only then copies
 * them row by row. An empty order list copies nothing and returns Done.
 */
#include "legacy/imageprocess/SliceReorder.h"

#include <algorithm>

namespace vexil::slices {

ReorderResult reorderSlices(const unsigned short* src, long long width, long long rows,
                            const std::vector<int32_t>& starts, const std::vector<int32_t>& order, bool agc,
                            int binning, unsigned short* dst, long long dstPixels, ReorderFault* fault)
{
    const long long W = width;
    const int gapSize = agc ? 64 : 16;
    const int gap = binning >= 2 && binning <= 4 ? gapSize : 0;
    // The highest slice number, compared with k below, not the last position.
    const long long lastSlice = static_cast<long long>(order.size()) - 1;
    struct Copy {
        long long src;
        long long count;
        long long dst;
    };
    std::vector<Copy> copies;
    copies.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const long long k = order[i];
        // Filled before the checks, so that a refusal leaves the refused entry here.
        if (fault) {
            fault->slice = k;
            fault->position = static_cast<long long>(i);
        }
        if (k < 0 || k + 1 >= static_cast<long long>(starts.size()) || i + 1 >= starts.size() ||
            starts[static_cast<std::size_t>(k)] < 0)
            return ReorderResult::BadSlice;
        // Starts count from the right edge: with width 300 and starts 0, 100, 200, 300, slice 1 at
        // position 0 moves columns 100..199 to 200..299.
        const long long lo = W - starts[static_cast<std::size_t>(k + 1)] + (i + 1 == order.size() ? gapSize : 0);
        const long long hi = W - starts[static_cast<std::size_t>(k)];
        const long long to = W - starts[i + 1] + (k == lastSlice ? gap : 0);
        const long long count = hi - lo;
        if (fault) {
            fault->from = lo;
            fault->to = hi;
            fault->target = to;
        }
        // Checking the end of the last row covers the earlier rows. src has no length argument, so
        // the caller must supply rows x width pixels.
        if (!src || !dst || rows < 1 || count < 0 || lo < 0 || hi > W || to < 0 ||
            (rows - 1) * W + to + count > dstPixels)
            return ReorderResult::OutOfRange;
        copies.push_back({lo, count, to});
    }
    // Runs in position order, so the later position wins where targets overlap.
    for (const Copy& c : copies)
        for (long long y = 0; y < rows; ++y)
            std::copy_n(src + y * W + c.src, c.count, dst + y * W + c.dst);
    return ReorderResult::Done;
}

} // namespace vexil::slices
