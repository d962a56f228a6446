/*
 * Builds a ScannerSdk function table whose entries record calls and return values that a test has
 * set. The functions capture nothing and share one FakeSdkState, reached through fakeSdk().
 * makeFakeSdk() clears that state, so a test sets its values after the controller has been created
 * and before the event that makes the controller read them.
 */
#pragma once
// A scanner SDK table of our own for the application's tests: it records the calls and hands out
// the image a test gives it.
#include "scanner-app/scannerSdk.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ribbex::test {

struct FakeSdkState {
    std::vector<std::string> calls;
    std::wstring folder;
    int width = 0;
    int height = 0;
    std::vector<uint16_t> image;
    std::vector<int> requested;
    bool requestFails = false; // RequestImageFromList answers false (and still records the call)
    int status = 0;
    int connectionType = 0;
    int progress = 0;
    int resolution = 0;
    int ipSize = 0;
    int scanners = 1;
    std::string partNumber = "CK11-130400-000000";
    // Keyed by the number passed to GetUID; a key that no test has set reads as 0.
    std::map<int, int64_t> uids;
    std::string patient;
    // The image index; empty: RequestImageList answers nothing.
    std::vector<unsigned char> index;
    int indexRequests = 0;
};

inline FakeSdkState& fakeSdk()
{
    static FakeSdkState state;
    return state;
}

// Kept at namespace scope because the table holds its address after makeFakeSdk() has returned.
inline const double kFakeVersion = 2.5;

inline ScannerSdk makeFakeSdk()
{
    // Assigned in place, so references taken earlier stay valid but see the cleared values.
    fakeSdk() = FakeSdkState{};
    ScannerSdk s;
    s.OpenScannerSDK = [](const wchar_t* folder) {
        fakeSdk().calls.push_back("OpenScannerSDK");
        fakeSdk().folder = folder;
        return true;
    };
    s.CloseScannerSDK = [] { fakeSdk().calls.push_back("CloseScannerSDK"); };
    s.OpenScanner = [] {
        fakeSdk().calls.push_back("OpenScanner");
        return true;
    };
    s.CloseScanner = [] { fakeSdk().calls.push_back("CloseScanner"); };
    s.SetRFIDListening = [](bool on) { fakeSdk().calls.push_back(on ? "SetRFIDListening(1)" : "SetRFIDListening(0)"); };
    s.GetImageSize = [](int* w, int* h) {
        *w = fakeSdk().width;
        *h = fakeSdk().height;
    };
    // The pointer leads into the vector, so a later setFakeImage() can make it invalid.
    s.GetImageBuffer = []() -> uint16_t* { return fakeSdk().image.empty() ? nullptr : fakeSdk().image.data(); };
    s.RequestImageFromList = [](int index) {
        fakeSdk().requested.push_back(index);
        return !fakeSdk().requestFails;
    };
    s.GetScannerStatus = [] { return int32_t(fakeSdk().status); };
    s.GetScannerConnectionType = [] { return int32_t(fakeSdk().connectionType); };
    s.GetProgress = [] { return fakeSdk().progress; };
    s.GetResolution = [] { return fakeSdk().resolution; };
    s.GetIPSize = [] { return fakeSdk().ipSize; };
    s.GetScannerPN = [](char* text, int size) {
        // With no buffer the answer is the room needed including the end zero: 19 for the default
        // number of 18 characters.
        const std::string& pn = fakeSdk().partNumber;
        if (!text || size <= 0)
            return int(pn.size()) + 1;
        // At most size - 1 characters are copied, and the returned length leaves out the end zero;
        // a 32-byte buffer thus gives 31 at most.
        const size_t n = std::min(pn.size(), size_t(size) - 1);
        std::memcpy(text, pn.data(), n);
        text[n] = '\0';
        return int(n);
    };
    s.RequestScannerList = [](int* count) -> void* {
        *count = fakeSdk().scanners;
        return nullptr;
    };
    s.RequestImageList = []() -> unsigned char* {
        // Counted even when the answer is null.
        ++fakeSdk().indexRequests;
        return fakeSdk().index.empty() ? nullptr : fakeSdk().index.data();
    };
    s.GetUID = [](int32_t which) { return fakeSdk().uids[which]; };
    s.SetPatientID = [](const char* text, int length) {
        fakeSdk().patient.assign(text, size_t(length));
        return true;
    };
    s.ShowCalibrationDialog = [](bool) {
        fakeSdk().calls.push_back("ShowCalibrationDialog");
        return true;
    };
    s.ShowScannerControlDialog = [](bool) { fakeSdk().calls.push_back("ShowScannerControlDialog"); };
    s.SetAutoContrast = [](bool on) { fakeSdk().calls.push_back(on ? "SetAutoContrast(1)" : "SetAutoContrast(0)"); };
    s.versionNumber = &kFakeVersion;
    s.versionString = "fake-sdk 2.5";
    return s;
}

// A plate image: a smooth ramp with some texture, w x h.
inline void setFakeImage(int w, int h)
{
    auto& f = fakeSdk();
    f.width = w;
    f.height = h;
    f.image.resize(static_cast<size_t>(w) * h);
    // The pixel at x = 3, y = 2 is 2000 + 120 + 50 + 6 = 2176. At 160 x 200 the values stay below
    // 13432, inside 16 bits; a much larger image would wrap around.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.image[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(2000 + x * 40 + y * 25 + (x * y) % 97);
}

} // namespace ribbex::test
