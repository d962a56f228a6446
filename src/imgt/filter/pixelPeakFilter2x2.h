#pragma once
// Removes single-pixel spikes of a float image: a pixel far from the mean of the two middle values
// of its 2 x 2 block takes that mean.
#include "imgt/imageT2.h"

namespace imgt::filter {

class PixelPeakFilter2x2 {
public:
    PixelPeakFilter2x2() = default;
    explicit PixelPeakFilter2x2(double t) : threshold(t) {}

    // In place. Every pixel but those of the last column and row is judged against its own block
    // (top-left corner) before any pixel of that block changed; the last column and row are judged
    // against the block to their left or above, which already holds filtered pixels. The view must
    // be at least 2 x 2; smaller views are left alone.
    void apply(ImageT2<float>& img) const;
    // p = m when |p - m| > |m| * threshold, m the mean of the two middle values of the block of img
    // whose top-left corner is (x, y).
    void filterPixel(const ImageT2<float>& img, int x, int y, float& p) const;

    double threshold = 0.0; // relative tolerance
};

} // namespace imgt::filter
