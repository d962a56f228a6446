#pragma once
// The median filter: removes impulse noise over the whole image with a 1, 3 or 5 pixel aperture.
#include <iosfwd>
#include <string>
#include <vector>

#include "preprc2/filter.h"
#include "preprc2/filterConfig.h"

namespace vexil::preprc2 {

class MedianFilter : public Filter {
public:
    explicit MedianFilter(LogBase* log);

    void initWith(const MedianConfig& config);
    // A radius of 3 or more is unsupported: WARN, radius 0 and false.
    bool validateConfig() override;
    // 0 done, 1 no pixels, 3 disabled. Aperture 2 * radius + 1, at most 5; the pixel maximum stays.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    void streamInsert(std::ostream& os) const override;

    int radius = 0;
};

} // namespace vexil::preprc2
