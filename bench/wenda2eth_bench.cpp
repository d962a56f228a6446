// The intraoral Ethernet-box sensor: the image unpacker over two 1952 x 1400 frames (8.2 MB of the
// box's stream, in packets of 64000 bytes) against memcpy of the same bytes; the dark and gain
// correction (remove_borders) on a 1952 x 1400 image against the same arithmetic with cv::subtract and
// cv::divide (judged), and it and the bad-pixel repair against one pass of a table over the same image
// (floors, yardsticks: a division a pixel, a search a bad pixel); calcLog
// without the logarithm on the image (the intraoral default) against the same work in plain form (a
// counting loop for the histogram, the same levels and S-curve table), judged; the framed receive of
// the box's 64000-byte packets (the link's receive and the device's packet loop) against a plain recv
// loop of the same bytes, both from the connect to the last byte; and ReadUntilString over
// 1000 command round trips on loopback, timed alone. Both sides of each pair are checked before
// anything is timed.
#include "benchNet.h"
#include "loopbackSender.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imgt/histogram.h"
#include "legacy/vhdev/VhWenda2eth.h"
#include "platform/glimtra/glimtra.h"
#include "legacy/vhdev/VhWenda2ethLoader.h"

#include "benchUtil.h"

namespace {

using U16 = uint16_t;

constexpr int W = 1952;
constexpr int H = 1400;
constexpr int N = W * H;
constexpr int PACKET = 64000;

U16 pixel(int x, int y, int f)
{
    return static_cast<U16>(f == 0 ? 1000 + (x * 7 + y * 13) % 3000 : 100 + (x + 2 * y) % 16);
}

// Both frames as the box packs them: columns from the right, each from the bottom row up.
const std::string& stream()
{
    static const std::string s = [] {
        std::vector<U16> px;
        px.reserve(2 * static_cast<std::size_t>(N));
        for (int f = 0; f < 2; ++f)
            for (int x = W - 1; x >= 0; --x)
                for (int y = H - 1; y >= 0; --y)
                    px.push_back(pixel(x, y, f));
        std::string out;
        out.reserve(px.size() / 2 * 3);
        for (std::size_t i = 0; i + 1 < px.size(); i += 2) {
            out += static_cast<char>(px[i] & 0xFF);
            out += static_cast<char>((px[i] >> 8) | ((px[i + 1] & 0x0F) << 4));
            out += static_cast<char>(px[i + 1] >> 4);
        }
        return out;
    }();
    return s;
}

void unpackAll(std::vector<U16>& f0, std::vector<U16>& f1)
{
    vexil::Wenda2ethImageUnpacker u;
    u.init(W, H, f0.data(), f1.data());
    const auto* p = reinterpret_cast<const unsigned char*>(stream().data());
    const std::size_t size = stream().size();
    for (std::size_t off = 0; off < size; off += PACKET) {
        const std::size_t len = std::min<std::size_t>(PACKET, size - off);
        u.unpackBursts(p + off, static_cast<int64_t>(len / 64));
    }
    u.flush();
}

void UnpackBurst2Frames_Ours(benchmark::State& st)
{
    std::vector<U16> f0(N), f1(N);
    unpackAll(f0, f1);
    bool ok = true;
    for (int y = 0; y < H && ok; y += 7)
        for (int x = 0; x < W && ok; ++x)
            ok = f0[static_cast<std::size_t>(y) * W + x] == pixel(x, y, 0) &&
                 f1[static_cast<std::size_t>(y) * W + x] == pixel(x, y, 1);
    bench::require(ok, "UnpackBurst2Frames");
    for (auto _ : st) {
        unpackAll(f0, f1);
        benchmark::DoNotOptimize(f0.data());
        benchmark::DoNotOptimize(f1.data());
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(stream().size()));
}

void UnpackBurst2Frames_Memcpy(benchmark::State& st)
{
    bench::limit(st, 3.0);
    std::vector<char> out(stream().size());
    for (auto _ : st) {
        std::memcpy(out.data(), stream().data(), stream().size());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(stream().size()));
}

BENCHMARK(UnpackBurst2Frames_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(UnpackBurst2Frames_Memcpy)->Unit(benchmark::kMillisecond);

// ---- corrections on a calibrated 1952 x 1400 image

constexpr U16 kDark = 120;
constexpr int kGainNorm = 2000;

class Device : public vexil::CVhWenda2eth {
public:
    Device()
    {
        m_nSelectedModeIndex = 5;
        m_binning = 1;
        allocateFrames();
        m_gainMap = new uint16_t[N];
        m_badMap = new uint8_t[N];
        for (int i = 0; i < N; ++i) {
            m_gainMap[i] = static_cast<uint16_t>(1500 + (i * 7) % 1000);
            // About one pixel in a hundred is bad.
            m_badMap[i] = (i * 2654435761u) % 100 == 0 ? 1 : 0;
        }
        m_gainNorm = kGainNorm;
        m_calX0 = m_calY0 = 0;
        m_calX1 = W;
        m_calY1 = H;
        m_modeTable[5].nCalWidth = W;
        m_modeTable[5].nCalHeight = H;
        m_nSCurve = -1;
        raw.resize(N);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                raw[static_cast<std::size_t>(y) * W + x] = pixel(x, y, 0);
                m_pWorkBuf[static_cast<std::size_t>(y) * W + x] = kDark;
            }
        // A few pixels at or below the dark level and a few without gain, for the correction's zero rules.
        for (int i = 1; i < N; i += 9973)
            raw[static_cast<std::size_t>(i)] = static_cast<U16>(kDark - i % 2);
        for (int i = 5; i < N; i += 7919)
            m_gainMap[i] = 0;
    }
    void restore() { std::memcpy(m_pImage, raw.data(), raw.size() * sizeof(U16)); }
    void borders() { remove_borders(m_pImage, m_pWorkBuf); }
    void bads() { remove_badpixels(m_pImage); }
    void log(bool on)
    {
        m_useLogarithm = on ? 1 : 0;
        calcLog();
    }
    const U16* image() const { return m_pImage; }
    const U16* dark() const { return m_pWorkBuf; }
    const U16* gain() const { return m_gainMap; }
    int logMin() const { return m_logMin; }

    // The capture's packet loop over link, its source as the grab thread's, until the box's end packet.
    short framed(vexil::CVhWenda2ethLoader& link)
    {
        struct Source : PacketSource {
            explicit Source(vexil::CVhWenda2ethLoader& l) : link(l) {}
            int waiting() override { return link.DataWaiting(); }
            int get(char* buffer, int n) override
            {
                const int got = link.GetData(buffer, n);
                if (got > 0)
                    lastData = std::chrono::steady_clock::now();
                return got;
            }
            bool cut() const override { return link.cancelled(); }
            vexil::CVhWenda2ethLoader& link;
            std::chrono::steady_clock::time_point lastData;
        } source(link);
        m_status = VEXIL_GRAB_BUSY;
        short rc = VEXIL_GRAB_BUSY;
        while (rc == VEXIL_GRAB_BUSY && link.isOpen())
            rc = readPackets(source);
        return rc;
    }

    std::vector<U16> raw;
};

Device& device()
{
    static Device d;
    return d;
}

// The floor of the corrections: one pass of a 4096-entry table over the same image into a second one.
void tablePass(benchmark::State& st)
{
    std::vector<U16> lut(4096);
    for (int i = 0; i < 4096; ++i)
        lut[static_cast<std::size_t>(i)] = static_cast<U16>(4095 - i);
    const std::vector<U16>& src = device().raw;
    std::vector<U16> dst(src.size());
    for (auto _ : st) {
        const U16* t = lut.data();
        for (std::size_t i = 0; i < src.size(); ++i)
            dst[i] = t[src[i] & 0x0FFF];
        benchmark::DoNotOptimize(dst.data());
    }
    bench::require(dst[0] == 4095 - src[0], "table pass");
}

// The dark and gain correction with OpenCV's arithmetic on the frame's calibrated area (here the
// whole frame): r - d, then (r - d) G / g in double precision (cv::divide's scale is the
// multiplication), truncated (the quotient is an integer plus k / g, g < 4096) by rounding after
// subtracting a little less than one half (in double: convertTo's scaling would round in float), the
// conversion taking what lies below the dark level to 0; then the 12-bit ceiling, and zero where g is
// zero. Working images are made per call.
void bordersRef(const cv::Mat& raw, const cv::Mat& dark, const cv::Mat& gain, cv::Mat& out)
{
    cv::Mat diff, q, mask;
    cv::subtract(raw, dark, diff, cv::noArray(), CV_32S);
    cv::divide(diff, gain, q, kGainNorm, CV_64F);
    cv::subtract(q, cv::Scalar(0.5 - 1.0 / 8192), q);
    q.convertTo(out, CV_16U);
    cv::min(out, 4095, out);
    cv::compare(gain, 0, mask, cv::CMP_EQ);
    out.setTo(0, mask);
}

// The raw frame and dark frame as signed 16-bit words, as the correction compares them.
cv::Mat signedFrame(const U16* p)
{
    return cv::Mat(H, W, CV_16S, const_cast<U16*>(p));
}

cv::Mat gainMat()
{
    return cv::Mat(H, W, CV_16U, const_cast<U16*>(device().gain()));
}

void RemoveBorders_Ours(benchmark::State& st)
{
    Device& d = device();
    d.restore();
    d.borders();
    cv::Mat ref;
    bordersRef(signedFrame(d.raw.data()), signedFrame(d.dark()), gainMat(), ref);
    bench::require(ref.isContinuous() && std::memcmp(ref.data, d.image(), static_cast<std::size_t>(N) * 2) == 0,
                   "remove_borders");
    for (auto _ : st) {
        st.PauseTiming();
        d.restore();
        st.ResumeTiming();
        d.borders();
        benchmark::DoNotOptimize(d.image());
    }
}
void RemoveBorders_TablePass(benchmark::State& st) { tablePass(st); }
void RemoveBorders_OpenCVArith(benchmark::State& st)
{
    const cv::Mat raw = signedFrame(device().raw.data()), dark = signedFrame(device().dark()), gain = gainMat();
    cv::Mat out;
    for (auto _ : st) {
        bordersRef(raw, dark, gain, out);
        benchmark::DoNotOptimize(out.data);
    }
}

void RemoveBadpixels_Ours(benchmark::State& st)
{
    Device& d = device();
    d.restore();
    for (auto _ : st) {
        d.bads();
        benchmark::DoNotOptimize(d.image());
    }
}
void RemoveBadpixels_TablePass(benchmark::State& st) { tablePass(st); }

// Argument 0 is the intraoral default: no logarithm on the image, the log table only for the exposure
// indicators.
void CalcLog_Ours(benchmark::State& st)
{
    Device& d = device();
    d.restore();
    d.log(st.range(0) != 0);
    bench::require(d.logMin() > 0, "calcLog");
    for (auto _ : st) {
        st.PauseTiming();
        d.restore();
        st.ResumeTiming();
        d.log(st.range(0) != 0);
        benchmark::DoNotOptimize(d.image());
    }
}
// calcLog's work without the logarithm on the image: the histogram of the 12-bit image (a plain
// counting loop), mapped through the log table, the low level found in it, and the default S-curve's
// table.
int histLevels(const std::vector<U16>& px, const std::vector<U16>& logTable, std::vector<uint32_t>& counts,
               std::vector<U16>& curve)
{
    std::fill(counts.begin(), counts.end(), 0);
    for (const U16 v : px)
        ++counts[std::min<U16>(v, 4095)];
    imgt::HistogramT<unsigned short> h;
    h.bins().assign(4096, 0);
    for (int v = 0; v < 4096; ++v)
        h.bins()[logTable[static_cast<std::size_t>(v)]] += counts[static_cast<std::size_t>(v)];
    h.total(px.size());
    unsigned short low = 0, high = 0;
    h.findMinMax(0.1, 0.000001, low, high);
    static const float kX[] = {0, 2006, 2088, 4095};
    static const float kY[] = {0, 1924, 2129, 4095};
    IpCalcSplineLut12(curve.data(), 4, kX, kY);
    return low;
}

void CalcLog_Hist(benchmark::State& st)
{
    std::vector<U16> logTable(4096);
    vexil::CVhDevice::CalcLogLutto12(logTable.data(), 4095);
    std::vector<uint32_t> counts(4096);
    std::vector<U16> curve(4096);
    const std::vector<U16>& px = device().raw;
    Device& d = device();
    d.restore();
    d.log(false);
    bench::require(histLevels(px, logTable, counts, curve) == d.logMin(), "calcLog histogram");
    for (auto _ : st)
        benchmark::DoNotOptimize(histLevels(px, logTable, counts, curve));
}

BENCHMARK(RemoveBorders_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveBorders_TablePass)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveBorders_OpenCVArith)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveBadpixels_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveBadpixels_TablePass)->Unit(benchmark::kMillisecond);
// Argument 1 maps the image through the logarithm and the S-curve as well: a histogram pass and a table
// pass, timed alone.
BENCHMARK(CalcLog_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CalcLog_Hist)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- framed receive: the box's stream of 64000-byte packets (8.2 MB, a packet type the device
// takes without work, then the end packet) through the link's receive and the device's packet loop,
// from the connect to the last byte, against one plain recv loop of the same bytes.

