/*
 * Pins down how a reference-counted pixel buffer and its smart pointer behave: who frees an array,
 * what copying shares, and when attributes survive. Copies of a buffer hold one common block with
 * the size and the ownership flag, so many checks read that block's use count or flag directly.
 * Range and null failures are compared as message text with the source location stripped. The
 * tests about freeing state little themselves and rely on a memory checker to notice a double free
 * or a leak.
 */
#include "imgt/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ThrowText.h"

using imgt::Buffer;
using imgt::ImageT2attrib;
using imgt::InitValue;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using U16Buf = Buffer<unsigned short>;
constexpr std::size_t npos = U16Buf::npos;

// Element i holds i, so a value found later tells which position it was copied from.
U16Buf makeSequence(std::size_t n, const ImageT2attrib<unsigned short>& a = {})
{
    U16Buf b(n, InitValue<unsigned short>(), a);
    for (std::size_t i = 0; i < n; ++i)
        b.data()[i] = static_cast<unsigned short>(i);
    return b;
}

std::vector<unsigned short> contents(const U16Buf& b)
{
    return std::vector<unsigned short>(b.data(), b.data() + b.size());
}

} // namespace

TEST(ImgtBuffer, DefaultMaximaOfTheTenPixelTypes)
{
    EXPECT_EQ(255, imgt::defaultPixelMax<unsigned char>());
    EXPECT_EQ(65535, imgt::defaultPixelMax<unsigned short>());
    EXPECT_EQ(4294967295u, imgt::defaultPixelMax<unsigned int>());
    EXPECT_EQ(18446744073709551615ull, imgt::defaultPixelMax<unsigned long long>());
    // signed char is the odd one out: its expected default is -1, not the type's limit of 127.
    EXPECT_EQ(-1, imgt::defaultPixelMax<signed char>());
    EXPECT_EQ(32767, imgt::defaultPixelMax<short>());
    EXPECT_EQ(2147483647, imgt::defaultPixelMax<int>());
    EXPECT_EQ(9223372036854775807ll, imgt::defaultPixelMax<long long>());
    EXPECT_EQ(std::numeric_limits<float>::max(), imgt::defaultPixelMax<float>());
    EXPECT_EQ(std::numeric_limits<double>::max(), imgt::defaultPixelMax<double>());
}

TEST(ImgtBuffer, DefaultBufferHasAnEmptySharedBlock)
{
    U16Buf a;
    EXPECT_EQ(0u, a.size());
    EXPECT_EQ(nullptr, a.dataEnd());
    EXPECT_FALSE(a.shared_->owns);
    EXPECT_EQ(0.0, a.attrib().pixelUm);
    EXPECT_EQ(65535, a.attrib().pixelMax);
    EXPECT_EQ(0u, a.attrib().rowLength);
    {
        U16Buf b(a);
        EXPECT_EQ(a.shared_.get(), b.shared_.get());
        EXPECT_EQ(2, a.shared_.useCount());
        // Self-assignment must neither gain nor lose a reference.
        a = a;
        EXPECT_EQ(2, a.shared_.useCount());
        U16Buf c;
        b.swap(c);
        // The swap exchanges blocks, so a now shares its block with c instead of b, and b is the
        // sole holder of the one c started with.
        EXPECT_EQ(2, a.shared_.useCount());
        EXPECT_EQ(1, b.shared_.useCount());
    }
    EXPECT_EQ(1, a.shared_.useCount());
}

