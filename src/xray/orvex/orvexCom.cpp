#include "xray/orvex/orvexCom.h"

#include "core/VhException.h"
#include "core/errcode.h"
#include "core/logBase.h"
#include "core/version.h"
#include "core/vexiliniClass.h"
#include "utils/strings.h"
#include "utils/textMsg.h"
#include "utils/utils.h"
#include "xray/orvex/dossierEncoding.h"
#include "xray/orvex/imagingConfig.h"
#include "xray/orvex/orvexBinMsg.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace vexil::xray::orvex {

using vexil::tcp::Err;
using vexil::tcp::Url;

#define OLOG(sev, ...) m_log->print(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)
#define OLOGC(sev, cat, ...) m_log->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::cat, __VA_ARGS__)

namespace {

const char* const READY = "Ready.\r\n";
const char* const HIDDEN = "(not shown)";
constexpr int RX_MAX = 999;
constexpr int METADATA_MAX = 100000;
constexpr int PLOG_MAX_CHUNKS = 10000;
// The whole goodbye ("exit" answered "bye") on a live link.
constexpr int GOODBYE_MS = 1000;

const ini::IniItemSec<int> WAIT_FOR_BOOT{"CAPTURE", "WaitForOrvexBootSec", 0};
const ini::IniItemSec<int> QUARN_SENSOR_PORT{"QUARN", "sensorPort", 5000};
const ini::IniItemSec<bool> QUARN_OLD_IP_METHOD{"QUARN", "oldIpGetMethodEnabled", false};

short xr(Err e, short fallback) { return vexil::utils::tcpErrToVexilXray(e, fallback); }

bool contains(const std::string& s, const char* t) { return s.find(t) != std::string::npos; }
bool beginsWith(const std::string& s, const char* t) { return s.compare(0, std::strlen(t), t) == 0; }

std::string txt(const std::string& s) { return vexil::tcp::msgToTxt(s); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Clears traffic-log options for a scope and restores the ones that were set.
class SuspendTrafficLog {
public:
    SuspendTrafficLog(vexil::tcp::TcpClient& c, int bits) : m_c(c), m_saved(c.getLogOptions() & bits)
    {
        m_c.resetLogOption(bits);
    }
    ~SuspendTrafficLog() { m_c.setLogOptions(m_saved); }
    SuspendTrafficLog(const SuspendTrafficLog&) = delete;
    SuspendTrafficLog& operator=(const SuspendTrafficLog&) = delete;

private:
    vexil::tcp::TcpClient& m_c;
    int m_saved;
};

// Hex form of received data while the binary metadata comes in.
class BinaryLogActive {
public:
    explicit BinaryLogActive(vexil::tcp::TcpClient& c) : m_c(c) { m_c.setLogOptions(vexil::tcp::LOG_HEX); }
    ~BinaryLogActive() { m_c.resetLogOption(vexil::tcp::LOG_HEX); }
    BinaryLogActive(const BinaryLogActive&) = delete;
    BinaryLogActive& operator=(const BinaryLogActive&) = delete;

private:
    vexil::tcp::TcpClient& m_c;
};

} // namespace

namespace msg {
std::string makeGatsCmd(PcState state) { return "gats " + std::to_string(state) + "\r\n"; }
std::string makePwrCmd(int head, bool on)
{
    return "dpwr " + std::to_string(head) + (on ? " 1" : " 0") + "\r\n";
}
} // namespace msg

OrvexCom::OrvexCom() : m_log(LogGlobal::get()), m_retryCnt(0), m_replyTime(0) { TcpClient::setLogger(m_log); }

OrvexCom::~OrvexCom() = default;

void OrvexCom::setLogger(LogBase* log)
{
    m_log = log ? log : LogGlobal::get();
    TcpClient::setLogger(m_log);
}

// ---- exchanges

Err OrvexCom::sendUntilReply_(const std::string& cmd, const std::string& expected, std::string& rx, int retries,
                              int timeMs, bool echo)
{
    rx.clear();
    const std::string shown = echo ? txt(cmd) : HIDDEN;
    Err err = vexil::tcp::OK;
    for (int i = 0; i <= retries; ++i) {
        const Err se = send(cmd);
        if (se == vexil::tcp::UNAVAILABLE || se == vexil::tcp::TIMEOUT || se == vexil::tcp::SEND_ERROR)
            OLOG(LS_NOTE, "Send[%d] of cmd: %s failed", i, shown.c_str());
        err = receiveReplyUntilTime(rx, RX_MAX, timeMs, expected, vexil::tcp::STOP_WHEN_FULL);
        if (err == vexil::tcp::OK)
            return err;
        if (err == vexil::tcp::TIMEOUT) {
            // A late answer would be read as the reply to the next command, and a unit that stopped
            // answering must not hold the caller for every retry: the link closes, the next use
            // connects afresh.
            OLOG(LS_WARN, "No reply to cmd: %s within %dms, rx: %s. Closing the link.", shown.c_str(), timeMs,
                 echo ? txt(rx).c_str() : HIDDEN);
            TcpClient::disconnect();
            return err;
        }
        switch (err) {
        case vexil::tcp::DISCONNECTED:
        case vexil::tcp::BUFFER_FULL:
        case vexil::tcp::ABORTED_BY_CLOSE:
        case vexil::tcp::ABORTED_BY_ERROR:
        case vexil::tcp::ABORTED_BY_UNEXPECTED:
        case vexil::tcp::IS_OFFLINE:
            OLOG(LS_NOTE, "Receive[%d] of cmd: %s aborted, tcpErr: %s.", i, shown.c_str(), vexil::tcp::toStr(err));
            return err;
        default: OLOG(LS_NOTE, "Receive[%d] of cmd: %s tcpErr: %s.", i, shown.c_str(), vexil::tcp::toStr(err));
        }
    }
    OLOG(LS_WARN, "Failed to issue cmd: %s within %dms, retries: %d, rx: %s, tcperr: %s.", shown.c_str(), timeMs,
         retries, echo ? txt(rx).c_str() : HIDDEN, vexil::tcp::toStr(err));
    return err;
}

Err OrvexCom::sendUntilReady_(const std::string& cmd, std::string& rx, int retries, int timeMs, bool echo)
{
    return sendUntilReply_(cmd, READY, rx, retries, timeMs, echo);
}

Err OrvexCom::sendRetrying_(const std::string& cmd, int retries)
{
    Err err = vexil::tcp::OK;
    for (int i = 0; i <= retries; ++i) {
        err = send(cmd);
        if (err == vexil::tcp::OK)
            return err;
    }
    OLOG(LS_ERR, "Err: %d/%s to send '%s', retries full.", static_cast<int>(err), vexil::tcp::toStr(err),
         txt(cmd).c_str());
    return err;
}

Err OrvexCom::enquireData_(const std::string& cmd, const std::string& key, std::string& value, int retries,
                           int timeMs)
{
    value.clear();
    std::string rx;
    const Err err = sendUntilReady_(cmd, rx, retries, timeMs);
    if (err != vexil::tcp::OK)
        return err;
    const size_t k = rx.find(key);
    if (k == std::string::npos)
        return vexil::tcp::NO_SUCH_REPLY;
    const size_t start = k + key.size();
    const size_t end = rx.find_first_of("\r\n", start);
    if (end == std::string::npos)
        return vexil::tcp::NO_SUCH_REPLY;
    value = rx.substr(start, end - start);
    return vexil::tcp::OK;
}

// ---- connection

short OrvexCom::connect(const Url& url, int retries) { return connect(url.host(), url.port(), retries); }

short OrvexCom::connect(const std::string& host, int port, int retries)
{
    const Err e = TcpClient::connect(host.c_str(), port, retries);
    return xr(e, VEXIL_XRAY_CONNECT_ERROR);
}

short OrvexCom::disconnect()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The goodbye goes only over a live link, and gets one short wait.
    if (isConnected() && !isClosing()) {
        std::string rx;
        const Err e = sendUntilReply_("exit\r\n", "bye\r\n", rx, 0, std::min(m_replyTime, GOODBYE_MS));
        if (e != vexil::tcp::OK)
            OLOG(LS_ERR,
                 "Failed to send 'exit' to orvex to make a clean disconnect. tcpErr: %s. Now disconnecting anyway.",
                 vexil::tcp::toStr(e));
    }
    if (isOffline()) {
        OLOG(LS_INFO, "Orvex disconnected.");
        return VEXIL_OK;
    }
    const Err d = TcpClient::disconnect();
    if (d != vexil::tcp::OK) {
        OLOG(LS_ERR, "Failed to disconned from orvex, tcpErr: %s.", vexil::tcp::toStr(d));
        return xr(d, VEXIL_XRAY_DISCONNECT_ERROR);
    }
    OLOG(LS_INFO, "Orvex disconnected by pc.");
    return VEXIL_OK;
}

