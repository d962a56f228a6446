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
#include "tiffRaw.h"

namespace {

using imgt::ImageT2;
using U16 = unsigned short;
using vexil::session::orvexquarn::OrvexQuarnSession;
using vexil::sensor::quarn::framestack::ConstImagePtr;

constexpr int kW = 2176;
constexpr int kH = 1792;
constexpr int kStackFrames = 30;

// A panel frame: smooth gradients, an edge and a few saturated pixels, shifted by n.
ImageT2<U16> makeFrame(int n)
{
    ImageT2<U16> img(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            int v = 700 + x + y / 2 + ((x * 7 + y * 13 + n) % 61);
            if (x > 900 && x < 1000)
                v += 900;
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(v);
        }
    for (int i = 0; i < 50; ++i)
        img.at(static_cast<unsigned long>(i * 41 % kW), static_cast<unsigned long>(i * 37 % kH)) = 6000;
    img.attrib().pixelUm = 139;
    return img;
}

struct Fixture {
    bench::TempIni ini{""};
    std::unique_ptr<OrvexQuarnSession> session;
    std::vector<ConstImagePtr> frames;

    Fixture()
    {
        session = std::make_unique<OrvexQuarnSession>(new vexil::xray::orvex::Orvex());
        // A processed image ready to hand out, as after a capture.
        session->quarn().setFramePrc(makeFrame(0));
        for (int i = 0; i < kStackFrames; ++i)
            frames.push_back(ConstImagePtr(new ImageT2<U16>(makeFrame(i))));
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

const ImageT2<U16>& processed()
{
    return fixture().session->quarn().getImgPrc();
}

// ---- image hand-out

template <typename T>
short handOut(int depth, int skip, ImageT2<T>& tgt)
{
    return fixture().session->getImage(reinterpret_cast<unsigned char*>(tgt.origin()), depth, skip, 0, 0, tgt.w(),
                                       tgt.h());
}

// The whole frame at the target's depth through OpenCV: stretched onto 0 .. 255 for 8 bits, then every
// skip-th pixel by nearest-neighbour resizing.
void handOutRef(const cv::Mat& src, int skip, int depth, cv::Mat& dst)
{
    const cv::Size size(kW / skip, kH / skip);
    if (depth == 16) {
        cv::resize(src, dst, size, 0, 0, cv::INTER_NEAREST);
        return;
    }
    double mn = 0, mx = 0;
    cv::minMaxLoc(src, &mn, &mx);
    const double alpha = mx > mn ? 255.0 / (mx - mn) : 0.0;
    cv::Mat scaled;
    cv::convertScaleAbs(src, scaled, alpha, -mn * alpha);
    cv::resize(scaled, dst, size, 0, 0, cv::INTER_NEAREST);
}

void LiveGetImage8_Ours(benchmark::State& st)
{
    const int skip = static_cast<int>(st.range(0));
    ImageT2<unsigned char> tgt(kW / skip, kH / skip);
    for (auto _ : st) {
        handOut(8, skip, tgt);
        benchmark::DoNotOptimize(tgt.origin());
    }
}

void LiveGetImage8_Ref(benchmark::State& st)
{
    const int skip = static_cast<int>(st.range(0));
    const cv::Mat src = bench::wrap(processed());
    cv::Mat dst;
    for (auto _ : st) {
        handOutRef(src, skip, 8, dst);
        benchmark::DoNotOptimize(dst.data);
    }
}

void LiveGetImage16_Ours(benchmark::State& st)
{
    const int skip = static_cast<int>(st.range(0));
    ImageT2<U16> tgt(kW / skip, kH / skip);
    for (auto _ : st) {
        handOut(16, skip, tgt);
        benchmark::DoNotOptimize(tgt.origin());
    }
}

void LiveGetImage16_Ref(benchmark::State& st)
{
    const int skip = static_cast<int>(st.range(0));
    const cv::Mat src = bench::wrap(processed());
    cv::Mat dst;
    for (auto _ : st) {
        handOutRef(src, skip, 16, dst);
        benchmark::DoNotOptimize(dst.data);
    }
}

// ---- frame stack

const std::string& oursPath()
{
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
    for (const ConstImagePtr& p : fixture().frames)
        pages.push_back({p->origin(), p->w(), p->h(), p->dataRowLength()});
    const std::string tmp = refPath() + ".tmp";
    return bench::rawWritePages(pages, tmp) && std::rename(tmp.c_str(), refPath().c_str()) == 0;
}

void FrameStackWrite_Ours(benchmark::State& st)
{
    for (auto _ : st) {
        if (!saveStack()) {
            st.SkipWithError("save failed");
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
    for (int skip : {1, 2}) {
        ImageT2<unsigned char> t8(kW / skip, kH / skip);
        bench::require(handOut(8, skip, t8) == 1, "LiveGetImage8 runs");
        cv::Mat r8;
        handOutRef(bench::wrap(processed()), skip, 8, r8);
        // OpenCV rounds its single-precision products half to even, ours half up in double.
        bench::require(bench::within(t8, r8, 1), "LiveGetImage8");
        ImageT2<U16> t16(kW / skip, kH / skip);
        bench::require(handOut(16, skip, t16) == 1, "LiveGetImage16 runs");
        cv::Mat r16;
        handOutRef(bench::wrap(processed()), skip, 16, r16);
        bench::require(bench::same(t16, r16), "LiveGetImage16");
    }
    bench::require(saveStack() && saveStackRef(), "FrameStackWrite writes");
    std::vector<std::vector<U16>> ours, ref;
    bench::require(bench::rawReadPages(oursPath(), ours) && bench::rawReadPages(refPath(), ref), "FrameStackWrite reads");
    bench::require(ours.size() == static_cast<std::size_t>(kStackFrames) && ours == ref, "FrameStackWrite");
}

} // namespace

int main(int argc, char** argv)
{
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
