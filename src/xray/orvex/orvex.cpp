/*
 * Runs the session with the X-ray unit: finds its address in a configuration file, connects,
 * reserves it, asks for its properties, and stores these in capture files. Requests go through
 * m_com, and answers are kept in members that later calls and writeMetadata() work from. Sensor
 * types can be asked only after reserve(), and saving the unit's log needs a software version
 * obtained earlier. Unit log text, whether streamed to the listener or fetched as a whole, ends in
 * the same appender, which one lock serialises. The last function turns the exposed area the unit
 * reports into a crop region of the image.
 */
#include "xray/orvex/orvex.h"

#include "core/env.h"
#include "core/errcode.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "rwini/iniTyped.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"
#include "utils/utils.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vexil::xray::orvex {

using vexil::tcp::Url;

// ULOG needs an m_log in scope and so works in members only; PLOG takes the logger as an argument,
// for static and free functions. Both are macros so that function, file and line are those of the
// caller.
#define ULOG(sev, ...) m_log->print(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)
#define PLOG(log, sev, ...) (log)->print(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)

namespace {

// Written to the file as "dataver" and compared on reading, so it has to rise together with the
// file layout.
constexpr int DATA_VERSION = 2;

// One mutex for all appenders in the process, since they may write to the same file. As a local
// static it exists by the time of first use.
std::mutex& appendMutex()
{
    static std::mutex m;
    return m;
}

bool isDecimalInt(const std::string& s, int& v)
{
    char* end = nullptr;
    if (s.empty() || vexil::utils::str2int(s.c_str(), v, &end, 10) != vexil::utils::S2N_SUCCESS)
        return false;
    // The whole token must be a number, so "4021x" is rejected although it starts with digits.
    return end && *end == '\0';
}

// A missing token reads as empty, which lets the line parser test optional positions without
// checking the length each time. The shared empty string keeps the returned reference valid.
const std::string& tok(const std::vector<std::string>& t, size_t i)
{
    static const std::string empty;
    return i < t.size() ? t[i] : empty;
}

} // namespace

// ---- unit log file

void OrvexLogFileAppender::logContent(const char* data, int length)
{
    // A negative length would become a huge size in the cast.
    if (data && length > 0)
        append(std::string(data, static_cast<size_t>(length)));
}

short OrvexLogFileAppender::append(const std::string& text)
{
    // Covers clipping and writing together, so no other thread can append between the two steps.
    std::lock_guard<std::mutex> lock(appendMutex());
    std::string dir;
    std::string file;
    vexil::utils::parseDirAndFilename(VexilIni::getItem(ini::log::ORVEX_LOG_PATH, 1024), dir, file);
    // The setting may leave out the directory, the file name or both; each missing part gets its
    // own default.
    dir = dir.empty() ? VexilIni::getDirLogs() : dir + "/";
    if (file.empty())
        file = "Orvex.log";
    const std::string path = dir + file;

    // A limit of 0 or less turns clipping off. With 100 KB the limit is 102400 bytes and the file
    // is cut to 51200, so there is room before the next cut. Clipping comes before the write, so
    // the new text may take the file past the limit until the next call.
    const long long maxBytes = static_cast<long long>(VexilIni::getItem(ini::log::ORVEX_LOG_MAX_SIZE_KB)) * 1024;
    if (maxBytes > 0) {
        int rc = -1;
        try {
            rc = vexil::utils::clipFile(path, static_cast<unsigned long>(maxBytes),
                                        static_cast<unsigned long>(maxBytes / 2));
        } catch (const std::exception&) {
            // A failed clip is only logged, and the text is still appended.
            rc = -1;
        }
        if (rc < 0)
            VLOG(LS_ERR, "Failed to clip orvex.log: %s.", path.c_str());
        else if (rc == 0)
            VLOG(LS_TRACE, "Orvex.log was clipped to %dbytes.", static_cast<int>(maxBytes / 2));
    }
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        VLOG(LS_ERR, "Failed to open orvex.log for writing.");
        return VEXIL_FILE_OPEN_ERROR;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only on closing, so this result counts as much as that of
    // fwrite(). It is evaluated separately so that the file is closed after a failed write too.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        VLOG(LS_ERR, "Failed to open orvex.log for writing.");
        return VEXIL_FILE_OPEN_ERROR;
    }
    VLOG(LS_INFO, "Saved %s.", path.c_str());
    return VEXIL_OK;
}

