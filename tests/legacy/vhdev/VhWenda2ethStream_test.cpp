// The box's packet stream and its image unpacker, fed from memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/WendaTest.h"
#include "support/VectorWidths.h"

namespace {

using vexil::Wenda2ethImageUnpacker;
using vexil::sim::WendaSim;
using vexil::test::WendaProbe;

std::string pkt(int type, const std::string& payload) { return WendaSim::packet(type, payload); }
std::string byte(int v) { return std::string(1, static_cast<char>(v)); }

// Frame f of w x h as the simulated box draws it.
std::vector<uint16_t> expected(int w, int h, int f)
{
    std::vector<uint16_t> px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<std::size_t>(y) * w + x] = WendaSim::pixel(x, y, f);
    return px;
}

class WendaStream : public vexil::test::WendaTest {};

TEST_F(WendaStream, UnpackerFillsColumnsFromTheRightAndRowsFromTheBottom)
{
    const int w = 6, h = 4;
    const std::string data = WendaSim::packFrames(w, h, 2); // 72 bytes
    std::string bursts = data + std::string(128 - data.size(), '\0');
    std::vector<uint16_t> f0(w * h, 0xFFFF), f1(w * h, 0xFFFF);
    Wenda2ethImageUnpacker u;
    u.init(w, h, f0.data(), f1.data());
    EXPECT_EQ(u.unpackBurst(reinterpret_cast<const unsigned char*>(bursts.data())), 1);
    EXPECT_EQ(f0, expected(w, h, 0));
    // The second burst ends the dark frame, then runs past the second frame.
    EXPECT_EQ(u.unpackBurst(reinterpret_cast<const unsigned char*>(bursts.data()) + 64), 0);
    EXPECT_EQ(f1, expected(w, h, 1));
    EXPECT_EQ(cap->count("unpackBurst fail, ???"), 1);

}

TEST_F(WendaStream, BurstBoundariesDoNotChangeThePixels)
{
    // Odd columns (groups span two columns), runs of eight whole columns with and without columns
    // and rows left over, more runs at once than go together (with rows left below sixteen and
    // eight); 64 bytes is no multiple of 3, so groups also span bursts.
    const struct {
        int w, h;
    } sizes[] = {{64, 9}, {40, 16}, {20, 16}, {16, 12}, {80, 20}, {48, 24}};
    for (const auto& sz : sizes) {
        const int W = sz.w, H = sz.h;
        const std::string data = WendaSim::packFrames(W, H, 2);
        ASSERT_EQ(data.size() % 64, 0u);
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        const int64_t bursts = static_cast<int64_t>(data.size() / 64);
        std::vector<uint16_t> a0(W * H), a1(W * H);
        Wenda2ethImageUnpacker one;
        one.init(W, H, a0.data(), a1.data());
        for (int64_t k = 0; k < bursts; ++k)
            ASSERT_EQ(one.unpackBurst(p + 64 * k), 1) << k;
        EXPECT_EQ(a0, expected(W, H, 0)) << W << "x" << H;
        EXPECT_EQ(a1, expected(W, H, 1)) << W << "x" << H;
        // In packets of 1, 3, 7 bursts or all at once, with the waiting bytes flushed at the end.
        for (int64_t chunk : {int64_t{1}, int64_t{3}, int64_t{7}, bursts}) {
            std::vector<uint16_t> b0(W * H), b1(W * H);
            Wenda2ethImageUnpacker many;
            many.init(W, H, b0.data(), b1.data());
            for (int64_t k = 0; k < bursts; k += chunk)
                EXPECT_EQ(many.unpackBursts(p + 64 * k, std::min(chunk, bursts - k)), 0);
            many.flush();
            EXPECT_EQ(b0, a0) << W << "x" << H << " in " << chunk;
            EXPECT_EQ(b1, a1) << W << "x" << H << " in " << chunk;
        }
        // A flush in the middle of a run writes what came so far; the rest follows.
        std::vector<uint16_t> c0(W * H), c1(W * H);
        Wenda2ethImageUnpacker halves;
        halves.init(W, H, c0.data(), c1.data());
        halves.unpackBursts(p, bursts / 2);
        halves.flush();
        halves.unpackBursts(p + 64 * (bursts / 2), bursts - bursts / 2);
        halves.flush();
        EXPECT_EQ(c0, a0) << W << "x" << H;
        EXPECT_EQ(c1, a1) << W << "x" << H;
    }
}

