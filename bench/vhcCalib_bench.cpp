// The control-box sensor's frame correction and files on frames of 1500 x 2000 and 2300 x 1800:
// dark and gain correction against the same arithmetic with cv::subtract, cv::multiply and cv::divide
// (a truncating division and the saturation and zero rules as masks); the two-pass smart median
// against cv::medianBlur 3 x 3, held to 5 (another method: no OpenCV call forms similar-neighbour
// means, so the plain median is the scale); the whole correction stage of a capture, in the product's
// settings, on a frame like a sensor's against the OpenCV chain of the same reach, held to 3 (another
// method; both must repair the hot pixels and agree within the noise), and timed alone on a frame
// made with a gain map drawn at random, its worst case; the stage's peak detector against a plain
// box-mean and median detector and against its own plain form; the older chain's blemish repair timed
// alone; reading the dark and gain files against one fread of the file with the same decoding; and
// saving the 8-bit raw image against the same window, a plain table loop (cv::LUT takes 8-bit sources
// only) and the same whole-file writer. main() checks that both sides of each pair agree before
// anything is timed.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchIni.h"
#include "benchUtil.h"
#include "core/env.h"
#include "imgt/filter/peakDetectorV2.h"
#include "imgt/filter/peakFilterMt.h"
#include "imgt/imageT2.h"
#include "platform/glimtra/glimtra.h"
#include "utils/fileUtils.h"
#include "vhc/VhVhc.h"