// ---- construction

Orvex::Orvex()
    : m_state(-1), m_panType(0), m_cephType(0), m_reserved(false), m_saveLog(false), m_comMode(-1), m_progMode(1),
      m_log(LogGlobal::get())
{
    m_com.setRetryCnt(3);
    m_com.setReplyTime(4000);
    m_com.setLogOptions(vexil::tcp::LOG_STATE | vexil::tcp::LOG_SEND_DATA | vexil::tcp::LOG_RECV_DATA);
    m_com.setLoggingName("Orvex");
    m_com.setLogger(m_log);
}

Orvex::~Orvex()
{
    // An exception leaving a destructor would end the program, so it is caught and logged. The log
    // can be fetched only while the link is up.
    try {
        if (m_saveLog && m_com.isConnected())
            askAndSaveOrvexLog();
    } catch (const std::exception& e) {
        ULOG(LS_ERR, "Catched exception while saving orvex.log: %s.", e.what());
    }
}

void Orvex::setLogger(LogBase* log)
{
    // Null brings back the global logger, so m_log can be used without a check. The object does
    // not take ownership, so the logger must stay alive as long as it is set here.
    m_log = log ? log : LogGlobal::get();
    m_com.setLogger(m_log);
}

// ---- configuration file

bool Orvex::analyzeConfigLine(const std::vector<std::string>& t, std::string& name, Url& unit, Url& sensor,
                              std::string& password)
{
    // Outputs are cleared first and filled only once the whole line has passed, so a rejected line
    // leaves them empty. Delimiters are tokens of their own: "room1=unita:2000;sensora:2001/pw"
    // has the name at 0, the unit at 2 and 4, the sensor at 6 and 8, and the password at 10.
    // Sensor and password are optional.
    name.clear();
    unit.clear();
    sensor.clear();
    password.clear();
    if (t.size() < 2 || t[0].empty() || t[1] != "=")
        return false;
    int port = 0;
    if (tok(t, 2).empty() || tok(t, 3) != ":" || !isDecimalInt(tok(t, 4), port))
        return false;
    const std::string unitHost = t[2];
    std::string pw;
    Url sens;
    // Once a ";" is present the sensor part must be complete; a missing host or a bad port rejects
    // the line instead of dropping the sensor.
    if (tok(t, 5) == ";") {
        int sport = 0;
        if (tok(t, 6).empty() || tok(t, 7) != ":" || !isDecimalInt(tok(t, 8), sport))
            return false;
        sens = Url(t[6], sport);
        if (tok(t, 9) == "/")
            pw = tok(t, 10);
    } else if (tok(t, 5) == "/") {
        // Without a sensor part the password moves up to token 6.
        pw = tok(t, 6);
    }
    name = t[0];
    unit = Url(unitHost, port);
    sensor = sens;
    if (!pw.empty())
        password = pw;
    return true;
}

