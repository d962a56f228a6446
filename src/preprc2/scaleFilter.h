#pragma once
// The scale filter: maps the image linearly onto 0 .. target maximum, from a fixed source range,
// from the measured minimum and maximum of the region, or by target maximum / pixel maximum.
#include <iosfwd>
#include <string>
#include <vector>

#include "preprc2/filter.h"
#include "preprc2/filterConfig.h"

namespace vexil::preprc2 {

class ScaleFilter : public Filter {
public:
    explicit ScaleFilter(LogBase* log);

    virtual void initWith(const ScaleConfig& config);
    // 0 done, 1 no pixels, 3 disabled, 7 detectMinMax found no masked pixel (ERR, image untouched).
    // A range srcMin > srcMax throws std::invalid_argument. The pixel maximum becomes the target
    // maximum (also when a constant image with pixel maximum 0 could not be scaled).
    ErrC process(MaskedImage<unsigned short>& img) const override;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    void streamInsert(std::ostream& os) const override;

    unsigned short srcMin = 0;
    unsigned short srcMax = 0;
    bool detectMinMax = false;
};

} // namespace vexil::preprc2