namespace {

using U16 = unsigned short;

struct Shape {
    int w, h;
};
const Shape kShapes[] = {{1500, 2000}, {2300, 1800}};
constexpr int kGainAvg = 400;
constexpr double kDarkMean = 100.4;

// The run's main configuration (otherwise the product's settings) and the sensor's files in a temporary
// folder.
bench::TempIni& ini()
{
    static bench::TempIni t("[DALLOW]\nDarkWearOut = 0\n");
    return t;
}

std::string calDir()
{
    return ini().dir.string() + "/";
}

// The device with its members open to the benchmark.
class BenchVhc : public vexil::vhc::CVhVhc {
public:
    BenchVhc(const Shape& s, int serial)
    {
        vexil::ModeEntry& m = m_modeTable[0];
        m.nRawWidth = m.nCalWidth = static_cast<int16_t>(s.w);
        m.nRawHeight = m.nCalHeight = static_cast<int16_t>(s.h);
        mRawWidth = s.w;
        mRawHeight = s.h;
        mSensorSerial = serial;
        mDarkFileTemplate = calDir() + "%d.dark";
        mCalFileTemplate = calDir() + "%d.cal";
        mMetaFileTemplate = calDir() + "%dmeta.cal";
        makeCalibFileNames();
        if (!initImageBuffers())
            std::exit(1);
    }
    using CVhVhc::m_bCalibrationOn;
    using CVhVhc::m_pImage;
    using CVhVhc::m_pRawImage;
    using CVhVhc::mBadPixelMap;
    using CVhVhc::mBlemishMap;
    using CVhVhc::mCalFile;
    using CVhVhc::mDarkFile;
    using CVhVhc::mDarkMean;
    using CVhVhc::mDeviceStatus;
    using CVhVhc::mGainAvg;
    using CVhVhc::mGainCor;
    using CVhVhc::mTransferState;
    using CVhVhc::mBorders;
    using CVhVhc::mLines;
    using CVhVhc::mReduceBorders;
    using CVhVhc::modeEntry;
};

// A sensor's data: raw frame, dark, gain words (bad flag in bit 15) and a bad map of single pixels,
// a cluster, one bad row and one bad column. Two kinds of frame: a raw frame drawn independently of a
// gain map drawn at random, so that nearly half its corrected pixels are peaks (the peak filter's worst
// case), and frames like a sensor's, a scene seen through the gain map over the dark frame.
enum Frame { kRandomGain, kSensor };

struct Data {
    Shape s;
    std::vector<U16> raw, dark, gainWords, gain;
    std::vector<unsigned char> bad;
    // Frames like a sensor's: the corrected scene without noise, and where the hot and dead pixels are.
    std::vector<U16> clean;
    std::vector<std::size_t> peaks;
};

bool isBadPixel(std::mt19937& rng, const Shape& s, int x, int y)
{
    return rng() % 1000 == 0 || y == s.h / 3 || x == s.w / 2 || (x / 8 == 30 && y / 8 == 40);
}

void makeRandomGain(Data& d, std::mt19937& rng)
{
    const std::size_t n = d.raw.size();
    for (std::size_t k = 0; k < n; ++k) {
        const int x = static_cast<int>(k % d.s.w);
        const int y = static_cast<int>(k / d.s.w);
        d.dark[k] = static_cast<U16>(90 + rng() % 21);
        d.raw[k] = static_cast<U16>(300 + (x * 3 + y * 2) % 3200 + rng() % 64);
        d.bad[k] = isBadPixel(rng, d.s, x, y) ? 1 : 0;
        d.gain[k] = static_cast<U16>(350 + rng() % 100);
    }
    for (std::size_t k = 0; k < n; k += 9973)
        d.raw[k] = 4095; // saturated
    for (std::size_t k = 5; k < n; k += 7919)
        d.raw[k] = 0;
}

// A smooth scene with sharp-edged blocks, 200 .. 3600 after correction; a gain map with a slow shading
// of 6 % and a fixed pattern of +-8 around the average; a dark frame of 90 .. 110; noise of 0.5 % of the
// signal. Every 5000th pixel off the border and the bad map is, in turn, hot (1500 above, saturated on
// bright ground) or dead (a quarter of its signal); the bad map's pixels read anything.
void makeSensor(Data& d, std::mt19937& rng)
{
    std::normal_distribution<double> unit(0.0, 1.0);
    const std::size_t n = d.raw.size();
    d.clean.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const int x = static_cast<int>(k % d.s.w);
        const int y = static_cast<int>(k / d.s.w);
        double scene = 1700 + 1000 * std::sin(x * 0.003) * std::cos(y * 0.0021) + 500 * std::sin((x + y) * 0.0011);
        if ((x / 300) % 2 == 1 && (y / 400) % 2 == 0)
            scene += 400;
        d.clean[k] = static_cast<U16>(std::lround(scene));
        d.dark[k] = static_cast<U16>(90 + rng() % 21);
        d.gain[k] = static_cast<U16>(std::lround(kGainAvg * (1 + 0.06 * std::sin(x * 0.002 + y * 0.0013))) +
                                     static_cast<int>(rng() % 17) - 8);
        const double v = d.dark[k] + scene * d.gain[k] / kGainAvg + 0.005 * scene * unit(rng);
        d.raw[k] = static_cast<U16>(std::clamp<long>(std::lround(v), 0, 4095));
        d.bad[k] = isBadPixel(rng, d.s, x, y) ? 1 : 0;
        if (d.bad[k])
            d.raw[k] = static_cast<U16>(rng() % 4096);
    }
    for (std::size_t k = 2503; k < n; k += 5000) {
        const int x = static_cast<int>(k % d.s.w);
        const int y = static_cast<int>(k / d.s.w);
        if (d.bad[k] || x < 2 || y < 2 || x >= d.s.w - 2 || y >= d.s.h - 2)
            continue;
        const int v = d.raw[k];
        d.raw[k] = static_cast<U16>(d.peaks.size() % 2 ? std::min(v + 1500, 4095) : d.dark[k] + (v - d.dark[k]) / 4);
        d.peaks.push_back(k);
    }
}

const Data& data(int i, Frame f = kRandomGain)
{
    static std::unique_ptr<Data> all[2][2];
    std::unique_ptr<Data>& p = all[f][i];
    if (!p) {
        p = std::make_unique<Data>();
        Data& d = *p;
        d.s = kShapes[i];
        const std::size_t n = static_cast<std::size_t>(d.s.w) * d.s.h;
        std::mt19937 rng((f == kSensor ? 2417u : 1216u) + static_cast<unsigned>(i));
        d.raw.resize(n);
        d.dark.resize(n);
        d.gain.resize(n);
        d.bad.resize(n);
        if (f == kSensor)
            makeSensor(d, rng);
        else
            makeRandomGain(d, rng);
        d.gainWords.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            d.gainWords[k] = static_cast<U16>(d.gain[k] | (d.bad[k] ? 0x8000 : 0));
    }
    return *p;
}

