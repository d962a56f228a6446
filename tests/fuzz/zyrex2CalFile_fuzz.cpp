// The line-sensor calibration-file loader on arbitrary file contents, for a 16-row sensor as a z4 pan
// device, an older ceph device and an older pan device in beam check. Whatever it accepts must leave
// the row maps, the column range and the clamped values inside the sensor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzFile.h"
#include "zyrex2Device.h"

namespace {

constexpr int kW = 1024;
constexpr int kH = 16;

class Device : public fuzz::Zyrex2Device {
public:
    Device(bool z4, bool ceph, int calibration)
    {
        m_ceph = ceph;
        m_FPGAVersion = z4 ? 10 : 12;
        m_binning = 2;
        m_no_ccds = 2;
        m_ccd_total_pixels = kH / 2;
        m_ccd_prescan_pixels = 1;
        m_raw_width = kW;
        m_raw_height = kH;
        m_bCalibrationOn = calibration;
        m_nSelectedModeIndex = 0;
        m_modeTable[0].nRawWidth = m_modeTable[0].nCalWidth = kW;
        m_modeTable[0].nRawHeight = m_modeTable[0].nCalHeight = kH;
    }

    void check(bool loaded) const
    {
        if (!loaded)
            return;
        const vexil::ModeEntry& m = m_modeTable[0];
        if (m.nCalHeight < 0 || m.nCalHeight > kH || m_LineMap.size() != kH || m_xShift.size() != kH)
            std::abort();
        for (int k = 0; k < m.nCalHeight; ++k)
            if (m_LineMap[static_cast<std::size_t>(k)] < 0 || m_LineMap[static_cast<std::size_t>(k)] >= kH)
                std::abort();
        if (m_xStart < 0 || m_xEnd > kW || m_xEnd <= m_xStart)
            std::abort();
        for (std::size_t i = 0; i < kH; ++i) {
            if (!(m_Gain[i] >= 0.2f && m_Gain[i] <= 3.0f) || !(m_darkOffset[i] >= 0.0f && m_darkOffset[i] <= 1000.0f))
                std::abort();
            if (m_agcCalLoaded && (!(m_Gain2[i] >= 0.2f && m_Gain2[i] <= 3.0f) ||
                                   !(m_darkOffset2[i] >= 0.0f && m_darkOffset2[i] <= 1000.0f)))
                std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeFile("zyrex2.cal", data, size);
    const struct {
        bool z4, ceph;
        int calibration;
    } kinds[] = {{true, false, 1}, {false, true, 1}, {false, false, 2}};
    for (const auto& k : kinds) {
        Device d(k.z4, k.ceph, k.calibration);
        d.check(d.load_calib_file(path.c_str()));
    }
    return 0;
}
