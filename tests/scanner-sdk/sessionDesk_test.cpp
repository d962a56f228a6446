#include "scanner-sdk/sessionDesk.h"

#include "scannerFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

using sim::ScannerSim;
using vexil::test::ScannerMsgRecorder;
using vexil::test::ScannerTest;
using vexil::test::SysLogCapture;
using vexil::test::pumpUntil;

Session_Info query(const char* address, int64_t tag, int32_t packetTag = 0)
{
    Session_Info i;
    i.address = ParseIPAddress(address);
    i.tag = tag;
    i.packetTag = packetTag;
    return i;
}

// The answer to a request made inside the image run: -1 none made, else 0 or 1.
std::atomic<int> gRunRequest{-1};
void requestInImageRun()
{
    if (TDentalScanner* s = Scanner.load())
        gRunRequest = s->DownloadData(KIND_IMAGE, 1) ? 1 : 0;
}

// Image requests a simulator received (a greeting, a copy of the last record, has no length).
int imageRequests(const ScannerSim& scanner)
{
    int n = 0;
    for (const auto& p : scanner.received())
        n += p.tag == TAG_SoF && GetInt32(p.bytes.data(), 2) == PACKET_SIZE &&
             GetInt32(p.bytes.data(), 126) == KIND_IMAGE;
    return n;
}

TEST(SessionQueue, QueriesAreKeptPerScannerAndReservationsPerTag)
{
    tCircularQueue2<Session_Info> queries(CompareSessionInfo, Session_InfoToString);
    EXPECT_EQ(queries.indexOf(query("10.0.0.1", 1)), -1);
    EXPECT_TRUE(queries.insert(query("10.0.0.1", 1)));
    EXPECT_TRUE(queries.insert(query("10.0.0.2", 7)));
    EXPECT_TRUE(queries.insert(query("10.0.0.1", 2))); // the same scanner asks again: newer tag
    ASSERT_EQ(queries.count(), 2);
    EXPECT_EQ(queries.head().tag, 2);
    EXPECT_EQ(queries.indexOf(query("10.0.0.1", 2)), 0);
    EXPECT_EQ(queries.indexOf(query("10.0.0.1", 1)), -1); // position needs address and tag
    EXPECT_EQ(queries.indexOf(query("10.0.0.2", 7)), 1);
    queries.dropHead();
    EXPECT_EQ(queries.indexOf(query("10.0.0.2", 7)), 0);

    tCircularQueue2<Session_Info> extras(CompareSessionInfo2, Session_InfoToString);
    extras.insert(query("10.0.0.1", 1, TAG_RsS));
    extras.insert(query("10.0.0.1", 2, TAG_RsS));
    extras.insert(query("10.0.0.1", 1, TAG_UpS)); // the same reservation again keeps its place
    ASSERT_EQ(extras.count(), 2);
    EXPECT_EQ(extras.items()[0].packetTag, TAG_RsS);

    // 256 slots hold 255 items, across the wrap of the indices.
    tCircularQueue2<Session_Info> full(CompareSessionInfo, Session_InfoToString);
    for (uint32_t i = 0; i < 300; ++i) {
        Session_Info s;
        s.address = i + 1;
        if (full.count() == 255)
            full.dropHead();
        ASSERT_TRUE(full.insert(s)) << i;
    }
    EXPECT_EQ(full.count(), 255);
    Session_Info extra;
    extra.address = 9999;
    EXPECT_FALSE(full.insert(extra));
    EXPECT_EQ(full.head().address, 46u);
}

TEST(SessionQueue, AddressesAndTagTexts)
{
    struct Case {
        const char* text;
        tIPAddress address;
        const char* back;
    } cases[] = {{"127.0.0.2", 0x0200007Fu, "127.0.0.2"},
                 {"192.168.000.010", 0x0A00A8C0u, "192.168.0.10"},
                 {"1.2.3", 0, "0.0.0.0"},
                 {"256.1.1.1", 0, "0.0.0.0"},
                 {"1.2.3.4x", 0, "0.0.0.0"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ParseIPAddress(c.text), c.address) << c.text;
        EXPECT_EQ(IPAddressText(ParseIPAddress(c.text)), c.back) << c.text;
    }
    EXPECT_EQ(tRFID::getString(0x0102030405060708LL), "0102030405060708");
    EXPECT_EQ(tRFID::getString(-1), "FFFFFFFFFFFFFFFF");
}

