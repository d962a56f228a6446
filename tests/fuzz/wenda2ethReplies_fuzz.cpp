// The Ethernet box's text replies on the legacy devices' command link: the handshake of a fresh
// connection (login challenge and its answer, version, device name, status), a command resent while
// the box answers "Syntax Error", and the per-workstation configuration file that names the box.
//
// Input: byte 0 picks the path (bit 0: the URL carries a password; bits 1..2: handshake, command,
// configuration file), the rest is what the box sends (then it closes) or the file.
#include "legacy/vhdev/VhWenda2ethLoader.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzFile.h"
#include "wendaLinkFuzz.h"

namespace {

using Link = fuzz::PairLink<vexil::CVhWenda2ethLoader>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The socket buffer holds the whole input, and the link's own sends stay small.
    if (size < 1 || size > 32768)
        return 0;
    fuzz::shortenWendaReplyLimit();
    const uint8_t mode = data[0];
    ++data;
    --size;

    switch ((mode >> 1) % 3) {
    case 0: {
        Link link;
        if (!link.ParseUrl((mode & 1) ? "127.0.0.1:2000/intra/secret" : "127.0.0.1:2000/intra") ||
            !link.attach(data, size))
            return 0;
        const short r = link.DeviceOK();
        if (r != 1 && r != 2 && r != 26 && r != 29)
            __builtin_trap();
        if (strnlen(link.version(), vexil::CVhWenda2ethLoader::VERSION_BYTES) == vexil::CVhWenda2ethLoader::VERSION_BYTES)
            __builtin_trap();
        break;
    }
    case 1: {
        Link link;
        if (!link.ParseUrl("127.0.0.1:2000/intra") || !link.attach(data, size))
            return 0;
        link.SendCommand("seti 60 7 100\r\n", 1);
        break;
    }
    default: {
        const std::string path = fuzz::writeFile("wenda.cfg", data, size);
        std::string terminal, url;
        const int r = vexil::CVhWenda2ethLoader::findConfigLine(path, "WS-1", "ws-1.local", terminal, url);
        if (r != 0 && r != 1)
            __builtin_trap();
        if (r == 1) {
            Link parsed;
            parsed.ParseUrl(url.c_str());
        }
        break;
    }
    }
    return 0;
}
