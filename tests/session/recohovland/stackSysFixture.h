/*
 * Lets a test play the part of the layer-stack system without any device. What fill writes goes to
 * two places: pixels and regions into the frame stack, and completion states into the status held
 * by recoLink. The done range and the save check are answered from those states, while most other
 * answers come straight from public fields and calls such as start and stop are counted. The
 * fixture must be set up before a system is built, so that the configuration is in place.
 */
#pragma once
// Shared by the layer-stack system tests: a main configuration whose images directory lies in the
// test's folder, and a system over a stack the test fills by hand, with the centre, auto-layer and
// autofocus answers it chooses.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "sensor/reco/reco.h"
#include "sensor/study.h"
#include "session/recohovland/baseSys.h"
#include "support/Elapsed.h"
#include "support/LogCapture.h"

namespace vexil::test {

// Polls done every millisecond until it holds or ms have passed.
inline bool waitFor(const std::function<bool()>& done, int ms)
{
    // The steady clock keeps the limit right when the wall clock is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // The condition is asked once more after the deadline, so one that came true during the
        // last sleep still counts. It runs on the calling thread and at least once, even with ms
        // at 0.
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class HandSys : public session::recohovland::BaseSys {
public:
    // The system gets a reconstruction object of its own, so two HandSys in one test share no
    // stack or states.
    HandSys() : BaseSys(18, std::make_unique<sensor::reco::Reco>()) {}

    short start() override
    {
        ++starts;
        return startRc;
    }
    short stop() override
    {
        ++stops;
        return stopRc;
    }
    short getStatus(int& progress) override
    {
        progress = 0;
        return statusRc;
    }
    void reset() override { ++resets; }
    void shutdown() override { ++shutdowns; }
    bool isMultiLayerResult() const override { return multiResult; }
    short getDoneRangeStackIdx(int& first, int& last) override
    {
        // The read access is a temporary that lasts until the end of this statement, and the range
        // is written to first and last within it.
        return utils::Readable<sensor::reco::StackPrcStatus>(recoLink->stackInfo())->getRangeDoneOrFailed(first, last);
    }
    short prepareForSaveStackIdx(int idx) override
    {
        // Only the completion state decides, so a layer with pixels that fill did not list as done
        // is refused.
        return recoLink->isFrameCompleted(idx) ? VEXIL_OK : VEXIL_NO_IMAGE_DATA;
    }
    short getImage(const TargetImage&, int, const imgt::PointT<int>&) override { return VEXIL_NOT_AVAILABLE; }
    short init() override { return VEXIL_OK; }
    short waitUntilStopped() override { return VEXIL_OK; }
    short getFinalErrCode() const override { return finalErr; }
    Outcome getFinalOutcome() const override { return OUTCOME_NONE; }
    int getCenterLayerIdx() const override { return centre; }
    int getAutoLayerIdx() const override { return al; }
    bool isAutoLayerUpcoming() const override { return alUpcoming; }
    bool isAutofocusImage() const override { return autofocus; }
    bool isAutoLayerDoneOrFailed() const override { return alDone; }

    // count layers of w x h: raw and processed pixels 100 + x + 50 y + 1000 i, one slice per
    // processed roi over the width; states of the layers listed DONE.
    void fill(int count, int w, int h, const std::vector<int>& done, int rois = 1)
    {
        sensor::StackStudy& s = frameStack();
        sensor::SegmentMask mask;
        mask.assign(0, 5);
        s.segMaskX.set(mask);
        // A program that the test has set itself is kept; 1500 only fills the gap.
        if (!s.prog.isSet)
            s.prog.set(1500);
        s.layers.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
            // Pixel (3, 4) of layer 2 is 100 + 3 + 200 + 2000 = 2303. At 20 x 10 a layer ends at
            // 100 + 19 + 450 = 569, so a value names its layer and position. Widths above 50
            // repeat values between rows, and sums above 65535 wrap.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                        static_cast<unsigned short>(100 + x + 50 * y + 1000 * i);
            img.attrib().pixelUm = 127;
            sensor::StackStudy::Layer& l = s.layers[static_cast<std::size_t>(i)];
            l.rawImage = img;
            l.prcImage = img.clone();
            // Clearing first keeps a second fill from adding its regions to those of the first.
            l.prcXrayRois.clear();
            // Width 20 with 2 regions gives x = 0 and 10, each 10 wide. With 3 they start at 0, 6
            // and 13 and are 6 wide, so columns 12 and 19 belong to none; choose a count that
            // divides the width for full cover.
            for (int k = 0; k < rois; ++k)
                l.prcXrayRois.emplace_back(k * w / rois, 0, w / rois, h);
        }
        // The states are sized for count layers before any is marked. An index in done outside 0
        // to count - 1 makes at() throw.
        utils::Writeable<sensor::reco::StackPrcStatus> st(recoLink->stackInfo());
        st->initBasedOn(false, false, count);
        for (int i : done)
            st->states.at(static_cast<std::size_t>(i)).status = sensor::reco::FramePrcState::DONE;
    }

    int centre = -1;
    int al = -1;
    bool alUpcoming = false;
    bool alDone = false;
    bool autofocus = false;
    short finalErr = VEXIL_OK;
    // A test that finishes a capture has to set this first, as the default reports no status at
    // all.
    short statusRc = VEXIL_NOT_AVAILABLE;
    short startRc = VEXIL_OK;
    short stopRc = VEXIL_OK;
    bool multiResult = true;
    int starts = 0, stops = 0, resets = 0, shutdowns = 0;
};

// The images directory is "<test dir>/Images".
class StackSysTest : public LoggedEnvTest {
protected:
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        images = file("Images");
        std::filesystem::create_directories(images);
        configure("");
    }
    void configure(const std::string& extra)
    {
        // The text in extra follows directly after the [PATHS] entries, so it continues that
        // section unless it starts with a section header of its own.
        config("[PATHS]\nImagesDir = " + images + "\nTempDir = " + file("") + "\n" + extra);
    }

    std::string images;
};

} // namespace vexil::test
