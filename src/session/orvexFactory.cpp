/*
 * Turns a configured network address or a sample image into the session object that the host works
 * with. inquireDevices comes first and settles the factory's state: a demo session is put aside,
 * an address is read, or nothing is configured; makeSession then acts on that state. A real
 * selection opens one link, checks the com mode, reserves the unit and reads its software version
 * before it looks at the sensor, whose number picks the session class. The panoramic side closes
 * that link before it builds a session, while the cephalometric side hands the open link to the
 * flat-panel session and closes it otherwise. Patient values are read while a session is being
 * made, so they must be set before makeSession to reach it.
 */
#include "session/orvexFactory.h"

#include <cstdio>
#include <memory>

#include "core/LogFile.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/version.h"
#include "core/vexiliniClass.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"
#include "sensor/hovland/hovland.h"
#include "sensor/quarn/quarn.h"
#include "session/demoSession.h"
#include "session/orvexquarn/orvexQuarnDemo.h"
#include "session/orvexquarn/orvexQuarnReprc.h"
#include "session/orvexquarn/orvexQuarnSession.h"
#include "session/orvexquarn/orvexQuarnUpgrader.h"
#include "session/recohovland/demoSys.h"
#include "session/recohovland/grabSys.h"
#include "session/recohovland/reprcSys.h"
#include "session/recohovland/session.h"
#include "utils/strings.h"
#include "utils/time.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/orvexCom.h"
#include "utils/fileUtils.h"

namespace vexil::session {

namespace {

// Read as a truth value by both patient getters, and only when no patient value is stored.
const ini::IniItemSec<int> PATIENT_NAME_TEST_ENABLED{"ENVIRONMENTAL", "PatientNameTestEnabled", 0};

const ini::IniItemSec<bool> QUARN_ENABLE_RAW_REPRC{"QUARN", "enableRawReprc", false};
const ini::IniItemSec<int> QUARN_UPGRADE_CHUNK_INTERVAL_MS{"QUARN", "upgradeChunkIntervalMs", 20};

// Session kinds: the line-sensor demos, the flat-panel demo, the layer-stack systems.
constexpr int kZyrexDemoKind = 15;
constexpr int kQuarnDemoKind = 17;
constexpr int kHovlandKind = 18;
constexpr int kHovlandTopKind = 19;

// Sensor types the unit reports.
constexpr int kPanOnly3d = 2;
// Types 4 and 6 are folded into kPanOnly3d by initOrvexSession, so makeSession has a single 3D
// value to refuse.
constexpr int kPan3dV1 = 4;
constexpr int kPan3d2 = 6;
constexpr int kPanHovland = 7;
// First and last are both part of the range: 8, 9 and 10 all lead to the same legacy panoramic
// device.
constexpr int kPanZyrexFirst = 8;
constexpr int kPanZyrexLast = 10;
// Also inclusive: 12, 13 and 14 share one legacy cephalometric device, and 15 next to them is
// already the flat panel.
constexpr int kCephZyrexFirst = 12;
constexpr int kCephZyrexLast = 14;
constexpr int kCephQuarn = 15;
constexpr int kCeph3dBlocked = 16;

// A unit with this chassis kind is taken as Hovland without being asked for its sensor type.
constexpr int kChassisTop = 2;
// Decides only the system number of a Hovland session: pair 8 gives 19, every other pair gives 18.
constexpr int kImagingPairTop = 8;
constexpr int kStrAttribOrvexCmd = 60001;

using xray::orvex::Orvex;

// Paths come from the configuration and the host: logged as they are when plainly printable, else in
// the quoted, escaped form.
std::string printable(const std::string& s)
{
    // One byte outside 0x20 to 0x7e is enough to switch the whole string to the escaped form.
    // Quote and backslash count as well, so a string logged as it is cannot be mistaken for a
    // quoted one; a path such as C:\img is therefore logged escaped.
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return utils::makePrintableStr(s);
    }
    return s;
}

// The link's resends of a command whose reply did not come; a selection makes none (below).
constexpr int kLinkRetries = 3;

// A link to the unit, connected and flagged to save the unit's log when it closes; null with code set
// on failure. A selection's command whose reply does not come is not sent again: a unit that lets a
// reply time pass is gone, and the host waits on the selection.
std::unique_ptr<Orvex> connectOrvex(const tcp::Url& url, short& code)
{
    auto orvex = std::make_unique<Orvex>();
    const short rc = orvex->connect(url);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to connect to orvex, code: %d", static_cast<int>(rc));
        code = errPublic(rc, VEXIL_XRAY_NOT_PRESENT);
        return nullptr;
    }
    // Set only once the link is up, and it holds for every command of the selection. The
    // flat-panel branch of the cephalometric makeSession raises it again before it passes the link
    // on.
    orvex->com().setRetryCnt(0);
    orvex->setSaveLogOnDisconnect(true);
    return orvex;
}

