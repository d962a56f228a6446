/*
 * Stretches a 16-bit image in place and bends it with a gamma, leaving the arithmetic to
 * preprc2::autolevelWholeView. loadConfig must run first, since process uses the enabled flag, the
 * gamma and both clip fractions as it left them. The owner also sets tgtMax, which becomes both
 * the top of the stretch and the result's pixelMax. A setting out of range does not stop the
 * stage: it is replaced, and return value 2 tells the caller so.
 */
#include "preprc/autolevfilter.h"

#include <ostream>

#include "core/vexiliniClass.h"
#include "preprc2/autolevFilter.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc {

namespace {

const ini::IniItem<bool> ENABLED{"AutoLevelsEnabled", false};
const ini::IniItem<double> GAMMA{"Gamma", 1.0};
const ini::IniItem<double> CLIP_LOW{"ClipLowPct", 100.0};
const ini::IniItem<double> CLIP_HIGH{"ClipHighPct", 100.0};

// Largest clip, percent.
constexpr double kClipMaxPct = 10.0001;

} // namespace

AutolevFilter::AutolevFilter(LogBase& log) : BaseFilter(log) {}

int AutolevFilter::loadConfig(SensorDevType type, int prog)
{
    const char* section = getSectionName(type, prog);
    isEnabled(VexilIni::getItem(section, ENABLED));
    debugLevel(readDebugLevel());
    gamma = VexilIni::getItem(section, GAMMA);
    double low = VexilIni::getItem(section, CLIP_LOW);
    double high = VexilIni::getItem(section, CLIP_HIGH);
    int result = 0;
    if (low < 0) {
        FLOG(LS_ERR, "Invalid auto level parameter (ClipLow %.3f%%), using %.3f%%", low, 0.0);
        low = 0;
        result = 2;
    } else if (low > kClipMaxPct) {
        FLOG(LS_ERR, "Invalid auto level parameter (ClipLow %.3f%%), use %.3f%%", low, kClipMaxPct);
        low = kClipMaxPct;
        result = 2;
    }
    if (high < 0 || high > kClipMaxPct) {
        const double used = high < 0 ? 0.0 : kClipMaxPct;
        FLOG(LS_ERR, "Invalid auto level parameter (ClipHigh %.3f%%), use %.3f%%", high, used);
        high = used;
        result = 2;
    }
    // Percent becomes a fraction only after the range checks: 2.5 gives 0.025, while 12 is first
    // cut to 10.0001 and gives 0.100001.
    clipLow = low / 100;
    clipHigh = high / 100;
    if (clipLow == 0)
        clipLow = -1;
    if (clipHigh == 0)
        clipHigh = -1;
    return result;
}

int AutolevFilter::process(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst) const
{
    if (!isEnabled())
        return 1;
    // The stretch works in place, so dst needs the source's pixels first, unless both already view
    // the same ones.
    if (!sameView(src, dst))
        dst.assign(src);
    const preprc2::AutolevelRanges r = preprc2::autolevelWholeView(dst, clipLow, clipHigh, tgtMax(), gamma);
    // In the inverted image low signal means high values, so the low clip pairs with the stretch's
    // max and the high clip with its min.
    FLOG(LS_TRACE, "Autolevels: inv img: clipping low signal %.3f %% = %d, high signal %.3f %% = %d.",
         clipLow * 100, r.stretch.max, clipHigh * 100, r.stretch.min);
    if (debugLevel() > DEBUG_NONE)
        saveTmpImg(dst, "_autolev_done");
    dst.attrib().pixelMax = tgtMax();
    return 0;
}

void AutolevFilter::tempFileNames(std::vector<std::string>& names) const
{
    names.push_back("_autolev_done.tif");
}

std::string AutolevFilter::toStr() const
{
    return makeStr(*this);
}

std::ostream& operator<<(std::ostream& os, const AutolevFilter& f)
{
    return os << static_cast<const BaseFilter&>(f) << ", " << "gamma: " << f.gamma << ", " << "clipLow: " << f.clipLow
              << ", " << "clipHigh: " << f.clipHigh;
}

} // namespace vexil::preprc
