// The reconstruction link's data path on a layer image of 2500 x 1274 16-bit pixels.
//
// - ImageMsgDecode_Ours: decoding a MSG_FRAME_IMG_DATA message (eight numbers and the pixels) and
//   taking the pixels with extractBin, against one memcpy of the pixels into a fresh block (_Memcpy):
//   the decode makes the only copy, extractBin none.
// - ImageMsgEncode_Ours: encoding the same message into a reused buffer, against one memcpy of the
//   pixels into one (_Memcpy).
// - PreviewRescale_Ours: PiecewisePreview::updatePreviewWith when a segment brings a new maximum, so
//   that every received column of the 2500 x 1274 int accumulator is rescaled into the 16-bit
//   preview, against cv::Mat::convertTo with the same scale (_OpenCVConvertTo; equal within 1 for
//   rounding).
// - RecvMaxBody_Ours: the link's receive thread taking a message with the largest body it accepts
//   (12,740,000 bytes) off a fresh loopback connection, decoding it and handing its bytes to the log
//   listener, against a plain recv loop of the same bytes (_RawRecv), both timed from the connect to
//   the last byte (the sender made before the clock and ended after it). Limit 2.0: the decode makes
//   one more copy of the body, and the receive runs on the link's own thread, started and joined.
// - LayerStack9_Ours: a whole nine-layer capture of 2500 x 1274 layers from a peer on loopback that
//   plays the reconstruction PC: from init (the centre layer follows at once) until isAllFramesCompleted,
//   the layers requested one after the other and preprocessed on the worker pool as they arrive,
//   against preprocess() of the same nine raw layers on the same pool (_Preprocess). XQV off, so both
//   do the same image work; 4 workers.
//
// Every pair is checked for equal results before it is timed. OpenCV runs on one thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <malloc.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchCommon.h"
#include "benchIni.h"
#include "benchUtil.h"
#include "core/logBase.h"
#include "loopbackSender.h"
#include "sensor/hovland/hovland.h"
#include "sensor/reco/piecewisePreview.h"
#include "sensor/reco/reco.h"
#include "sensor/reco/recoMsg.h"

