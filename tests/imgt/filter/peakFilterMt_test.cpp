#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../RaiseText.h"
#include "imgt/filter/peakFilterMt.h"
#include "imgt/filter/peakFilterMtTestSeam.h"
#include "support/Elapsed.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using imgt::filter::PeakDetectorV2;
using imgt::filter::PeakFilterMt;
using U16 = unsigned short;
using U8 = unsigned char;
using Marks = std::vector<std::pair<int, int>>;

// A gently sloped image with hot and dead pixels at the given places.
ImageT2<U16> imageWith(int w, int h, const Marks& hot, const Marks& dead = {})
{
    ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<U16>(1000 + x / 4 + y / 3);
    for (const auto& p : hot)
        img.at(p.first, p.second) += 400;
    for (const auto& p : dead)
        img.at(p.first, p.second) -= 400;
    return img;
}

Marks marks(const ImageT2<U8>& map, U8 value = 1)
{
    Marks out;
    for (int y = 0; y < map.h(); ++y)
        for (int x = 0; x < map.w(); ++x)
            if (map.at(x, y) == value)
                out.emplace_back(x, y);
    return out;
}

std::vector<Rect> rois(const std::vector<PeakFilterMt::RoiDetector>& ds)
{
    std::vector<Rect> out;
    for (const auto& d : ds)
        out.push_back(d.roi);
    return out;
}

TEST(PeakFilterMt, SplitsRowsIntoBandsAndGapStripes)
{
    PeakFilterMt f;
    EXPECT_EQ(1u, f.getThreadCount());
    EXPECT_EQ(20, f.getThresholdDiv());
    EXPECT_EQ(50, f.getThresholdMax());
    EXPECT_DOUBLE_EQ(3.0, f.getThresholdDivForClearPeak());
    f.makeDetectors({30, 100});
    EXPECT_EQ((std::vector<Rect>{Rect(0, 0, 30, 100)}), rois(f.getRowDetectors()));
    EXPECT_TRUE(f.getStripeDetectors().empty());

    f.setThreadCount(4);
    f.setThresholdMax(70);
    f.makeDetectors({30, 100});
    f.makeDetectors({30, 100});
    EXPECT_EQ((std::vector<Rect>{Rect(0, 0, 30, 24), Rect(0, 26, 30, 24), Rect(0, 52, 30, 24), Rect(0, 78, 30, 22)}),
              rois(f.getRowDetectors()));
    EXPECT_EQ((std::vector<Rect>{Rect(0, 24, 30, 4), Rect(0, 50, 30, 4), Rect(0, 76, 30, 4)}),
              rois(f.getStripeDetectors()));
    EXPECT_EQ(70, f.getStripeDetectors()[1].detector.thresholdMax);

    EXPECT_THROW(f.setThresholdDiv(0), std::invalid_argument);
    EXPECT_EQ(20, f.getThresholdDiv());
    f.setThreadCount(0);
    EXPECT_EQ("Count below: 0 < 1.", raisedMessage([&] { f.detect(imageWith(10, 10, {})); }));
    f.setThreadCount(4);
    EXPECT_EQ("Length: 9 too small.", raisedMessage([&] { f.detect(imageWith(10, 9, {})); }));
}

