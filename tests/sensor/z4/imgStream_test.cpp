/*
 * Feeds synthetic word streams to the column decoder and checks the decoded columns, the error
 * counters, the log and the state left behind. pushPixel takes one word and returns 0 until a
 * column is complete, then that column's index; the column itself is read through sensorRow. Words
 * come from a stream builder that can spoil a single column's index, identity, delimiter or
 * length. pushPixels decodes runs of words and is held to the word-by-word result, including the
 * ring contents. The last test covers where status words and image rows lie in the raw image.
 */
#include "sensor/z4/imgStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "support/LineSensorStream.h"
#include "support/LogCapture.h"
#include "support/VectorWidths.h"

namespace {

using vexil::sensor::z4::getstatuspixel;
using vexil::sensor::z4::ImgStream;
using vexil::sensor::z4::isImageRow;
using vexil::sensor::z4::STATUS_CALSEQ;
using vexil::sensor::z4::STATUS_XRAY;
using vexil::test::LineStreamBuilder;
using vexil::test::RawImageBuilder;
using vexil::test::StreamColumn;
using Image = imgt::ImageT2<unsigned short>;

// Pushes every word; the positive results in order.
std::vector<int> decode(ImgStream& s, const std::vector<unsigned short>& words)
{
    // A result of 0 only means that the column is not complete yet. A negative result fails the
    // calling test, but decoding continues with the next word.
    std::vector<int> cols;
    for (unsigned short w : words) {
        const int r = s.pushPixel(w);
        EXPECT_GE(r, 0);
        if (r > 0)
            cols.push_back(r);
    }
    return cols;
}

std::string counters(const ImgStream& s)
{
    char buf[500];
    s.printErrs(buf, sizeof buf);
    return buf;
}

class ImgStreamLog : public vexil::test::EnvTempDirTest {};

TEST(ImgStream, GoodColumnsCompleteOnTheirLastDelimiterZero)
{
    // Five columns go through rings of one to three columns, so the ring space has to be reused in
    // each case. The same decoder takes all five, which also checks that nothing of a finished
    // column spoils the next.
    struct Case {
        int ccds, len, capCols;
    } cases[] = {{2, 40, 1}, {2, 40, 3}, {4, 56, 1}, {4, 56, 2}, {2, 198, 3}, {4, 420, 2}, {4, 424, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ccds << " CCDs, ring of " << c.capCols << " columns");
        LineStreamBuilder b(c.ccds, c.len);
        ImgStream s(c.len, c.capCols, c.ccds);
        for (int idx = 1; idx <= 5; ++idx) {
            LineStreamBuilder one(c.ccds, c.len);
            one.column(idx, idx % 2 ? STATUS_XRAY : 0);
            const std::vector<unsigned short>& w = one.words();
            // The index may appear on the very last word only. Reporting it one word early would
            // leave the final delimiter zero to be counted towards the next column.
            for (std::size_t i = 0; i < w.size(); ++i)
                ASSERT_EQ(s.pushPixel(w[i]), i + 1 == w.size() ? idx : 0) << "word " << i;
            const std::vector<unsigned short> exp = one.decoded(idx, idx % 2 ? STATUS_XRAY : 0);
            EXPECT_EQ(std::vector<unsigned short>(s.sensorRow(), s.sensorRow() + c.len), exp);
        }
        EXPECT_FALSE(s.isErrs());
        EXPECT_TRUE(s.missingCols().empty());
        EXPECT_EQ(s.lastColIdx(), 5);
    }
}

TEST(ImgStream, DecodedColumnsFormTheRawImageLayout)
{
    // Two CCDs of 20 words: CCD 0 in the bottom block with its bookkeeping at the block's top,
    // CCD 1 in the top block with its bookkeeping at the block's bottom.
    const int len = 40, ccdH = 20, width = 6;
    // Word 16 of CCD 0 lands in row 39 - 16 = 23 because its block is stored upside down, while
    // word 16 of CCD 1 stays in row 16. Both status words thus sit close to the joint between rows
    // 19 and 20.
    ASSERT_EQ(RawImageBuilder(width, len, 2).rowOf(0, ccdH - 4), 23);
    ASSERT_EQ(RawImageBuilder(width, len, 2).rowOf(1, ccdH - 4), 16);
    LineStreamBuilder b(2, len);
    StreamColumn col;
    col.ccdStatus = {STATUS_XRAY | 1, STATUS_CALSEQ | 2};
    for (int idx = 1; idx <= 4; ++idx) {
        col.index = idx;
        b.add(col);
    }
    ImgStream s(len, 1, 2);
    RawImageBuilder raw(width, len, 2);
    // The column is copied out of the decoder as soon as its index is returned, before another
    // word is pushed.
    for (unsigned short w : b.words())
        if (const int c = s.pushPixel(w); c > 0)
            raw.placeColumn(c, std::vector<unsigned short>(s.sensorRow(), s.sensorRow() + len));

    const Image& img = raw.image();
    // Column index c is stored at x = width - c, so index 1 is at x = 5 and index 4 at x = 2.
    // Columns 0 and 1 stay empty, which is why the loop starts at 2.
    for (int x = 2; x < width; ++x) {
        // The status word also carries the identity of the CCD in its second hex digit: 0x10 for
        // CCD 0 and 0x20 for CCD 1, next to the bits set by the test.
        EXPECT_EQ(getstatuspixel(img, x, 0, ccdH), STATUS_XRAY | 0x10 | 1) << x;
        EXPECT_EQ(getstatuspixel(img, x, 1, ccdH), STATUS_CALSEQ | 0x20 | 2) << x;
        for (int ccd = 0; ccd < 2; ++ccd)
            EXPECT_EQ(img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(raw.rowOf(ccd, ccdH - 6))),
                      width - x)
                << "column index of CCD " << ccd;
    }
    EXPECT_EQ(getstatuspixel(img, 0, 0, ccdH), 0) << "a column never received";
}

