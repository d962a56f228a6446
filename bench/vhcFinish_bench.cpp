// The control-box device's finishGrabbing on frames of 1500 x 2000 and 2300 x 1800, end to end
// (correction, reprocess dataset and preprocessing, the intraoral preprocessor or the older sequence)
// and stage by stage. Timed alone: the building blocks of the older sequence are paired in their own
// programs (imgtutils:Rotate180, imgtmap:Bin2image, legacyscurve:Logarithm, imgtlut:Lut16InPlace) and
// the correction in vhcCalib.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchIni.h"
#include "benchUtil.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "vhc/VhVhc.h"

namespace {

using U16 = unsigned short;

struct Shape {
    int w, h;
};
const Shape kShapes[] = {{1500, 2000}, {2300, 1800}};
constexpr int kGainAvg = 400;

const char* const kDallow = "[DALLOW]\nDarkWearOut = 0\nDEzBinning = 0\nDEzUseMedian = 0\n";

bench::TempIni& ini()
{
    static bench::TempIni t(kDallow);
    return t;
}

// An HD sensor of type 1 (rounded corners) with its calibration in memory and a frame received.
class BenchVhc : public vexil::vhc::CVhVhc {
public:
    explicit BenchVhc(const Shape& s) : m_shape(s)
    {
        mCameraVersion.setSensorType(1);
        mCameraVersion.setFpgaVer("EA");
        mSensorSerial = s.w;
        resetMode();
        const std::size_t n = static_cast<std::size_t>(s.w) * s.h;
        std::mt19937 rng(1216u + static_cast<unsigned>(s.w));
        std::vector<U16> dark(n), gain(n);
        raw.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const int x = static_cast<int>(k % s.w);
            const int y = static_cast<int>(k / s.w);
            dark[k] = static_cast<U16>(90 + rng() % 21);
            const bool bad = rng() % 2000 == 0 || y == s.h / 3;
            gain[k] = static_cast<U16>((350 + rng() % 100) | (bad ? 0x8000 : 0));
            raw[k] = static_cast<U16>(300 + (x * 3 + y * 2) % 3200 + rng() % 64);
        }
        // The sensor's files, loaded as a capture loads them.
        const std::string dir = ini().dir.string() + "/";
        mCalFileTemplate = dir + "%d.cal";
        mMetaFileTemplate = dir + "%dmeta.cal";
        mDarkFileTemplate = dir + "%d.dark";
        makeCalibFileNames();
        auto words = [](const char* path, const std::vector<U16>& v) {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 2));
        };
        words(mCalFile, gain);
        words(mDarkFile, dark);
        std::ofstream(mMetaFile) << "[DATA]\ngainMean=" << kGainAvg << "\nraw_width=" << s.w
                                 << "\nraw_height=" << s.h << "\n";
        if (!initImageBuffers() || !loadCalibration())
            std::exit(1);
    }
    // The mode as the sensor reported it, the frame as it arrived, the capture finished by the box.
    void prepare()
    {
        resetMode();
        std::copy(raw.begin(), raw.end(), m_pImage);
        m_bCalibrationOn = 1;
        mDarkImage = false;
        mNotCalibrated = 0;
        mTransferState = VEXIL_OK;
        mDeviceStatus = VEXIL_OK;
    }
    SIZE rawSize() const { return SIZE{m_shape.w, m_shape.h}; }
    // The mode's image size after the correction.
    void setCalSize(const SIZE& s)
    {
        m_modeTable[0].nCalWidth = static_cast<int16_t>(s.cx);
        m_modeTable[0].nCalHeight = static_cast<int16_t>(s.cy);
    }

    using CVhVhc::m_pImage;
    using CVhVhc::saveReprocessDataset;
    std::vector<U16> raw;

private:
    void resetMode()
    {
        InitializeTables();
        vexil::ModeEntry& m = m_modeTable[0];
        m.nRawWidth = m.nCalWidth = static_cast<int16_t>(m_shape.w);
        m.nRawHeight = m.nCalHeight = static_cast<int16_t>(m_shape.h);
    }
    Shape m_shape;
};

BenchVhc& device(int i)
{
    static std::vector<std::unique_ptr<BenchVhc>> all(2);
    auto& d = all[static_cast<std::size_t>(i)];
    if (!d) {
        ini();
        vexil::Env::isVexilInitCalled(true);
        d = std::make_unique<BenchVhc>(kShapes[i]);
    }
    return *d;
}