BenchVhc& device(int i, Frame f = kRandomGain)
{
    static std::unique_ptr<BenchVhc> all[2][2];
    std::unique_ptr<BenchVhc>& d = all[f][i];
    if (!d) {
        const Data& in = data(i, f);
        d = std::make_unique<BenchVhc>(in.s, in.s.w * 10 + f);
        const std::size_t n = in.raw.size();
        d->mGainCor.reset(new U16[n]);
        std::copy(in.gain.begin(), in.gain.end(), d->mGainCor.get());
        d->mBadPixelMap.reset(new unsigned char[n]);
        std::copy(in.bad.begin(), in.bad.end(), d->mBadPixelMap.get());
        std::copy(in.dark.begin(), in.dark.end(), d->m_pRawImage);
        d->mGainAvg = kGainAvg;
        d->mDarkMean = kDarkMean;
        std::ofstream(d->mDarkFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(in.dark.data()), static_cast<std::streamsize>(n * 2));
        std::ofstream(d->mCalFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(in.gainWords.data()), static_cast<std::streamsize>(n * 2));
    }
    return *d;
}

// ---- dark and gain correction

// Truncation of the quotient (at least 0 and an integer plus k / g, g < 4096) as rounding after
// subtracting a little less than one half; then the zero and saturation rules as masks.
void correctRef(const cv::Mat& raw, const cv::Mat& dark, const cv::Mat& gain, cv::Mat& out)
{
    cv::Mat v, d, g, diff, q, e, mask;
    raw.convertTo(v, CV_32S);
    dark.convertTo(d, CV_32S);
    gain.convertTo(g, CV_64F);
    cv::subtract(v, d, diff, cv::noArray(), CV_64F);
    cv::multiply(diff, cv::Scalar(kGainAvg), diff);
    cv::divide(diff, g, q);
    cv::subtract(q, cv::Scalar(0.5 - 1.0 / 8192), q);
    q.convertTo(e, CV_32S);
    const int top = 4095 - static_cast<int>(kDarkMean);
    cv::min(e, top, e);
    cv::max(e, 0, e);
    cv::compare(g, 0, mask, cv::CMP_EQ);
    e.setTo(0, mask);
    cv::compare(v, d, mask, cv::CMP_LE);
    e.setTo(0, mask);
    cv::compare(v, 4095, mask, cv::CMP_GE);
    e.setTo(top, mask);
    cv::compare(v, 0, mask, cv::CMP_EQ);
    e.setTo(0, mask);
    e.convertTo(out, CV_16U);
}

cv::Mat mat(const Data& in, const std::vector<U16>& v, int type)
{
    return cv::Mat(in.s.h, in.s.w, type, const_cast<U16*>(v.data()));
}

void correctOurs(int i, Frame f = kRandomGain)
{
    BenchVhc& d = device(i, f);
    d.darkAndGainCorrect(reinterpret_cast<short*>(d.m_pImage), reinterpret_cast<short*>(d.m_pRawImage));
}

void loadRaw(int i, Frame f = kRandomGain)
{
    std::copy(data(i, f).raw.begin(), data(i, f).raw.end(), device(i, f).m_pImage);
}

void DarkAndGainCorrect_Ours(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    for (auto _ : st) {
        st.PauseTiming();
        loadRaw(i);
        st.ResumeTiming();
        correctOurs(i);
        benchmark::DoNotOptimize(device(i).m_pImage[0]);
    }
}

