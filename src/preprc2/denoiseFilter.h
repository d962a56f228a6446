#pragma once
// Edge-preserving denoising: the guided filter with the image as its own guide, its regularisation
// scaled with the square of the image's mean, so that the edge sensitivity follows the brightness.
#include <string>
#include <vector>

#include "preprc2/config.h"
#include "preprc2/filter.h"

namespace vexil::preprc2 {

class GuidedFilter : public Filter {
public:
    explicit GuidedFilter(LogBase* log);
    ~GuidedFilter() override;

    // Enable flag, debug level, radius and regularisation; does not validate.
    virtual void initWith(const GuidedConfig& config);
    // Clamps the debug level; false (with a WARN) unless radius and regularization are above 0.
    bool validateConfig() override;
    // Whole view, roi and mask ignored. ERRC_DONE; ERRC_NO_PIXELS for an empty view (after the
    // source dump at debug level 2); ERRC_DISABLED when disabled, and also (WARN, image unchanged)
    // when the radius is not above 0 or the regularisation times the squared mean is not, where the
    // filter would divide by zero in flat areas.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    // The base text, then ", Config: Radius: r, regularization: e".
    void streamInsert(std::ostream& os) const override;

    int radius = 0;            // the local means use (2 radius + 1)-sized Gaussian kernels
    double regularization = 0; // epsilon = mean^2 * regularization
};

} // namespace vexil::preprc2
