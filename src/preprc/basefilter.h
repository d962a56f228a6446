#pragma once
// The base of the fixed chain's stages (autolevel, logarithm, DICE, S-curve, ceph soft tissue) and the
// ini section rule of their settings.
//
// A stage reads its settings once (loadConfig), gets its output maximum and dump settings from its
// owner and is then only read while it processes, so one configured stage can run on many images one
// after the other. Each stage has its own process signature; all return 0 when done and 1 when
// disabled. Debug dumps go to the images directory; a dump that fails is logged and the stage goes on.
#include <iosfwd>
#include <sstream>
#include <string>
#include <vector>

#include "imgt/imageT2.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc {

enum SensorDevType : int {
    DEVTYPE_WENDA = 0,
    DEVTYPE_ZYREX2 = 1,      // line sensor: pan, bitewing, tomo and ceph programs
    DEVTYPE_ZYREX2_CEPH = 2, // line sensor on the ceph arm; has no section of its own here
    DEVTYPE_DALLOW = 3,
    DEVTYPE_QUARN = 4, // the ceph flat panel, the only device that runs the chain
};

// Stages dump their results above DEBUG_NONE, their sources and intermediate images above
// DEBUG_RESULTS; each stage names the level of its tables.
enum DebugLevel : int {
    DEBUG_NONE = 0,
    DEBUG_RESULTS = 1,
    DEBUG_STEPS = 2,
    DEBUG_TABLES = 3,
};

// The section of a stage's keys: "WENDA", "ZYREX2_P/C/B/T" (type 1 by program), "DALLOW", "QUARN";
// "<unknown devtype>" for type 2 and any other type, so that every key takes its default.
const char* getSectionName(SensorDevType type, int prog);
// 0 panoramic, 1 bitewing, 2 tomographic, 3 ceph; by the program ranges of getSectionName.
int getProgType(int prog);

class BaseFilter {
public:
    explicit BaseFilter(LogBase& log);
    BaseFilter(const BaseFilter&) = delete;
    BaseFilter& operator=(const BaseFilter&) = delete;
    virtual ~BaseFilter();

    // Enabled flag, debug level ([PREPRC] "DebugLevel") and the stage's keys from the section of
    // getSectionName: 0, or 2 when a value was replaced (each replacement logged).
    virtual int loadConfig(SensorDevType type, int prog) = 0;
    // Appends the ending (suffix and extension) of every dump the stage can write.
    virtual void tempFileNames(std::vector<std::string>& names) const = 0;
    // Single-page TIFF at makeTmpFileName(suffix, "tif"): 1 (VEXIL_OK) after INFO "Saved temp image: %s.",
    // or 17 (VEXIL_FILE_WRITE_FAILURE) after ERR "Failed to save temp image: %s, err: %d/%s.".
    virtual short saveTmpImg(const imgt::ImageT2<unsigned short>& img, const char* suffix) const;
    virtual int saveTmpImg(const imgt::ImageT2<unsigned short>& img, const std::string& suffix) const;
    virtual std::string toStr() const;

    virtual bool isEnabled() const { return m_enabled; }
    virtual void isEnabled(bool enabled) { m_enabled = enabled; }
    virtual DebugLevel debugLevel() const { return m_debugLevel; }
    virtual void debugLevel(DebugLevel level) { m_debugLevel = level; }
    virtual void dumpTag(const char* tag); // null stores ""
    virtual const std::string& dumpTag() const { return m_dumpTag; }
    virtual int frameIdx() const { return m_frameIdx; }
    virtual void frameIdx(int idx) { m_frameIdx = idx; }
    virtual unsigned short tgtMax() const { return m_tgtMax; }
    virtual void tgtMax(unsigned short max) { m_tgtMax = max; }
    virtual void tempFileTimeStamp(const char* stamp); // null stores ""
    virtual const std::string& tempFileTimeStamp() const { return m_tempFileTimeStamp; }

    // <images dir>/<stamp, or MMDDhhmmss when empty>[_f<frameIdx>]_<dumpTag><suffix>.<ext>
    std::string makeTmpFileName(const char* suffix, const char* ext) const;

    // log2(n + 1), rounded.
    static int calcBitDepth(int n);
    // 2^bits - 1, at most 2^31 - 2; throws VhException "Invalid bitdepth: %d." outside 1..64.
    static int calcDepthMax(int bits);

    // The object's text by its stream operator.
    template <typename F>
    static std::string makeStr(const F& f)
    {
        std::ostringstream os;
        os << f;
        return os.str();
    }

protected:
    LogBase* log() const { return m_log; }
    // [PREPRC] "DebugLevel".
    static DebugLevel readDebugLevel();
    // Whether both images view the very same pixels.
    static bool sameView(const imgt::ImageT2<unsigned short>& a, const imgt::ImageT2<unsigned short>& b);

private:
    LogBase* m_log;
    DebugLevel m_debugLevel;
    bool m_enabled;
    unsigned short m_tgtMax;
    std::string m_dumpTag;
    int m_frameIdx;
    std::string m_tempFileTimeStamp;
};

// "isEnabled: 0|1, tgtMax: N, debugLevel: N"
std::ostream& operator<<(std::ostream& os, const BaseFilter& f);

} // namespace vexil::preprc