// The run's configuration again, with [DALLOW] PreprocessMethod.
void setMethod(int method)
{
    const std::filesystem::path dir = ini().dir;
    std::ofstream(dir / "vexil.ini") << "[PATHS]\nTempDir = " << dir.string() << "/\nImagesDir = " << dir.string()
                                     << "/\n" << kDallow << "PreprocessMethod = " << method << "\n";
    vexil::VexilIni::load((dir / "vexil.ini").string().c_str());
}

// One untimed capture first: the first one pays for page faults and the filters' first set-up.
void warmUp(BenchVhc& d)
{
    d.prepare();
    d.finishGrabbing();
}

// range(0): shape; range(1): [DALLOW] PreprocessMethod (1 the intraoral preprocessor, 0 the older
// sequence).
void FinishGrabbing(benchmark::State& st)
{
    BenchVhc& d = device(static_cast<int>(st.range(0)));
    setMethod(static_cast<int>(st.range(1)));
    warmUp(d);
    for (auto _ : st) {
        st.PauseTiming();
        d.prepare();
        st.ResumeTiming();
        bench::require(d.finishGrabbing() == VEXIL_OK, "finishGrabbing");
    }
}

// The stages of finishGrabbing, each on its own input: correction of the raw frame, the dataset of
// the corrected frame, preprocessing of the corrected frame.
void FinishStage_Correct(benchmark::State& st)
{
    BenchVhc& d = device(static_cast<int>(st.range(0)));
    warmUp(d);
    for (auto _ : st) {
        st.PauseTiming();
        d.prepare();
        SIZE size = d.rawSize();
        st.ResumeTiming();
        d.calibrateImage(size);
    }
}

// A corrected frame and its size.
struct Corrected {
    std::vector<U16> pixels;
    SIZE size{0, 0};
};

const Corrected& corrected(int i)
{
    static std::vector<Corrected> all(2);
    Corrected& c = all[static_cast<std::size_t>(i)];
    if (c.pixels.empty()) {
        BenchVhc& d = device(i);
        d.prepare();
        c.size = d.rawSize();
        d.calibrateImage(c.size);
        c.pixels.assign(d.m_pImage, d.m_pImage + d.raw.size());
    }
    return c;
}

// stage(device, size) timed on a fresh copy of shape range(0)'s corrected frame.
template <typename Stage>
void onCorrected(benchmark::State& st, Stage stage)
{
    const int i = static_cast<int>(st.range(0));
    BenchVhc& d = device(i);
    const Corrected& c = corrected(i);
    warmUp(d);
    for (auto _ : st) {
        st.PauseTiming();
        d.prepare();
        std::copy(c.pixels.begin(), c.pixels.end(), d.m_pImage);
        d.setCalSize(c.size);
        SIZE size = c.size;
        st.ResumeTiming();
        stage(d, size);
    }
}

void FinishStage_Dataset(benchmark::State& st)
{
    onCorrected(st, [](BenchVhc& d, SIZE& size) {
        bench::require(d.saveReprocessDataset(size) == VEXIL_OK, "saveReprocessDataset");
    });
}

void FinishStage_PreprocessNew(benchmark::State& st)
{
    onCorrected(st, [](BenchVhc& d, SIZE& size) { d.processImageNew(size); });
}

void FinishStage_PreprocessOld(benchmark::State& st)
{
    onCorrected(st, [](BenchVhc& d, SIZE& size) { d.processImage(size); });
}

void registerAll()
{
    for (int i = 0; i < 2; ++i)
        for (int method : {1, 0})
            benchmark::RegisterBenchmark("FinishGrabbing", FinishGrabbing)
                ->Args({i, method})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    const struct {
        const char* name;
        void (*fn)(benchmark::State&);
    } stages[] = {
        {"FinishStage_Correct", FinishStage_Correct},
        {"FinishStage_Dataset", FinishStage_Dataset},
        {"FinishStage_PreprocessNew", FinishStage_PreprocessNew},
        {"FinishStage_PreprocessOld", FinishStage_PreprocessOld},
    };
    for (const auto& s : stages)
        benchmark::RegisterBenchmark(s.name, s.fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    return bench::runTable(argc, argv, {});
}
