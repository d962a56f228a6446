/*
 * Runs the text dialogue that takes the X-ray unit behind its Ethernet box from an open connection
 * to a selected sensor head. ParseUrl stores host, port, device name and password; DeviceOK then
 * goes through login, box version, unit selection and head selection, reading each reply up to the
 * box's ready prompt. A refusal ends the dialogue with its own result code, while an unreadable
 * box version is only logged. m_head must be 1 or 2 before DeviceOK runs. Request and SendStop
 * read no reply themselves.
 */
#include "legacy/vhdev/VhLanvikZyrex2ethLoader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "tcp/tcpClient.h"
#include "utils/utils.h"

namespace vexil {

namespace {

constexpr const char* READY = "Ready.\r\n";
constexpr const char* VERSION_PREFIX = "Device version:";

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

} // namespace

CVhLanvikZyrex2ethLoader::CVhLanvikZyrex2ethLoader()
    : m_head(0), m_unitSerial(0), m_unitFpgaByte(0), m_unitSerialText{}, m_interfaceVersion{}
{
}

CVhLanvikZyrex2ethLoader::~CVhLanvikZyrex2ethLoader() = default;

// Both separators are checked before anything is stored, so a URL that is refused leaves the
// members as they were. Example: "box:2001/L1/pw" gives host "box", port 2001 (atoi stops at the
// slash), device name "L1/pw" and password "pw".
bool CVhLanvikZyrex2ethLoader::ParseUrl(const char* url)
{
    if (!url)
        return false;
    const char* colon = std::strchr(url, ':');
    if (!colon)
        return false;
    const char* slash = std::strchr(colon, '/');
    if (!slash)
        return false;
    m_host.assign(url, static_cast<std::size_t>(colon - url));
    m_port = std::atoi(colon + 1);
    m_deviceName = slash + 1;
    if (const char* pw = std::strchr(slash + 1, '/'))
        m_authPassword = pw + 1;
    // The NUL travels with the name in the grab request.
    m_deviceName.push_back('\0');
    return true;
}

void CVhLanvikZyrex2ethLoader::printCommError() const
{
    VLOG(LS_ERR, "Lanvik Communication Error. If this happens again, please reboot Lanvik");
}

short CVhLanvikZyrex2ethLoader::DeviceOK()
{
    if (!isOpen()) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    // Forgets the serial number of an earlier connection first, so a handshake that fails below
    // does not leave the old one standing.
    m_unitSerial = -1;
    std::memset(m_unitSerialText, 0, sizeof m_unitSerialText);
    char rx[REPLY_BYTES];
    // An empty line makes the box show its state: either the plain prompt or "auth:" with a
    // challenge when it wants a login.
    if (!sendText("\r\n") || !ReadUntilString(READY, rx, sizeof rx)) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (startsWith(rx, "auth:")) {
        // Neither the challenge, the digest nor the password goes to the log.
        if (m_authPassword.empty()) {
            VLOG(LS_ERR, "Authentication required, and no password specified");
            return VEXIL_INCORRECT_PASSWORD;
        }
        VLOGC(LS_TRACE, LC_COM, "send cmd: (not shown).");
        // The challenge is what follows the five characters of "auth:", at most 32 of them.
        const bool sent = sendLoginDigest(std::string(rx + 5, strnlen(rx + 5, 32)), m_authPassword);
        if (!sent || !ReadUntilString(READY, rx, sizeof rx)) {
            printCommError();
            return VEXIL_DEV_NOT_PRESENT;
        }
        if (!startsWith(rx, "authentication ok")) {
            VLOG(LS_ERR, "Authentication failed");
            return VEXIL_INCORRECT_PASSWORD;
        }
        VLOG(LS_INFO, "Authenticated ok");
    }

    if (!sendText("vers\r\n")) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    const std::size_t prefix = std::strlen(VERSION_PREFIX);
    char version[REPLY_BYTES + 32];
    std::memcpy(version, VERSION_PREFIX, prefix);
    // The reply is read directly behind the label, so that one buffer holds the whole log line;
    // the 32 extra bytes make room for the label's 15.
    if (!ReadUntilString(READY, version + prefix, REPLY_BYTES)) {
        VLOG(LS_INFO, "Error getting device version");
    } else {
        // The line end and the "Ready." prompt are cut.
        std::size_t len = std::strlen(version);
        // The 10 characters are CR and LF of the version line plus the 8 of the prompt. A reply of
        // the prompt alone gives 15 + 8 - 10 = 13, less than the label, and m_interfaceVersion
        // stays empty.
        len = len > 10 ? len - 10 : 0;
        version[len] = '\0';
        VLOG(LS_INFO, "%s", version);
        std::memset(m_interfaceVersion, 0, sizeof m_interfaceVersion);
        if (len > prefix)
            std::memcpy(m_interfaceVersion, version + prefix, std::min(len - prefix, sizeof m_interfaceVersion - 1));
    }

    // The unit is selected by the name up to its first '/': the password never goes into this command.
    const std::string name(m_deviceName.c_str());
    const std::string unitName = name.substr(0, name.find('/'));
    VLOGC(LS_TRACE, LC_COM, "send cmd: lnvk %s.", unitName.c_str());
    if (!sendText("lnvk " + unitName + "\r\n")) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!ReadUntilString(READY, rx, sizeof rx)) {
        VLOG(LS_ERR, "This version of Varnholt Ethernet Interface does not support Lanvik");
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (std::strstr(rx, "Lanvik not Found")) {
        VLOG(LS_NOTE, "Lanvik not connected");
        return VEXIL_DEV_NOT_PRESENT;
    }
    VLOGC(LS_TRACE, LC_COM, "reply: %s", tcp::msgToTxt(rx, static_cast<int>(strnlen(rx, sizeof rx))).c_str());

    // The constructor sets m_head to 0, so a caller that has not chosen a head ends here, after
    // the unit itself was selected.
    if (m_head != 1 && m_head != 2) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    char head[32];
    std::snprintf(head, sizeof head, "head %d\r\n", m_head);
    VLOGC(LS_TRACE, LC_COM, "send cmd: head %d.", m_head);
    if (!sendText(head) || !ReadUntilString(READY, rx, sizeof rx)) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    VLOGC(LS_TRACE, LC_COM, "reply: %s", tcp::msgToTxt(rx, static_cast<int>(strnlen(rx, sizeof rx))).c_str());
    // An unknown head is reported as a busy unit, not as a missing one, so callers can tell the
    // two apart.
    if (startsWith(rx, "unknown head")) {
        VLOG(LS_NOTE, "Device busy");
        return VEXIL_XRAY_BUSY;
    }
    if (std::strstr(rx, "Ceph Arm missing")) {
        VLOG(LS_NOTE, "Connected lanvik has no ceph arm");
        return VEXIL_DEV_NOT_PRESENT;
    }
    return VEXIL_OK;
}

// The stored device name still contains the password part if the URL had one, which is why the log
// line leaves the name out.
bool CVhLanvikZyrex2ethLoader::Request()
{
    if (!isOpen())
        return false;
    VLOGC(LS_TRACE, LC_COM, "send cmd: grap (not shown).");
    // The name keeps its NUL: "grap 1", NUL, CR, LF for a one-character name.
    return sendGrabRequest("grap " + m_deviceName + "\r\n");
}

short CVhLanvikZyrex2ethLoader::try_parsestatus(char*, int) { return VEXIL_OK; }

bool CVhLanvikZyrex2ethLoader::SendStop() { return isOpen() && sendText("stop\r\n"); }

// The length is passed on explicitly, so NUL bytes inside the data are sent too; null data gives
// false.
bool CVhLanvikZyrex2ethLoader::SendData(const char* data, unsigned len)
{
    return isOpen() && data && sendText(std::string(data, len));
}

} // namespace vexil
