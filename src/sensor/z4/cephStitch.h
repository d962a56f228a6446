#pragma once
// The simple join of the ceph line sensor's two halves: the upper CCD pair above the split row,
// the lower pair below it, seeing dy rows twice and shifted dx columns against the upper one.
// No correlation or warping (that is imgt::ceph::CephStitcher).
namespace imgt {
template <typename T>
class ImageT2;
class Rect;
} // namespace imgt

namespace vexil::sensor::z4 {

// Usable half areas, the overlap taken off both. 0; -1 impossible arguments; -2 / -3 the upper /
// lower area not inside the image.
int cephCalcAreas(const imgt::ImageT2<unsigned short>& img, int dx, int dy, int split, imgt::Rect& upper,
                  imgt::Rect& lower);
// The half areas and the bands (bandH rows, made even) on both sides of the seam, cut to roi's
// columns. 0, or -1 .. -6.
int cephCalcAreasBB(const imgt::ImageT2<unsigned short>& img, int dx, int dy, int split, int bandH,
                    const imgt::Rect& roi, imgt::Rect& upper, imgt::Rect& lower, imgt::Rect& upperBand,
                    imgt::Rect& lowerBand);
// Scales the top rows of the lower half, column by column, to the upper half's brightness at the
// seam, fading to unchanged further down. 0, or -1 when the areas cannot be computed.
int cephBrightnessBalance(imgt::ImageT2<unsigned short>& img, int bin, int dx, int dy, int split,
                          const imgt::Rect& roi);
// Joins the halves in place (cropped to their common columns, or with showAll every column of
// both) and rewrites expRect and imgRect for the joined image. 0, or -1 .. -6 for bad arguments.
int cephstitch(imgt::ImageT2<unsigned short>& img, imgt::Rect& expRect, imgt::Rect& imgRect, int bin, int dx, int dy,
               int split, bool showAll);
// Joins the halves of src into a new image dx + W wide. 0; -1 areas; -4 brightness balance.
int cephstitchFull(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst, int bin, int dx,
                   int dy, int split, int* seamRow);

} // namespace vexil::sensor::z4