// The unit let a reply time pass (the link's timeout code).
bool timedOut(short rc) { return rc == VEXIL_XRAY_COMM_ERROR; }

// The unit must let the PC talk to it: 1, 30 for com mode 1, 301 for another mode. An enquiry the unit
// does not know ("Syntax Error") is an older unit that has no such mode; one it does not answer at all
// is a unit that stopped answering, whose link has been closed: the selection ends there.
short checkComMode(Orvex& orvex)
{
    xray::orvex::ComMode mode = 0;
    const short rc = orvex.askComMode(&mode);
    // All three conditions are needed to take the unit for an older one: the enquiry failed, it
    // did not fail by timeout, and the link is still open. A refusal on a live link passes as OK,
    // while a timeout or a closed link falls through to the error below.
    if (rc != VEXIL_OK && !timedOut(rc) && orvex.getConnected()) {
        VLOGC(LS_TRACE, LC_COM, "Failed to enquire commode, assuming orvex with old gui, ec: %s.", errStr(rc));
        return VEXIL_OK;
    }
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "No answer to the commode enquiry, ec: %s.", errStr(rc));
        return errPublic(rc, VEXIL_XRAY_COMM_ERROR);
    }
    if (mode == 1) {
        VLOG(LS_ERR, "Orvex in nopc com mode.");
        return VEXIL_PC_COMM_DISABLED_IN_XRAY;
    }
    // Only 0 lets the selection go on; a mode of 2, for example, ends here as a wrong mode.
    if (mode != 0) {
        VLOG(LS_ERR, "Orvex in unexpected com mode: %d.", static_cast<int>(mode));
        return VEXIL_XRAY_WRONG_MODE;
    }
    return VEXIL_OK;
}

// After a reply that did not come (failure rc) the link is dropped at once: no log download and no
// goodbye on a dead link.
void closeOrvex(std::unique_ptr<Orvex>& orvex, short rc = VEXIL_OK)
{
    // A pointer that was already closed is null, so a second call does nothing.
    if (!orvex)
        return;
    // Only the timeout code takes the short way. Callers pass the code of the command that failed,
    // and the default VEXIL_OK gives the orderly close after a successful selection.
    if (timedOut(rc)) {
        VLOG(LS_NOTE, "Orvex link dropped without goodbye.");
        // connectOrvex switched the log saving on, so it has to be switched off before the link
        // goes down.
        orvex->setSaveLogOnDisconnect(false);
        static_cast<tcp::TcpClient&>(orvex->com()).disconnect();
    } else {
        orvex->disconnect();
    }
    // The Orvex object is destroyed here, not just disconnected. Whatever a caller still needs
    // from it, such as the imaging configuration, must be copied before the call.
    orvex.reset();
}

} // namespace

// Both values are converted once, on storing, and the getters return them in that form. The name
// goes with 0 and the identifier with 1; the test values in the getters use the same numbers, so
// stored and test values are built alike.
void OrvexFactory::setPatientName(const std::string& name, const std::string& id)
{
    m_patientName = xray::orvex::OrvexCom::encryptStringToAsciiHex(name, 0);
    m_patientId = xray::orvex::OrvexCom::encryptStringToAsciiHex(id, 1);
}

std::string OrvexFactory::getPatientName() const
{
    // A stored value wins over the test setting, so the test name cannot replace a name the host
    // has set.
    if (!m_patientName.empty())
        return m_patientName;
    if (VexilIni::getItem(PATIENT_NAME_TEST_ENABLED))
        return xray::orvex::OrvexCom::encryptStringToAsciiHex("Test Name", 0);
    return std::string();
}

std::string OrvexFactory::getPatientId() const
{
    if (!m_patientId.empty())
        return m_patientId;
    if (VexilIni::getItem(PATIENT_NAME_TEST_ENABLED))
        return xray::orvex::OrvexCom::encryptStringToAsciiHex("112233-AABBCC", 1);
    return std::string();
}

// ---- Panoramic side ----

