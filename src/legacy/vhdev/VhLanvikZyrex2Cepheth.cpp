// The older unit's cephalometric head: its modes, calibration file names, calibration and final crop,
// the dose-area product, its parameters and its factory.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhLanvikZyrex2PanCeph.h"

namespace vexil {

namespace {

// One section serves both the logarithm flag and the S-curve choice here; the panoramic head picks
// its section by program instead.
constexpr const char* kCephSection = "ZYREX2_C";

// The rows scale with their first number: times the second it gives 9696 in each row (4 x 2424, 3
// x 3232, 2 x 4848), and times the third or fourth 8448. A changed row has to keep these products
// to match the others.
constexpr CVhLanvikZyrex2eth::HeadMode kCephModes[3] = {
    {4, 2424, 2112, 2112, 132}, {3, 3232, 2816, 2816, 99}, {2, 4848, 4224, 4224, 66}};

} // namespace

CVhLanvikZyrex2Cepheth::CVhLanvikZyrex2Cepheth()
{
    InitializeTables();
    std::snprintf(m_szDevName, sizeof m_szDevName, "%s", "Varnholt ORVEX ZYREX2/ZYREX3 CEPH");
    m_nDevType = 2;
    m_useSecondSensitivity = 1;
    m_headKind = 2;
    setCalNames("zyrex2Lanvik.c%d.cal", ".c%d.cal");
}

// The thread is stopped while this class's overrides are still in force; after this body a virtual
// call from a running thread would reach the base class's versions.
CVhLanvikZyrex2Cepheth::~CVhLanvikZyrex2Cepheth() { stopThread(true); }

void CVhLanvikZyrex2Cepheth::InitializeTables() { setHeadModes(kCephModes, 2); }

const char* CVhLanvikZyrex2Cepheth::reprcFileTag() const { return "CEPH"; }

short CVhLanvikZyrex2Cepheth::selectDev()
{
    // The image is read before UseDbImage() is asked. When a database image is in use, the call
    // succeeds without selecting a device.
    ReadDbImage();
    if (UseDbImage())
        return VEXIL_OK;
    m_headKind = 2;
    m_loader.m_head = 2;
    return CVhLanvikZyrex2eth::selectDev();
}

short CVhLanvikZyrex2Cepheth::unselectDev() { return CVhLanvikZyrex2eth::unselectDev(); }

double CVhLanvikZyrex2Cepheth::calcDAP() { return calcLanvikDAP(m_kV, m_mA, m_expTimeMs, true, 0, 0); }

void CVhLanvikZyrex2Cepheth::addEEPROMBadRows() { markEEPROMBadRows(m_eepromBadRows, true); }

void CVhLanvikZyrex2Cepheth::post_push_column_to_image(unsigned short* column, int k) { postPushColumnCeph(column, k); }

void CVhLanvikZyrex2Cepheth::post_calibrate(unsigned short* image, int& width, long& height)
{
    postCalibrateCeph(image, width, height);
}

void CVhLanvikZyrex2Cepheth::calibrate()
{
    VexilIni::refresh();
    // Both settings are stored before the base calibration runs. That base step also runs for a
    // raw grab; just the cephalometric step below is left out.
    m_useLogarithm = isLogSelected(kCephSection) ? 1 : 0;
    m_nSCurve = SelectedSCurve(kCephSection);
    CVhLanvikZyrex2eth::calibrate();
    // A raw grab keeps the samples as they came.
    if (m_bCalibrationOn != 0)
        calibrateCeph(0, m_unitProgram);
}

short CVhLanvikZyrex2Cepheth::remove_borders_from_image(short* width, short* height)
{
    if (!width || !height || !m_pRawImage || !m_psTmpImage || !m_psSaveImage)
        return 1;
    const ModeEntry* mode = selectedMode();
    if (!mode)
        return 1;
    const int b = std::max(1, m_binning);
    const int W = m_raw_width;
    const int H = m_raw_height;
    // Source rows lie stride samples apart, while the result is packed at w samples per row, so
    // the two indexes below differ.
    const int stride = std::clamp(m_cal_width, 1, W);
    int w = 0;
    int left = 0;
    switch (m_cephProgram) {
    case 5:
        w = 6172 / b;
        left = 336 / b;
        break;
    case 6: w = m_cal_width; break;
    case 4:
        w = m_cal_width;
        left = 2632 / b;
        break;
    default: w = 0; break;
    }
    // Rounded down to a multiple of four. Program 5 at binning 2: 6172 / 2 = 3086, left = 168, and
    // 2918 becomes 2916. An unlisted program ends with width 0.
    w = (w - left) / 4 * 4;
    // Keeps left + w within one source row, and turns a negative width into 0.
    w = std::clamp(w, 0, std::max(0, stride - left));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t src = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left + x);
            if (src < static_cast<std::size_t>(W) * H)
                m_psTmpImage[static_cast<std::size_t>(y) * w + x] = m_pRawImage[src];
        }
    std::memcpy(m_psSaveImage, m_psTmpImage, static_cast<std::size_t>(W) * H * 2);
    *width = static_cast<short>(w);
    *height = mode->nCalHeight;
    return 0;
}

