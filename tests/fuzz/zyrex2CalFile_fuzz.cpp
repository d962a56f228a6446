// The line-sensor calibration-file loader on arbitrary file contents, for a 16-row sensor as a z4 pan
// device, an older ceph device and an older pan device in beam check. Whatever it accepts must leave
// the row maps, the column range and the clamped values inside the sensor.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy/vhdev/VhZyrex2.h"

namespace {

constexpr int kW = 1024;
constexpr int kH = 16;

class Device : public vexil::CVhZyrex2 {
public:
    Device(bool z4, bool ceph, int calibration) : m_ceph(ceph)
    {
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

    short getD(int, double*) override { return 36; }
    short getS(int, wchar_t*, int) override { return 36; }
    short setD(int, double) override { return 37; }
    short setS(int, const wchar_t*, int) override { return 37; }
    short selectDev() override { return 1; }
    short unselectDev() override { return 1; }
    short initGrabbing(vexil::session::GrabType, bool) override { return 1; }
    short getDeviceStatus(short*) override { return 1; }
    short finishGrabbing() override { return 1; }
    const char* reprcFileTag() const override { return "FUZZ"; }
    short getParams(long, VexilParam*, char*, long, long, long*) override { return 36; }
    short setParams(VexilParam*, long) override { return 37; }
    short getSetParams(short, short*) override { return 12; }
    short getReadyRequest(short*) override { return 1; }
    short ConfigureCalibration(short, short) override { return 1; }
    short remove_borders_from_image(short*, short*) override { return 1; }
    bool isceph() const override { return m_ceph; }
    void dumpEEPROMBadRows() override {}
    void addEEPROMBadRows() override {}

private:
    bool m_ceph;
};

// The file the loader reads, removed at exit.
struct TempFile {
    std::string path;
    TempFile()
    {
        char name[] = "/tmp/zyrex2CalFile_fuzz_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            std::abort();
        ::close(fd);
        path = name;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TempFile file;
    const std::string& path = file.path;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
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
