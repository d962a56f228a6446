/*
 * Exercises an argument-message codec in both directions and compares its output with frames built
 * byte by byte. TestMsg supplies the table of ids and types, while le32, argBytes and frame build
 * input without the encoder, so that broken fields can be planted at will. A frame is a 4-byte
 * total size, a 4-byte message id, then arguments made of id, type, length and value. Decoding
 * gives a negative code for a refused frame, otherwise the number of bytes consumed. The last test
 * drives the same decoder with random and damaged frames.
 */
#include "utils/binMsgArgs.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using vexil::utils::ARG_TYPE_BIN;
using vexil::utils::ARG_TYPE_INT;
using vexil::utils::ParsedArg;

namespace {

enum TMsgId { M_NONE = -1, M_SEVEN = 7, M_EIGHT = 8 };
enum TArgId { A_NONE = -1, A_INT = 1, A_FLT = 2, A_DBL = 3, A_BIN = 4, A_ODD = 5 };

// A small message table: A_ODD declares a type that no value has.
class TestMsg : public vexil::utils::BinMsgArgs<TMsgId, TArgId> {
public:
    explicit TestMsg(TMsgId id = M_NONE) : BinMsgArgs(id) {}

    // The results are the type codes found in the frames: 0 int, 1 float, 2 double, 3 binary.
    // Adding a value of another type is refused with -1, and a decoded argument whose code differs
    // from this one is logged but does not stop the decode.
    int getArgType(TArgId id) const override
    {
        switch (id) {
        case A_INT: return 0;
        case A_FLT: return 1;
        case A_DBL: return 2;
        case A_BIN: return 3;
        case A_ODD: return 9;
        default: return -1;
        }
    }
    const char* getMsgName(TMsgId id) const override { return id == M_SEVEN ? "Seven" : "Eight"; }
    const char* getArgName(TArgId id) const override
    {
        // Indexed directly by argument id, so the order must follow TArgId. Slot 0 is free because
        // ids start at 1; it serves A_NONE and other ids outside the table.
        static const char* names[] = {"Null", "Int", "Flt", "Dbl", "Bin", "Odd"};
        return (id >= A_INT && id <= A_ODD) ? names[id] : names[0];
    }
    bool validateMsgId(int id) const override { return id == M_SEVEN || id == M_EIGHT; }
    bool validateArgId(int id) const override { return id >= A_INT && id <= A_ODD; }
    // Both conversions set id on failure too, to the NONE value. An unknown message id ends a
    // decode with -2, whereas an unknown argument id is kept as A_NONE and decoding goes on.
    int convertMsgId(int raw, TMsgId& id) const override
    {
        id = validateMsgId(raw) ? static_cast<TMsgId>(raw) : M_NONE;
        return id == M_NONE ? -1 : 0;
    }
    int convertArgId(int raw, TArgId& id) const override
    {
        id = validateArgId(raw) ? static_cast<TArgId>(raw) : A_NONE;
        return id == A_NONE ? -1 : 0;
    }
};

// Copies the int as the host stores it; on a little-endian machine 24 becomes 18 00 00 00.
std::string le32(int v)
{
    std::string s(4, '\0');
    std::memcpy(&s[0], &v, 4);
    return s;
}

// The length is written as given and not compared with the value, which lets a case claim 9 bytes
// and supply 3.
std::string argBytes(int id, int type, int len, const std::string& value)
{
    return le32(id) + le32(type) + le32(len) + value;
}

// A frame with a correct size field unless size is given.
const int AUTO_SIZE = -0x7fffffff;
// The size field counts its own 8-byte header: one int argument takes 12 + 4 bytes, so its frame
// says 24. The marker for a computed size is far from the small negative sizes that cases pass on
// purpose, such as -24.
std::string frame(int msgId, const std::string& args, int size = AUTO_SIZE)
{
    return le32(size == AUTO_SIZE ? 8 + static_cast<int>(args.size()) : size) + le32(msgId) + args;
}

class BinMsgArgsTest : public vexil::test::EnvTempDirTest {};

TEST_F(BinMsgArgsTest, EncodesFrames)
{
    TestMsg msg(M_SEVEN);
    EXPECT_EQ(msg.makeEncodedMsg(), std::string("\x08\x00\x00\x00\x07\x00\x00\x00", 8));
    // A_INT is declared as int, so the double and the binary are refused and leave the message
    // without arguments.
    EXPECT_EQ(msg.addArgDouble(A_INT, 1.5), -1);
    EXPECT_EQ(msg.addArgBin(A_INT, "x", 1), -1);
    EXPECT_EQ(msg.getArgsCount(), 0);
    EXPECT_EQ(msg.addArgInt(A_INT, 5), 0);
    EXPECT_EQ(msg.makeEncodedMsg(),
              std::string("\x18\x00\x00\x00\x07\x00\x00\x00"
                          "\x01\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x05\x00\x00\x00",
                          24));
    EXPECT_EQ(msg.getMsgSize(), 24);
}

TEST_F(BinMsgArgsTest, RoundTripAndLookups)
{
    TestMsg out(M_EIGHT);
    ASSERT_EQ(out.addArgInt(A_INT, -3), 0);
    ASSERT_EQ(out.addArgFloat(A_FLT, 0.5f), 0);
    ASSERT_EQ(out.addArgDouble(A_DBL, 2.25), 0);
    ASSERT_EQ(out.addArgBin(A_BIN, std::string("ab\0c", 4)), 0);
    ASSERT_EQ(out.addArgInt(A_INT, 9), 0);
    const std::string bytes = out.makeEncodedMsg();
    ASSERT_EQ(bytes.size(), static_cast<size_t>(out.getMsgSize()));

    TestMsg in;
    vexil::test::LogCapture cap(dir());
    // Bytes behind the declared size are another matter than bytes left over inside it: "tail" is
    // neither consumed nor logged.
    ASSERT_EQ(in.decodeMsg(bytes + "tail"), static_cast<int>(bytes.size()));
    EXPECT_TRUE(cap.records().empty());
    EXPECT_EQ(in.getMsgId(), M_EIGHT);
    EXPECT_EQ(in.getArgsCount(), 5);
    EXPECT_EQ(in.makeEncodedMsg(), bytes);

    ParsedArg<int> i;
    // The last parameter picks among arguments with the same id, counting from 0: 1 finds the
    // second A_INT, 2 finds nothing and must clear present and length in a result that was filled
    // before.
    in.getArg(A_INT, i, 1);
    EXPECT_TRUE(i.present);
    EXPECT_EQ(i.value, 9);
    EXPECT_EQ(in.findArg(A_INT, 2), in.args().end());
    in.getArg(A_INT, i, 2);
    EXPECT_FALSE(i.present);
    EXPECT_EQ(i.length, 0);

    ParsedArg<double> d;
    in.getArg(A_DBL, d);
    EXPECT_EQ(d.value, 2.25);
    try {
        in.getArg(A_INT, d);
        FAIL() << "no exception";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("type mismatch: 0 != 2."), std::string::npos) << e.what();
    }

