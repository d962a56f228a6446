// The intraoral calibration file through its loader, then the corrections that use what it read.
// Input: one byte for the mode (0 to 5) and the binning (bit 7 set: 1, else 2), then the file.
#include "keptFrames.h"
#include "legacy/vhdev/VhWenda2eth.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

fuzz::KeptFrames keptFrames;

class Loader : public vexil::CVhWenda2eth {
public:
    Loader() { keptFrames.lend(m_pImage, m_pWorkBuf); }
    ~Loader() override { keptFrames.keep(m_pImage, m_pWorkBuf); }

    void run(const uint8_t* p, size_t n, int mode, int binning)
    {
        m_nSelectedModeIndex = mode;
        m_binning = binning;
        std::FILE* f = fmemopen(const_cast<uint8_t*>(p), n, "rb");
        if (!f)
            return;
        const bool ok = readCalibration(f, "fuzz.cal", binning);
        std::fclose(f);
        if (!ok || !allocateFrames())
            return;
        const vexil::ModeEntry& m = m_modeTable[mode];
        // The area lies inside the frame of the mode.
        if (m_calX1 > static_cast<uint64_t>(m.nRawWidth) || m_calY1 > static_cast<uint64_t>(m.nRawHeight) ||
            m_calX0 >= m_calX1 || m_calY0 >= m_calY1)
            __builtin_trap();
        for (int i = 0; i < m.nRawWidth * m.nRawHeight; ++i) {
            m_pImage[i] = static_cast<uint16_t>((i * 37) & 0x0FFF);
            m_pWorkBuf[i] = static_cast<uint16_t>((i * 11) & 0x00FF);
        }
        const uint16_t strip = static_cast<uint16_t>(20 / binning);
        calculate_dark_average(m_pWorkBuf, strip, strip);
        remove_borders(m_pImage, m_pWorkBuf);
        remove_badpixels(m_pImage);
        draw_orientation_mark(m.nCalWidth, m.nCalHeight);
        for (int i = 0; i < m.nCalWidth * m.nCalHeight; ++i)
            if (m_pImage[i] > 4095)
                __builtin_trap();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0x80000)
        return 0;
    Loader loader;
    loader.run(data + 1, size - 1, (data[0] & 0x7F) % 6, (data[0] & 0x80) ? 1 : 2);
    return 0;
}
