// A host's path through the shared library as the scanner application takes it: load it, bind the
// exported functions by name, open the SDK and the simulated scanner, read a plate tag from the
// simulated RFID reader, scan a plate and fetch the final image.
#include "sim/rfid/rfidSim.h"
#include "sim/scanner/scannerSim.h"
#include "support/PlatTestEnv.h"
#include "support/PumpUntil.h"
#include "support/TempDir.h"

#include "platform/appkit/alert.h"
#include "platform/foundation/notificationCenter.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

using vexil::test::pumpUntil;

template <class F>
F bind(void* library, const char* name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

class SdkEndToEndTest : public vexil::test::TempDirTest {};

TEST_F(SdkEndToEndTest, HostScansAPlateAndFetchesTheFinalImage)
{
    void* sdk = dlopen(CASKOR_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sdk, nullptr) << dlerror();
    const auto openSdk = bind<bool (*)(const wchar_t*)>(sdk, "OpenScannerSDK");
    const auto closeSdk = bind<void (*)()>(sdk, "CloseScannerSDK");
    const auto setListening = bind<void (*)(bool)>(sdk, "SetRFIDListening");
    const auto openScanner = bind<bool (*)()>(sdk, "OpenScanner");
    const auto closeScanner = bind<void (*)()>(sdk, "CloseScanner");
    const auto status = bind<int32_t (*)()>(sdk, "GetScannerStatus");
    const auto getUid = bind<int64_t (*)(int32_t)>(sdk, "GetUID");
    const auto readerStatus = bind<int32_t (*)()>(sdk, "GetRFIDReaderStatus");
    const auto requestImage = bind<bool (*)(int)>(sdk, "RequestImageFromList");
    const auto imageSize = bind<void (*)(int*, int*)>(sdk, "GetImageSize");
    const auto imageBuffer = bind<uint16_t* (*)()>(sdk, "GetImageBuffer");
    ASSERT_TRUE(openSdk && closeSdk && setListening && openScanner && closeScanner && status && getUid &&
                readerStatus && requestImage && imageSize && imageBuffer);

    sim::ScannerSim scanner;
    ASSERT_TRUE(scanner.startNetwork("127.0.0.1"));
    scanner.setPlateImage(672); // an HD scan of the smallest plate
    sim::RfidReaderSim reader;
    ASSERT_TRUE(reader.plug(dir().string()));
    ::setenv("PLAT_SERIAL_VIRTUAL", dir().c_str(), 1);
    ::setenv("PLAT_USB_LOOP", file("no-usb.sock").c_str(), 1);
    vexil::test::writeFile(file("caskor.ini"),
                           "[SCANNER]\nCONNECTION = MANUAL\n[NETWORK]\nHOST = 127.0.0.1\nBROADCAST = 127.0.0.1\nPORT = " +
                               std::to_string(scanner.port()) + "\n");
    plat::AlertScript alerts; // the calibration check's message about the simulator's small file
    std::atomic<int> finalImages{0};
    const auto token = plat::NotificationCenter::defaultCenter().addObserver(
        "vodovaRA-msg", [&](const std::string&, const plat::UserInfo& info) {
            auto it = info.find("ScannerNotify");
            if (it != info.end() && std::holds_alternative<int64_t>(it->second) && std::get<int64_t>(it->second) == 3)
                ++finalImages;
        });

    ASSERT_TRUE(openSdk(dir().wstring().c_str()));
    setListening(true);
    ASSERT_TRUE(openScanner());
    ASSERT_TRUE(pumpUntil([&] { return status() == 3; }, 5000));

    ASSERT_TRUE(pumpUntil([&] { return readerStatus() == 2; }, 5000));
    reader.presentTag(0x0102030405060708ull);
    EXPECT_TRUE(pumpUntil([&] { return getUid(1) == 0x0102030405060708ll; }, 5000));

    // A host that cannot observe the notifications polls (here every 5 ms, on a thread of its own): it sees
    // "transferring" (4) from the transfer's start until the image can be fetched, so that its first read
    // after the status is back at 3 does not wait for the image run (which the status covered). A 4 that
    // ends without an image (another transfer) is passed over.
    using Clock = std::chrono::steady_clock;
    const auto msBetween = [](Clock::time_point a, Clock::time_point b) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
    };
    std::atomic<bool> requested{false};
    std::atomic<long> transferringMs{-1};
    std::atomic<long> readMs{-1};
    std::atomic<bool> stopPolling{false};
    std::thread host([&] {
        Clock::time_point from{};
        bool seen = false;
        while (!stopPolling) {
            const int32_t st = status();
            if (st == 4 && !seen && requested) {
                seen = true;
                from = Clock::now();
            } else if (st == 3 && seen) {
                const auto t0 = Clock::now();
                int w = 0, h = 0;
                imageSize(&w, &h);
                if (w > 0 && h > 0) {
                    transferringMs = msBetween(from, t0);
                    readMs = msBetween(t0, Clock::now());
                    return;
                }
                seen = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    requested = true;
    ASSERT_TRUE(requestImage(0));
    const bool fetched = pumpUntil([&] { return finalImages > 0 && readMs >= 0; }, 20000);
    stopPolling = true;
    host.join();
    ASSERT_TRUE(fetched) << "status 4, then 3 with the image, seen by the polling host";
    EXPECT_LT(readMs.load(), transferringMs.load()) << "the read after the transfer waited for the image run";
    int width = 0, height = 0;
    imageSize(&width, &height);
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    const uint16_t* pixels = imageBuffer();
    ASSERT_NE(pixels, nullptr);
    int64_t sum = 0;
    for (int64_t i = 0; i < int64_t(width) * height; ++i)
        sum += pixels[i];
    EXPECT_GT(sum, 0);

    closeScanner();
    closeSdk();
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    ::unsetenv("PLAT_SERIAL_VIRTUAL");
    ::unsetenv("PLAT_USB_LOOP");
    // The library stays loaded: the process's run loops may still hold its posted work.
}

} // namespace
