// The current unit's capture stream and previews:
// - PacketLoopOlder: an older-generation pan of 6000 x 2112 pixels (25 MB in about 12,700 packets of
//   the unit's framing) read by the pan device's packet loop over loopback TCP into its raw image,
//   against one plain recv loop that receives the same bytes (connect to last byte on both sides;
//   the sender, set up before, is not timed).
//   The loop decodes and writes every pixel twice (raw image and preview) besides receiving: a floor;
//   judged against the same recv loop followed by the loop's own transposed writes of the same
//   columns (RecvWrites).
// - PacketLoopZ4: a z4 pan of 10110 columns of the sensor's word stream, decoded through the z4
//   decoder into the raw image, against the same plain recv loop (a floor as well) and against the recv
//   loop and the same writes.
// - FramedReceiveOlder, FramedReceiveZ4: the same streams through the device's read-ahead reader and
//   packet framing alone (each burst handed to a handler that only counts its pixels) against the
//   same plain recv loop. Judged: the framing must cost little beside the receive.
// - PreviewDeflate: the 54,720-byte preview compressed as the unit inflates it (level 8, full flush)
//   against zlib's compress2 at level 8.
// - PreviewRender: one 320 x 171 preview of a 3000 x 1032 image, timed alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/ColumnBlock.h"
#include "legacy/vhdev/OrvexPreview.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"
#include "loopbackSender.h"
#include "support/LineSensorStream.h"

#include "benchUtil.h"

#include <opencv2/core.hpp>

