// Scrambled data files on the same 20 MB input: our load against one whole-file read plus
// std::transform (handed to a string stream, the loader's output), our save against one whole-buffer
// shift and write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/fileUtils.h"

#include "benchUtil.h"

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
            ours.str() != data || referenceLoad().str() != data) {
            std::fprintf(stderr, "scrambled round trip differs from the reference\n");
            std::abort();
        }
    }

    // One read of the whole file into a buffer of its size, then the shift over it.
    std::string referenceRead() const
    {
        std::string buf;
        FILE* f = std::fopen(scrambled.c_str(), "rb");
        if (!f)
            return buf;
        struct stat st {};
        if (::fstat(::fileno(f), &st) == 0) {
            buf.resize(static_cast<size_t>(st.st_size));
            buf.resize(std::fread(buf.data(), 1, buf.size(), f));
        }
        std::fclose(f);
        std::transform(buf.begin(), buf.end(), buf.begin(),
                       [](char c) { return static_cast<char>(c - vexil::utils::SCRAMBLE_STEP); });
        return buf;
    }

    // The loader's output is a stream: the read data handed to a new one, which C++17 can only copy.
    std::ostringstream referenceLoad() const { return std::ostringstream(referenceRead()); }
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void LoadCryptedFile_Ours(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        std::ostringstream out;
        vexil::utils::loadCryptedFile(f.scrambled, out, static_cast<char>(-vexil::utils::SCRAMBLE_STEP));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void LoadCryptedFile_Ref(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        std::ostringstream out = f.referenceLoad();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void SaveCryptedFile_Ours(benchmark::State& state)
{
    Fixture& f = fixture();
    const std::string out = f.dir + "/out.dat";
    std::istringstream in(f.data);
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        vexil::utils::saveCryptedFile(in, out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

// The whole stream read into one buffer, shifted and written at once to a temporary file renamed
// over the target, as every whole-file write of the library.
void SaveCryptedFile_Ref(benchmark::State& state)
{
    Fixture& f = fixture();
    const std::string out = f.dir + "/out.dat";
    const std::string tmp = f.dir + "/out.dat.tmp";
    std::istringstream in(f.data);
    std::string buf(kSize, '\0');
    auto save = [&] {
        in.clear();
        in.seekg(0);
        buf.resize(static_cast<size_t>(in.rdbuf()->sgetn(buf.data(), static_cast<std::streamsize>(kSize))));
        std::transform(buf.begin(), buf.end(), buf.begin(),
                       [](char c) { return static_cast<char>(c + vexil::utils::SCRAMBLE_STEP); });
        FILE* o = std::fopen(tmp.c_str(), "wb");
        if (!o)
            return false;
        const bool written = std::fwrite(buf.data(), 1, buf.size(), o) == buf.size();
        return std::fclose(o) == 0 && written && std::rename(tmp.c_str(), out.c_str()) == 0;
    };
    if (!save() || readAll(out) != readAll(f.scrambled)) {
        state.SkipWithError("reference save differs");
        return;
    }
    for (auto _ : state) {
        if (!save()) {
            state.SkipWithError("reference save failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

} // namespace

BENCHMARK(LoadCryptedFile_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadCryptedFile_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveCryptedFile_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveCryptedFile_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
