// The X-ray unit's exposure metadata: the "gmda" reader and the record walk of the reconstruction link.
#include "utils/binMsgBase.h"
#include "xray/orvex/binMsg.h"
#include "xray/orvex/orvexBinMsg.h"
#include "xray/orvex/sessionInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 100000)
        return 0;
    const std::string rx(reinterpret_cast<const char*>(data), size);
    vexil::xray::orvex::SessionInfo info;
    const int r = vexil::xray::orvex::OrvexBinMsg::parseMetadataRx(rx, info);
    if (r != -1 && r != -2 && (r < 3 || r > static_cast<int>(size)))
        __builtin_trap();

    vexil::utils::BinMsgSeqT<vexil::xray::orvex::BinMsg> seq(rx.data(), static_cast<int>(rx.size()));
    int steps = 0;
    for (auto it = seq.begin(); it != seq.end(); ++it) {
        if (++steps > static_cast<int>(size) + 1)
            __builtin_trap(); // every frame is at least 3 bytes long
        if (it->isValid()) {
            try {
                it->toStr();
            } catch (const vexil::VhException&) {
            }
        }
    }
    return 0;
}
