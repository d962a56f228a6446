// The scanner connection's packet parser over a whole 2216-line image transfer (14,749,696
// bytes in 28,808 units of 512), as the network receive thread calls it while the status is
// transferring (progress events every 102,400 bytes), against a memcpy of the same units into
// a buffer of the same size. Arg 0: no image callback (reassembly only); Arg 1: the completed
// image is also copied into the raw image packet and handed on. The counter "allocs" is the
// heap allocations of one transfer on the parsing thread (the progress notifications).
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/sdkResources.h"

#include "platform/appkit/application.h"
#include "platform/foundation/runLoop.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

thread_local long tlAllocs = 0;

} // namespace

// Counting replacements of the global allocation functions. GCC 12 takes free() in the
// replaced delete for a mismatch wherever it inlines a new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    ++tlAllocs;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

const int LINES = 2216;
const int BYTES = LINES * IMAGE_LINE_BYTES;
const int UNITS = BYTES / PACKET_SIZE;

const std::string& payload()
{
    static const std::string s = [] {
        std::string p(BYTES, '\0');
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<char>(i * 131 + (i >> 12));
        for (size_t u = 0; u < p.size(); u += PACKET_SIZE)
            p[u] = 'd'; // no unit may look like a control packet
        return p;
    }();
    return s;
}

std::string announcement()
{
    std::string r(PACKET_SIZE, '\0');
    auto* p = reinterpret_cast<unsigned char*>(&r[0]);
    SetInt32(p, 0, TAG_SoF);
    SetAt<int32_t>(p, sysinfo::RESOLUTION, 1);
    SetAt<int32_t>(p, sysinfo::STATE, 1);
    SetInt32(p, 126, KIND_IMAGE);
    SetInt32(p, 127, BYTES);
    return r;
}

bool gImageSame = false;
void checkImage(TPacketRawImage* image)
{
    gImageSame = image->height() == LINES &&
                 std::memcmp(image->pixels.get(), payload().data(), size_t(BYTES)) == 0;
}
void keepImage(TPacketRawImage*) {}

// The scanner's settings in a folder of their own: a free port, no broadcasts, no devices.
void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ::setenv("PLAT_LOG_STDERR", "0", 1);
    plat::Application::initHeadless();
    const auto dir = std::filesystem::temp_directory_path() / ("scannerParser-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("PLAT_SERIAL_VIRTUAL", dir.c_str(), 1);
    ::setenv("PLAT_USB_LOOP", (dir / "no-usb.sock").c_str(), 1);
    // A port the kernel chose for a moment: the transport's UDP server must not take 8383.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    std::ofstream(dir / "caskor.ini") << "[NETWORK]\nPORT = " << ntohs(a.sin_port) << "\nBROADCAST = 127.0.0.1\n";
    SpecialPath = dir.wstring() + L"/";
}

// One transfer on a thread of its own, as the receive thread runs it; the data units are timed.
double transfer(TDentalScanner& scanner, long& allocs)
{
    double seconds = 0;
    std::thread t([&] {
        plat::RunLoop::current(); // a receive thread's loop exists before its first image
        const std::string a = announcement();
        scanner.OnRead(reinterpret_cast<const unsigned char*>(a.data()), PACKET_SIZE);
        const auto* data = reinterpret_cast<const unsigned char*>(payload().data());
        tlAllocs = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int u = 0; u < UNITS; ++u)
            scanner.OnRead(data + size_t(u) * PACKET_SIZE, PACKET_SIZE);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        allocs = tlAllocs;
    });
    t.join();
    return seconds;
}

void BM_ScannerParse2216Lines_Ours(benchmark::State& state)
{
    setUp();
    TDentalScanner scanner;
    scanner.fSetConnectionType(ct1to1);
    scanner.fSetStatus(ssConnected);
    OnImage = state.range(0) ? checkImage : nullptr;
    long allocs = 0;
    transfer(scanner, allocs);
    if (state.range(0) ? !gImageSame
                       : std::memcmp(scanner.ReceiveBuffer(), payload().data(), size_t(BYTES)) != 0)
        throw std::runtime_error("bytes differ");
    if (scanner.fGetProgress() != 1000)
        throw std::runtime_error("progress is not 1000 at the end");
    OnImage = state.range(0) ? keepImage : nullptr;
    for (auto _ : state)
        state.SetIterationTime(transfer(scanner, allocs));
    OnImage = nullptr;
    state.counters["allocs"] = double(allocs);
    state.SetBytesProcessed(state.iterations() * int64_t(BYTES));
}
BENCHMARK(BM_ScannerParse2216Lines_Ours)->Arg(0)->Arg(1)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScannerParse2216Lines_MemcpyUnits(benchmark::State& state)
{
    std::vector<unsigned char> buffer(RECEIVE_BUFFER_SIZE);
    const auto* data = reinterpret_cast<const unsigned char*>(payload().data());
    for (auto _ : state) {
        for (int u = 0; u < UNITS; ++u)
            std::memcpy(buffer.data() + size_t(u) * PACKET_SIZE, data + size_t(u) * PACKET_SIZE, PACKET_SIZE);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    if (std::memcmp(buffer.data(), payload().data(), size_t(BYTES)) != 0)
        throw std::runtime_error("bytes differ");
    state.SetBytesProcessed(state.iterations() * int64_t(BYTES));
}
// Pairs with the parse without an image callback (/0).
BENCHMARK(BM_ScannerParse2216Lines_MemcpyUnits)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