// Run under ASan/LSan to see that each kind frees exactly what it owns.
TEST(ImgtBuffer, CopyKindsDecideWhoFreesTheArray)
{
    unsigned short* caller = new unsigned short[4]{1, 2, 3, 4};
    {
        U16Buf copy(caller, 4, imgt::Copy, {});
        EXPECT_NE(caller, copy.data());
        EXPECT_TRUE(copy.shared_->owns);
        // Both sides are changed in turn: the copy keeps 1 while caller[0] becomes 9, and
        // caller[1] keeps 2 while the copy gets 8.
        caller[0] = 9;
        EXPECT_EQ(1, copy.data()[0]);
        copy.data()[1] = 8;
        EXPECT_EQ(2, caller[1]);
    }
    {
        U16Buf ref(caller, 4, imgt::ByReference, {});
        EXPECT_EQ(caller, ref.data());
        EXPECT_FALSE(ref.shared_->owns);
    }
    EXPECT_EQ(9, caller[0]); // still the caller's
    delete[] caller;

    unsigned short* adopted = new unsigned short[4]{5, 6, 7, 8};
    {
        U16Buf first(adopted, 4, imgt::Adopt, {});
        U16Buf second(first);
        EXPECT_TRUE(first.shared_->owns);
        // This leaves second as the last holder, so the adopted array has to live until second
        // goes out of scope.
        first = U16Buf();
        EXPECT_EQ(7, second.data()[2]); // not freed before the last release
    }

    unsigned short* taken = new unsigned short[4]{1, 1, 1, 1};
    {
        U16Buf b(taken, 4, imgt::Adopt, {});
        // The flag counts at the moment the last holder goes, so clearing it before the scope ends
        // leaves the array to the delete[] below. If it stayed true, the array would be freed
        // twice.
        b.shared_->owns = false; // taken back by the caller
    }
    EXPECT_EQ(1, taken[3]);
    delete[] taken;
}

TEST(ImgtBuffer, NullDataNeedsSizeZero)
{
    for (imgt::CopyKind kind : {imgt::Copy, imgt::ByReference, imgt::Adopt}) {
        // With no elements, each copy kind accepts null, and even Adopt ends up owning nothing.
        U16Buf b(nullptr, 0, kind, {});
        EXPECT_EQ(nullptr, b.data());
        EXPECT_FALSE(b.shared_->owns);
    }
    const std::string text =
        throwText<std::invalid_argument>([] { U16Buf b(nullptr, 3, imgt::ByReference, {}); });
    EXPECT_EQ("Fails: [buf != 0 || size == 0] Null buffer given with size: 3.", withoutLocation(text));

    U16Buf keep = makeSequence(5, ImageT2attrib<unsigned short>(20, 4095, 5));
    // A refused replacement must not have let go of the old block: the five elements and the
    // maximum of 4095 are still there afterwards.
    EXPECT_THROW(keep.assignData(nullptr, 3, imgt::Copy), std::invalid_argument);
    EXPECT_EQ(5u, keep.size());
    EXPECT_EQ(4095, keep.attrib().pixelMax);
}

TEST(ImgtBuffer, LastOfTwoConcurrentReleasesFreesOnce)
{
    // The two buffers share one block with a count of 2, and each thread destroys one of them. A
    // single round may miss the overlap, hence the repetition.
    for (int round = 0; round < 50; ++round) {
        auto* a = new U16Buf(makeSequence(16));
        auto* b = new U16Buf(*a);
        std::atomic<int> ready{0};
        auto drop = [&ready](U16Buf* buf) {
            ready.fetch_add(1);
            // Neither thread deletes before both have arrived, which makes the two releases start
            // close together.
            while (ready.load() < 2)
                std::this_thread::yield();
            delete buf;
        };
        std::thread t1(drop, a);
        std::thread t2(drop, b);
        t1.join();
        t2.join();
    }
}

TEST(ImgtBuffer, ReplacementsResetTheAttributes)
{
    const ImageT2attrib<unsigned short> attrs(20, 4095, 5);
    U16Buf b = makeSequence(10, attrs);
    // New content drops the old attributes 20, 4095 and 5 and falls back to 0, 65535 and 0.
    b.assignSizeWithInit(3, InitValue<unsigned short>(7, true));
    EXPECT_EQ((std::vector<unsigned short>{7, 7, 7}), contents(b));
    EXPECT_EQ(0.0, b.attrib().pixelUm);
    EXPECT_EQ(65535, b.attrib().pixelMax);
    EXPECT_EQ(0u, b.attrib().rowLength);

    // Set again because the previous replacement reset them; without this the next check would
    // pass without testing anything.
    b.attrib() = attrs;
    b.assignSizeWithoutInit(6);
    EXPECT_EQ(6u, b.size());
    EXPECT_EQ(65535, b.attrib().pixelMax);

    unsigned short px[2] = {1, 2};
    b.attrib() = attrs;
    // px is destroyed before b, which works because a by-reference block leaves its array alone.
    b.assignData(px, 2, imgt::ByReference);
    EXPECT_EQ(px, b.data());
    EXPECT_EQ(0u, b.attrib().rowLength);
}

