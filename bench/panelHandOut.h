#pragma once
// Shared by the flat-panel session benchmarks: the whole-panel frame and the image hand-out pairs
// (the session's hand-out into 8- and 16-bit targets against OpenCV).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "benchUtil.h"
#include "imgt/imageT2.h"

namespace bench::panel {

using U16 = unsigned short;

constexpr int kW = 2176;
constexpr int kH = 1792;

// A panel frame: smooth gradients, an edge and a few saturated pixels, shifted by n.
inline imgt::ImageT2<U16> makeFrame(int n)
{
    imgt::ImageT2<U16> img(kW, kH);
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

// The whole frame at the target's depth through OpenCV: stretched onto 0 .. 255 for 8 bits, then every
// skip-th pixel by nearest-neighbour resizing.
inline void handOutRef(const cv::Mat& src, int skip, int depth, cv::Mat& dst)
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

// Ours: handOut(skip, target) into a T target at the skip of range(0).
template <typename T, typename HandOut>
void runHandOut(benchmark::State& st, HandOut handOut)
{
    const int skip = static_cast<int>(st.range(0));
    imgt::ImageT2<T> tgt(kW / skip, kH / skip);
    for (auto _ : st) {
        handOut(skip, tgt);
        benchmark::DoNotOptimize(tgt.origin());
    }
}

// The reference: src at depth through OpenCV at the skip of range(0).
inline void runHandOutRef(benchmark::State& st, const imgt::ImageT2<U16>& src, int depth)
{
    const int skip = static_cast<int>(st.range(0));
    const cv::Mat m = wrap(src);
    cv::Mat dst;
    for (auto _ : st) {
        handOutRef(m, skip, depth, dst);
        benchmark::DoNotOptimize(dst.data);
    }
}

// Both sides agree at skip 1 and 2; handOut(skip, target) says whether it ran.
template <typename HandOut>
void checkHandOut(const imgt::ImageT2<U16>& src, HandOut handOut, const char* name8, const char* name16)
{
    for (int skip : {1, 2}) {
        imgt::ImageT2<unsigned char> t8(kW / skip, kH / skip);
        require(handOut(skip, t8), name8);
        cv::Mat r8;
        handOutRef(wrap(src), skip, 8, r8);
        // OpenCV rounds its single-precision products half to even, ours half up in double.
        require(within(t8, r8, 1), name8);
        imgt::ImageT2<U16> t16(kW / skip, kH / skip);
        require(handOut(skip, t16), name16);
        cv::Mat r16;
        handOutRef(wrap(src), skip, 16, r16);
        require(same(t16, r16), name16);
    }
}

} // namespace bench::panel
