// Line-sensor calibration.
// - CalibratePan_*: calibrateZyrex4 option 0 (dark current from the calibration sequence, offset and
//   gain compensation, non-image rows and the sequence removed) on a pan bin-1 gray exposure of
//   9000 x 3596, against the same arithmetic as cv::Mat float expressions per row,
//   max((raw - (k * t + offset + el)) * gain, 0) rounded to 16 bits (cv::scaleAdd, then convertTo),
//   with the dark parameters our run measured. Both start from the raw pixels: ours copies them into
//   its buffer, the reference converts them to float; the reference keeps its float planes, as ours
//   keeps its buffer.
// - CalibrateCeph_*: the same on a ceph bin-1 gray exposure of 4000 x 7192.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_CvExpr; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "benchUtil.h"
#include "calibrationRef.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "support/CalImageBuilder.h"

namespace {

using vexil::sensor::calibration::Zyrex4Calibrator;
using vexil::test::CalImageBuilder;
using U16 = unsigned short;

struct Setup {
    CalImageBuilder raw;
    std::vector<U16> work;
    Zyrex4Calibrator cal;
    cv::Mat k, base, gain, t; // per row (H x 1) and per column (1 x W)
    cv::Mat f, row;           // the reference's float planes, kept like our buffer

    Setup(bool pan, int w) : raw(pan, 1, 256, w), cal(pan)
    {
        if (pan)
            raw.calseq(w - 520, 130, 130, 130, 130);
        else
            raw.xray(100, w - 200);
        raw.build();
        work.assign(raw.pixels(), raw.pixels() + static_cast<std::size_t>(w) * raw.height());
        CalibrationImage ci = raw.calImage();
        bench::require(cal.initVariables(ci, work.data()) == 1, "initVariables");
        const int h = raw.height();
        auto& states = cal.rowStates();
        states.assign(static_cast<std::size_t>(h), 0);
        for (int y = 0; y < h; ++y)
            states[static_cast<std::size_t>(y)] = raw.isActive(y) ? 0 : 1;
        cal.calcLinemaps();
        cal.gains().assign(static_cast<std::size_t>(h), 1.0f);
        for (int y = 0; y < h; ++y)
            cal.gains()[static_cast<std::size_t>(y)] = 0.9f + 0.2f * static_cast<float>(y % 13) / 13;
    }

    int run()
    {
        std::memcpy(work.data(), raw.pixels(), work.size() * sizeof(U16));
        return cal.calibrateZyrex4(cal.image(), 0);
    }

    // The dark parameters of the last run as row and column vectors.
    void takeParameters()
    {
        const int h = raw.height();
        k.create(h, 1, CV_32F);
        base.create(h, 1, CV_32F);
        gain.create(h, 1, CV_32F);
        for (int y = 0; y < h; ++y) {
            const int ccd = raw.ccdOfRow(y);
            k.at<float>(y) = cal.darkK()[static_cast<std::size_t>(y)];
            base.at<float>(y) =
                cal.darkOffset()[static_cast<std::size_t>(y)] + cal.elOffsets()[static_cast<std::size_t>(ccd)];
            gain.at<float>(y) = cal.gains()[static_cast<std::size_t>(y)];
        }
        t = cv::Mat(cal.integrTimes(), true).reshape(1, 1);
    }

    void reference(cv::Mat& out) { bench::cvExprCalibrate(bench::wrap(raw.image()), t, k, base, gain, f, row, out); }
};

Setup& panSetup()
{
    static Setup s(true, 9000);
    return s;
}

Setup& cephSetup()
{
    static Setup s(false, 4000);
    return s;
}

// Our image row j against the reference's raw row lineMap[j], columns moved right by shift.
void check(Setup& s, int shift)
{
    bench::require(s.run() == 0, "calibrateZyrex4");
    s.takeParameters();
    cv::Mat ref;
    s.reference(ref);
    const auto& img = s.cal.image();
    const auto& map = s.cal.lineMap();
    int calH = 0;
    for (unsigned char st : s.cal.rowStates())
        calH += !(st & 1);
    bool ok = true;
    for (int j = 0; j < calH && ok; j += 7) {
        const U16* ours = &img.at(0, static_cast<unsigned long>(j));
        const U16* theirs = ref.ptr<U16>(map[static_cast<std::size_t>(j)]);
        for (int x = 0; x + shift < img.w() && ok; ++x)
            ok = std::abs(ours[x + shift] - theirs[x]) <= 1;
    }
    bench::require(ok, "calibration");
}

void runOurs(benchmark::State& st, Setup& s)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(s.run());
}

void runRef(benchmark::State& st, Setup& s)
{
    cv::Mat out;
    for (auto _ : st) {
        s.reference(out);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_CalibratePan_Ours(benchmark::State& st)
{
    check(panSetup(), 520);
    runOurs(st, panSetup());
}
void BM_CalibratePan_CvExpr(benchmark::State& st)
{
    check(panSetup(), 520);
    runRef(st, panSetup());
}
void BM_CalibrateCeph_Ours(benchmark::State& st)
{
    check(cephSetup(), 0);
    runOurs(st, cephSetup());
}
void BM_CalibrateCeph_CvExpr(benchmark::State& st)
{
    check(cephSetup(), 0);
    runRef(st, cephSetup());
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_CalibratePan_Ours", BM_CalibratePan_Ours, {}},
    {"BM_CalibratePan_CvExpr", BM_CalibratePan_CvExpr, {}},
    {"BM_CalibrateCeph_Ours", BM_CalibrateCeph_Ours, {}},
    {"BM_CalibrateCeph_CvExpr", BM_CalibrateCeph_CvExpr, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
