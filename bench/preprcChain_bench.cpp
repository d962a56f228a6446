// The ceph panel's fixed preprocessing chain on a 2500 x 2000 14-bit ceph-like image (dense tissue
// with smooth shading and sharp edges, soft tissue, direct background and an unexposed margin; noise,
// hot and dead pixels), with the settings the demo ini gives the panel (DICE2 on).
//
// - Chain_Ours/<stage>: Preprocessor::process as the panel runs it (stage 4), and each stage on the
//   input the chain gives it (0 log, 1 DICE2, 2 S-curve, 3 soft tissue), so that the stages add up to
//   the budget. No reference: a time budget to follow over time.
// - ScurveHist_*: the S-curve stage's histogram of its region (the image less a 108-pixel border,
//   65536 bins), against cv::calcHist over the same region; ScurveStage_Ours is the whole stage
//   (histogram, shift search, table mapping) for scale.
// - AutolevStage_*: the chain's autolevel stage (a copy of the source, then the whole-view autolevel
//   as one table) for gamma 1 and 2, against cv::normalize(NORM_MINMAX) for gamma 1.
//
// Every pair is checked for equal results before it is timed. OpenCV runs on one thread.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "benchIni.h"
#include "benchUtil.h"
#include "core/logBase.h"
#include "imgt/finders.h"
#include "imgt/histogram.h"
#include "preprc/preprocessor.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using vexil::preprc::Preprocessor;
using U16 = unsigned short;

constexpr int kW = 2500;
constexpr int kH = 2000;

using bench::require;

void setPixels(benchmark::State& st)
{
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

// Attenuation on 0 .. 4095 by column bands as in a lateral ceph, returned as a 14-bit signal.
ImageT2<U16> makeCeph()
{
    std::mt19937 rng(20261216u);
    std::normal_distribution<double> noise(0.0, 25.0);
    ImageT2<U16> img(static_cast<unsigned long>(kW), static_cast<unsigned long>(kH));
    const int softFrom = kW * 2 / 3;
    const int backgroundFrom = kW * 13 / 15;
    const int marginFrom = kW * 14 / 15;
    for (int y = 0; y < kH; ++y) {
        U16* row = &img.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < kW; ++x) {
            double a;
            if (x < softFrom) {
                a = 2600 + 600 * std::sin(x * 0.004) * std::cos(y * 0.003) + 300.0 * x / softFrom;
                if ((x / 250) % 3 == 1 && (y / 300) % 2 == 1)
                    a += 500; // sharp-edged dense blocks
            } else if (x < backgroundFrom) {
                a = 700 + 150 * std::sin(y * 0.01);
            } else if (x < marginFrom) {
                a = 80;
            } else {
                a = 3000;
            }
            const double signal = (4095.0 - a) * 4.0 + noise(rng);
            row[x] = static_cast<U16>(std::clamp(signal, 0.0, 16383.0));
        }
    }
    std::uniform_int_distribution<int> px(0, kW - 1), py(0, kH - 1);
    for (int i = 0; i < 1000; ++i)
        img.at(static_cast<unsigned long>(px(rng)), static_cast<unsigned long>(py(rng))) = i % 2 ? 16383 : 0;
    img.attrib().pixelMax = 16383;
    img.attrib().pixelUm = 139.1;
    return img;
}

// The settings of the demo ini, with its folders in a temporary directory of its own.
struct Config : bench::TempIni {
    Config()
        : TempIni("[QUARN]\nClipLowPct = 0.1\nClipHighPct = 0.1\nDice2Enabled = 1\nDice2Strenght = 1.0\n"
                  "Dice2Gamma = 1.5\nSelectedSCurve = 1\nSelectedSCurveForDice2 = 1\nSoftTissueFilterEnabled = 1\n"
                  "[QUARN_S1]\nName = Quarn ceph\nNoControlPoints = 9\nCurveMode = 1\nInputPerCent = 0.5\n"
                  "OutputPerCent = 0.7\nx1 = 0\ny1 = 0\nx2 = 687\ny2 = 122\nx3 = 1437\ny3 = 307\nx4 = 1562\n"
                  "y4 = 819\nx5 = 1812\ny5 = 2047\nx6 = 2031\ny6 = 3071\nx7 = 2187\ny7 = 3686\nx8 = 2312\n"
                  "y8 = 3891\nx9 = 4095\ny9 = 4095\n")
    {
    }
};

Rect histRoi()
{
    return Rect(108, 108, kW - 216, kH - 216);
}

vexil::preprc::TaskRois panelTasks()
{
    vexil::preprc::TaskRois t;
    vexil::preprc::ScurveTask s;
    s.rois.push_back(histRoi());
    s.targetRois.push_back(Rect(0, 0, kW, kH));
    t.scurve.push_back(s);
    t.dice.push_back(vexil::preprc::DiceTask{Rect(0, 0, kW, kH)});
    return t;
}

// The chain as the panel sets it up, and the input of each stage.
struct Chain {
    Config config;
    Preprocessor p{*vexil::LogMock::get()};
    vexil::preprc::TaskRois tasks = panelTasks();
    std::vector<ImageT2<U16>> inputs; // log, DICE, S-curve, soft tissue, then the result

    Chain()
    {
        require(p.loadConfig(vexil::preprc::DEVTYPE_QUARN, -1) == 0, "chain configuration");
        p.dumpTag("QUARN");
        p.tgtMax(4095);
        ImageT2<U16> img = makeCeph();
        inputs.push_back(img.clone());
        p.logStage().process(img, img);
        inputs.push_back(img.clone());
        p.diceStage().process(tasks.dice, img, img);
        inputs.push_back(img.clone());
        p.scurveStage().process(tasks.scurve, img, img);
        inputs.push_back(img.clone());
        p.stfStage().process(img, img);
        inputs.push_back(img.clone());
        // The stages one by one give what the chain gives.
        ImageT2<U16> whole = inputs.front().clone();
        p.process(tasks, whole, whole);
        require(std::equal(whole.begin(), whole.end(), img.begin()), "chain stages");
    }
};

