#pragma once
// Settings interfaces of the logarithm, median, scale, Gauss and S-curve filters, and the factory
// through which the queue builders get every filter's configuration.
#include <utility>

#include "imgt/finders.h"
#include "preprc2/config.h"
#include "preprc2/filter.h"
#include "preprc2/scurve.h"
#include "utils/guarded.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc2 {

class Dice1Config;
class Dice2Config;

class LogConfig : public Config {
public:
    // Added to every input value of the logarithm.
    virtual unsigned short getShift() const = 0;
    virtual void setShift(unsigned short shift) = 0;
};

class MedianConfig : public Config {
public:
    virtual int getRadius() const = 0;
};

// A fixed scaling step: enabled, debug level 0, source range srcMin..srcMax or, with detectMinMax,
// the range measured in the image.
class ScaleConfig : public Config {
public:
    ScaleConfig() = default;
    ScaleConfig(unsigned short min, unsigned short max, bool detect) : srcMin(min), srcMax(max), detectMinMax(detect)
    {
    }

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    // (srcMin, srcMax)
    virtual std::pair<double, double> getSrcRange() const;

    unsigned short srcMin = 0;
    unsigned short srcMax = 0;
    bool detectMinMax = false;
};

class GaussConfig : public Config {
public:
    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
};

// Values on the 16-bit scale; the filter converts them to its target maximum.
class ScurveConfig : public Config {
public:
    virtual void setMaxIterCountDefault(int n) = 0;
    virtual int getSelectedCurveIdx() const = 0;
    // Gamma of the optional gamma step; 0 switches it off.
    virtual double getGamma() const = 0;
    virtual double getGammaBlackClip() const = 0;
    virtual unsigned short getClipPrecision16() const = 0;
    virtual imgt::Bounds<unsigned short> getClipLow16() const = 0;
    virtual imgt::Bounds<unsigned short> getClipHigh16() const = 0;
    // Fractions (low from the dark end, high from the bright end).
    virtual LowHigh<double> getClipPercent() const = 0;
    virtual unsigned short getLutShiftStepDec() const = 0;
    virtual unsigned short getLutShiftStepInc() const = 0;
    virtual int getMaxIterCount() const = 0;
    // The selected curve; errc 0, or ERRC_CURVE_DEFAULTED with getCurveDefault(), or ERRC_CURVE_IDX
    // with an empty curve. Messages go to log (null: discarded).
    virtual Scurve getCurve(ErrC& errc, LogBase* log) const = 0;
    virtual Scurve getCurveDefault() const = 0;
};

// Every getter returns a new object that only the caller holds, so a builder may change it.
class FilterConfigFactory {
public:
    virtual ~FilterConfigFactory();
    virtual Sptr<MedianConfig> getMedianConfig() const = 0;
    virtual Sptr<AutolevConfig> getAutolevConfig() const = 0;
    virtual Sptr<AutolevConfig> getAutolevDiceConfig() const = 0;
    virtual Sptr<LogConfig> getLogConfig() const = 0;
    virtual Sptr<Dice1Config> getDice1Config() const = 0;
    virtual Sptr<Dice2Config> getDice2Config() const = 0;
    virtual Sptr<ScurveConfig> getScurveConfig() const = 0;
    virtual Sptr<GuidedConfig> getGuidedConfig() const = 0;
    virtual Sptr<ScaleConfig> getScaleConfig() const = 0;
};

} // namespace vexil::preprc2
