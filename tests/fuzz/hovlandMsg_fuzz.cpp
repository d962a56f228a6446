// The current unit's layer-stack channel: one received message (the input, its size taken as the
// bytes received) through the message parser and the pan device's handler, on small image buffers.
#include "legacy/vhdev/VHHovlandMessage.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

class Device : public vexil::CVhOrvexZyrex2Paneth {
public:
    ~Device() override { m_pRawImage = m_pImage = nullptr; }

    void run(const uint8_t* p, size_t n)
    {
        m_raw.assign(static_cast<size_t>(W) * H, 0);
        m_out.assign(static_cast<size_t>(W) * H, 0);
        m_pRawImage = m_raw.data();
        m_pImage = m_out.data();
        m_raw_width = W;
        m_raw_height = H;
        m_col_counter = 0;
        auto msg = std::make_unique<vexil::CVHHovlandMessage>(static_cast<int>(n), p);
        // Parameters never reach beyond the bytes received.
        long long used = 8;
        for (const auto& a : msg->getParams())
            used += 12 + (a.kind == 3 ? static_cast<long long>(a.data.size()) : 0);
        if (!msg->getParams().empty() && used > static_cast<long long>(n))
            __builtin_trap();
        execute(std::move(msg));
        if (m_col_counter > W || m_sliceCount < 1 || m_sliceCount > 4)
            __builtin_trap();
    }

private:
    static constexpr int W = 64;
    static constexpr int H = 32;
    std::vector<unsigned short> m_raw, m_out;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 200000)
        return 0;
    Device d;
    d.run(data, size);
    return 0;
}
