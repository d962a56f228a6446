#pragma once
// The Gauss filter: smooths narrow strips of the image, the seams between separately processed
// exposure regions. Later strips see the results of earlier ones.
#include <iosfwd>
#include <string>
#include <vector>

#include "imgt/rect.h"
#include "preprc2/filter.h"

namespace vexil::preprc2 {

class GaussFilter : public Filter {
public:
    explicit GaussFilter(LogBase* log);

    // True only with strips to smooth.
    bool validateConfig() override;
    // 0 done, 3 disabled. Each strip with pixels: sigma 2, 5 x 5 kernel; the pixel maximum stays.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    void streamInsert(std::ostream& os) const override;

    void pushBackRoi(const imgt::Rect& r);

    std::vector<imgt::Rect> rois;
};

} // namespace vexil::preprc2