TEST(TagList, KeepsOrderDropsTheOldestWhenFull)
{
    tStaticList<long long> list;
    EXPECT_TRUE(list.add(5));
    EXPECT_FALSE(list.add(5));
    for (long long v = 100; v < 100 + 255; ++v)
        list.add(v);
    EXPECT_EQ(list.count(), 256);
    list.add(7); // the 257th: the oldest (5) goes
    EXPECT_EQ(list.count(), 256);
    EXPECT_EQ(list.indexOf(5), -1);
    EXPECT_EQ(list.at(0), 100);
    EXPECT_EQ(list.at(255), 7);
    EXPECT_TRUE(list.remove(101));
    EXPECT_EQ(list.at(1), 102);
}

TEST(TagList, TagsAreKeptOnlyWhileListening)
{
    TUIDManager uids(nullptr);
    ScannerMsgRecorder msgs;
    uids.addRFID(0x42);
    EXPECT_EQ(uids.LastTag(), 0);
    EXPECT_EQ(uids.TagCount(), 0);
    uids.SetListening(true);
    uids.addRFID(0x42);
    EXPECT_EQ(uids.LastTag(), 0x42);
    EXPECT_TRUE(uids.HasTag(0x42));
    uids.removeRFID(0x42, false);
    EXPECT_FALSE(uids.HasTag(0x42));
    uids.SetRFIDReaderConnection(rsConnected);
    uids.SetRFIDReaderConnection(rsConnected);
    const auto all = msgs.all();
    ASSERT_EQ(all.size(), 3u); // two tags read, one state change
    EXPECT_EQ(all[0], (std::pair<std::string, int64_t>{"RFIDNotify", snTagged}));
    EXPECT_EQ(all[1], (std::pair<std::string, int64_t>{"RFIDNotify", snTagged}));
    EXPECT_EQ(all[2], (std::pair<std::string, int64_t>{"RFIDStatus", rsConnected}));
}

