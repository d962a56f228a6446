#pragma once
// The ceph soft-tissue stage, last in the fixed chain: in the lateral ceph image the facial soft
// tissue lies in the right part, next to the directly exposed background, and is too dark to read.
// The stage finds the wedge zone between the background and the dense tissue and brightens it with a
// gamma curve whose weight rises towards the background. 12-bit images only.
#include <iosfwd>
#include <string>
#include <vector>

#include "imgt/pointt.h"
#include "preprc/basefilter.h"

namespace vexil::preprc {

class CephStcFilter : public BaseFilter {
public:
    explicit CephStcFilter(LogBase& log);

    // "SoftTissueFilterEnabled", "SoftTissueFilterScale" (gamma), "SoftTissueFilterEdgeThreshold",
    // "SoftTissueFilterMarginLim". Only an enabled stage checks its gamma: outside 1.5 .. 10 it becomes
    // the nearer bound (ERR, 2).
    int loadConfig(SensorDevType type, int prog) override;
    // 0 done, 1 disabled, 3 an exception in the search or the lift, 4 a source that is not 12-bit (ERR,
    // dst untouched), 5 the edges were not found (dst = src). src and dst may be the same image; dst's
    // pixelMax is left as it is.
    int process(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst) const;
    // img inverted (high values = attenuation): 0 found, -1 empty image, -2 too small or limits too low,
    // -3 no right edge, -4 no left edge.
    int findCephWedge(const imgt::ImageT2<unsigned short>& img, unsigned short edgeThreshold,
                      unsigned short marginLimit, imgt::PointT<int>& left, imgt::PointT<int>& right) const;
    // Brightens img (inverted) from column left on, capped at tgtMax; its tables above DEBUG_RESULTS.
    // Always 0.
    int applyCephWedge(imgt::ImageT2<unsigned short>& img, int left, int right, double gamma) const;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string toStr() const override;

    double gamma = 0;
    unsigned short edgeThreshold = 0; // smallest step between pixels 10 columns apart that is an edge
    unsigned short marginLimit = 0;   // inverted value above which a pixel is unexposed margin
};

// The base text, then ", gamma: g, edgeThreshold: e, marginLimit: m".
std::ostream& operator<<(std::ostream& os, const CephStcFilter& f);

} // namespace vexil::preprc
