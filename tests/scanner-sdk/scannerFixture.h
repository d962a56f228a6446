#pragma once
// A scanner connection in a temp working folder whose "caskor.ini" points the network transport
// at the simulated scanner (127.0.0.1, a free port); no USB and no serial ports are looked at.
// placeSimAt gives the simulator a made-up address instead (the transport's test seam maps it).
// Long waits run at a hundredth of their time; alerts are recorded, not shown.
#include "fakeScannerLink.h"

#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/netDevice.h"
#include "scanner-sdk/scannerInfo.h"
#include "scanner-sdk/sessionDesk.h"
#include "scanner-sdk/uidManager.h"
#include "sim/scanner/scannerSim.h"
#include "support/PumpUntil.h"
#include "support/SysLogCapture.h"
#include "support/TempDir.h"

#include "platform/appkit/alert.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vexil::test {

// A system information record: "SoF", the transfer kind and size, the scanner state.
inline std::string sysRecord(int32_t kind = 0, int32_t size = 0, int32_t state = 1, int32_t plate = 0)
{
    std::string r(512, '\0');
    auto* p = reinterpret_cast<unsigned char*>(&r[0]);
    SetInt32(p, 0, TAG_SoF);
    std::memcpy(p + sysinfo::PART_NUMBER, "CK11-130400-000000", 18);
    SetAt<int32_t>(p, sysinfo::RESOLUTION, 1);
    SetAt<int32_t>(p, sysinfo::STATE, state);
    SetAt<int32_t>(p, sysinfo::PLATE_SIZE, plate);
    SetInt32(p, 126, kind);
    SetInt32(p, 127, size);
    return r;
}

// The simulator closes the link and the connected scanner's transport sees it closed, while the
// watchdog (whose limit the test made long) still says connected. Call under ASSERT_NO_FATAL_FAILURE.
inline void closeLinkUnnoticed(sim::ScannerSim& sim)
{
    sim.closeTcp();
    ASSERT_TRUE(pumpUntil(
        [] {
            const auto net = Scanner.load()->Net();
            return net && !net->IsConnected();
        },
        5000));
    ASSERT_EQ(Scanner.load()->fGetStatus(), ssConnected);
}

class ScannerTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ::setenv("PLAT_USB_LOOP", file("no-usb.sock").c_str(), 1);
        ::setenv("PLAT_SERIAL_VIRTUAL", dir().c_str(), 1);
        SpecialPath = dir().wstring() + L"/";
        caskor::seam::setTimeScale(0.01);
        AllocScannerInfoList();
        ASSERT_TRUE(sim.startNetwork(simAddress));
    }
    void TearDown() override
    {
        scanner.reset();
        FreeScannerInfoList();
        InstallPipelineHooks({});
        OnImage = nullptr;
        OnCalibration = nullptr;
        OnQuerySession = nullptr;
        OnQuerySession2 = nullptr;
        caskor::seam::setTimeScale(1.0);
        caskor::seam::clearPeers();
        LockMissingCount = 0;
        MissingCount = 0;
        MissingInitvalue = 0;
        SpecialPath.clear();
        ::unsetenv("PLAT_USB_LOOP");
        ::unsetenv("PLAT_SERIAL_VIRTUAL");
        TempDirTest::TearDown();
    }
    // "caskor.ini" with the simulator's address and port, then the connection.
    void make(const std::string& connection = "MANUAL", const std::string& extra = "")
    {
        writeFile("caskor.ini", "[SCANNER]\nCONNECTION = " + connection + "\n" + extra +
                                    "\n[NETWORK]\nHOST = " + simAddress + "\nBROADCAST = " + simAddress + "\nPORT = " +
                                    std::to_string(hostPort ? hostPort : sim.port()) + "\n");
        scanner = std::make_unique<TDentalScanner>();
    }
    void feed(const std::string& unit)
    {
        scanner->OnRead(reinterpret_cast<const unsigned char*>(unit.data()), static_cast<int>(unit.size()));
    }
    // The SDK knows the simulator by address, a made-up one that nothing is ever sent to: the
    // transport's seam maps it to the simulator's port on 127.0.0.1. The SDK then listens at a free
    // port of its own, where the simulator sends to it, so that the sender of a datagram tells
    // the simulator (its port) from another peer on 127.0.0.1. Call before make().
    void placeSimAt(const std::string& address)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        if (fd >= 0)
            ::close(fd);
        ASSERT_TRUE(bound);
        hostPort = ntohs(a.sin_port);
        sim.setHostPort(hostPort);
        caskor::seam::mapPeer(address, sim.port());
        simAddress = address;
    }
    // Opens the manual one-to-one connection and waits for the greeting reply.
    void connect()
    {
        ASSERT_TRUE(scanner->OpenScanner(ctNone));
        ASSERT_TRUE(pumpUntil([&] { return scanner->fGetStatus() == ssConnected; }, 5000));
    }
    // System information requests the simulator received.
    int polls() const
    {
        int n = 0;
        for (const auto& p : sim.received())
            n += p.tag == TAG_SoF && GetInt32(p.bytes.data(), 126) == KIND_SYSINFO;
        return n;
    }
    // Values posted under key, in order.
    std::vector<int64_t> posted(const ScannerMsgRecorder& msgs, const std::string& key) const
    {
        std::vector<int64_t> v;
        for (const auto& m : msgs.all())
            if (m.first == key)
                v.push_back(m.second);
        return v;
    }

    plat::AlertScript alerts; // no alert window ever blocks a test
    // The simulator's address as the SDK knows it, and the SDK's own port when it is not the
    // simulator's (placeSimAt).
    std::string simAddress = "127.0.0.1";
    int hostPort = 0;
    sim::ScannerSim sim;
    std::unique_ptr<TDentalScanner> scanner;
};

} // namespace vexil::test
