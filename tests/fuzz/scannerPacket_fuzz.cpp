// Scanner records from outside: identity texts from the part-number field, raw-image tags at
// the end of pixel data, announced image sizes and upload checksums.
//
// The SDK allocates its pipeline images and gain planes at their largest sizes when it loads: the
// process holds about 140 MB under ASan before the first input. Single allocations keep the limit.
// fuzz-options: -rss_limit_mb=512
#include "scanner-sdk/scannerPacket.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unsigned char record[PACKET_SIZE] = {};
    std::memcpy(record, data, size < sizeof record ? size : sizeof record);
    char out[51];
    GetPN_UDI(out, reinterpret_cast<const char*>(record + sysinfo::PART_NUMBER),
              GetAt<int32_t>(record, sysinfo::PRODUCTION_DAY));
    int lines = 0, header = 0;
    const char* log = nullptr;
    ImageLinesFromSize(GetAt<int32_t>(record, sysinfo::SIZE), lines, header, log);

    if (size >= 2) {
        std::vector<uint16_t> px(size / 2);
        std::memcpy(px.data(), data, px.size() * 2);
        RAW_TAG tag;
        if (GetRawTag(&tag, px.data(), static_cast<int>(px.size()), 1))
            IsValidTag(&tag);
    }
    std::vector<unsigned char> block(size + PACKET_SIZE);
    std::memcpy(block.data(), data, size);
    CheckSumSendingBuffer(static_cast<int64_t>(block.size()), block.data());
    return 0;
}
