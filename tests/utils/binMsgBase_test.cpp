/*
 * Covers big-endian binary frames at three levels: one message over a buffer, a sequence that
 * walks frames lying back to back, and a simple encoder with its decoding helpers. A frame is a
 * 1-byte id, a 2-byte length that includes these 3 header bytes, and the arguments. TestMsg looks
 * up type and element count in kTable by the id found in the buffer, and decode has to run before
 * validity is asked for. The sequence tests build on the same decode results, and the final one
 * compares each walked frame with a message decoded separately at the same offset.
 */
#include "utils/binMsgBase.h"

#include "core/logBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

using vexil::utils::BinMsgBase;
using vexil::utils::BinMsgSeqT;
using vexil::utils::BinMsgSimple;

namespace {

// Test table: id -> name, type, count.
struct Entry {
    // The index is the id as two hex digits, so id 16 has "10"; it leads the printed text. A count
    // above 1 makes the argument an array.
    int id;
    const char* name;
    const char* index;
    int type;
    int count;
};
// The last row has a type code that prints as "?", which reaches the fallback for types without a
// name.
const Entry kTable[] = {
    {5, "speed", "05", BinMsgBase::TYPE_UINT16, 1}, {6, "levels", "06", BinMsgBase::TYPE_UINT16, 4},
    {7, "label", "07", BinMsgBase::TYPE_STR, 1},    {8, "blob", "08", BinMsgBase::TYPE_BIN, 1},
    {9, "ratio", "09", BinMsgBase::TYPE_DOUBLE, 1}, {10, "delta", "0A", BinMsgBase::TYPE_INT8, 1},
    {11, "ping", "0B", BinMsgBase::TYPE_VOID, 1},   {12, "bytes", "0C", BinMsgBase::TYPE_UINT8, 3},
    {13, "gain", "0D", BinMsgBase::TYPE_FLOAT, 1},  {14, "offset", "0E", BinMsgBase::TYPE_INT16, 1},
    {15, "count", "0F", BinMsgBase::TYPE_UINT32, 2}, {16, "temps", "10", BinMsgBase::TYPE_INT32, 2},
    {17, "odd", "11", 42, 1},
};

class TestMsg : public BinMsgBase {
public:
    TestMsg() = default;
    // Passing false leaves the buffer with the caller, who must keep it alive as long as the
    // message reads from it.
    TestMsg(const char* buf, int len) : BinMsgBase(buf, len, false) {}

