#include "session/orvexFactory.h"

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "session/demoSession.h"
#include "utils/strings.h"
#include "xray/orvex/orvexCom.h"

namespace vexil::session {

namespace {

const ini::IniItemSec<int> PATIENT_NAME_TEST_ENABLED{"ENVIRONMENTAL", "PatientNameTestEnabled", 0};

// Session kind of the line-sensor demo sessions.
constexpr int kZyrexDemoKind = 15;

// Paths come from the configuration and the host: logged as they are when plainly printable, else in
// the quoted, escaped form.
std::string printable(const std::string& s)
{
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return utils::makePrintableStr(s);
    }
    return s;
}

} // namespace

void OrvexFactory::setPatientName(const std::string& name, const std::string& id)
{
    m_patientName = xray::orvex::OrvexCom::encryptStringToAsciiHex(name, 0);
    m_patientId = xray::orvex::OrvexCom::encryptStringToAsciiHex(id, 1);
}

std::string OrvexFactory::getPatientName() const
{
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
    if (demoAllowed) {
        const std::string path = findDemoImage(DEMO_IMG_FILENAME_ZYREXPAN, "tif");
        if (!path.empty()) {
            factoringState(FS_DEMO);
            demoSession(new DemoSession(1, kZyrexDemoKind, path, "Orvex+ZyrexPan Demo Image"));
            VLOG(LS_INFO, "Zyrex-pan demo image found: %s.", printable(path).c_str());
            return;
        }
    }
    factoringState(FS_NOT_CONFIGURED);
}

int OrvexPanFactory::devType() const { return 1; }
const char* OrvexPanFactory::name() const { return "Varnholt Orvex Pan"; }

SessionIF* OrvexPanFactory::makeSession(short& code)
{
    if (demoSession()) {
        VLOG(LS_INFO, "Demo session selected.");
        code = VEXIL_OK;
        factoringState(FS_RESET);
        return demoSessionExtract();
    }
    VLOG(LS_ERR, "Session factory not initialized, state: %d.", static_cast<int>(factoringState()));
    return nullptr;
}

// ---- Cephalometric side ----

void OrvexCephFactory::inquireDevices(bool demoAllowed)
{
    if (demoAllowed) {
        const std::string path = findDemoImage(DEMO_IMG_FILENAME_ZYREXCEPH, "tif");
        if (!path.empty()) {
            factoringState(FS_DEMO);
            demoSession(new DemoSession(2, kZyrexDemoKind, path, "Orvex-ZyrexCeph Image"));
            VLOG(LS_INFO, "Zyrex ceph demo image found: %s.", printable(path).c_str());
            return;
        }
    }
    factoringState(FS_NOT_CONFIGURED);
}

int OrvexCephFactory::devType() const { return 2; }
const char* OrvexCephFactory::name() const { return "Varnholt Orvex Ceph"; }

SessionIF* OrvexCephFactory::makeSession(short& code)
{
    if (factoringState() == FS_DEMO && demoSession()) {
        VLOG(LS_INFO, "Demo session selected.");
        code = VEXIL_OK;
        factoringState(FS_RESET);
        return demoSessionExtract();
    }
    VLOG(LS_ERR, "Session factory not initialized, state: %d.", static_cast<int>(factoringState()));
    return nullptr;
}

} // namespace vexil::session
