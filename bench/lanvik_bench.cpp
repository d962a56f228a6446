// The older unit's pan head at binning 2 (4848 x 2112, 4 CCDs of 528 rows): the column assembler
// (per-sample position, resync checks, placement of the complete columns upside down from the right
// a batch at a time, and the live preview copy) over 10.2 M samples in the unit's packet payloads,
// - against the same de-interleave as a blocked transpose: 64 columns at a time, each column put in
//   row order, then the block turned into the image by cv::transpose (the same raw image, checked
//   before timing), limit 1.5;
// - against memcpy of the same bytes: the floor, a yardstick (scripts/bench.sh), because every sample
//   is also placed across the image's rows and copied into the live preview.
// The packet receive (the link's receive and the device's packet loop over the unit's 1999-byte
// packets) against a plain recv loop of the same bytes, both from the connect to the last byte: the
// same receive, limit 1.5. Both sides are checked first to take exactly the stream's bytes.
// The program layouts (segment copies of programs 30, 10 and 0) are timed alone: they are row-wise
// copies with no same-work reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/VhLanvikZyrex2PanCeph.h"
#include "legacy/vhdev/VhLanvikZyrex2ethLoader.h"

#include "benchUtil.h"
#include "loopbackSender.h"

namespace {

using U16 = uint16_t;

constexpr int W = 4848;
constexpr int H = 2112;
constexpr int CCD = 528;
constexpr int NCCD = 4;
constexpr int PAYLOAD = 1996;

U16 sample(int k, int c, int p) { return p == 0 ? 0 : static_cast<U16>(1 + (k * 7 + c * 31 + p * 13) % 255); }

// The samples of every column as little-endian bytes, pixel by pixel, the CCDs of a pixel together.
const std::vector<unsigned char>& stream()
{
    static const std::vector<unsigned char> s = [] {
        std::vector<unsigned char> out;
        out.reserve(static_cast<std::size_t>(W) * H * 2);
        for (int k = 0; k < W; ++k)
            for (int p = 0; p < CCD; ++p)
                for (int c = 0; c < NCCD; ++c) {
                    const U16 v = sample(k, c, p);
                    out.push_back(static_cast<unsigned char>(v & 0xFF));
                    out.push_back(static_cast<unsigned char>(v >> 8));
                }
        return out;
    }();
    return s;
}

class Pan : public vexil::CVhLanvikZyrex2Paneth {
public:
    Pan()
    {
        m_nSelectedModeIndex = 2;
        ConfigureCalibration(2, 0);
        bench::require(allocateImages() == 1, "buffers");
    }
    void restart()
    {
        m_bytesReceived = 0;
        m_col_counter = 0;
        m_secondReadPending = 0;
        m_FPGAVersion = 15;
    }
    void assemble()
    {
        restart();
        const std::vector<unsigned char>& s = stream();
        for (std::size_t off = 0; off < s.size(); off += PAYLOAD) {
            const int n = static_cast<int>(std::min<std::size_t>(PAYLOAD, s.size() - off));
            takeSamples(s.data() + off, n);
        }
        // As the packet loop does before it returns.
        flushColumns();
    }
    void layout(int program, int formula, int exposures)
    {
        m_col_counter = W;
        m_unitProgram = program;
        m_formula = static_cast<uint8_t>(formula);
        m_exposuresDone = exposures;
        m_unitFlags = 0;
        placeProgramLayout();
    }
    const U16* raw() const { return m_pRawImage; }
    int64_t columns() const { return m_col_counter; }

