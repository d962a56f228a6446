#pragma once
// Command link to the panoramic/cephalometric X-ray unit: CR LF terminated text commands answered
// with "Ready.", challenge login and lock, status, metadata, enquiries and the unit log download.
#include <mutex>
#include <string>

#include "tcp/tcpClient.h"
#include "xray/orvex/sessionInfo.h"
#include "xray/xrayIF.h"

namespace vexil {
class LogBase;
class ModuleVer;
} // namespace vexil

namespace vexil::xray::orvex {

class ImagingConfig;

// Calibration mode of "cali": 2 to 5.
using ProgMode = int;
// PC-communication mode of "comm": 1 = switched off at the unit; -1 = not read.
using ComMode = int;

namespace msg {
std::string makeGatsCmd(PcState state);
std::string makePwrCmd(int head, bool on);
} // namespace msg

class OrvexCom : public vexil::tcp::TcpClient {
public:
    OrvexCom();
    ~OrvexCom() override;

    void setLogger(LogBase* log);
    LogBase* logger() const { return m_log; }
    void setRetryCnt(int n) { m_retryCnt = n; }
    int getRetryCnt() const { return m_retryCnt; }
    void setReplyTime(int ms) { m_replyTime = ms; }
    int getReplyTime() const { return m_replyTime; }

    short connect(const vexil::tcp::Url& url, int retries);
    short connect(const std::string& host, int port, int retries);
    short disconnect();

    // Login (challenge and digest, with traffic logging suspended) and lock ("zrxl").
    short reserve(const std::string& password);
    short unreserve();
    short getAndTellStatus(PcState pcState, XrayState& xrayState, int& error);
    short getMetadata(SessionInfo& info);
    short setPatientId(const std::string& nameHex, const std::string& idHex);
    short setExposure(bool enable);
    // Throws VhException "Unexpected progMode: %d." for a mode outside 2..5.
    short setProgMode(ProgMode mode, int value);
    short setCalibrationConf(const std::string& text);
    short sendStr(const std::string& text);

    static std::string getPatiCommand(const std::string& nameHex, const std::string& idHex);
    static std::string encryptStringToAsciiHex(const std::string& text, int offset);

    // Enquiries.
    short getComMode(ComMode& mode);
    // which: 1 panoramic side only, 11 cephalometric side only, 0 both.
    short getSensorType(SensorType& pan, SensorType& ceph, SensorType which);
    // Throws VhException "Invalid head: %d." for a head other than 1 or 2.
    short getZyrexInfo(int head, int& firmware, std::string& serial);
    short setSensorPower(int head, bool on);
    short getQuarnIp(vexil::tcp::Url& url);
    short activateQuarn(vexil::tcp::Url& url);
    short getImagingConfig(ImagingConfig& config);
    short getOrvexSwVersion(ModuleVer& version);
    short setVexilVersion(const std::string& version);
    // Bounded by [LOGFILE] OrvexLogMaxSizeKB (and a chunk count); 408 beyond.
    short getOrvexLog(std::string& out);

    // Exchange: send cmd, await expected within timeMs, up to retries + 1 times. echo false keeps
    // the command and the reply out of every log line (secrets, patient data).
    vexil::tcp::Err sendUntilReply_(const std::string& cmd, const std::string& expected, std::string& rx,
                                    int retries, int timeMs, bool echo = true);
    vexil::tcp::Err sendUntilReady_(const std::string& cmd, std::string& rx, int retries, int timeMs,
                                    bool echo = true);
    vexil::tcp::Err sendRetrying_(const std::string& cmd, int retries);
    vexil::tcp::Err enquireData_(const std::string& cmd, const std::string& key, std::string& value, int retries,
                                 int timeMs);

private:
    short login_(const std::string& password);
    short getZyrexInfo_(int head, int& firmware, std::string& serial);
    short quarnIp_(const char* cmd, int timeMs, vexil::tcp::Url& url);

    LogBase* m_log;
    int m_retryCnt;
    int m_replyTime;
    std::mutex m_mutex;
};

} // namespace vexil::xray::orvex
