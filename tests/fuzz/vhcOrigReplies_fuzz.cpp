// Replies of the control box's line protocol through the older link's command set (status, sensor
// parameters, metadata, version, FPGA version, imaging parameters, register text, sensor command
// echo, acknowledgements, bulk data with its 109500-byte acknowledgements). An in-memory stream
// stands in for the box.
//
// Input: byte 0 picks the command, byte 1 the size of the chunks the stream hands out (1..64), the
// rest is what the box sends.
#include "vhc/orig/OrigVhcCommObj.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"
#include "vhc/orig/OrigVhcStream.h"
#include "vhcCommFuzz.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using MemoryStream = fuzz::MemoryStream<vexil::vhc::orig::VhcStream, unsigned long, long long>;

using vexil::vhc::orig::VhcComm;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    fuzz::noWaits();
    const int which = data[0] % 12;
    const size_t chunk = 1 + data[1] % 64;
    const std::string box(reinterpret_cast<const char*>(data + 2), size - 2);
    vexil::vhc::orig::seam::setStreamMaker([&](const char*, int) {
        return vexil::Sptr<vexil::vhc::orig::VhcStream>(new MemoryStream(box, chunk));
    });
    vexil::vhc::orig::VhcCommObj comm(0);
    if (comm.initSession("box", 10) != 1)
        __builtin_trap();
    fuzz::lineReplyCase<VhcComm>(comm, which);
    comm.closeSession();
    vexil::vhc::orig::seam::setStreamMaker(nullptr);
    return 0;
}