// Both frames decoded pixel by pixel: pixel k of the stream is the low (k even) or high 12 bits of
// the three bytes from 3 (k / 2); it fills column k / h from the right, row k % h from the bottom.
void plainDecode(const std::string& bytes, int w, int h, uint16_t* f0, uint16_t* f1)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const int64_t n = static_cast<int64_t>(w) * h;
    for (int64_t k = 0; k < 2 * n; ++k) {
        const unsigned char* g = b + k / 2 * 3;
        const unsigned v = g[0] | g[1] << 8 | g[2] << 16;
        const int64_t j = k % n;
        uint16_t* f = k < n ? f0 : f1;
        f[(h - 1 - j % h) * w + (w - 1 - j / h)] = static_cast<uint16_t>(k % 2 == 0 ? v & 0x0FFF : v >> 12);
    }
}

TEST_F(WendaStream, UnpackerMatchesAPlainDecoderOverRandomBytes)
{
    // Each vector width the processor has (SSSE3's runs at the baseline width where the processor has
    // it); widths with and without whole cache lines a row, heights with rows left below eight and
    // odd ones (groups span columns), frames at every 16-byte phase of a cache line and off it, in
    // packets that cut tiles of columns anywhere, one burst at a time, and with a flush midway.
    const struct {
        int w, h;
    } sizes[] = {{64, 40}, {96, 30}, {160, 18}, {100, 32}, {37, 64}, {64, 9}, {1952, 1400}};
    std::mt19937 rng(7);
    for (const auto& sz : sizes) {
        const int64_t n = static_cast<int64_t>(sz.w) * sz.h;
        std::string data(static_cast<std::size_t>(3 * n), '\0');
        for (char& c : data)
            c = static_cast<char>(rng() & 0xFF);
        ASSERT_EQ(data.size() % 64, 0u);
        std::vector<uint16_t> want0(static_cast<std::size_t>(n)), want1(static_cast<std::size_t>(n));
        plainDecode(data, sz.w, sz.h, want0.data(), want1.data());
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        const int64_t bursts = static_cast<int64_t>(data.size() / 64);
        const bool big = n > 100000;
        vexil::test::forEachVectorWidth([&] {
            for (int offset : {0, 8, 16, 24, 1}) {
                for (int64_t chunk : {int64_t{1}, int64_t{5}, int64_t{97}, int64_t{1000}, bursts}) {
                    if (big && chunk < 1000)
                        continue;
                    for (bool midFlush : {false, true}) {
                        // Frames at a given distance from a 64-byte line, in 16-bit elements.
                        std::vector<uint16_t> store(static_cast<std::size_t>(2 * n + 96), 0xFFFF);
                        const auto a = reinterpret_cast<uintptr_t>(store.data());
                        uint16_t* base = store.data() + ((64 - a % 64) % 64) / 2;
                        uint16_t* f0 = base + offset;
                        uint16_t* f1 = base + 32 + offset + n;
                        Wenda2ethImageUnpacker u;
                        u.init(sz.w, sz.h, f0, f1);
                        for (int64_t k = 0; k < bursts; k += chunk) {
                            EXPECT_EQ(u.unpackBursts(p + 64 * k, std::min(chunk, bursts - k)), 0);
                            if (midFlush && k <= bursts / 3 && k + chunk > bursts / 3)
                                u.flush();
                        }
                        u.flush();
                        const std::string what = std::to_string(sz.w) + "x" + std::to_string(sz.h) + " at " +
                                                 std::to_string(offset) + " in " + std::to_string(chunk) +
                                                 (midFlush ? " with a flush" : "");
                        EXPECT_TRUE(std::equal(want0.begin(), want0.end(), f0)) << what;
                        EXPECT_TRUE(std::equal(want1.begin(), want1.end(), f1)) << what;
                        // Nothing around the frames is touched.
                        EXPECT_TRUE(std::all_of(store.data(), f0, [](uint16_t v) { return v == 0xFFFF; })) << what;
                        EXPECT_TRUE(std::all_of(f0 + n, f1, [](uint16_t v) { return v == 0xFFFF; })) << what;
                        EXPECT_TRUE(std::all_of(f1 + n, store.data() + store.size(),
                                                [](uint16_t v) { return v == 0xFFFF; }))
                            << what;
                    }
                }
            }
        });
    }
}

