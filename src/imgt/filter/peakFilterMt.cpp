/*
 * Splits an image's rows among peak detectors that share one bad map, then repairs the pixels they
 * mark. Each detection builds its detectors anew for the image's size, runs the bands, on worker
 * threads when there are two or more, and only then the stripes over the gaps between them.
 * Results stay in the shared map and in the detectors' own counts and lists of undefined pixels,
 * which the second look and the counters read. That second look therefore needs an earlier
 * detection, and a repair between the two.
 */
#include "imgt/filter/peakFilterMt.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/thread/thread.hpp>

#include "imgt/exception.h"
#include "imgt/filter/interpolator.h"
#include "imgt/filter/peakFilterMtTestSeam.h"
#include "imgt/formatter.h"
#include "imgt/utils/separatedSegments.h"

namespace imgt::filter {

namespace {

std::atomic<bool> g_bandTakenSet{false};
std::mutex g_bandTakenMutex;
std::function<void()> g_bandTaken;

void bandTaken()
{
    // The flag spares the workers the mutex as long as no hook is set.
    if (!g_bandTakenSet.load(std::memory_order_acquire))
        return;
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> lock(g_bandTakenMutex);
        // The hook is copied under the lock and called after it is released, so a hook that blocks
        // its worker holds up neither the other workers nor setBandTakenHook.
        hook = g_bandTaken;
    }
    if (hook)
        hook();
}

} // namespace

namespace seam {
void setBandTakenHook(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(g_bandTakenMutex);
    g_bandTaken = std::move(hook);
    g_bandTakenSet.store(static_cast<bool>(g_bandTaken), std::memory_order_release);
}
} // namespace seam

PeakFilterMt::PeakFilterMt() : threadCount(1)
{
    // The starting values are read from a fresh detector, so they are kept in one place.
    const PeakDetectorV2<unsigned short, unsigned char> defaults;
    thresholdDiv = defaults.thresholdDiv;
    thresholdMax = defaults.thresholdMax;
    thresholdDivForClearPeak = defaults.thresholdDivForClearPeak;
}

PeakFilterMt::~PeakFilterMt() = default;

void PeakFilterMt::setThresholdDiv(unsigned short div)
{
    // Refused here, so a 0 does not first surface as an exception inside a detector's run.
    if (div == 0)
        IMGT_THROW(std::invalid_argument, "Threshold divisor must be 1 or more, not 0.");
    thresholdDiv = div;
}

void PeakFilterMt::setBadmap(const ImageT2<unsigned char>& map)
{
    badmap = map.cloneView();
}

void PeakFilterMt::setFreezeMask(const ImageT2<unsigned char>& mask)
{
    const Rect area = mask.box();
    if (area.area() <= 0)
        IMGT_RAISE("Img1: %s does not contain roi1: %s.", mask.toStr().c_str(), area.toStr().c_str());
    if (!badmap.box().contains(area))
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", badmap.toStr().c_str(), 0, 0, area.w(),
                   area.h());
    for (int y = 0; y < area.h(); ++y) {
        const unsigned char* m = &mask.at(0, static_cast<unsigned long>(y));
        unsigned char* b = &badmap.at(0, static_cast<unsigned long>(y));
        // A 3 replaces whatever mark was there, while zero mask pixels leave the map as it is, so
        // successive masks add up.
        for (int x = 0; x < area.w(); ++x)
            if (m[x] != 0)
                b[x] = 3;
    }
}

PeakFilterMt::RoiDetector PeakFilterMt::makeDetector(const Rect& roi) const
{
    RoiDetector d;
    d.roi = roi;
    d.detector.thresholdDiv = thresholdDiv;
    d.detector.thresholdMax = thresholdMax;
    d.detector.thresholdDivForClearPeak = thresholdDivForClearPeak;
    return d;
}

void PeakFilterMt::makeDetectors(const Size& size)
{
    utils::SeparatedSegments s;
    // A negative height is taken as 0, since the cast to std::size_t would turn it into a huge
    // length.
    s.withSegCount(threadCount).withGapLen(2).divideLength(static_cast<std::size_t>(size.h < 0 ? 0 : size.h));
    rowDetectors.clear();
    stripeDetectors.clear();
    for (const auto& seg : s.segments)
        rowDetectors.push_back(
            makeDetector(Rect(0, static_cast<int>(seg.begin), size.w, static_cast<int>(seg.end - seg.begin))));
    // A stripe covers its gap rows and the first two rows of the band after them.
    for (const auto& gap : s.gaps)
        stripeDetectors.push_back(
            makeDetector(Rect(0, static_cast<int>(gap.begin), size.w, static_cast<int>(gap.end - gap.begin + 2))));
}