namespace {

using imgt::ImageT2;
using vexil::sensor::StackStudy;
using namespace vexil::sensor::reco;
using namespace vexil::sensor::reco::msg;

constexpr int kW = 2500;
constexpr int kH = 1274;
constexpr int kPixelBytes = kW * kH * 2;

const std::string& pixels()
{
    static const std::string s = [] {
        const ImageT2<unsigned short> img = bench::makeAnatomy(kW, kH, 16383);
        return std::string(reinterpret_cast<const char*>(img.origin()), static_cast<std::size_t>(kPixelBytes));
    }();
    return s;
}

RecoMsg imageMsg()
{
    RecoMsg m(MSG_FRAME_IMG_DATA);
    m.addArgInt(ARG_WIDTH, kW);
    m.addArgInt(ARG_HEIGHT, kH);
    m.addArgInt(ARG_ALL_DATA, 1);
    m.addArgInt(ARG_DEPTH_IDX, 0);
    m.addArgInt(ARG_ANGLE_IDX, 0);
    m.addArgDouble(ARG_SCALING_FACTOR, 1.0);
    m.addArgInt(ARG_SLICE_START, 0);
    m.addArgInt(ARG_SLICE_END, kW - 1);
    m.addArgBin(ARG_IMG_DATA, pixels());
    return m;
}

const std::string& encoded()
{
    static const std::string s = imageMsg().makeEncodedMsg();
    return s;
}

// The pixels as the receive path takes them.
std::unique_ptr<char[]> decodeAndTake(RecoMsg& m)
{
    if (m.decodeMsg(encoded()) != static_cast<int>(encoded().size()))
        return nullptr;
    auto it = m.findArg(ARG_IMG_DATA, 0);
    if (it == m.args().end() || it->length != kPixelBytes)
        return nullptr;
    return std::unique_ptr<char[]>(it->extractBin());
}

std::unique_ptr<char[]> copyPixels()
{
    std::unique_ptr<char[]> copy(new char[kPixelBytes]);
    std::memcpy(copy.get(), pixels().data(), kPixelBytes);
    return copy;
}

void ImageMsgDecode_Ours(benchmark::State& st)
{
    RecoMsg m;
    for (auto _ : st) {
        std::unique_ptr<char[]> px = decodeAndTake(m);
        benchmark::DoNotOptimize(px.get());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPixelBytes);
}

void ImageMsgDecode_Memcpy(benchmark::State& st)
{
    for (auto _ : st) {
        std::unique_ptr<char[]> px = copyPixels();
        benchmark::DoNotOptimize(px.get());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPixelBytes);
}

void ImageMsgEncode_Ours(benchmark::State& st)
{
    const RecoMsg m = imageMsg();
    std::string out;
    for (auto _ : st) {
        m.makeEncodedMsg(out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPixelBytes);
}

void ImageMsgEncode_Memcpy(benchmark::State& st)
{
    std::vector<char> out(static_cast<std::size_t>(kPixelBytes));
    for (auto _ : st) {
        std::memcpy(out.data(), pixels().data(), kPixelBytes);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPixelBytes);
}

// ---- preview

constexpr int kOldMax = 70000;
constexpr int kNewMax = 140000;

// A preview that has received every column, its maximum already above 16 bits, and a narrow segment
// with a new maximum placed at the left edge.
struct PreviewInput {
    PiecewisePreview preview;
    ImageT2<int> segment;
    imgt::Rect roi;

    PreviewInput()
    {
        preview.assignSize(imgt::Size{kW, kH});
        const ImageT2<unsigned short> src = bench::makeAnatomy(kW, kH, 16383);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                preview.accu.at(x, y) = src.at(x, y) * 4;
        segment.assign(10, kH, imgt::InitValue<int>(1000, true));
        segment.at(5, 5) = kNewMax;
        roi = segment.box();
        segment.copyTo(preview.accu, imgt::PointT<int>(0, 0), roi);
        preview.colCnt = kW;
    }

    void run()
    {
        preview.maxValue = kOldMax;
        preview.updatePreviewWith(segment, roi, imgt::PointT<int>(0, 0));
    }
};

PreviewInput& previewInput()
{
    static PreviewInput in;
    return in;
}

void convertRef(cv::Mat& dst)
{
    bench::wrap(previewInput().preview.accu).convertTo(dst, CV_16U, 65535.0 / kNewMax);
}

void PreviewRescale_Ours(benchmark::State& st)
{
    PreviewInput& in = previewInput();
    for (auto _ : st) {
        in.run();
        benchmark::DoNotOptimize(in.preview.image.origin());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

void PreviewRescale_OpenCVConvertTo(benchmark::State& st)
{
    cv::Mat dst;
    for (auto _ : st) {
        convertRef(dst);
        benchmark::DoNotOptimize(dst.data);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

// ---- receive of the largest body

constexpr int kMaxBody = vexil::sensor::reco::kMaxMsgBodyBytes;

const std::string& maxBodyMsg()
{
    static const std::string s = [] {
        std::string text(static_cast<std::size_t>(kMaxBody - 12), '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>(i * 131 + (i >> 12));
        RecoMsg m(MSG_LOG_MESSAGE);
        m.addArgBin(ARG_ORVEX_LOG, text);
        return m.makeEncodedMsg();
    }();
    return s;
}

struct LogSink : vexil::LogListener {
    void logContent(const char* data, int len) override
    {
        length = len;
        if (keep)
            bytes.assign(data, static_cast<std::size_t>(len));
    }
    bool keep = false;
    int length = 0;
    std::string bytes;
};

// One connection to sender: the receive thread ends when the sender closes after the message.
int receiveWithLink(Reco& reco, LogSink& sink, bench::Sender& sender)
{
    sink.length = 0;
    if (reco.connect(vexil::tcp::Url("127.0.0.1", sender.port()), 0) != 1 || reco.recvWorkerForTest().run() != 0)
        return -1;
    reco.recvWorkerForTest().join(); // ends by itself when the sender closes
    reco.disconnect();
    return sink.length;
}

int receiveWithLink(Reco& reco, LogSink& sink)
{
    bench::Sender sender(maxBodyMsg());
    return receiveWithLink(reco, sink, sender);
}

int receiveMaxRaw(std::vector<char>& buf, bench::Sender& sender)
{
    return bench::receiveRaw(sender.port(), buf.data(), static_cast<int>(maxBodyMsg().size()));
}

int receiveMaxRaw(std::vector<char>& buf)
{
    bench::Sender sender(maxBodyMsg());
    return receiveMaxRaw(buf, sender);
}

void RecvMaxBody_Ours(benchmark::State& st)
{
    auto sink = std::make_shared<LogSink>();
    Reco reco;
    reco.setOrvexLogListener(sink);
    bench::timeFreshSenders(st, maxBodyMsg(), [&](bench::Sender& sender) { return receiveWithLink(reco, *sink, sender); });
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kMaxBody);
}

void RecvMaxBody_RawRecv(benchmark::State& st)
{
    bench::limit(st, 2.0);
    std::vector<char> buf(maxBodyMsg().size(), '\1');
    bench::timeFreshSenders(st, maxBodyMsg(), [&](bench::Sender& sender) { return receiveMaxRaw(buf, sender); });
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kMaxBody);
}

// ---- a nine-layer capture

constexpr int kLayers = 9;
const char* const kStackIni = "[ZYREX2_P]\nDice2Enabled = 1\n[HOVLAND]\nThreadsCnt = 4\n[PREPRC]\nCalculateXqvEnabled = 0\n";

const ImageT2<unsigned short>& rawLayer()
{
    static const ImageT2<unsigned short> img = [] {
        ImageT2<unsigned short> i = bench::makeAnatomy(kW, kH, 16383);
        // As the link stores a received layer.
        i.attrib().pixelUm = 127;
        i.attrib().pixelMax = 65535;
        return i;
    }();
    return img;
}

std::string frame(const RecoMsg& m) { return m.makeEncodedMsg(); }

// The layers as the reconstruction PC sends them, by wire depth -4 .. 4: the same pixels, one exposure
// range over the sweep.
const std::vector<std::string>& layerMsgs()
{
    static const std::vector<std::string> msgs = [] {
        std::vector<std::string> out;
        const std::string px(reinterpret_cast<const char*>(rawLayer().origin()), static_cast<std::size_t>(kPixelBytes));
        for (int d = -4; d <= 4; ++d) {
            RecoMsg m(MSG_FINAL_IMG_DATA);
            m.addArgInt(ARG_ALL_DATA, 1);
            m.addArgInt(ARG_DEPTH_IDX, d);
            m.addArgInt(ARG_ANGLE_IDX, 0);
            m.addArgInt(ARG_WIDTH, kW);
            m.addArgInt(ARG_HEIGHT, kH);
            m.addArgBin(ARG_IMG_DATA, px);
            m.addArgInt(ARG_SLICE_START, 10);
            m.addArgInt(ARG_SLICE_END, 2490);
            out.push_back(frame(m));
        }
        return out;
    }();
    return msgs;
}

// The unit's metadata: program 2000 (1-byte id, big-endian 16-bit length, big-endian value), tail.
std::string metadataMsg()
{
    RecoMsg m(MSG_METADATA);
    m.addArgBin(ARG_PRX_FRMT, std::string("\x04\x00\x05\x07\xd0\x03\x00\x03", 8));
    return frame(m);
}

// Plays the reconstruction PC for one capture on 127.0.0.1: layer parameters, metadata, the centre
// layer and the computed range after the link's own parameters; each requested layer; ends on MSG_EXIT.
class PcPeer {
public:
    PcPeer()
    {
        m_listen = bench::listenLoopback(m_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~PcPeer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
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
        std::string in;
        char chunk[4096];
        pollfd p{fd, POLLIN, 0};
        bool open = true;
        while (open && ::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            in.append(chunk, static_cast<std::size_t>(n));
            while (open && in.size() >= 8) {
                int len;
                std::memcpy(&len, in.data(), 4);
                if (len < 8 || in.size() < static_cast<std::size_t>(len))
                    break;
                RecoMsg m;
                m.decodeMsg(in.data(), len);
                in.erase(0, static_cast<std::size_t>(len));
                open = answer(fd, m);
            }
        }
        ::close(fd);
    }

    bool answer(int fd, const RecoMsg& m)
    {
        switch (m.getMsgId()) {
        case MSG_SET_LAYER_PARAMS: {
            RecoMsg params(MSG_SET_LAYER_PARAMS);
            params.addArgInt(ARG_NO_LAYERS, kLayers);
            params.addArgInt(ARG_AL_CONFIGURED, 0);
            RecoMsg calc(MSG_CALC_STATUS);
            calc.addArgInt(ARG_SMALLEST_INDEX, -4);
            calc.addArgInt(ARG_LARGEST_INDEX, 4);
            return sendAll(fd, frame(params) + metadataMsg()) && sendAll(fd, layerMsgs()[4]) && sendAll(fd, frame(calc));
        }
        case MSG_REQUEST_LAYER: {
            vexil::utils::ParsedArg<int> d;
            m.getArg(ARG_DEPTH_IDX, d);
            return d.value >= -4 && d.value <= 4 && sendAll(fd, layerMsgs()[static_cast<std::size_t>(d.value + 4)]);
        }
        case MSG_EXIT: return false;
        default: return true;
        }
    }

    static bool sendAll(int fd, const std::string& bytes)
    {
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + pos, bytes.size() - pos, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            pos += static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

// One capture; the link and its stack are kept for the check.
std::unique_ptr<Reco> captureStack()
{
    PcPeer peer;
    auto reco = std::make_unique<Reco>(vexil::tcp::Url("127.0.0.1", peer.port()));
    if (reco->connect(0) != 1 || reco->init(LAYER_MODE_MULTI, false) != 1)
        return nullptr;
    while (!reco->isAllFramesCompleted())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    reco->disconnect();
    return reco;
}

StackStudy rawStack()
{
    StackStudy s;
    s.prog.set(2000);
    for (int i = 0; i < kLayers; ++i) {
        StackStudy::Layer l;
        l.rawImage = rawLayer(); // shared: only read
        l.rawXrayRanges = {imgt::RangeT<int>(10, 2490)};
        s.layers.push_back(l);
    }
    return s;
}

void LayerStack9_Ours(benchmark::State& st)
{
    const bench::TempIni config(kStackIni);
    for (auto _ : st)
        benchmark::DoNotOptimize(captureStack().get());
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kLayers);
}

void LayerStack9_Preprocess(benchmark::State& st)
{
    const bench::TempIni config(kStackIni);
    StackStudy study = rawStack();
    for (auto _ : st) {
        vexil::sensor::hovland::preprocess(study);
        benchmark::DoNotOptimize(study.layers.back().prcImage.origin());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kLayers);
}


void check()
{
    RecoMsg m;
    const std::unique_ptr<char[]> px = decodeAndTake(m);
    bench::require(px && std::memcmp(px.get(), pixels().data(), kPixelBytes) == 0, "ImageMsgDecode");
    std::string out;
    imageMsg().makeEncodedMsg(out);
    bench::require(out.size() == static_cast<std::size_t>(8 + 7 * 16 + 20 + 12 + kPixelBytes) && out == encoded() &&
                       out.compare(out.size() - kPixelBytes, kPixelBytes, pixels()) == 0,
                   "ImageMsgEncode");

    previewInput().run();
    bench::require(previewInput().preview.maxValue == kNewMax, "PreviewRescale: new maximum");
    cv::Mat ref;
    convertRef(ref);
    bench::require(bench::within(previewInput().preview.image, ref, 1.0), "PreviewRescale");

    {
        auto sink = std::make_shared<LogSink>();
        sink->keep = true;
        Reco reco;
        reco.setOrvexLogListener(sink);
        std::vector<char> buf(maxBodyMsg().size());
        bench::require(receiveWithLink(reco, *sink) == kMaxBody - 12 &&
                           sink->bytes == maxBodyMsg().substr(8 + 12) &&
                           receiveMaxRaw(buf) == static_cast<int>(maxBodyMsg().size()) &&
                           std::memcmp(buf.data(), maxBodyMsg().data(), buf.size()) == 0,
                       "RecvMaxBody");
    }
    {
        const bench::TempIni config(kStackIni);
        const std::unique_ptr<Reco> reco = captureStack();
        StackStudy ref = rawStack();
        bench::require(reco && vexil::sensor::hovland::preprocess(ref) == 1, "LayerStack9: both ran");
        const StackStudy& ours = reco->frameStack();
        bool same = ours.layers.size() == static_cast<std::size_t>(kLayers) && ours.prog.value == 2000;
        for (int i = 0; same && i < kLayers; ++i) {
            const ImageT2<unsigned short>& a = ours.layers[static_cast<std::size_t>(i)].prcImage;
            const ImageT2<unsigned short>& b = ref.layers[static_cast<std::size_t>(i)].prcImage;
            same = a.w() == b.w() && a.h() == b.h() && a.w() > 0 && std::equal(a.begin(), a.end(), b.begin());
        }
        bench::require(same, "LayerStack9");
    }
}

const std::vector<bench::Entry> kBenchmarks = {
    {"RecvMaxBody_Ours", RecvMaxBody_Ours, {}},
    {"RecvMaxBody_RawRecv", RecvMaxBody_RawRecv, {}},
    {"LayerStack9_Ours", LayerStack9_Ours, {}},
    {"LayerStack9_Preprocess", LayerStack9_Preprocess, {}},
    {"ImageMsgDecode_Ours", ImageMsgDecode_Ours, {}},
    {"ImageMsgDecode_Memcpy", ImageMsgDecode_Memcpy, {}},
    {"ImageMsgEncode_Ours", ImageMsgEncode_Ours, {}},
    {"ImageMsgEncode_Memcpy", ImageMsgEncode_Memcpy, {}},
    {"PreviewRescale_Ours", PreviewRescale_Ours, {}},
    {"PreviewRescale_OpenCVConvertTo", PreviewRescale_OpenCVConvertTo, {}},
};

} // namespace

int main(int argc, char** argv)
{
    // The layer workers allocate from the main arena, as in bench/hovland_bench.cpp: with mmap off
    // (benchUtil.h) other arenas cannot hold the layers, and the times would follow the thread count.
    mallopt(M_ARENA_MAX, 1);
    return bench::runTable(argc, argv, kBenchmarks, check);
}
