// The older unit's handshake on its Ethernet interface (CVhLanvikZyrex2ethLoader::DeviceOK): the login
// challenge and its answer, the version reply, the unit's answer to its name and to the head. The
// interface is the far end of a socket pair that holds the input and then ends, so every read ends at
// once.
//
// Input: byte 0 picks the head (bit 0: 1, else 2) and whether the URL carries a password (bit 1); the
// rest is what the interface sends.
#include "legacy/vhdev/VhLanvikZyrex2ethLoader.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "wendaLinkFuzz.h"

namespace {

using Link = fuzz::PairLink<vexil::CVhLanvikZyrex2ethLoader>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The socket buffer holds the whole input, and the link's own sends stay small.
    if (size < 1 || size > 32768)
        return 0;
    fuzz::shortenWendaReplyLimit();
    const uint8_t mode = data[0];
    Link link;
    if (!link.ParseUrl((mode & 2) ? "127.0.0.1:2000/unit7/secret" : "127.0.0.1:2000/unit7") ||
        !link.attach(data + 1, size - 1))
        return 0;
    link.m_head = (mode & 1) ? 1 : 2;
    const short rc = link.DeviceOK();
    static const short known[] = {1, 2, 26, 29};
    if (std::find(std::begin(known), std::end(known), rc) == std::end(known))
        __builtin_trap();
    // The version kept is always a terminated text within its field.
    if (strnlen(link.m_interfaceVersion, sizeof link.m_interfaceVersion) >= sizeof link.m_interfaceVersion)
        __builtin_trap();
    return 0;
}
