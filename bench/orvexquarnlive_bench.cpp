// The live flat-panel session's hot paths on whole 2176 x 1792 panel frames: its image hand-out into 8-
// and 16-bit targets at skip 1 and 2 (against cv::minMaxLoc, cv::convertScaleAbs and cv::resize with
// nearest neighbours, as for the session base), and the troubleshooting frame stack of a capture, 30
// shared frames written as one multi-page TIFF (against plain libtiff pages, written beside the
// target and renamed over it as the library's writer does). main() checks that both sides of each
// pair agree before timing.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "sensor/quarn/frameStack.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/orvexQuarnSession.h"
#include "xray/orvex/orvex.h"

#include "benchIni.h"
#include "benchUtil.h"
#include "panelHandOut.h"
#include "tiffRaw.h"

namespace {

using imgt::ImageT2;
using U16 = unsigned short;
using vexil::session::orvexquarn::OrvexQuarnSession;
using vexil::sensor::quarn::framestack::ConstImagePtr;

using bench::panel::kH;
using bench::panel::kW;
// Without row padding a frame is 2176 x 1792 x 2 = 7,798,784 bytes, so a stack of 30 carries about
// 234 MB of pixels per write.
constexpr int kStackFrames = 30;

// Holds what both sides of each pair read. Members are destroyed in reverse order, so ini exists
// before the session is created and outlives it.
struct Fixture {
    bench::TempIni ini{""};
    std::unique_ptr<OrvexQuarnSession> session;
    std::vector<ConstImagePtr> frames;

    Fixture()
    {
        session = std::make_unique<OrvexQuarnSession>(new vexil::xray::orvex::Orvex());
        // A processed image ready to hand out, as after a capture.
        session->quarn().setFramePrc(bench::panel::makeFrame(0));
        // The index shifts the pattern inside its modulo 61 term, so all 30 frames differ: pixel
        // (1, 0) is 708 in frame 0 and 709 in frame 1. Swapped or repeated pages therefore fail
        // the comparison in check().
        for (int i = 0; i < kStackFrames; ++i)
            frames.push_back(ConstImagePtr(new ImageT2<U16>(bench::panel::makeFrame(i))));
    }
};

// Built on the first call and kept until the program exits, so references into it stay usable
// across benchmarks. Later calls return the same object.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

// The reference side reads the very image that the session hands out, so both sides start from
// equal pixels.
const ImageT2<U16>& processed()
{
    return fixture().session->quarn().getImgPrc();
}

// ---- image hand-out

template <typename T>
short handOut(int skip, ImageT2<T>& tgt)
{
    // The depth follows from the target's pixel type: 8 for unsigned char, 16 for U16.
    const int depth = static_cast<int>(8 * sizeof(T));
    // The target already has the reduced size, 1088 x 896 at skip 2, and that size is what the
    // session is given.
    return fixture().session->getImage(reinterpret_cast<unsigned char*>(tgt.origin()), depth, skip, 0, 0, tgt.w(),
                                       tgt.h());
}

void LiveGetImage8_Ours(benchmark::State& st)
{
    // The return value is dropped in the timed loop; check() is where it must equal 1.
    bench::panel::runHandOut<unsigned char>(st, [](int skip, auto& tgt) { handOut(skip, tgt); });
}

void LiveGetImage8_Ref(benchmark::State& st) { bench::panel::runHandOutRef(st, processed(), 8); }

void LiveGetImage16_Ours(benchmark::State& st)
{
    bench::panel::runHandOut<U16>(st, [](int skip, auto& tgt) { handOut(skip, tgt); });
}

void LiveGetImage16_Ref(benchmark::State& st) { bench::panel::runHandOutRef(st, processed(), 16); }

// ---- frame stack

const std::string& oursPath()
{
    // Made once, so that the writer, the read-back in check() and the removal in main() all name
    // the same file.
    static const std::string p = bench::shmPath("orvexquarnlive-bench-", "ours.tif");
    return p;
}

const std::string& refPath()
{
    static const std::string p = bench::shmPath("orvexquarnlive-bench-", "ref.tif");
    return p;
}

bool saveStack()
{
    const std::vector<ConstImagePtr>& f = fixture().frames;
    return imgt::io::saveImgsP(f.begin(), f.end(), oursPath()) == imgt::io::Ok;
}

bool saveStackRef()
{
    std::vector<bench::RawPage> pages;
    // Only pointers and dimensions are gathered here; the pixels stay in the fixture's frames,
    // which outlive the write.
    for (const ConstImagePtr& p : fixture().frames)
        pages.push_back({p->origin(), p->w(), p->h(), p->dataRowLength()});
    const std::string tmp = refPath() + ".tmp";
    // The rename runs only after a complete write, so a failed write leaves the previous target in
    // place.
    return bench::rawWritePages(pages, tmp) && std::rename(tmp.c_str(), refPath().c_str()) == 0;
}

void FrameStackWrite_Ours(benchmark::State& st)
{
    for (auto _ : st) {
        if (!saveStack()) {
            st.SkipWithError("save failed");
            // SkipWithError does not leave the loop by itself, hence the break.
            break;
        }
    }
}

void FrameStackWrite_Ref(benchmark::State& st)
{
    bench::limit(st, bench::kTiffLimit);
    for (auto _ : st) {
        if (!saveStackRef()) {
            st.SkipWithError("save failed");
            break;
        }
    }
}

void check()
{
    bench::panel::checkHandOut(
        processed(),
        [](int skip, auto& tgt) { return handOut(skip, tgt) == 1; },
        "LiveGetImage8", "LiveGetImage16");
    bench::require(saveStack() && saveStackRef(), "FrameStackWrite writes");
    std::vector<std::vector<U16>> ours, ref;
    bench::require(bench::rawReadPages(oursPath(), ours) && bench::rawReadPages(refPath(), ref), "FrameStackWrite reads");
    // The page count is required as well, because two equally short or empty stacks would also
    // compare equal.
    bench::require(ours.size() == static_cast<std::size_t>(kStackFrames) && ours == ref, "FrameStackWrite");
}

} // namespace

int main(int argc, char** argv)
{
    // The numbers in braces arrive as range(0), which the hand-out runners use as the skip; the
    // stack benchmarks take none.
    const int rc = bench::runTable(argc, argv,
                                   {
                                       {"LiveGetImage8_Ours", LiveGetImage8_Ours, {1, 2}},
                                       {"LiveGetImage8_Ref", LiveGetImage8_Ref, {1, 2}},
                                       {"LiveGetImage16_Ours", LiveGetImage16_Ours, {1, 2}},
                                       {"LiveGetImage16_Ref", LiveGetImage16_Ref, {1, 2}},
                                       {"FrameStackWrite_Ours", FrameStackWrite_Ours, {}},
                                       {"FrameStackWrite_Ref", FrameStackWrite_Ref, {}},
                                   },
                                   check);
    std::remove(oursPath().c_str());
    std::remove(refPath().c_str());
    return rc;
}