// A UDP packet from 127.0.0.1 to the SDK's server port.
void sendFromLoopback(int port, int32_t tag, int64_t plate)
{
    unsigned char p[512] = {};
    SetInt32(p, 0, tag);
    SetAt<int64_t>(p, 4, plate);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::sendto(fd, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

TEST_F(ScannerTest, ReservationsAreCollectedOnlyWhileTransferring)
{
    make("AUTO");
    scanner->fSetConnectionType(ctNtoN);
    TSessionDesk* desk = scanner->Desk();
    unsigned char body[508] = {};
    SetAt<int64_t>(body, 0, 0x77);
    scanner->fSetStatus(ssConnected);
    EXPECT_EQ(ReceiveQuerySession2(TAG_RsS, "127.0.0.9", body), ssConnected);
    EXPECT_TRUE(desk->ExtraList().empty());
    scanner->fSetStatus(ssTransferring);
    ReceiveQuerySession2(TAG_RsS, "127.0.0.9", body);
    ReceiveQuerySession2(TAG_UpS, "127.0.0.9", body);
    ReceiveQuerySession2(TAG_QuS, "127.0.0.9", body);
    const auto extras = desk->ExtraList();
    ASSERT_EQ(extras.size(), 1u); // same sender and tag: one item
    EXPECT_EQ(extras[0].address, ParseIPAddress("127.0.0.9"));
    EXPECT_EQ(extras[0].tag, 0x77);
}

TEST_F(ScannerTest, TagsReadInNToNModeAreReservedForThisWorkstation)
{
    sim.setAutoQuery(false);
    make("AUTO");
    scanner->fSetConnectionType(ctNtoN);
    TUIDManager* uids = scanner->UIDs();
    uids->addRFID(0x31); // not listening: no reservation
    uids->SetListening(true);
    uids->addRFID(0x32);
    ASSERT_TRUE(sim.waitFor(ScannerSim::UDP, TAG_RsS, 1, 2000));
    const auto got = sim.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(GetAt<int64_t>(got[0].bytes.data(), 4), 0x32);
    uids->removeRFID(0x32, true);
    ASSERT_TRUE(sim.waitFor(ScannerSim::UDP, TAG_UpS, 1, 2000));
    EXPECT_FALSE(uids->HasTag(0x32));
}

// Scanner A (the simulator, known by a made-up address) holds the session; scanner B (a second
// simulator listening on 127.0.0.1 at the scanner port) asks meanwhile, gets "SuS", and gets the
// session when A's ends after its image. A reservation collected during the transfer goes to A first.
// A request made inside the image run could reach neither A (its session ends) nor rightly B: it
// answers false and nothing is sent.
TEST_F(ScannerTest, QueuedScannerIsServedWhenTheSessionEndsAfterAnImage)
{
    sim.setPlateTag(0xA);
    ASSERT_NO_FATAL_FAILURE(placeSimAt("192.0.2.10"));
    ScannerSim b;
    ASSERT_TRUE(b.startTcp("127.0.0.1", hostPort));
    b.setRecordText(sysinfo::NICKNAME, 24, "scannerB");
    make("AUTO");
    ASSERT_TRUE(scanner->OpenScanner(ctNtoN));
    EXPECT_EQ(scanner->fGetConnectionType(), ctNtoN);
    ASSERT_TRUE(pumpUntil([&] { return scanner->fGetStatus() == ssConnected; }, 5000));
    ASSERT_TRUE(pumpUntil([&] { return scanner->Desk()->QueryList().size() == 1u; }, 3000));
    EXPECT_EQ(scanner->GetScannerUID(), 0xA);
    sim.setAutoQuery(false); // A records the reservation forwarded to it, and asks no more

    SysLogCapture log;
    sendFromLoopback(hostPort, TAG_QuS, 0xB);
    ASSERT_TRUE(b.waitFor(ScannerSim::TCP, TAG_SuS, 1, 3000));
    ASSERT_EQ(scanner->Desk()->QueryList().size(), 2u);
    EXPECT_TRUE(log.contains("ReplyQuery    result is not 0"));

    scanner->Desk()->SaveExtreaInfo(query("127.0.0.9", 0x99, TAG_RsS));
    gRunRequest = -1;
    TPipelineHooks hooks;
    hooks.Run = requestInImageRun;
    InstallPipelineHooks(hooks);
    ASSERT_TRUE(scanner->DownloadData(KIND_IMAGE, 0));
    ASSERT_TRUE(pumpUntil([&] { return sim.count(ScannerSim::TCP, TAG_SoS) == 1; }, 5000));
    // The collected reservation went to A, with the other workstation's address.
    ASSERT_TRUE(sim.waitFor(ScannerSim::UDP, TAG_RsS, 1, 1000));
    for (const auto& p : sim.received()) {
        if (p.tag == TAG_RsS && p.carrier == ScannerSim::UDP) {
            EXPECT_EQ(GetAt<int64_t>(p.bytes.data(), 4), 0x99);
            EXPECT_EQ(GetAt<uint32_t>(p.bytes.data(), 12), ParseIPAddress("127.0.0.9"));
        }
    }
    EXPECT_TRUE(scanner->Desk()->ExtraList().empty());

    // B is served: its session, its greeting answered, the desk's current tag.
    ASSERT_TRUE(pumpUntil([&] { return b.count(ScannerSim::TCP, TAG_SoF) >= 1; }, 6000));
    ASSERT_TRUE(pumpUntil([&] { return scanner->GetScannerUID() == 0xB && scanner->fGetStatus() == ssConnected; }, 5000));
    EXPECT_EQ(b.tcpAccepted(), 2);
    const auto queue = scanner->Desk()->QueryList();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].tag, 0xB);
    EXPECT_EQ(gRunRequest, 0);
    EXPECT_EQ(imageRequests(sim), 1);
    EXPECT_EQ(imageRequests(b), 0);
}

} // namespace
