// The unit's packets as the reconstruction computer relays them on the current unit's layer-stack
// channel: the metadata walk of the pan device over the input.
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"

#include <cstddef>
#include <cstdint>

namespace {

class Device : public vexil::CVhOrvexZyrex2Paneth {
public:
    void run(const uint8_t* p, size_t n)
    {
        parseHovlandMetadata(p, static_cast<int>(n));
        if (m_szZyrexSerialNumber.size() > 11 || m_MainName.size() > 255 || m_SubName.size() > 511)
            __builtin_trap();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    Device d;
    d.run(data, size);
    return 0;
}
