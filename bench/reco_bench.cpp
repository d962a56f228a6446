// The reconstruction link's data path on a layer image of 2500 x 1274 16-bit pixels.
//
// - ImageMsgDecode_Ours: decoding a MSG_FRAME_IMG_DATA message (eight numbers and the pixels) and
//   taking the pixels with extractBin, against one memcpy of the pixels into a fresh block (_Memcpy):
//   the decode makes the only copy, extractBin none.
// - ImageMsgEncode_Ours: encoding the same message into a reused buffer, against one memcpy of the
//   pixels into one (_Memcpy).
// - PreviewRescale_Ours: PiecewisePreview::updatePreviewWith when a segment brings a new maximum, so
//   that every received column of the 2500 x 1274 int accumulator is rescaled into the 16-bit
//   preview, against cv::Mat::convertTo with the same scale (_OpenCVConvertTo; equal within 1 for
//   rounding).
//
// Every pair is checked for equal results before it is timed. OpenCV runs on one thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchCommon.h"
#include "benchUtil.h"
#include "sensor/reco/piecewisePreview.h"
#include "sensor/reco/recoMsg.h"

namespace {

using imgt::ImageT2;
using namespace vexil::sensor::reco;
using namespace vexil::sensor::reco::msg;

constexpr int kW = 2500;
constexpr int kH = 1274;
constexpr int kPixelBytes = kW * kH * 2;

const std::string& pixels()
{
    static const std::string s = [] {
        const ImageT2<unsigned short> img = bench::makeAnatomy(kW, kH, 16383);
        return std::string(reinterpret_cast<const char*>(img.origin()), static_cast<std::size_t>(kPixelBytes));
    }();
    return s;
}

RecoMsg imageMsg()
{
    RecoMsg m(MSG_FRAME_IMG_DATA);
    m.addArgInt(ARG_WIDTH, kW);
    m.addArgInt(ARG_HEIGHT, kH);
    m.addArgInt(ARG_ALL_DATA, 1);
    m.addArgInt(ARG_DEPTH_IDX, 0);
    m.addArgInt(ARG_ANGLE_IDX, 0);
    m.addArgDouble(ARG_SCALING_FACTOR, 1.0);
    m.addArgInt(ARG_SLICE_START, 0);
    m.addArgInt(ARG_SLICE_END, kW - 1);
    m.addArgBin(ARG_IMG_DATA, pixels());
    return m;
}

const std::string& encoded()
{
    static const std::string s = imageMsg().makeEncodedMsg();
    return s;
}

// The pixels as the receive path takes them.
std::unique_ptr<char[]> decodeAndTake(RecoMsg& m)
{
    if (m.decodeMsg(encoded()) != static_cast<int>(encoded().size()))
        return nullptr;
    auto it = m.findArg(ARG_IMG_DATA, 0);
    if (it == m.args().end() || it->length != kPixelBytes)
        return nullptr;
    return std::unique_ptr<char[]>(it->extractBin());
}

std::unique_ptr<char[]> copyPixels()
{
    std::unique_ptr<char[]> copy(new char[kPixelBytes]);
    std::memcpy(copy.get(), pixels().data(), kPixelBytes);
    return copy;
}

void ImageMsgDecode_Ours(benchmark::State& st)
{
    RecoMsg m;
    for (auto _ : st) {
        std::unique_ptr<char[]> px = decodeAndTake(m);
        benchmark::DoNotOptimize(px.get());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPixelBytes);
}

void ImageMsgDecode_Memcpy(benchmark::State& st)
{
    for (auto _ : st) {
        std::unique_ptr<char[]> px = copyPixels();
        benchmark::DoNotOptimize(px.get());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPixelBytes);
}

void ImageMsgEncode_Ours(benchmark::State& st)
{
    const RecoMsg m = imageMsg();
    std::string out;
    for (auto _ : st) {
        m.makeEncodedMsg(out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPixelBytes);
}

void ImageMsgEncode_Memcpy(benchmark::State& st)
{
    std::vector<char> out(static_cast<std::size_t>(kPixelBytes));
    for (auto _ : st) {
        std::memcpy(out.data(), pixels().data(), kPixelBytes);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPixelBytes);
}

// ---- preview

constexpr int kOldMax = 70000;
constexpr int kNewMax = 140000;

// A preview that has received every column, its maximum already above 16 bits, and a narrow segment
// with a new maximum placed at the left edge.
struct PreviewInput {
    PiecewisePreview preview;
    ImageT2<int> segment;
    imgt::Rect roi;

    PreviewInput()
    {
        preview.assignSize(imgt::Size{kW, kH});
        const ImageT2<unsigned short> src = bench::makeAnatomy(kW, kH, 16383);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                preview.accu.at(x, y) = src.at(x, y) * 4;
        segment.assign(10, kH, imgt::InitValue<int>(1000, true));
        segment.at(5, 5) = kNewMax;
        roi = segment.box();
        segment.copyTo(preview.accu, imgt::PointT<int>(0, 0), roi);
        preview.colCnt = kW;
    }

    void run()
    {
        preview.maxValue = kOldMax;
        preview.updatePreviewWith(segment, roi, imgt::PointT<int>(0, 0));
    }
};

PreviewInput& previewInput()
{
    static PreviewInput in;
    return in;
}

void convertRef(cv::Mat& dst)
{
    bench::wrap(previewInput().preview.accu).convertTo(dst, CV_16U, 65535.0 / kNewMax);
}

void PreviewRescale_Ours(benchmark::State& st)
{
    PreviewInput& in = previewInput();
    for (auto _ : st) {
        in.run();
        benchmark::DoNotOptimize(in.preview.image.origin());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

void PreviewRescale_OpenCVConvertTo(benchmark::State& st)
{
    cv::Mat dst;
    for (auto _ : st) {
        convertRef(dst);
        benchmark::DoNotOptimize(dst.data);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

void check()
{
    RecoMsg m;
    const std::unique_ptr<char[]> px = decodeAndTake(m);
    bench::require(px && std::memcmp(px.get(), pixels().data(), kPixelBytes) == 0, "ImageMsgDecode");
    std::string out;
    imageMsg().makeEncodedMsg(out);
    bench::require(out.size() == static_cast<std::size_t>(8 + 7 * 16 + 20 + 12 + kPixelBytes) && out == encoded() &&
                       out.compare(out.size() - kPixelBytes, kPixelBytes, pixels()) == 0,
                   "ImageMsgEncode");

    previewInput().run();
    bench::require(previewInput().preview.maxValue == kNewMax, "PreviewRescale: new maximum");
    cv::Mat ref;
    convertRef(ref);
    bench::require(bench::within(previewInput().preview.image, ref, 1.0), "PreviewRescale");
}

const std::vector<bench::Entry> kBenchmarks = {
    {"ImageMsgDecode_Ours", ImageMsgDecode_Ours, {}},
    {"ImageMsgDecode_Memcpy", ImageMsgDecode_Memcpy, {}},
    {"ImageMsgEncode_Ours", ImageMsgEncode_Ours, {}},
    {"ImageMsgEncode_Memcpy", ImageMsgEncode_Memcpy, {}},
    {"PreviewRescale_Ours", PreviewRescale_Ours, {}},
    {"PreviewRescale_OpenCVConvertTo", PreviewRescale_OpenCVConvertTo, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks, check);
}
