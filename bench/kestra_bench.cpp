// The compact panoramic unit's device, checked first to give the same result as each reference:
// - ColumnStream: a whole fourth-generation image (10110 columns of 3092 samples, 62.5 MB) through the
//   device's column stream (blocking waits, columns placed into the raw and display images), all timed
//   from the connect to the last byte, the sender's set-up and end left out:
//   - against the same receive in blocks of the device's 256 columns, each block then written into
//     both images by the same 8 x 8 register transposes in a plain loop: the same work, limit 1.5;
//   - against one plain recv loop of the same bytes: the floor, limit 3.0, because the stream writes
//     every sample twice (raw and display image, each a transposed write across 10110-wide rows)
//     besides receiving it.
// - ExposedColumns: the exposed-column search on a 9696 x 4128 image (column sums, threshold search)
//   against cv::reduce of the same columns followed by the same search.
// - PreviewZ4: the 8-bit read-out of a 10110 x 3092 image at skip 4 (histogram, clip levels, table,
//   subsampling) against the same work with plain loops and the toolkit's table builder (Ref: a
//   histogram of every pixel, the window, the gamma table, a table loop over the skip grid; judged),
//   and against cv::normalize plus a nearest cv::resize (OpenCV: a yardstick, other method).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "legacy/imageprocess/ExposedColumns.h"
#include "legacy/vhdev/ColumnTranspose.h"
#include "legacy/vhdev/VhKestraZyrex3Pan.h"

#include "benchUtil.h"
#include "loopbackSender.h"

namespace {

using U16 = unsigned short;
constexpr int kW = 10110;
constexpr int kH = 3092;

const std::string& streamPayload()
{
    static const std::string payload = [] {
        std::string p(static_cast<std::size_t>(kW) * kH * 2, '\0');
        for (std::size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<char>((i * 131) >> 3);
        return p;
    }();
    return payload;
}

class Stream : public vexil::CVhKestraZyrex3Pan {
public:
    Stream()
    {
        m_FPGAVersion = ZYREX4;
        m_unitRawHeight = kH;
        InitializeTables();
        modeFromRawHeight();
        // Allocates the buffers; the commands after it fail without a unit.
        ThreadInitGrabbing(1);
    }
    // Receives one image from port; the columns placed.
    long long run(int port)
    {
        m_col_counter = 0;
        m_columnBytes = 0;
        data_received = 0;
        m_devStatus = VEXIL_GRAB_NOT_READY;
        m_dataSocket = bench::connectLoopback(port);
        std::atomic<short> progress{0};
        while (ThreadGetDeviceStatus(&progress) != VEXIL_OK) {
        }
        return m_col_counter;
    }
    const U16* raw() const { return m_pRawImage; }
    const U16* image() const { return m_pImage; }
};

Stream& stream()
{
    static Stream s;
    return s;
}

void columnStreamOurs(benchmark::State& st)
{
    Stream& s = stream();
    bench::timeFreshSenders(st, streamPayload(), [&](bench::Sender& sender) { return s.run(sender.port()); });
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(streamPayload().size()));
}

void columnStreamRaw(benchmark::State& st)
{
    bench::limit(st, 3.0);
    // Written through once before timing, as the device's images are: neither side pays for first
    // touches of its pages.
    static std::vector<char> buf(streamPayload().size(), '\1');
    bench::timeFreshSenders(st, streamPayload(), [&](bench::Sender& sender) { return bench::receiveRaw(sender.port(), buf.data(), static_cast<int>(buf.size())); });
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(streamPayload().size()));
}

// The stream's work in plain form: whole blocks of 256 columns received with plain recv calls, each
// block written into both images (column k at x = W - 1 - k, its first sample in the bottom row) by
// 8 x 8 transposes, the leftover columns and rows one sample at a time.
struct BlockWrites {
    static constexpr int kBlock = 256;
    std::vector<U16> raw = std::vector<U16>(static_cast<std::size_t>(kW) * kH, 1);
    std::vector<U16> image = std::vector<U16>(static_cast<std::size_t>(kW) * kH, 1);
    std::vector<U16> block = std::vector<U16>(static_cast<std::size_t>(kBlock) * kH);

