#pragma once
// The ceph soft-tissue filter ("Ceph STF") of 12-bit cephalometric images: finds the wedge zone near
// the image's right side and lifts the soft tissue there towards a gamma curve (cephWedge.h). Works
// on the whole view, ignoring the roi and the mask.
#include <iosfwd>
#include <string>
#include <vector>

#include "imgt/pointt.h"
#include "preprc2/config.h"
#include "preprc2/filter.h"

namespace vexil::preprc2 {

class CephStcFilter : public Filter {
public:
    explicit CephStcFilter(LogBase* log);
    ~CephStcFilter() override;

    // Enable flag, debug level, gamma and the two limits; not validated.
    void initWith(const CephStfConfig& config);
    // Filter's rules, then, when enabled, a gamma outside 1.5 .. 10 becomes the nearer bound (ERR);
    // false when it was corrected.
    bool validateConfig() override;
    // 0 lifted, 3 disabled, 5 an exception in the search or the lift, 6 pixel bitness not 12 (ERR,
    // untouched), 7 the wedge was not found (ERR, the image ends as it entered).
    ErrC process(MaskedImage<unsigned short>& img) const override;
    // img inverted: 0 found, -1 empty image, -2 too small or limits too low, -3 no right edge, -4 no
    // left edge.
    int findCephWedge(const imgt::ImageT2<unsigned short>& img, unsigned short edgeLim, unsigned short marginLim,
                      imgt::PointT<int>& left, imgt::PointT<int>& right) const;
    // Lifts img (inverted) from column x0 on, capped at the target maximum; its tables above debug
    // level 2, its "_stf_wedge" dump above 1. Always 0.
    int applyCephWedge(imgt::ImageT2<unsigned short>& img, int x0, int x1, double gamma) const;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    std::string toStr() const override;
    // The base text, then ", gamma: g, edgeThreshold: e, marginLimit: m".
    void streamInsert(std::ostream& os) const override;

    double gamma = 0;
    unsigned short edgeThreshold = 0;
    unsigned short marginLimit = 0;
};

} // namespace vexil::preprc2
