// The X-ray unit's metadata as the reconstruction PC relays it: walked into a layer stack's study
// header, its exposures and the link state, as the receive thread does on MSG_METADATA.
#include "sensor/reco/reco.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 100000)
        return 0;
    static vexil::sensor::reco::Reco* reco = new vexil::sensor::reco::Reco();
    vexil::sensor::reco::RecoMsg m(vexil::sensor::reco::msg::MSG_METADATA);
    m.addArgBin(vexil::sensor::reco::msg::ARG_PRX_FRMT, reinterpret_cast<const char*>(data), static_cast<int>(size));
    try {
        reco->recvWorkerForTest().processMsg(m);
    } catch (const std::exception&) {
        // A record too short for its declared value: reported by the receive thread's handler.
    }
    // Exposures chosen by "slice_number" stay within the four slices.
    if (reco->frameStack().exposures.size() > 4)
        __builtin_trap();
    if (reco->getDataCopy().orvexMeta.size() != size)
        __builtin_trap();
    return 0;
}
