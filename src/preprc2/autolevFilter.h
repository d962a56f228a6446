#pragma once
// Auto-levels: stretches the values between a white and a black point found by percentile
// clipping of the histogram, bends the result with a gamma curve anchored at the black end and maps
// it onto the target maximum. Low values are the white end of the image, high values the black end.
//
// For a pixel p, white point w, black point k and t = (p - w) / (k - w) clipped to [0, 1]:
// result = tgtMax * (1 - (1 - t)^(1 / gamma)). A whole image without mask gets there by inverting,
// scaling and inverting back every value (as one table); a region or a mask through a table of the
// curve itself.
#include <string>
#include <vector>

#include "imgt/finders.h"
#include "preprc2/config.h"
#include "preprc2/filter.h"

namespace vexil::preprc2 {

// The ranges of a whole-view autolevel run.
struct AutolevelRanges {
    imgt::MinMax<unsigned short> src;     // of the image as it came
    imgt::MinMax<unsigned short> stretch; // black and white points in the inverted image
};

// The whole-view autolevel in place: inverts the view about its largest value (about its pixel maximum
// when black is off), takes the black and white points from the inverted histogram (black from the
// low end, white from the high end; -1 = no clip at that end: 0, or the largest inverted value plus the
// source minimum), scales them onto 0 .. tgtMax with gamma and inverts back. A stretch whose points
// cross throws imgt::Exception.
AutolevelRanges autolevelWholeView(imgt::ImageT2<unsigned short>& img, double white, double black,
                                   unsigned short tgtMax, double gamma);

class AutolevFilter : public Filter {
public:
    explicit AutolevFilter(LogBase* log);
    ~AutolevFilter() override;

    // Enable flag, debug level, the clips (percent, stored as fractions) and gamma; then
    // validateConfig, whose result it returns.
    bool initWith(const AutolevConfig& config);
    // Clips above 10.0001 % are cut to it, negative ones to 0 (ERR each); a clip of 0 is then
    // disabled (-1). False when a value had to be cut.
    bool validateConfig() override;
    // ERRC_DONE, ERRC_NO_PIXELS for an empty view, ERRC_DISABLED. A histogram that cannot give the
    // clip points (a mask without any pixel of 1) throws std::runtime_error.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    // The roi (and the mask's pixels of 1) through one table; the pixels outside the roi stay.
    ErrC processMasked(MaskedImage<unsigned short>& img) const;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    // The base text, then ", Config: gamma: g, clipLow (white): w, clipHigh (black): b".
    void streamInsert(std::ostream& os) const override;

    double clipLow = 0;  // white clip fraction; -1 = disabled
    double clipHigh = 0; // black clip fraction; -1 = disabled
    double gamma = 0;    // 1 (within 1e-10) = linear

private:
    // The closing record, the result dump and the new pixel maximum of a mapped image.
    ErrC finish(imgt::ImageT2<unsigned short>& img, int blackPoint, int whitePoint) const;
};

} // namespace vexil::preprc2
