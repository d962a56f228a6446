#pragma once
// Shared by the tests of the older unit's device: the pan and ceph heads with their inner steps open,
// a packet stream held in memory, and the fixture with short protocol times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "legacy/vhdev/TestDevice.h"
#include "legacy/vhdev/VhLanvikZyrex2PanCeph.h"
#include "legacy/vhdev/VhLanvikZyrex2ethTestSeam.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"
#include "lanvik/lanvikSim.h"

namespace vexil::test {

// A head with its stream, buffers and state open to the tests.
template <class Head>
class LanvikProbe : public Head {
public:
    struct Bytes : CVhLanvikZyrex2eth::PacketSource {
        int waiting() override { return pos < bytes.size() ? 1 : 0; }
        int get(char* buffer, int n) override
        {
            const std::size_t k = std::min(bytes.size() - pos, static_cast<std::size_t>(n));
            std::memcpy(buffer, bytes.data() + pos, k);
            pos += k;
            return static_cast<int>(k);
        }
        std::string bytes;
        std::size_t pos = 0;
    };

    // Mode m, buffers of its size and the grab state of a grab start (without a link).
    // keep: a later exposure of the program (the temporary image stays).
    void prepare(int mode, int kind = 0, bool keep = false)
    {
        this->m_nSelectedModeIndex = mode;
        if (!keep)
            this->m_exposuresDone = 0;
        ASSERT_EQ(this->ConfigureCalibration(static_cast<short>(mode), static_cast<short>(kind)), 1);
        ASSERT_EQ(this->allocateImages(), 1);
        this->calc_sizes();
        this->m_bytesReceived = 0;
        this->m_col_counter = 0;
        this->m_unitStatus = 7;
    }
    // Passes of the packet loop over bytes until they are used up or a pass ends the grab.
    short feed(const std::string& bytes)
    {
        src.bytes = bytes;
        src.pos = 0;
        short rc = 0;
        do
            rc = this->readPackets(src);
        while ((rc == 7 || rc == 8) && src.pos < src.bytes.size());
        return rc;
    }
    // One pass of the packet loop for every packet of bytes (the loop places its columns before each
    // pass ends); the last pass's status.
    short feedByPacket(const std::string& bytes)
    {
        struct One : CVhLanvikZyrex2eth::PacketSource {
            int waiting() override { return fresh && pos < bytes.size() ? (fresh = false, 1) : 0; }
            int get(char* buffer, int n) override
            {
                const std::size_t k = std::min(bytes.size() - pos, static_cast<std::size_t>(n));
                std::memcpy(buffer, bytes.data() + pos, k);
                pos += k;
                return static_cast<int>(k);
            }
            std::string bytes;
            std::size_t pos = 0;
            bool fresh = true;
        } one;
        one.bytes = bytes;
        short rc = 0;
        do {
            one.fresh = true;
            rc = this->readPackets(one);
        } while ((rc == 7 || rc == 8) && one.pos < one.bytes.size());
        return rc;
    }
    std::vector<unsigned short> image() const { return copy(this->m_pImage); }
    std::vector<unsigned short> rawImage() const { return copy(this->m_pRawImage); }
    std::vector<unsigned short> secondImage() const { return copy(this->m_raw_image2); }
    std::vector<int32_t> slices() const { return this->slices_x; }
    // Every row of the raw image: value(x).
    template <class Fn>
    void fillColumns(Fn value)
    {
        const std::size_t W = static_cast<std::size_t>(this->m_raw_width);
        for (std::size_t x = 0; x < W; ++x)
            this->m_pRawImage[x] = static_cast<unsigned short>(value(static_cast<int>(x)));
        for (int y = 1; y < this->m_raw_height; ++y)
            std::memcpy(this->m_pRawImage + y * W, this->m_pRawImage, W * sizeof(unsigned short));
    }
    unsigned short raw(int x, int y) const
    {
        return this->m_pRawImage[static_cast<std::size_t>(y) * this->m_raw_width + x];
    }
    unsigned short& rawRef(int x, int y)
    {
        return this->m_pRawImage[static_cast<std::size_t>(y) * this->m_raw_width + x];
    }
    unsigned short tmp(int x, int y) const
    {
        return this->m_psTmpImage[static_cast<std::size_t>(y) * this->m_raw_width + x];
    }
    unsigned short second(int x, int y) const
    {
        return this->m_raw_image2[static_cast<std::size_t>(y) * this->m_raw_width + x];
    }