TEST(ImgtBuffer, CloneRanges)
{
    const U16Buf b = makeSequence(10, ImageT2attrib<unsigned short>(20, 4095, 5));

    // npos for both arguments copies the whole buffer into a block of its own, attributes
    // included.
    const U16Buf all = b.clone(npos, npos);
    EXPECT_NE(b.data(), all.data());
    EXPECT_EQ(1, all.shared_.useCount());
    EXPECT_EQ(contents(b), contents(all));
    EXPECT_EQ(20.0, all.attrib().pixelUm);
    EXPECT_EQ(4095, all.attrib().pixelMax);
    EXPECT_EQ(5u, all.attrib().rowLength);

    const U16Buf part = b.clone(3, 4);
    EXPECT_EQ((std::vector<unsigned short>{3, 4, 5, 6}), contents(part));

    // An empty range is accepted but yields default attributes: the maximum is 65535, not the
    // source's 4095.
    const U16Buf none = b.clone(2, 0);
    EXPECT_EQ(0u, none.size());
    EXPECT_EQ(65535, none.attrib().pixelMax);

    EXPECT_EQ("Fails: [posStart + length <= shared_->size] Invalid startpos: 8 or length: 3 for size: 10",
              withoutLocation(throwText<std::out_of_range>([&] { b.clone(8, 3); })));
    // As a length, npos does not mean "up to the end" once a start position is given.
    EXPECT_THROW(b.clone(1, npos), std::out_of_range);
    // A position near the top of size_t must not wrap past the check.
    EXPECT_THROW(b.clone(npos - 1, 2), std::out_of_range);
}

TEST(ImgtBuffer, InsertCopiesRangesOverlapSafely)
{
    U16Buf b = makeSequence(10);
    // Elements 0 to 4 go onto 2 to 6. A plain front-to-back copy would reread what it had just
    // written and leave 0, 1, 0, 1, 0, 1, 0 at the front.
    b.insert(2, b, 0, 5);
    EXPECT_EQ((std::vector<unsigned short>{0, 1, 0, 1, 2, 3, 4, 7, 8, 9}), contents(b));

    U16Buf c = makeSequence(10);
    // The opposite direction: 3 to 7 go onto 0 to 4, where a back-to-front copy would spoil the
    // source instead.
    c.insert(0, c, 3, 5);
    EXPECT_EQ((std::vector<unsigned short>{3, 4, 5, 6, 7, 5, 6, 7, 8, 9}), contents(c));

    const U16Buf src = makeSequence(4);
    U16Buf d = makeSequence(10);
    d.insert(100, src, 100, 0); // nothing to copy, nothing checked
    // 6 + 4 = 10 ends exactly at the target's size, the last position that fits.
    d.insert(6, src, 0, 4);
    EXPECT_EQ((std::vector<unsigned short>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3}), contents(d));

    // Both ranges are out of bounds here (8 + 3 > 10 and 9 + 3 > 4); the text shows that the
    // target is checked first.
    EXPECT_EQ("Fails: [tgtPos + copyLen <= shared_->size] Invalid insert: tgt size: 10, tgtPos: 8, srcSize: 4",
              withoutLocation(throwText<std::out_of_range>([&] { d.insert(8, src, 9, 3); })));
    EXPECT_EQ("Fails: [srcPos + copyLen <= src.size()] Invalid insert: src pos: 2, copyLen: 3, srcSize: 4",
              withoutLocation(throwText<std::out_of_range>([&] { d.insert(0, src, 2, 3); })));
    EXPECT_THROW(d.insert(npos - 1, src, 0, 2), std::out_of_range);
    EXPECT_THROW(d.insert(0, src, npos - 1, 2), std::out_of_range);
    // The four refused inserts wrote nothing.
    EXPECT_EQ((std::vector<unsigned short>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3}), contents(d));
}

