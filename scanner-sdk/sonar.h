#pragma once
// Reconnection after the watchdog declared a connection lost (TSonar): every 5 seconds for 50
// seconds the scanner is opened again (automatic: USB first, then the lost network host), on
// the reconnection thread.
#include <atomic>
#include <string>

class TDentalScanner;

class TSonar {
public:
    // Counts down from 50 while the scanner's status stays at waiting or below; true. Ends
    // early when the scanner object is being destroyed.
    bool ReConnectAfterTimeOut(TDentalScanner& scanner, const std::string& host);
    int Countdown() const { return m_countdown.load(); }

private:
    std::atomic<int> m_countdown{50};
};

// Made by the module (InitializeModules); null outside its life. The reconnection uses a
// TSonar of its own when it is null.
extern std::atomic<TSonar*> Sonar;
