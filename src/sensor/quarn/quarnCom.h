#pragma once
// Link to the cephalometric flat panel over TCP: text commands answered by one line of an identifier
// and key/value tokens, binary frame downloads and the raw firmware upload. Operations return library
// result codes (1 = success).
//
// On a thread whose stop is requested (see stopRequest.h) pauses end at once, and an exchange cut
// while the panel's answer is due closes the connection: the rest of that answer would otherwise be
// read as the reply to the next command. Firmware operations are never cut.
#include <atomic>
#include <mutex>
#include <string>

#include "tcp/tcpClient.h"
#include "utils/textMsg.h"

namespace imgt {
template <typename T>
class ImageT2;
struct Size;
} // namespace imgt

namespace vexil::sensor::quarn {

// Timeouts and retry counts of the link, copied by the link when it is built.
class QuarnTimeoutConfig {
public:
    virtual ~QuarnTimeoutConfig() = default;
    // Sets all five to 0.
    virtual QuarnTimeoutConfig& initialize();

    int msgRecvTimeoutMs = 0;   // total time for one text reply
    int frameRecvTimeoutMs = 0; // idle time while frame header or pixel bytes are due
    int msgRetryCount = 0;      // extra attempts of a command; default extra attempts of a connect
    int frameRetryCount = 0;    // extra receive attempts for frame header and pixels
    int msgRetryDelayMs = 0;    // pause after each command or connect attempt
};

// The five values from [QUARN] of the main configuration.
class QuarnTimeoutConfigIni : public QuarnTimeoutConfig {
public:
    QuarnTimeoutConfig& initialize() override;
};

// One reply line: identifier, optional value, then key:value or key=value tokens.
class QuarnMsg : public vexil::utils::TextMsg {
public:
    QuarnMsg();
};

// The panel's "sensorstatus"; 0, 1 and 6 may come without a frame count, 5 and 6 mean the exposure
// enable line is low.
using DevState = int;

class QuarnCom : public vexil::tcp::TcpClient {
public:
    explicit QuarnCom(const QuarnTimeoutConfig& timeouts);
    ~QuarnCom() override;

    // retries < 0: msgRetryCount. Host, port and retries are kept for reconnect().
    short connect(const char* host, int port, int retries);
    short connect(const vexil::tcp::Url& url, int retries);
    short reconnect();
    short disconnect();

    // "init sq=<sq>"; the panel does not answer it.
    short initSensor(int sq);
    short enquireSensorStatus(DevState& state, int& framesCaptured);
    short sendInfoXrayIsDone();
    // Temperatures in degrees Celsius; either pointer may be null.
    short enquireDevInfo(std::string& serial, std::string& swVersion, double* bootTempC, double* currentTempC);
    short enquirePanelSize(imgt::Size& size);

    // Downloads frame frameNo into image, whose view must cover its whole buffer. idleMs follows the
    // time the transfer has been stalled, for readers on other threads. Bad arguments throw
    // VhException; only whole frames are supported (offset 0, pixelCnt = the image's area). A transfer
    // that fails after the request went out closes the link (706 for the next exchange).
    short downloadFrame(int frameNo, imgt::ImageT2<unsigned short>& image, std::atomic<int>& idleMs);
    short downloadFrame(int frameNo, int offset, int pixelCnt, imgt::ImageT2<unsigned short>& image,
                        std::atomic<int>& idleMs);

    // Firmware upload: announce, send the bytes (chunk by chunk), then wait for the flash report.
    // From an accepted announcement until the report (or the next connect or disconnect) every other
    // exchange is refused with 101: a command would land inside the firmware bytes.
    short initFirmwareUpgrade(int size);
    short sendBulkData(const char* data, int size);
    short verifyFirmwareUpgrade(int& errorCode, int& msTime);
    bool isFirmwareUpgradeRunning() const { return m_upgrading; }

    // One command/reply exchange; callers hold the link mutex. Negative timeoutMs, retries or delayMs
    // take the configured defaults. Retries follow a reply that does not parse; a reply that does not
    // come within timeoutMs (or breaks off) closes the link and ends the exchange at once (706 for the
    // next one).
    short sendMsg_(const std::string& cmd, QuarnMsg& reply, int maxReplyBytes, int timeoutMs, int retries,
                   int delayMs);
    // "W" and "H": 0; -1 width, -2 height missing, unreadable or not positive, -3 a side above 4096.
    static int parseImgSize(const QuarnMsg& msg, imgt::Size& size);

    const QuarnTimeoutConfig& timeouts() const { return m_timeouts; }
    // Takes effect from the next exchange or connect; waits for one in progress.
    void setTimeouts(const QuarnTimeoutConfig& timeouts);

private:
    short connect_(const char* host, int port, int retries);
    short exchange_(const std::string& cmd, QuarnMsg& reply, int maxReplyBytes, int timeoutMs, int retries,
                    int delayMs, bool stoppable);
    bool refuseWhileUpgrading_(const char* what) const;
    // Until a "\n" arrived, maxBytes are held or totalMs passed.
    vexil::tcp::Err receiveLine_(std::string& rx, int maxBytes, int totalMs, bool stoppable, bool& cut);
    // Until n bytes arrived or the link was idle for idleMs; got counts what arrived.
    vexil::tcp::Err receiveBytes_(char* buf, int n, int& got, int idleMs, bool& cut);
    short dropCutExchange_(const char* what);
    // A failed or refused frame answer leaves its unread bytes (up to a whole frame) in the stream:
    // the link is closed so that the next exchange reconnects instead of reading them as its reply.
    short dropFailedTransfer_(int frameNo, short rc);

    std::string m_host;
    int m_port = 0;
    int m_connectRetries = 0;
    QuarnTimeoutConfig m_timeouts;
    std::mutex m_linkMutex;
    std::atomic<bool> m_upgrading{false};
};

} // namespace vexil::sensor::quarn
