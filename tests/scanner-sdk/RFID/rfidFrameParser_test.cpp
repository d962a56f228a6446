#include "scanner-sdk/RFID/rfidFrameParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

const std::string kFrame = hex({0xAA, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF});
const std::string kFrame2 = hex({0xAA, 0x08, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0xFF});
const std::string kReply = hex({0xAA, 0x04, 0x00, 0xFF});

// Feeds packets; a frame makes the parser expect the mute reply, as the module's mute does.
std::vector<int64_t> feed(TRFIDFrameParser& p, const std::vector<std::string>& packets)
{
    std::vector<int64_t> ids;
    for (const auto& packet : packets)
        p.Receive(reinterpret_cast<const unsigned char*>(packet.data()), packet.size(),
                  [&](const unsigned char id[8]) {
                      ids.push_back(RFIDValue(id));
                      p.ExpectReply();
                  });
    return ids;
}

TEST(RFIDFrameParser, FramesAmongIdleBytesRepliesAndNoise)
{
    struct Case {
        const char* what;
        std::vector<std::string> packets;
        std::vector<int64_t> ids;
        int pending;
    } cases[] = {
        {"one frame", {kFrame}, {0x0102030405060708LL}, 0},
        {"split 5 + 6", {kFrame.substr(0, 5), kFrame.substr(5)}, {0x0102030405060708LL}, 0},
        {"10 bytes wait", {kFrame.substr(0, 10)}, {}, 10},
        {"idle bytes first", {"**" + kFrame}, {0x0102030405060708LL}, 0},
        {"a lone idle packet changes nothing", {"*"}, {}, 0},
        {"noise up to FF is skipped", {hex({0x11, 0x22, 0xFF}) + kFrame}, {0x0102030405060708LL}, 0},
        {"the mute reply before the next frame is skipped",
         {kFrame, kReply + kFrame2},
         {0x0102030405060708LL, 0x1020304050607080LL},
         0},
        {"big-endian value with the top bit set",
         {hex({0xAA, 0x08, 0xFF, 0xFE, 0, 0, 0, 0, 0, 1, 0xFF})},
         {int64_t(0xFFFE000000000001ULL)},
         0},
    };
    for (const auto& c : cases) {
        TRFIDFrameParser p;
        EXPECT_EQ(feed(p, c.packets), c.ids) << c.what;
        EXPECT_EQ(p.Pending(), c.pending) << c.what;
    }
}

TEST(RFIDFrameParser, AFloodLargerThanTheQueueLosesNoFrame)
{
    // Noise without FF drains in pieces; a frame behind 5000 bytes of it is still found, and
    // the queue never runs past its end.
    TRFIDFrameParser p;
    std::string flood(5000, '\x33');
    flood += '\xFF';
    const auto ids = feed(p, {flood + kFrame, kReply});
    EXPECT_EQ(ids, std::vector<int64_t>{0x0102030405060708LL});
    EXPECT_LE(p.readQueue_stop, TRFIDFrameParser::QUEUE_SIZE);

    // Pending bytes creep towards the end over many packets and are moved to the front.
    TRFIDFrameParser q;
    std::vector<std::string> packets;
    for (int i = 0; i < 400; ++i)
        packets.push_back(kFrame.substr(0, 6) + kFrame.substr(6) + "***");
    const auto many = feed(q, packets);
    EXPECT_EQ(many.size(), 200u); // every second frame is taken for the mute reply it waits for
    EXPECT_LE(q.readQueue_stop, TRFIDFrameParser::QUEUE_SIZE);
}

} // namespace
