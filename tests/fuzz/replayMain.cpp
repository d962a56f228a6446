// Runs a fuzz target's entry point once on every file named on the command line (a folder: every
// regular file in it, in name order), so that the ordinary build re-checks each decoder on its corpus.
// Fails when no file is found, when the entry point crashes or asks for more than the fuzzers' 256 MB in
// one allocation; a crash names the input it was on.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

constexpr std::size_t kAllocLimit = std::size_t(256) << 20;

// The input being run, for the crash report (a fixed buffer: the handler must not allocate).
char g_current[4096];

void writeErr(const char* text)
{
    ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
}

void onCrash(int sig)
{
    writeErr("replay: crashed on ");
    writeErr(g_current);
    writeErr("\n");
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

bool collect(const std::filesystem::path& p, std::vector<std::filesystem::path>& files)
{
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(p, ec))
            if (e.is_regular_file(ec))
                found.push_back(e.path());
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
        return !ec;
    }
    if (std::filesystem::is_regular_file(p, ec)) {
        files.push_back(p);
        return true;
    }
    return false;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
#define REPLAY_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REPLAY_UNDER_ASAN 1
#endif
#endif

// An allocation the fuzzers would refuse fails the replay as well. Under ASan its allocator holds the
// limit: it pairs every release with the allocation's own kind, which a replaced operator new would upset.
#ifdef REPLAY_UNDER_ASAN
extern "C" const char* __asan_default_options()
{
    return "max_allocation_size_mb=256";
}
#else
void* operator new(std::size_t n)
{
    if (n > kAllocLimit) {
        std::fprintf(stderr, "replay: allocation of %zu bytes, above the limit of %zu, on %s\n", n, kAllocLimit,
                     g_current);
        std::abort();
    }
    for (;;) {
        if (void* p = std::malloc(n ? n : 1))
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}
#endif

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 1;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "replay: no input files\n");
        return 1;
    }
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::signal(sig, onCrash);
    for (const auto& f : files) {
        std::snprintf(g_current, sizeof g_current, "%s", f.c_str());
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "replay: cannot read %s\n", g_current);
            return 1;
        }
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An exact-size copy, as libFuzzer hands its inputs over.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size() ? bytes.size() : 1]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    std::printf("replay: %zu inputs\n", files.size());
    return 0;
}
