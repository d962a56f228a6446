// The current unit's layer-stack channel: parsing one MSG_FINAL_IMG_DATA of a whole 4000 x 1152 16-bit
// layer (9.2 MB: the header walk and the one copy of the pixels into the message) against allocating
// and copying the same bytes with memcpy; and forming image columns from raw frames (addColToImage over
// 4000 frames of 8 x 1152), timed alone: each column averages a diagonal through eight frames, work
// that no library call does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "legacy/vhdev/VHHovlandMessage.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"
#include "sensor/reco/recoMsg.h"

#include "benchUtil.h"

namespace {

namespace msg = vexil::sensor::reco::msg;

constexpr int LAYER_W = 4000;
constexpr int LAYER_H = 1152;
constexpr int MAX_FRAMES = vexil::CVhOrvexZyrex2eth::MAX_FRAMES;

// The layer message as the reconstruction computer sends it.
const std::vector<uint8_t>& layerBytes()
{
    static const std::vector<uint8_t> bytes = [] {
        vexil::CVHHovlandMessage m(msg::MSG_FINAL_IMG_DATA);
        m.addParam(msg::ARG_OFFSET, 0, 4, 0);
        m.addParam(msg::ARG_ALL_DATA, 0, 4, 1);
        m.addParam(msg::ARG_WIDTH, 0, 4, LAYER_W);
        m.addParam(msg::ARG_HEIGHT, 0, 4, LAYER_H);
        m.addParam(msg::ARG_DEPTH_IDX, 0, 4, 0);
        const int n = m.getMessageSize();
        const int pixels = 2 * LAYER_W * LAYER_H;
        std::vector<uint8_t> out(static_cast<std::size_t>(n) + 12 + pixels);
        std::memcpy(out.data(), m.makeMessage(), static_cast<std::size_t>(n));
        const int32_t total = n + 12 + pixels;
        const int32_t head[3] = {msg::ARG_IMG_DATA, 3, pixels};
        std::memcpy(out.data(), &total, 4);
        std::memcpy(out.data() + n, head, 12);
        for (int i = 0; i < pixels; ++i)
            out[static_cast<std::size_t>(n + 12 + i)] = static_cast<uint8_t>(i * 7 + (i >> 12));
        return out;
    }();
    return bytes;
}

void FinalImgParse_Ours(benchmark::State& st)
{
    const std::vector<uint8_t>& b = layerBytes();
    for (auto _ : st) {
        vexil::CVHHovlandMessage m(static_cast<int>(b.size()), b.data());
        benchmark::DoNotOptimize(m.getDataPtr(msg::ARG_IMG_DATA));
    }
}

void FinalImgParse_Memcpy(benchmark::State& st)
{
    const std::vector<uint8_t>& b = layerBytes();
    for (auto _ : st) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size()]);
        std::memcpy(copy.get(), b.data(), b.size());
        benchmark::DoNotOptimize(copy.get());
    }
}

// The pan device with a 4000 x 1152 raw image and 4000 frames of 8 x 1152.
class FrameDevice : public vexil::CVhOrvexZyrex2Paneth {
public:
    static constexpr int FW = 8;
    FrameDevice()
    {
        m_raw.assign(static_cast<std::size_t>(LAYER_W) * LAYER_H, 0);
        m_out.assign(m_raw.size(), 0);
        m_pRawImage = m_raw.data();
        m_pImage = m_out.data();
        m_raw_width = LAYER_W;
        m_raw_height = LAYER_H;
        m_frames.resize(MAX_FRAMES);
        for (int f = 0; f < MAX_FRAMES; ++f) {
            m_frames[static_cast<std::size_t>(f)].resize(static_cast<std::size_t>(FW) * LAYER_H);
            for (std::size_t i = 0; i < m_frames[static_cast<std::size_t>(f)].size(); ++i)
                m_frames[static_cast<std::size_t>(f)][i] = static_cast<uint16_t>((f * 31 + i * 7) & 0xFFF);
        }
    }
    ~FrameDevice() override { m_pRawImage = m_pImage = nullptr; }
    // A column for each frame from FW on.
    void run()
    {
        m_col_counter = 0;
        for (int f = FW; f < MAX_FRAMES; ++f)
            addColToImage(f, FW, LAYER_H);
    }
    long long columns() const { return m_col_counter; }

private:
    std::vector<unsigned short> m_raw, m_out;
};

void AddColToImage4000Frames(benchmark::State& st)
{
    static FrameDevice d;
    for (auto _ : st) {
        d.run();
        benchmark::DoNotOptimize(d.columns());
    }
}

void check()
{
    const std::vector<uint8_t>& b = layerBytes();
    vexil::CVHHovlandMessage m(static_cast<int>(b.size()), b.data());
    const int n = m.getDataSize(msg::ARG_IMG_DATA);
    bench::require(n == 2 * LAYER_W * LAYER_H &&
                       std::memcmp(m.getDataPtr(msg::ARG_IMG_DATA), b.data() + b.size() - static_cast<std::size_t>(n),
                                   static_cast<std::size_t>(n)) == 0,
                   "FinalImgParse");
    FrameDevice d;
    d.run();
    bench::require(d.columns() == MAX_FRAMES - FrameDevice::FW, "AddColToImage4000Frames");
}

const std::vector<bench::Entry> kBenchmarks = {
    {"FinalImgParse_Ours", FinalImgParse_Ours, {}},
    {"FinalImgParse_Memcpy", FinalImgParse_Memcpy, {}},
    {"AddColToImage4000Frames", AddColToImage4000Frames, {}},
};

} // namespace

int main(int argc, char** argv) { return bench::runTable(argc, argv, kBenchmarks, check); }