// ---- login and lock

short OrvexCom::login_(const std::string& password)
{
    // The challenge and the digest would allow an offline password search: none of it is logged.
    SuspendTrafficLog quiet(*this, vexil::tcp::LOG_SEND_DATA | vexil::tcp::LOG_RECV_DATA | vexil::tcp::LOG_HEX);
    std::string rx;
    Err e = sendUntilReady_("\r\n", rx, 5, 1000, false);
    if (e != vexil::tcp::OK) {
        OLOG(LS_ERR, "Failed to communicate with orvex, rx: %s, tcpErr: %s.", HIDDEN, vexil::tcp::toStr(e));
        return xr(e, VEXIL_XRAY_COMM_START_ERROR);
    }
    if (!beginsWith(rx, "auth:"))
        return VEXIL_OK;
    if (password.empty()) {
        OLOG(LS_ERR, "Authentication required, and no password specified.");
        return VEXIL_INCORRECT_PASSWORD;
    }
    std::string upper = password;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string text = rx.substr(5, 32) + upper;
    unsigned char digest[16];
    vexil::utils::MD5Calc(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()),
                          digest);
    char hex[33] = {0};
    vexil::utils::MD5Print(digest, hex, sizeof hex);
    std::fill(text.begin(), text.end(), '\0');
    std::fill(upper.begin(), upper.end(), '\0');

    e = sendUntilReady_(std::string(hex) + "\r\n", rx, 3, 3000, false);
    std::memset(hex, 0, sizeof hex);
    // A unit that stops answering is no wrong password: its link is closed already, no penalty waited.
    if (e == vexil::tcp::TIMEOUT) {
        OLOG(LS_ERR, "No answer to the password from orvex.");
        return xr(e, VEXIL_XRAY_COMM_START_ERROR);
    }
    if (e == vexil::tcp::OK && beginsWith(rx, "authentication fail")) {
        OLOG(LS_ERR, "Orvex Communication Error. If this happens again, please reboot Orvex. Waiting for 3sec penalty "
                     "time...");
        sleepMs(3000);
        OLOG(LS_ERR, "... Penalty time done, ok to continue.");
        return VEXIL_INCORRECT_PASSWORD;
    }
    if (e != vexil::tcp::OK) {
        OLOG(LS_ERR, "Failed to send password to orvex, tcpErr: %s.", vexil::tcp::toStr(e));
        return VEXIL_OPERATION_FAILED;
    }
    if (!beginsWith(rx, "authentication ok")) {
        OLOG(LS_WARN, "Failed to get confirmation that authentication ok, rx: %s.", txt(rx).c_str());
        return VEXIL_INCORRECT_PASSWORD;
    }
    OLOG(LS_INFO, "Authenticated ok.");
    return VEXIL_OK;
}

