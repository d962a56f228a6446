/*
 * Copies the 3 x 3 surroundings of a pixel out of an image, sorts the neighbours into kinds and
 * judges the centre from them. The kinds and counts must be filled before classifyCenter reads
 * them, while the estimate needs only the two kernels.
 */
#include "imgt/filter/neighborCwList.h"

#include <stdexcept>

#include "imgt/exception.h"
#include "imgt/formatter.h"
#include "imgt/size.h"

namespace imgt::filter {
namespace {

// Clockwise position of each kernel index; the centre has none (8).
constexpr std::size_t cwIdxOfKernelIdx[9] = {0, 1, 2, 7, 8, 3, 6, 5, 4};

} // namespace

template <typename T>
void Kernel9<T>::copyFromImage(const ImageT2<T>& img, std::size_t offset)
{
    const std::size_t w = static_cast<std::size_t>(img.w());
    const std::size_t area = static_cast<std::size_t>(img.box().area());
    // The up-left neighbour sits at offset - w - 1, which must not fall below 0: with w = 10 and h
    // = 5, offsets 11 to 38 pass both checks.
    if (offset < w + 1)
        IMGT_THROW(std::out_of_range, "Data begin of offset: " << offset << " out of area: " << img.view().dims());
    if (offset + w + 1 >= area)
        IMGT_THROW(std::out_of_range, "Data end of offset: " << offset << " out of area: " << img.view().dims());
    const std::size_t x = offset % w;
    const std::size_t rl = img.dataRowLength();
    const T* mid = img.origin() + (offset / w) * rl + x;
    if (x >= 1 && x + 1 < w) {
        copyFromRows(mid - rl, mid, mid + rl, 0);
        return;
    }
    // In the first or last column the neighbours at -1 / +1 view index lie in the row
    // before or after, as the view index runs.
    auto at = [&](std::ptrdiff_t d) { return *img.getNoncheckedDataInView(static_cast<unsigned long>(offset + d)); };
    T* d = this->data;
    const std::ptrdiff_t sw = static_cast<std::ptrdiff_t>(w);
    d[0] = at(-sw - 1), d[1] = at(-sw), d[2] = at(-sw + 1);
    d[3] = at(-1), d[4] = *mid, d[5] = at(1);
    d[6] = at(sw - 1), d[7] = at(sw), d[8] = at(sw + 1);
}

template <typename T, typename B>
std::size_t NeighborCwList<T, B>::convertKernerIdxToCwIdx(std::size_t kernelIndex)
{
    // The centre, 4, yields 8, one past the end of kinds, so callers must skip it.
    return cwIdxOfKernelIdx[kernelIndex];
}

template <typename T, typename B>
void NeighborCwList<T, B>::analyzeKernel(const Kernel9<T>& k, const BadKernel9<B>& bad, T threshold)
{
    // analyzeNeighbour adds to the counts, so a reused list would otherwise carry over those of
    // the previous pixel.
    resetCounts();
    for (std::size_t i = 0; i < 9; ++i)
        if (i != 4)
            kinds[convertKernerIdxToCwIdx(i)] = analyzeNeighbour(bad[i] != 0, k[4], k[i], threshold);
}

template <typename T, typename B>
int NeighborCwList<T, B>::run(NeighborKind k) const
{
    if (kinds[0] != k) {
        int n = 0;
        for (int i = 1; i <= 6 && kinds[i] == k; ++i)
            ++n;
        return n;
    }
    // Counts back from p7, then on from p1, to join a run across p0: p6, p7, p0 and p1 alike give
    // 4.
    int n = 1;
    int back = 7;
    for (; back >= 1 && kinds[back] == k; --back)
        ++n;
    if (back == 0)
        return 8;
    for (int i = 1; i <= 6 && i < back && kinds[i] == k; ++i)
        ++n;
    return n;
}

template <typename T, typename B>
int NeighborCwList<T, B>::classifyCenter() const
{
    const int L = lowerCnt;
    const int H = higherCnt;
    const int S = similarCnt;
    const int Bc = badCnt;
    if (L > 6 || H > 6)
        return 1;
    if (Bc > 1) {
        if (S > 4 && run(NK_SIMILAR) > 4)
            return 2;
        if (L > 4 && run(NK_LOWER) > 4)
            return 1;
        if (H > 4)
            return run(NK_HIGHER) > 4 ? 1 : 0;
        return 0;
    }
    // With at most one bad neighbour, five or six higher ones leave the centre normal; with two or
    // more bad, the same count gives peak or undefined, depending on the run.
    if (L > 4 && run(NK_LOWER) > 4)
        return 1;
    return 2;
}

template <typename T, typename B>
T NeighborCwList<T, B>::estimateFromGoodNeighbors(const Kernel9<T>& k, const BadKernel9<B>& bad) const
{
    StaticVector<T, 8> good;
    bad.copyGoodNeighboursToArray(k, good);
    if (good.size == 0)
        IMGT_RAISE("No nonbad neighbors!");
    return good.calculateMedian();
}

// The member bodies are visible only here, so another pixel type needs its own instantiation.
template struct Kernel9<unsigned short>;
template struct Kernel9<unsigned char>;
template class NeighborCwList<unsigned short, unsigned char>;

} // namespace imgt::filter
