#pragma once
// The link of the older X-ray unit behind the Ethernet interface box: the box link with the unit's
// own handshake (login, box version, unit select, sensor head) and grab request.
#include <cstdint>
#include <string>

#include "legacy/vhdev/VhWenda2ethLoader.h"

namespace vexil {

class CVhLanvikZyrex2ethLoader : public CVhWenda2ethLoader {
public:
    CVhLanvikZyrex2ethLoader();
    ~CVhLanvikZyrex2ethLoader() override;

    // "host:port/name[/password]": the device name is all text after the first '/' (a password part
    // included), with one NUL appended; the password is the text after the second '/' (kept as it
    // was when there is none).
    bool ParseUrl(const char* url) override;
    // 1, 2, 26 (login) or 29 (head busy).
    short DeviceOK() override;
    // "grap <device name with its NUL>\r\n"; no reply is read.
    bool Request() override;
    // Every status reply is accepted.
    short try_parsestatus(char* text, int size) override;
    // "stop\r\n", no reply read.
    virtual bool SendStop();
    virtual bool SendData(const char* data, unsigned len);

    void printCommError() const;
    // Length of one readiness wait (DataWaiting).
    void setWait(int us) { m_waitUs = us; }

    int32_t m_head;
    int32_t m_unitSerial;
    uint8_t m_unitFpgaByte;
    char m_unitSerialText[12];
    char m_interfaceVersion[64];
    std::string m_authPassword;
};

} // namespace vexil