TEST(PeakFilterMt, FindsTheSamePeaksOnAnyNumberOfThreads)
{
    // 4 threads on 60 rows: bands [0, 14), [16, 30), [32, 46), [48, 60). Peaks in
    // gap rows (14, 31), in the first rows after a gap (16, 33), inside bands and
    // beside the image border.
    const Marks hot = {{5, 3}, {20, 14}, {7, 16}, {12, 22}, {3, 31}, {25, 33}, {28, 58}};
    const Marks dead = {{15, 45}, {1, 47}};
    Marks expected = hot;
    expected.insert(expected.end(), dead.begin(), dead.end());
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    const ImageT2<U16> img = imageWith(30, 60, hot, dead);
    for (std::size_t threads : {1u, 2u, 3u, 4u}) {
        PeakFilterMt f;
        f.setThreadCount(threads);
        f.detect(img);
        EXPECT_EQ(expected, marks(f.getBadmap())) << threads;
        EXPECT_EQ(expected.size(), f.getPeakCnt()) << threads;
        EXPECT_EQ(0u, f.getUndefCnt()) << threads;

        ImageT2<U16> repaired = img.cloneView();
        PeakFilterMt g;
        g.setThreadCount(threads);
        g.detectAndFilter(repaired);
        EXPECT_TRUE(marks(g.getBadmap()).empty()) << threads;
        const ImageT2<U16> clean = imageWith(30, 60, {});
        for (const auto& p : expected)
            EXPECT_NEAR(clean.at(p.first, p.second), repaired.at(p.first, p.second), 2) << threads;
    }
}

TEST(PeakFilterMt, RunsTouchingBandsOneAfterTheOther)
{
    // 15 rows on 4 threads: bands [0, 3), [5, 8), [10, 13), [13, 15), the last two
    // touching. The result is that of the detectors run one by one in list order.
    const Marks hot = {{4, 1}, {6, 6}, {9, 11}, {10, 12}, {11, 13}, {3, 4}, {8, 9}};
    const ImageT2<U16> img = imageWith(16, 15, hot);
    PeakFilterMt f;
    f.setThreadCount(4);
    f.detect(img);

    ImageT2<U8> expected(16, 15, InitValue<U8>(0, true));
    for (const auto& list : {f.getRowDetectors(), f.getStripeDetectors()})
        for (const auto& rd : list) {
            PeakDetectorV2<U16, U8> d;
            d.detect(img, expected, rd.roi);
        }
    EXPECT_EQ(marks(expected), marks(f.getBadmap()));
    EXPECT_EQ((Marks{{4, 1}, {3, 4}, {6, 6}, {8, 9}, {9, 11}, {10, 12}, {11, 13}}), marks(f.getBadmap()));
}

TEST(PeakFilterMt, RunsManyBandsOnBoundedWorkersWithTheSameResult)
{
    // 48 bands on 600 rows, on at most 1, 3 or all cores' worth of threads: the marks of the
    // detectors run one by one in list order every time.
    Marks hot;
    for (int y = 1; y < 600; y += 7)
        hot.emplace_back((y * 13) % 40, y);
    const ImageT2<U16> img = imageWith(40, 600, hot);
    PeakFilterMt probe;
    probe.setThreadCount(48);
    probe.makeDetectors({40, 600});
    ImageT2<U8> expected(40, 600, InitValue<U8>(0, true));
    for (const auto& list : {probe.getRowDetectors(), probe.getStripeDetectors()})
        for (const auto& rd : list) {
            PeakDetectorV2<U16, U8> d;
            d.detect(img, expected, rd.roi);
        }
    ASSERT_FALSE(marks(expected).empty());
    const std::size_t cores = std::max(1u, boost::thread::hardware_concurrency());
    for (std::size_t limit : {1u, 3u, 0u}) {
        PeakFilterMt f;
        EXPECT_EQ(0u, f.getWorkerLimit());
        f.setThreadCount(48);
        f.setWorkerLimit(limit);
        f.detect(img);
        EXPECT_EQ(marks(expected), marks(f.getBadmap())) << limit;
        EXPECT_EQ(limit ? limit : std::min<std::size_t>(cores, 48), f.getWorkersUsed()) << limit;
    }
}