short CVhLanvikZyrex2Cepheth::setD(int tag, double value)
{
    if (tag == 108)
        return setBinning(value);
    // These tags are accepted without any effect.
    if (tag >= 700 && tag <= 702)
        return VEXIL_OK;
    return VEXIL_CANNOT_SET_PARAMETER;
}

short CVhLanvikZyrex2Cepheth::setS(int, const wchar_t*, int) { return VEXIL_CANNOT_SET_PARAMETER; }

short CVhLanvikZyrex2Cepheth::setParams(VexilParam* records, long count)
{
    return CVhLanvikZyrex2eth::setParams(records, count);
}

short CVhLanvikZyrex2Cepheth::headGetD(int tag, double* value)
{
    switch (tag) {
    case 300: *value = m_cephProgram; return VEXIL_OK;
    case 303: *value = m_use_soft_tissue ? 1 : 0; return VEXIL_OK;
    case 304: *value = m_cephProgram == 5 ? 2 : 1; return VEXIL_OK;
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
}

short CVhLanvikZyrex2Cepheth::headGetParams(long tag, ParamSink& sink, bool baseFilled)
{
    // Tag 0 lists the three values. The rule for 304 is written here and in headGetD(), so a
    // change has to be made in both.
    if (tag == 0) {
        sink.number(303, m_use_soft_tissue ? 1 : 0);
        sink.number(300, m_cephProgram);
        sink.number(304, m_cephProgram == 5 ? 2 : 1);
        return static_cast<short>(sink.status);
    }
    double v = 0;
    if (tag == 300 || tag == 303 || tag == 304) {
        headGetD(static_cast<int>(tag), &v);
        sink.number(tag, v);
        return static_cast<short>(sink.status);
    }
    // A tag this head doesn't know counts as answered if the base class has already filled it.
    return baseFilled ? static_cast<short>(sink.status) : static_cast<short>(VEXIL_VALUE_NOT_AVAILABLE);
}

void CVhLanvikZyrex2Cepheth::headGetSetParams(short operation, short* table)
{
    // table[0] counts the filled entries: operation 2 adds one (slot 13), operation 4 adds two
    // (slots 13 and 14). Other operations leave the table alone.
    if (operation == 2) {
        table[0] = static_cast<short>(table[0] + 1);
        table[13] = m_cephProgram;
    } else if (operation == 4) {
        table[0] = static_cast<short>(table[0] + 2);
        table[13] = m_cephProgram;
        table[14] = m_use_soft_tissue ? 1 : 0;
    }
}

CVhLanvikZyrex2eth* CVhLanvikZyrex2CephEthFactory::newHead() const { return new CVhLanvikZyrex2Cepheth(); }
const char* CVhLanvikZyrex2CephEthFactory::headName() const { return "LanvikZyrex2Cepheth"; }

} // namespace vexil