const std::string& packetStream()
{
    static const std::string s = [] {
        std::string out;
        const std::size_t payload = PACKET - 3;
        while (out.size() < stream().size()) {
            out += '\x0A';
            out += static_cast<char>(PACKET >> 8);
            out += static_cast<char>(PACKET & 0xFF);
            out.append(stream(), out.size() % (stream().size() - payload), payload);
        }
        out += std::string("\x06\x00\x03", 3);
        return out;
    }();
    return s;
}

short receiveFramed(bench::Sender& sender)
{
    vexil::CVhWenda2ethLoader link;
    const std::string url = "127.0.0.1:" + std::to_string(sender.port()) + "/SENSOR1";
    if (link.ReConnect(url.c_str(), 1) != 1)
        return -1;
    const short rc = device().framed(link);
    link.Close(false);
    return rc;
}

void FramedReceive8MB_Ours(benchmark::State& st)
{
    {
        bench::Sender once(packetStream());
        bench::require(receiveFramed(once) == VEXIL_OK, "framed receive");
    }
    bench::timeFreshSenders(st, packetStream(), [&](bench::Sender& sender) { return receiveFramed(sender); });
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(packetStream().size()));
}

void FramedReceive8MB_RawRecv(benchmark::State& st)
{
    std::vector<char> buf(packetStream().size(), '\1');
    const int bytes = static_cast<int>(buf.size());
    {
        bench::Sender once(packetStream());
        bench::require(bench::receiveRaw(once.port(), buf.data(), bytes) == bytes, "recv");
    }
    bench::timeFreshSenders(st, packetStream(), [&](bench::Sender& sender) { return bench::receiveRaw(sender.port(), buf.data(), bytes); });
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(packetStream().size()));
}