namespace {

std::string be16(unsigned v)
{
    return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string packet(int type, const std::string& payload)
{
    return static_cast<char>(type) + be16(static_cast<unsigned>(payload.size() + 3)) + payload;
}

// Words high byte first, cut into image-data packets of at most 997 pixels (1999 bytes).
std::string bursts(const std::vector<unsigned short>& words)
{
    std::string out;
    out.reserve(words.size() * 2 + words.size() / 997 * 4 + 64);
    out += packet(4, be16(1000)) + packet(1, be16(1));
    for (std::size_t at = 0; at < words.size(); at += 997) {
        std::string payload(1, '\0');
        for (std::size_t k = at; k < std::min(words.size(), at + 997); ++k)
            payload += be16(words[k]);
        out += packet(0, payload);
    }
    return out + packet(3, "");
}

// The pan device reading one capture from a sender.
class Device : public vexil::CVhOrvexZyrex2Paneth {
public:
    Device(int fpga, int mode)
    {
        m_FPGAVersion = static_cast<uint8_t>(fpga);
        InitializeTables();
        m_nSelectedModeIndex = mode;
        m_bCalibrationOn = 0;
        calc_sizes();
        bench::require(allocateBuffers() == VEXIL_OK, "buffers");
    }
    // Columns read.
    long long capture(int port)
    {
        m_col_counter = 0;
        m_bytesReceived = 0;
        slices_x.clear();
        m_lastStatus = VEXIL_GRAB_NOT_READY;
        if (isZyrex4())
            m_imgStream.init(m_raw_height, 1, m_no_ccds);
        const std::string url = "127.0.0.1:" + std::to_string(port);
        const short rc = m_link.ReConnect(url.c_str(), vexil::CVhWenda2ethLoader::KIND_UNIT);
        if (rc != VEXIL_OK || !m_link.Request())
            return -1;
        short s = VEXIL_GRAB_BUSY;
        while (s == VEXIL_GRAB_BUSY || s == VEXIL_GRAB_NOT_READY)
            s = ThreadGetDeviceStatus(&m_progress);
        m_link.Close(false);
        return s == VEXIL_OK ? m_col_counter : -1;
    }
    int width() const { return m_raw_width; }
    int height() const { return m_raw_height; }
    const unsigned short* rawPixels() const { return m_pRawImage; }
    const unsigned short* previewPixels() const { return m_pImage; }
};

// The pan device framing one capture: image bursts are counted, not decoded.
class FramingDevice : public Device {
public:
    using Device::Device;
    long long pixels = 0;

protected:
    short decodeBurst(const uint8_t*, int n) override
    {
        pixels += n;
        return -1;
    }
};

// Older pan, mode 2: 6000 columns of 4 CCDs of 528 pixels.
const std::string& olderStream()
{
    static const std::string s = [] {
        std::vector<unsigned short> words(static_cast<std::size_t>(6000) * 2112);
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<unsigned short>(1 + i % 200);
        return bursts(words);
    }();
    return s;
}

int z4Height()
{
    static const int h = [] {
        Device d(10, 2);
        return d.height();
    }();
    return h;
}

const std::string& z4Stream()
{
    static const std::string s = [] {
        vexil::test::LineStreamBuilder b(2, z4Height());
        b.columns(1, 10110);
        return bursts(b.words());
    }();
    return s;
}

void loop(benchmark::State& st, int fpga, int mode, const std::string& bytes, long long columns)
{
    Device d(fpga, mode);
    {
        bench::Sender once(bytes);
        bench::require(d.capture(once.port()) == columns, "packet loop");
    }
    for (auto _ : st) {
        // The sender's copy of the stream and its thread are no part of the span.
        st.PauseTiming();
        bench::Sender sender(bytes);
        st.ResumeTiming();
        benchmark::DoNotOptimize(d.capture(sender.port()));
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

// Pixels the stream's image bursts carry.
long long burstPixels(const std::string& bytes)
{
    long long n = 0;
    for (std::size_t at = 0; at + 3 <= bytes.size();) {
        const std::size_t len = (static_cast<unsigned char>(bytes[at + 1]) << 8) | static_cast<unsigned char>(bytes[at + 2]);
        if (bytes[at] == 0 && len > 3)
            n += static_cast<long long>(len - 4) / 2;
        at += len;
    }
    return n;
}

void framing(benchmark::State& st, int fpga, int mode, const std::string& bytes)
{
    FramingDevice d(fpga, mode);
    {
        bench::Sender once(bytes);
        d.pixels = 0;
        bench::require(d.capture(once.port()) == 0 && d.pixels == burstPixels(bytes), "framed receive");
    }
    for (auto _ : st) {
        // The sender's copy of the stream and its thread are no part of the span.
        st.PauseTiming();
        bench::Sender sender(bytes);
        st.ResumeTiming();
        benchmark::DoNotOptimize(d.capture(sender.port()));
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

void raw(benchmark::State& st, const std::string& bytes)
{
    std::vector<char> buf(bytes.size());
    {
        bench::Sender once(bytes);
        bench::require(bench::receiveRaw(once.port(), buf.data(), static_cast<int>(buf.size())) ==
                           static_cast<int>(bytes.size()),
                       "recv");
    }
    for (auto _ : st) {
        // The sender's copy of the stream and its thread are no part of the span.
        st.PauseTiming();
        bench::Sender sender(bytes);
        st.ResumeTiming();
        benchmark::DoNotOptimize(bench::receiveRaw(sender.port(), buf.data(), static_cast<int>(buf.size())));
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

// The floor of the packet loop: one recv loop over the same bytes, then the same transposed writes
// of the columns they carry (the loop's own block writer, blocks of 64 from the right into the raw
// image and their values / 4 into the preview). The columns are those the loop decoded, laid out
// as its blocks hold them (the rightmost first) before the clock.
void recvWrites(benchmark::State& st, int fpga, int mode, const std::string& bytes, long long columns)
{
    Device d(fpga, mode);
    {
        bench::Sender once(bytes);
        bench::require(d.capture(once.port()) == columns, "packet loop");
    }
    const int W = d.width();
    const int H = d.height();
    const cv::Mat expectRaw(H, W, CV_16U, const_cast<unsigned short*>(d.rawPixels()));
    const cv::Mat expectPreview(H, W, CV_16U, const_cast<unsigned short*>(d.previewPixels()));
    cv::Mat cols;
    cv::transpose(expectRaw, cols);
    std::vector<unsigned short> blocks(static_cast<std::size_t>(W) * H);
    for (int x = 0; x < W; ++x) {
        // Block of column x: the 64 from the right that hold it; its place there counts from the right.
        const int right = W - (W - 1 - x) / 64 * 64;
        const std::size_t at = static_cast<std::size_t>(W - right) + static_cast<std::size_t>(right - 1 - x);
        std::copy(cols.ptr<unsigned short>(x), cols.ptr<unsigned short>(x) + H, blocks.data() + at * H);
    }
    cv::Mat raw(H, W, CV_16U, cv::Scalar(0)), preview(H, W, CV_16U, cv::Scalar(0));
    std::vector<char> buf(bytes.size());
    const auto write = [&] {
        for (int right = W; right > 0; right -= 64) {
            const int x0 = std::max(0, right - 64);
            vexil::vhdev::writeColumnBlock(blocks.data() + static_cast<std::size_t>(W - right) * H,
                                           static_cast<std::size_t>(H), right - x0, raw.ptr<unsigned short>() + x0,
                                           preview.ptr<unsigned short>() + x0, static_cast<std::size_t>(W));
        }
    };
    {
        bench::Sender once(bytes);
        bench::require(bench::receiveRaw(once.port(), buf.data(), static_cast<int>(buf.size())) ==
                           static_cast<int>(bytes.size()),
                       "recv");
        write();
        bench::require(cv::norm(raw, expectRaw, cv::NORM_INF) == 0 &&
                           cv::norm(preview, expectPreview, cv::NORM_INF) == 0,
                       "recv and writes");
    }
    for (auto _ : st) {
        // The sender's copy of the stream and its thread are no part of the span.
        st.PauseTiming();
        bench::Sender sender(bytes);
        st.ResumeTiming();
        benchmark::DoNotOptimize(bench::receiveRaw(sender.port(), buf.data(), static_cast<int>(buf.size())));
        write();
        benchmark::DoNotOptimize(raw.data);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_PacketLoopOlder_Ours(benchmark::State& st) { loop(st, 6, 2, olderStream(), 6000); }
void BM_PacketLoopOlder_Recv(benchmark::State& st) { raw(st, olderStream()); }
void BM_PacketLoopOlder_RecvWrites(benchmark::State& st) { recvWrites(st, 6, 2, olderStream(), 6000); }
void BM_PacketLoopZ4_Ours(benchmark::State& st) { loop(st, 10, 2, z4Stream(), 10110); }
void BM_PacketLoopZ4_RecvWrites(benchmark::State& st) { recvWrites(st, 10, 2, z4Stream(), 10110); }
void BM_PacketLoopZ4_Recv(benchmark::State& st) { raw(st, z4Stream()); }
void BM_FramedReceiveOlder_Ours(benchmark::State& st) { framing(st, 6, 2, olderStream()); }
void BM_FramedReceiveOlder_Recv(benchmark::State& st) { raw(st, olderStream()); }
void BM_FramedReceiveZ4_Ours(benchmark::State& st) { framing(st, 10, 2, z4Stream()); }
void BM_FramedReceiveZ4_Recv(benchmark::State& st) { raw(st, z4Stream()); }

// ---- Preview

const std::vector<uint8_t>& previewBytes()
{
    static const std::vector<uint8_t> p = [] {
        std::vector<unsigned short> img(static_cast<std::size_t>(3000) * 1032);
        for (std::size_t i = 0; i < img.size(); ++i)
            img[i] = static_cast<unsigned short>((i % 3000) + (i / 3000) * 3) & 0xFFF;
        std::vector<uint8_t> out(320 * 171);
        vexil::vhdev::LivePreviewRange r;
        vexil::vhdev::renderPreview(img.data(), 3000, 1032, out.data(), 9, 60, 0, 320, 171, false, 2.0, r);
        return out;
    }();
    return p;
}

std::vector<uint8_t> inflated(const std::vector<uint8_t>& packed)
{
    std::vector<uint8_t> out(60000);
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = const_cast<Bytef*>(packed.data());
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_SYNC_FLUSH);
    out.resize(out.size() - zs.avail_out);
    inflateEnd(&zs);
    return out;
}

void BM_PreviewDeflate_Ours(benchmark::State& st)
{
    const std::vector<uint8_t>& in = previewBytes();
    std::vector<uint8_t> out;
    vexil::vhdev::compressPreview(in.data(), in.size(), 56320, out);
    bench::require(inflated(out) == in, "preview deflate");
    for (auto _ : st) {
        vexil::vhdev::compressPreview(in.data(), in.size(), 56320, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_PreviewDeflate_Compress2(benchmark::State& st)
{
    const std::vector<uint8_t>& in = previewBytes();
    std::vector<uint8_t> out(56320);
    uLongf n = static_cast<uLongf>(out.size());
    bench::require(compress2(out.data(), &n, in.data(), in.size(), 8) == Z_OK, "compress2");
    for (auto _ : st) {
        n = static_cast<uLongf>(out.size());
        compress2(out.data(), &n, in.data(), in.size(), 8);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_PreviewRender(benchmark::State& st)
{
    std::vector<unsigned short> img(static_cast<std::size_t>(3000) * 1032);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<unsigned short>(i % 4096);
    std::vector<uint8_t> out(320 * 171);
    for (auto _ : st) {
        vexil::vhdev::LivePreviewRange r;
        vexil::vhdev::renderPreview(img.data(), 3000, 1032, out.data(), 9, 60, 0, 320, 171, false, 2.0, r);
        benchmark::DoNotOptimize(out.data());
    }
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_PacketLoopOlder_Ours", BM_PacketLoopOlder_Ours, {}},
    {"BM_PacketLoopOlder_Recv", BM_PacketLoopOlder_Recv, {}},
    {"BM_PacketLoopOlder_RecvWrites", BM_PacketLoopOlder_RecvWrites, {}},
    {"BM_PacketLoopZ4_Ours", BM_PacketLoopZ4_Ours, {}},
    {"BM_PacketLoopZ4_Recv", BM_PacketLoopZ4_Recv, {}},
    {"BM_PacketLoopZ4_RecvWrites", BM_PacketLoopZ4_RecvWrites, {}},
    {"BM_FramedReceiveOlder_Ours", BM_FramedReceiveOlder_Ours, {}},
    {"BM_FramedReceiveOlder_Recv", BM_FramedReceiveOlder_Recv, {}},
    {"BM_FramedReceiveZ4_Ours", BM_FramedReceiveZ4_Ours, {}},
    {"BM_FramedReceiveZ4_Recv", BM_FramedReceiveZ4_Recv, {}},
    {"BM_PreviewDeflate_Ours", BM_PreviewDeflate_Ours, {}},
    {"BM_PreviewDeflate_Compress2", BM_PreviewDeflate_Compress2, {}},
    {"BM_PreviewRender", BM_PreviewRender, {}},
};

} // namespace

int main(int argc, char** argv) { return bench::runTable(argc, argv, kBenchmarks); }
