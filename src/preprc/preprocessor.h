#pragma once
// The fixed preprocessing chain of the ceph flat panel: autolevel, logarithm, DICE and S-curve, a plain
// linear scaling when none of those four is on, and last the ceph soft-tissue stage. Every stage but
// the last enabled one of the four writes the full 16-bit range; the last writes 0 .. tgtMax.
//
//   Preprocessor p(log);
//   if (p.loadConfig(DEVTYPE_QUARN, -1) != 0) ...   // the panel gives the image up
//   p.isStfEnabled(wanted);
//   p.tgtMax(4095);                                 // after loadConfig: it reads the enabled flags
//   p.process(tasks, img, img);
#include <iosfwd>
#include <string>
#include <vector>

#include "preprc/autolevfilter.h"
#include "preprc/basefilter.h"
#include "preprc/cephStf.h"
#include "preprc/dice1Filter.h"
#include "preprc/logfilter.h"
#include "preprc/scurvefilter.h"

namespace vexil::preprc {

// The jobs of one run.
struct TaskRois {
    std::vector<ScurveTask> scurve;
    std::vector<DiceTask> dice;
};

class Preprocessor : public BaseFilter {
public:
    // Stages and chain log to the process log.
    Preprocessor();
    explicit Preprocessor(LogBase& log);

    // Loads every stage (log, autolevel, S-curve, DICE, soft tissue); [QUARN] "Dice2Enabled" then turns
    // the log, S-curve and DICE stages on and the autolevel stage off, whatever the device type. 0, or
    // 2 when any stage replaced a value or fell back to a default.
    int loadConfig(SensorDevType type, int prog) override;
    // The chain's output maximum and from it each enabled stage's. Throws VhException when the
    // soft-tissue stage is on and max exceeds 4095.
    void tgtMax(unsigned short max) override;
    using BaseFilter::tgtMax;
    // 0 the chain ran, 1 disabled, 4 a source outside 8 .. 16 bits (ERR, dst untouched). The stages'
    // results are logged by the stages and not looked at; their exceptions pass.
    int process(const TaskRois& tasks, const imgt::ImageT2<unsigned short>& src,
                imgt::ImageT2<unsigned short>& dst) const;

    bool isLogEnabled() const { return m_logf.isEnabled(); }
    bool isScurveEnabled() const { return m_scurve.isEnabled(); }
    bool isDiceEnabled() const { return m_dice.isEnabled(); }
    bool isStfEnabled() const { return m_stf.isEnabled(); }
    // Switches the soft-tissue stage after loadConfig.
    void isStfEnabled(bool on) { m_stf.isEnabled(on); }
    // The program number kept in the DICE stage.
    void hovlandProg(int prog) { m_dice.program(prog); }
    int hovlandProg() const { return m_dice.program(); }
    bool isPlainScaling() const { return m_plainScaling; }

    // Set on the chain and on all five stages.
    void dumpTag(const char* tag) override;
    using BaseFilter::dumpTag;
    void frameIdx(int idx) override;
    using BaseFilter::frameIdx;
    void tempFileTimeStamp(const char* stamp) override;
    using BaseFilter::tempFileTimeStamp;

    // The endings of the log, autolevel, S-curve, DICE and soft-tissue stages, in that order.
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string toStr() const override;

    const LogFilter& logStage() const { return m_logf; }
    const AutolevFilter& autolevStage() const { return m_autolev; }
    const ScurveFilter& scurveStage() const { return m_scurve; }
    const DiceFilter1& diceStage() const { return m_dice; }
    const CephStcFilter& stfStage() const { return m_stf; }

private:
    LogFilter m_logf;
    AutolevFilter m_autolev;
    ScurveFilter m_scurve;
    DiceFilter1 m_dice;
    bool m_plainScaling = false;
    CephStcFilter m_stf;
};

// "Autolevel conf: ...\nLog conf: ...\nDice conf: ...\nScurve conf: ...\nStf conf: ...\n"
std::ostream& operator<<(std::ostream& os, const Preprocessor& p);

} // namespace vexil::preprc