short OrvexCom::reserve(const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const short rc = login_(password);
    if (rc != VEXIL_OK)
        return rc;
    const int bootWaitSec = VexilIni::getItem(WAIT_FOR_BOOT);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::string rx;
        const Err e = sendUntilReady_("zrxl\r\n", rx, m_retryCnt, m_replyTime);
        if (e != vexil::tcp::OK)
            return xr(e, VEXIL_XRAY_RESERVE_FAILED);
        if (contains(rx, "booting")) {
            OLOG(LS_NOTE, "Orvex not yet started up.");
            if (bootWaitSec > 0) {
                sleepMs(1000);
                if (std::chrono::steady_clock::now() - start < std::chrono::seconds(bootWaitSec))
                    continue;
            }
            return VEXIL_XRAY_NOT_STARTED_UP;
        }
        if (!contains(rx, "locked\r\n")) {
            OLOG(LS_NOTE, "Orvex locking failed, somebody else maybe using it. If not, please reboot Orvex. rx: %s.",
                 txt(rx).c_str());
            return VEXIL_XRAY_RESERVE_FAILED;
        }
        return VEXIL_OK;
    }
}

short OrvexCom::unreserve()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    return xr(sendUntilReady_("zrxu\r\n", rx, m_retryCnt, m_replyTime), VEXIL_OPERATION_FAILED);
}