TEST(ImgStream, StreamFaultsAreCountedAndDecodingGoesOn)
{
    using Errors = ImgStream::Errors;
    // The list is copied into a vector because the returned closure is kept in the case table,
    // longer than the array behind the initializer_list lives.
    auto cols = [](std::initializer_list<int> list) {
        return [idx = std::vector<int>(list)](LineStreamBuilder& b) {
            for (int i : idx)
                b.column(i);
        };
    };
    // Puts one faulty column between good ones and continues with the index after it. With before
    // = 1, index 2 and after = 1, the stream holds columns 1, 2 and 3.
    auto with = [](int before, StreamColumn bad, int after) {
        return [=](LineStreamBuilder& b) {
            b.columns(1, before);
            b.add(bad);
            b.columns(bad.index + 1, after);
        };
    };
    StreamColumn identity;
    identity.index = 2;
    // The pair is the CCD number and the value sent. The expected value is not simply the number
    // plus one: CCD 1 has to send 2, but 3 from CCD 2 is refused.
    identity.identity = {2, 3};
    StreamColumn index;
    index.index = 2;
    index.indexOf = {1, 7};
    StreamColumn broken;
    broken.index = 2;
    broken.zeros = 1;
    StreamColumn extra;
    extra.index = 2;
    extra.zeros = 5;
    StreamColumn longer;
    longer.index = 2;
    longer.lengthDelta = 1;
    StreamColumn shorter;
    shorter.index = 2;
    shorter.lengthDelta = -1;

    // Faults fall into two groups. A wrong identity or index spoils a column that was framed
    // correctly, so it also counts in invCols. A broken delimiter or a wrong length spoils the
    // framing and does not. In both groups a lost column 2 shows up as missing, as the indices
    // jump from 1 to 3. A repeated index is refused without leaving a gap, and extra zeros cost no
    // column at all.
    struct Case {
        const char* name;
        int ccds;
        std::function<void(LineStreamBuilder&)> build;
        std::vector<int> decoded;
        Errors errs;
        std::vector<int> missing;
    } cases[] = {
        {"skipped indices", 2, cols({1, 2, 5}), {1, 2, 5}, [] { Errors e; e.colidxMissing = 2; return e; }(), {3, 4}},
        {"repeated index", 2, cols({1, 2, 2, 3}), {1, 2, 3},
         [] { Errors e; e.colidxTooSmall = 1; e.invCols = 1; return e; }(), {}},
        {"ccd identity 3", 4, with(1, identity, 1), {1, 3},
         [] { Errors e; e.ccdid = 1; e.invCols = 1; e.colidxMissing = 1; return e; }(), {2}},
        {"column index mismatch", 2, with(1, index, 1), {1, 3},
         [] { Errors e; e.colidxMismatch = 1; e.invCols = 1; e.colidxMissing = 1; return e; }(), {2}},
        {"broken delimiter", 2, with(1, broken, 1), {1, 3},
         [] { Errors e; e.brokenDelimiter = 1; e.colidxMissing = 1; return e; }(), {2}},
        {"extra zeros", 2, with(1, extra, 1), {1, 2, 3}, [] { Errors e; e.extraZeros = 1; return e; }(), {}},
        {"one word long", 2, with(1, longer, 1), {1, 3},
         [] { Errors e; e.excessPixels = 1; e.colidxMissing = 1; return e; }(), {2}},
        {"one word short", 4, with(1, shorter, 1), {1, 3},
         [] { Errors e; e.missingPixels = 1; e.colidxMissing = 1; return e; }(), {2}},
        {"one leading zero", 2, [](LineStreamBuilder& b) { b.zeros(1).columns(1, 2); }, {1, 2}, Errors(), {}},
        {"three leading zeros", 2, [](LineStreamBuilder& b) { b.zeros(3).columns(1, 2); }, {1, 2},
         [] { Errors e; e.extraZeros = 1; return e; }(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each CCD 12 words whatever the number of CCDs, so the length always divides
        // evenly.
        const int len = c.ccds * 12;
        LineStreamBuilder b(c.ccds, len);
        c.build(b);
        ImgStream s(len, 2, c.ccds);
        EXPECT_EQ(decode(s, b.words()), c.decoded);
        const Errors& e = s.errors();
        const Errors& x = c.errs;
        EXPECT_EQ(e.ccdid, x.ccdid);
        EXPECT_EQ(e.colidxMismatch, x.colidxMismatch);
        EXPECT_EQ(e.colidxTooSmall, x.colidxTooSmall);
        EXPECT_EQ(e.colidxMissing, x.colidxMissing);
        EXPECT_EQ(e.brokenDelimiter, x.brokenDelimiter);
        EXPECT_EQ(e.excessPixels, x.excessPixels);
        EXPECT_EQ(e.missingPixels, x.missingPixels);
        EXPECT_EQ(e.invCols, x.invCols);
        EXPECT_EQ(e.makeErr, x.makeErr);
        EXPECT_EQ(e.extraZeros, x.extraZeros);
        EXPECT_EQ(s.missingCols(), c.missing);
        // The column after a fault still arrives whole.
        if (!c.decoded.empty()) {
            // sensorRow still holds the last accepted column, so this compares it word for word
            // with what the builder sent for that index.
            EXPECT_EQ(std::vector<unsigned short>(s.sensorRow(), s.sensorRow() + len), b.decoded(c.decoded.back()));
        }
    }
}

TEST_F(ImgStreamLog, PrintLimitStopsDetailedMessagesAfterTen)
{
    vexil::test::LogCapture log(dir());
    LineStreamBuilder b(2, 24);
    StreamColumn broken;
    broken.zeros = 1;
    StreamColumn wrongId;
    wrongId.identity = {1, 5};
    // Alternates the two faults: odd indices 1 to 21 have a broken delimiter and even indices 2 to
    // 22 a wrong identity. With 11 of each, both kinds go exactly one past the limit of ten
    // messages.
    for (int i = 0; i < 11; ++i) {
        broken.index = 2 * i + 1;
        b.add(broken);
        wrongId.index = 2 * i + 2;
        b.add(wrongId);
    }
    ImgStream s(24, 1, 2);
    EXPECT_TRUE(decode(s, b.words()).empty());

    // The counters go on after the messages stop, so the total of 11 can be higher than the number
    // of log lines.
    EXPECT_EQ(s.errors().brokenDelimiter, 11);
    EXPECT_EQ(log.count("READSTATE_ZEROS: got: "), 10);
    EXPECT_EQ(log.count("Errtype: brokenDelimiter print-limit full."), 1);
    // Validation messages have no limit; the invalid-column message has.
    EXPECT_EQ(s.errors().ccdid, 11);
    EXPECT_EQ(log.count("ccdid mismatch of ccd1: got 5, exp: 2."), 11);
    EXPECT_EQ(s.errors().invCols, 11);
    EXPECT_EQ(log.count("discarded invalid col"), 10);
    EXPECT_EQ(log.count("Errtype: invCols print-limit full."), 1);
    // Pins the exact text, including tabs, the order of the counters and the final full stop.
    // colidxMissing stays 0 although 22 columns were lost, as not a single column was accepted in
    // this stream.
    EXPECT_EQ(counters(s), "\nccdid:\t11\ncolidxMismatch:\t0\ncolidxTooSmall:\t0\ncolidxMissing:\t0\n"
                           "brokenDelimiter:\t11\nexcessPixels:\t0\nmissingPixels:\t0\ninvCols:\t11\nmakeErr:\t0\n"
                           "extraZeros:\t0.\n");
}

TEST_F(ImgStreamLog, ZeroFirstWordWarnsAndWaits)
{
    vexil::test::LogCapture log(dir());
    ImgStream s(24, 1, 2);
    // A leading zero is reported in the log but does not count as an error; the decoder moves on
    // to wait for image data.
    EXPECT_EQ(s.pushPixel(0), 0);
    EXPECT_TRUE(log.contains("[1] READSTATE_INIT: first received pixel was zero."));
    EXPECT_EQ(s.readState(), ImgStream::READSTATE_WAITING_IMGDATA);
    EXPECT_FALSE(s.isErrs());
}

TEST(ImgStream, PrintErrsStaysInsideTheBuffer)
{
    ImgStream s(24, 1, 2);
    char buf[10];
    std::fill(buf, buf + sizeof buf, 'x');
    // Eight bytes hold the line break, the six characters "ccdid:" and the terminating zero. The
    // buffer has ten bytes, so the x at position 8 shows a write past the given size. Truncated
    // output and a null buffer both return 0.
    EXPECT_EQ(s.printErrs(buf, 8), 0);
    EXPECT_STREQ(buf, "\nccdid:");
    EXPECT_EQ(buf[8], 'x');
    EXPECT_EQ(s.printErrs(nullptr, 8), 0);
}

TEST_F(ImgStreamLog, InitRefusesSizesItCannotHold)
{
    vexil::test::LogCapture log(dir());
    ImgStream s;
    EXPECT_EQ(s.init(-4, 1, 2), -1);
    EXPECT_EQ(s.init(4, -1, 2), -1);
    // Two negative sizes have a positive product, here 4, so testing only the product would let
    // them through.
    EXPECT_EQ(s.init(-4, -1, 2), -1);
    // INT_MAX * 4 does not fit an int; the request has to be refused and not wrapped to a small
    // buffer.
    EXPECT_EQ(s.init(INT_MAX, 4, 2), -1);
    EXPECT_TRUE(log.contains("ImgStream::init() failed: b_buf.init() err: -1. m_sensorLen: 2147483647, m_capColN: 4."));
    EXPECT_EQ(s.sensorRow(), nullptr);
    // A refused init leaves no column buffer, yet the same object can be set up again with valid
    // sizes.
    EXPECT_EQ(s.init(24, 1, 2), 0);
    EXPECT_NE(s.sensorRow(), nullptr);
}

TEST(ImgStream, MismatchedSetUpsNeitherFailNorOverrun)
{
    // Streams that do not match the decoder's set-up: every column is refused, nothing is written
    // outside the buffers (run under the sanitizers), and the state stays valid.
    struct Case {
        int len, capCols, ccds;
    } cases[] = {{0, 0, 0}, {24, 1, 0}, {24, 1, 1}, {24, 1, 3}, {24, 1, 7}, {5, 1, 2}, {25, 1, 4}, {24, 0, 2}};
    // The fixed seed makes every run use the same words. At least about a quarter of them are
    // zeros, so delimiters turn up at many wrong places.
    std::mt19937 rng(5);
    std::vector<unsigned short> words(20000);
    for (auto& w : words)
        w = static_cast<unsigned short>(rng() % 4 == 0 ? 0 : rng() % 64);
    LineStreamBuilder good(4, 28);
    good.columns(1, 50);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << "/" << c.capCols << "/" << c.ccds);
        ImgStream s(c.len, c.capCols, c.ccds);
        // Both inputs go through the same decoder, so the well-formed stream begins in whatever
        // state the random words left.
        const std::vector<unsigned short>* inputs[] = {&words, &good.words()};
        for (const auto* in : inputs)
            for (unsigned short w : *in) {
                const int r = s.pushPixel(w);
                ASSERT_GE(r, 0);
                if (r > 0) {
                    // With an odd number of CCDs no column may ever be reported. Even set-ups,
                    // including 0, are allowed to report one.
                    ASSERT_EQ(c.ccds % 2, 0);
                }
            }
    }
}

