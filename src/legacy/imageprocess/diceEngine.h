#pragma once
// The DICE pyramid engine shared by the legacy engine (vexil::Pyramid) and its residual-gain
// variant (preprc2::Pyramid2): the region of interest of a 16-bit image is split into a
// Laplacian-style pyramid (each level minus its smoothed, half-size copy), the details of each level
// are weighted, the region is rebuilt from the top and its clipped value range is stretched back
// onto the clipped range of the source region. The variants differ only in the steps Scratch
// leaves open.
#include <exception>
#include <new>
#include <vector>

#include "core/logBase.h"
#include "imgt/imageT2.h"
#include "imgt/ranget.h"
#include "imgt/rect.h"
#include "imgt/size.h"
#include "preprc2/dice1Config.h"
#include "preprc2/filter.h"

namespace vexil::preprc2 {
class Dice1FilterBase;
}

namespace vexil::dice {

using Image16 = imgt::ImageT2<unsigned short>;
using ImageS16 = imgt::ImageT2<short>;

// Value ranges of one range restoration.
struct Ranges {
    double clipLow; // fractions
    double clipHigh;
    unsigned short srcMin, srcMax;       // source region, whole histogram
    unsigned short srcLo, srcHi;         // source region, clipped
    unsigned short dicedMin, dicedMax;   // rebuilt region, whole histogram
    unsigned short dicedLo, dicedHi;     // rebuilt region, clipped
};

// The images of one run and the steps in which the variants differ. Released with the run.
class Scratch {
public:
    Scratch(LogBase& log, const preprc2::Dice1FilterBase& settings);
    virtual ~Scratch();

    // Sizes the level arrays (count entries each); 0, or -1 when that failed.
    virtual int init();
    virtual void freeall();

    // Smallest size of a histogram rectangle shrunk from the region by a margin.
    virtual imgt::Size histMinSize(const imgt::Rect& region) const = 0;
    // The level gains for level-0 pixels of pixelMm.
    virtual void setGains(double pixelMm) = 0;
    // Whether level i (of the given size) is split further.
    virtual bool splits(const imgt::Size& level, int i) const = 0;
    // The top (level n) before the rebuild.
    virtual void adjustTop(Image16& top, int n) const = 0;
    // The details of level l, in place; levels that keep their details are left alone.
    virtual void weight(ImageS16& diff, int level) const = 0;
    virtual void logRanges(const Ranges& r) const = 0;
    // FATAL record of an exception (what is null for one that is no std::exception).
    virtual void logError(const char* what) const = 0;

    Image16 work;   // the region being processed
    Image16 result; // the rebuilt region
    std::vector<Image16> levels;
    std::vector<ImageS16> diffs;
    std::vector<Image16> rebuilt;
    int count = 20;
    Image16 avg;
    Image16 half;
    ImageS16 diff;

protected:
    LogBase* log() const { return m_log; }
    const preprc2::Dice1FilterBase& settings() const { return *m_settings; }

private:
    LogBase* m_log;
    const preprc2::Dice1FilterBase* m_settings;
};

// A scratch set with one gain per level, reset to identity by init and released by freeall.
template <typename Gain>
class ScratchT : public Scratch {
public:
    ScratchT(LogBase& log, const preprc2::Dice1FilterBase& settings, const Gain& identity)
        : Scratch(log, settings), m_identity(identity)
    {
    }

    int init() override
    {
        try {
            gains.assign(static_cast<std::size_t>(count), m_identity);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        return Scratch::init();
    }
    void freeall() override
    {
        gains.clear();
        Scratch::freeall();
    }

    std::vector<Gain> gains;

private:
    Gain m_identity;
};

class Engine {
public:
    // Logs to the process log.
    Engine();
    explicit Engine(LogBase& log);
    Engine(const Engine&) = default;
    Engine& operator=(const Engine&) = default;
    virtual ~Engine();

    void construct(LogBase& log);
    // TRACE "-- Dice: <stage>: <ms> ms." when timingEnabled.
    void logTimeTook(const char* stage, int ms, int line) const;

    // floor of the mean of each pixel's 3 x 3 neighbourhood, counting only the neighbours inside the
    // image (edges 6, corners 4 pixels). dst is (re)made of src's size unless it has it.
    static void averageFilter16U(const Image16& src, Image16& dst);
    // In raster order, a pixel far from the mean M of the two middle values of its 2 x 2 block
    // (|floor(c - M)| > |M| * factor) becomes floor(M); the last row and column stay.
    static void medianFilter(ImageS16& img, double factor);
    // out = a - b, saturated to the signed 16-bit range (out has a's size).
    static void subtractSat(const Image16& a, const Image16& b, ImageS16& out);
    // a += d, limited to 0 .. 65535.
    static void addSat(Image16& a, const ImageS16& d);
    // w x h pixels from data (rows stride apart) at (x0, y0) in a new image; empty after FATAL
    // "DICE: Out Of Memory Error" when that cannot be allocated.
    Image16 convertTo16bit(const unsigned short* data, int stride, int unused, int x0, int y0, int w, int h) const;

    bool timingEnabled = false;

protected:
    LogBase* log() const { return m_log; }
    // The image entry: 1 enhanced in place, 0 nothing done (disabled, empty image or region, out of
    // memory, failed step; image untouched). A region outside the image throws VhException. settings
    // is the engine's own copy; it is validated here.
    int run(preprc2::Dice1FilterBase& settings, preprc2::MaskedImage<unsigned short>& image, Scratch& scratch) const;
    // The raw-buffer entry around entry: an F on the process log initialised from the section, over
    // data (width x height, by reference, maximum 65535) with pixelSizeUm and the region of columns
    // [columns.begin, columns.end) over the full height. Any std::exception gives FATAL "Exception caught: %s." and -1.
    template <typename F, typename Entry>
    int runRaw(const char* section, unsigned short* data, int width, int height, int pixelSizeUm,
               const imgt::RangeT<int>& columns, Entry entry) const;

private:
    int runSteps(preprc2::Dice1FilterBase& settings, preprc2::MaskedImage<unsigned short>& image,
                 Scratch& scratch, const imgt::Rect& roi, double pixelMm) const;
    int rawEntryFailed(const char* what) const;
    static void prepareRaw(preprc2::Dice1FilterBase& filter, unsigned short* data, int width, int height,
                           int pixelSizeUm, const imgt::RangeT<int>& columns, Image16& image);

    LogBase* m_log;
};

template <typename F, typename Entry>
int Engine::runRaw(const char* section, unsigned short* data, int width, int height, int pixelSizeUm,
                   const imgt::RangeT<int>& columns, Entry entry) const
{
    try {
        F filter(LogGlobal::get());
        filter.initWith(preprc2::Dice1ConfigIni(section));
        Image16 image;
        prepareRaw(filter, data, width, height, pixelSizeUm, columns, image);
        preprc2::MaskedImage<unsigned short> masked(image);
        return entry(filter, masked);
    } catch (const std::exception& e) {
        return rawEntryFailed(e.what());
    }
}

} // namespace vexil::dice