// ---- capture commands

short OrvexCom::getAndTellStatus(PcState pcState, XrayState& xrayState, int& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    const Err e = sendUntilReady_(msg::makeGatsCmd(pcState), rx, m_retryCnt, m_replyTime);
    if (e != vexil::tcp::OK)
        return xr(e, VEXIL_OPERATION_FAILED);
    vexil::utils::TextMsg m("\r\n", ":=");
    int rc = m.parse(rx);
    if (rc != 0) {
        OLOG(LS_ERR, "Failed to parse gats-response, err: %d. rx: %s.", rc, txt(rx).c_str());
        return VEXIL_OPERATION_FAILED;
    }
    int state = 0;
    rc = m.getValueInt(0, state, 0);
    if (rc != 0) {
        OLOG(LS_ERR, "Failed to parse status from gats-response, err: %d. rx: %s.", rc, txt(rx).c_str());
        return VEXIL_OPERATION_FAILED;
    }
    int errc = 0;
    if (m.getValueInt("errc", errc, 0) != 0)
        errc = 0;
    xrayState = state;
    error = errc;
    return VEXIL_OK;
}

short OrvexCom::getMetadata(SessionInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Err se = send(std::string("gmda\r\n"));
    if (se != vexil::tcp::OK) {
        OLOG(LS_ERR, "Failed to send cmd: %s.", "gmda");
        return xr(se, VEXIL_OPERATION_FAILED);
    }
    BinaryLogActive hex(*this);
    std::string buf;
    const int rounds = 3;
    for (int i = 0; i < rounds; ++i) {
        const Err r = receiveCountUntilIdle(buf, METADATA_MAX - static_cast<int>(buf.size()), 1000);
        if (static_cast<int>(buf.size()) >= METADATA_MAX || r == vexil::tcp::BUFFER_FULL) {
            OLOG(LS_ERR, "Got too much metadata: %d bytes. Aborting.", static_cast<int>(buf.size()));
            return VEXIL_OPERATION_FAILED;
        }
        if (r == vexil::tcp::TIMEOUT) {
            if (buf.empty()) {
                OLOG(LS_NOTE, "Timeout, but no data.");
                continue;
            }
            int pos = -1;
            try {
                pos = OrvexBinMsg::parseMetadataRx(buf, info);
            } catch (const std::out_of_range& ex) {
                // Bytes from the unit must not end the process on a capture thread.
                OLOG(LS_ERR, "Catched exception while parsing metadata: %s.", ex.what());
                return VEXIL_OPERATION_FAILED;
            }
            if (pos >= 0)
                return VEXIL_OK;
            OLOG(LS_TRACE, "orvex metadata parse tcpErr: %d. try[%d].", pos, i);
        } else {
            OLOG(LS_WARN, "Unexpected receive code, tcpErr: %s.", vexil::tcp::toStr(r));
        }
    }
    OLOG(LS_WARN, "Failed to get metadata, retries: %d.", rounds);
    return VEXIL_OPERATION_FAILED;
}

std::string OrvexCom::getPatiCommand(const std::string& nameHex, const std::string& idHex)
{
    if (nameHex.size() > 7 || idHex.size() > 7) {
        std::string cmd = "pati";
        cmd += " encr 1 ";
        if (nameHex.size() > 8)
            cmd += "name " + nameHex + " ";
        if (idHex.size() > 8)
            cmd += "paid " + idHex;
        return cmd + "\r\n";
    }
    return std::string("pati") + " cler" + "\r\n";
}

std::string OrvexCom::encryptStringToAsciiHex(const std::string& text, int offset)
{
    const DossierEncoding enc(static_cast<uint32_t>(std::time(nullptr) + offset));
    return vexil::utils::binToHex(enc.encrypt(text), false);
}

short OrvexCom::setPatientId(const std::string& nameHex, const std::string& idHex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SuspendTrafficLog quiet(*this, vexil::tcp::LOG_SEND_DATA);
    OLOGC(LS_TRACE, LC_COM, "Sending patient name/id.");
    std::string rx;
    return xr(sendUntilReady_(getPatiCommand(nameHex, idHex), rx, 0, 1000, false), VEXIL_OPERATION_FAILED);
}

