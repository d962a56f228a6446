// The current unit's capture packets through the pan device's handlers: packet after packet as the
// packet loop frames them ([type][length u16 BE][payload], lengths 3 to 1999), on the image buffers of
// the first mode. Input: one byte choosing the sensor generation (bit 0: z4) and calibration (bit 1),
// then the packets.
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class Device : public vexil::CVhOrvexZyrex2Paneth {
public:
    ~Device() override { m_pRawImage = m_pImage = m_psSaveImage = m_pWorkBuf = nullptr; }

    void run(uint8_t flags, const uint8_t* p, size_t n)
    {
        m_FPGAVersion = (flags & 1) ? 10 : 6;
        m_bCalibrationOn = (flags & 2) ? 1 : 0;
        m_nSelectedModeIndex = 0;
        InitializeTables();
        calc_sizes();
        const size_t pixels = static_cast<size_t>(m_raw_width) * static_cast<size_t>(m_raw_height);
        for (std::vector<unsigned short>* v : {&m_raw, &m_out, &m_save, &m_work}) {
            v->resize(pixels);
            std::memset(v->data(), 0, pixels * sizeof(unsigned short));
        }
        m_pRawImage = m_raw.data();
        m_pImage = m_out.data();
        m_psSaveImage = m_save.data();
        m_pWorkBuf = m_work.data();
        if (isZyrex4() && m_imgStream.init(m_raw_height, 1, m_no_ccds) != 0)
            return;
        std::vector<uint8_t> payload(PAYLOAD_BUFFER, 0);
        size_t at = 0;
        while (at + 3 <= n) {
            const int type = p[at];
            const int len = (p[at + 1] << 8) | p[at + 2];
            if (len < 3 || len > MAX_PACKET || at + static_cast<size_t>(len) > n)
                return;
            std::fill(payload.begin(), payload.begin() + MAX_PACKET, 0);
            std::copy(p + at + 3, p + at + len, payload.begin());
            at += static_cast<size_t>(len);
            const short rc = handlePacket(type, payload.data(), len);
            // The packets' own codes: status, error text, end of the stream (33: a tail inside a column).
            if (rc >= 0 && rc != 7 && rc != 8 && rc != 1 && rc != 2 && rc != 6 && rc != 30 && rc != 33 && rc != 504)
                __builtin_trap();
            if (m_col_counter > m_raw_width)
                __builtin_trap();
        }
    }

private:
    // Image-sized, kept from one input to the next (cleared for each): faulting them in afresh for
    // every input would take most of its time under ASan.
    static std::vector<unsigned short> m_raw, m_out, m_save, m_work;
};

std::vector<unsigned short> Device::m_raw, Device::m_out, Device::m_save, Device::m_work;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0x40000)
        return 0;
    Device device;
    device.run(data[0], data + 1, size - 1);
    return 0;
}
