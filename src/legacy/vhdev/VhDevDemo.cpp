// Demo mode of the legacy devices: a sample image played back as if a device had grabbed it.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/LogFile.h"
#include "core/env.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "utils/imageSave.h"
#include "utils/time.h"

namespace vexil {

namespace {

// Plays a stored picture back in place of a grabbed one. A non-empty path switches the mode on,
// reading the sample describes it in the first mode table entry, and a grab is then a countdown
// from this constant that status calls step down. Fetching pixels looks at the same countdown, so
// the picture appears strip by strip while the host polls. The sample has to be read before pixels
// are fetched or saved. Simulated exposure settings are kept apart from this and go through one
// parameter array.
constexpr int kCountdown = 20;

struct DemoRow {
    int devType;
    int subType;
    int16_t mode;
    int16_t pixelUm;
    int16_t depth;
    int16_t scanDir;
};

const DemoRow kDemoRows[] = {
    {3, 2, 0, 44, 12, 1}, {3, 3, 2, 38, 12, 1}, {3, 5, 0, 15, 12, 1},  {1, 1, 4, 132, 12, 1},
    {1, 4, 4, 132, 16, 1}, {2, 4, 4, 132, 16, 2},
};

} // namespace

bool CVhDevice::UseDbImage() const { return m_bUseDbImage; }

void CVhDevice::setDemoImagePath(const std::string& path)
{
    m_strDbImagePath = path;
    m_bUseDbImage = !path.empty();
}

short CVhDevice::ReadDbImage()
{
    if (!m_bUseDbImage)
        return VEXIL_OK;
    // The old sample goes first and the pointer and sizes are cleared with it, so after a failed
    // read GetDbImage refuses the call instead of using freed memory.
    delete[] m_pDbImage;
    m_pDbImage = nullptr;
    m_nDbWidth = m_nDbHeight = 0;
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    short status = 0;
    unsigned short* pixels = IpReadImage(0, m_strDbImagePath.c_str(), &hdr, &status);
    if (!pixels) {
        VLOG(LS_ERR, "CVhDevice::ReadDbImage fail, VEXIL_OS_ERROR");
        return VEXIL_OUT_OF_MEMORY;
    }
    // The mode table holds 16-bit sizes.
    if (hdr.biWidth > 32767 || hdr.biHeight > 32767) {
        delete[] pixels;
        VLOG(LS_ERR, "CVhDevice::ReadDbImage fail, image too large: %lld x %lld.", static_cast<long long>(hdr.biWidth),
             static_cast<long long>(hdr.biHeight));
        return VEXIL_OUT_OF_MEMORY;
    }
    m_pDbImage = pixels;
    m_nDbWidth = static_cast<int>(hdr.biWidth);
    m_nDbHeight = static_cast<int>(hdr.biHeight);
    // The buffer is typed as 16-bit even when it holds 8-bit pixels, so the methods below test
    // this value before they index it.
    m_nDbImageBits = static_cast<int16_t>(hdr.biBitCount);
    m_nDbImageRes = hdr.biXPelsPerMeter;
    m_bUseDbImage = true;
    InitializeDbTables(static_cast<long>(hdr.biWidth), static_cast<long>(hdr.biHeight));
    return VEXIL_OK;
}

void CVhDevice::InitializeDbTables(long width, long height)
{
    for (const DemoRow& d : kDemoRows) {
        if (d.devType != m_nDevType || d.subType != m_nDevSubType)
            continue;
        ModeEntry& m = m_modeTable[0];
        m.nMode = d.mode;
        m.nRawWidth = m.nCalWidth = static_cast<int16_t>(width);
        m.nRawHeight = m.nCalHeight = static_cast<int16_t>(height);
        m.nPixelSizeH = m.nPixelSizeV = d.pixelUm;
        m.nPixelDepth = d.depth;
        m.nScanDir = d.scanDir;
        return;
    }
}

void CVhDevice::InitDbGrabbing() { m_nDbCountdown = kCountdown; }

// While busy, a call takes one step, reports the progress in columns and sleeps. With a width of
// 1000 the first call reports 1 * 1000 / 20 = 50 and the twentieth 1000, still as busy; the next
// one returns VEXIL_OK and leaves progress unwritten.
short CVhDevice::GetDbDeviceStatus(short* progress)
{
    if (m_nDbCountdown <= 0)
        return VEXIL_OK;
    --m_nDbCountdown;
    const ModeEntry* m = selectedMode();
    const int w = m ? m->nRawWidth : 0;
    if (progress)
        *progress = static_cast<short>((kCountdown - m_nDbCountdown) * w / kCountdown);
    utils::sleepMs(vhdev::demoStepMs());
    return VEXIL_GRAB_BUSY;
}

// Cuts a window out of the sample, starting at x, y. The buffer needs one byte per output pixel at
// depth 8 and two otherwise. Places outside the sample or not yet revealed count as 0 before the
// final inversion.
short CVhDevice::GetDbImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    if (!m_pDbImage)
        return VEXIL_NOT_INITIALIZED;
    if (!buffer || width <= 0 || height <= 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    const long long s = skip < 0 ? -static_cast<long long>(skip) : skip;
    const int W = m_modeTable[0].nRawWidth;
    const int H = m_modeTable[0].nRawHeight;
    const bool bytesOut = depth == 8;
    const bool bytesIn = m_nDbImageBits == 8;
    const unsigned char* px8 = reinterpret_cast<const unsigned char*>(m_pDbImage);
    const unsigned short* px16 = m_pDbImage;

    // 16-bit samples are read as unsigned values: the table covers 0 .. maximum.
    std::unique_ptr<unsigned char[]> table;
    if (bytesOut && !bytesIn) {
        unsigned short mn = 0;
        unsigned short mx = 0;
        IpGetMinMax(px16, static_cast<int64_t>(m_nDbWidth) * m_nDbHeight, &mn, &mx);
        // One entry for each value from 0 to the maximum, so that a pixel can index the table
        // directly; a maximum of 4095 takes 4096 entries.
        table = vhdev::allocate<unsigned char>(static_cast<std::size_t>(mx) + 1);
        if (!table) {
            VLOG(LS_ERR, "CVhDevice::GetDbImage fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        IpCalcContrastLut(table.get(), mx, mn, mx);
    }

    // The highest X drawn so far, in whole steps. For a width of 1000 a step is 50, so after five
    // status calls it is 250.
    const long long revealed = static_cast<long long>(kCountdown - m_nDbCountdown) * (W / kCountdown);
    for (int i = 0; i < height; ++i) {
        const long long Y = y + i * s;
        for (int c = 0; c < width; ++c) {
            const long long X = x + c * s;
            // X counts from the right edge of the sample and the output row is filled from its
            // right end, so the two reversals cancel: the picture is not mirrored but builds up
            // from right to left. With W and width 1000, x 0 and skip 1, c = 0 puts sample column
            // 999 into output column 999.
            const std::size_t o = static_cast<std::size_t>(i) * width + (width - 1 - c);
            unsigned v = 0;
            const long long col = W - 1 - X;
            // Never beyond the sample itself, whatever row 0 says.
            if (X >= 0 && X < W && Y >= 0 && Y < H && X <= revealed && col < m_nDbWidth && Y < m_nDbHeight) {
                const std::size_t p = static_cast<std::size_t>(Y) * m_nDbWidth + static_cast<std::size_t>(col);
                if (bytesIn)
                    v = px8[p];
                else
                    v = bytesOut ? table[px16[p]] : px16[p];
            }
            if (bytesOut)
                buffer[o] = static_cast<unsigned char>(v);
            else
                reinterpret_cast<unsigned short*>(buffer)[o] = static_cast<unsigned short>(v);
        }
    }
    const int64_t n = static_cast<int64_t>(width) * height;
    if (bytesOut)
        IpInvert(buffer, n);
    else
        IpInvert16(reinterpret_cast<unsigned short*>(buffer), n);
    return VEXIL_OK;
}

short CVhDevice::SaveDbImage(const char* path, short* status, short format)
{
    short local = 0;
    short& st = status ? *status : local;
    st = 0;
    if (!m_bUseDbImage || !m_pDbImage)
        return VEXIL_NOT_INITIALIZED;
    if (!path)
        return VEXIL_INVALID_PARAMETER_VALUE;
    BITMAPINFOHEADER hdr;
    utils::initBitmapInfoHdr(hdr);
    hdr.biWidth = m_nDbWidth;
    hdr.biHeight = m_nDbHeight;
    hdr.biXPelsPerMeter = hdr.biYPelsPerMeter = m_nDbImageRes;
    const bool bytes = m_nDbImageBits == 8;
    const std::size_t n = static_cast<std::size_t>(m_nDbWidth) * m_nDbHeight;
    int rc = 0;
    switch (format) {
    case utils::TIFF_8:
    case utils::JPEG_8: {
        hdr.biBitCount = 8;
        std::unique_ptr<unsigned char[]> img8;
        unsigned char* px = reinterpret_cast<unsigned char*>(m_pDbImage);
        if (!bytes) {
            img8 = vhdev::allocate<unsigned char>(n);
            // A failed img8 skips the table, so the one test below covers both allocations. The
            // table reaches at least the sample's maximum, which makes each pixel a valid index.
            std::unique_ptr<unsigned char[]> table =
                img8 ? vhdev::windowTable(m_pDbImage, m_nDbWidth, m_nDbHeight, 0.005) : nullptr;
            if (!table) {
                VLOG(LS_ERR, "CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY");
                return VEXIL_OUT_OF_MEMORY;
            }
            for (std::size_t i = 0; i < n; ++i)
                img8[i] = table[m_pDbImage[i]];
            px = img8.get();
        }
        rc = format == utils::TIFF_8 ? WriteTiff(path, &hdr, px, 0) : JpegWrite8(path, m_nJpegQuality, &hdr, px);
        break;
    }
    case utils::TIFF_16:
        hdr.biBitCount = bytes ? 8 : 16;
        rc = WriteTiff(path, &hdr, m_pDbImage, 0);
        break;
    case utils::JPEG_12:
        hdr.biBitCount = bytes ? 8 : 16;
        rc = bytes ? JpegWrite8(path, m_nJpegQuality, &hdr, reinterpret_cast<unsigned char*>(m_pDbImage))
                   : JpegWrite12(path, m_nJpegQuality, &hdr, m_pDbImage);
        break;
    default:
        return VEXIL_BAD_PARAM_VALUE;
    }
    if (rc != 0) {
        st = static_cast<short>(rc);
        VLOG(LS_ERR, "CVhDevice::SaveDbImage fail, VEXIL_OS_ERROR (errno %d)", rc);
        return VEXIL_OS_ERROR;
    }
    return VEXIL_OK;
}

short CVhDevice::intraDemoGetSetParams(short operation, short* values)
{
    if (!values)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (operation == 2 || operation == 4) {
        std::fill(values, values + SHORT_PARAM_COUNT, NO_VALUE);
        values[0] = 5;
        values[3] = static_cast<short>(m_nDemoKv);
        values[4] = static_cast<short>(m_nDemoMa);
        values[5] = static_cast<short>(m_nDemoTime);
        // Packs the state into one word: status from bit 4, step from bit 8 and mode word from bit
        // 12, over the fixed bits 0x4F. Status 1, step 3 and mode word 0 give 0x4F | 0x10 | 0x300
        // = 0x35F.
        const unsigned word = 0x4F | static_cast<unsigned>(m_nDemoStatus) << 4 | static_cast<unsigned>(m_nDemoStep) << 8 |
                              static_cast<unsigned>(m_nDemoModeWord) << 12;
        values[14] = static_cast<short>(static_cast<uint16_t>(word));
        return VEXIL_OK;
    }
    if (operation != 3) {
        std::fill(values, values + SHORT_PARAM_COUNT, NO_VALUE);
        return VEXIL_BAD_PARAM_OPERATION;
    }
    int32_t* const stored[3] = {&m_nDemoKv, &m_nDemoMa, &m_nDemoTime};
    // Zero and negative entries leave a setting alone. A real change puts the step back to 0, and
    // this happens before the command below, which therefore starts from the reset step.
    for (int k = 0; k < 3; ++k) {
        const short v = values[3 + k];
        if (v > 0 && v != *stored[k]) {
            *stored[k] = v;
            m_nDemoStep = 0;
        }
    }
    const short cmd = values[15];
    if (cmd >= 1 && cmd <= 5) {
        // Each of these five commands owns two steps and cycles through them. Command 3 goes to 5,
        // then 6, then 0; coming from a step of another command it starts at 5.
        const int odd = 2 * cmd - 1;
        m_nDemoStep = m_nDemoStep == odd ? 2 * cmd : (m_nDemoStep == 2 * cmd ? 0 : odd);
    } else if (cmd == 6) {
        m_nDemoStatus = m_nDemoStatus == 1 ? 2 : 1;
    } else if (cmd == 7) {
        if (++m_nDemoModeWord > 2)
            m_nDemoModeWord = 0;
    } else if (cmd == 8) {
        if (++m_nDemoSelect > 2)
            m_nDemoSelect = 0;
    } else if (cmd == 9 || cmd == 10) {
        // The selection picks what the two commands move by one: 1 the kV, 2 the mA, otherwise the
        // time. The step stays as it is.
        int32_t& v = m_nDemoSelect == 1 ? m_nDemoKv : (m_nDemoSelect == 2 ? m_nDemoMa : m_nDemoTime);
        v += cmd == 9 ? -1 : 1;
    } else if (cmd >= 11 && cmd <= 13) {
        m_nDemoModeWord = (cmd - 11) * 4096;
    }
    return VEXIL_OK;
}

namespace {

short demoDParam(long id, double* value, double exposureTime)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // Both demo variants share these answers and differ only in the value given for id 102. An
    // unknown id leaves the output untouched.
    switch (id) {
    case 100: *value = 60; return VEXIL_OK;
    case 101: *value = 4; return VEXIL_OK;
    case 102: *value = exposureTime; return VEXIL_OK;
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
}

} // namespace

short CVhDevice::intraDemoGetDParam(long id, double* value) { return demoDParam(id, value, 0.016); }
short CVhDevice::panDemoGetDParam(long id, double* value) { return demoDParam(id, value, 15.9); }

} // namespace vexil
