// Flat-panel frames: a 2176 x 1792 frame download over loopback against a bare recv loop into the same
// buffer, and a full ring's push (which must reuse its oldest block) against clearing one frame.
#include "benchNet.h"
#include "imgt/imageT2.h"
#include "sensor/quarn/frameStack.h"
#include "sensor/quarn/quarnCom.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr int W = 2176;
constexpr int H = 1792;
// 2176 x 1792 x 2 = 7,798,784 bytes. It is the pixel payload of the reply, the threshold for a
// counted allocation and the byte count behind the reported throughput.
constexpr int FRAME_BYTES = W * H * 2;

// Allocations of at least a frame's size: pixel blocks, not the deque's nodes.
std::atomic<long> g_bigAllocs{0};

// Backs the replaced operator new. The counter is atomic because the panel and link threads may
// allocate while a benchmark runs.
void* countedAlloc(std::size_t n)
{
    if (n >= static_cast<std::size_t>(FRAME_BYTES))
        ++g_bigAllocs;
    // malloc(0) may return null, so at least one byte is requested. A null then always means
    // failure and becomes bad_alloc, as operator new must not return null.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

// These replacements apply to the whole program. Memory comes from malloc, so each matching delete
// below has to release it with free.
void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Built once on the first call and then shared by the panel thread, which sends it, and
// sameAsSent, which compares against it. The layout is a 12-byte header followed by the pixels.
const std::string& frameReply()
{
    static const std::string s = [] {
        std::string r(12 + FRAME_BYTES, '\0');
        const std::int32_t hdr[3] = {0, 0, FRAME_BYTES}; // little-endian host
        std::memcpy(&r[0], hdr, sizeof hdr);
        for (int i = 0; i < W * H; ++i) {
            // 131 is odd, so i * 131 alone would repeat every 65536 pixels. The shifted term
            // breaks that: pixel 0 holds 0, while pixel 65536 holds 32, so data displaced by such
            // a block is noticed.
            const std::uint16_t v = static_cast<std::uint16_t>((i * 131 + (i >> 11)) & 0xFFFF);
            std::memcpy(&r[12 + 2 * static_cast<std::size_t>(i)], &v, 2);
        }
        return r;
    }();
    return s;
}

// Answers every request line on one connection with the frame, until the client closes.
class FramePanel {
public:
    FramePanel()
    {
        m_listen = bench::listenLoopback(m_port);
        // The socket has to be listening before the thread starts, because serve() reads m_listen.
        // A client may connect before accept is reached.
        m_thread = std::thread([this] { serve(); });
    }
    ~FramePanel()
    {
        // serve() returns once the client has closed its connection, so the client side must be
        // closed before the panel is destroyed, or this join keeps waiting.
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    void serve()
    {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        const std::string& reply = frameReply();
        char c = 0;
        for (;;) {
            // One request line.
            ssize_t n = 0;
            // Reads byte by byte up to the newline and ignores the text. On leaving, n is 1 for a
            // complete line, 0 when the client closed and negative on an error.
            while ((n = ::recv(fd, &c, 1, 0)) == 1 && c != '\n') {
            }
            if (n != 1)
                break;
            std::size_t pos = 0;
            while (pos < reply.size()) {
                // send may accept only part of the frame, hence the loop over pos. MSG_NOSIGNAL
                // makes a closed peer an error return instead of a SIGPIPE that would end the
                // process.
                const ssize_t s = ::send(fd, reply.data() + pos, reply.size() - pos, MSG_NOSIGNAL);
                if (s <= 0)
                    break;
                pos += static_cast<std::size_t>(s);
            }
        }
        ::close(fd);
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

// Compares pixel by pixel with the payload. With frameNoWritten, index 2175 is left out; otherwise
// skip is SIZE_MAX, which no index reaches.
bool sameAsSent(const imgt::ImageT2<unsigned short>& img, bool frameNoWritten)
{
    const char* sent = frameReply().data() + 12;
    // The link writes the frame number into the first row's last pixel.
    const std::size_t skip = frameNoWritten ? static_cast<std::size_t>(W - 1) : SIZE_MAX;
    for (std::size_t i = 0; i < static_cast<std::size_t>(W) * H; ++i) {
        std::uint16_t v;
        std::memcpy(&v, sent + 2 * i, 2);
        if (i != skip && img.origin()[i] != v)
            return false;
    }
    return true;
}

void BM_DownloadFrame2176x1792_Ours(benchmark::State& state)
{
    // Builds the reply before the clock runs, so its cost stays out of the measured downloads.
    frameReply();
    FramePanel panel;
    vexil::sensor::quarn::QuarnTimeoutConfig cfg;
    cfg.initialize();
    cfg.frameRecvTimeoutMs = 2000;
    vexil::sensor::quarn::QuarnCom link(cfg);
    if (link.connect("127.0.0.1", panel.port(), 0) != 1)
        throw std::runtime_error("connect failed");
    imgt::ImageT2<unsigned short> img(W, H);
    std::atomic<int> idle{0};
    // The full comparison is done once, untimed. Inside the loop only the return code is checked,
    // since comparing would add to the measured time.
    if (link.downloadFrame(0, img, idle) != 1 || !sameAsSent(img, true))
        throw std::runtime_error("download differs");
    for (auto _ : state)
        if (link.downloadFrame(0, img, idle) != 1)
            throw std::runtime_error("download failed");
    state.SetBytesProcessed(state.iterations() * int64_t(FRAME_BYTES));
    link.disconnect();
}
// Wall-clock time is used because the transfer also depends on the panel's thread, and waiting in
// recv uses no CPU time on this one.
BENCHMARK(BM_DownloadFrame2176x1792_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the request line, then header and pixels read with plain recv into the same buffer.
void BM_DownloadFrame2176x1792_RawRecv(benchmark::State& state)
{
    frameReply();
    FramePanel panel;
    const int fd = bench::connectLoopback(panel.port());
    imgt::ImageT2<unsigned short> img(W, H);
    const std::string request = "getframepart FrameNo:0 Offset:0 DataLen:" + std::to_string(FRAME_BYTES) + "\n";
    auto fetch = [&] {
        char header[12];
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // recv may return fewer bytes than asked. Asking for just the remainder of the 12 keeps
        // pixel bytes out of the header.
        for (int got = 0; got < 12;) {
            const ssize_t n = ::recv(fd, header + got, static_cast<std::size_t>(12 - got), 0);
            if (n <= 0)
                throw std::runtime_error("recv failed");
            got += static_cast<int>(n);
        }
        char* dst = reinterpret_cast<char*>(img.origin());
        for (int got = 0; got < FRAME_BYTES;) {
            const ssize_t n = ::recv(fd, dst + got, static_cast<std::size_t>(FRAME_BYTES - got), 0);
            if (n <= 0)
                throw std::runtime_error("recv failed");
            got += static_cast<int>(n);
        }
    };
    fetch();
    // Plain recv leaves the last pixel of the first row as sent, so no index is skipped here.
    if (!sameAsSent(img, false))
        throw std::runtime_error("frame differs");
    for (auto _ : state)
        fetch();
    state.SetBytesProcessed(state.iterations() * int64_t(FRAME_BYTES));
    ::close(fd);
}
BENCHMARK(BM_DownloadFrame2176x1792_RawRecv)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- frame stack

void BM_RingPushBackFull2176x1792_Ours(benchmark::State& state)
{
    using namespace vexil::sensor::quarn;
    FrameStack stack;
    stack.capasity(3);
    stack.frameSize(imgt::Size{W, H}, 0.139);
    for (int n = 0; n < 3; ++n)
        stack.pushBack(n);
    int next = 3;
    // Taken after three pushes have filled the ring, so the blocks allocated for filling are not
    // counted.
    const long before = g_bigAllocs.load();
    for (auto _ : state) {
        stack.pushBack(next++);
        benchmark::DoNotOptimize(stack.back().image.origin());
    }
    const long allocs = g_bigAllocs.load() - before;
    state.counters["pixelAllocs"] = static_cast<double>(allocs);
    // One frame-sized allocation during the loop is enough to mark the run as failed, because the
    // timing would no longer be that of reuse.
    if (allocs != 0)
        state.SkipWithError("a full ring allocated pixel blocks");
    state.SetBytesProcessed(state.iterations() * int64_t(FRAME_BYTES));
}
BENCHMARK(BM_RingPushBackFull2176x1792_Ours)->Unit(benchmark::kMicrosecond);

// Reference: clearing the oldest of three frames in turn, which the ring's push does to the block it
// reuses (three frames, so that both run with the same cache footprint).
void BM_RingPushBackFull2176x1792_Memset(benchmark::State& state)
{
    imgt::ImageT2<unsigned short> imgs[3] = {{W, H}, {W, H}, {W, H}};
    int k = 0;
    for (auto _ : state) {
        std::memset(imgs[k].origin(), 0, FRAME_BYTES);
        benchmark::DoNotOptimize(imgs[k].origin());
        // Cycles 0, 1, 2, 0, so each clear hits the frame untouched for longest.
        k = (k + 1) % 3;
    }
    state.SetBytesProcessed(state.iterations() * int64_t(FRAME_BYTES));
}
BENCHMARK(BM_RingPushBackFull2176x1792_Memset)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
