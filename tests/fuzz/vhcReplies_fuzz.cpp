// Replies of the control box's line protocol (status, sensor parameters, metadata, version, FPGA
// version, imaging parameters, register text, sensor command echo, acknowledgements, bulk data)
// through the command set's line reader. An in-memory stream stands in for the box.
//
// Input: byte 0 picks the command, byte 1 the size of the chunks the stream hands out (1..64), the
// rest is what the box sends.
#include "vhc/VhcCommEth.h"
#include "vhcCommFuzz.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using MemoryStream = fuzz::MemoryStream<vexil::vhc::VhcStream, unsigned, int>;

class MemoryFactory : public vexil::vhc::StreamFactory {
public:
    MemoryFactory(std::string bytes, size_t chunk) : m_bytes(std::move(bytes)), m_chunk(chunk) {}
    vexil::Sptr<vexil::vhc::VhcStream> makeStream(const char*, int) override
    {
        return vexil::Sptr<vexil::vhc::VhcStream>(new MemoryStream(m_bytes, m_chunk));
    }

private:
    std::string m_bytes;
    size_t m_chunk;
};

} // namespace

using vexil::vhc::VhcComm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    fuzz::noWaits();
    const int which = data[0] % 12;
    const size_t chunk = 1 + data[1] % 64;
    const std::string box(reinterpret_cast<const char*>(data + 2), size - 2);
    vexil::vhc::VhcCommEth comm(vexil::Sptr<vexil::vhc::StreamFactory>(new MemoryFactory(box, chunk)),
                                vexil::vhc::VhcCommEth::COMMODE_SOCKET);
    if (comm.initSession("box", 10) != 1)
        __builtin_trap();
    fuzz::lineReplyCase<VhcComm>(comm, which);
    return 0;
}
