// Device-link throughput: bulk receive over loopback against a raw recv loop (both from the connect
// to the last byte, the sender made before the clock), tagged messages
// with a large binary argument against memcpy, and a frame walk against a hand-written loop.
#include "loopbackSender.h"

#include "core/logBase.h"
#include "tcp/tcpClient.h"
#include "utils/binMsgArgs.h"
#include "utils/binMsgBase.h"

#include "benchUtil.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const int STREAM_BYTES = 30 * 1024 * 1024;

const std::string& streamPayload()
{
    static const std::string s = [] {
        // Within a 4096-byte block the first term repeats every 256 bytes, so a shift by such a
        // multiple would go unseen. The second term adds 1 per block: byte 0 is 0, byte 4096 is 1.
        // The pattern as a whole repeats only after 1 MiB.
        std::string p(STREAM_BYTES, '\0');
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<char>(i * 131 + (i >> 12));
        return p;
    }();
    return s;
}

// Connecting is part of the function and so part of the measured time. Failures throw, so that a
// broken transfer cannot pass as a fast one.
int receiveWithClient(std::vector<char>& buf, bench::Sender& sender)
{
    vexil::tcp::TcpClient client(*vexil::LogMock::get());
    if (client.connect("127.0.0.1", sender.port(), 0) != vexil::tcp::OK)
        throw std::runtime_error("connect failed");
    int count = 0;
    if (client.receiveCountUntilIdle(buf.data(), count, STREAM_BYTES, 5000) != vexil::tcp::OK)
        throw std::runtime_error("receive failed");
    client.disconnect();
    return count;
}

// Gives the raw loop the same signature as receiveWithClient, so that either can be the template
// argument of receiveStream.
int receiveRaw(std::vector<char>& buf, bench::Sender& sender)
{
    return bench::receiveRaw(sender.port(), buf.data(), STREAM_BYTES);
}

// The count is tested first: a short transfer is rejected whatever the rest of the buffer holds.
void checkStream(const std::vector<char>& buf, int count)
{
    if (count != STREAM_BYTES || std::memcmp(buf.data(), streamPayload().data(), STREAM_BYTES) != 0)
        throw std::runtime_error("stream differs");
}

// Timed from the connect to the last byte on both sides: the sender (a copy of the stream and its
// thread) is made before the clock and ended after it.
template <int (*Receive)(std::vector<char>&, bench::Sender&)>
void receiveStream(benchmark::State& state)
{
    // One buffer serves all passes. It is allocated and zero-filled here, before the clock, so
    // neither side pays for that.
    std::vector<char> buf(STREAM_BYTES);
    {
        // One untimed transfer proves the bytes right. The inner scope ends this sender before the
        // timed passes make their own.
        bench::Sender once(streamPayload());
        checkStream(buf, Receive(buf, once));
    }
    bench::timeFreshSenders(state, streamPayload(), [&](bench::Sender& sender) { return Receive(buf, sender); });
    state.SetBytesProcessed(state.iterations() * int64_t(STREAM_BYTES));
}

