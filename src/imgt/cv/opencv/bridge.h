#pragma once
// Option types of the OpenCV bridge (namespace imgt::cv), free of OpenCV headers
// so that callers of the bridge need not see them.

namespace imgt::cv {

// Border rule of the derivative filters. Only the default (OpenCV's reflect-101)
// is defined; any other value reaches OpenCV as -1, which it rejects.
enum BorderType : int {
    BT_DEFAULT = 0,
};

// How findEdges on a region combines the x and y derivatives a and b.
enum FindEdgesOpt : int {
    FEO_EUCLID = 0,   // sqrt(a^2 + b^2)
    FEO_MEAN_ABS = 1, // (|a| + |b|) / 2
};

// Resampling method of resize; the same numbers as OpenCV's codes. Any other
// value reaches OpenCV as -1, which it rejects.
enum Interpolation : int {
    INTERP_NEAREST = 0,
    INTERP_LINEAR = 1,
    INTERP_CUBIC = 2,
    INTERP_AREA = 3,
    INTERP_LANCZOS4 = 4,
};

// Border rule of makeBorders; the same numbers as OpenCV's border types. Any
// other value reaches OpenCV as -1.
enum BorderKind : int {
    BK_CONSTANT = 0,
    BK_REPLICATE = 1,
    BK_REFLECT = 2,
    BK_WRAP = 3,
    BK_REFLECT_101 = 4,
    BK_TRANSPARENT = 5,
    BK_ISOLATED = 16,
};

} // namespace imgt::cv