    void write(int n, long long first)
    {
        const std::ptrdiff_t w = kW;
        const int rows8 = kH / 8 * 8;
        const int cols8 = n / 8 * 8;
        for (int i0 = 0; i0 < rows8; i0 += 8)
            for (int j0 = 0; j0 < cols8; j0 += 8) {
                const std::ptrdiff_t at = (kH - 1 - i0) * w + (kW - 1 - (first + j0 + 7));
                vexil::vhdev::transposeColumns8(block.data() + static_cast<std::ptrdiff_t>(j0 + 7) * kH + i0, -kH,
                                                raw.data() + at, image.data() + at, -w, 0);
            }
        for (int j = 0; j < n; ++j)
            for (int i = j < cols8 ? rows8 : 0; i < kH; ++i) {
                const std::size_t at = static_cast<std::size_t>(kH - 1 - i) * kW + (kW - 1 - (first + j));
                raw[at] = image[at] = block[static_cast<std::size_t>(j) * kH + i];
            }
    }
    long long run(int port)
    {
        const int fd = bench::connectLoopback(port);
        const std::size_t colBytes = static_cast<std::size_t>(kH) * 2;
        const std::size_t blockBytes = block.size() * sizeof(U16);
        char* bytes = reinterpret_cast<char*>(block.data());
        long long columns = 0;
        for (;;) {
            std::size_t got = 0;
            while (got < blockBytes) {
                const ssize_t n = ::recv(fd, bytes + got, blockBytes - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            const int n = static_cast<int>(got / colBytes);
            write(n, columns);
            columns += n;
            if (got < blockBytes)
                break;
        }
        ::close(fd);
        return columns;
    }
};

BlockWrites& blockWrites()
{
    static BlockWrites b;
    return b;
}

void columnStreamRecvWrites(benchmark::State& st)
{
    BlockWrites& b = blockWrites();
    bench::timeFreshSenders(st, streamPayload(), [&](bench::Sender& sender) { return b.run(sender.port()); });
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(streamPayload().size()));
}

// ---- Exposed columns

constexpr int kCW = 9696;
constexpr int kCH = 4128;

const std::vector<U16>& columnsInput()
{
    static const std::vector<U16> px = [] {
        std::vector<U16> p(static_cast<std::size_t>(kCW) * kCH);
        for (int y = 0; y < kCH; ++y)
            for (int x = 0; x < kCW; ++x)
                p[static_cast<std::size_t>(y) * kCW + x] =
                    static_cast<U16>((x > 1200 && x < 8400 ? 3000 : 40) + (x * 7 + y * 3) % 50);
        return p;
    }();
    return px;
}

vexil::ExposedColumns referenceSearch(const std::vector<U16>& px)
{
    cv::Mat m(kCH, kCW, CV_16UC1, const_cast<U16*>(px.data()));
    cv::Mat sums;
    cv::reduce(m, sums, 0, cv::REDUCE_SUM, CV_64F);
    vexil::ExposedColumns out;
    out.start = 0;
    out.end = kCW;
    double mn = 0, mx = 0;
    cv::minMaxLoc(sums, &mn, &mx);
    out.min = static_cast<long long>(mn);
    out.max = static_cast<long long>(mx);
    if (out.min == out.max)
        return out;
    out.changed = true;
    const long long th = out.max / 12;
    const double* s = sums.ptr<double>(0);
    if (static_cast<long long>(s[0]) < th)
        for (int i = 1; i <= kCW - 2; ++i)
            if (static_cast<long long>(s[i]) > th) {
                out.start = i;
                break;
            }
    if (static_cast<long long>(s[kCW - 1]) < th)
        for (int i = kCW - 2; i >= 1; --i)
            if (static_cast<long long>(s[i]) > th) {
                out.end = i;
                break;
            }
    return out;
}

void exposedOurs(benchmark::State& st)
{
    const std::vector<U16>& px = columnsInput();
    for (auto _ : st)
        benchmark::DoNotOptimize(vexil::findExposedColumns(px.data(), kCW, kCH, 0, kCW));
}

void exposedRef(benchmark::State& st)
{
    const std::vector<U16>& px = columnsInput();
    for (auto _ : st)
        benchmark::DoNotOptimize(referenceSearch(px));
}

// ---- 8-bit read-out

imgt::ImageT2<U16>& previewInput()
{
    static imgt::ImageT2<U16> img = [] {
        imgt::ImageT2<U16> i(kW, kH);
        std::size_t k = 0;
        for (U16& v : i)
            v = static_cast<U16>(100 + (k++ * 2654435761u >> 20) % 3900);
        return i;
    }();
    return img;
}

void previewOurs(benchmark::State& st)
{
    imgt::ImageT2<unsigned char> out((kW + 3) / 4, (kH + 3) / 4);
    for (auto _ : st)
        benchmark::DoNotOptimize(vexil::getPreview_Z4(previewInput(), out, false, 8, 4, false));
}

// The read-out's own work with plain loops: a histogram of every pixel (its last filled bin the
// largest value), the window at 1 % of the pixels above the 20 noise bins from below and 5 % from
// above, the toolkit's gamma table (65536 entries, no pixels) and a table loop over every fourth
// pixel of every fourth row into the 8-bit image.
void previewDraw(const cv::Mat& in, std::vector<long long>& hist, cv::Mat& out)
{
    hist.assign(65536, 0);
    for (int y = 0; y < in.rows; ++y) {
        const U16* p = in.ptr<U16>(y);
        for (int x = 0; x < in.cols; ++x)
            ++hist[p[x]];
    }
    int max = 65535;
    while (max > 0 && hist[static_cast<std::size_t>(max)] == 0)
        --max;
    long long total = 0;
    for (std::size_t i = 20; i < hist.size(); ++i)
        total += hist[i];
    int lo = 0, hi = max;
    if (total > 0) {
        const long long lowCount = static_cast<long long>(total * 0.01);
        const long long highCount = static_cast<long long>(total * 0.05);
        int l = 20, h = max;
        for (long long acc = 0; l <= max && (acc += hist[static_cast<std::size_t>(l)]) <= lowCount;)
            ++l;
        for (long long acc = 0; h >= 20 && (acc += hist[static_cast<std::size_t>(h)]) <= highCount;)
            --h;
        if (h > l) {
            lo = l;
            hi = h;
        }
    }
    if (lo == hi) {
        out.setTo(0);
        return;
    }
    imgt::LutT<unsigned char> lut;
    lut.assignGamma(static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0, 255, 1.0, 65536);
    const unsigned char* tab = lut.table().data();
    for (int y = 0; y < out.rows; ++y) {
        const U16* p = in.ptr<U16>(y * 4);
        unsigned char* o = out.ptr<unsigned char>(y);
        for (int x = 0; x < out.cols; ++x)
            o[x] = tab[p[x * 4]];
    }
}

void previewRef(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(previewInput());
    std::vector<long long> hist;
    cv::Mat out((kH + 3) / 4, (kW + 3) / 4, CV_8U);
    for (auto _ : st) {
        previewDraw(in, hist, out);
        benchmark::DoNotOptimize(out.data);
    }
}

void previewOpenCV(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(previewInput());
    cv::Mat norm, out;
    for (auto _ : st) {
        cv::normalize(in, norm, 0, 255, cv::NORM_MINMAX, CV_8U);
        cv::resize(norm, out, cv::Size((kW + 3) / 4, (kH + 3) / 4), 0, 0, cv::INTER_NEAREST);
        benchmark::DoNotOptimize(out.data);
    }
}

void check()
{
    Stream& s = stream();
    bench::Sender sender(streamPayload());
    if (s.run(sender.port()) != kW) {
        std::fprintf(stderr, "check failed: the stream did not deliver every column\n");
        std::exit(1);
    }
    // Column k of the stream lands at x = W - 1 - k, its first sample in the bottom row.
    const std::string& p = streamPayload();
    for (int k : {0, 17, kW - 1})
        for (int i : {0, 5, kH - 1}) {
            const std::size_t at = (static_cast<std::size_t>(k) * kH + i) * 2;
            const U16 want = static_cast<U16>(static_cast<unsigned char>(p[at]) |
                                              static_cast<unsigned char>(p[at + 1]) << 8);
            if (s.raw()[static_cast<std::size_t>(kH - 1 - i) * kW + (kW - 1 - k)] != want) {
                std::fprintf(stderr, "check failed: a streamed sample is misplaced\n");
                std::exit(1);
            }
        }
    {
        BlockWrites& b = blockWrites();
        bench::Sender again(streamPayload());
        const std::size_t bytes = static_cast<std::size_t>(kW) * kH * sizeof(U16);
        if (b.run(again.port()) != kW || std::memcmp(b.raw.data(), s.raw(), bytes) != 0 ||
            std::memcmp(b.image.data(), s.image(), bytes) != 0) {
            std::fprintf(stderr, "check failed: the block writes differ from the stream's images\n");
            std::exit(1);
        }
    }
    {
        imgt::ImageT2<unsigned char> ours((kW + 3) / 4, (kH + 3) / 4);
        vexil::getPreview_Z4(previewInput(), ours, false, 8, 4, false);
        std::vector<long long> hist;
        cv::Mat ref((kH + 3) / 4, (kW + 3) / 4, CV_8U);
        previewDraw(bench::wrap(previewInput()), hist, ref);
        double lo = 0, hi = 0;
        cv::minMaxLoc(ref, &lo, &hi);
        if (!bench::same(ours, ref) || lo == hi) {
            std::fprintf(stderr, "check failed: the previews differ\n");
            std::exit(1);
        }
    }
    const vexil::ExposedColumns a = vexil::findExposedColumns(columnsInput().data(), kCW, kCH, 0, kCW);
    const vexil::ExposedColumns b = referenceSearch(columnsInput());
    if (a.start != b.start || a.end != b.end || a.min != b.min || a.max != b.max) {
        std::fprintf(stderr, "check failed: the exposed-column searches differ\n");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv,
                           {{"ColumnStream_Ours", columnStreamOurs, {}},
                            {"ColumnStream_Raw", columnStreamRaw, {}},
                            {"ColumnStream_RecvWrites", columnStreamRecvWrites, {}},
                            {"ExposedColumns_Ours", exposedOurs, {}},
                            {"ExposedColumns_Ref", exposedRef, {}},
                            {"PreviewZ4_Ours", previewOurs, {}},
                            {"PreviewZ4_Ref", previewRef, {}},
                            {"PreviewZ4_OpenCV", previewOpenCV, {}}},
                           check);
}
