// Programming the sensor behind the control box: imaging mode with the auto-exposure settings, and
// the register settings of the sensor's metadata file.
#include "vhc/VhVhc.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/LogFile.h"
#include "rwini/iniTyped.h"
#include "utils/strings.h"
#include "vhc/VhcComm.h"
#include "vhc/sensorRegisters.h"

namespace vexil::vhc {

namespace {

// Brings the control box into its ready state and passes register settings from the metadata file
// to the sensor. initSensor polls the box, derives the exposure parameters from the FPGA version
// it reports, sends them and then requests readiness, with a limited number of attempts. The
// version is kept in mCameraVersion, which other code of the device consults as well. The register
// methods load the metadata file anew on each call. Register writes with an echo check need
// mRunning, which initSensor sets on success.
constexpr int kInitAttempts = 6;
constexpr int kRegisterTries = 3;
constexpr int kRegisterMessage = 257;

long long wallClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The [REGISTERS] group of a sensor's metadata file. A file that cannot be loaded has no keys.
class RegisterFile {
public:
    explicit RegisterFile(const char* path) : m_doc(rwini::CaseSensitive)
    {
        try {
            // A null or empty path, a load error and an exception are treated alike: m_loaded
            // stays false and get returns its default.
            m_loaded = path && *path && m_doc.load(std::string(path)) == rwini::Ok;
        } catch (const std::exception&) {
            m_loaded = false;
        }
    }

