#pragma once
// Exposure-quality calculators of the two line-scan CCD sensor generations (Zyrex3: 33 um pixels,
// binning 1..4; Zyrex4: 48 um pixels, binning 1..3) per unit family, and the builder that picks one.
#include "preprc/xqvCalculator.h"
#include "utils/guarded.h"

namespace vexil::preprc {

class XqvCalculatorZyrex3 : public XqvCalculator {
public:
    // 33 * bin; VhException "Invalid bin: %d." outside 1..4.
    int getPixelSizeUm() const override;
    double getHighFreqSigma() const override;
    // 6 mm in pixels.
    int getNonflatMargin() const override;
    unsigned short getHighClip() const override;
};

class XqvCalculatorZyrex4 : public XqvCalculator {
public:
    // 48 * bin; VhException "Invalid bin: %d." outside 1..3.
    int getPixelSizeUm() const override;
    double getHighFreqSigma() const override;
    int getNonflatMargin() const override;
    unsigned short getHighClip() const override;
};

class XqvCalculatorZyrex3Orvex3dOldGui : public XqvCalculatorZyrex3 {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorZyrex3OrvexCorOldGui : public XqvCalculatorZyrex3 {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorZyrex3Kestra : public XqvCalculatorZyrex3 {
public:
    // The Kestra table (96 um pixels) scaled to this pixel area and sensitivity, divided by div.
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorZyrex4Orvex3dOldGui : public XqvCalculatorZyrex4 {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorZyrex4Orvex3dNewGui : public XqvCalculatorZyrex4 {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorZyrex4OrvexCorOldGui : public XqvCalculatorZyrex4 {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorZyrex4OrvexCorNewGui : public XqvCalculatorZyrex4 {
public:
    unsigned short getIdealMedian() const override;
};

class XqvCalculatorZyrex4Kestra : public XqvCalculatorZyrex4 {
public:
    // The Kestra table as it is, whatever the binning and divisor.
    unsigned short getIdealMedian() const override;
    static unsigned short idealMedian(int prog);
};

class XqvCalculatorZyrexBuilder {
public:
    // devid: unit family (0, 1, 2); chassis of family 1 (0 3D, 1 and 3 Cor, 2 refused); a sensor
    // type above 10 is the Zyrex3 generation. Throws VhException for a refused combination.
    static Sptr<XqvCalculator> build(int devid, int chassis, bool newGui, int sensorType);
};

} // namespace vexil::preprc
