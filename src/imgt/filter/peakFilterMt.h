#pragma once
// Finds the peak pixels of a 16-bit image on several threads, marks them in a bad map
// the filter owns, and repairs them.
//
// The rows are split into bands two rows apart (as many as the thread count); each band
// gets its own detector. With two bands or more they run on worker threads, at most the
// worker limit of them (by default the machine's cores), each taking the next band in
// list order until none is left. The gap rows are examined afterwards on the calling
// thread by small stripe detectors. A band that touches the one before it (the remainder
// of a small image) runs after it on the same worker. Every band runs, and a failure in a
// worker reaches the caller, as the first one raised, once every worker has ended. When
// the calling thread is interrupted while it waits, the workers are interrupted too, stop
// at their next row and take no further band.
#include <cstddef>
#include <vector>

#include "imgt/filter/peakDetectorV2.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "imgt/size.h"

namespace imgt::filter {

class PeakFilterMt {
public:
    struct RoiDetector {
        // The detect of its detector on its band; the worker's entry.
        void run(const ImageT2<unsigned short>& img, ImageT2<unsigned char>& badmap)
        {
            detector.detect(img, badmap, roi);
        }

        Rect roi;
        PeakDetectorV2<unsigned short, unsigned char> detector;
    };

    PeakFilterMt();
    ~PeakFilterMt();
    PeakFilterMt(const PeakFilterMt&) = delete;
    PeakFilterMt& operator=(const PeakFilterMt&) = delete;

    // The number of bands.
    void setThreadCount(std::size_t n) { threadCount = n; }
    std::size_t getThreadCount() const { return threadCount; }
    // Worker threads at most; 0 (the default): the machine's cores.
    void setWorkerLimit(std::size_t n) { workerLimit = n; }
    std::size_t getWorkerLimit() const { return workerLimit; }
    // The workers the bands of the last detect ran on.
    std::size_t getWorkersUsed() const { return workersUsed; }
    // 0 is refused with std::invalid_argument; the former value stays.
    void setThresholdDiv(unsigned short div);
    unsigned short getThresholdDiv() const { return thresholdDiv; }
    void setThresholdMax(unsigned short max) { thresholdMax = max; }
    unsigned short getThresholdMax() const { return thresholdMax; }
    void setThresholdDivForClearPeak(double div) { thresholdDivForClearPeak = div; }
    double getThresholdDivForClearPeak() const { return thresholdDivForClearPeak; }

    // The filter's map becomes a compact copy of map.
    void setBadmap(const ImageT2<unsigned char>& map);
    const ImageT2<unsigned char>& getBadmap() const { return badmap; }
    // Marks every pixel where mask is nonzero as frozen (3): examined like a known bad
    // pixel, never marked as a peak, never repaired. The bad map must exist already.
    void setFreezeMask(const ImageT2<unsigned char>& mask);

    void detect(const ImageT2<unsigned short>& img);
    void detectUndefinedPixels(const ImageT2<unsigned short>& img);
    // Repairs the pixels marked 1 in place; their marks become 0.
    void interpolatePeaks(ImageT2<unsigned short>& img);
    // detect, repair, and a second look at undefined pixels when there are any.
    void detectAndFilter(ImageT2<unsigned short>& img);

    std::size_t getPeakCnt() const;
    std::size_t getUndefCnt() const;

    void makeDetectors(const Size& size);
    void detectRois(const ImageT2<unsigned short>& img);
    void detectStripes(const ImageT2<unsigned short>& img);

    const std::vector<RoiDetector>& getRowDetectors() const { return rowDetectors; }
    const std::vector<RoiDetector>& getStripeDetectors() const { return stripeDetectors; }

private:
    RoiDetector makeDetector(const Rect& roi) const;

    std::size_t threadCount;
    std::size_t workerLimit = 0;
    std::size_t workersUsed = 0;
    unsigned short thresholdDiv;
    unsigned short thresholdMax;
    double thresholdDivForClearPeak;
    ImageT2<unsigned char> badmap;
    std::vector<RoiDetector> rowDetectors;
    std::vector<RoiDetector> stripeDetectors;
};

} // namespace imgt::filter
