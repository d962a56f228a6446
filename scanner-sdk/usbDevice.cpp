/*
 * Holds the USB connection to one scanner and passes its packets to the link. USBStart starts the
 * device matching, whose added callback opens, configures and claims the scanner; OnUSBConnect
 * then sends the greeting, starts reading and sends the patient packet. Each successful read
 * starts the next one, so reading continues until a read fails. m_open tells that a device is
 * held, m_active that the connection is in use, and sending and reading depend on the first.
 */
#include "scanner-sdk/usbDevice.h"

#include "scanner-sdk/scannerPacket.h"

#include "platform/iokit/usbHost.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

const char* const SCANNER_USB_SERIAL = "00000000051B";
std::atomic<TUSBDevice*> USBDevice{nullptr};

namespace {

// Diagnostic lines of the device search go to standard error: the host application may read
// standard output (the scanner application's study lines).
void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int USBStart()
{
    TUSBDevice* d = USBDevice.load();
    return d ? d->USBStart() : -1;
}

TUSBDevice::TUSBDevice(TScannerLink* link) : m_link(link)
{
    (void)m_spare;
}

TUSBDevice::~TUSBDevice()
{
    forgetInterfaces();
    // The matching callbacks capture this, so the host is released before the object is gone.
    m_host.reset();
    TUSBDevice* self = this;
    // Clears the global only if it still points to this object; another device registered since
    // then stays.
    USBDevice.compare_exchange_strong(self, nullptr);
}

int TUSBDevice::USBStart()
{
    m_host.reset(); // a new search re-runs the matching of devices present now
    std::string error;
    // Matched by vendor; the product is checked with the serial number below.
    plat::UsbMatch match;
    match.vendor = SCANNER_USB_VENDOR;
    m_host = plat::UsbHost::start(
        match, [this](const std::shared_ptr<plat::UsbDevice>& d) { BulkTestDeviceAdded(d); },
        [this](const std::shared_ptr<plat::UsbDevice>& d) { BulkTestDeviceRemoved(d); }, &error);
    if (!m_host) {
        print("USBStart: unable to follow USB devices (%s)\n", error.c_str());
        return -1;
    }
    return 0;
}

void TUSBDevice::BulkTestDeviceAdded(const std::shared_ptr<plat::UsbDevice>& device)
{
    std::string serial;
    // The serial number decides first: other devices are passed over silently, and only a matching
    // serial with the wrong vendor or product is reported.
    if (!device->serialString(serial) || serial != SCANNER_USB_SERIAL)
        return;
    if (device->vendorId() != SCANNER_USB_VENDOR || device->productId() != SCANNER_USB_PRODUCT) {
        print("Found unwanted device (vendor = %d, product = %d)\n", device->vendorId(), device->productId());
        return;
    }
    if (m_open) {
        print("Second scanner ignored while one is open\n");
        return;
    }
    int rc = device->open();
    if (rc != plat::kUsbOk) {
        print("Unable to open device: %08x\n", static_cast<unsigned>(rc));
        return;
    }
    rc = device->setFirstConfiguration();
    if (rc != plat::kUsbOk) {
        print("Unable to configure device: %08x\n", static_cast<unsigned>(rc));
        // From here on each failure closes the device again, so that it does not stay held.
        device->close();
        return;
    }
    rc = device->claimFirstInterface();
    if (rc != plat::kUsbOk) {
        print("Unable to open interface (%08x)\n", static_cast<unsigned>(rc));
        print("Unable to find interfaces on device: %08x\n", static_cast<unsigned>(rc));
        device->close();
        return;
    }
    // Device and flag are set before OnUSBConnect, since SendBuffer and startRead refuse to work
    // without them.
    m_dev = device;
    m_open = true;
    OnUSBConnect();
    if (!m_active)
        m_active = true;
}

void TUSBDevice::BulkTestDeviceRemoved(const std::shared_ptr<plat::UsbDevice>&)
{
    std::string serial;
    // The argument is not used: if the held scanner still answers with its serial number, the
    // removal concerned some other device.
    if (m_open && m_dev && m_dev->serialString(serial) && serial == SCANNER_USB_SERIAL)
        return; // another device went away
    dbgLog("USB Disconnected");
    if (m_link)
        m_link->fSetStatus(ssDisconnected);
    SetActive(false);
    m_open = false;
}

void TUSBDevice::forgetInterfaces()
{
    if (m_dev)
        m_dev->close();
    m_dev.reset();
    m_open = false;
}

void TUSBDevice::SetActive(bool active)
{
    if (active) {
        // Activation succeeds only with an open device, while deactivation also releases it, so a
        // later DoOpen has to search again.
        m_active = m_open;
        return;
    }
    m_active = false;
    forgetInterfaces();
}

void TUSBDevice::CloseDevice()
{
    if (m_open)
        forgetInterfaces();
}

bool TUSBDevice::DoOpen()
{
    if (!m_active) {
        USBStart();
        // The added callback sets m_active, so opening succeeds only if the scanner was found by
        // the time USBStart returned.
        if (!m_active)
            return false;
    }
    if (m_link)
        m_link->fSetConnectionType(ctUSB);
    // ssNone and ssDisconnected move up to ssWaiting; a status already at waiting or beyond is
    // kept.
    if (m_status > ssDisconnected)
        dbgLog("alread greeting in USB");
    else
        fSetStatus(ssWaiting);
    return m_active;
}

void TUSBDevice::DoClose()
{
    // The leave packet has to go out first, because SetActive(false) closes the device it travels
    // through.
    NotifyEndtoScanner();
    if (m_active)
        SetActive(false);
    if (m_status != ssDisconnected)
        fSetStatus(ssDisconnected);
}

void TUSBDevice::fSetStatus(EScannerStatus status)
{
    // An unchanged status posts no event and sends no packet.
    if (m_status.load() == status)
        return;
    if (status == ssNone)
        NotifyEndtoScanner();
    m_status = status;
    TEventMessenger(status, snNone, rsNone, rnNone);
}

bool TUSBDevice::SendBuffer(const void* data, int length)
{
    return SendBuffer(1, length, data);
}

bool TUSBDevice::SendBuffer(int pipe, int length, const void* data)
{
    // A negative length must stop here: the cast to size_t below would turn it into a huge one.
    if (!m_open || !m_dev || length <= 0 || !data)
        return false;
    return m_dev->writeBulk(pipe, data, size_t(length), nullptr) == plat::kUsbOk;
}

void TUSBDevice::SendSwSwithPatientID()
{
    // Zeroed, so without a link the packet is built with an empty patient text.
    char patient[65] = {};
    if (m_link)
        m_link->CopyPatient(patient);
    BuildPatientSwitch(m_swsBuf, patient, computername);
    SendBuffer(m_swsBuf, PACKET_SIZE);
}

void TUSBDevice::NotifyEndtoScanner()
{
    if (!m_active) {
        sleepMs(100);
        return;
    }
    // Reuses the greeting buffer: these four fields are overwritten and the others stay as the
    // greeting left them.
    SetInt32(m_greetBuf, 0, TAG_SoF);
    SetInt32(m_greetBuf, 2, PACKET_SIZE);
    SetInt32(m_greetBuf, 126, KIND_LEAVE);
    SetInt32(m_greetBuf, 127, 0);
    SendBuffer(m_greetBuf, PACKET_SIZE);
}

void TUSBDevice::OnUSBConnect()
{
    dbgLog("USB Connected");
    m_greeting = true;
    if (m_link)
        m_link->PrepareGreeting(m_greetBuf);
    SendBuffer(m_greetBuf, PACKET_SIZE);
    dbgLog("send USB greeting packet");
    // Reading starts before the pause, so the reply to the greeting finds a read pending. The
    // pause also holds up the device callback this runs in.
    startRead();
    sleepMs(300);
    if (m_link) {
        m_link->ResetParser();
        m_link->fSetConnectionType(ctUSB);
    }
    SendSwSwithPatientID();
}

void TUSBDevice::startRead()
{
    if (!m_open || !m_dev)
        return;
    m_dev->readBulk(2, m_readUnit, PACKET_SIZE,
                    [this](int result, size_t bytes) { OnUSBReadBufferEnd(result, static_cast<int>(bytes)); });
}

void TUSBDevice::OnUSBReadBufferEnd(int result, int length)
{
    // Only a whole unit is parsed: an aborted read carries nothing.
    if (result == plat::kUsbOk && length == PACKET_SIZE && m_link)
        m_link->OnRead(m_readUnit, PACKET_SIZE);
    // The next read reuses m_readUnit, so it starts only after OnRead has returned. A short but
    // successful read is skipped and reading goes on; a failed one ends the chain until the next
    // connect.
    if (result == plat::kUsbOk)
        startRead();
}

void TUSBDevice::OnUSBDisconnect()
{
    dbgLog("USB Disconnected");
    if (m_link)
        m_link->fSetStatus(ssDisconnected);
}

int TUSBDevice::GetRegister(int reg)
{
    if (!m_open || !m_dev)
        return -1;
    int32_t value = 0;
    // Anything but a full 4 bytes counts as an error. The -1 returned then looks the same as a
    // register holding 0xFFFFFFFF.
    if (m_dev->controlIn(static_cast<uint8_t>(reg), 0, 0, &value, 4) != 4) {
        dbgLog("GetRegister error");
        return -1;
    }
    return value;
}

void TUSBDevice::SetRegister(int reg, int value)
{
    if (!m_open || !m_dev)
        return;
    const uint32_t v = static_cast<uint32_t>(value);
    // The value travels in two 16-bit halves, low half first, with no data stage: 0x12345678 goes
    // out as 0x5678 and 0x1234.
    if (m_dev->controlOut(static_cast<uint8_t>(reg), static_cast<uint16_t>(v & 0xFFFF),
                          static_cast<uint16_t>(v >> 16), nullptr, 0) < 0)
        dbgLog("SetRegister error");
}