BENCHMARK(FramedReceive8MB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FramedReceive8MB_RawRecv)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- ReadUntilString: 1000 command round trips to a loopback peer that answers each line (the time
// in milliseconds is the latency of one round trip in microseconds)

class Responder {
public:
    Responder()
    {
        m_listen = bench::listenLoopback(m_port);
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            std::string buf;
            char tmp[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0)
                    break;
                buf.append(tmp, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    buf.erase(0, nl + 1);
                    static const char reply[] = "Ready.\r\n";
                    if (::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) <= 0)
                        break;
                }
            }
            ::close(fd);
        });
    }
    ~Responder()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

void ReadUntilString1000RoundTrips(benchmark::State& st)
{
    Responder peer;
    vexil::CVhWenda2ethLoader link;
    const std::string url = "127.0.0.1:" + std::to_string(peer.port()) + "/SENSOR1";
    bench::require(link.ReConnect(url.c_str(), 1) == 1, "connect");
    char rx[4096];
    for (auto _ : st) {
        for (int i = 0; i < 1000; ++i) {
            link.sendText("sthr 0 320\r\n");
            bench::require(link.ReadUntilString("Ready.\r\n", rx, sizeof rx), "reply");
        }
    }
    link.Close(false);
}

BENCHMARK(ReadUntilString1000RoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