short OrvexCom::setExposure(bool enable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    return xr(sendUntilReady_(enable ? "sets noex 0\r\n" : "sets noex 1\r\n", rx, m_retryCnt, m_replyTime),
              VEXIL_OPERATION_FAILED);
}

short OrvexCom::setProgMode(ProgMode mode, int value)
{
    std::string cmd = "cali";
    switch (mode) {
    case 2: cmd += "1 " + std::to_string(value); break;
    case 3: cmd += "3"; break;
    case 4: cmd += "2 " + std::to_string(value); break;
    case 5: cmd += "4"; break;
    default: throw VH_EXCEPTION("Unexpected progMode: %d.", mode);
    }
    cmd += "\r\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    return xr(sendUntilReady_(cmd, rx, m_retryCnt, m_replyTime), VEXIL_OPERATION_FAILED);
}

short OrvexCom::setCalibrationConf(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    return xr(sendUntilReady_(text, rx, m_retryCnt, m_replyTime), VEXIL_OPERATION_FAILED);
}

short OrvexCom::sendStr(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    const Err e = sendUntilReady_(text, rx, m_retryCnt, m_replyTime);
    if (e != vexil::tcp::OK)
        OLOG(LS_ERR, "Failed to send: %s.", txt(text).c_str());
    return xr(e, VEXIL_OPERATION_FAILED);
}

// ---- enquiries

short OrvexCom::getComMode(ComMode& mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    mode = -1;
    std::string rx;
    const Err e = sendUntilReady_("comm\r\n", rx, m_retryCnt, 10000);
    if (e != vexil::tcp::OK)
        return xr(e, VEXIL_OPERATION_FAILED);
    if (contains(rx, "Syntax Error"))
        return VEXIL_NOT_AVAILABLE;
    vexil::utils::TextMsg m("\r\n", ":=");
    int rc = m.parse(rx);
    if (rc != 0) {
        OLOG(LS_ERR, "Failed to parse comm responce, err: %d. txtMsg: %s.", rc, txt(rx).c_str());
        return VEXIL_OPERATION_FAILED;
    }
    int v = 0;
    rc = m.getValueInt("comm", v, 0);
    if (rc != 0) {
        OLOG(LS_ERR, "Failed to parse param, err: %d. rx: %s.", rc, txt(rx).c_str());
        return VEXIL_OPERATION_FAILED;
    }
    mode = v;
    return VEXIL_OK;
}

short OrvexCom::getSensorType(SensorType& pan, SensorType& ceph, SensorType which)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    bool answered = false;
    for (int round = 0; round < 20 && !answered; ++round) {
        if (sendUntilReady_("conn\r\n", rx, m_retryCnt, m_replyTime) != vexil::tcp::OK)
            continue;
        const bool looking = contains(rx, "check for sensor") || contains(rx, "orvex busy") || contains(rx, "UNK1") ||
                             rx.empty() || rx[0] == ' ' || rx[0] == '\r' || rx[0] == '\n' || rx[0] == 'r' ||
                             rx[0] == 'R';
        if (looking) {
            sleepMs(1000);
            continue;
        }
        answered = true;
    }
    if (!answered) {
        OLOG(LS_ERR, "Failed to enquire sensor types from orvex.");
        return VEXIL_XRAY_SENSOR_CHK_CONFIG_FAILED;
    }

    bool is3d = false;
    if (contains(rx, "3D")) {
        is3d = true;
        static const struct {
            const char* token;
            SensorType type;
        } kinds[] = {{"3Dl", 3}, {"3DV1", 4}, {"3DV2", 5}, {"3D2", 6}, {"3D4", 7}, {"3D5", 7},
                     {"3D6", 7}, {"3D7", 7},  {"3D8", 7},  {"3D9", 7}};
        pan = 6;
        bool found = false;
        for (const auto& k : kinds)
            if (contains(rx, k.token)) {
                pan = k.type;
                found = true;
                break;
            }
        if (!found && !contains(rx, "3D ") && !contains(rx, "3D\r"))
            OLOG(LS_NOTE, "Received data did not contain valid 3D name: %s.", txt(rx).c_str());
    } else if (contains(rx, "PAN")) {
        pan = 8;
    }
    if (contains(rx, "CEPH"))
        ceph = (is3d && !contains(rx, "ROTATING")) ? 16 : (contains(rx, "QUARN") ? 15 : 12);

    if (which != 11 && pan == 8) {
        int fw = 0;
        std::string sn;
        const short rc = getZyrexInfo_(1, fw, sn);
        if (rc != VEXIL_OK) {
            OLOG(LS_ERR, "Failed to get zyrex/pan info, err: %s.", vexil::errStr(rc));
            return rc;
        }
        if (fw < 8)
            OLOG(LS_NOTE, "Unrecognized pan sensor fpga ver: %d.", fw);
        else
            pan = fw <= 16 ? 10 : 9;
    }
    // A panoramic-only enquiry never powers up the cephalometric head.
    if (which == 1)
        return VEXIL_OK;
    if (ceph == 12) {
        int fw = 0;
        std::string sn;
        const short rc = getZyrexInfo_(2, fw, sn);
        if (rc != VEXIL_OK) {
            OLOG(LS_ERR, "Failed to get zyrex/ceph info, err: %s.", vexil::errStr(rc));
            return rc;
        }
        if (fw < 8)
            OLOG(LS_NOTE, "Unrecognized ceph sensor fpga ver: %d.", fw);
        else
            ceph = fw <= 16 ? 14 : 13;
    }
    return VEXIL_OK;
}

