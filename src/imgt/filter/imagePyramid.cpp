/*
 * Splits an image into successively halved levels and rebuilds it from the coarsest. Each level
 * but the last stores what its upsampled successor lacks, so downsampleFrom must run before
 * upsampleFromTop, which climbs back while the calculator merges those differences.
 */
#include "imgt/filter/imagePyramid.h"

#include "imgt/cv/opencv2/adapters.h"
#include "imgt/sweepOps.h"

namespace imgt::filter {

template <typename T, typename TD>
void ImagePyramidLevel<T, TD>::setDiffFrom(const ImageT2<T>& up)
{
    ImageT2<TD> d(static_cast<unsigned long>(base.w()), static_cast<unsigned long>(base.h()));
    sweep2(d, base, up, SweepSub());
    diff = d;
}

template <typename T, typename TD>
ImagePyramid<T, TD>::~ImagePyramid() = default;

template <typename T, typename TD>
std::vector<Size> ImagePyramid<T, TD>::calcLevelDims(const Size& size) const
{
    std::vector<Size> dims;
    if (size.w <= 0 || size.h <= 0)
        return dims;
    dims.push_back(size);
    // A side of 1 stays 1 while the other shrinks: 5x3 gives 3x2, 2x1, 1x1.
    while (dims.back().w > 1 || dims.back().h > 1) {
        const Size& last = dims.back();
        // The new Size is computed before push_back can reallocate and invalidate last; long long
        // keeps the + 1 from overflowing at INT_MAX.
        dims.push_back(Size{static_cast<int>((static_cast<long long>(last.w) + 1) / 2),
                            static_cast<int>((static_cast<long long>(last.h) + 1) / 2)});
    }
    return dims;
}

template <typename T, typename TD>
void ImagePyramid<T, TD>::downsampleFrom(const ImageT2<T>& src)
{
    const std::vector<Size> dims = calcLevelDims(src.view().dims());
    levels.assign(dims.size(), ImagePyramidLevel<T, TD>());
    if (dims.empty())
        return;
    levels[0].base = src;
    for (std::size_t i = 0; i + 1 < dims.size(); ++i) {
        // Const views select the returning adapters.
        const ImageT2<T>& fine = levels[i].base;
        levels[i + 1].base = cv::pyrDown(fine, dims[i + 1]);
        const ImageT2<T>& coarse = levels[i + 1].base;
        // The target size is passed because halving rounds up: a side of 3 may come from 5 or 6.
        levels[i].setDiffFrom(cv::pyrUp(coarse, fine.view().dims()));
    }
}

template <typename T, typename TD>
int ImagePyramid<T, TD>::upsampleFromTop(const PyramidGainCalculator<T, TD>& calculator)
{
    if (levels.empty())
        return 0;
    const std::size_t n = levels.size();
    levels[n - 1].result = levels[n - 1].base;
    // Tests before decrementing, so the unsigned b ends at 0 without wrapping; a single level
    // skips the loop.
    for (std::size_t b = n - 1; b-- > 0;) {
        const ImageT2<T>& coarse = levels[b + 1].result;
        ImageT2<T> up = cv::pyrUp(coarse, levels[b].base.view().dims());
        calculator(up, levels[b].diff, b);
        levels[b].result = up;
    }
    return static_cast<int>(n - 1);
}

// The template bodies live in this source, so other pixel types need their own instantiation here.
template struct ImagePyramidLevel<float, float>;
template class ImagePyramid<float, float>;

} // namespace imgt::filter
