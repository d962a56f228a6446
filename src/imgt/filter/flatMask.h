#pragma once
// Mask of the structured, usefully exposed part of a 16-bit X-ray image.
//
// A mask pixel of 1 keeps the image pixel, 0 drops it. Flat parts are dropped: areas without detail
// (weak band-pass edges), areas whose noise-free signal lies below a noise level, and saturated
// plateaus. All detection runs at 0.3 mm per pixel, so a 0.1 mm detector is filtered on a ninth of
// its pixels; only the 8-bit mask is brought back to the region's size. The mask carries its
// position: the top-left corner of the region it covers, in the image's view coordinates.
//
// Copies share the mask pixels until one of them gets new ones (calculateMask, resizeAndPosMask,
// and copyToMask when the mask has to grow); the other operations write into the shared pixels.
#include <iosfwd>
#include <string>

#include "imgt/imageOnPosition.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "utils/time.h"

namespace imgt::filter {

// Times the steps of an operation: "Time took: <ms>ms to: <step>" per finished step on the stream.
class TimeOf {
public:
    // Starts timing the step; a null stream writes nothing.
    TimeOf(const char* name, std::ostream* log);
    ~TimeOf();
    TimeOf(const TimeOf&) = delete;
    TimeOf& operator=(const TimeOf&) = delete;

    void start(const char* name);
    // Writes the line of the running step, if any, and stops.
    void done();

private:
    std::ostream* m_log;
    std::string m_name;
    vexil::utils::Time m_start;
    bool m_running;
};

// Pixel functors of the mask operations: (image pixel, mask pixel); comparisons are strict.
template <typename T>
struct OpIncludeBetween {
    T low;
    T high;

    OpIncludeBetween(T l, T h) : low(l), high(h) {}
    void operator()(const T& v, unsigned char& m) const
    {
        if (m == 0 && low < v && v < high)
            m = 1;
    }
};

template <typename T>
struct OpExcludeOver {
    T threshold;

    explicit OpExcludeOver(T t) : threshold(t) {}
    void operator()(const T& v, unsigned char& m) const
    {
        if (v > threshold)
            m = 0;
    }
};

// A float NaN is never below the threshold.
template <typename T>
struct OpExcludeBelow {
    T threshold;

    explicit OpExcludeBelow(T t) : threshold(t) {}
    void operator()(const T& v, unsigned char& m) const
    {
        if (v < threshold)
            m = 0;
    }
};

class FlatMask {
public:
    // Sigmas and kernel sizes are in working pixels (0.3 mm).
    struct Config {
        double highFreqSigma = 0;   // Gaussian that removes only noise; above 0, below lowFreqSigma
        int lowFreqSigma = 0;       // Gaussian that removes details
        int edgeKernelSize = 0;     // Sobel kernel of the edge step; odd, above 2
        double edgeThreshold = 0;   // normed, smoothed edge strength below this is flat
        int saturationRunLength = 0; // raster runs this long of nearly equal raw values are dropped
        unsigned short noiseLevel = 0; // noise-free values below this are dropped
        std::string dumpDir;        // prefix of the debug dump paths (ends with its separator); empty = none
        std::ostream* log = nullptr; // timing lines; not owned

        // The mask does not check its own settings; its user does, with this.
        bool isValid() const;
    };

    FlatMask();
    explicit FlatMask(const Config& config);
    FlatMask(const FlatMask&) = default;
    FlatMask& operator=(const FlatMask&) = default;
    virtual ~FlatMask();

    // Replaces the mask by that of roi (view coordinates; Rect::null() = the whole view): its size
    // becomes roi's, its position roi's corner. The image's pixelUm must be set; with exactly 300 um
    // and the whole view the image is filtered in place, without a copy.
    virtual void calculateMask(const ImageT2<unsigned short>& img, const Rect& roi);
    // Mask pixels become 1 where low < image value < high. The mask area must lie in the image.
    virtual void includeMaskIfBetween(const ImageT2<unsigned short>& img, unsigned short low, unsigned short high);
    // Mask pixels become 0 where the image value is above high.
    virtual void excludeMaskIfOver(const ImageT2<unsigned short>& img, unsigned short high);
    // Drops runs of nearly equal raw values (each within +-1 of the run's first value) of at least
    // saturationRunLength pixels, in raster order of the mask area; a run may continue from the end
    // of one row into the next.
    virtual void excludeMaskSaturation(const ImageT2<unsigned short>& img);
    // Bounding box of the nonzero mask pixels, mask coordinates; (0, 0, 0, 0) for none.
    virtual Rect solveNonFlatRect() const;
    // Keeps roi (mask coordinates) as a compact mask and moves the position by roi's corner.
    virtual void cropMask(const Rect& roi);
    // Mask of r's size keeping the overlapping old pixels (new ones 0), positioned at r's corner.
    virtual void resizeAndPosMask(const Rect& r);
    // src into the mask at pos (mask coordinates), growing the mask as needed; position unchanged.
    virtual void copyToMask(const ImageT2<unsigned char>& src, const PointT<int>& pos);
    // Sobel gradient magnitude of roi of src into dst (roi's size); the kernel/2 pixels at the
    // borders, where the derivative sees the border rule, repeat their inner neighbours.
    virtual void calculateEdges(const ImageT2<float>& src, const Rect& roi, int kernelSize, ImageT2<float>& dst);

    // One debug dump at dumpDir + name; nothing without a dump folder. Failures are ignored.
    template <typename T>
    void saveImg(const ImageT2<T>& img, const char* name) const;

    const Config& getConfig() const { return m_config; }
    void setConfig(const Config& config) { m_config = config; }

    ImageOnPosition<unsigned char> mask;

private:
    Config m_config;
};

// Rows 0..n-1 and the last n repeat row n and row h-n-1; then columns likewise. An image smaller
// than n + 1 in either direction is refused.
template <typename T>
void extrapolateEdges(ImageT2<T>& img, int n);
// The four n x n corner blocks take the value of their inner diagonal neighbour.
template <typename T>
void extrapolateCorners(ImageT2<T>& img, int n);

bool isNonZeroPixel(unsigned char v);

} // namespace imgt::filter

namespace imgt::utils {

// Bounding box (view coordinates) of the pixels for which pred holds; (0, 0, 0, 0) for none.
Rect solveRoi(const ImageT2<unsigned char>& img, bool (*pred)(unsigned char));

} // namespace imgt::utils