short OrvexCom::getZyrexInfo(int head, int& firmware, std::string& serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return getZyrexInfo_(head, firmware, serial);
}

short OrvexCom::getZyrexInfo_(int head, int& firmware, std::string& serial)
{
    if (head != 1 && head != 2)
        throw VH_EXCEPTION("Invalid head: %d.", head);
    std::string rx;
    Err e = sendUntilReady_(head == 1 ? "head 1\r\n" : "head 2\r\n", rx, m_retryCnt, m_replyTime);
    if (e != vexil::tcp::OK)
        return xr(e, VEXIL_OPERATION_FAILED);
    if (contains(rx, "unknown head")) {
        OLOG(LS_WARN, "Requested head: %d unknown, reply: \"%s\"", head, txt(rx).c_str());
        return VEXIL_SENSOR_NOT_PRESENT;
    }
    e = sendUntilReady_(msg::makePwrCmd(head, true), rx, m_retryCnt, 12000);
    if (e != vexil::tcp::OK) {
        OLOG(LS_ERR, "Failed to power on the sensor, head:%d", head);
        return xr(e, VEXIL_XRAY_SENSOR_PWR_FAILED);
    }
    e = sendUntilReady_("init\r\n", rx, m_retryCnt, 10000);
    if (e != vexil::tcp::OK) {
        OLOG(LS_ERR, "Failed to init sensor, head:%d", head);
        return xr(e, VEXIL_SENSOR_INIT_FAILED);
    }
    if (!contains(rx, "Zyrex2 init: OK")) {
        if (contains(rx, "PC Communication Disabled")) {
            OLOG(LS_NOTE, "PC Communication Disabled in Orvex.");
            return VEXIL_PC_COMM_DISABLED_IN_XRAY;
        }
        if (contains(rx, "Timeout")) {
            OLOG(LS_NOTE, "Timeout in sensor initialization:");
            OLOG(LS_NOTE, "Communication link between Orvex CPU and ZYREX sensor head broken.");
            return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        }
        if (contains(rx, "No Ceph PCB")) {
            OLOG(LS_NOTE, "Cannot take ceph image with Pan only sensor:");
            OLOG(LS_NOTE, "Please, use Ceph sensor.");
            return VEXIL_CEPH_SENSOR_NOT_CONNECTED;
        }
        OLOG(LS_NOTE, "Could not init zyrex sensor, reply: \"%s\"", txt(rx).c_str());
        return VEXIL_SENSOR_INIT_FAILED;
    }
    e = sendUntilReady_("zrx2\r\n", rx, m_retryCnt, m_replyTime);
    if (e != vexil::tcp::OK)
        return xr(e, VEXIL_OPERATION_FAILED);
    const size_t f = rx.find("fpga:");
    const size_t s = rx.find("sn:");
    int fw = 0;
    if (f == std::string::npos || s == std::string::npos ||
        vexil::utils::str2int(rx.c_str() + f + 5, fw, nullptr, 10) != vexil::utils::S2N_SUCCESS) {
        OLOG(LS_ERR, "Failed to parse sensor info: %s.", txt(rx).c_str());
        return VEXIL_OPERATION_FAILED;
    }
    const size_t snStart = s + 3;
    const size_t snEnd = rx.find_first_of(" \r\n", snStart);
    serial = rx.substr(snStart, snEnd == std::string::npos ? std::string::npos : snEnd - snStart);
    firmware = fw;
    if (serial.size() <= 10)
        OLOG(LS_NOTE, "Zyrex sn too short: %s.", vexil::utils::makePrintableStr(serial).c_str());
    return VEXIL_OK;
}