short Orvex::getConfig(Url& unit, Url& sensor, std::string& password, LogBase* log)
{
    if (!log)
        log = LogGlobal::get();
    password.clear();
    const std::string path = VexilIni::getDirConfigFiles() + CONFIG_FILE;
    vexil::utils::RegularFileStream in(path);
    if (!in) {
        PLOG(log, LS_NOTE, "Cannot open orvex url config file: \"%s\".", path.c_str());
        return VEXIL_FILE_CONFIG_READ_ERROR;
    }
    const char* client = std::getenv("CLIENTNAME");
    const std::string clientName = client ? client : "";
    // Zero-filled and passed with one byte less than its size, so the name stays terminated even
    // if gethostname() cuts it.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    const std::string hostName = host;
    const std::string terminal = vexil::utils::getTerminalName();

    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::vector<std::string> tokens;
        bool startsWithToken = false;
        vexil::utils::splitKeepDelims(line, " ;:=/\t", tokens, startsWithToken);
        // A line that begins with a delimiter, such as an indented one, yields that delimiter as
        // its first token. Dropping it puts the name at index 0, where the comment test and the
        // line parser look.
        if (!startsWithToken && !tokens.empty())
            tokens.erase(tokens.begin());
        for (auto& t : tokens)
            vexil::utils::trim(t);
        if (tokens.empty() || tokens[0].empty() || tokens[0][0] == '#')
            continue;
        std::string name;
        Url u;
        Url s;
        std::string pw;
        // Lines that do not parse are skipped without a message, and the search goes on.
        if (!analyzeConfigLine(tokens, name, u, s, pw))
            continue;
        // The first matching line wins, so more specific entries must stand above general ones.
        if (vexil::utils::isMyConfigLine(name.c_str(), clientName, hostName, terminal)) {
            unit = u;
            sensor = s;
            password = pw;
            return VEXIL_OK;
        }
    }
    unit.clear();
    sensor.clear();
    password.clear();
    return VEXIL_VALUE_NOT_AVAILABLE;
}

// ---- link

short Orvex::connect(const Url& url)
{
    if (m_com.isClosing())
        return VEXIL_NOT_AVAILABLE;
    // With a link already up this succeeds without looking at the url; to reach another unit,
    // disconnect first. The url is stored before the attempt, so connect() without arguments and
    // reserve() can use it again even if this attempt fails.
    if (!m_com.isConnected()) {
        m_state = ST_CONNECTING;
        m_url = url;
        if (m_com.connect(url, 3) != VEXIL_OK) {
            m_state = ST_OFFLINE;
            return VEXIL_XRAY_CONNECT_ERROR;
        }
        m_state = ST_CONNECTED;
    }
    return VEXIL_OK;
}

short Orvex::connect() { return connect(m_url); }

short Orvex::disconnect()
{
    m_state = ST_DISCONNECTING;
    // The log has to be fetched while the link is still open. Its result is ignored, so a failed
    // save does not prevent the disconnect.
    if (m_saveLog)
        askAndSaveOrvexLog();
    const short rc = m_com.disconnect();
    if (rc == VEXIL_OK) {
        m_state = ST_OFFLINE;
        return VEXIL_OK;
    }
    ULOG(LS_ERR, "Disconnection error: %d. XrayState left to DISCONNECTING.", rc);
    return rc;
}

short Orvex::reserve()
{
    // An offline link is first opened with the stored url, so that url must have been set before.
    if (m_com.isOffline()) {
        const short rc = m_com.connect(m_url, 3);
        if (rc != VEXIL_OK) {
            ULOG(LS_ERR, "Failed to connect, err: %s.", vexil::errStr(rc));
            return VEXIL_XRAY_CONNECT_ERROR;
        }
    }
    if (!m_com.isFullyAvailable()) {
        ULOG(LS_ERR, "Can't reserve orvex, connection not ready, state: %s.", m_com.stateStr().c_str());
        return VEXIL_XRAY_CONNECT_ERROR;
    }
    const short rc = m_com.reserve(m_password);
    // askSensorType_() relies on this flag, so it is set only after the unit has accepted the
    // reservation.
    if (rc == VEXIL_OK)
        m_reserved = true;
    return rc;
}

short Orvex::unreserve()
{
    const short rc = m_com.unreserve();
    // If releasing fails the flag stays set, since the unit may still hold the reservation.
    if (rc == VEXIL_OK)
        m_reserved = false;
    return rc;
}

XrayState Orvex::getState()
{
    // The link's own condition goes before the stored state, which may be out of date after a lost
    // connection. m_state, which also holds what the unit last reported, counts only when none of
    // these three applies.
    if (m_com.isOffline())
        return ST_OFFLINE;
    if (m_com.isConnecting())
        return ST_CONNECTING;
    if (m_com.isClosing())
        return ST_DISCONNECTING;
    return m_state;
}

bool Orvex::getConnected() const { return m_com.isConnected() && !m_com.isClosing(); }