    int getJpegQuality() const { return this->m_nJpegQuality; }

private:
    std::vector<unsigned short> copy(const unsigned short* p) const
    {
        return p ? std::vector<unsigned short>(p, p + static_cast<std::size_t>(this->m_raw_width) * this->m_raw_height)
                 : std::vector<unsigned short>();
    }

public:

    Bytes src;
    using Head::allocateImages;
    using Head::m_binning;
    using Head::m_bCalibrationOn;
    using Head::m_bytesReceived;
    using Head::m_cephProgram;
    using Head::m_cal_width;
    using Head::m_col_counter;
    using Head::m_expTimeMs;
    using Head::m_exposuresDone;
    using Head::m_finishResult;
    using Head::m_formula;
    using Head::m_FPGAVersion;
    using Head::m_AGCEnabled;
    using Head::m_kV;
    using Head::m_kVs;
    using Head::m_layer;
    using Head::m_magnification;
    using Head::m_mA;
    using Head::m_parts;
    using Head::m_psTmpImage;
    using Head::m_raw_height;
    using Head::m_raw_width;
    using Head::m_totalWidth;
    using Head::m_unitFlags;
    using Head::m_unitProgram;
    using Head::m_unitStatus;
    using Head::m_no_ccds;
    using Head::m_modeTable;
    using Head::m_use_soft_tissue;
    using Head::m_nSelectedModeIndex;
    using Head::m_szZyrexSerialNumber;
    using Head::m_serialNumber;
    using Head::m_eepromBadRows;
    using Head::m_sensitivity;
    using Head::m_useSecondSensitivity;
    using Head::m_status;
    using Head::m_threadDone;
};

using PanProbe = LanvikProbe<CVhLanvikZyrex2Paneth>;
using CephProbe = LanvikProbe<CVhLanvikZyrex2Cepheth>;

// A calibration file of the older generation for rows raw rows: no ceph header, then per row (value,
// row index) pairs of gain 1, image-row state and no dark offset.
inline std::string olderCalFile(int rows)
{
    std::string s = "0\n0\n0\n";
    for (const char* v : {"1.0", "0", "0"})
        for (int i = 0; i < rows; ++i)
            s += std::string(v) + " " + std::to_string(i) + "\n";
    return s;
}

class LanvikTest : public VhDevTest {
protected:
    void SetUp() override
    {
        VhDevTest::SetUp();
        vhdev::WendaTiming t;
        t.replyLimitMs = 2000;
        t.connectLimitMs = 2000;
        vhdev::seam::setWendaTiming(t);
        vhdev::LanvikTiming l;
        l.keepAliveMs = 50;
        l.flushUs = 20000;
        vhdev::seam::setLanvikTiming(l);
        std::filesystem::create_directories(file("Config"));
        std::filesystem::create_directories(file("Calib"));
    }
    void TearDown() override
    {
        vhdev::seam::resetWendaTiming();
        vhdev::seam::resetLanvikTiming();
        VhDevTest::TearDown();
    }
    // The main configuration with the configuration, calibration and images folders in the temp dir,
    // and the unit's line for this workstation.
    void configureUnit(int port, const std::string& extraIni = "", const std::string& name = "1")
    {
        writeFile(file("Config") + "/LanvikEthernetConfig.txt",
                  "localhost=127.0.0.1:" + std::to_string(port) + "/" + name + "\n");
        config("[PATHS]\nConfigFiles = " + file("Config") + "\nCalibFiles = " + file("Calib") +
               "\nImagesDir = " + file("Images") + "\n" + extraIni);
    }
};

} // namespace vexil::test
