// Scanner TCP reassembly: a 2216-line image (14,749,696 bytes) taken by the network transport's
// receive thread and handed to the packet parser in 512-byte units, against a plain recv loop that
// hands the same units to the same parser. Both time the span from releasing a connected sender
// to the last unit; sender, payload and connection are made before the clock. The reference's
// units are checked against the payload and the link's units first.
#include "loopbackSender.h"

#include "scanner-sdk/netDevice.h"
#include "scanner-sdk/sdkResources.h"

#include "platform/appkit/application.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const int IMAGE_BYTES = 14749696;
const int UNITS = IMAGE_BYTES / 512;

const std::string& imagePayload()
{
    static const std::string s = [] {
        std::string p(IMAGE_BYTES, '\0');
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<char>(i * 131 + (i >> 12));
        // No unit may look like a control packet.
        for (size_t u = 0; u < p.size(); u += 512)
            p[u] = 'd';
        return p;
    }();
    return s;
}

// Copies each unit into one receive buffer, as the parser does.
class CountingLink : public TScannerLink {
public:
    std::vector<char> buffer = std::vector<char>(IMAGE_BYTES + 512);
    void OnRead(const unsigned char* packet, int length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_active && m_units < UNITS)
            std::memcpy(buffer.data() + size_t(m_units) * 512, packet, size_t(length));
        if (m_active && ++m_units == UNITS)
            m_cv.notify_all();
    }
    void arm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_units = 0;
        m_active = true;
    }
    void waitAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(120), [&] { return m_units >= UNITS; }))
            throw std::runtime_error("transfer incomplete: " + std::to_string(m_units));
        m_active = false;
    }
    void fSetStatus(EScannerStatus) override {}
    EConnectionType fGetConnectionType() const override { return ct1to1; }
    void fSetConnectionType(EConnectionType) override {}
    void fSetProgress(int) override {}
    void ResetParser() override {}
    std::string LostHost() const override { return std::string(); }
    ERFIDStatus RFIDReaderStatus() const override { return rsNone; }
    void BroadcastSingle(int64_t, int, const std::string&) override {}
    void CopyPatient(char out[64]) const override { std::memset(out, 0, 64); }
    void PrepareGreeting(unsigned char packet[512]) override { std::memset(packet, 0, 512); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_units = 0;
    bool m_active = false;
};

// The transport reads its settings from the working folder: a free port, no broadcasts.
void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    plat::Application::initHeadless();
    ::setenv("PLAT_LOG_STDERR", "0", 1);
    const auto dir = std::filesystem::temp_directory_path() / ("scannerNet-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    bench::Sender probe("");
    std::ofstream(dir / "caskor.ini") << "[NETWORK]\nPORT = " << probe.port() << "\nBROADCAST = 127.0.0.1\n";
    SpecialPath = (dir.wstring() + L"/");
}

// The time from the sender's release to the last unit; the units must be the payload's.
void finish(benchmark::State& state, CountingLink& link, std::chrono::steady_clock::time_point t0)
{
    link.waitAll();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (std::memcmp(link.buffer.data(), imagePayload().data(), IMAGE_BYTES) != 0)
        throw std::runtime_error("bytes differ");
}

void BM_TcpReassembly2216Lines_Ours(benchmark::State& state)
{
    setUp();
    CountingLink link;
    TNetDevice net(&link);
    for (auto _ : state) {
        bench::Sender sender(imagePayload(), true);
        if (!net.OpenTCP("127.0.0.1", sender.port()))
            throw std::runtime_error("open failed");
        link.arm();
        const auto t0 = std::chrono::steady_clock::now();
        sender.release();
        finish(state, link, t0);
        net.CloseTCP();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(IMAGE_BYTES));
}

// recv into a buffer as large as the transport's, whole units to the link.
void BM_TcpReassembly2216Lines_RawRecv(benchmark::State& state)
{
    CountingLink link;
    std::vector<unsigned char> buf(128 * 512);
    for (auto _ : state) {
        bench::Sender sender(imagePayload(), true);
        const int fd = bench::connectLoopback(sender.port());
        link.arm();
        const auto t0 = std::chrono::steady_clock::now();
        sender.release();
        size_t fill = 0;
        for (int units = 0; units < UNITS;) {
            const ssize_t n = ::recv(fd, buf.data() + fill, buf.size() - fill, 0);
            if (n <= 0)
                break;
            fill += size_t(n);
            size_t at = 0;
            for (; fill - at >= 512; at += 512, ++units)
                link.OnRead(buf.data() + at, 512);
            std::memmove(buf.data(), buf.data() + at, fill - at);
            fill -= at;
        }
        finish(state, link, t0);
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(IMAGE_BYTES));
}

} // namespace

BENCHMARK(BM_TcpReassembly2216Lines_Ours)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpReassembly2216Lines_RawRecv)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
