#pragma once
// The DICE stage: multi-scale contrast enhancement of each task's region, by the first DICE engine
// (on the region's columns over the whole height) or by DICE2, then a rescale of the whole image into
// 0 .. tgtMax when the source's range is larger.
#include <iosfwd>
#include <string>
#include <vector>

#include "imgt/rect.h"
#include "preprc/basefilter.h"
#include "preprc2/dice2Config.h"

namespace vexil::preprc2 {
class DiceFilter1;
}

namespace vexil::preprc {

struct DiceTask {
    imgt::Rect roi; // image coordinates
};

class DiceFilter1 : public BaseFilter {
public:
    explicit DiceFilter1(LogBase& log);

    int loadConfig(SensorDevType type, int prog) override;
    // The first-DICE switch ("LogFilter") and settings, and the section's DICE2 switch; nothing is
    // checked here (the first engine checks its settings itself). Always 0.
    int loadConfig(const char* section);
    // 0 done, 1 disabled. src and dst may be the same image. Exceptions of the engines (a region
    // outside the image for the first one) pass.
    int process(const std::vector<DiceTask>& tasks, const imgt::ImageT2<unsigned short>& src,
                imgt::ImageT2<unsigned short>& dst) const;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string toStr() const override;

    // The final rescale takes the image's own minimum to 0 (else 0 stays 0).
    bool doFinalClip() const { return m_doFinalClip; }
    void doFinalClip(bool on) { m_doFinalClip = on; }
    // The program number its owner keeps here; nothing in the chain reads it.
    int program() const { return m_program; }
    void program(int prog) { m_program = prog; }
    // Switches f on and gives it the six first-DICE settings.
    void convertToDiceConfig(preprc2::DiceFilter1& f) const;

    double factorAboveMM = 0;
    double factor = 0;
    double medianThFactor = 0;
    int usePepperMedian = 0;
    int padSize = 0;
    int adjustOnlyHighValues = 0;
    bool dice1Enabled = false;
    bool dice2Enabled = false;
    // Bound to the stage's section; reads the DICE2 keys whenever asked.
    preprc2::Dice2ConfigIni dice2Config{""};

private:
    void applyDice1(imgt::ImageT2<unsigned short>& img, const imgt::Rect& band) const;
    void applyDice2(imgt::ImageT2<unsigned short>& img, const imgt::Rect& roi) const;
    void rescale(imgt::ImageT2<unsigned short>& img) const;

    int m_program = -1;
    bool m_doFinalClip = false;
};

// The base text, then the DICE2 strength, clippings and margins when DICE2 is on, else the six
// first-DICE settings.
std::ostream& operator<<(std::ostream& os, const DiceFilter1& f);

// |a - b| <= tolerance.
bool isNear(int a, int b, int tolerance);

} // namespace vexil::preprc
