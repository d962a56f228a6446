#pragma once
// From the calibrated panel image to the one the host receives: the crop to the exposed area the
// X-ray unit reports, the exposure-scaled signal offset and the fixed ceph preprocessing chain; and
// the panel's constants for the exposure-quality value.
#include "preprc/xqvCalculator.h"

namespace imgt {
template <typename T>
class ImageT2;
class Rect;
} // namespace imgt

namespace vexil::sensor::quarn {

class XqvCalculatorQuarn : public vexil::preprc::XqvCalculator {
public:
    int getPixelSizeUm() const override { return 139; }
    double getHighFreqSigma() const override { return 1.0; }
    unsigned short getIdealMedian() const override { return cephOrientationFlag ? 804 : 901; }
    int getNonflatMargin() const override { return 0; }
    unsigned short getHighClip() const override { return 20000; }
};

// Crops src to regionMm (mirrored horizontally; widened to the whole image when it misses less than
// 10 mm of it on each axis) into tgt, subtracts [QUARN] "decrSignal" scaled from 5.12 mAs to mAs and
// runs the chain (the soft-tissue stage only when stfAllowed) with output maximum 4095. 0 done, -1
// the configuration did not load or the chain failed. Throws VhException when src and tgt share their
// pixels; the chain's own exceptions pass.
int preprocessImage(const imgt::ImageT2<unsigned short>& src, double mAs, const imgt::Rect& regionMm,
                    bool stfAllowed, imgt::ImageT2<unsigned short>& tgt);

} // namespace vexil::sensor::quarn
