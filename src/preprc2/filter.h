#pragma once
// The contract of the configurable image filters and the unit they work on.
//
// A filter is made with a logger, initialised from its configuration (initWith), adjusted by its
// builder and then only read while it processes: process is const and keeps no state between
// calls. A disabled filter returns ERRC_DISABLED before any dump or change. Debug dumps go to the
// images directory under names built by makeTmpFileName; a dump that fails is logged and ignored.
#include <sstream>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "preprc2/config.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc2 {

// Status of filter work.
enum ErrC : int {
    ERRC_DONE = 0,
    ERRC_NO_PIXELS = 1,       // the image has no pixels
    ERRC_ROI_OUTSIDE = 2,     // a region does not lie inside its image
    ERRC_DISABLED = 3,        // the image is untouched
    ERRC_CURVE_DEFAULTED = 4, // a configured curve is invalid; a default was used
    ERRC_CURVE_IDX = 5,       // the selected curve index is invalid
    ERRC_ENGINE_FAILED = 5,   // a DICE engine did not succeed; the image is untouched
    ERRC_DEPTH = 6,           // the pixel depth is not supported
    ERRC_NO_MAPPING = 7,      // the filter cannot derive its mapping
};

// An image view sharing the caller's pixels (filters change them in place), its region of interest
// and an optional 8-bit mask of the same size (filters that honour it use the roi pixels whose mask
// value is 1).
template <typename T>
class MaskedImage {
public:
    explicit MaskedImage(imgt::ImageT2<T>& img) : image(img, imgt::ByReference), roi(img.box()) {}
    MaskedImage(imgt::ImageT2<T>& img, const imgt::Rect& r) : image(img, imgt::ByReference), roi(r) {}

    imgt::ImageT2<T> image;
    imgt::Rect roi;
    imgt::ImageT2<unsigned char> mask;
};

class Filter {
public:
    // A null log sends every message to the discarding logger.
    explicit Filter(LogBase* log);
    Filter(const Filter&) = default;
    Filter& operator=(const Filter&) = default;
    virtual ~Filter();

    // Clamps the debug level into 0..2; true when the filter can work as configured.
    virtual bool validateConfig();
    virtual ErrC process(MaskedImage<unsigned short>& img) const = 0;
    // Appends the ending (suffix and extension) of every dump file the filter can write.
    virtual void tempFileNames(std::vector<std::string>& names) const = 0;
    // Single-page 16-bit TIFF at makeTmpFileName(suffix, "tif"): 1 (VEXIL_OK), or 17
    // (VEXIL_FILE_WRITE_FAILURE) after an ERR record. Callers ignore the result.
    virtual int saveTmpImg(const imgt::ImageT2<unsigned short>& img, const std::string& suffix) const;
    virtual std::string name() const = 0;
    virtual std::string toStr() const;

    virtual bool getEnabled() const;
    virtual void setEnabled(bool enabled);
    virtual DebugLevel getDebugLevel() const;
    virtual void setDebugLevel(DebugLevel level);
    virtual std::string getDumpTag() const;
    virtual void setDumpTag(const char* tag); // null stores ""
    virtual int getFrameIdx() const;
    virtual void setFrameIdx(int idx);
    virtual int getId() const;
    virtual void setId(int id);
    virtual unsigned short getTgtMax() const;
    virtual void setTgtMax(unsigned short tgtMax);
    virtual std::string getTempFileTimeStamp() const;
    virtual void setTempFileTimeStamp(const char* stamp); // null stores ""
    // "<name>: isEnabled: 0|1, tgtMax: N, debugLevel: N"; subclasses append their settings.
    virtual void streamInsert(std::ostream& os) const;

    // Takes the enable flag and debug level of the configuration.
    void initWith(const Config& config);
    // <images dir>/<stamp or MMDDhhmmss>[_f<frameIdx>][_i<id>]_<dumpTag><suffix>.<ext>
    std::string makeTmpFileName(const std::string& suffix, const char* ext) const;

    // 2^bits - 1, at most 2147483646; throws VhException "Invalid bitdepth: %d." outside 1..64.
    static int calcDepthMax(int bits);
    // log2(maxValue + 1), rounded: 4095 gives 12, 1000 gives 10.
    static int calcBitDepth(int maxValue);

    template <typename F>
    static std::string makeStr(const F& filter)
    {
        std::ostringstream os;
        filter.streamInsert(os);
        return os.str();
    }

protected:
    LogBase* log() const { return m_log; }

private:
    LogBase* m_log;
    bool m_enabled;
    unsigned short m_tgtMax;
    DebugLevel m_debugLevel;
    std::string m_dumpTag;
    int m_frameIdx;
    int m_id;
    std::string m_tempFileTimeStamp;
};

std::ostream& operator<<(std::ostream& os, const Filter& f);

} // namespace vexil::preprc2
