#pragma once
// What the ceph stitcher is told about the two detector halves of a line-sensor image.
#include "imgt/rect.h"

namespace imgt::ceph {

// Which half is warped onto the other, unchanged one.
enum WarpConfig : unsigned char {
    WarpUp = 0, // the upper half follows the lower
    WarpDn = 1, // the lower half follows the upper
};

struct StitchConf {
    Rect cropRect;          // part of the source to keep; the stitched image is cut to it
    int columnOffset = 0;   // columns the lower half lies right of the upper
    int overlapRows = 0;    // rows both halves see
    int splitRow = 0;       // first source row of the lower half
    int overlapMargin = 0;  // columns left out at each end of the overlap band
    int maxStretchUm = 0;   // largest column shift a sample keeps; 0 or less: unrestricted
    bool showAll = false;   // keep both halves' full width instead of their common columns
    bool markMappings = false;
    bool noBrightnessBalance = false;
    WarpConfig warpConfig = WarpUp;

    // Whether cutting to the common columns leaves any.
    bool validate() const { return showAll || columnOffset < cropRect.w(); }
};

} // namespace imgt::ceph
