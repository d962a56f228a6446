#pragma once
// Template matching of float toolkit images through OpenCV.
#include "imgt/imageT2.h"
#include "imgt/pointDelta.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

namespace imgt::cv {

// Score of matchTemplate; the same numbers as OpenCV's method codes. Any other value
// reaches OpenCV as -1, which it rejects.
enum MatchMethod : int {
    MM_SQDIFF = 0,
    MM_SQDIFF_NORMED = 1,
    MM_CCORR = 2,
    MM_CCORR_NORMED = 3,
    MM_CCOEFF = 4,
    MM_CCOEFF_NORMED = 5,
};

// Scores region of the template at every top-left position of range.deltaBox() in
// the image. Result cell (i, j) is the position (x + dXmin + i, y + dYmin + j).
// Without pos the result becomes the nX x nY map; with pos the map is written at pos
// into the result, whose other pixels keep their values. Raises, before anything
// changes: "Img does not contain template in all requested positions", "Required
// result does not fit to target image.", and "srcdata == tgtdata" for a result that
// would overwrite the pixels it is computed from.
void matchTemplate(const ImageT2<float>& img, const ImageT2<float>& templ, ImageT2<float>& result,
                   const Rect& region, const PointDelta& range, MatchMethod method,
                   const PointT<int>* pos = nullptr);

// matchTemplate for a range that reaches above the image's top: positions where c
// template rows would stick out are scored with the template cut by those rows, in
// chunks of chunkHeight result rows (exact for each chunk's first row; 1 makes every
// row exact; 0 or less cuts every row by c). Returns c (0 when nothing sticks out).
// Raises "Empty img or invalid tmpl moving center pos." and "Template required to be
// slided out from image." before anything changes.
int matchTemplateTopShort(const ImageT2<float>& img, const ImageT2<float>& templ, ImageT2<float>& result,
                          const Rect& region, const PointDelta& range, MatchMethod method, int chunkHeight);

} // namespace imgt::cv
