// The flat-panel sessions' hot paths on a whole 2176 x 1792 panel frame: the image hand-out of the
// session base into 8-bit and 16-bit targets at skip 1 and 2 (against cv::minMaxLoc, cv::convertScaleAbs
// and cv::resize with nearest neighbours), and the final 16-bit TIFF (inversion about 4095, the 12-bit
// limit and the orientation letter, then the write; against cv::subtract, cv::min, the same letter and
// a plain libtiff write). main() checks that both sides of each pair agree before timing.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/orvexQuarnSessionBase.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/sessionInfo.h"
#include "rwini/iniTyped.h"

#include "benchIni.h"
#include "benchUtil.h"
#include "panelHandOut.h"
#include "tiffRaw.h"

namespace {

using imgt::ImageT2;
using U16 = unsigned short;
using Base = vexil::session::orvexquarn::OrvexQuarnSessionBase;

using bench::panel::kH;
using bench::panel::kW;

const ImageT2<U16>& frame()
{
    static const ImageT2<U16> f = bench::panel::makeFrame(0);
    return f;
}

struct Fixture {
    bench::TempIni ini{""};
    std::unique_ptr<Base> session;

    Fixture()
    {
        session = std::make_unique<Base>();
        rwini::IniTyped<char> doc(rwini::CaseSensitive);
        doc.set("ORVEX", "dataver", 2);
        doc.set("ORVEX", "swver", std::string("3.2.1.0.7"));
        doc.set("ORVEX", "chassisType", 1);
        doc.set("ORVEX", "collimatorType", 2);
        vexil::xray::orvex::SessionInfo md;
        md.cephOrientation = 50; // the letter A
        md.writeTo(doc);
        bench::require(session->orvex().readMetadata(doc) == 1, "metadata");
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// ---- image hand-out

template <typename T>
void handOut(const ImageT2<U16>& src, int skip, ImageT2<T>& tgt)
{
    fixture().session->getImageImpl(Base::ConstImageRef(src), skip, 0, 0, Base::ImageRef(tgt));
}

void GetImageImpl8_Ours(benchmark::State& st)
{
    bench::panel::runHandOut<unsigned char>(st, [](int skip, auto& tgt) { handOut(frame(), skip, tgt); });
}

void GetImageImpl8_Ref(benchmark::State& st) { bench::panel::runHandOutRef(st, frame(), 8); }

void GetImageImpl16_Ours(benchmark::State& st)
{
    bench::panel::runHandOut<U16>(st, [](int skip, auto& tgt) { handOut(frame(), skip, tgt); });
}

void GetImageImpl16_Ref(benchmark::State& st) { bench::panel::runHandOutRef(st, frame(), 16); }

// ---- final image

const std::string& oursPath()
{
    static const std::string p = bench::shmPath("orvexquarn-bench-", "ours.tif");
    return p;
}

const std::string& refPath()
{
    static const std::string p = bench::shmPath("orvexquarn-bench-", "ref.tif");
    return p;
}

// 4095 - v (0 above 4095), held at 4095, the letter, one plain libtiff write.
bool saveRef(const cv::Mat& src, cv::Mat& inv)
{
    cv::subtract(cv::Scalar(4095), src, inv);
    cv::min(inv, cv::Scalar(4095), inv);
    ImageT2<U16> view(reinterpret_cast<U16*>(inv.data), kW, kH, imgt::ByReference);
    fixture().session->quarn().paintMarker(vexil::sensor::MARKER_A, view, 4095);
    // Like saveImg: a temporary beside the target, renamed over it when complete.
    const std::string tmp = refPath() + ".tmp";
    return bench::rawWrite(reinterpret_cast<const U16*>(inv.data), kW, kH, static_cast<std::size_t>(kW), tmp, true) &&
           std::rename(tmp.c_str(), refPath().c_str()) == 0;
}

void SaveFinalImageTiff16_Ours(benchmark::State& st)
{
    for (auto _ : st) {
        int detail = 0;
        if (fixture().session->saveFinalImage(frame(), oursPath().c_str(), 4, 100, detail) != 1) {
            st.SkipWithError("save failed");
            break;
        }
    }
}

void SaveFinalImageTiff16_Ref(benchmark::State& st)
{
    const cv::Mat src = bench::wrap(frame());
    cv::Mat inv;
    for (auto _ : st) {
        if (!saveRef(src, inv)) {
            st.SkipWithError("save failed");
            break;
        }
    }
}

void check()
{
    bench::panel::checkHandOut(
        frame(),
        [](int skip, auto& tgt) {
            handOut(frame(), skip, tgt);
            return true;
        },
        "GetImageImpl8", "GetImageImpl16");
    int detail = 0;
    cv::Mat inv;
    bench::require(fixture().session->saveFinalImage(frame(), oursPath().c_str(), 4, 100, detail) == 1 &&
                       saveRef(bench::wrap(frame()), inv),
                   "SaveFinalImageTiff16 writes");
    ImageT2<U16> ours, ref;
    bench::require(imgt::io::loadImg(ours, oursPath()) == imgt::io::Ok &&
                       imgt::io::loadImg(ref, refPath()) == imgt::io::Ok,
                   "SaveFinalImageTiff16 reads");
    bench::require(bench::same(ours, bench::wrap(ref)), "SaveFinalImageTiff16");
}

} // namespace

int main(int argc, char** argv)
{
    const int rc = bench::runTable(argc, argv,
                                   {
                                       {"GetImageImpl8_Ours", GetImageImpl8_Ours, {1, 2}},
                                       {"GetImageImpl8_Ref", GetImageImpl8_Ref, {1, 2}},
                                       {"GetImageImpl16_Ours", GetImageImpl16_Ours, {1, 2}},
                                       {"GetImageImpl16_Ref", GetImageImpl16_Ref, {1, 2}},
                                       {"SaveFinalImageTiff16_Ours", SaveFinalImageTiff16_Ours, {}},
                                       {"SaveFinalImageTiff16_Ref", SaveFinalImageTiff16_Ref, {}},
                                   },
                                   check);
    std::remove(oursPath().c_str());
    std::remove(refPath().c_str());
    return rc;
}
