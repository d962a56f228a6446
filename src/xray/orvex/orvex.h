#pragma once
// One panoramic/cephalometric X-ray unit as the library sees it: its address from the workstation's
// configuration file, the lock, the last answers of the unit, its metadata in capture files and
// its own log saved beside the process log.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "core/version.h"
#include "imgt/rect.h"
#include "tcp/tcpClient.h"
#include "xray/orvex/imagingConfig.h"
#include "xray/orvex/orvexCom.h"
#include "xray/orvex/sessionInfo.h"
#include "xray/xrayIF.h"

namespace rwini {
template <typename T>
class IniTyped;
}

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::xray::orvex {

// Appends the unit's log text to "Orvex.log" (or [LOGFILE] OrvexLogPath), one append at a time.
class OrvexLogFileAppender : public vexil::LogListener {
public:
    void logContent(const char* data, int length) override;
    // 1, or 212 when the file cannot be opened.
    static short append(const std::string& text);
};

class Orvex : public XrayIF {
public:
    enum LinkState { ST_OFFLINE = 101, ST_CONNECTING = 102, ST_CONNECTED = 103, ST_DISCONNECTING = 104 };
    static constexpr const char* CONFIG_FILE = "OrvexEthernetConfig.txt";

    Orvex();
    ~Orvex() override;
    Orvex(const Orvex&) = delete;
    Orvex& operator=(const Orvex&) = delete;

    // Configuration lines hold the unit password: none of them is ever logged.
    static short getConfig(vexil::tcp::Url& unit, vexil::tcp::Url& sensor, std::string& password, LogBase* log);
    static bool analyzeConfigLine(const std::vector<std::string>& tokens, std::string& name, vexil::tcp::Url& unit,
                                  vexil::tcp::Url& sensor, std::string& password);

    void setOrvexUrl(const vexil::tcp::Url& url) { m_url = url; }
    const vexil::tcp::Url& getOrvexUrl() const { return m_url; }
    void setPassword(const std::string& password) { m_password = password; }
    void setSaveLogOnDisconnect(bool save) { m_saveLog = save; }
    bool getSaveLogOnDisconnect() const { return m_saveLog; }

    short connect(const vexil::tcp::Url& url);
    short connect();
    short disconnect();
    short reserve();
    short unreserve();
    bool isReserved() const { return m_reserved; }
    XrayState getState() override;
    bool getConnected() const;

    short askComMode(ComMode* out);
    ComMode getComMode() const { return m_comMode; }
    short askSwVersion(ModuleVer* out);
    const ModuleVer& getSwVersion() const { return m_swVer; }
    void setSwVersion(const ModuleVer& v) { m_swVer = v; }
    short askSensorTypePan(SensorType* out);
    short askSensorTypeCeph(SensorType* out);
    short askSensorTypeBoth();
    SensorType getSensorTypePan() const { return m_panType; }
    SensorType getSensorTypeCeph() const { return m_cephType; }
    short askImagingConfig();
    ImagingConfig getImagingConfig() const { return m_imagingConfig; }
    short askSensorUrl(vexil::tcp::Url* out);
    short activateQuarn(vexil::tcp::Url* out);
    vexil::tcp::Url getSensorUrl() const { return m_sensorUrl; }
    short askMetadata(SessionInfo* out);
    const SessionInfo& getMetadata() const { return m_metadata; }
    short getAndTellStatus(PcState pcState, XrayState& xrayState, int& error);
    short setPatientId(const std::string& nameHex, const std::string& idHex);
    short setCalibrationConf(const std::string& text);
    short setExposure(bool enable);
    short setSensorPower(int head, bool on);
    short sendStr(const std::string& text);
    short setProgMode(ProgMode mode, int value);
    short updDevInfo();
    virtual short askAndSaveOrvexLog();
    virtual short writeMetadata(rwini::IniTyped<char>& ini) const;
    virtual short readMetadata(const rwini::IniTyped<char>& ini);
    std::shared_ptr<vexil::LogListener> makeLogFileListener() const;

    void setLogger(LogBase* log);
    int removeSocket() { return m_com.removeSocket(); }
    void setConnectedSocket(int socket, const vexil::tcp::Url& url) { m_com.setConnectedSocket(socket, url); }

    static std::string getPatiCommand(const std::string& nameHex, const std::string& idHex)
    {
        return OrvexCom::getPatiCommand(nameHex, idHex);
    }
    static std::string encryptStringToAsciiHex(const std::string& text, int offset)
    {
        return OrvexCom::encryptStringToAsciiHex(text, offset);
    }

    // The command link, for tests and tools that tune retries and reply time.
    OrvexCom& com() { return m_com; }

private:
    short askSensorType_(SensorType which, SensorType* out);

    // Written by the capture thread (status polls) and by the host thread (connect, disconnect,
    // cancel), read by both.
    std::atomic<XrayState> m_state;
    vexil::tcp::Url m_url;
    vexil::tcp::Url m_sensorUrl;
    SensorType m_panType;
    SensorType m_cephType;
    bool m_reserved;
    bool m_saveLog;
    std::string m_password;
    ComMode m_comMode;
    OrvexCom m_com;
    ProgMode m_progMode;
    ModuleVer m_swVer;
    ImagingConfig m_imagingConfig;
    SessionInfo m_metadata;
    LogBase* m_log;
};

// Logs and sleeps 500 ms between closing one connection to the unit and opening the next.
void orvexTcpStackMagicHelpDelay();

// Crop region of a ceph image from the exposed area the unit reports in mm (its left-right sense).
imgt::Rect transfromCephAreaToRoi(const imgt::Rect& areaMm, const imgt::ImageT2<unsigned short>& image, LogBase* log);

} // namespace vexil::xray::orvex