TEST(PeakFilterMt, CarriesAWorkerFailureToTheCaller)
{
    // 4 threads on 10 rows: the first and last bands lie on the image border and
    // cannot be cut out; the failure surfaces here once every worker has ended.
    PeakFilterMt f;
    f.setThreadCount(4);
    const ImageT2<U16> img = imageWith(12, 10, {{5, 3}});
    EXPECT_THROW(f.detect(img), std::out_of_range);
    EXPECT_EQ(12, f.getBadmap().w());
    // The band [3, 4) finished: its peak stays marked.
    EXPECT_EQ((Marks{{5, 3}}), marks(f.getBadmap()));

    // A map of another size: every worker raises, one of them reaches the caller.
    PeakFilterMt g;
    g.setThreadCount(2);
    g.setBadmap(ImageT2<U8>(12, 9, InitValue<U8>(0, true)));
    EXPECT_EQ("Image dims != badmap dims: 12, 20 != 12, 9.",
              raisedMessage([&] { g.detect(imageWith(12, 20, {})); }));
    ImageT2<U16> noDepth = imageWith(12, 20, {});
    noDepth.attrib().pixelMax = 0;
    PeakFilterMt h;
    h.setThreadCount(3);
    EXPECT_EQ("img depth not set.", raisedMessage([&] { h.detect(noDepth); }));
}

// Holds each worker of the filter at the first band it takes until the worker is asked to stop, and
// tells what the workers did. A wait that ends without its event gives up after kGiveUp, so that a
// filter that never asks its workers to stop fails rather than hangs.
class HeldWorkers {
public:
    static constexpr std::chrono::seconds kGiveUp{30};

    HeldWorkers()
    {
        imgt::filter::seam::setBandTakenHook([this] { bandTaken(); });
    }
    ~HeldWorkers()
    {
        imgt::filter::seam::setBandTakenHook({});
        release();
        // A worker left running by its filter still counts on this object.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kGiveUp, [this] { return ended == held; });
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    bool waitUntilHeld(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kGiveUp, [&] { return held >= n; });
    }
    // Lets every held worker go on without a stop request.
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // On the caller's thread as its call has returned.
    void callerReturned()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        returnedAt = std::chrono::steady_clock::now();
        endedAtReturn = ended;
        returned = true;
        changed.notify_all();
    }
    bool waitUntilCallerReturned()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kGiveUp, [this] { return returned; });
    }

    int heldCount() const { return locked(held); }
    int askedToStop() const { return locked(asked); }
    int endedWhenTheCallerReturned() const { return locked(endedAtReturn); }
    int bandsTakenAfterAStop() const { return locked(bandsAfterStop); }
    // From the first worker's look that found its stop request to the caller's return.
    long stopMs() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - firstStop).count());
    }

private:
    // Counts its worker's end as the thread exits, before a join of it returns.
    struct Worker {
        HeldWorkers* owner = nullptr;
        bool stopped = false;
        ~Worker()
        {
            if (owner)
                owner->workerEnded();
        }
    };

    void bandTaken()
    {
        thread_local Worker self;
        std::unique_lock<std::mutex> lock(mutex);
        if (self.owner) {
            if (self.stopped)
                ++bandsAfterStop;
            return;
        }
        self.owner = this;
        ++held;
        changed.notify_all();
        // A stop request shows only as a flag of the worker's own thread: looked at every millisecond.
        while (!released && !boost::this_thread::interruption_requested())
            changed.wait_for(lock, std::chrono::milliseconds(1));
        if (boost::this_thread::interruption_requested()) {
            self.stopped = true;
            if (asked++ == 0)
                firstStop = std::chrono::steady_clock::now();
        }
    }
    void workerEnded()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++ended;
        changed.notify_all();
    }
    int locked(const int& value) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return value;
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    int asked = 0;
    int ended = 0;
    int endedAtReturn = -1;
    int bandsAfterStop = 0;
    bool released = false;
    bool returned = false;
    std::chrono::steady_clock::time_point firstStop;
    std::chrono::steady_clock::time_point returnedAt;
};