// Everything a device or a test may read of a stream.
void expectSameState(const ImgStream& a, const ImgStream& b)
{
    // Both streams must have been set up with the same sizes, because the length of the first also
    // limits the reading of the second. A failed ASSERT leaves only this helper, not the test that
    // called it.
    char ea[500], eb[500];
    a.printErrs(ea, sizeof ea);
    b.printErrs(eb, sizeof eb);
    EXPECT_STREQ(ea, eb);
    EXPECT_EQ(a.missingCols(), b.missingCols());
    EXPECT_EQ(a.wordCount(), b.wordCount());
    EXPECT_EQ(a.readState(), b.readState());
    EXPECT_EQ(a.lastColIdx(), b.lastColIdx());
    ASSERT_EQ(a.ring().slots(), b.ring().slots());
    EXPECT_EQ(a.ring().readPos(), b.ring().readPos());
    EXPECT_EQ(a.ring().writePos(), b.ring().writePos());
    for (int i = 0; i < a.ring().slots(); ++i)
        ASSERT_EQ(a.ring().at(i), b.ring().at(i)) << "ring slot " << i;
    if (a.sensorRow()) {
        for (int i = 0; i < a.sensorLen(); ++i)
            ASSERT_EQ(a.sensorRow()[i], b.sensorRow()[i]) << "column word " << i;
    }
}