short OrvexCom::setSensorPower(int head, bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    const Err e = sendUntilReady_(msg::makePwrCmd(head, on), rx, m_retryCnt, 12000);
    if (e != vexil::tcp::OK)
        return xr(e, VEXIL_XRAY_SENSOR_PWR_FAILED);
    if (!beginsWith(rx, on ? "power on" : "power off")) {
        OLOG(LS_ERR, "Failed to set sensor-head%d pwr->%d. rx: %s", head, on ? 1 : 0, txt(rx).c_str());
        return VEXIL_XRAY_SENSOR_PWR_FAILED;
    }
    return VEXIL_OK;
}

short OrvexCom::quarnIp_(const char* cmd, int timeMs, Url& url)
{
    for (int round = 0; round < 10; ++round) {
        std::string rx;
        const Err e = sendUntilReady_(std::string(cmd) + "\r\n", rx, m_retryCnt, timeMs);
        if (e != vexil::tcp::OK) {
            OLOG(LS_WARN, "Get quarn ip cmd failed, retrying. err: %s.", vexil::tcp::toStr(e));
            continue;
        }
        if (contains(rx, "ok sensorip=")) {
            std::string host;
            int rc = vexil::utils::parseParam(rx, "sensorip", " =", "\r\n", host);
            if (rc == 0 && host.empty())
                rc = -2;
            if (rc != 0) {
                OLOG(LS_ERR, "Failed to parse sensor ip from reply: %s, err: %d.", txt(rx).c_str(), rc);
                return VEXIL_XRAY_SENSOR_GET_ADDR_FAILED;
            }
            url = Url(host, VexilIni::getItem(QUARN_SENSOR_PORT));
            return VEXIL_OK;
        }
        if (contains(rx, "wrong mode")) {
            OLOG(LS_NOTE, "Orvex responed: wrong mode.");
            return VEXIL_XRAY_WRONG_MODE;
        }
        if (contains(rx, "orvex error")) {
            OLOG(LS_NOTE, "Orvex responed with error: %s.", txt(rx).c_str());
            return VEXIL_XRAY_ERROR_CONDITION;
        }
        if (contains(rx, "sensor checking") || contains(rx, "check for sensor") || contains(rx, "orvex busy")) {
            OLOG(LS_NOTE, "Orvex working: %s.", txt(rx).c_str());
            sleepMs(1000);
        }
    }
    OLOG(LS_NOTE, "Failed to get sensor ip from orvex.");
    return VEXIL_OPERATION_FAILED;
}

short OrvexCom::getQuarnIp(Url& url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (VexilIni::getItem(QUARN_OLD_IP_METHOD))
        return quarnIp_("qarn", 8000, url);
    return quarnIp_("dalw", 2000, url);
}

short OrvexCom::activateQuarn(Url& url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return quarnIp_("qarn", 8000, url);
}

short OrvexCom::getImagingConfig(ImagingConfig& config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    const Err e = sendUntilReady_("dtyp\r\n", rx, m_retryCnt, m_replyTime);
    vexil::utils::TextMsg m("\r\n", "=");
    if (e != vexil::tcp::OK || contains(rx, "Syntax Error") || m.parse(rx) != 0) {
        OLOG(LS_WARN, "Send failed command: %s. orvex reply: %s.", "dtyp", txt(rx).c_str());
        return VEXIL_XRAY_CHK_CONFIG_FAILED;
    }
    const vexil::utils::TextMsgWrapper w(&m);
    config.parseOrvexDtypReply(w);
    return VEXIL_OK;
}