// ---- enquiries

short Orvex::askComMode(ComMode* out)
{
    ComMode mode = -1;
    const short rc = m_com.getComMode(mode);
    if (rc == VEXIL_OK)
        m_comMode = mode;
    // The caller gets the local value even after an error, while m_comMode keeps the last good
    // answer.
    if (out)
        *out = mode;
    return rc;
}

short Orvex::askSwVersion(ModuleVer* out)
{
    ModuleVer v;
    const short rc = m_com.getOrvexSwVersion(v);
    if (rc == VEXIL_OK)
        m_swVer = v;
    else
        v.reset();
    // After an error the caller gets a reset version, but m_swVer still holds the last one
    // received.
    if (out)
        *out = v;
    return rc;
}

short Orvex::askSensorType_(SensorType which, SensorType* out)
{
    if (!m_reserved) {
        ULOG(LS_ERR, "Orvex not reserved.");
        return VEXIL_OPERATION_FAILED;
    }
    // Both requests start from the stored types. The selector is 1 for panoramic, 11 for ceph and
    // 0 for both, and only the types asked for are stored back: 1 leaves m_cephType alone, 11
    // leaves m_panType alone. On an error the caller's variable is not touched.
    SensorType pan = m_panType;
    SensorType ceph = m_cephType;
    const short rc = m_com.getSensorType(pan, ceph, which);
    if (rc != VEXIL_OK)
        return rc;
    if (which != 11)
        m_panType = pan;
    if (which != 1)
        m_cephType = ceph;
    if (out)
        *out = which == 11 ? ceph : pan;
    return rc;
}

short Orvex::askSensorTypePan(SensorType* out) { return askSensorType_(1, out); }
short Orvex::askSensorTypeCeph(SensorType* out) { return askSensorType_(11, out); }
short Orvex::askSensorTypeBoth() { return askSensorType_(0, nullptr); }

short Orvex::askImagingConfig()
{
    // Filled as a local copy, so a failed enquiry leaves the previous configuration whole.
    ImagingConfig cfg;
    const short rc = m_com.getImagingConfig(cfg);
    if (rc == VEXIL_OK)
        m_imagingConfig = cfg;
    return rc;
}

short Orvex::askSensorUrl(Url* out)
{
    Url u;
    const short rc = m_com.getQuarnIp(u);
    if (rc == VEXIL_OK)
        m_sensorUrl = u;
    // Here an error hands out an empty address rather than the stored one, so callers cannot
    // mistake an old address for a fresh answer.
    if (out)
        *out = rc == VEXIL_OK ? u : Url();
    return rc;
}

short Orvex::activateQuarn(Url* out)
{
    Url u;
    const short rc = m_com.activateQuarn(u);
    if (rc == VEXIL_OK)
        m_sensorUrl = u;
    if (out)
        *out = rc == VEXIL_OK ? u : Url();
    return rc;
}

short Orvex::askMetadata(SessionInfo* out)
{
    const short rc = m_com.getMetadata(m_metadata);
    if (rc == VEXIL_OK && out)
        *out = m_metadata;
    return rc;
}

short Orvex::getAndTellStatus(PcState pcState, XrayState& xrayState, int& error)
{
    const short rc = m_com.getAndTellStatus(pcState, xrayState, error);
    // After a failed exchange the state last known is kept.
    if (rc == VEXIL_OK)
        m_state = xrayState;
    return rc;
}

short Orvex::setPatientId(const std::string& nameHex, const std::string& idHex)
{
    return m_com.setPatientId(nameHex, idHex);
}
short Orvex::setCalibrationConf(const std::string& text) { return m_com.setCalibrationConf(text); }
short Orvex::setExposure(bool enable) { return m_com.setExposure(enable); }
short Orvex::setSensorPower(int head, bool on) { return m_com.setSensorPower(head, on); }
short Orvex::sendStr(const std::string& text) { return m_com.sendStr(text); }

short Orvex::setProgMode(ProgMode mode, int value)
{
    m_progMode = mode;
    return m_com.setProgMode(mode, value);
}