void OrvexPanFactory::inquireDevices(bool demoAllowed)
{
    // A demo image takes precedence over a configured unit: once one is found the method returns
    // without reading the network configuration. The Hovland image is looked for first, so the
    // Zyrex image counts only when that one is absent.
    if (demoAllowed) {
        std::string path = findDemoImage(DEMO_IMG_FILENAME_HOVLAND, "tif");
        if (!path.empty()) {
            factoringState(FS_DEMO);
            demoSession(new recohovland::Session(
                new recohovland::DemoSys(1, kHovlandKind, path, "Orvex+Hovland Demo Image")));
            VLOG(LS_INFO, "Hovland demo image found: %s.", printable(path).c_str());
            return;
        }
        path = findDemoImage(DEMO_IMG_FILENAME_ZYREXPAN, "tif");
        if (!path.empty()) {
            factoringState(FS_DEMO);
            demoSession(new DemoSession(1, kZyrexDemoKind, path, "Orvex+ZyrexPan Demo Image"));
            VLOG(LS_INFO, "Zyrex-pan demo image found: %s.", printable(path).c_str());
            return;
        }
    }
    const short rc = Orvex::getConfig(m_orvexUrl, m_recoUrl, m_password, LogGlobal::get());
    // A missing value is no read error. It goes on to the host test below, which then decides
    // between configured and not configured.
    if (rc != VEXIL_OK && rc != VEXIL_VALUE_NOT_AVAILABLE) {
        VLOG(LS_NOTE, "Failed to read orvex eth-config from config file, ec: %s.", errStr(rc));
        factoringState(FS_NOT_CONFIGURED);
        return;
    }
    if (!m_orvexUrl.host().empty()) {
        VLOG(LS_INFO, "Orvex(eth) panoramic configured ok. orvex: %s. reco: %s.",
             printable(m_orvexUrl.toStr()).c_str(), printable(m_recoUrl.toStr()).c_str());
        factoringState(FS_CONFIGURED);
        return;
    }
    VLOG(LS_INFO, "Orvex+pan ethernet not configured (or configuration is not valid).");
    factoringState(FS_NOT_CONFIGURED);
}

int OrvexPanFactory::devType() const { return 1; }
const char* OrvexPanFactory::name() const { return "Varnholt Orvex Pan"; }

// The command is only stored here; initOrvexSession sends it. Nothing clears it after sending, so
// each later selection that gets that far sends it again until another value is set, and an empty
// value turns it off.
short OrvexPanFactory::setStrAttrib(int tag, const std::string& value)
{
    if (tag != kStrAttribOrvexCmd)
        return OrvexFactory::setStrAttrib(tag, value);
    m_orvexCmd = value;
    return VEXIL_OK;
}

// The order of the steps matters: the password is set before the reservation that follows it, and
// the version must have been read before it is compared for the stored command. Each failure up to
// the sensor enquiry closes the link with the code of the failed step, so that a timeout skips the
// goodbye. The caller's config is filled only after the configuration was read.
short OrvexPanFactory::initOrvexSession(xray::orvex::ImagingConfig& config)
{
    short code = VEXIL_OK;
    std::unique_ptr<Orvex> orvex = connectOrvex(m_orvexUrl, code);
    if (!orvex)
        return code;
    short rc = checkComMode(*orvex);
    if (rc != VEXIL_OK) {
        closeOrvex(orvex, rc);
        return rc;
    }
    orvex->setPassword(m_password);
    rc = orvex->reserve();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to lock orvex, code: %s.", errStr(rc));
        closeOrvex(orvex, rc);
        return errPublic(rc, VEXIL_XRAY_RESERVE_FAILED);
    }
    rc = orvex->askSwVersion(nullptr);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to get orvex sw version, code: %d", static_cast<int>(rc));
        closeOrvex(orvex, rc);
        return errPublic(rc, VEXIL_XRAY_COMM_ERROR);
    }
    rc = orvex->askImagingConfig();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to inquire orvex hw config, err: %s.", errStr(rc));
        closeOrvex(orvex, rc);
        return errPublic(rc, VEXIL_XRAY_INIT_FAILED);
    }
    // Copied out because makeSession uses it after the link and its Orvex object are gone.
    config = orvex->getImagingConfig();

    // The sensor is asked for only when the configuration does not settle it. The chassis kind is
    // tested first and therefore wins over isOnly3d.
    if (config.chassisKind == kChassisTop) {
        VLOG(LS_INFO, "OrvexTop detected.");
        m_sensorTypePan = kPanHovland;
    } else if (config.isOnly3d()) {
        VLOG(LS_INFO, "Detected sensor supporting only 3D imaging.");
        m_sensorTypePan = kPanOnly3d;
    } else {
        VLOG(LS_INFO, "Detected Imaging pair: %d. Enquiring sensor info.", config.getImaginingPair());
        rc = orvex->askSensorTypePan(nullptr);
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to detect sensors connected, code: %s.", errStr(rc));
            closeOrvex(orvex, rc);
            return errPublic(rc, VEXIL_XRAY_INIT_FAILED);
        }
        m_sensorTypePan = orvex->getSensorTypePan();
        if (m_sensorTypePan == kPan3dV1 || m_sensorTypePan == kPan3d2)
            m_sensorTypePan = kPanOnly3d;
    }

    // Written as "not below 3.0", so 3.0 itself qualifies. A command that fails is only logged and
    // the selection goes on, since the sensor type is already known.
    if (!(orvex->getSwVersion() < ModuleVer(3, 0, 0, 0, 0, ModuleVer::BP_NONE)) && !m_orvexCmd.empty()) {
        rc = orvex->sendStr(m_orvexCmd);
        if (rc != VEXIL_OK)
            VLOG(LS_WARN, "Err: %s sending orvex a cmd: %s.", errStr(rc), utils::makePrintableStr(m_orvexCmd).c_str());
    }
    closeOrvex(orvex);
    return VEXIL_OK;
}