TEST_F(WendaStream, CaptureInModeZero)
{
    std::string all;
    for (const WendaSim::Step& step : WendaSim::capture(WendaSim::Capture()))
        all += step.bytes;
    WendaProbe d;
    d.load(all);
    // A pass ends after each mode, serial and status packet.
    EXPECT_EQ(d.pass(), VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(d.boxMode(), 0);
    EXPECT_EQ(d.pass(), VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(d.serial(), 12345);
    EXPECT_EQ(d.pass(), VEXIL_GRAB_NOT_READY);
    EXPECT_TRUE(cap->contains("Wenda2 status: idle"));
    EXPECT_EQ(d.pass(), VEXIL_GRAB_BUSY);
    EXPECT_EQ(d.kV(), 60);
    EXPECT_EQ(d.mA(), 8);
    EXPECT_EQ(d.timeMs(), 100);
    EXPECT_EQ(d.pass(), VEXIL_OK);
    EXPECT_EQ(d.imagePackets(), 12);
    const std::vector<uint16_t> f0 = expected(572, 416, 0);
    const std::vector<uint16_t> f1 = expected(572, 416, 1);
    EXPECT_TRUE(std::equal(f0.begin(), f0.end(), d.image()));
    EXPECT_TRUE(std::equal(f1.begin(), f1.end(), d.dark()));
    EXPECT_TRUE(cap->contains("Wenda2 status: image in PC"));
    EXPECT_EQ(d.pass(), VEXIL_OK) << "nothing more: the last status";
}

TEST_F(WendaStream, PacketsTheDeviceRefuses)
{
    const std::string mode0 = pkt(0, byte(0));
    const struct {
        const char* what;
        std::string bytes;
        short rc;
    } cases[] = {
        // Taken, but the image is not whole when the box reports it in the PC.
        {"payload of exactly the buffer", mode0 + pkt(3, std::string(65024, '\0')) + pkt(6, ""),
         VEXIL_TRANSFER_ERROR},
        {"payload one byte above it", mode0 + pkt(3, std::string(65025, '\x55')), WendaProbe::REFUSED},
        {"payload of 65,088 bytes", mode0 + pkt(3, std::string(65088, '\x55')), WendaProbe::REFUSED},
        {"mode beyond the table", pkt(0, byte(6)), WendaProbe::REFUSED},
        {"mode 15", pkt(0, byte(0xFF)), WendaProbe::REFUSED},
        {"image data before any mode", pkt(3, std::string(64, '\x55')), WendaProbe::REFUSED},
        {"data beyond the second frame", mode0 + WendaSim::imagePackets(WendaSim::packFrames(572, 416, 3), 64000) +
                                              pkt(6, ""),
         VEXIL_OK},
        {"cut inside a packet", mode0 + pkt(3, std::string(1000, '\x55')).substr(0, 500), VEXIL_TRANSFER_ERROR},
        {"cut inside a header", mode0 + std::string("\x03\x01", 2), VEXIL_TRANSFER_ERROR},
    };
    for (const auto& c : cases) {
        WendaProbe d;
        EXPECT_EQ(d.feed(c.bytes), c.rc) << c.what;
        const uint16_t* img = d.image();
        if (c.rc == WendaProbe::REFUSED) {
            // Nothing of a refused packet is written.
            EXPECT_TRUE(std::all_of(img, img + 1952 * 1400, [](uint16_t v) { return v == 0; })) << c.what;
        }
    }
    // The third frame is dropped burst by burst, and the two frames stay as they came.
    EXPECT_EQ(cap->count("unpackBurst fail, ???"), 572 * 416 * 3 / 2 / 64);
    EXPECT_TRUE(cap->contains("Wenda2 packet of 65025 bytes refused, type 3."));
    EXPECT_TRUE(cap->contains("Wenda2 box mode 6 unknown"));
    EXPECT_TRUE(cap->contains("Wenda2 image data before the box mode"));
    EXPECT_TRUE(cap->contains("Wenda2 image in PC before both frames came whole"));
}

TEST_F(WendaStream, ErrorsStatusAndOtherPackets)
{
    const struct {
        std::string bytes;
        short rc;
        const char* log;
    } cases[] = {
        {pkt(4, "SENSOR BUSY"), VEXIL_XRAY_BUSY, "ERROR: SENSOR BUSY"},
        {pkt(4, "cable error"), VEXIL_CONNECTION_TO_SENSOR_IS_BAD, "ERROR: cable error"},
        {pkt(2, std::string("\0\0", 2)), VEXIL_GRAB_NOT_READY, "wenda not found"},
        {pkt(2, std::string("\0\1", 2)), VEXIL_GRAB_NOT_READY, "Wenda2 status: no sensor connected"},
        {pkt(2, std::string("\0\3", 2)), VEXIL_GRAB_BUSY, "Wenda2 status: ready"},
        {pkt(2, std::string("\0\6", 2)), VEXIL_GRAB_BUSY, nullptr},
        // An unknown status goes on to the next packet; so do unknown types.
        {pkt(2, std::string("\0\x09", 2)) + pkt(99, "x") + pkt(2, std::string("\0\3", 2)), VEXIL_GRAB_BUSY,
         "unknown packet"},
        // A length field below 3 reads as no payload: the end packet still counts.
        {std::string("\x06\x00\x01", 3), VEXIL_OK, "Wenda2 status: image in PC"},
        {pkt(11, byte(0x35)) + pkt(12, byte(2)) + pkt(13, byte(2)) + pkt(14, byte(0)) + pkt(10, byte(1)) +
             pkt(2, std::string("\0\2", 2)),
         VEXIL_GRAB_NOT_READY, "Exposures left: 0"},
        // A status packet without its value is ignored.
        {pkt(2, ""), VEXIL_GRAB_NOT_READY, "Wenda2 packet 2 without its value"},
    };
    for (const auto& c : cases) {
        WendaProbe d;
        EXPECT_EQ(d.feed(c.bytes), c.rc) << (c.log ? c.log : "");
        if (c.log) {
            EXPECT_TRUE(cap->contains(c.log)) << c.log;
        }
    }

    // Image data whose payload is no multiple of 64 bytes loses only the remainder (and an image
    // reported in the PC before it came whole is a transfer error).
    const std::string data = WendaSim::packFrames(572, 416, 1);
    WendaProbe d;
    EXPECT_EQ(d.feed(pkt(0, byte(0)) + pkt(3, data.substr(0, 100)) + pkt(3, data.substr(100, 92)) + pkt(6, "")),
              VEXIL_TRANSFER_ERROR);
    std::vector<uint16_t> f0(572 * 416), f1(572 * 416);
    Wenda2ethImageUnpacker ref;
    ref.init(572, 416, f0.data(), f1.data());
    const std::string kept = data.substr(0, 64) + data.substr(100, 64);
    ref.unpackBursts(reinterpret_cast<const unsigned char*>(kept.data()), 2);
    ref.flush();
    EXPECT_TRUE(std::equal(f0.begin(), f0.end(), d.image()));
}

} // namespace