    bool isValidMsgId(int id) const override { return find(id) != nullptr; }
    const char* msgName() const override { return entry() ? entry()->name : "unknown"; }
    const char* msgIndex() const override { return entry() ? entry()->index : "??"; }
    // An id outside the table has no elements and an undefined type, so these methods can also be
    // called on a frame that failed to decode.
    int argCnt() const override { return entry() ? entry()->count : 0; }
    int argType() const override { return entry() ? entry()->type : TYPE_UNDEF; }

private:
    static const Entry* find(int id)
    {
        for (const Entry& e : kTable)
            if (e.id == id)
                return &e;
        return nullptr;
    }
    // Looked up afresh on each call instead of being cached, so the answer follows the buffer when
    // assign gives the message another one.
    const Entry* entry() const { return find(msgId()); }
};

// Takes ints so that values above 127 need no cast in the tests, and appends them singly so that
// zero bytes are kept.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

// Only a fragment of the message has to match. An exception of another type is not caught here and
// fails the test by itself.
template <typename Fn>
void expectVhThrow(Fn fn, const std::string& text)
{
    try {
        fn();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

TEST(BinMsgBase, DecodesSingleArgument)
{
    const std::string f = bytes({0x05, 0x00, 0x05, 0x12, 0x34});
    TestMsg m(f.data(), 5);
    ASSERT_EQ(m.decode(), 0);
    EXPECT_TRUE(m.isValid());
    EXPECT_EQ(m.msgId(), 5);
    EXPECT_EQ(m.msgLen(), 5);
    EXPECT_EQ(m.argLen(), 2);
    EXPECT_EQ(m.arg<unsigned short>(), 0x1234);
    EXPECT_EQ(m.toStr(), "05: speed(uint16): 4660");
    // Signedness counts in the type check: the argument is uint16, so reading it as short is
    // refused although the width is the same. Likewise a count of 1 does not pass as an array of
    // one.
    expectVhThrow([&] { m.arg<short>(); }, "msgid: 5, type mismatch.");
    expectVhThrow([&] { m.argArr<unsigned short>(0); }, "msgid: 5 not an array.");

    // A single argument is checked against the buffer, not the length field.
    const std::string shortArg = bytes({0x05, 0x00, 0x04, 0x12});
    TestMsg s(shortArg.data(), 4);
    EXPECT_EQ(s.decode(), 0);
    // One byte follows the 3-byte header where two are needed; decode accepts the frame, and the
    // read is what throws.
    expectVhThrow([&] { s.arg<unsigned short>(); }, "Buffer overflow, size: 1, req idx: 0.");
}

TEST(BinMsgBase, FrameErrors)
{
    // The numbers returned by decode tell the reasons apart, and the walk below relies on them.
    // For the array, 3 header bytes plus 4 elements of 2 bytes make 11: a length of 10 gives 6, a
    // length of 11 passes. Too few bytes for a header give 2 without a log line.
    const struct {
        const char* name;
        std::string frame;
        int want;
        const char* log;
    } cases[] = {
        {"two bytes", bytes({0x05, 0x00}), 2, nullptr},
        {"length beyond buffer", bytes({0x05, 0x00, 0x05, 0x12}), 3, "Too short buf: 4, msglen: 5."},
        {"unknown id", bytes({0x63, 0x00, 0x03}), 4, "Invalid msgId: 99."},
        {"length below header", bytes({0x05, 0x00, 0x02}), 5, "Invalid msgLen: 2."},
        {"short array", bytes({0x06, 0x00, 0x0A, 0, 1, 0, 2, 0, 3, 0}), 6, "Invalid array, argCnt: 4, msgLen: 10."},
        {"array fits", bytes({0x06, 0x00, 0x0B, 0, 1, 0, 2, 0, 3, 0, 4}), 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexil::LogStrStream log;
        TestMsg m(c.frame.data(), static_cast<int>(c.frame.size()));
        // The logger has to be set before decode, which is where the messages arise.
        m.logger(&log);
        EXPECT_EQ(m.decode(), c.want);
        EXPECT_EQ(m.isValid(), c.want == 0);
        const std::string text = log.stream().str();
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
            EXPECT_NE(text.find("ERR"), std::string::npos);
        } else {
            EXPECT_EQ(text, "");
        }
    }
    TestMsg none;
    EXPECT_EQ(none.decode(), 1);

    const std::string arr = bytes({0x06, 0x00, 0x0B, 0, 1, 0, 2, 0, 3, 0, 4});
    TestMsg a(arr.data(), static_cast<int>(arr.size()));
    ASSERT_EQ(a.decode(), 0);
    EXPECT_EQ(a.argArr<unsigned short>(3), 4);
    expectVhThrow([&] { a.argArr<unsigned short>(4); }, "Too high idx: 4, max: 4.");
    expectVhThrow([&] { a.argArr<unsigned short>(-1); }, "Too high idx: -1, max: 4.");
    EXPECT_EQ(a.toStr(), "06: levels(uint16[4]): [0]=1, [1]=2, [2]=3, [3]=4");
    std::ostringstream os;
    // Printing a bad index writes a note into the stream, whereas reading one through argArr
    // throws.
    a.argStr(os, 4);
    EXPECT_EQ(os.str(), "Invalid idx: 4");
}

TEST(BinMsgBase, ElementTypes)
{
    // The byte patterns are big-endian: 3F F0 and six zeros is the double 1, 3F C0 00 00 the float
    // 1.5. Four FF bytes print as 4294967295 or -1 depending on the declared sign. A string ends
    // at its NUL, and a binary argument prints no content.
    const struct {
        std::string frame;
        const char* text;
    } cases[] = {
        {bytes({9, 0, 11, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), "09: ratio(double): 1"},
        {bytes({10, 0, 4, 0xFF}), "0A: delta(int8): 255"},
        {bytes({14, 0, 5, 0xFF, 0xFE}), "0E: offset(int16): -2"},
        {bytes({13, 0, 7, 0x3F, 0xC0, 0, 0}), "0D: gain(float): 1.5"},
        {bytes({15, 0, 11, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7}), "0F: count(uint32[2]): [0]=4294967295, [1]=7"},
        {bytes({16, 0, 11, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7}), "10: temps(int32[2]): [0]=-1, [1]=7"},
        {bytes({12, 0, 6, 1, 2, 200}), "0C: bytes(uint8[3]): [0]=1, [1]=2, [2]=200"},
        {bytes({7, 0, 6, 'a', 'b', 0}), "07: label(str): ab"},
        {bytes({8, 0, 5, 1, 2}), "08: blob(bin)"},
        {bytes({11, 0, 3}), "0B: ping"},
        {bytes({17, 0, 3}), "11: odd(?): ?"},
    };
    for (const auto& c : cases) {
        TestMsg m(c.frame.data(), static_cast<int>(c.frame.size()));
        ASSERT_EQ(m.decode(), 0) << c.text;
        EXPECT_EQ(m.toStr(), c.text);
    }

    const std::string f = bytes({13, 0, 7, 0x3F, 0xC0, 0, 0});
    TestMsg g(f.data(), static_cast<int>(f.size()));
    g.decode();
    EXPECT_EQ(g.arg<float>(), 1.5f);
    const std::string u8 = bytes({12, 0, 6, 1, 2, 200});
    TestMsg b(u8.data(), static_cast<int>(u8.size()));
    b.decode();
    unsigned char out[5] = {0};
    // The second argument is the room in out; the result is the 3 elements the frame really has.
    EXPECT_EQ(b.argArr(out, 5), 3);
    EXPECT_EQ(out[2], 200);
    const std::string blob = bytes({8, 0, 5, 1, 2});
    TestMsg bl(blob.data(), 5);
    bl.decode();
    // The pointer leads into the frame's own buffer, right behind the header, so it is good only
    // while that buffer lives.
    EXPECT_EQ(bl.arg<const char*>(), blob.data() + 3);

    expectVhThrow([] { BinMsgBase::Codec<double>::decode(nullptr, nullptr, 0); }, "Buffer overflow, size: 0, req idx: 0.");
    const char two[2] = {1, 2};
    // Element 1 of a 16-bit type would take bytes 2 and 3, but the range holds two bytes; element
    // 0 fits exactly.
    expectVhThrow([&] { BinMsgBase::Codec<unsigned short>::decode(two, two + 2, 1); },
                  "Buffer overflow, size: 2, req idx: 1.");
    EXPECT_EQ(BinMsgBase::Codec<unsigned short>::decode(two, two + 2, 0), 0x0102);
}

TEST(BinMsgBase, OwnedBufferIsCopiedAndFreed)
{
    char* owned = new char[5]{0x05, 0x00, 0x05, 0x00, 0x07};
    TestMsg m;
    // With true the message takes over the array and frees it, so it must come from new[] and must
    // not be deleted here.
    m.assign(owned, 5, true);
    ASSERT_EQ(m.decode(), 0);
    TestMsg copy(m);
    EXPECT_NE(copy.buf(), m.buf());
    m.assign(nullptr, 0, false); // frees the first buffer
    // Read after the original's buffer is gone, and without decoding the copy again.
    EXPECT_EQ(copy.arg<unsigned short>(), 7);
    EXPECT_EQ(m.decode(), 1);
}

TEST(BinMsgSeq, WalksFrames)
{
    // Lengths of 5, 3 and 11 bytes put the frames at offsets 0, 5 and 8.
    const std::string three = bytes({5, 0, 5, 0, 1}) + bytes({11, 0, 3}) + bytes({6, 0, 11, 0, 1, 0, 2, 0, 3, 0, 4});
    BinMsgSeqT<TestMsg> seq(three.data(), static_cast<int>(three.size()));
    std::vector<int> ids, offsets;
    for (auto it = seq.begin(); it != seq.end(); ++it) {
        EXPECT_TRUE(it->isValid());
        ids.push_back(it->msgId());
        offsets.push_back(it.offset());
    }
    EXPECT_EQ(ids, (std::vector<int>{5, 11, 6}));
    EXPECT_EQ(offsets, (std::vector<int>{0, 5, 8}));

    // A copy of an iterator keeps its own frame while the original walks on.
    auto first = seq.begin();
    auto kept = first;
    ++first;
    EXPECT_EQ(kept->msgId(), 5);
    EXPECT_EQ(first->msgId(), 11);
    kept = first;
    ++first;
    EXPECT_EQ(kept->msgId(), 11);
    EXPECT_EQ(first->msgId(), 6);

    // Unknown ids and short arrays are stepped over; a frame running past the end stops the walk.
    const std::string mixed = bytes({99, 0, 4, 0}) + bytes({6, 0, 4, 0}) + bytes({5, 0, 5, 0, 2}) + bytes({5, 0, 9, 1});
    BinMsgSeqT<TestMsg> seq2(mixed.data(), static_cast<int>(mixed.size()));
    auto it = seq2.begin();
    EXPECT_EQ(it.result(), 4);
    EXPECT_FALSE(it->isValid());
    ++it;
    EXPECT_EQ(it.result(), 6);
    ++it;
    EXPECT_EQ(it.result(), 0);
    EXPECT_EQ(it->arg<unsigned short>(), 2);
    ++it;
    EXPECT_TRUE(it == seq2.end());
    // The end iterator still tells why the walk stopped: 3 for a frame longer than the rest, which
    // distinguishes it from a clean finish. Stepping on from there throws.
    EXPECT_EQ(it.result(), 3);
    expectVhThrow([&] { ++it; }, "Null iterator.");

    // Each frame that fails is logged once, as its own decode logs it.
    vexil::LogStrStream log;
    BinMsgSeqT<TestMsg> logged(mixed.data(), static_cast<int>(mixed.size()), false, &log);
    int walked = 0;
    for (auto i = logged.begin(); i != logged.end(); ++i)
        ++walked;
    EXPECT_EQ(walked, 3);
    const std::string logText = log.stream().str();
    for (const char* line : {"Invalid msgId: 99.", "Invalid array, argCnt: 4, msgLen: 4.", "Too short buf: 4, msglen: 9."}) {
        const std::size_t at = logText.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << logText;
        // Searching again behind the first hit proves that the line occurs just once.
        EXPECT_EQ(logText.find(line, at + 1), std::string::npos) << line << "\n" << logText;
    }

    // A length field below the header ends the walk too, whatever the id.
    for (int id : {5, 99}) {
        // A length of 2 cannot even cover the header, so it gives no reliable place for the next
        // frame. The good third frame is therefore not reached, and only the first is counted.
        const std::string bad = bytes({5, 0, 3}) + bytes({id, 0, 2}) + bytes({5, 0, 3});
        BinMsgSeqT<TestMsg> s(bad.data(), static_cast<int>(bad.size()));
        int n = 0;
        for (auto i = s.begin(); i != s.end(); ++i)
            ++n;
        EXPECT_EQ(n, 1) << id;
    }

    // A text without NUL runs to the end of the sequence's buffer.
    const std::string text = bytes({7, 0, 4, 'a'}) + bytes({11, 0, 3});
    BinMsgSeqT<TestMsg> s3(text.data(), static_cast<int>(text.size()));
    // The text goes past its own length of 4 into the next frame: 'a', then that frame's id 0B,
    // and stops at the zero byte of its length.
    EXPECT_EQ(s3.begin()->arg<std::string>(), std::string("a\x0B"));

    // A null buffer makes an empty sequence, whatever length is given with it.
    BinMsgSeqT<TestMsg> empty(nullptr, 10);
    EXPECT_TRUE(empty.begin() == empty.end());
}

// Frame types that bring their own element size, reset or decode are walked through them.
class ByteElementsMsg : public TestMsg {
public:
    // Enters the array length check: 4 elements of 1 byte need 3 + 4 = 7 bytes, where 16-bit
    // elements need 11.
    int argTypeSize() const override { return 1; }
    void init() override
    {
        TestMsg::init();
        ++inits;
    }
    // Static, because the walk works on frame objects of its own that the test cannot reach. The
    // test sets it to zero before walking.
    static inline int inits = 0;
};

class CountingMsg : public TestMsg {
public:
    // Counts and then defers to the normal decode, so the walk's results stay the same.
    int decode() override
    {
        ++decodes;
        return TestMsg::decode();
    }
    static inline int decodes = 0;
};

TEST(BinMsgSeq, WalksThroughTheFrameTypesOwnRules)
{
    // Four one-byte elements: too short for 16-bit elements, enough for bytes.
    const std::string frames = bytes({6, 0, 7, 1, 2, 3, 4}) + bytes({5, 0, 5, 0, 1});
    const int len = static_cast<int>(frames.size());
    EXPECT_EQ(BinMsgSeqT<TestMsg>(frames.data(), len).begin().result(), 6);

    ByteElementsMsg::inits = 0;
    std::vector<int> results;
    BinMsgSeqT<ByteElementsMsg> bytesSeq(frames.data(), len);
    for (auto it = bytesSeq.begin(); it != bytesSeq.end(); ++it)
        results.push_back(it.result());
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    // One reset for each of the two frames; the step to the end adds none.
    EXPECT_EQ(ByteElementsMsg::inits, 2);

    CountingMsg::decodes = 0;
    BinMsgSeqT<CountingMsg> counted(frames.data(), len);
    int n = 0;
    for (auto it = counted.begin(); it != counted.end(); ++it)
        ++n;
    EXPECT_EQ(n, 2);
    // Each frame is decoded once, and neither comparing with end nor reaching it decodes again.
    EXPECT_EQ(CountingMsg::decodes, 2);
}

TEST(BinMsgSimple, EncodesAndDecodes)
{
    BinMsgSimple s;
    s.encodeMsg(0x10, static_cast<unsigned short>(0x0203));
    s.encodeMsg(0x11);
    s.encodeMsg(0x12, static_cast<unsigned char>(0xAB));
    s.encodeMsg(0x13, 1.5f);
    // encodeVal appends the bare value without id or length, so these two bytes close the 21-byte
    // output at offsets 19 and 20.
    s.encodeVal(static_cast<unsigned short>(0x0102));
    const std::string out = s.str();
    EXPECT_EQ(out, bytes({0x10, 0, 5, 2, 3, 0x11, 0, 3, 0x12, 0, 4, 0xAB, 0x13, 0, 7, 0x3F, 0xC0, 0, 0, 1, 2}));
    // Offsets count from the start of the whole output, headers included: 3 is the first value, 15
    // the float.
    EXPECT_EQ(BinMsgSimple::decodeVal<unsigned short>(out, 3), 0x0203);
    EXPECT_EQ(BinMsgSimple::decodeVal<float>(out, 15), 1.5f);
    EXPECT_EQ(BinMsgSimple::decodeArr<unsigned char>(out, 0), (std::vector<unsigned char>{0x10, 0, 5, 2}));
    // Four elements are read from any offset, regardless of frame borders: 13 to 20 is the last
    // stretch that fits 8 bytes, and starting at 14 would need byte 21.
    EXPECT_EQ(BinMsgSimple::decodeArr<unsigned short>(out, 13), (std::vector<unsigned short>{0x0007, 0x3FC0, 0, 0x0102}));
    EXPECT_THROW(BinMsgSimple::decodeVal<unsigned short>(out, 20), std::out_of_range);
    EXPECT_THROW(BinMsgSimple::decodeVal<unsigned char>(out, -1), std::out_of_range);
    EXPECT_THROW(BinMsgSimple::decodeArr<unsigned short>(out, 14), std::out_of_range);
}

// Random and mutated buffers: decoding, walking and printing never crash, loop or read outside, and
// every frame of a walk is the frame a fresh message decodes at its offset.
TEST(BinMsgSeq, RandomAndMutatedInput)
{
    const std::string valid = bytes({5, 0, 5, 0, 1}) + bytes({6, 0, 11, 0, 1, 0, 2, 0, 3, 0, 4}) +
                              bytes({7, 0, 6, 'a', 'b', 0}) + bytes({9, 0, 11, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}) +
                              bytes({12, 0, 6, 1, 2, 200}) + bytes({16, 0, 11, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7});
    std::mt19937 rng(77);
    long frames = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string in = valid;
        // A third of the rounds use fresh bytes below 20, so that ids often hit the table and
        // lengths often fit an input of at most 39 bytes. The others damage the valid sequence in
        // up to three places.
        if (round % 3 == 0) {
            in.resize(rng() % 40);
            for (char& c : in)
                c = static_cast<char>(rng() % 20); // mostly small ids and lengths
        } else {
            // The emptiness check guards the remainder below, since a cut at position 0 leaves
            // nothing to pick from.
            for (int e = 1 + static_cast<int>(rng() % 3); e > 0 && !in.empty(); --e) {
                const size_t pos = rng() % in.size();
                if (rng() % 4 == 0)
                    in.resize(pos);
                else
                    in[pos] = static_cast<char>(rng());
            }
        }
        // Owned copy of exactly the input, so that a read past it shows under the sanitizer.
        std::unique_ptr<char[]> buf(new char[in.size() + 1]);
        std::memcpy(buf.get(), in.data(), in.size());
        BinMsgSeqT<TestMsg> seq(buf.get(), static_cast<int>(in.size()));
        int steps = 0;
        for (auto it = seq.begin(); it != seq.end(); ++it) {
            // Inputs have at most 50 bytes and a frame at least 3, so a proper walk stays far
            // under this limit; it turns an iterator that stops advancing into a failure instead
            // of a hang.
            ASSERT_LT(++steps, 1000);
            ASSERT_GE(it.offset(), 0);
            ASSERT_LT(it.offset(), static_cast<int>(in.size()));
            TestMsg fresh;
            // The fresh message gets the rest of the input and not just one frame, as the walk
            // does; otherwise bufLen and the results for overlong frames would differ.
            fresh.assign(buf.get() + it.offset(), static_cast<int>(in.size()) - it.offset(), false);
            ASSERT_EQ(it.result(), fresh.decode());
            ASSERT_EQ(it->isValid(), fresh.isValid());
            ASSERT_EQ(it->msgId(), fresh.msgId());
            ASSERT_EQ(it->msgLen(), fresh.msgLen());
            // Equal pointers show that the walk reads in place and makes no copy of the frame.
            ASSERT_EQ(it->buf(), fresh.buf());
            ASSERT_EQ(it->bufLen(), fresh.bufLen());
            // Reading may still throw on a decoded frame, for example when a single argument is
            // cut short, so this exception type is accepted here.
            try {
                it->toStr();
                if (it->isValid() && it->argType() == BinMsgBase::TYPE_STR)
                    it->arg<std::string>();
            } catch (const vexil::VhException&) {
            }
            ++frames;
        }
    }
    // Guards the test itself: with fewer than one frame per round on average, the comparisons
    // above would prove little.
    EXPECT_GT(frames, 100000);
}

} // namespace