    // The value as written (a quoted value without its quotes), or def when the key is missing.
    std::string get(const char* key, const std::string& def) const
    {
        if (!m_loaded)
            return def;
        static const std::string kGroup = "REGISTERS";
        const std::string none;
        rwini::Rc rc = rwini::Ok;
        // Reads the raw text first to see whether it is quoted; a quoted value is fetched a second
        // time through the typed getter, which removes the quotes. A key that is present but empty
        // returns an empty string, not def.
        std::string text = m_doc.getData(kGroup, key, none, rc);
        if (rc != rwini::Ok)
            return def;
        utils::trim(text);
        if (!text.empty() && text[0] == '"') {
            rwini::Rc q = rwini::Ok;
            text = m_doc.get<std::string>(kGroup, key, std::string(), q);
            if (q != rwini::Ok)
                return def;
        }
        return text;
    }

private:
    rwini::IniTyped<char> m_doc;
    bool m_loaded = false;
};

} // namespace

// The order matters: load the settings, bring them into range, then raise the thresholds, so the
// extra 20 is added to sanitized values. The known flag is tested first so that the version's
// flags are not queried for a text that is too short.
SensorInitParams getSensorParamsForFpga(const sensor::dallow::CameraVersion& version)
{
    // A version text shorter than two characters names no sensor: the non-HD keys.
    const bool known = version.getFpgaVerStr().size() >= 2;
    SensorInitParams p;
    if (known && version.isSensorHd())
        p.loadFromIniHd();
    else
        p.loadFromIniNonHd();
    p.sanitizeValues();
    if (known && version.isSensorSpecialThreshold()) {
        p.adjustThresholds(20);
        VLOG(LS_INFO, "VHC: FPGA version %02X detected -> Increased autoexp thresholds by 20.", version.getFpgaVer());
    }
    return p;
}

// Returns 0 after storing the version, or -1. On failure mCameraVersion keeps whatever it held
// before.
int CVhVhc::enquireFpgaVersion()
{
    char text[8] = {};
    if (!mComm || mComm->getFPGAVersion(text, sizeof text) != VEXIL_OK)
        return -1;
    // Forces a terminator into the last byte, so strlen stays inside the buffer even if the reply
    // filled it.
    text[sizeof text - 1] = '\0';
    // The flags of a shorter version text are undefined: the same as none.
    if (std::strlen(text) < 2)
        return -1;
    mCameraVersion.setFpgaVer(text);
    return 0;
}

// A default-constructed result means that the version could not be read; initSensorParams
// recognises it by comparison.
SensorInitParams CVhVhc::getSensorParams()
{
    if (enquireFpgaVersion() == -1) {
        VLOG(LS_NOTE, "Sensor fpga version not set.");
        return SensorInitParams();
    }
    VLOG(LS_TRACE, "sensor fpga: %02X", mCameraVersion.getFpgaVer());
    return getSensorParamsForFpga(mCameraVersion);
}

SensorInitParams CVhVhc::initSensorParams(bool& logSettings)
{
    logSettings = true;
    SensorInitParams params = getSensorParams();
    // Falls back to the non-HD settings when no version was available. The comparison is by value,
    // so loaded settings that equal the defaults take this path too.
    if (params == SensorInitParams()) {
        params.loadFromIniNonHd();
        params.sanitizeValues();
    }
    return params;
}

// Returns 1 once the box is ready, otherwise VEXIL_DEV_NOT_PRESENT, which is also the result when
// a stop request ends the loop.
int CVhVhc::initSensor(int dark)
{
    mInitSensorTime = wallClockUs();
    if (!mComm) {
        VLOG(LS_ERR, "VHC: initSensor without a link to the control box.");
        mDeviceStatus = VEXIL_DEV_NOT_PRESENT;
        return VEXIL_DEV_NOT_PRESENT;
    }
    // The pauses end as soon as the device is stopped (a device thread has bound its own request).
    std::optional<StopScope> scope;
    if (!currentStopRequest())
        scope.emplace(mStop);

    for (int attempt = 0; attempt < kInitAttempts && !stopRequested(); ++attempt) {
        int state = 0;
        if (mComm->getStatus(state) != VEXIL_OK) {
            // A failed status query clears the running flags but does not end the loop; the next
            // attempt follows after the pause.
            mRunning = false;
            mServerRunning = false;
        } else if (state == 7 || state == 10) {
            // States 7 and 10 are the ones in which parameters are sent. Other states lead to a
            // wait or a break command.
            bool logSettings = true;
            const SensorInitParams params = initSensorParams(logSettings);
            // Disabled auto-exposure forces a dark capture: dark = 0 with params.enabled false
            // still sends a flag of 1.
            mDarkImage = dark != 0 || !params.enabled;
            if (logSettings)
                VLOG(LS_INFO, "VHC: capture dark image: %d. params: %s", mDarkImage ? 1 : 0, params.toStr().c_str());
            else
                VLOG(LS_INFO, "VHC: capture dark image: %d.", mDarkImage ? 1 : 0);
            // Readiness is requested after the parameters were accepted, never without them. If
            // either command fails, the attempt ends without a break command and the loop pauses.
            if (mComm->setParameters(params.thresholdS0, params.thresholdS1, params.thresholdS2, params.expTime,
                                     params.expTimeout, mDarkImage ? 1 : 0) == VEXIL_OK &&
                mComm->setReady() == VEXIL_OK) {
                int ready = 0;
                if (mComm->getStatus(ready) != VEXIL_OK) {
                    mRunning = false;
                    mServerRunning = false;
                } else if (ready == 0 || ready == 8) {
                    mTransferState = VEXIL_GRAB_NOT_READY;
                    mDeviceStatus = VEXIL_GRAB_NOT_READY;
                    mRunning = true;
                    return 1;
                } else {
                    // Shows the low four bits as one character, so state 5 prints as 5 and state
                    // 10 as a colon.
                    VLOG(LS_TRACE, "VHC: Control box not ready for imaging, state: %c, try init again.",
                         '0' + (ready & 0x0F));
                    mComm->breakImaging();
                }
            }
        } else if (state == 5 || state == 6) {
            VLOG(LS_TRACE, "VHC: Control box is restarting");
            // Together with the pause at the end of the loop, a restarting box gets two seconds
            // per attempt, and no break command is sent to it.
            sleepMs(1000);
        } else {
            VLOG(LS_TRACE, "VHC: Control box not ready (state=%2.2d), try init again.", state);
            mComm->breakImaging();
        }
        sleepMs(1000);
    }
    mDeviceStatus = VEXIL_DEV_NOT_PRESENT;
    return VEXIL_DEV_NOT_PRESENT;
}

// Returns 1 when the sensor echoes the code, 0 on a link error or after three wrong echoes, and -1
// when the device is no longer running.
int CVhVhc::WriteOneReg(int code)
{
    VLOG(LS_TRACE, "Write register... %d = 0x%x", code, code);
    for (int i = 0; i < kRegisterTries; ++i) {
        if (!mRunning)
            return -1;
        VLOG(LS_TRACE, "Try");
        // Starts at a value that no register code has, so an answer that was not filled in cannot
        // pass for an echo.
        int echo = -1;
        if (!mComm || mComm->sensorCmd(code, &echo) != VEXIL_OK) {
            VLOG(LS_ERR, "WriteOneReg: Fault in COMM");
            // A link error ends the attempts at once; the repetition is meant for wrong echoes.
            return 0;
        }
        if (echo == code) {
            VLOG(LS_TRACE, "OK");
            return 1;
        }
    }
    return 0;
}

// Reads the twelve keys first and then writes those that are set, in table order. Stops at the
// first failure and passes on its 0 or -1; registers written before that keep their new values.
int CVhVhc::WriteRegisters()
{
    struct OldRegister {
        const char* key;
        int target;
    };
    static const OldRegister kRegisters[] = {
        {"D0", 0xD0}, {"D1", 0xD1}, {"D2", 0xD2}, {"D3", 0xD3}, {"D4", 0xD4}, {"D5", 0xD5},
        {"D6", 0xD6}, {"D7", 0xD7}, {"D8", 0xD8}, {"B1", 0xB1}, {"B6", 0xB6}, {"B7", 0xB7},
    };
    constexpr int kCount = sizeof kRegisters / sizeof kRegisters[0];
    const RegisterFile file(mMetaFile);
    bool isSet[kCount] = {};
    unsigned long values[kCount] = {};
    for (int i = 0; i < kCount; ++i) {
        const std::string text = file.get(kRegisters[i].key, std::string());
        // Kept apart from the value, because a missing key must skip its register and not write 0
        // to it.
        isSet[i] = !text.empty();
        values[i] = isSet[i] ? regs::parseOldRegisterValue(text) : 0;
    }
    auto v = [&](int i) { return static_cast<int>(values[i] & 0xFFFF); };
    VLOG(LS_INFO, "Read registers... %d %d %d %d %d %d %d %d %d %d %d %d", v(0), v(1), v(2), v(3), v(4), v(5), v(6),
         v(7), v(8), v(9), v(10), v(11));
    for (int i = 0; i < kCount; ++i) {
        if (!isSet[i])
            continue;
        const unsigned long value = values[i];
        // A register takes four command words: the value's low 12 bits in groups of four, lowest
        // first, each with its own prefix, then the register's code. For D0 with 0xABC they are
        // 0x8C, 0x9B, 0xAA and 0xD0. Higher bits are dropped, so 0x1ABC sends the same words.
        const int codes[] = {static_cast<int>(0x80 | (value & 0x0F)), static_cast<int>(0x90 | ((value >> 4) & 0x0F)),
                             static_cast<int>(0xA0 | ((value >> 8) & 0x0F)), kRegisters[i].target};
        for (int code : codes) {
            const int rc = WriteOneReg(code);
            if (rc != 1)
                return rc;
        }
    }
    return 1;
}

int CVhVhc::WriteNewRegs()
{
    const RegisterFile file(mMetaFile);
    std::vector<regs::RegSetting> settings;
    // Looks up REG00 to REG63, so gaps in the numbering do not end the search.
    for (int i = 0; i < 64; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "REG%02d", i);
        const std::string text = file.get(key, "NOT DEFINED!").substr(0, regs::REG_TEXT_MAX);
        regs::RegSetting s;
        switch (regs::parseRegSetting(text, s)) {
        case regs::RegParse::NotRegister: break;
        case regs::RegParse::Bad: VLOG(LS_TRACE, "ERROR INI-FILE: %s", text.c_str()); break;
        case regs::RegParse::Ok:
            VLOG(LS_TRACE, "Register setting: %s", text.c_str());
            settings.push_back(s);
            break;
        }
    }
    // Sending starts after the whole file is parsed, in order of key number. A failed write is
    // logged and the rest still go out; the method returns 1 regardless. A link that keeps the
    // default setNewReg answers 43, so each setting is logged as a fault there.
    for (const regs::RegSetting& s : settings) {
        if (!mComm ||
            mComm->setNewReg(static_cast<short>(s.address), static_cast<short>(s.value & 0xFF)) != VEXIL_OK)
            VLOG(LS_ERR, "VhcCommObj::setNewReg: Fault in COMM");
    }
    return 1;
}

