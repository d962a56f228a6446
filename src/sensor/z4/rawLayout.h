#pragma once
// Row layout of a raw line-sensor column (see imgStream.h): the default image rows, the 12-bit
// preview column and the largest raw value per binning.

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::sensor::z4 {

// Row state bits: not an image row, and the first rows of the band around a CCD boundary.
enum RowState : int {
    ROWSTATE_NOT_IMAGE = 1,
    ROWSTATE_BOUNDARY = 4,
};

// Default row states of the n rows of a raw column (two CCDs for pan, four for ceph, ccdH rows
// each); imageRows (optional) gets the image rows ascending, rowMap (optional, n entries) each
// row's place among them (0 for the others), count their number. Always 0; a null states array
// writes nothing and counts 0.
int setDefaultRowstates(int* states, int* imageRows, int* rowMap, int n, bool pan, int bin, int ccdH, int& count);

// Raw column srcCol as a preview column, non-image rows between the CCDs dropped, values scaled by
// the CCD's value shift and cut to 12 bits. Pan rows and the upper ceph pair go to preview column
// srcCol resp. dstCol, the lower ceph pair to srcCol - 210. 0; -2 for srcCol outside raw; -3 when
// a column to be written lies outside preview.
int copyPreviewColBasic(const imgt::ImageT2<unsigned short>& raw, imgt::ImageT2<unsigned short>& preview,
                        int srcCol, int dstCol, int bin, int gap, bool ceph);

// 16383 * bin^2 for bin 1 .. 4, else 0.
int getSensorMax(int bin);

} // namespace vexil::sensor::z4