short Orvex::updDevInfo()
{
    // The steps run in this order and the first failure ends them, with the results of earlier
    // steps kept. The version obtained here is also what askAndSaveOrvexLog() later needs.
    short rc = askSwVersion(nullptr);
    if (rc != VEXIL_OK) {
        ULOG(LS_ERR, "Failed to get orvex version, err: %s.", vexil::errStr(rc));
        return rc;
    }
    rc = m_com.setVexilVersion(Env::getVexilVersion().getShortLabel(5));
    if (rc != VEXIL_OK) {
        ULOG(LS_ERR, "Failed to  failed, err: %s.", vexil::errStr(rc));
        return vexil::errPublic(rc, VEXIL_XRAY_VEXIL_VER_ERROR);
    }
    rc = askImagingConfig();
    if (rc != VEXIL_OK) {
        ULOG(LS_ERR, "updDevInfo failed, err: %s.", vexil::errStr(rc));
        return vexil::errPublic(rc, VEXIL_XRAY_CHK_CONFIG_FAILED);
    }
    return VEXIL_OK;
}

short Orvex::askAndSaveOrvexLog()
{
    if (!VexilIni::getItem(ini::log::ORVEX_LOG_SAVE)) {
        ULOG(LS_INFO, "Saving of orvex.log disabled.");
        return VEXIL_OK;
    }
    // A version must be known, from askSwVersion() or from read metadata, before the comparison
    // below means anything.
    if (m_swVer.isNull()) {
        ULOG(LS_ERR, "Orvex swVer not initialized.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Units with software older than 3.4 are not asked for a log, and this counts as success.
    if (m_swVer < ModuleVer(3, 4, 0, 0, 0, ModuleVer::BP_NONE))
        return VEXIL_OK;
    // A steady clock is not affected by changes of the system time. The span covers both fetching
    // and appending.
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    short rc = m_com.getOrvexLog(text);
    if (rc != VEXIL_OK) {
        ULOG(LS_ERR, "Failed to get orvex.log, err: %s.", vexil::errStr(rc));
        return rc;
    }
    rc = OrvexLogFileAppender::append(text);
    if (rc != VEXIL_OK) {
        ULOG(LS_ERR, "Failed to append to orvex.log, err: %s.", vexil::errStr(rc));
        return rc;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ULOG(LS_INFO, "Done orvex.log, size: %d. %dms.", static_cast<int>(text.size()), static_cast<int>(ms));
    return VEXIL_OK;
}

std::shared_ptr<vexil::LogListener> Orvex::makeLogFileListener() const
{
    return std::make_shared<OrvexLogFileAppender>();
}

// ---- metadata in capture files

short Orvex::writeMetadata(rwini::IniTyped<char>& ini) const
{
    try {
        const std::string g = SessionInfo::GROUP;
        const auto& none = rwini::IniTyped<char>::nonStr();
        // The group is removed first, so that keys from an earlier write do not survive next to
        // the new ones. m_metadata adds its entries afterwards and must not be written before
        // this.
        ini.remGroup(g);
        ini.setGroup(g, none);
        ini.set(g, "dataver", DATA_VERSION, none);
        ini.set(g, "swver", m_swVer.getShortLabel(5), none);
        ini.set(g, "dtypMessage", m_imagingConfig.dtypReply, none);
        ini.set(g, "chassisType", static_cast<int>(m_imagingConfig.chassisKind), none);
        ini.set(g, "orvexType", static_cast<int>(m_imagingConfig.orvexKind), none);
        ini.set(g, "collimatorType", static_cast<int>(m_imagingConfig.collimatorKind), none);
        ini.set(g, "sensorType", static_cast<int>(m_imagingConfig.sensorKind), none);
        m_metadata.writeTo(ini);
        return VEXIL_OK;
    } catch (const std::runtime_error& e) {
        ULOG(LS_ERR, "Failed to write to metadata: %s.", e.what());
        return VEXIL_FILE_WRITE_FAILURE;
    }
}

short Orvex::readMetadata(const rwini::IniTyped<char>& ini)
{
    try {
        const std::string g = SessionInfo::GROUP;
        const int dataVer = ini.get<int>(g, "dataver");
        // A newer file is still read after the warning; m_metadata receives the version found so
        // that it can read accordingly.
        if (dataVer > DATA_VERSION)
            ULOG(LS_WARN, "Newer data version found: %d. Expected 1-2.", dataVer);
        m_swVer.assign(ini.get<std::string>(g, "swver"));
        m_imagingConfig.chassisKind = ini.get<int>(g, "chassisType");
        rwini::Rc rc = rwini::Ok;
        // The device and sensor kinds are read with a default of 0. A device kind of 0 makes
        // getImaginingPair() fall back to the chassis kind.
        m_imagingConfig.orvexKind = ini.get<int>(g, "orvexType", 0, rc);
        m_imagingConfig.collimatorKind = ini.get<int>(g, "collimatorType");
        m_imagingConfig.sensorKind = ini.get<int>(g, "sensorType", 0, rc);
        m_metadata.readFrom(ini, dataVer);
        return VEXIL_OK;
    } catch (const std::runtime_error& e) {
        ULOG(LS_ERR, "Failed to read from metadata: %s.", e.what());
        return VEXIL_FILE_NOT_OPENED;
    }
}

// ---- free functions

void orvexTcpStackMagicHelpDelay()
{
    VLOG(LS_TRACE, "orvex tcp: 500ms.");
    // Blocks the calling thread for the full half second.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

imgt::Rect transfromCephAreaToRoi(const imgt::Rect& areaMm, const imgt::ImageT2<unsigned short>& image, LogBase* log)
{
    if (!log)
        log = LogGlobal::get();
    const int W = image.w();
    const int H = image.h();
    const imgt::Rect box(0, 0, W, H);
    // The attribute is in micrometres and the area in millimetres, so 100 becomes 0.1 mm per
    // pixel.
    const double p = image.buffer().attrib().pixelUm / 1000.0;
    // Written as a negated comparison so that a NaN is caught as well as zero and negative sizes.
    if (!(p > 0.0)) {
        // Without a pixel size the area cannot be placed: keep the whole image.
        PLOG(log, LS_ERR, "Unknown pixel size, cropping roi: %s.", box.toStr().c_str());
        return box;
    }
    imgt::Rect r = areaMm / p;
    PLOG(log, LS_INFO, "Exposured rectangular (as xray informs) mm: %s -> %s.", areaMm.toStr().c_str(),
         r.toStr().c_str());
    // The last column inside the region. An area without width uses its x instead, so the edge
    // does not fall left of the start.
    const int right = r.w() < 1 ? r.x() : r.x() + r.w() - 1;
    // Mirrors the region from left to right. In an image 2000 pixels wide, x 100 and width 500
    // give a right edge of 599 and a new x of 1400, so the gap of 100 pixels moves to the other
    // side.
    r.x(W - right - 1);
    PLOG(log, LS_INFO, "Crop region flipped: %s.", r.toStr().c_str());
    // The reported area may reach beyond the image; the part outside is cut off here.
    r.intersectWith(box);
    const double mm = std::round(10.0 / p);
    // 10 mm in pixels, 100 at 0.1 mm each. For a tiny pixel size the value could exceed an int,
    // and converting it would be undefined, so it is capped first.
    const int m = mm >= INT_MAX ? INT_MAX : static_cast<int>(mm);
    // Twice the margin may not fit an int, so the sizes are computed in 64 bits and then limited
    // to the int range.
    const auto clampInt = [](long long v) { return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v))); };
    // If the region covers all but a border of 10 mm, cropping gains little and the whole image is
    // kept. At 2000 by 3000 pixels and a margin of 100, that means containing the 1800 by 2800
    // area starting at 100, 100.
    if (r.contains(m, m, clampInt(W - 2LL * m), clampInt(H - 2LL * m)))
        r = box;
    PLOG(log, LS_INFO, "Final cropping roi: %s.", r.toStr().c_str());
    return r;
}

} // namespace vexil::xray::orvex
