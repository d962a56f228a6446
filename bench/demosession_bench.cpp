// The demo session's image paths on a whole 3000 x 1500 frame: getImage at depth 16, skip 1, against
// memcpy of the same bytes; and the preview updates of one capture (histogram, 65536-entry table and
// map of the revealed band, 11 updates up to the whole frame), each of which must stay far below the
// 300 ms band step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "session/demoSession.h"
#include "session/demoSessionTestSeam.h"

#include "benchUtil.h"

namespace {

constexpr int kW = 3000;
constexpr int kH = 1500;

unsigned short sourceValue(int x, int y) { return static_cast<unsigned short>((x * 13 + y * 7) % 4096); }

void waitDone(vexil::session::DemoSession& s)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    short p = 0;
    while (s.getDeviceStatus(&p) != VEXIL_OK) {
        if (std::chrono::steady_clock::now() > limit)
            throw std::runtime_error("demo capture did not end");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A session on a written sample, captured once with no pauses.
struct Fixture {
    std::string path;
    std::unique_ptr<vexil::session::DemoSession> session;
    std::vector<unsigned short> inverted;

    Fixture()
    {
        path = (std::filesystem::temp_directory_path() / ("demosession_bench_" + std::to_string(getpid()) + ".tif"))
                   .string();
        imgt::ImageT2<unsigned short> img(kW, kH);
        inverted.resize(static_cast<std::size_t>(kW) * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = sourceValue(x, y);
                inverted[static_cast<std::size_t>(y) * kW + x] = static_cast<unsigned short>(4095 - sourceValue(x, y));
            }
        img.attrib().pixelUm = 100;
        if (imgt::io::saveImg(img, path) != imgt::io::Ok)
            throw std::runtime_error("cannot write " + path);
        vexil::session::seam::setDemoTiming({0, 0, 0});
        session = std::make_unique<vexil::session::DemoSession>(1, 15, path, "Bench");
        int w = 0, h = 0, r = 0, yr = 0, bpp = 0, six = 0;
        if (session->inquireImage(0, 0, 1, w, h, r, yr, bpp, six) != VEXIL_OK)
            throw std::runtime_error("cannot load " + path);
        session->initGrabbing(vexil::session::GT_ARG0, false);
        waitDone(*session);
    }
    ~Fixture()
    {
        session.reset();
        std::remove(path.c_str());
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void GetImage16_Ours(benchmark::State& state)
{
    Fixture& f = fixture();
    std::vector<unsigned short> out(f.inverted.size(), 0);
    auto* buf = reinterpret_cast<unsigned char*>(out.data());
    if (f.session->getImage(buf, 16, 1, 0, 0, kW, kH) != VEXIL_OK || out != f.inverted) {
        state.SkipWithError("getImage differs from the reference");
        return;
    }
    for (auto _ : state) {
        f.session->getImage(buf, 16, 1, 0, 0, kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kW * kH * 2);
}

void GetImage16_Ref(benchmark::State& state)
{
    Fixture& f = fixture();
    std::vector<unsigned short> out(f.inverted.size(), 0);
    for (auto _ : state) {
        std::memcpy(out.data(), f.inverted.data(), out.size() * sizeof(unsigned short));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kW * kH * 2);
}

// One whole capture without pauses: 10 band updates and the final whole-frame update.
void CaptureWithoutPauses(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        f.session->initGrabbing(vexil::session::GT_ARG0, false);
        waitDone(*f.session);
    }
    state.counters["updates"] = 11;
}

} // namespace

BENCHMARK(GetImage16_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GetImage16_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(CaptureWithoutPauses)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
