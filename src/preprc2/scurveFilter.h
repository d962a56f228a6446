#pragma once
// The S-curve filter: maps a 16-bit image to its display range through one 65536-entry table per
// call. The configured curve is scaled to the image maximum and the target maximum, then shifted
// along the input until the statistics of the analysed regions meet the configured bounds; an
// optional gamma step follows. The search works on histograms, never on pixels, so each iteration
// costs O(65536) whatever the image size.
#include <string>
#include <vector>

#include "imgt/finders.h"
#include "imgt/histogram.h"
#include "imgt/lut.h"
#include "imgt/rect.h"
#include "preprc2/filter.h"
#include "preprc2/filterConfig.h"
#include "preprc2/scurve.h"
#include "utils/guarded.h"

namespace vexil::preprc2 {

// What one run works on.
struct ScurveTask {
    // A further output: the pixels of roi (in the processed image) mapped into image at (0, 0).
    struct ExtraTask {
        imgt::Rect roi;
        Sptr<imgt::ImageT2<unsigned short>> image;
    };

    std::vector<imgt::Rect> srcRoi;     // regions whose histogram defines the table
    std::vector<imgt::Rect> analyzeRoi; // further histogram regions, used first
    std::vector<imgt::Rect> tgtRoi;     // regions mapped in place
    std::vector<ExtraTask> extraTasks;
};

// One step of the exact shift search: d is the steered value minus its target, step the search state
// (0 at the start and once finished). Within precision the search ends; the first move goes stepSize
// towards the target; a rising search that passed the target goes back by half its step, a falling
// one ends there. Returns the next shift.
int exactShiftStep(int d, int precision, int stepSize, int shift, int& step);

class ScurveFilter : public Filter {
public:
    explicit ScurveFilter(LogBase* log);

    // Takes every setting and the curve; a curve that cannot be loaded (errc other than 0 and 4) is
    // replaced by the built-in linear curve, and 0 returned.
    ErrC initWith(const ScurveConfig& config);
    // Clip fractions outside (0, 1) are disabled (-1); true when the curve has points.
    bool validateConfig() override;
    // 0 done, 3 disabled, 7 no table could be defined (image and extra images untouched).
    ErrC process(MaskedImage<unsigned short>& img) const override;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    void streamInsert(std::ostream& os) const override;

    void setTask(const ScurveTask& task);
    ScurveTask& getTask();
    const ScurveTask& getTask() const;
    void addExtraTask(const imgt::Rect& roi, Sptr<imgt::ImageT2<unsigned short>> image);

    bool isLutSavingEnabled() const;
    void defineScurveRoi(const imgt::ImageT2<unsigned short>& img, const imgt::Rect& roi, imgt::Rect& out) const;
    // round(v * tgtMax / 65535).
    unsigned short scale16bitToTgtMax(unsigned short v) const;
    imgt::Bounds<unsigned short> scale16bitToTgtMax(const imgt::Bounds<unsigned short>& b) const;

    // The steps of process.
    imgt::LutT<unsigned short> makeStaticCurveLut(const imgt::ImageT2<unsigned short>& img,
                                                  const std::vector<imgt::Rect>& rois,
                                                  imgt::HistogramT<unsigned short>& roiHist,
                                                  imgt::HistogramT<unsigned short>& mappedHist) const;
    int makeScaledCurveAndLut(const Scurve& curve, int inMax, Scurve& scaled, imgt::LutT<unsigned short>& lut) const;
    void makeHistogramFromRois(const imgt::ImageT2<unsigned short>& img, const std::vector<imgt::Rect>& rois,
                               imgt::HistogramT<unsigned short>& hist) const;
    int calcInitialLutShift(const imgt::HistogramT<unsigned short>& hist, const imgt::LutT<unsigned short>& lut,
                            const Scurve& scaled) const;
    int calcFineTunedLutShift(imgt::HistogramT<unsigned short> hist, const imgt::LutT<unsigned short>& base,
                              const Scurve& scaled, int shift, imgt::LutT<unsigned short>& shifted,
                              imgt::HistogramT<unsigned short>& mapped) const;
    // Exact search on one clip side: step doubles as the search state (0 = finished or first call).
    // Throws VhException "Invalid config." outside exact mode.
    int checkExactLutShift(int lo, int hi, int shift, int& step) const;
    int checkApproxLutShift(int lo, int hi, int shift, bool& tooL, bool& tooR) const;
    void applyGammaToLutWhiteClipOff(const imgt::HistogramT<unsigned short>& hist,
                                     imgt::LutT<unsigned short>& lut) const;
    void saveSrcRoisIfEnabled(const imgt::ImageT2<unsigned short>& img, const std::vector<imgt::Rect>& rois) const;

    // Alternative builders, not used by process.
    imgt::LutT<unsigned short> makeHybridCurveLut(const imgt::ImageT2<unsigned short>& img,
                                                  const std::vector<imgt::Rect>& rois) const;
    void applyGammaToLutOrig(const imgt::HistogramT<unsigned short>& hist, imgt::LutT<unsigned short>& lut) const;

    // Diagnostic tables of the last table definition.
    const std::vector<ScurveLut>& getLuts() const { return m_luts; }

    unsigned short clipPrecision;
    double clipLow;
    double clipHigh;
    imgt::Bounds<unsigned short> clipLow16;
    imgt::Bounds<unsigned short> clipHigh16;
    int lutShiftLeft;
    int lutShiftRight;
    int maxIterCount;
    double gamma;
    double gammaBlackClip;
    int curveIdx;
    Scurve curve;

private:
    void writeInitialLutTable(const Scurve& scaled, const imgt::LutT<unsigned short>& lut) const;
    void addLut(const imgt::LutT<unsigned short>& lut, int shift, int lo, int hi, const char* name) const;

    ScurveTask m_task;
    // Rewritten by every table definition although process is const: one filter object runs on
    // one thread at a time.
    mutable std::vector<ScurveLut> m_luts;
};

} // namespace vexil::preprc2