void DarkAndGainCorrect_OpenCVArith(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    const Data& in = data(i);
    const cv::Mat raw = mat(in, in.raw, CV_16S), dark = mat(in, in.dark, CV_16S), gain = mat(in, in.gain, CV_16U);
    cv::Mat out;
    for (auto _ : st) {
        correctRef(raw, dark, gain, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// ---- smart median, blemishes

void SmartMedian_Ours(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    BenchVhc& d = device(i);
    for (auto _ : st) {
        st.PauseTiming();
        loadRaw(i);
        st.ResumeTiming();
        d.smartMedianFilter(d.m_pImage, data(i).s.w, data(i).s.h);
    }
}

void SmartMedian_OpenCVMedianBlur(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    const Data& in = data(i);
    bench::limit(st, 5.0);
    const cv::Mat src = mat(in, in.raw, CV_16U);
    cv::Mat dst;
    for (auto _ : st) {
        cv::medianBlur(src, dst, 3);
        benchmark::DoNotOptimize(dst.data);
    }
}

// ---- the correction stage

// The correction of a frame as a capture runs it, in the product's settings: dark and gain, then the
// crop, the peak filter on the bad map (a band per core, up to 10) and the repairs; the crop makes the
// sensor count as one whose smart median is off by default.
void resetStage(int i, Frame f)
{
    BenchVhc& d = device(i, f);
    loadRaw(i, f);
    vexil::ModeEntry& m = d.modeEntry();
    m.nCalWidth = static_cast<int16_t>(data(i, f).s.w);
    m.nCalHeight = static_cast<int16_t>(data(i, f).s.h);
    d.mBorders = imgt::Rect(0, 0, data(i, f).s.w, data(i, f).s.h);
    d.mReduceBorders = true;
    d.mLines.clear();
}

void stageOurs(int i, Frame f)
{
    SIZE size{data(i, f).s.w, data(i, f).s.h};
    device(i, f).calibrateImage(size);
}

// Per cent of the corrected frame's pixels that the stage's peak filter marks in its first pass.
double peakShare(int i, Frame f)
{
    const Data& in = data(i, f);
    loadRaw(i, f);
    correctOurs(i, f);
    imgt::ImageT2<U16> img(device(i, f).m_pImage, static_cast<unsigned long>(in.s.w),
                           static_cast<unsigned long>(in.s.h), imgt::ByReference);
    img.attrib().pixelMax = 4095;
    imgt::ImageT2<unsigned char> map(const_cast<unsigned char*>(in.bad.data()), static_cast<unsigned long>(in.s.w),
                                     static_cast<unsigned long>(in.s.h), imgt::ByReference);
    imgt::filter::PeakFilterMt pf;
    pf.setThreadCount(static_cast<std::size_t>(std::clamp(vexil::Env::getSysInfo().cpuCount, 1, 10)));
    pf.setBadmap(map);
    pf.detect(img);
    return 100.0 * static_cast<double>(pf.getPeakCnt()) / static_cast<double>(in.raw.size());
}

void runStage(benchmark::State& st, Frame f)
{
    const int i = static_cast<int>(st.range(0));
    st.counters["peakShare"] = peakShare(i, f);
    for (auto _ : st) {
        st.PauseTiming();
        resetStage(i, f);
        st.ResumeTiming();
        stageOurs(i, f);
        benchmark::DoNotOptimize(device(i, f).m_pImage[0]);
    }
}

void CorrectionStage_Ours(benchmark::State& st)
{
    runStage(st, kSensor);
}

// The same reach with OpenCV: dark and gain by subtract and divide, the local threshold from the 5 x 5
// mean (mean / 20 within 3 .. 50), the eight neighbours' minimum and maximum by erode and dilate, the
// pixels beyond them by the threshold and the known bad pixels as the mask, a 3 x 3 median under it and
// a median of aperture 5 along the four edges. Every working image is made per call.
void stageChain(const cv::Mat& raw, const cv::Mat& dark, const cv::Mat& gain, const cv::Mat& bad, cv::Mat& out)
{
    cv::Mat diff, mean, thr, lo, hi, limit, above, mask, median;
    cv::subtract(raw, dark, diff);
    cv::divide(diff, gain, out, kGainAvg);
    cv::blur(out, mean, cv::Size(5, 5));
    mean.convertTo(thr, CV_16U, 1.0 / 20);
    cv::max(thr, 3, thr);
    cv::min(thr, 50, thr);
    const cv::Mat ring = (cv::Mat_<unsigned char>(3, 3) << 1, 1, 1, 1, 0, 1, 1, 1, 1);
    cv::erode(out, lo, ring);
    cv::dilate(out, hi, ring);
    cv::add(hi, thr, limit);
    cv::compare(out, limit, above, cv::CMP_GT);
    cv::subtract(lo, thr, limit);
    cv::compare(out, limit, mask, cv::CMP_LT);
    cv::bitwise_or(mask, above, mask);
    cv::bitwise_or(mask, bad, mask);
    cv::medianBlur(out, median, 3);
    median.copyTo(out, mask);
    const int w = out.cols;
    const int h = out.rows;
    for (const cv::Rect& r : {cv::Rect(0, 0, w, 1), cv::Rect(0, h - 1, w, 1), cv::Rect(0, 1, 1, h - 2),
                              cv::Rect(w - 1, 1, 1, h - 2)}) {
        cv::Mat strip = out(r);
        cv::medianBlur(strip.clone(), strip, 5);
    }
}

// The chain's inputs: the frame, dark and gain as images, the bad map as a mask.
struct ChainInput {
    cv::Mat raw, dark, gain, bad;
};

ChainInput chainInput(const Data& in)
{
    const auto view = [&](const std::vector<U16>& v) {
        return cv::Mat(in.s.h, in.s.w, CV_16U, const_cast<U16*>(v.data()));
    };
    ChainInput c{view(in.raw), view(in.dark), view(in.gain), cv::Mat()};
    cv::compare(cv::Mat(in.s.h, in.s.w, CV_8U, const_cast<unsigned char*>(in.bad.data())), 0, c.bad, cv::CMP_NE);
    return c;
}

void CorrectionStage_OpenCVChain(benchmark::State& st)
{
    // Another method of the same reach: the peak filter judges each pixel by its neighbours' counts and
    // order, repairs as it goes and interpolates over opposite pairs; the chain takes one median.
    bench::limit(st, 3.0);
    const ChainInput c = chainInput(data(static_cast<int>(st.range(0)), kSensor));
    for (auto _ : st) {
        cv::Mat out;
        stageChain(c.raw, c.dark, c.gain, c.bad, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// The stage on the frame of a gain map drawn at random: its worst case, timed alone.
void CorrectionStageRandomGain(benchmark::State& st)
{
    runStage(st, kRandomGain);
}

// ---- the peak detector

// The stage's peak detector on a corrected frame with its bad map, against a plain box-mean and median
// detector and against its plain form: every inner pixel judged in full (detectPixel, which copies its
// 3 x 3 through the checked access).
struct PeakInput {
    imgt::ImageT2<U16> img;
    imgt::ImageT2<unsigned char> map;
};

const PeakInput& peakInput(int i, Frame f)
{
    static std::unique_ptr<PeakInput> all[2][2];
    std::unique_ptr<PeakInput>& p = all[f][i];
    if (!p) {
        const Data& in = data(i, f);
        BenchVhc& d = device(i, f);
        loadRaw(i, f);
        correctOurs(i, f);
        p = std::make_unique<PeakInput>();
        p->img.assign(in.s.w, in.s.h, imgt::InitValue<U16>(0, true));
        std::copy(d.m_pImage, d.m_pImage + in.raw.size(), p->img.origin());
        p->img.attrib().pixelMax = 4095;
        p->map.assign(in.s.w, in.s.h, imgt::InitValue<unsigned char>(0, true));
        std::copy(in.bad.begin(), in.bad.end(), p->map.origin());
    }
    return *p;
}

using Detector = imgt::filter::PeakDetectorV2<U16, unsigned char>;

void detectOurs(const PeakInput& in, Detector& d, imgt::ImageT2<unsigned char>& map)
{
    map = in.map.clone();
    d.detect(in.img, map, imgt::Rect::null());
}

void detectPlain(const PeakInput& in, Detector& d, imgt::ImageT2<unsigned char>& map)
{
    map = in.map.clone();
    d.makeEstimatedImgAndBadmap(in.img, map, in.img.box());
    d.makeThresholdMap(in.img);
    Detector::ClassificatorFactory factory(in.img.attrib().pixelMax);
    const int w = in.img.w();
    for (int y = 1; y < in.img.h() - 1; ++y)
        for (int x = 1; x < w - 1; ++x)
            d.detectPixel(y * w + x, d.estimatedImg, d.badmap, factory, map);
}

void runDetect(benchmark::State& st, Frame f, bool plain)
{
    const PeakInput& in = peakInput(static_cast<int>(st.range(0)), f);
    imgt::ImageT2<unsigned char> map;
    for (auto _ : st) {
        Detector d;
        if (plain)
            detectPlain(in, d, map);
        else
            detectOurs(in, d, map);
        benchmark::DoNotOptimize(map.origin());
    }
}

void PeakDetect_Ours(benchmark::State& st)
{
    runDetect(st, kSensor, false);
}

void PeakDetect_OpenCVNaive(benchmark::State& st)
{
    // Another method with more to do: the filter first estimates the known bad pixels from their good
    // neighbours, then walks each row on a working copy that it repairs as it goes (the pixel after a
    // repair is judged on the new value), by counts, runs and the clear-peak threshold; the plain
    // detector takes one median and one comparison a pixel. Both must find the planted pixels.
    bench::limit(st, 3.0);
    const cv::Mat img = bench::wrap(peakInput(static_cast<int>(st.range(0)), kSensor).img);
    for (auto _ : st) {
        cv::Mat mean, median, diff, marks;
        bench::naivePeakDetect(img, mean, median, diff, marks);
        benchmark::DoNotOptimize(marks.data);
    }
}

void PeakDetect_Plain(benchmark::State& st)
{
    // The row screen and its shortcuts never cost more than they save.
    bench::limit(st, 1.0);
    runDetect(st, kSensor, true);
}

void PeakDetectRandomGain_Ours(benchmark::State& st)
{
    runDetect(st, kRandomGain, false);
}

void PeakDetectRandomGain_Plain(benchmark::State& st)
{
    // Nor where nearly half the pixels are peaks.
    bench::limit(st, 1.0);
    runDetect(st, kRandomGain, true);
}

void RemoveBlemishes(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    BenchVhc& d = device(i);
    const std::size_t n = data(i).raw.size();
    d.mBlemishMap.reset(new unsigned char[n]);
    for (auto _ : st) {
        st.PauseTiming();
        loadRaw(i);
        std::copy(data(i).bad.begin(), data(i).bad.end(), d.mBlemishMap.get());
        st.ResumeTiming();
        d.removeBlemishes(reinterpret_cast<short*>(d.m_pImage));
    }
}

// ---- files

void readFileRef(const std::string& path, std::vector<U16>& words)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(words.data(), 2, words.size(), f) != words.size())
        std::exit(1);
    std::fclose(f);
}

double meanRef(const std::vector<U16>& words)
{
    unsigned long long sum = 0;
    for (U16 w : words)
        sum += w;
    const double m = static_cast<double>(sum) / static_cast<double>(words.size());
    return m > 4095 ? 0 : m;
}

void splitRef(const std::vector<U16>& words, std::vector<U16>& gain, std::vector<unsigned char>& bad)
{
    for (std::size_t k = 0; k < words.size(); ++k) {
        bad[k] = static_cast<unsigned char>(words[k] >> 15);
        gain[k] = static_cast<U16>(words[k] & 0x0FFF);
    }
}

void ReadDarkFrame_Ours(benchmark::State& st)
{
    BenchVhc& d = device(static_cast<int>(st.range(0)));
    for (auto _ : st)
        if (!d.readDarkFrame())
            std::exit(1);
}

void ReadDarkFrame_Fread(benchmark::State& st)
{
    BenchVhc& d = device(static_cast<int>(st.range(0)));
    std::vector<U16> words(data(static_cast<int>(st.range(0))).raw.size());
    for (auto _ : st) {
        readFileRef(d.mDarkFile, words);
        benchmark::DoNotOptimize(meanRef(words));
    }
}

void ReadGainMap_Ours(benchmark::State& st)
{
    BenchVhc& d = device(static_cast<int>(st.range(0)));
    for (auto _ : st)
        if (!d.readGainMapAndBadPixelMap())
            std::exit(1);
}

void ReadGainMap_Fread(benchmark::State& st)
{
    BenchVhc& d = device(static_cast<int>(st.range(0)));
    const std::size_t n = data(static_cast<int>(st.range(0))).raw.size();
    for (auto _ : st) {
        // New maps each time, as the device keeps the maps in use until the new ones are whole.
        std::vector<U16> words(n), gain(n);
        std::vector<unsigned char> bad(n);
        readFileRef(d.mCalFile, words);
        splitRef(words, gain, bad);
        benchmark::DoNotOptimize(bad.data());
    }
}

// ---- saved 8-bit raw image

std::string outPath(const char* name)
{
    return calDir() + name;
}

void save8Ref(const Data& in, const cv::Mat& src, const std::string& path)
{
    cv::Mat inv(src.size(), CV_16U), dst(src.size(), CV_8U);
    cv::subtract(cv::Scalar(4095), src, inv);
    const int64_t n = static_cast<int64_t>(in.raw.size());
    U16 lo = 0, hi = 0;
    IpGetMinMax(inv.ptr<U16>(), n, &lo, &hi);
    std::vector<unsigned char> table(std::max<std::size_t>(hi, 4095) + 1);
    IpGetMinMaxByPct(inv.ptr<U16>(), SIZE{in.s.w, in.s.h}, 0.005, 0.005, &lo, &hi);
    IpCalcLut12to8(table.data(), lo, hi, 1.0);
    bench::tableLoop(table, inv, dst);
    // The library's whole-file writer, as the device's save uses it.
    if (vexil::utils::writeWholeFile(path, std::string(reinterpret_cast<const char*>(dst.data),
                                                      static_cast<std::size_t>(n))) != 0)
        std::exit(1);
}

void SaveImageRaw8_Ours(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    BenchVhc& d = device(i);
    loadRaw(i);
    d.m_bCalibrationOn = 1;
    d.mTransferState = 1;
    d.mDeviceStatus = 1; // a finished capture: the image is handed out
    const std::string path = outPath("ours.raw");
    for (auto _ : st)
        if (d.saveImage(path.c_str(), nullptr, 2) != 1)
            std::exit(1);
}

void SaveImageRaw8_TableLoop(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    const Data& in = data(i);
    const cv::Mat src = mat(in, in.raw, CV_16U);
    const std::string path = outPath("ref.raw");
    for (auto _ : st)
        save8Ref(in, src, path);
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Share of the planted hot and dead pixels that marks (a map of the frame's size) include.
double plantedShare(const Data& in, const unsigned char* marks)
{
    std::size_t n = 0;
    for (std::size_t k : in.peaks)
        n += marks[k] != 0;
    return static_cast<double>(n) / static_cast<double>(in.peaks.size());
}

// Mean absolute difference of two 16-bit images where mask is set (everywhere without one).
double meanDiff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask)
{
    cv::Mat d;
    cv::absdiff(a, b, d);
    return cv::mean(d, mask)[0];
}

// The stage and the chain both repair the planted pixels close to the scene, within three times the
// noise, and agree elsewhere within a quarter of it (the noise: 0.5 % of the scene's mean, 1700).
void checkStage(int i)
{
    constexpr double kNoise = 8.5;
    const Data& in = data(i, kSensor);
    resetStage(i, kSensor);
    stageOurs(i, kSensor);
    const cv::Mat ours(in.s.h, in.s.w, CV_16U, device(i, kSensor).m_pImage);
    const ChainInput c = chainInput(in);
    cv::Mat chain;
    stageChain(c.raw, c.dark, c.gain, c.bad, chain);
    const cv::Mat clean(in.s.h, in.s.w, CV_16U, const_cast<U16*>(in.clean.data()));
    cv::Mat planted = cv::Mat::zeros(in.s.h, in.s.w, CV_8U);
    for (std::size_t k : in.peaks)
        planted.data[k] = 255;
    bench::require(meanDiff(ours, clean, planted) < 3 * kNoise && meanDiff(chain, clean, planted) < 3 * kNoise &&
                       meanDiff(ours, chain, cv::Mat()) < kNoise / 4,
                   "CorrectionStage vs OpenCVChain");
}

void check()
{
    ini();
    vexil::Env::isVexilInitCalled(true);
    for (int i = 0; i < 2; ++i) {
        const Data& in = data(i);
        BenchVhc& d = device(i);
        loadRaw(i);
        correctOurs(i);
        cv::Mat ref;
        correctRef(mat(in, in.raw, CV_16S), mat(in, in.dark, CV_16S), mat(in, in.gain, CV_16U), ref);
        bench::require(std::memcmp(ref.data, d.m_pImage, in.raw.size() * 2) == 0, "DarkAndGainCorrect");

        bench::require(d.readDarkFrame() && d.mDarkMean == meanRef(in.dark) &&
                           std::equal(in.dark.begin(), in.dark.end(), d.m_pRawImage),
                       "ReadDarkFrame");
        bench::require(d.readGainMapAndBadPixelMap() && std::equal(in.gain.begin(), in.gain.end(), d.mGainCor.get()) &&
                           std::equal(in.bad.begin(), in.bad.end(), d.mBadPixelMap.get()),
                       "ReadGainMap");

        loadRaw(i);
        d.m_bCalibrationOn = 1;
        d.mTransferState = 1;
        d.mDeviceStatus = 1; // a finished capture: the image is handed out
        bench::require(d.saveImage(outPath("ours.raw").c_str(), nullptr, 2) == 1, "SaveImageRaw8 ours");
        save8Ref(in, mat(in, in.raw, CV_16U), outPath("ref.raw"));
        bench::require(slurp(outPath("ours.raw")) == slurp(outPath("ref.raw")), "SaveImageRaw8");

        for (Frame f : {kSensor, kRandomGain}) {
            const PeakInput& p = peakInput(i, f);
            Detector a, b;
            imgt::ImageT2<unsigned char> ma, mb;
            detectOurs(p, a, ma);
            detectPlain(p, b, mb);
            bench::require(a.peakCnt > 0 && a.peakCnt == b.peakCnt && a.undefined == b.undefined &&
                               std::equal(ma.origin(), ma.origin() + in.raw.size(), mb.origin()),
                           "PeakDetect");
            if (f == kSensor) {
                cv::Mat mean, median, diff, marks;
                bench::naivePeakDetect(bench::wrap(p.img), mean, median, diff, marks);
                bench::require(plantedShare(data(i, f), ma.origin()) >= 0.99 &&
                                   plantedShare(data(i, f), marks.data) >= 0.99,
                               "PeakDetect vs OpenCVNaive");
            }
        }
        checkStage(i);
    }
}

const std::vector<bench::Entry> kBenchmarks = {
    {"DarkAndGainCorrect_Ours", DarkAndGainCorrect_Ours, {0, 1}},
    {"DarkAndGainCorrect_OpenCVArith", DarkAndGainCorrect_OpenCVArith, {0, 1}},
    {"SmartMedian_Ours", SmartMedian_Ours, {0, 1}},
    {"SmartMedian_OpenCVMedianBlur", SmartMedian_OpenCVMedianBlur, {0, 1}},
    {"RemoveBlemishes", RemoveBlemishes, {0, 1}},
    {"CorrectionStage_Ours", CorrectionStage_Ours, {0, 1}},
    {"CorrectionStage_OpenCVChain", CorrectionStage_OpenCVChain, {0, 1}},
    {"CorrectionStageRandomGain", CorrectionStageRandomGain, {0, 1}},
    {"PeakDetect_Ours", PeakDetect_Ours, {0, 1}},
    {"PeakDetect_OpenCVNaive", PeakDetect_OpenCVNaive, {0, 1}},
    {"PeakDetect_Plain", PeakDetect_Plain, {0, 1}},
    {"PeakDetectRandomGain_Ours", PeakDetectRandomGain_Ours, {0, 1}},
    {"PeakDetectRandomGain_Plain", PeakDetectRandomGain_Plain, {0, 1}},
    {"ReadDarkFrame_Ours", ReadDarkFrame_Ours, {0, 1}},
    {"ReadDarkFrame_Fread", ReadDarkFrame_Fread, {0, 1}},
    {"ReadGainMap_Ours", ReadGainMap_Ours, {0, 1}},
    {"ReadGainMap_Fread", ReadGainMap_Fread, {0, 1}},
    {"SaveImageRaw8_Ours", SaveImageRaw8_Ours, {0, 1}},
    {"SaveImageRaw8_TableLoop", SaveImageRaw8_TableLoop, {0, 1}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks, check);
}
