// Scrambled data files: our save/load against a plain buffered read plus std::transform on the same
// 20 MB input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "utils/fileUtils.h"

namespace {

constexpr size_t kSize = 20u * 1024u * 1024u;

struct Fixture {
    std::string dir;
    std::string scrambled;
    std::string data;

    Fixture()
    {
        char tmpl[] = "/tmp/vexil-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        scrambled = dir + "/data.dat";
        data.resize(kSize);
        for (size_t i = 0; i < kSize; ++i)
            data[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::istringstream in(data);
        vexil::utils::saveCryptedFile(in, scrambled);
        check();
    }

    ~Fixture()
    {
        std::remove(scrambled.c_str());
        std::remove((dir + "/out.dat").c_str());
        ::rmdir(dir.c_str());
    }

    // Both readers must agree before anything is timed.
    void check() const
    {
        std::ostringstream ours;
        if (vexil::utils::loadCryptedFile(scrambled, ours, static_cast<char>(-vexil::utils::SCRAMBLE_STEP)) != 0 ||
            ours.str() != data || referenceLoad() != data) {
            std::fprintf(stderr, "scrambled round trip differs from the reference\n");
            std::abort();
        }
    }

    std::string referenceLoad() const
    {
        std::ifstream in(scrambled, std::ios::binary);
        std::string buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::transform(buf.begin(), buf.end(), buf.begin(),
                       [](char c) { return static_cast<char>(c - vexil::utils::SCRAMBLE_STEP); });
        return buf;
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_loadCryptedFile(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        std::ostringstream out;
        vexil::utils::loadCryptedFile(f.scrambled, out, static_cast<char>(-vexil::utils::SCRAMBLE_STEP));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_referenceLoad(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        std::string s = f.referenceLoad();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_saveCryptedFile(benchmark::State& state)
{
    Fixture& f = fixture();
    std::istringstream in(f.data);
    const std::string out = f.dir + "/out.dat";
    for (auto _ : state)
        vexil::utils::saveCryptedFile(in, out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_referenceSave(benchmark::State& state)
{
    Fixture& f = fixture();
    const std::string out = f.dir + "/out.dat";
    for (auto _ : state) {
        std::string buf = f.data;
        std::transform(buf.begin(), buf.end(), buf.begin(),
                       [](char c) { return static_cast<char>(c + vexil::utils::SCRAMBLE_STEP); });
        std::ofstream o(out, std::ios::binary | std::ios::trunc);
        o.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

} // namespace

BENCHMARK(BM_loadCryptedFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_referenceLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_saveCryptedFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_referenceSave)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