TEST(ImgStream, RunsDecodeAsWordByWord)
{
    std::mt19937 rng(17);
    // Mixes several faults in one stream: column 3 has a broken delimiter and is followed by three
    // more zeros, index 7 comes first five words too long and then twice in good form, and index 8
    // is skipped.
    LineStreamBuilder faulty(2, 24);
    StreamColumn bad;
    bad.index = 3;
    bad.zeros = 1;
    faulty.columns(1, 2).add(bad).zeros(3).columns(4, 3);
    bad.index = 7;
    bad.zeros = 2;
    bad.lengthDelta = 5;
    faulty.add(bad).column(7).column(7).columns(9, 40);
    std::vector<unsigned short> noisy(30000);
    // About one word in fifty is zero and the rest lie between 1 and 1000, which gives long runs
    // without zeros for the run decoder.
    for (auto& w : noisy)
        w = static_cast<unsigned short>(rng() % 50 == 0 ? 0 : 1 + rng() % 1000);
    LineStreamBuilder big(4, 56);
    big.columns(1, 300);

    struct Case {
        const std::vector<unsigned short>* words;
        int len, capCols, ccds;
    } cases[] = {{&faulty.words(), 24, 1, 2}, {&faulty.words(), 24, 5, 2}, {&noisy, 24, 1, 2},
                 {&noisy, 12, 3, 2},          {&big.words(), 56, 1, 4},    {&big.words(), 56, 2, 4},
                 {&noisy, 0, 0, 0}};
    vexil::test::forEachVectorWidth([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.len << "/" << c.capCols << "/" << c.ccds);
            ImgStream one(c.len, c.capCols, c.ccds), runs(c.len, c.capCols, c.ccds);
            const std::vector<unsigned short>& w = *c.words;
            std::vector<int> byWord, byRun;
            // Results other than 0 are collected on both sides, so a negative result would also
            // have to match.
            for (unsigned short x : w)
                if (const int r = one.pushPixel(x); r != 0)
                    byWord.push_back(r);
            std::size_t at = 0;
            while (at < w.size()) {
                // Cuts the stream into pieces of 1 to 200 words, so that columns and delimiters
                // are split at arbitrary points. The generator is shared by all rounds, so the
                // cuts differ from one to the next.
                const int chunk = std::min<int>(1 + static_cast<int>(rng() % 200), static_cast<int>(w.size() - at));
                int left = chunk;
                while (left > 0) {
                    int used = 0;
                    // A call may consume fewer words than offered, so the rest is offered again.
                    // The check for at least one used word also keeps the loop from running
                    // forever.
                    const int r = runs.pushPixels(w.data() + at, left, used);
                    ASSERT_GE(used, 1);
                    ASSERT_LE(used, left);
                    at += static_cast<std::size_t>(used);
                    left -= used;
                    if (r != 0)
                        byRun.push_back(r);
                }
            }
            EXPECT_EQ(byWord, byRun);
            expectSameState(one, runs);
        }
    });
}

