#pragma once
// Correction of a downloaded panel frame: offset and gain, the dynamic-range limit and the repair of
// bad pixels; and the decoding of the status words the panel writes into its frames' last row.
namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::sensor::quarn {

// out := (raw - offset) * gain per pixel (single-precision product, + 0.5 truncated, held in
// 0..65535), raw's size, pixel size and maximum; then the [QUARN] "dynamicRangeMax" limit
// (limitImageLevel on a copy of bad) and the bad pixels interpolated. bad is never changed. Throws
// VhException "Size mismatch." when offset or gain differ from raw in size; bad must have raw's size.
// [QUARN] "dumpFlatCorrImg" dumps the image before the limit and the interpolation.
void makeCalibratedImage(const imgt::ImageT2<unsigned short>& raw, const imgt::ImageT2<unsigned short>& offset,
                         const imgt::ImageT2<float>& gain, const imgt::ImageT2<unsigned char>& bad,
                         imgt::ImageT2<unsigned short>& out);

// out := (raw - offset) * gain + add per pixel (single precision), truncated and held in 0..65535;
// NaN gives 0. All four of one size (VhException "Size mismatch."); out may be raw.
void applyOffsetAndGain(const imgt::ImageT2<unsigned short>& raw, const imgt::ImageT2<unsigned short>& offset,
                        const imgt::ImageT2<float>& gain, float add, imgt::ImageT2<unsigned short>& out);

// For every good interior pixel at or above limit, row by row: isolated (some opposite pair of
// neighbours both good and below limit) it is marked bad for the interpolation, else it is part of
// a saturated area and set to limit. Earlier changes are seen by later pixels; the border is never
// limited. bad must cover the image (imgt::Exception). Always 0.
int limitImageLevel(imgt::ImageT2<unsigned short>& image, imgt::ImageT2<unsigned char>& bad, unsigned short limit);

// Logs the status words of the image's last row (the first 50 pixels); 0, or -1 (ERR) for an empty
// image or one narrower than 50 pixels.
int printImageStatusPixels(const imgt::ImageT2<unsigned short>& image);

} // namespace vexil::sensor::quarn
