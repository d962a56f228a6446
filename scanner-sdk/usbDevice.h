#pragma once
// USB transport of the scanner protocol: finds the scanner by vendor, product and serial
// number, follows its arrival and removal, writes packets to bulk pipe 1 and keeps one
// 512-byte read pending on pipe 2, whose completion feeds the packet parser. Everything runs
// on the run loop that was current when the device search started; no thread of its own.
#include "scanner-sdk/scannerLink.h"

#include <atomic>
#include <memory>
#include <string>

namespace plat {
class UsbDevice;
class UsbHost;
} // namespace plat

constexpr int SCANNER_USB_VENDOR = 0x0525;
constexpr int SCANNER_USB_PRODUCT = 0x1000;
extern const char* const SCANNER_USB_SERIAL; // "00000000051B"

class TUSBDevice {
public:
    explicit TUSBDevice(TScannerLink* link);
    ~TUSBDevice();
    TUSBDevice(const TUSBDevice&) = delete;
    TUSBDevice& operator=(const TUSBDevice&) = delete;

    bool DoOpen();
    void DoClose();
    EScannerStatus fGetStatus() const { return m_status.load(); }
    // Posts ScannerStatus on a change; a new status 0 first tells the scanner that the
    // workstation leaves.
    void fSetStatus(EScannerStatus status);

    // True when the bytes were handed to the device.
    bool SendBuffer(const void* data, int length);
    bool SendBuffer(int pipe, int length, const void* data);
    void SendSwSwithPatientID();
    void NotifyEndtoScanner();
    void OnUSBConnect();
    void OnUSBReadBufferEnd(int result, int length);
    void OnUSBDisconnect();
    void SetActive(bool active);
    int GetRegister(int reg);
    void SetRegister(int reg, int value);
    void CloseDevice();
    void OpenDevice() {}
    void Execute() {}

    // Starts following scanners on the current run loop; 0, or -1 when USB cannot be used.
    int USBStart();
    int startUSB() { return USBStart(); }
    void BulkTestDeviceAdded(const std::shared_ptr<plat::UsbDevice>& device);
    void BulkTestDeviceRemoved(const std::shared_ptr<plat::UsbDevice>& device);

    bool TakeGreetingFlag() { return m_greeting.exchange(false); }
    void SetGreetingFlag() { m_greeting = true; }
    bool IsActive() const { return m_active; }
    bool IsOpen() const { return m_open; }

private:
    void forgetInterfaces();
    void startRead();

    TScannerLink* m_link;
    std::atomic<EScannerStatus> m_status{ssNone};
    std::atomic<bool> m_greeting{true};
    bool m_active = false;
    unsigned char m_spare = 1;
    bool m_open = false;

    std::unique_ptr<plat::UsbHost> m_host;
    std::shared_ptr<plat::UsbDevice> m_dev;
    unsigned char m_greetBuf[512] = {};
    unsigned char m_swsBuf[512] = {};
    unsigned char m_readUnit[512] = {};
};

extern std::atomic<TUSBDevice*> USBDevice;
int USBStart();