short OrvexCom::getOrvexSwVersion(ModuleVer& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    const Err e = sendUntilReady_("vers\r\n", rx, m_retryCnt, m_replyTime);
    if (e != vexil::tcp::OK)
        return xr(e, VEXIL_OPERATION_FAILED);
    const size_t end = rx.find("\r\n");
    if (end == std::string::npos)
        OLOG(LS_WARN, "Unexpected orvex reply: %s.", txt(rx).c_str());
    const std::string text = rx.substr(0, end);
    const int n = version.assign(text);
    if (n < 3)
        OLOG(LS_WARN, "Error when parsing orvex swVer from: %s. Digits parsed: %d.", txt(text).c_str(), n);
    return VEXIL_OK;
}

short OrvexCom::setVexilVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string rx;
    const Err e = sendUntilReady_("dvrs\r\n " + version, rx, m_retryCnt, m_replyTime);
    if (e != vexil::tcp::OK)
        return xr(e, VEXIL_XRAY_VEXIL_VER_ERROR);
    if (!beginsWith(rx, "version ok")) {
        OLOG(LS_WARN, "Orvex did not confirm compatibility with vexil version: %s. Ensure that vexil & orvex sw "
                      "versions are correct. Orvex reply: %s.",
             version.c_str(), txt(rx).c_str());
        return VEXIL_XRAY_VEXIL_VER_ERROR;
    }
    return VEXIL_OK;
}

short OrvexCom::getOrvexLog(std::string& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out.clear();
    out.reserve(100 * 1024);
    // The unit decides how many chunks it sends; the download holds the link (and the caller's module
    // lock), so it stops at the configured log size.
    const long kb = VexilIni::getItem(ini::log::ORVEX_LOG_MAX_SIZE_KB);
    const std::size_t maxBytes = static_cast<std::size_t>(kb > 0 ? kb : 2000) * 1024;
    int badHeaders = 0;
    for (int chunk = 0;; ++chunk) {
        if (chunk >= PLOG_MAX_CHUNKS || out.size() > maxBytes) {
            OLOG(LS_ERR, "Orvex log download stopped after %d chunks, %d bytes.", chunk, static_cast<int>(out.size()));
            return VEXIL_XRAY_COMM_ERROR;
        }
        if (sendRetrying_("plog\r\n", 2) != vexil::tcp::OK)
            return VEXIL_XRAY_COMM_ERROR;
        std::string hdr;
        const Err he = receiveCountUntilIdle(hdr, 3, 1000);
        if (he != vexil::tcp::OK || hdr.size() != 3) {
            OLOG(LS_ERR, "Failed to get plog header, ec: %d.", static_cast<int>(he));
            return VEXIL_XRAY_COMM_ERROR;
        }
        const unsigned b0 = static_cast<unsigned char>(hdr[0]);
        const unsigned b1 = static_cast<unsigned char>(hdr[1]);
        const unsigned b2 = static_cast<unsigned char>(hdr[2]);
        OLOGC(LS_TRACE, LC_COM, "plog hdr: %d, %02X %02X", static_cast<int>(b0), b1, b2);
        std::string scratch;
        if (b0 == 90) {
            const int len = static_cast<int>(b1 * 256 + b2);
            if (len == 3) {
                receiveReplyUntilIdle(scratch, RX_MAX, 1000, READY, vexil::tcp::KEEP_TAIL);
                return VEXIL_OK;
            }
            const Err e = receiveReplyUntilIdle(out, 2 * len + 10, 1000, READY, vexil::tcp::STOP_WHEN_FULL);
            if (e != vexil::tcp::OK)
                OLOG(LS_ERR, "Failed to retrieve orvex.log, err: %d/%s.", static_cast<int>(e), vexil::tcp::toStr(e));
            continue;
        }
        receiveReplyUntilIdle(scratch, RX_MAX, 1000, READY, vexil::tcp::KEEP_TAIL);
        if (++badHeaders < 3) {
            OLOG(LS_TRACE, "Retrying to get orvex.log.");
            continue;
        }
        OLOG(LS_NOTE, "Current Orvex version does not support 'plog'.");
        return VEXIL_NOT_AVAILABLE;
    }
}

} // namespace vexil::xray::orvex