SessionIF* OrvexPanFactory::makeSession(short& code)
{
    if (demoSession()) {
        VLOG(LS_INFO, "Demo session selected.");
        code = VEXIL_OK;
        factoringState(FS_RESET);
        return demoSessionExtract();
    }
    if (factoringState() != FS_CONFIGURED) {
        VLOG(LS_ERR, "Session factory not initialized, state: %d.", static_cast<int>(factoringState()));
        return nullptr;
    }
    xray::orvex::ImagingConfig config;
    // From here on the unit has been released from this link; the sessions below receive settings
    // and addresses, not a connection.
    code = initOrvexSession(config);
    if (code != VEXIL_OK)
        return nullptr;

    if (m_sensorTypePan == kPanOnly3d) {
        VLOG(LS_ERR, "Detected sensor supporting only 3D imaging.");
        code = VEXIL_XRAY_SENSOR_SUPPORTS_ONLY_3D;
        return nullptr;
    }
    if (m_sensorTypePan == kPanHovland) {
        VLOG(LS_INFO, "Hovland session will be instantiated, reco: %s.", printable(m_recoUrl.toStr()).c_str());
        const int sysId = config.getImaginingPair() == kImagingPairTop ? kHovlandTopKind : kHovlandKind;
        // Held by a unique_ptr while it is set up, so an exception on the way frees it; release()
        // then passes it to the Session.
        auto sys = std::make_unique<recohovland::GrabSys>(sysId, m_recoUrl);
        sys->setImagingConfig(config);
        // The listener comes from a new Orvex that was never connected, because the one used for
        // the selection was local to initOrvexSession.
        sys->setOrvexLogListener(Orvex().makeLogFileListener());
        sys->setCryptedPatientId(getPatientName(), getPatientId());
        code = VEXIL_OK;
        return new recohovland::Session(sys.release());
    }
    if (m_sensorTypePan >= kPanZyrexFirst && m_sensorTypePan <= kPanZyrexLast) {
        // The pause belongs between the closing of the selection's link and the building of the
        // legacy device. The cephalometric side keeps the same order.
        xray::orvex::orvexTcpStackMagicHelpDelay();
        auto dev = std::make_unique<CVhOrvexZyrex2Paneth>();
        dev->setDtyp(config.dtypReply);
        dev->setPatiCommand(Orvex::getPatiCommand(getPatientName(), getPatientId()));
        code = VEXIL_OK;
        return dev.release();
    }
    VLOG(LS_ERR, "Failed to detect zyrexpan or hovland.");
    code = VEXIL_PAN_SENSOR_NOT_CONNECTED;
    return nullptr;
}

SessionIF* OrvexPanFactory::makeReprcSession(const std::string& rawPath) const
{
    // The decision rests on the file name alone, and the path is not passed on to the session that
    // is returned.
    if (!sensor::hovland::isReprcFilename(rawPath.c_str()))
        return nullptr;
    return new recohovland::Session(new recohovland::ReprcSys(0));
}

