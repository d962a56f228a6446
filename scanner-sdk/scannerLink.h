#pragma once
// What the transports need of the scanner connection (TDentalScanner), and the module's
// receive callbacks that the network transport calls.
#include "scanner-sdk/sdkResources.h"

#include <atomic>
#include <cstdint>
#include <string>

class TScannerLink {
public:
    virtual ~TScannerLink() = default;

    // The packet parser; every transport hands it 512-byte units.
    virtual void OnRead(const unsigned char* packet, int length) = 0;
    // The connection's status setter (it forwards to the transport of its type).
    virtual void fSetStatus(EScannerStatus status) = 0;
    virtual EConnectionType fGetConnectionType() const = 0;
    virtual void fSetConnectionType(EConnectionType type) = 0;
    virtual void fSetProgress(int progress) = 0;
    // Parsing off and no transfer running (a USB greeting starts afresh).
    virtual void ResetParser() = 0;
    // Address of a network scanner whose connection was lost; "" when none.
    virtual std::string LostHost() const = 0;
    virtual ERFIDStatus RFIDReaderStatus() const = 0;
    // Reserves (mode 1) or releases (-1, 0) a plate tag for this workstation, unicast to host
    // when it is not empty (the plate-tag list's broadcastSingle).
    virtual void BroadcastSingle(int64_t tag, int mode, const std::string& host) = 0;
    // The current patient ID (64 bytes, not always terminated).
    virtual void CopyPatient(char out[64]) const = 0;
    // Writes the greeting fields into the system information record (MakeGreeting), makes the
    // record the parser's target and copies it to packet.
    virtual void PrepareGreeting(unsigned char packet[512]) = 0;
};

struct TPacketRawImage;
struct TPacketCalibration;

// Receive callbacks; body is the UDP packet from byte 4 (508 bytes), address the sender's.
using TOnImage = void (*)(TPacketRawImage*);
using TOnCalibration = void (*)(TPacketCalibration*);
using TOnQuerySession = void (*)(int32_t tag, const char* address, const unsigned char* body);
using TOnQuerySession2 = int (*)(int32_t tag, const char* address, const unsigned char* body);
using TOnDemoNumber = void (*)(int number);
using TOnSonar = void (*)(int32_t tag, const char* address, const unsigned char* body);

extern std::atomic<TOnImage> OnImage;
extern std::atomic<TOnCalibration> OnCalibration;
extern std::atomic<TOnQuerySession> OnQuerySession;
extern std::atomic<TOnQuerySession2> OnQuerySession2;
extern std::atomic<TOnDemoNumber> OnDemoNumber;
extern std::atomic<TOnSonar> OnSonar;

// The module's own receive functions, which the transports install where a callback is
// missing (the connection's module sets them).
struct TReceiveFunctions {
    TOnImage image = nullptr;
    TOnCalibration calibration = nullptr;
    TOnQuerySession query = nullptr;
    TOnQuerySession2 query2 = nullptr;
    TOnSonar sonar = nullptr;
};
extern TReceiveFunctions ModuleReceiveFunctions;

// OnSonar, OnQuerySession and OnQuerySession2, each only when missing.
void InstallMissingSessionCallbacks();
// OnImage and OnCalibration from the module's functions.
void InstallImageCallbacks();