const Chain& chain()
{
    static const Chain c;
    return c;
}

void BM_Chain_Ours(benchmark::State& st)
{
    static const char* const names[] = {"log", "dice2", "scurve", "stf", "whole chain"};
    const Chain& c = chain();
    const int stage = static_cast<int>(st.range(0));
    st.SetLabel(names[stage]);
    const ImageT2<U16>& in = c.inputs[stage == 4 ? 0 : static_cast<std::size_t>(stage)];
    ImageT2<U16> img = in.clone();
    for (auto _ : st) {
        st.PauseTiming();
        std::copy(in.begin(), in.end(), img.begin());
        img.attrib().pixelMax = in.attrib().pixelMax;
        st.ResumeTiming();
        switch (stage) {
        case 0:
            c.p.logStage().process(img, img);
            break;
        case 1:
            c.p.diceStage().process(c.tasks.dice, img, img);
            break;
        case 2:
            c.p.scurveStage().process(c.tasks.scurve, img, img);
            break;
        case 3:
            c.p.stfStage().process(img, img);
            break;
        default:
            c.p.process(c.tasks, img, img);
            break;
        }
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st);
}

// The S-curve stage's input: the chain's image after DICE2 (16-bit).
const ImageT2<U16>& scurveInput()
{
    return chain().inputs[2];
}

cv::Mat cvHist(const cv::Mat& roi)
{
    const int channels[] = {0};
    const int histSize[] = {65536};
    const float range[] = {0, 65536};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&roi, 1, channels, cv::Mat(), hist, 1, histSize, ranges);
    return hist;
}

void scurveHistPair(benchmark::State& st, bool ours)
{
    const ImageT2<U16>& img = scurveInput();
    const cv::Mat roi = bench::wrap(img)(cv::Rect(108, 108, kW - 216, kH - 216));
    imgt::HistogramT<U16> h;
    h.makeSkipping(img, 1, 65536, histRoi());
    const cv::Mat ref = cvHist(roi);
    for (int i = 0; i < 65536; ++i) {
        const std::uint64_t n = static_cast<std::size_t>(i) < h.bins().size() ? h.bins()[static_cast<std::size_t>(i)] : 0;
        require(static_cast<double>(n) == ref.at<float>(i), "S-curve histogram");
    }
    for (auto _ : st) {
        if (ours) {
            h.makeSkipping(img, 1, 65536, histRoi());
            benchmark::DoNotOptimize(h.bins().data());
        } else {
            cv::Mat m = cvHist(roi);
            benchmark::DoNotOptimize(m.data);
        }
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * (kW - 216) * (kH - 216));
}

void BM_ScurveHist_Ours(benchmark::State& st) { scurveHistPair(st, true); }
void BM_ScurveHist_OpenCVCalcHist(benchmark::State& st) { scurveHistPair(st, false); }

void BM_ScurveStage_Ours(benchmark::State& st)
{
    const Chain& c = chain();
    const ImageT2<U16>& in = scurveInput();
    ImageT2<U16> img;
    for (auto _ : st) {
        c.p.scurveStage().process(c.tasks.scurve, in, img);
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st);
}

// The stage without clips, so the black and white points are the image's range ends.
void autolevPair(benchmark::State& st, bool ours)
{
    const double gamma = static_cast<double>(st.range(0));
    ImageT2<U16> scene = makeCeph();
    scene.attrib().pixelMax = imgt::findMax(scene);
    vexil::preprc::AutolevFilter f(*vexil::LogMock::get());
    f.isEnabled(true);
    f.tgtMax(4095);
    f.clipLow = f.clipHigh = -1;
    f.gamma = gamma;
    const cv::Mat src = bench::wrap(scene);
    cv::Mat dst;
    if (gamma == 1.0) {
        ImageT2<U16> out;
        f.process(scene, out);
        cv::normalize(src, dst, 0, 4095, cv::NORM_MINMAX);
        require(cv::norm(bench::wrap(out), dst, cv::NORM_INF) <= 1.0, "autolevel stage");
    }
    ImageT2<U16> img;
    for (auto _ : st) {
        if (ours) {
            f.process(scene, img);
            benchmark::DoNotOptimize(img.origin());
        } else {
            cv::normalize(src, dst, 0, 4095, cv::NORM_MINMAX);
            benchmark::DoNotOptimize(dst.data);
        }
    }
    setPixels(st);
}

void BM_AutolevStage_Ours(benchmark::State& st) { autolevPair(st, true); }
void BM_AutolevStage_OpenCVNormalize(benchmark::State& st) { autolevPair(st, false); }

// Arguments: the stage (chain), gamma (autolevel).
const std::vector<bench::Entry> kBenchmarks = {
    {"BM_Chain_Ours", BM_Chain_Ours, {0, 1, 2, 3, 4}},
    {"BM_ScurveHist_Ours", BM_ScurveHist_Ours, {0}},
    {"BM_ScurveHist_OpenCVCalcHist", BM_ScurveHist_OpenCVCalcHist, {0}},
    {"BM_ScurveStage_Ours", BM_ScurveStage_Ours, {0}},
    {"BM_AutolevStage_Ours", BM_AutolevStage_Ours, {1, 2}},
    {"BM_AutolevStage_OpenCVNormalize", BM_AutolevStage_OpenCVNormalize, {1}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