TEST(RawLayout, StatusRowsAndImageRows)
{
    Image img(4, 2000, imgt::InitValue<unsigned short>(0, true));
    // With blocks of 1000 rows, the status word of CCD 0 is three rows below the start of the
    // lower block, and that of CCD 1 is four rows above the end of the upper block, at 1000 - 4.
    img.at(1, 1003) = 0x411;
    img.at(1, 996) = 0x221;
    EXPECT_EQ(getstatuspixel(img, 1, 0, 1000), 0x411);
    EXPECT_EQ(getstatuspixel(img, 1, 1, 1000), 0x221);
    EXPECT_EQ(getstatuspixel(img, 4, 0, 1000), 0) << "beyond the last column";
    EXPECT_EQ(getstatuspixel(img, -1, 0, 1000), 0);
    EXPECT_EQ(getstatuspixel(img, 1, 2, 1000), 0) << "a CCD the image does not have";
    EXPECT_EQ(getstatuspixel(img, 1, 0, 0), 0);

    for (int row = 0; row < 2000; ++row) {
        // Six rows on each side of the joint at row 1000 hold no image data, that is 994 to 999
        // and 1000 to 1005.
        const bool tail = row >= 994 && row <= 1005;
        EXPECT_EQ(isImageRow(row, 1000, 6), !tail) << row;
    }
    EXPECT_FALSE(isImageRow(5, 0, 6));
}

} // namespace
