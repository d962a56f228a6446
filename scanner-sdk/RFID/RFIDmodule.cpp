/*
 * Follows the reader's adapter through serial port events and turns received bytes into
 * identifiers for the list in pUIDMan. openReader makes a port current and enables it; incoming
 * data goes through m_parser, whose callback mutes the tag and then reports it. serialPort is the
 * port that commands are written to, while cur_port is set only after a successful open and stands
 * for the reader announced to the list. pUIDMan may be null, so it is loaded and tested at each
 * use.
 */
#include "scanner-sdk/RFID/RFIDmodule.h"

#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/uidManager.h"

#include "platform/foundation/runLoop.h"

#include <algorithm>
#include <mutex>

namespace {

bool isReader(const plat::SerialPortPtr& port)
{
    int vendor = 0, product = 0;
    return port && port->usbVendorProduct(vendor, product) && vendor == RFID_USB_VENDOR &&
           product == RFID_USB_PRODUCT;
}

std::string names(const std::vector<plat::SerialPortPtr>& ports)
{
    std::string s;
    for (const auto& p : ports)
        s += (s.empty() ? "" : ", ") + p->path();
    return "(" + s + ")";
}

} // namespace

RFIDmodule* RFIDmodule::sharedRFIDmodule()
{
    static std::once_flag once;
    static RFIDmodule* instance = nullptr;
    std::call_once(once, [] { instance = new RFIDmodule; }); // lives for the process
    return instance;
}

const std::vector<int>& RFIDmodule::availableBaudRates()
{
    static const std::vector<int> rates = {300, 1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600, 115200, 230400};
    return rates;
}

// The module's state is the main thread's: work from elsewhere is posted there.
RFIDmodule::RFIDmodule()
{
    auto& manager = plat::SerialPortManager::shared();
    manager.addObserver(plat::SerialPortManager::Event::Connected,
                        [this](const std::vector<plat::SerialPortPtr>& p) { serialPortsWereConnected(p); });
    manager.addObserver(plat::SerialPortManager::Event::Disconnected,
                        [this](const std::vector<plat::SerialPortPtr>& p) { serialPortsWereDisconnected(p); });
    // The observers tell only of later changes, so a reader that is already plugged in is looked
    // for once here.
    plat::RunLoop::runOnMain([this] { CheckRFID(); });
}

// Without a port the bytes are dropped and the result is still true, so callers cannot use it to
// tell whether a reader is present.
bool RFIDmodule::Write(const void* data, size_t size)
{
    if (serialPort)
        serialPort->sendData(data, size);
    return true;
}

void RFIDmodule::Enable()
{
    static const unsigned char cmd[] = {0xAA, 0x01, 0x00, 0xFF};
    Write(cmd, sizeof cmd);
    Reset();
}

void RFIDmodule::Disable()
{
    static const unsigned char cmd[] = {0xAA, 0x00, 0x00, 0xFF};
    Reset();
    Write(cmd, sizeof cmd);
}

void RFIDmodule::Reset()
{
    static const unsigned char cmd[] = {0xAA, 0x05, 0x00, 0xFF};
    Write(cmd, sizeof cmd);
}

void RFIDmodule::Mute(const unsigned char* id)
{
    unsigned char cmd[12] = {0xAA, 0x04, 0x08};
    std::copy(id, id + 8, cmd + 3);
    cmd[11] = 0xFF;
    Write(cmd, sizeof cmd);
    // This runs inside the parser's callback, after the tag frame has left the queue, so the flag
    // applies to the bytes behind that frame.
    m_parser.ExpectReply();
}

void RFIDmodule::openReader(const plat::SerialPortPtr& port)
{
    if (serialPort && serialPort != port) {
        serialPort->close();
        serialPort->setDelegate(nullptr);
    }
    // Set before the open because Enable writes through serialPort. If the open fails, cur_port
    // keeps its value and the list is not told of a connection.
    serialPort = port;
    port->setDelegate(this);
    dbgLog("RFID reader %s", port->path().c_str());
    dbgLog("RFID reader name %s", port->name().c_str());
    port->setStopBits(1);
    port->setParity(plat::SerialPort::Parity::None);
    if (!port->open()) {
        dbgLog("RFID reader %s cannot be opened", port->path().c_str());
        return;
    }
    Enable();
    if (TUIDManager* uids = pUIDMan.load())
        uids->SetRFIDReaderConnection(rsConnected);
    cur_port = port;
}

void RFIDmodule::CheckRFID()
{
    for (const auto& port : plat::SerialPortManager::shared().availablePorts())
        if (isReader(port))
            openReader(port);
}

void RFIDmodule::ReportReader()
{
    plat::RunLoop::runOnMain([this] {
        TUIDManager* uids = pUIDMan.load();
        if (uids && cur_port && cur_port->isOpen())
            uids->SetRFIDReaderConnection(rsConnected);
    });
}

void RFIDmodule::serialPortsWereConnected(const std::vector<plat::SerialPortPtr>& ports)
{
    TUIDManager* uids = pUIDMan.load();
    // While the list already shows a reader, a second one is not opened.
    if (!uids || uids->GetRFIDReaderConnection() == rsConnected)
        return;
    dbgLog("Ports were connected: %s", names(ports).c_str());
    for (const auto& port : ports)
        if (isReader(port))
            openReader(port);
}

void RFIDmodule::serialPortsWereDisconnected(const std::vector<plat::SerialPortPtr>& ports)
{
    dbgLog("Ports were disconnected: %s", names(ports).c_str());
    TUIDManager* uids = pUIDMan.load();
    if (uids && cur_port && std::find(ports.begin(), ports.end(), cur_port) != ports.end()) {
        uids->SetRFIDReaderConnection(rsDisconnected);
        cur_port.reset();
    }
}

void RFIDmodule::serialPortWasRemovedFromSystem(plat::SerialPort& port)
{
    // Ports are compared by address, so the removal of a port that is no longer held changes
    // nothing.
    if (serialPort.get() != &port)
        return;
    serialPort->close();
    serialPort->setDelegate(nullptr);
    serialPort.reset();
}

void RFIDmodule::serialPortDidEncounterError(plat::SerialPort& port, const std::string& error)
{
    dbgLog("Serial port %s encountered an error: %s", port.path().c_str(), error.c_str());
}

void RFIDmodule::serialPortDidReceiveData(plat::SerialPort&, const unsigned char* data, size_t size)
{
    m_parser.Receive(data, size, [this](const unsigned char id[8]) {
        Mute(id);
        report(id);
    });
}

void RFIDmodule::report(const unsigned char id[8])
{
    const int64_t value = RFIDValue(id);
    const int64_t now = caskor::seam::clockSeconds();
    // The same tag is passed on again only after 2 seconds. RFIDRead is not moved by a skipped
    // read: reads at seconds 100, 101 and 102 are reported at 100 and 102. A different tag passes
    // at once.
    if (value == oldRFID && now - RFIDRead < 2)
        return;
    if (TUIDManager* uids = pUIDMan.load())
        uids->addRFID(value);
    oldRFID = value;
    RFIDRead = now;
}