// ---- Cephalometric side ----

std::string OrvexCephFactory::findDemoImageQuarn() const
{
    // Candidates are numbered 0 to 9: db_image_quarn0.tif needs db_image_quarn0.dat, and so on.
    // The files are opened only to learn that they exist and are closed at once.
    const std::string base = VexilIni::getDirSamples() + DEMO_IMG_FILENAME_QUARN;
    for (int i = 0; i < 10; ++i) {
        const std::string candidate = base + std::to_string(i) + ".tif";
        if (FILE* f = vexil::utils::openRegularFile(candidate.c_str(), "rb")) {
            std::fclose(f);
            const std::string dat = utils::getWithExt(candidate, "dat");
            if (FILE* d = vexil::utils::openRegularFile(dat.c_str(), "rb")) {
                std::fclose(d);
                return candidate;
            }
            VLOG(LS_NOTE, "Failed to find: %s, but found the .tif -file.", printable(dat).c_str());
            // The search stops at the first .tif even if its .dat is absent: with 0.tif alone and
            // a complete pair 1, the result is still empty and inquireDevices tries the Zyrex
            // image next.
            return std::string();
        }
        // Runs after each number that has no .tif, so ten misses add at least 20 ms to the
        // enquiry.
        utils::sleepMs(2);
    }
    return std::string();
}

void OrvexCephFactory::inquireDevices(bool demoAllowed)
{
    if (demoAllowed) {
        std::string path = findDemoImageQuarn();
        if (!path.empty()) {
            factoringState(FS_DEMO);
            demoSession(new orvexquarn::OrvexQuarnDemo(2, kQuarnDemoKind, path, "Orvex-Quarn Demo Image"));
            VLOG(LS_INFO, "Quarn demo image found: %s.", printable(path).c_str());
            return;
        }
        path = findDemoImage(DEMO_IMG_FILENAME_ZYREXCEPH, "tif");
        if (!path.empty()) {
            factoringState(FS_DEMO);
            demoSession(new DemoSession(2, kZyrexDemoKind, path, "Orvex-ZyrexCeph Image"));
            VLOG(LS_INFO, "Zyrex ceph demo image found: %s.", printable(path).c_str());
            return;
        }
    }
    // Receives the reconstruction address that getConfig also delivers; this side has no use for
    // it.
    tcp::Url scratch;
    const short rc = Orvex::getConfig(m_orvexUrl, scratch, m_password, LogGlobal::get());
    if (rc != VEXIL_OK && rc != VEXIL_VALUE_NOT_AVAILABLE) {
        VLOG(LS_NOTE, "Failed to read orvex eth-config from config file, ec: %s.", errStr(rc));
        factoringState(FS_NOT_CONFIGURED);
        return;
    }
    if (!m_orvexUrl.host().empty()) {
        VLOG(LS_INFO, "System: Orvex+Ceph configured ok: %s.", printable(m_orvexUrl.toStr()).c_str());
        factoringState(FS_CONFIGURED);
        return;
    }
    VLOG(LS_INFO, "Orvex+ceph Ethernet not configured with VexilConfig (or configuration is not valid).");
    factoringState(FS_NOT_CONFIGURED);
}

int OrvexCephFactory::devType() const { return 2; }
const char* OrvexCephFactory::name() const { return "Varnholt Orvex Ceph"; }

