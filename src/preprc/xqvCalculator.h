#pragma once
// The device side of the exposure-quality value: a calculator supplies the detector's constants
// (pixel size, noise sigma, ideal median per program, non-flat margin, high clip) and runs the
// calculation over the caller's regions; the result keeps every value, the chosen one and a text.
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "preprc/xqv.h"

namespace vexil::preprc {

struct XqvResult {
    int xqv = -1;   // -1 = failed
    int index = -1; // the chosen entry of xqvs; -1 = none
    std::vector<Xqv> xqvs;
    std::string info;

    // The first entry of the lowest value wins.
    void solveMinima();
    void makeInfo(const std::vector<imgt::Rect>& rois);
    // "XQV: <xqv>, prog: <prog> (<kv>,<ma>), div: <div>, median: <m>, median*div: <m*div>, <info>", or
    // "Failed to calculate XQV." without a chosen entry.
    std::string toStr(int prog, double kv, double ma, double div) const;
    // Multiplies the image under each entry's flat mask by the mask: pixels not counted become 0.
    void applyMasksTo(imgt::ImageT2<unsigned short>& img) const;
};

class XqvCalculator {
public:
    XqvCalculator();
    virtual ~XqvCalculator();

    virtual int getPixelSizeUm() const = 0;
    virtual double getHighFreqSigma() const = 0;
    virtual unsigned short getIdealMedian() const = 0;
    virtual int getNonflatMargin() const = 0;
    virtual unsigned short getHighClip() const = 0;

    // config and mode from the constants and the inputs bin and prog.
    void init();
    // Runs init, then one value per roi (mode 0, the lowest chosen) or one over all rois (mode 1).
    // No rois: an ERR record and a failed result. Errors of the calculation pass through as exceptions.
    //
    // The image's pixel size is set to getPixelSizeUm() on purpose: the image is shared, not copied,
    // so the caller's image (and every image on its pixel block) carries that pixel size afterwards.
    XqvResult calculate(const imgt::ImageT2<unsigned short>& img);
    // A table value for binning 3, scaled to this binning's pixel area and divided by div:
    // round(bin^2 / 9 * v / div), held in 0..65535.
    unsigned short convertBin3toOwnBin(double v) const;

    int mode = 0; // 0: one value per roi, the lowest wins; 1: one value over all rois
    int bin = 0;
    double div = 0; // divisor the caller applied to the image values
    int prog = 0;
    bool cephOrientationFlag = false; // selects the lower ideal median of program 110
    Xqv::Config config;
    std::vector<imgt::Rect> rois;
};

// round(v) after holding v in [0, 65535]; NaN gives 65535.
unsigned short roundToU16(double v);

} // namespace vexil::preprc