TEST(PeakFilterMt, StopsItsWorkersWhenTheCallerIsInterrupted)
{
    // Both workers are held at the first band they take while the caller's thread is interrupted: once
    // its wait sees that, it asks them to stop and ends them before its call returns. They stop in their
    // band, before the peaks at its bottom (a full run marks them), within the stop bound, and take no
    // further band, also with many bands on few workers.
    const int w = 1500, h = 1200;
    const ImageT2<U16> img = imageWith(w, h, {{700, 590}, {700, 1190}});
    for (std::size_t bands : {2u, 64u}) {
        PeakFilterMt f;
        f.setThreadCount(bands);
        f.setWorkerLimit(2);
        {
            HeldWorkers workers;
            std::atomic<bool> interrupted{false};
            boost::thread caller([&] {
                try {
                    f.detect(img);
                } catch (const boost::thread_interrupted&) {
                    interrupted = true;
                }
                workers.callerReturned();
            });
            EXPECT_TRUE(workers.waitUntilHeld(2)) << bands << ": " << workers.heldCount() << " workers started";
            caller.interrupt();
            if (!workers.waitUntilCallerReturned()) {
                ADD_FAILURE() << bands << ": the interrupted caller never returned while its workers were held";
                workers.release();
            }
            caller.join();
            EXPECT_TRUE(interrupted) << bands;
            EXPECT_EQ(2, workers.askedToStop()) << bands;
            EXPECT_EQ(2, workers.endedWhenTheCallerReturned()) << bands;
            EXPECT_EQ(0, workers.bandsTakenAfterAStop()) << bands;
            if (workers.askedToStop() > 0) {
                EXPECT_LT(workers.stopMs(), vexil::test::kStopBoundMs) << bands;
            }
            EXPECT_TRUE(marks(f.getBadmap()).empty()) << bands;
        }
        f.detect(img);
        EXPECT_EQ((Marks{{700, 590}, {700, 1190}}), marks(f.getBadmap())) << bands;
    }
}

TEST(PeakFilterMt, KeepsFrozenPixelsAndResetsRepairedMarks)
{
    const ImageT2<U16> src = imageWith(20, 20, {{5, 5}, {12, 12}, {15, 4}});
    ImageT2<U16> img = src.cloneView();
    PeakFilterMt f;
    f.setThreadCount(2);
    ImageT2<U8> mask(3, 3, InitValue<U8>(0, true));
    EXPECT_EQ("Img2: " + f.getBadmap().toStr() + " does not contain x,y: 0,0, w,h: 3,3.",
              raisedMessage([&] { f.setFreezeMask(mask); }));
    ImageT2<U8> known(20, 20, InitValue<U8>(0, true));
    known.at(15, 4) = 1; // handed over as known bad: repaired like a peak
    f.setBadmap(known);
    EXPECT_EQ("Img1: " + ImageT2<U8>().toStr() + " does not contain roi1: " + Rect().toStr() + ".",
              raisedMessage([&] { f.setFreezeMask(ImageT2<U8>()); }));
    ImageT2<U8> freeze(20, 20, InitValue<U8>(0, true));
    freeze.at(12, 12) = 9;
    f.setFreezeMask(freeze);
    EXPECT_EQ(0, known.at(12, 12));

    f.detectAndFilter(img);
    EXPECT_EQ(src.at(12, 12), img.at(12, 12));
    EXPECT_EQ((Marks{{12, 12}}), marks(f.getBadmap(), 3));
    EXPECT_TRUE(marks(f.getBadmap()).empty());
    EXPECT_NEAR(imageWith(20, 20, {}).at(5, 5), img.at(5, 5), 1);
    EXPECT_NEAR(imageWith(20, 20, {}).at(15, 4), img.at(15, 4), 1);

    // Without peaks: one detection, nothing repaired.
    ImageT2<U16> plain = imageWith(20, 20, {});
    PeakFilterMt g;
    g.detectAndFilter(plain);
    EXPECT_EQ(0u, g.getPeakCnt());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), imageWith(20, 20, {}).begin()));
}

} // namespace