void ReceiveCountUntilIdle30MB_Ours(benchmark::State& state) { receiveStream<receiveWithClient>(state); }
// Wall time is used because a receiver spends part of a pass blocked, waiting for data, and CPU
// time would leave that out and inflate the rate.
BENCHMARK(ReceiveCountUntilIdle30MB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReceiveCountUntilIdle30MB_Ref(benchmark::State& state) { receiveStream<receiveRaw>(state); }
BENCHMARK(ReceiveCountUntilIdle30MB_Ref)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- tagged messages

enum BMsgId { BM_NONE = -1, BM_FRAME = 3 };
// In both enums -1 marks an id that could not be converted; convertMsgId and convertArgId store it
// together with their -1 result.
enum BArgId { BA_NONE = -1, BA_WIDTH = 1, BA_PIXELS = 2 };

// The smallest message the benchmarks need: one message id with an integer width and a binary
// pixel block. The overrides tell the base class which ids exist, how raw numbers map to the enums
// and which type each argument has.
class FrameMsg : public vexil::utils::BinMsgArgs<BMsgId, BArgId> {
public:
    FrameMsg() : BinMsgArgs(BM_FRAME) {}
    // The types must match the calls in encodedFrame: the width goes in through addArgInt and the
    // pixels through addArgBin. Any id other than BA_WIDTH gets 3.
    int getArgType(BArgId id) const override { return id == BA_WIDTH ? 0 : 3; }
    const char* getMsgName(BMsgId) const override { return "Frame"; }
    const char* getArgName(BArgId) const override { return "arg"; }
    bool validateMsgId(int id) const override { return id == BM_FRAME; }
    bool validateArgId(int id) const override { return id == BA_WIDTH || id == BA_PIXELS; }
    int convertMsgId(int raw, BMsgId& id) const override
    {
        id = raw == BM_FRAME ? BM_FRAME : BM_NONE;
        return id == BM_NONE ? -1 : 0;
    }
    int convertArgId(int raw, BArgId& id) const override
    {
        // The cast runs only after the raw number is known to be 1 or 2. A raw 7 gives BA_NONE and
        // a result of -1.
        id = validateArgId(raw) ? static_cast<BArgId>(raw) : BA_NONE;
        return id == BA_NONE ? -1 : 0;
    }
};

const int BIN_BYTES = 20 * 1024 * 1024;

const std::string& binPayload()
{
    static const std::string s(BIN_BYTES, '\x5A');
    return s;
}

// Encoded once and used twice: as input for the decode benchmark and as the expected bytes for the
// encode one.
const std::string& encodedFrame()
{
    static const std::string s = [] {
        FrameMsg m;
        m.addArgInt(BA_WIDTH, 2048);
        m.addArgBin(BA_PIXELS, binPayload());
        return m.makeEncodedMsg();
    }();
    return s;
}

void BinMsgArgsDecode20MB_Ours(benchmark::State& state)
{
    FrameMsg m;
    // The result is compared with the full message size, so a decode that stops early fails here
    // and not in the timing.
    if (m.decodeMsg(encodedFrame()) != static_cast<int>(encodedFrame().size()))
        throw std::runtime_error("decode failed");
    vexil::utils::ParsedArg<char*> px;
    m.getArg(BA_PIXELS, px);
    // present is tested before value is read, since the pointer means something only when the
    // argument was found.
    if (!px.present || std::memcmp(px.value, binPayload().data(), BIN_BYTES) != 0)
        throw std::runtime_error("payload differs");
    for (auto _ : state)
        benchmark::DoNotOptimize(m.decodeMsg(encodedFrame()));
    // Counts the pixel payload alone, without the width and the framing, so the rate compares
    // directly with the memcpy reference.
    state.SetBytesProcessed(state.iterations() * int64_t(BIN_BYTES));
}
BENCHMARK(BinMsgArgsDecode20MB_Ours)->Unit(benchmark::kMillisecond);

void BinMsgArgsEncode20MB_Ours(benchmark::State& state)
{
    FrameMsg m;
    // Filling the message by decoding makes the check below a round trip: encoding it again must
    // give back the same bytes.
    m.decodeMsg(encodedFrame());
    std::string out;
    if (m.makeEncodedMsg(out) != encodedFrame())
        throw std::runtime_error("encode differs");
    for (auto _ : state) {
        m.makeEncodedMsg(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(BIN_BYTES));
}
BENCHMARK(BinMsgArgsEncode20MB_Ours)->Unit(benchmark::kMillisecond);

// Reference for both: one copy of the payload into a fresh block.
void memcpy20MB(benchmark::State& state)
{
    for (auto _ : state) {
        // Plain new[] leaves the block uninitialised, where std::make_unique would zero it first
        // and so write it twice. Allocation and release are both within the timed pass.
        std::unique_ptr<char[]> copy(new char[BIN_BYTES]);
        std::memcpy(copy.get(), binPayload().data(), BIN_BYTES);
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(BIN_BYTES));
}
// The same function is registered under two names, so that each of the two Ours benchmarks has a
// Ref partner.
BENCHMARK(memcpy20MB)->Name("BinMsgArgsDecode20MB_Ref")->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy20MB)->Name("BinMsgArgsEncode20MB_Ref")->Unit(benchmark::kMillisecond);

// ---- frame walk

class MetaMsg : public vexil::utils::BinMsgBase {
public:
    bool isValidMsgId(int id) const override { return id >= 1 && id <= 3; }
    const char* msgName() const override { return "meta"; }
    const char* msgIndex() const override { return "M"; }
    // The layout by id must agree with what frames10k writes and with count and size in walkRaw:
    // id 3 carries four uint16, id 2 one float, id 1 one uint16.
    int argCnt() const override { return msgId() == 3 ? 4 : 1; }
    int argType() const override { return msgId() == 2 ? TYPE_FLOAT : TYPE_UINT16; }
};

// Ids 1, 2 and 3 take turns, giving 3334, 3333 and 3333 frames, so the walk meets a changing frame
// length and not one fixed step.
const std::string& frames10k()
{
    static const std::string s = [] {
        vexil::utils::BinMsgSimple enc;
        for (int i = 0; i < 10000; ++i) {
            if (i % 3 == 0) {
                enc.encodeMsg(1, static_cast<unsigned short>(i));
            } else if (i % 3 == 1) {
                enc.encodeMsg(2, static_cast<float>(i));
            } else {
                // id 3, length 11, four uint16
                enc.encodeVal(static_cast<unsigned char>(3));
                // The length covers the whole frame: 1 byte of id, 2 of length and 4 * 2 of values
                // make 11.
                enc.encodeVal(static_cast<unsigned short>(11));
                for (int k = 0; k < 4; ++k)
                    enc.encodeVal(static_cast<unsigned short>(k));
            }
        }
        return enc.str();
    }();
    return s;
}

// Adding id and length makes the walk read each header, and gives one number to compare with
// walkRaw.
long walkSeq(const std::string& s)
{
    vexil::utils::BinMsgSeqT<MetaMsg> seq(s.data(), static_cast<int>(s.size()));
    long sum = 0;
    for (auto it = seq.begin(); it != seq.end(); ++it)
        sum += it->msgId() + it->msgLen();
    return sum;
}

// The same checks by hand: the frame fits, a known id (others are stepped over), a length of at
// least the header and room for an array argument's elements.
long walkRaw(const std::string& s)
{
    long sum = 0;
    size_t pos = 0;
    // A header takes 3 bytes, so a tail of 1 or 2 ends the walk. Written as a sum because size() -
    // 3 would wrap around on a shorter string.
    while (pos + 3 <= s.size()) {
        const int id = static_cast<unsigned char>(s[pos]);
        // High byte first: 0x00 0x0B gives 11. The casts keep bytes from 0x80 up from turning
        // negative where char is signed.
        const int len = (static_cast<unsigned char>(s[pos + 1]) << 8) | static_cast<unsigned char>(s[pos + 2]);
        if (pos + static_cast<size_t>(len) > s.size())
            break;
        if (id >= 1 && id <= 3) {
            // Without this a length of 0 would leave pos where it is and the loop would not end.
            // The same test guards unknown ids below.
            if (len < 3)
                break;
            const int count = id == 3 ? 4 : 1;
            const int size = id == 2 ? 4 : 2;
            // Id 3 needs 4 * 2 + 3 = 11 bytes. A shorter frame, say of length 9, still adds 3 + 9
            // = 12 to the sum and moves the walk on by 9.
            if (count > 1 && len < count * size + 3) {
                sum += id + len;
                pos += static_cast<size_t>(len);
                continue;
            }
        } else if (len < 3) {
            break;
        }
        sum += id + len;
        pos += static_cast<size_t>(len);
    }
    return sum;
}

void BinMsgSeqWalk10k_Ours(benchmark::State& state)
{
    // Both walks must reach the same sum before either one's time means anything.
    if (walkSeq(frames10k()) != walkRaw(frames10k()))
        throw std::runtime_error("walks differ");
    for (auto _ : state)
        benchmark::DoNotOptimize(walkSeq(frames10k()));
    // The 10000 must match the loop count in frames10k; the reported rate is then frames per
    // second.
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BinMsgSeqWalk10k_Ours)->Unit(benchmark::kMicrosecond);

void BinMsgSeqWalk10k_Ref(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(walkRaw(frames10k()));
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BinMsgSeqWalk10k_Ref)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