SessionIF* OrvexCephFactory::makeSession(short& code)
{
    // Both conditions must hold. Handing out the demo session moves the state to FS_RESET, so a
    // further call fails the FS_CONFIGURED test below until the state has been set anew.
    if (factoringState() == FS_DEMO && demoSession()) {
        VLOG(LS_INFO, "Demo session selected.");
        code = VEXIL_OK;
        factoringState(FS_RESET);
        return demoSessionExtract();
    }
    if (factoringState() != FS_CONFIGURED) {
        VLOG(LS_ERR, "Session factory not initialized, state: %d.", static_cast<int>(factoringState()));
        return nullptr;
    }
    // Unlike on the panoramic side, the link stays in this method, because one of the outcomes
    // gives it away. Every other path from here must go through closeOrvex before it returns.
    std::unique_ptr<Orvex> orvex = connectOrvex(m_orvexUrl, code);
    if (!orvex)
        return nullptr;
    short rc = checkComMode(*orvex);
    if (rc != VEXIL_OK) {
        closeOrvex(orvex, rc);
        code = rc;
        return nullptr;
    }
    orvex->setPassword(m_password);
    rc = orvex->reserve();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to lock orvex, code: %d", static_cast<int>(rc));
        closeOrvex(orvex, rc);
        code = errPublic(rc, VEXIL_XRAY_RESERVE_FAILED);
        return nullptr;
    }
    rc = orvex->askSwVersion(nullptr);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to get orvex sw version, code: %d", static_cast<int>(rc));
        closeOrvex(orvex, rc);
        code = errPublic(rc, VEXIL_XRAY_COMM_ERROR);
        return nullptr;
    }
    rc = orvex->askSensorTypeCeph(nullptr);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to detect sensors connected, code: %d.", static_cast<int>(rc));
        closeOrvex(orvex, rc);
        code = errPublic(rc, VEXIL_XRAY_INIT_FAILED);
        return nullptr;
    }
    m_sensorTypeCeph = orvex->getSensorTypeCeph();
    // Neither this call nor the next can end the selection, as their results are not tested. The
    // imaging configuration is used only for the Zyrex device below.
    orvex->askAndSaveOrvexLog();
    orvex->askImagingConfig();

    if (m_sensorTypeCeph >= kCephZyrexFirst && m_sensorTypeCeph <= kCephZyrexLast) {
        // A copy, not a reference: closeOrvex destroys the object that holds the reply.
        const std::string dtyp = orvex->getImagingConfig().dtypReply;
        closeOrvex(orvex);
        xray::orvex::orvexTcpStackMagicHelpDelay();
        auto dev = std::make_unique<CVhOrvexZyrex2Cepheth>();
        dev->setDtyp(dtyp);
        dev->setPatiCommand(Orvex::getPatiCommand(getPatientName(), getPatientId()));
        code = VEXIL_OK;
        return dev.release();
    }
    if (m_sensorTypeCeph == kCephQuarn) {
        // The capture session keeps the link with its resends.
        orvex->com().setRetryCnt(kLinkRetries);
        // Sent after the resends were restored, so this command already has them. A failure is
        // logged and the session is still made, without ending the selection.
        if (orvex->setPatientId(getPatientName(), getPatientId()) == VEXIL_OK)
            VLOGC(LS_TRACE, LC_COM, "Sent patientid to orvex.");
        else
            VLOGC(LS_ERR, LC_COM, "Failed to send patient id to orvex, skipping.");
        code = VEXIL_OK;
        // release() gives the open, reserved link to the session; it must not be closed here any
        // more.
        return new orvexquarn::OrvexQuarnSession(orvex.release());
    }
    // Reached by all remaining sensor types. The link is closed before the type is judged, which
    // works because the type was saved in m_sensorTypeCeph.
    closeOrvex(orvex);
    if (m_sensorTypeCeph == kCeph3dBlocked) {
        VLOG(LS_ERR, "Ceph blocked by 3D sensor.");
        code = VEXIL_REMOVE_3D_SENSOR;
        return nullptr;
    }
    VLOG(LS_ERR, "Failed to identify ceph type.");
    code = VEXIL_CEPH_SENSOR_NOT_CONNECTED;
    return nullptr;
}

SessionIF* OrvexCephFactory::makeReprcSession(const std::string& rawPath) const
{
    // A reprocess file is recognised first and regardless of the setting. The flag given to the
    // session tells the two kinds apart: false for a reprocess file, true for raw frames.
    if (sensor::quarn::isReprcFilename(rawPath.c_str()))
        return new orvexquarn::OrvexQuarnReprc(false);
    if (VexilIni::getItem(QUARN_ENABLE_RAW_REPRC) && sensor::quarn::isRawFilename(rawPath.c_str()))
        return new orvexquarn::OrvexQuarnReprc(true);
    return nullptr;
}

// The step argument is left unnamed because it is not used. Address and firmware path are passed
// on unchecked, and no link to the X-ray unit is opened here.
SessionIF* OrvexCephFactory::makeUpgradeSession(const DeviceInfo& info, const std::string& address, int,
                                                const std::string& firmwarePath) const
{
    if (info.devType != 1 || info.sensorType != 3)
        return nullptr;
    auto upgrader = std::make_unique<orvexquarn::OrvexQuarnUpgrader>(address, firmwarePath);
    upgrader->setChunkIntervalMs(VexilIni::getItem(QUARN_UPGRADE_CHUNK_INTERVAL_MS));
    return upgrader.release();
}

} // namespace vexil::session
