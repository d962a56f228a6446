/*
 * Runs the DICE pyramid with its own gain rules on a masked image or a raw buffer. The raw-buffer
 * entry leads to the masked-image one, which makes a scratch object for the run and hands it to
 * the base engine together with the settings. The scratch object supplies the steps that differ:
 * where the decomposition ends, and how details are weighted. Its gains come back through the
 * engine object, from a file or a built-in table.
 */
#include "preprc2/pyramid2.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "imgt/sweep.h"
#include "preprc2/filterLog.h"
#include "rwini/iniTyped.h"

namespace vexil::preprc2 {

namespace {

constexpr int kTableLevels = 20;

// The detail rule of the older engine (filterMode 0) with gain g.
short thresholdRule(short d, double g)
{
    // Positive details are scaled by g below 30000, and the factor climbs back to 1 between 30000
    // and 30500. For negative details the climb starts at 0 and is complete at -500: with g = 0.5,
    // d = -250 gives x = 0.5, a factor of 0.75 and, truncated, -187.
    const int t = d > 0 ? 30000 : 0;
    const int a = std::abs(static_cast<int>(d));
    if (a < t)
        return static_cast<short>(d * static_cast<float>(g));
    const double x = (a - t) / 500.0;
    return x < 1.0 ? static_cast<short>(d * (x * (1.0 - g) + g)) : d;
}

std::vector<ResidualGain> builtInTable(int levels)
{
    // Columns follow the constructor: gain, threshold and slope for positive details, then for
    // negative ones. With these gains a threshold of 65535 puts the knee out of reach of a 16-bit
    // detail, so the gain alone acts.
    static const double rows[10][6] = {
        {1, 0, 0, 1, 65535, 0},       {1, 0, 0, 1, 65535, 0},       {0.95, 65535, 0, 1, 65535, 0},
        {0.9, 65535, 0, 1, 65535, 0}, {0.8, 10, 0.4, 1, 65535, 0},  {0.7, 10, 0.4, 1, 65535, 0},
        {0.6, 65535, 0, 0.9, 500, 1}, {0.5, 65535, 0, 0.75, 500, 1}, {0.4, 65535, 0, 0.5, 500, 1},
        {0.3, 65535, 0, 0.25, 65535, 0},
    };
    std::vector<ResidualGain> out;
    for (int i = 0; i < levels; ++i) {
        if (i < 10) {
            const double* r = rows[i];
            out.emplace_back(r[0], static_cast<int>(r[1]), r[2], r[3], static_cast<int>(r[4]), r[5]);
        } else {
            // From level 10 on the gain is 0 for both signs, which at full strength removes the
            // detail altogether.
            out.emplace_back(0, 65535, 0, 0, 65535, 0);
        }
    }
    return out;
}

} // namespace

ResidualGain::ResidualGain(double gp, int tp, double sp, double gn, int tn, double sn)
    : gainPos(gp), slopePos(sp), thresholdPos(tp), kneePos(knee(gp, tp)), gainNeg(gn), slopeNeg(sn), thresholdNeg(tn),
      kneeNeg(knee(gn, tn))
{
}

int ResidualGain::knee(double gain, int threshold)
{
    // The negated test also catches a NaN gain. 65536 lies beyond a 16-bit detail, so such a gain
    // stays in the first segment.
    if (!(gain < 1.0))
        return 65536;
    const double k = threshold / (1.0 - gain);
    // A gain just below 1 would overflow the int.
    return k >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(k);
}

int ResidualGain::apply(int d) const
{
    const bool pos = d > 0;
    const double g = pos ? gainPos : gainNeg;
    const double t = pos ? thresholdPos : thresholdNeg;
    const double k = pos ? kneePos : kneeNeg;
    const double s = pos ? slopePos : slopeNeg;
    // p is the part taken away from the detail. With gain 0.8, threshold 10 and slope 0.4 the knee
    // is 50: d = 100 loses 50 * 0.6 + 10 = 40 and gives 60.
    double p;
    if (d > k)
        p = (d - k) * (1.0 - s) + t;
    else if (d < -k)
        p = -t - (d + k) * (1.0 - s);
    else
        p = d * (1.0 - g);
    return static_cast<int>(d - p);
}

PyramidTemp::PyramidTemp(LogBase& log, const Dice1bFilter& settings, const Pyramid2& engine)
    : dice::ScratchT<ResidualGain>(log, settings, ResidualGain(1.0, 65535, 1.0, 1.0, 65535, 1.0)), m_filter(settings),
      m_engine(engine)
{
}

imgt::Size PyramidTemp::histMinSize(const imgt::Rect&) const
{
    return imgt::Size{50, 50};
}

void PyramidTemp::setGains(double)
{
    gains = m_engine.getGainConfig(m_filter.gainConfigPath, kTableLevels);
    const double e = m_filter.gainEffectStrength;
    // 1 - gain is the distance from no effect, and e shrinks it: gain 0.6 with e = 0.5 becomes
    // 0.8, and e = 0 turns the gains and slopes into 1. Strengths outside this range leave the
    // values as loaded.
    if (e >= 0.0 && e < 1.0) {
        for (ResidualGain& g : gains) {
            g.gainPos = 1.0 - (1.0 - g.gainPos) * e;
            g.slopePos = 1.0 - (1.0 - g.slopePos) * e;
            g.gainNeg = 1.0 - (1.0 - g.gainNeg) * e;
            g.slopeNeg = 1.0 - (1.0 - g.slopeNeg) * e;
        }
    }
    if (!m_filter.gainConfigPath.empty() || e != 1.0)
        m_engine.logGainConfig(gains);
}

// The first level is split even when it is 1 x 1. Deeper levels with a single row or column go on
// until both sides are 1.
bool PyramidTemp::splits(const imgt::Size& level, int i) const
{
    return level.area() > 0 && (i == 0 || !(level.w == 1 && level.h == 1));
}

void PyramidTemp::adjustTop(dice::Image16&, int) const {}

void PyramidTemp::weight(dice::ImageS16& diff, int level) const
{
    // A gain file may hold fewer levels than the pyramid has; the levels beyond it keep their
    // details.
    if (static_cast<std::size_t>(level) >= gains.size())
        return;
    const ResidualGain& g = gains[static_cast<std::size_t>(level)];
    if (g.gainPos == 1.0 && g.gainNeg == 1.0)
        return;
    // Modes 0 and 1 apply gainPos to both signs, so gainNeg matters there only for the early
    // return above.
    switch (m_filter.filterMode) {
    case 0:
        imgt::sweep2(diff, [gp = g.gainPos](short& d) { d = thresholdRule(d, gp); });
        break;
    case 1: {
        const float gp = static_cast<float>(g.gainPos);
        imgt::sweep2(diff, [gp](short& d) { d = static_cast<short>(d * gp); });
        break;
    }
    case 2:
        imgt::sweep2(diff, [&g](short& d) { d = static_cast<short>(g.apply(d)); });
        break;
    default:
        break;
    }
}

void PyramidTemp::logRanges(const dice::Ranges& r) const
{
    FLOG(LS_TRACE,
         "Brightness: clips: %f, %f, srcAbs: [%d,%d] diceAbs: [%d,%d], srcClipped: [%d,%d], diceClipped: [%d,%d]",
         r.clipLow, r.clipHigh, r.srcMin, r.srcMax, r.dicedMin, r.dicedMax, r.srcLo, r.srcHi, r.dicedLo, r.dicedHi);
}

void PyramidTemp::logError(const char*) const
{
    FLOG(LS_FATAL, "DICE ERROR");
}

int Pyramid2::doPyramid(Dice1bFilter settings, MaskedImage<unsigned short>& image) const
{
    // scratch keeps a reference to settings, which is this call's own copy and lives until run has
    // returned.
    PyramidTemp scratch(*log(), settings, *this);
    return run(settings, image, scratch);
}

int Pyramid2::doPyramid(const char* section, int, int, unsigned short* data, int width, int height, int pixelSizeUm,
                        int, const imgt::RangeT<int>& columns, int, int, bool) const
{
    return runRaw<Dice1bFilter>(section, data, width, height, pixelSizeUm, columns,
                                [this](Dice1bFilter& f, MaskedImage<unsigned short>& m) { return doPyramid(f, m); });
}

std::vector<ResidualGain> Pyramid2::getGainConfigFromFile(const std::string& path, int levels) const
{
    std::vector<ResidualGain> out;
    if (path.empty())
        return out;
    rwini::IniTyped<char> ini(rwini::CaseSensitive);
    rwini::Rc rc = rwini::Rc::Ok;
    // A load that throws and one that returns an error both give an empty list, which
    // getGainConfig replaces with the built-in table.
    try {
        rc = ini.load(path);
    } catch (const std::exception& e) {
        FLOG(LS_WARN, "Could not load gain file: %s: %s.", path.c_str(), e.what());
        return out;
    }
    if (rc != rwini::Rc::Ok) {
        FLOG(LS_WARN, "Could not load gain file: %s, err: %d.", path.c_str(), static_cast<int>(rc));
        return out;
    }
    // Levels read before a bad one are kept: a file that ends after level2 gives three entries,
    // not topped up from the built-in table.
    for (int i = 0; i < levels; ++i) {
        std::vector<double> v;
        rwini::Rc r = rwini::Rc::NotFound;
        try {
            r = ini.getVector<double>("", "level" + std::to_string(i), v);
        } catch (const std::exception&) {
            r = rwini::Rc::InvalidInput;
        }
        if (r != rwini::Rc::Ok) {
            FLOG(LS_WARN, "Could not load level[%d], stopping.", i);
            break;
        }
        if (v.size() != 6) {
            FLOG(LS_ERR, "Level[%d]: Invalid number of values: %d.", i, static_cast<int>(v.size()));
            break;
        }
        out.emplace_back(v[0], imgt::detail::saturateCast<int>(v[1]), v[2], v[3], imgt::detail::saturateCast<int>(v[4]),
                         v[5]);
    }
    return out;
}

std::vector<ResidualGain> Pyramid2::getGainConfig(const std::string& path, int levels) const
{
    std::vector<ResidualGain> g = getGainConfigFromFile(path, levels);
    return g.empty() ? builtInTable(levels) : g;
}

void Pyramid2::logGainConfig(const std::vector<ResidualGain>& gains) const
{
    for (std::size_t i = 0; i < gains.size(); ++i) {
        const ResidualGain& g = gains[i];
        FLOG(LS_TRACE, "[%d] = %f, %d, %f, %f, %d, %f", static_cast<int>(i), g.gainPos, g.thresholdPos, g.slopePos,
             g.gainNeg, g.thresholdNeg, g.slopeNeg);
    }
}

} // namespace vexil::preprc2
