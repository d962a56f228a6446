#pragma once
// Exposure-quality calculators of the layer-stack sensor: its constants and one ideal-median table
// by program per unit chassis, and the builder that picks one for a chassis.
#include "preprc/xqvCalculator.h"
#include "utils/guarded.h"
#include "xray/orvex/imagingConfig.h"

namespace vexil::sensor::hovland {

class XqvCalculatorHovland : public vexil::preprc::XqvCalculator {
public:
    int getPixelSizeUm() const override { return 138; }
    double getHighFreqSigma() const override { return 2.0; }
    int getNonflatMargin() const override { return 60; }
    unsigned short getHighClip() const override { return 65535; }
};

// Each: the table value for prog divided by div, held in 0..65535 and rounded.
class XqvCalculatorHovlandOrvexTop : public XqvCalculatorHovland {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorHovlandOrvexCor : public XqvCalculatorHovland {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorHovlandOrvex3D : public XqvCalculatorHovland {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorHovlandBuilder {
public:
    // Chassis 2 Top, 1 and 3 Cor, 0 3D; others throw VhException "Unexpected chasis type: %d.".
    static Sptr<XqvCalculatorHovland> build(vexil::xray::orvex::ChassisKind chassis);
};

} // namespace vexil::sensor::hovland
