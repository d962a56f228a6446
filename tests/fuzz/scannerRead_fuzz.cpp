// The scanner connection's packet parser (TDentalScanner::OnRead) on a stream of 512-byte packets from
// outside: system information records, transfer announcements of every kind and their data, and the
// hand-over of a completed transfer (image, system information, scratch record, index list,
// calibration data). The image goes through a check on to the SDK's own receiver; the calibration
// receiver is a stand-in (the received calibration has a target of its own).
//
// The connection allocates its receive and sending buffers (100 MB each) and the SDK its pipeline
// images at their largest sizes: the process holds more than the default limit before the first input.
// fuzz-options: -rss_limit_mb=1024
//
// Input: the packets, 512 bytes each (the last one may be shorter).
#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/scannerInfo.h"
#include "scanner-sdk/sdkResources.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzzFile.h"

namespace {

// The image as the connection hands it over, checked, then on to the SDK's own receiver (raw tag,
// calibration folder; no pipeline is installed).
void checkImage(TPacketRawImage* image)
{
    if (!image || image->width() != IMAGE_WIDTH || image->height() < 1 || image->height() > RAW_BUFFER_LINES)
        __builtin_trap();
    // The pixels handed over lie inside the raw buffer: reading the last line must be possible.
    volatile uint16_t last = image->pixels[size_t(image->height()) * IMAGE_WIDTH - 1];
    (void)last;
    ReceiveImage(image);
}

void checkCalibration(TPacketCalibration* data)
{
    if (!data)
        __builtin_trap();
}

// A UDP port on loopback that nothing listens on: whatever the connection sends goes there.
int unusedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        __builtin_trap();
    ::close(fd);
    return ntohs(a.sin_port);
}

TDentalScanner& scanner()
{
    static std::unique_ptr<TDentalScanner> s = [] {
        // The working folder's "caskor.ini" keeps every address on loopback; no USB, no serial ports.
        const std::string dir = fuzz::folder();
        fuzz::writeFile("caskor.ini", "[SCANNER]\nCONNECTION = MANUAL\nSKIPCHECKCALIBRATION = 1\n[NETWORK]\n"
                                      "HOST = 127.0.0.1\nBROADCAST = 127.0.0.1\nPORT = " +
                                          std::to_string(unusedLoopbackPort()) + "\n");
        ::setenv("PLAT_USB_LOOP", (dir + "/no-usb.sock").c_str(), 1);
        ::setenv("PLAT_SERIAL_VIRTUAL", dir.c_str(), 1);
        SpecialPath = std::wstring(dir.begin(), dir.end()) + L"/";
        caskor::seam::setTimeScale(0.001);
        AllocScannerInfoList();
        auto made = std::make_unique<TDentalScanner>();
        // The receivers the connection installs.
        ModuleReceiveFunctions.image = checkImage;
        ModuleReceiveFunctions.calibration = checkCalibration;
        OnImage = checkImage;
        OnCalibration = checkCalibration;
        made->fSetConnectionType(ct1to1);
        made->fSetStatus(ssConnected);
        return made;
    }();
    return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TDentalScanner& s = scanner();
    for (size_t at = 0; at < size; at += PACKET_SIZE) {
        const size_t n = size - at < size_t(PACKET_SIZE) ? size - at : size_t(PACKET_SIZE);
        s.OnRead(data + at, static_cast<int>(n));
    }
    if (s.fGetProgress() < 0 || s.fGetProgress() > 1000)
        __builtin_trap();
    // A transfer left open by this input is replaced by one of a single packet of no known kind, which one
    // packet completes: the next input starts without an open transfer.
    unsigned char unit[PACKET_SIZE] = {};
    SetInt32(unit, 0, TAG_SoF);
    SetInt32(unit, 126, 0x7F);
    SetInt32(unit, 127, 1);
    s.OnRead(unit, PACKET_SIZE);
    SetInt32(unit, 0, 0);
    s.OnRead(unit, PACKET_SIZE);
    return 0;
}
