// Replies of the current unit to the line-sensor device's link: the status reply ("zrx2"), the chassis
// ("dtyp") and sensor ("conn") replies, the configuration value, the byte reader's framing, and the
// whole handshake run on what the unit sends. The unit is the far end of a socket pair that holds the
// input and then ends, so every read ends at once.
//
// Input: byte 0 picks the head (bit 0: 1 panoramic, else cephalometric) and whether a password is
// configured (bit 1); byte 1 the reader's buffer size (1..256) for the framing pass; the rest is what
// the unit sends.
#include "legacy/vhdev/VhOrvexZyrex2ethLoader.h"
#include "legacy/vhdev/VhOrvexZyrex2ethTestSeam.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzzSocket.h"

namespace {

// The link on a socket of our own, without a connect.
class Link : public vexil::CVhOrvexZyrex2ethLoader {
public:
    void adopt(int fd) { m_socket = fd; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Within one socket buffer: the pair is filled before anything reads it.
    if (size < 2 || size > 32768)
        return 0;
    static const bool quick = [] {
        vexil::vhdev::OrvexTiming t;
        t.replyLimitMs = 50;
        t.connResendMs = 0;
        vexil::vhdev::seam::setOrvexTiming(t);
        vexil::vhdev::WendaTiming w;
        w.replyLimitMs = 50;
        vexil::vhdev::seam::setWendaTiming(w);
        return true;
    }();
    (void)quick;
    const bool pan = (data[0] & 1) != 0;
    const bool password = (data[0] & 2) != 0;
    const std::size_t room = 1 + data[1] % 256;
    const std::string unit(reinterpret_cast<const char*>(data + 2), size - 2);

    // The reply parsers on the bytes as one reply.
    {
        Link link;
        std::vector<char> reply(4096, '\0');
        std::memcpy(reply.data(), unit.data(), std::min(unit.size(), reply.size() - 1));
        const short rc = link.try_parsestatus(reply.data(), static_cast<int>(reply.size()));
        if (rc != 1 && rc != 2)
            __builtin_trap();
        if (strnlen(link.serialText(), 12) > 11)
            __builtin_trap();
        const std::string text(unit.c_str());
        const int kind = link.parse3dSensorType(text.c_str());
        if (kind != -32767 && (kind < 0 || kind > 10))
            __builtin_trap();
        link.parseOrvexChassisType(text.c_str());
        if (link.chassisType() < 0 || link.chassisType() > 3 ||
            (link.chassisRevision() != -32767 && (link.chassisRevision() < 0 || link.chassisRevision() > 4)))
            __builtin_trap();
        link.ParseUrl(text.c_str());
    }

    // The reader's framing: reply after reply until the unit's bytes end.
    {
        int farEnd = -1;
        const int fd = fuzz::pairSending(unit.data(), unit.size(), farEnd);
        if (fd < 0)
            return 0;
        Link link;
        link.adopt(fd);
        std::vector<char> buf(room + 16, '\x5A');
        for (int replies = 0; replies <= static_cast<int>(unit.size()); ++replies) {
            std::size_t got = 0;
            const int rc = link.readUntilDelimiter(buf.data(), room, "Ready.\r\n", got, 50);
            fuzz::checkText(buf, room);
            if (got >= room || rc < 0 || rc > 5)
                __builtin_trap();
            if (rc == 5 && (got != 23 || std::memcmp(buf.data(), "Syntax Error?\r\nReady.\r\n", 23) != 0))
                __builtin_trap();
            if ((rc != 0 && rc != 4 && rc != 5) || got == 0)
                break;
        }
        link.Close(false);
        ::close(farEnd);
    }

    // The whole handshake on what the unit sends.
    {
        int farEnd = -1;
        const int fd = fuzz::pairSending(unit.data(), unit.size(), farEnd);
        if (fd < 0)
            return 0;
        Link link;
        link.adopt(fd);
        link.setHead(pan ? 1 : 2);
        link.skipLogDownload(true);
        if (password)
            link.ParseUrl("unit:1/PassWord");
        const short rc = link.DeviceOK();
        static const short known[] = {1, 2, 26, 27, 28, 29, 30, 33, 41};
        if (std::find(std::begin(known), std::end(known), rc) == std::end(known))
            __builtin_trap();
        link.Close(false);
        ::close(farEnd);
    }
    return 0;
}
