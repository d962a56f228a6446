#pragma once
// A horizontal cross-fade of two source images written into a region of the queue's image: the
// left source dominates at the region's left edge, the right source at its right edge, the weights
// changing linearly across the width and the same for every row. Used on the seam between two
// image parts that were treated differently; it has no configuration.
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "preprc2/filter.h"
#include "utils/guarded.h"

namespace vexil::preprc2 {

class BlenderFilter : public Filter {
public:
    explicit BlenderFilter(LogBase* log);
    ~BlenderFilter() override;

    // The sources' common area, placed at the target position and cut to the image's roi, is
    // blended; the mask is ignored. ERRC_DONE, ERRC_NO_PIXELS for an empty view, ERRC_DISABLED, or
    // ERRC_ROI_OUTSIDE (ERR logged, image unchanged) when a source or the image does not hold the
    // region. A source not set counts as an empty image.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    // The base text, then ", sizeL: w, h, sizeR: w, h, tgtPos: x, y".
    void streamInsert(std::ostream& os) const override;

    virtual void setSourceImages(Sptr<imgt::ImageT2<unsigned short>> left, Sptr<imgt::ImageT2<unsigned short>> right);
    // Where the sources' top-left corner lies in the queue image's view.
    virtual void setTargetPos(const imgt::PointT<int>& pos);

private:
    Sptr<imgt::ImageT2<unsigned short>> m_srcL;
    Sptr<imgt::ImageT2<unsigned short>> m_srcR;
    imgt::PointT<int> m_tgtPos;
};

// n values from + (i + 1) (to - from) / (n + 1): the ramp between from and to without its ends.
std::vector<double> getLinearRange(double from, double to, std::size_t n);

} // namespace vexil::preprc2
