// Datagrams on the scanner port, as the UDP server classifies them.
//
// The SDK allocates its pipeline images and gain planes at their largest sizes when it loads: the
// process holds about 140 MB under ASan before the first input. Single allocations keep the limit.
// fuzz-options: -rss_limit_mb=512
#include "scanner-sdk/scannerPacket.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int n = size > 4096 ? 4096 : static_cast<int>(size);
    const TUdpKind kind = ClassifyUdpDatagram(data, n);
    if (kind == TUdpKind::Session2 || kind == TUdpKind::Query) {
        // The callbacks read the body from byte 4: a whole packet is there.
        volatile int64_t plate = GetAt<int64_t>(data, 4);
        (void)plate;
    }
    return 0;
}