    // The grab thread's packet loop over link, its source as the thread's, until the image's end packet;
    // seen (when given) gets every byte the loop took.
    short framed(vexil::CVhLanvikZyrex2ethLoader& link, std::string* seen = nullptr)
    {
        struct Source : PacketSource {
            Source(vexil::CVhLanvikZyrex2ethLoader& l, std::string* s) : link(l), seen(s) {}
            int waiting() override { return link.DataWaiting(); }
            int get(char* buffer, int n) override
            {
                const int got = link.GetData(buffer, n);
                if (got > 0) {
                    lastData = std::chrono::steady_clock::now();
                    if (seen)
                        seen->append(buffer, static_cast<std::size_t>(got));
                }
                return got;
            }
            bool cut() const override { return link.cancelled(); }
            vexil::CVhLanvikZyrex2ethLoader& link;
            std::string* seen;
            std::chrono::steady_clock::time_point lastData;
        } source(link, seen);
        link.setWait(10000);
        m_unitStatus = VEXIL_GRAB_BUSY;
        short rc = VEXIL_GRAB_BUSY;
        while (rc == VEXIL_GRAB_BUSY && link.isOpen())
            rc = readPackets(source);
        return rc;
    }
};

Pan& pan()
{
    static Pan p;
    return p;
}

// Columns in blocks of 64: each column of the block in row order into a row of the block, then the
// block transposed into its place (column k at x = W - 1 - k).
constexpr int kBlock = 64;

void deinterleave(std::vector<U16>& img, cv::Mat& block)
{
    const unsigned char* b = stream().data();
    const std::size_t colBytes = static_cast<std::size_t>(H) * 2;
    cv::Mat image(H, W, CV_16UC1, img.data());
    for (int x0 = 0; x0 < W; x0 += kBlock) {
        const int n = std::min(kBlock, W - x0);
        for (int j = 0; j < n; ++j) {
            const unsigned char* col = b + static_cast<std::size_t>(W - 1 - (x0 + j)) * colBytes;
            U16* row = block.ptr<U16>(j);
            for (int p = 0; p < CCD; ++p)
                for (int c = 0; c < NCCD; ++c, col += 2)
                    row[H - 1 - (c * CCD + p)] = static_cast<U16>(col[0] | col[1] << 8);
        }
        cv::transpose(block.rowRange(0, n), image.colRange(x0, x0 + n));
    }
}

void ColumnAssembler4848x2112_Ours(benchmark::State& st)
{
    for (auto _ : st) {
        pan().assemble();
        benchmark::DoNotOptimize(pan().raw());
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(W) * H);
}

void ColumnAssembler4848x2112_Ref(benchmark::State& st)
{
    std::vector<U16> img(static_cast<std::size_t>(W) * H, 1);
    cv::Mat block(kBlock, H, CV_16UC1);
    for (auto _ : st) {
        deinterleave(img, block);
        benchmark::DoNotOptimize(img.data());
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(W) * H);
}

void ColumnAssembler4848x2112_Memcpy(benchmark::State& st)
{
    std::vector<unsigned char> img(stream().size(), 1);
    for (auto _ : st) {
        std::memcpy(img.data(), stream().data(), img.size());
        benchmark::DoNotOptimize(img.data());
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(W) * H);
}

// ---- packet receive: the unit's stream of 1999-byte packets (20.5 MB, a packet type the device takes
// without work, then the end of the image) through the link's receive and the device's packet loop,
// from the connect to the last byte, against one plain recv loop of the same bytes.

const std::string& packetStream()
{
    static const std::string s = [] {
        const std::vector<unsigned char>& samples = stream();
        std::string out;
        for (std::size_t off = 0; off < samples.size(); off += PAYLOAD) {
            const std::size_t n = std::min<std::size_t>(PAYLOAD, samples.size() - off);
            out += '\x13';
            out += static_cast<char>((n + 3) >> 8);
            out += static_cast<char>((n + 3) & 0xFF);
            out.append(reinterpret_cast<const char*>(samples.data()) + off, n);
        }
        out += std::string("\x03\x00\x03", 3);
        return out;
    }();
    return s;
}

short receivePackets(bench::Sender& sender, std::string* seen = nullptr)
{
    vexil::CVhLanvikZyrex2ethLoader link;
    const std::string url = "127.0.0.1:" + std::to_string(sender.port()) + "/1";
    if (link.ReConnect(url.c_str(), 1) != 1)
        return -1;
    const short rc = pan().framed(link, seen);
    link.Close(false);
    return rc;
}

void PacketReceive20MB_Ours(benchmark::State& st)
{
    {
        bench::Sender once(packetStream());
        std::string seen;
        bench::require(receivePackets(once, &seen) == VEXIL_OK && seen == packetStream(), "packet receive");
    }
    bench::timeFreshSenders(st, packetStream(), [&](bench::Sender& sender) { return receivePackets(sender); });
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(packetStream().size()));
}

void PacketReceive20MB_RawRecv(benchmark::State& st)
{
    std::vector<char> buf(packetStream().size(), '\1');
    const int bytes = static_cast<int>(buf.size());
    {
        bench::Sender once(packetStream());
        bench::require(bench::receiveRaw(once.port(), buf.data(), bytes) == bytes &&
                           std::memcmp(buf.data(), packetStream().data(), buf.size()) == 0,
                       "recv");
    }
    bench::timeFreshSenders(st, packetStream(), [&](bench::Sender& sender) { return bench::receiveRaw(sender.port(), buf.data(), bytes); });
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(packetStream().size()));
}

void ProgramLayout30(benchmark::State& st)
{
    for (auto _ : st)
        pan().layout(30, 40, 0);
}

void ProgramLayout10SecondExposure(benchmark::State& st)
{
    for (auto _ : st)
        pan().layout(10, 0, 1);
}

void ProgramLayout0(benchmark::State& st)
{
    for (auto _ : st)
        pan().layout(0, 0, 0);
}

void check()
{
    pan().assemble();
    bench::require(pan().columns() == W, "ColumnAssembler4848x2112: every column placed");
    std::vector<U16> ref(static_cast<std::size_t>(W) * H);
    cv::Mat block(kBlock, H, CV_16UC1);
    deinterleave(ref, block);
    bench::require(std::memcmp(ref.data(), pan().raw(), ref.size() * sizeof(U16)) == 0,
                   "ColumnAssembler4848x2112: same raw image");
}

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv,
                           {
                               {"ColumnAssembler4848x2112_Ours", ColumnAssembler4848x2112_Ours, {}},
                               {"ColumnAssembler4848x2112_Ref", ColumnAssembler4848x2112_Ref, {}},
                               {"ColumnAssembler4848x2112_Memcpy", ColumnAssembler4848x2112_Memcpy, {}},
                               {"PacketReceive20MB_Ours", PacketReceive20MB_Ours, {}},
                               {"PacketReceive20MB_RawRecv", PacketReceive20MB_RawRecv, {}},
                               {"ProgramLayout30", ProgramLayout30, {}},
                               {"ProgramLayout10SecondExposure", ProgramLayout10SecondExposure, {}},
                               {"ProgramLayout0", ProgramLayout0, {}},
                           },
                           check);
}