void PeakFilterMt::detect(const ImageT2<unsigned short>& img)
{
    makeDetectors(Size{img.w(), img.h()});
    // The map must exist before the workers start: each detector would otherwise find it empty and
    // create it while others use it. A map already present keeps its marks.
    if (badmap.isEmpty())
        badmap.assign(img.w(), img.h(), InitValue<unsigned char>(0, true));
    // The stripes lie closer than two rows to the bands, so they may start only when all band
    // workers have ended.
    detectRois(img);
    detectStripes(img);
}

void PeakFilterMt::detectRois(const ImageT2<unsigned short>& img)
{
    workersUsed = 0;
    if (rowDetectors.empty())
        return;
    // A single band runs on the calling thread, and workersUsed stays 0.
    if (rowDetectors.size() == 1) {
        rowDetectors.front().run(img, badmap);
        return;
    }
    // Bands without a gap between them read and write the same map rows: one worker
    // runs them one after the other.
    std::vector<std::pair<std::size_t, std::size_t>> chains;
    // Each chain is a half-open range of detector indices. With bands at rows 0..9, 12..21 and
    // 22..23, the third starts at 12 + 10 = 22, so the chains are [0, 1) and [1, 3).
    for (std::size_t i = 0; i < rowDetectors.size(); ++i) {
        const Rect& r = rowDetectors[i].roi;
        if (!chains.empty() && rowDetectors[i - 1].roi.y() + rowDetectors[i - 1].roi.h() == r.y())
            chains.back().second = i + 1;
        else
            chains.emplace_back(i, i + 1);
    }
    std::size_t limit = workerLimit;
    // hardware_concurrency may return 0 when the number is unknown; at least one worker is kept.
    if (limit == 0)
        limit = std::max(1u, boost::thread::hardware_concurrency());
    const std::size_t workerCount = std::min(limit, chains.size());

    std::mutex failureMutex;
    std::exception_ptr failure;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic increment gives each chain to exactly one worker.
        for (std::size_t c = next++; c < chains.size(); c = next++) {
            try {
                bandTaken();
                for (std::size_t i = chains[c].first; i < chains[c].second; ++i)
                    rowDetectors[i].run(img, badmap);
            } catch (const boost::thread_interrupted&) {
                return; // the caller was interrupted: no further band
            } catch (...) {
                // Only the first exception is kept, and the worker goes on to the next chain.
                const std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
            }
        }
    };
    boost::thread_group workers;
    auto stopAndJoin = [&workers] {
        workers.interrupt_all();
        // join_all is itself an interruption point. Another interrupt here would leave the
        // function while workers still use its local variables by reference.
        const boost::this_thread::disable_interruption noInterrupt;
        workers.join_all();
    };
    try {
        for (std::size_t k = 0; k < workerCount; ++k) {
            workers.create_thread(work);
            ++workersUsed;
        }
        workers.join_all();
    } catch (...) {
        // A worker that could not be started, or a stop request to this thread.
        stopAndJoin();
        throw;
    }
    // No lock is needed, as every worker has been joined.
    if (failure)
        std::rethrow_exception(failure);
}

void PeakFilterMt::detectStripes(const ImageT2<unsigned short>& img)
{
    for (RoiDetector& d : stripeDetectors)
        d.detector.detect(img, badmap, d.roi);
}

void PeakFilterMt::detectUndefinedPixels(const ImageT2<unsigned short>& img)
{
    for (RoiDetector& d : stripeDetectors)
        d.detector.detectUndefinedPixels(img, badmap);
    for (RoiDetector& d : rowDetectors)
        d.detector.detectUndefinedPixels(img, badmap);
}

void PeakFilterMt::interpolatePeaks(ImageT2<unsigned short>& img)
{
    // The interpolator works on the filter's own map by reference, so the marks it clears are
    // cleared for later calls too.
    Interpolator interpolator(badmap, CopyByRefTag());
    interpolator.interpolate(img);
}

void PeakFilterMt::detectAndFilter(ImageT2<unsigned short>& img)
{
    detect(img);
    interpolatePeaks(img);
    if (getUndefCnt() != 0)
        detectUndefinedPixels(img);
    // Peaks found by the second look are marked after the first repair, so they need this one.
    if (getPeakCnt() != 0)
        interpolatePeaks(img);
}

std::size_t PeakFilterMt::getPeakCnt() const
{
    std::size_t n = 0;
    for (const RoiDetector& d : rowDetectors)
        n += static_cast<std::size_t>(d.detector.peakCnt);
    for (const RoiDetector& d : stripeDetectors)
        n += static_cast<std::size_t>(d.detector.peakCnt);
    return n;
}

std::size_t PeakFilterMt::getUndefCnt() const
{
    std::size_t n = 0;
    for (const RoiDetector& d : rowDetectors)
        n += d.detector.undefined.size();
    for (const RoiDetector& d : stripeDetectors)
        n += d.detector.undefined.size();
    return n;
}

} // namespace imgt::filter