TEST(ImgtBuffer, FillWritesEveryElement)
{
    Buffer<double> d(5, InitValue<double>(1.5, true), {});
    // -0.0 has its sign bit set but is expected to be stored as all zero bits. Since -0.0 == 0.0,
    // comparing doubles could not tell, so the bits are copied out and compared.
    d.fill(-0.0);
    for (std::size_t i = 0; i < d.size(); ++i) {
        unsigned long long bits;
        std::memcpy(&bits, d.data() + i, sizeof bits);
        EXPECT_EQ(0u, bits);
    }

    Buffer<unsigned char> u8(7, InitValue<unsigned char>(), {});
    u8.fill(3);
    EXPECT_EQ(std::vector<unsigned char>(7, 3), std::vector<unsigned char>(u8.data(), u8.dataEnd()));

    Buffer<signed char> s8(3, InitValue<signed char>(-2, true), {});
    EXPECT_EQ(std::vector<signed char>(3, -2), std::vector<signed char>(s8.data(), s8.dataEnd()));

    Buffer<float> f(4, InitValue<float>(), {});
    f.fill(2.5f);
    EXPECT_EQ(std::vector<float>(4, 2.5f), std::vector<float>(f.data(), f.dataEnd()));

    // A null target is skipped even though the count is 5.
    U16Buf::fillData(nullptr, 5, 1); // nothing to write
}

TEST(ImgtPtr, EmptyPointerRefusesAccess)
{
    imgt::Ptr<int> p;
    EXPECT_EQ("Fails: [refCountPtr != 0 && obj != 0] Illegal",
              withoutLocation(throwText<std::runtime_error>([&] { p.operator->(); })));
    imgt::Ptr<int> q(new int(5));
    imgt::Ptr<int> r(q);
    EXPECT_EQ(2, q.useCount());
    // Releasing gives up only r's share: r becomes empty while q still reaches the object.
    r.release();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(1, q.useCount());
    EXPECT_EQ(5, *q.operator->());
}

// Arrays the toolkit allocates start on a 64-byte line, whatever the element count; arrays handed
// in are used where they are.
TEST(ImgtBuffer, OwnArraysAreAlignedAndGivenOnesStayAsGiven)
{
    const auto aligned = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; };
    unsigned short given[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // As two-byte elements these counts make 2, 6, 66 and 2000 bytes, none of them a multiple of
    // 64.
    for (std::size_t n : {1u, 3u, 33u, 1000u}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(aligned(U16Buf(n, InitValue<unsigned short>(), {}).data()));
        EXPECT_TRUE(aligned(U16Buf(n, InitValue<unsigned short>(7, true), {}).data()));
        EXPECT_TRUE(aligned(makeSequence(n).clone(npos, npos).data()));
        // The source starts one element into the array and so is not itself on a 64-byte line
        // whenever the array is. The limit of 8 keeps the read within the nine elements.
        EXPECT_TRUE(aligned(U16Buf(given + 1, std::min<std::size_t>(n, 8), imgt::Copy, {}).data()));
        U16Buf b;
        b.assignSizeWithoutInit(n);
        EXPECT_TRUE(aligned(b.data()));
    }
    EXPECT_EQ(U16Buf(given + 1, 8, imgt::ByReference, {}).data(), given + 1);
    unsigned short* adopted = new unsigned short[3]{1, 2, 3};
    EXPECT_EQ(U16Buf(adopted, 3, imgt::Adopt, {}).data(), adopted); // and freed with delete[]
    Buffer<double> d(5, InitValue<double>(), {});
    EXPECT_TRUE(aligned(d.data()));
}
