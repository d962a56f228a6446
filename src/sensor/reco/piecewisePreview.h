#pragma once
// The panoramic preview that grows while the reconstruction PC sends it in column segments. Raw
// values stay in a 32-bit accumulator; the 16-bit image shows them 1:1 while every value so far fits
// into 16 bits, and relative to the largest value seen after that. Segments fill from the right: a
// segment with offset o has its left edge at column width - o. Not synchronised: the link keeps it
// in a guarded value.
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/size.h"

namespace vexil::sensor::reco {

class PiecewisePreview {
public:
    PiecewisePreview();

    // Both images re-made at size, all 0.
    void assignSize(const imgt::Size& size);
    // Both images resized, new pixels 0.
    void resizeImage(const imgt::Size& size);
    // Places a segment at its offset, clipped to the preview; a segment that ends up empty only
    // sets colCnt.
    void copyNewSegment(const imgt::ImageT2<int>& segment, int offset);
    // Refreshes image for the segment's roi placed at at; returns the new maxValue. Rescaled values
    // are rounded in single precision.
    int updatePreviewWith(const imgt::ImageT2<int>& segment, const imgt::Rect& roi, const imgt::PointT<int>& at);
    // roi cut to the preview's height (NOTE when cut).
    imgt::Rect getVerticallyLimited(imgt::Rect roi) const;
    // The part of a segment's roi that lands inside the preview at offset.
    imgt::Rect getHorizontallyLimited(imgt::Rect roi, int offset) const;
    // A whole frame, centred horizontally (clipped to the preview), with colCnt from done of total.
    void copyNewFrame(const imgt::ImageT2<unsigned short>& frame, int done, int total);

    int colCnt;   // columns received, counted from the right edge
    int maxValue; // largest segment value so far
    imgt::ImageT2<unsigned short> image;
    imgt::ImageT2<int> accu;
};

} // namespace vexil::sensor::reco
