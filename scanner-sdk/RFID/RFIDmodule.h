#pragma once
// The RFID plate reader on its USB serial adapter (vendor 0x0403, product 0x6001): finds it among
// the serial ports, opens it at 115200 baud, enables it, parses its tag frames, mutes each tag
// read, hands every new identifier to the plate-tag list (pUIDMan) and follows the adapter's
// arrival and removal. One process-wide instance; everything runs on the main thread.
#include "scanner-sdk/RFID/rfidFrameParser.h"

#include "platform/serial/serialPort.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int RFID_USB_VENDOR = 1027;   // 0x0403
constexpr int RFID_USB_PRODUCT = 24577; // 0x6001

class RFIDmodule : public plat::SerialPortDelegate {
public:
    // The one instance, made on first use (its creation looks for a reader already plugged in).
    static RFIDmodule* sharedRFIDmodule();
    RFIDmodule* init() { return this; }

    // The reader's commands on the current port.
    void Enable();
    void Disable();
    void Reset();
    // AA 04 08, the 8 identifier bytes as received, FF; its reply is skipped.
    void Mute(const unsigned char* id);
    bool Write(const void* data, size_t size);

    // Opens the reader among the available ports (the last matching one stays open).
    void CheckRFID();
    // A new plate-tag list learns the state of a reader that is open already.
    void ReportReader();

    void serialPortsWereConnected(const std::vector<plat::SerialPortPtr>& ports);
    void serialPortsWereDisconnected(const std::vector<plat::SerialPortPtr>& ports);

    void serialPortDidReceiveData(plat::SerialPort& port, const unsigned char* data, size_t size) override;
    void serialPortWasRemovedFromSystem(plat::SerialPort& port) override;
    void serialPortDidEncounterError(plat::SerialPort& port, const std::string& error) override;

    static const std::vector<int>& availableBaudRates();

    // Test access.
    plat::SerialPortPtr CurrentPort() const { return cur_port; }
    int64_t LastReported() const { return oldRFID; }

private:
    RFIDmodule();
    void openReader(const plat::SerialPortPtr& port);
    void report(const unsigned char id[8]);

    TRFIDFrameParser m_parser;
    int64_t oldRFID = 0;
    int64_t RFIDRead = 0;
    plat::SerialPortPtr cur_port;
    plat::SerialPortPtr serialPort;
};
