#pragma once
// A scanner connection in a temp working folder whose "caskor.ini" points the network transport
// at the simulated scanner (127.0.0.1, a free port); no USB and no serial ports are looked at.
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
                                    std::to_string(sim.port()) + "\n");
        scanner = std::make_unique<TDentalScanner>();
    }
    void feed(const std::string& unit)
    {
        scanner->OnRead(reinterpret_cast<const unsigned char*>(unit.data()), static_cast<int>(unit.size()));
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
    // The simulator's address (ScannerElsewhereTest moves it).
    std::string simAddress = "127.0.0.1";
    sim::ScannerSim sim;
    std::unique_ptr<TDentalScanner> scanner;
};

// The simulated scanner on 127.0.0.2, for the two cases that cannot be played on 127.0.0.1: a lost
// scanner is sought again only when its address is not 127.0.0.1 (the transport's "no peer"
// value), and two scanners are told apart by their addresses, all at the one scanner port.
class ScannerElsewhereTest : public ScannerTest {
protected:
    ScannerElsewhereTest() { simAddress = "127.0.0.2"; }
};

} // namespace vexil::test
