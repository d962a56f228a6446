// Scanner TCP reassembly: a 2216-line image (14,749,696 bytes) taken by the network transport's
// receive thread in 512-byte units for the packet parser, with the 10 us pause after each unit
// (Arg 10) and without it (Arg 0), against a plain recv loop of the same bytes.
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

void BM_TcpReassembly2216Lines_Ours(benchmark::State& state)
{
    setUp();
    g_TCPRecvPauseUs = static_cast<int>(state.range(0));
    CountingLink link;
    TNetDevice net(&link);
    bool checked = false;
    for (auto _ : state) {
        bench::Sender sender(imagePayload(), true);
        if (!net.OpenTCP("127.0.0.1", sender.port()))
            throw std::runtime_error("open failed");
        link.arm();
        const auto t0 = std::chrono::steady_clock::now();
        sender.release();
        link.waitAll();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!checked && std::memcmp(link.buffer.data(), imagePayload().data(), IMAGE_BYTES) != 0)
            throw std::runtime_error("bytes differ");
        checked = true;
        net.CloseTCP();
    }
    g_TCPRecvPauseUs = 10;
    state.SetBytesProcessed(state.iterations() * int64_t(IMAGE_BYTES));
}
BENCHMARK(BM_TcpReassembly2216Lines_Ours)->Arg(10)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TcpReassembly2216Lines_RawRecv(benchmark::State& state)
{
    std::vector<char> buf(IMAGE_BYTES);
    for (auto _ : state) {
        bench::Sender sender(imagePayload());
        if (bench::receiveRaw(sender.port(), buf.data(), IMAGE_BYTES) != IMAGE_BYTES ||
            std::memcmp(buf.data(), imagePayload().data(), IMAGE_BYTES) != 0)
            throw std::runtime_error("bytes differ");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(IMAGE_BYTES));
}
// Pairs with the reassembly without receive pauses (/0); /10 is the pause the link runs with.
BENCHMARK(BM_TcpReassembly2216Lines_RawRecv)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
