#pragma once
// Finds peak pixels (single hot or dead pixels) in a band of a 16-bit image and marks
// them with 1 in an 8-bit bad map of the image's size.
//
// A local threshold comes from the 5 x 5 box mean over a divisor, clamped. A working
// copy of the band has its known bad pixels replaced by the median of their good
// neighbours; each band pixel off the image border is compared with its eight
// neighbours there. A peak's working value becomes the median of its good neighbours
// at once; undefined pixels are listed for a second look after the caller's repair.
//
// Several detectors may run at once on one image and one shared bad map when their
// bands lie at least two rows apart: each reads the map over its band grown by two
// rows and writes only its band's rows.
#include <vector>

#include "imgt/filter/neighborCwList.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/size.h"

namespace imgt::filter {

template <typename T, typename B>
class PeakDetectorV2 {
public:
    // The three neighbour lists of one run, for the pixel range of one image.
    struct ClassificatorFactory {
        explicit ClassificatorFactory(T max) : pixelMax(max) {}

        T pixelMax;
        NeighborCwList<T, B> both;
        NeighborCwListLowPeaks<T, B> lowPeaks;
        NeighborCwListHighPeaks<T, B> highPeaks;
    };

    PeakDetectorV2() = default;

    // Examines the pixels of roi (Rect::null(): the whole view) off the image border.
    // An empty badmap becomes a zero map of the image's size first.
    void detect(const ImageT2<T>& img, ImageT2<B>& badmap, const Rect& roi);
    // Judges the listed undefined pixels again on the repaired image.
    void detectUndefinedPixels(const ImageT2<T>& img, ImageT2<B>& badmap);

    void makeEstimatedImgAndBadmap(const ImageT2<T>& img, const ImageT2<B>& badmap, const Rect& band);
    void makeThresholdMap(const ImageT2<T>& img);
    // pos: view index into the working copy. A peak is marked 1 in badmapOut unless
    // that entry already holds another mark.
    void detectPixel(int pos, ImageT2<T>& estimatedImg, const ImageT2<B>& badmap, ClassificatorFactory& factory,
                     ImageT2<B>& badmapOut);

    PointT<int> calcImgPosFromEstimatePixel(const T* p) const;

    static Rect shrinkRoiToFitSizeByMargin(const Size& size, const Rect& r);
    static Rect expandRoiWithinSize(const Size& size, const Rect& r);

    Rect roi;
    ImageT2<T> estimatedImg;
    ImageT2<B> badmap;
    ImageT2<T> thresholdMap;
    // Must not be 0: makeThresholdMap throws std::invalid_argument then.
    unsigned short thresholdDiv = 20;
    unsigned short thresholdMax = 50;
    double thresholdDivForClearPeak = 3.0;
    std::vector<int> undefined;
    int peakCnt = 0;

private:
    // thr / thresholdDivForClearPeak limited to 0 .. 65535, rounded half up; tabled
    // for the values the threshold map holds.
    T clearThreshold(T thr) const;
    void makeClearThresholds();
    // Steps 3 .. 8 of the judgement of one pixel whose own map entry is 0; true when
    // it was a peak (and its working value changed).
    bool judgePixel(const Kernel9<T>& k, const BadKernel9<B>& b, T thr, ClassificatorFactory& factory, int pos,
                    ImageT2<T>& est, ImageT2<B>& badmapOut);
    // A peak: counted, its mark in the caller's map 1 unless another mark is there, its working value
    // the estimate.
    void markPeak(T& value, B& mark, T estimate);
    std::vector<T> clearThresholds;
    unsigned short clearMul = 0;
};

extern template class PeakDetectorV2<unsigned short, unsigned char>;

} // namespace imgt::filter