// Returns 1 when the list was parsed, -1 when it is too long, and 0 when it is absent or
// malformed.
int CVhVhc::setReadRegs()
{
    const RegisterFile file(mMetaFile);
    const std::string text = file.get("READREGS", std::string());
    std::string list;
    switch (regs::parseReadRegs(text, list)) {
    case regs::ReadRegs::None: break;
    case regs::ReadRegs::TooLong:
        VLOG(LS_ERR, "VhcCommObj::setReadRegs: too long string in the ini-file");
        return -1;
    case regs::ReadRegs::BadToken: VLOG(LS_ERR, "#ERR READREGS %s", text.c_str()); break;
    case regs::ReadRegs::BadAddress: VLOG(LS_ERR, "#ERR READREGS VALUE: %s", text.c_str()); break;
    case regs::ReadRegs::Ok:
        VLOG(LS_TRACE, "SET REGS TO READ: %s", list.c_str());
        // The message is skipped without a link, and its result code does not affect the return
        // value.
        if (mComm)
            mComm->setMsg(kRegisterMessage, list.c_str());
        return 1;
    }
    VLOG(LS_TRACE, "NO REGS TO READ");
    return 0;
}

int CVhVhc::readRegVals()
{
    char text[72] = {};
    short result = 0;
    const int n = mComm ? mComm->readMsg(kRegisterMessage, text, &result) : -1;
    // Accepts lengths from 2 to 63, which leaves room in the 72-byte buffer for the terminator
    // written at text[n]. A missing link, or one with the default readMsg, arrives here as -1.
    if (n < 2 || n > 63) {
        VLOG(LS_TRACE, "Register values cannot be read");
        return -1;
    }
    text[n] = '\0';
    VLOG(LS_TRACE, "REGISTER VALUES: %s", text);
    return n;
}

} // namespace vexil::vhc