    ParsedArg<char*> b;
    in.getArg(A_BIN, b);
    ASSERT_TRUE(b.present);
    EXPECT_EQ(std::string(b.value, static_cast<size_t>(b.length)), std::string("ab\0c", 4));

    // Copies own their payload.
    TestMsg copy(in);
    auto it = in.findArg(A_BIN, 0);
    // extractBin hands the array to the caller, who must release it with delete[]. The argument
    // stays in the message with an empty payload.
    char* payload = it->extractBin();
    EXPECT_EQ(std::string(payload, 4), std::string("ab\0c", 4));
    delete[] payload;
    EXPECT_THROW(in.findArg(A_INT, 0)->extractBin(), vexil::VhException);
    EXPECT_EQ(copy.makeEncodedMsg(), bytes);
    // The encoded frame had 92 bytes; the 4 extracted ones are gone, hence 88 and "bytes:0". The
    // copy above still encodes all 92.
    EXPECT_EQ(in.toStr(), "Eight: 88 bytes, args: 5, arg[0]: Int(int): -3, arg[1]: Flt(flt): 0.5, "
                          "arg[2]: Dbl(dbl): 2.25, arg[3]: Bin(bin): bytes:0, arg[4]: Int(int): 9");
}

TEST_F(BinMsgArgsTest, DecodeRejectsOrSkipsBadInput)
{
    // Sizes follow from 8 header bytes plus 12 and the value for each argument: an unknown id
    // followed by intArg gives 8 + 16 + 16 = 40, a 2-byte binary followed by intArg 8 + 14 + 16 =
    // 38. A length of -12 would cancel the argument header, so accepting it would leave the
    // decoder on the same spot. With 0x7ffffff0, adding the value's offset of 20 exceeds the int
    // range. Cases ending in -5 or -6 still keep the argument that failed.
    const std::string intArg = argBytes(A_INT, 0, 4, le32(5));
    const struct {
        const char* name;
        std::string bytes;
        int want;
        const char* log; // expected record text, or null for none
        int args;
    } cases[] = {
        {"20 of 24 bytes", frame(7, intArg).substr(0, 20), -1,
         "Message to decode longer by: 4 than source buf, aborting decode.length: 24 vs 20.", 0},
        {"below header", std::string("\x08\0\0", 3), -1, "Message to decode longer by: 5", 0},
        {"size field below header", frame(7, intArg, 4), -1, "Invalid message size: 4.", 0},
        {"negative size field", frame(7, intArg, -24), -1, "Invalid message size: -24.", 0},
        {"unknown message", frame(99, intArg), -2, "Invalid msgid: 99.", 0},
        {"negative length", frame(7, argBytes(42, 0, -12, "") + intArg), -5, "Msg too short, arg len: -12, ", 1},
        {"huge length", frame(7, argBytes(A_INT, 0, 0x7ffffff0, le32(1))), -5, "Msg too short, arg len: ", 1},
        {"binary past end", frame(7, argBytes(A_BIN, 3, 9, "abc")), -5, "Msg too short, arg len: 9, ", 1},
        {"double cut short", frame(7, argBytes(A_DBL, 2, 4, le32(0))), -5, "Msg too short, arg len: 4, ", 1},
        {"unknown value type", frame(7, argBytes(A_ODD, 9, 0, "")), -6, "Unexpected arg type: 9.", 1},
        {"unknown arg id", frame(7, argBytes(42, 0, 4, le32(1)) + intArg), 40, "Unknown argId: 42.", 2},
        {"wrong type", frame(7, argBytes(A_INT, 3, 2, "zz") + intArg), 38,
         "Unexpected argtype: msg.id: 7, arg[0].id: 1, decoded argtype: 3, expected argtype according to argid: 0.",
         2},
        {"odd value size", frame(7, argBytes(A_INT, 0, 6, le32(3) + "xx")), 26,
         "Unexpected valuesize: 6, expected: 4.", 1},
        {"bytes left", frame(7, intArg + "12345"), 24, "Did not decode whole input data, bytes left: 5.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexil::test::LogCapture cap(dir());
        TestMsg msg;
        msg.addArgInt(A_INT, 1); // discarded by the decode
        EXPECT_EQ(msg.decodeMsg(c.bytes), c.want);
        EXPECT_EQ(msg.getArgsCount(), c.args);
        EXPECT_EQ(cap.count(c.log), 1) << cap.text();
        // Whatever was kept, also after a failed decode, can be printed and encoded again.
        msg.toStr();
        try {
            EXPECT_EQ(msg.makeEncodedMsg().size(), static_cast<size_t>(msg.getMsgSize()));
        } catch (const vexil::VhException&) {
            EXPECT_EQ(c.want, -6); // the unknown value type cannot be encoded
        }
    }

    TestMsg msg;
    // Rejected values are dropped although their arguments stay: the unknown id prints 0 instead
    // of 1 and the mistyped binary is empty. The kept message therefore measures 8 + 16 + 12 = 36
    // bytes, while the input had 38.
    msg.decodeMsg(frame(7, argBytes(42, 0, 4, le32(1)) + argBytes(A_INT, 3, 2, "zz")));
    EXPECT_EQ(msg.args()[0].id, A_NONE);
    EXPECT_EQ(msg.toStr(), "Seven: 36 bytes, args: 2, arg[0]: Null(int): 0, arg[1]: Int(bin): bytes:0");
}

TEST(BinMsgArgsArg, BinaryPayloadOwnership)
{
    // A null pointer overrides the stated length, so no argument claims 5 bytes it does not have.
    vexil::utils::Arg<TArgId> empty(A_BIN, nullptr, 5);
    EXPECT_EQ(empty.length, 0);
    EXPECT_EQ(empty.value.bin, nullptr);

    vexil::utils::Arg<TArgId> a(A_BIN, "xyz", 3);
    vexil::utils::Arg<TArgId> b(A_INT, 4);
    b = a;
    // Assignment must duplicate the payload; with a shared pointer, overwriting a below would pull
    // the bytes from under b.
    ASSERT_NE(b.value.bin, a.value.bin);
    EXPECT_EQ(std::string(b.value.bin, 3), "xyz");
    a = vexil::utils::Arg<TArgId>(A_INT, 1);
    EXPECT_EQ(std::string(b.value.bin, 3), "xyz");
    EXPECT_THROW(a.extractBin(), vexil::VhException);
}

// Mutated and random frames never crash, loop or read outside: every result is an error code or
// a byte count within the input.
TEST(BinMsgArgsRobustness, RandomAndMutatedInput)
{
    TestMsg seed(M_SEVEN);
    seed.addArgInt(A_INT, 1);
    seed.addArgBin(A_BIN, std::string(40, 'b'));
    seed.addArgDouble(A_DBL, 3.0);
    seed.addArgFloat(A_FLT, 2.0f);
    const std::string valid = seed.makeEncodedMsg();

    // A fixed seed makes a failing round repeatable by its number.
    std::mt19937 rng(20240517);
    const int interesting[] = {0, 4, 8, 12, -1, -12, 0x7fffffff, static_cast<int>(0x80000000), 3, 7, 40};
    // One message serves all rounds, so leftovers of an earlier decode would show up in the size
    // checks below.
    TestMsg msg;
    for (int round = 0; round < 100000; ++round) {
        std::string in;
        if (round % 4 == 0) {
            in.resize(rng() % 64);
            for (char& c : in)
                c = static_cast<char>(rng());
            // A random size field would nearly always be refused at once; half of the long enough
            // inputs get a matching one so that decoding reaches the message id.
            if (in.size() >= 8 && (rng() & 1)) {
                const int size = static_cast<int>(in.size());
                std::memcpy(&in[0], &size, 4);
            }
        } else {
            in = valid;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                const size_t pos = rng() % in.size();
                switch (rng() % 4) {
                case 0: in[pos] = static_cast<char>(in[pos] ^ (1 << (rng() % 8))); break;
                case 1:
                    if (pos + 4 <= in.size()) {
                        const int v = interesting[rng() % (sizeof interesting / sizeof interesting[0])];
                        // Rounding down to a multiple of 4 replaces one whole field, as the fields
                        // of the unedited frame are aligned: pos 10 overwrites bytes 8 to 11, the
                        // first argument's id.
                        std::memcpy(&in[pos & ~size_t(3)], &v, 4);
                    }
                    break;
                case 2: in.resize(pos); break;
                default: in.insert(pos, 1 + rng() % 6, static_cast<char>(rng())); break;
                }
                // Cutting at position 0 empties the input, and the next edit would then take a
                // remainder by zero.
                if (in.empty())
                    break;
            }
        }
        const int r = msg.decodeMsg(in);
        ASSERT_TRUE(r == -1 || r == -2 || r == -5 || r == -6 || (r >= 8 && r <= static_cast<int>(in.size())))
            << "round " << round << " result " << r;
        // The floor of 8 is for inputs shorter than a header, because a message without arguments
        // still measures 8 bytes.
        ASSERT_LE(msg.getMsgSize(), static_cast<int>(std::max<size_t>(in.size(), 8))); // never more than the input
        try {
            ASSERT_EQ(msg.makeEncodedMsg().size(), static_cast<size_t>(msg.getMsgSize()));
        } catch (const vexil::VhException&) {
            // a kept argument of an unknown value type cannot be encoded
        }
        msg.toStr();
    }
}

} // namespace
