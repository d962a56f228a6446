#pragma once
// Shared by the tests of the intraoral Ethernet-box sensor: a device with its inner steps open, a
// packet stream held in memory, and the fixture that points the device's configuration file at a
// simulated box on 127.0.0.1 with short protocol times.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "legacy/vhdev/TestDevice.h"
#include "legacy/vhdev/VhWenda2eth.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"
#include "support/TempDir.h"
#include "wenda/wendaSim.h"

namespace vexil::test {

class WendaProbe : public CVhWenda2eth {
public:
    // Bytes of a stream in memory, handed out as the link would.
    struct Bytes : PacketSource {
        explicit Bytes(const std::string& b) : bytes(b) {}
        int waiting() override { return pos < bytes.size() ? 1 : 0; }
        int get(char* buffer, int n) override
        {
            const std::size_t k = std::min(bytes.size() - pos, static_cast<std::size_t>(n));
            std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + k), buffer);
            pos += k;
            return static_cast<int>(k);
        }
        bool cut() const override { return false; }
        std::string bytes;
        std::size_t pos = 0;
    };

    // A stream in memory for the packet reader, on zeroed frames (allocated once).
    void load(const std::string& bytes)
    {
        m_source = Bytes(bytes);
        if (!m_pImage)
            allocateFrames();
    }
    // One pass of the packet reader.
    short pass() { return readPackets(m_source); }
    // Passes until the bytes are used up or one ends with a result other than 7 or 8.
    short feed(const std::string& bytes)
    {
        load(bytes);
        short rc = 0;
        do
            rc = pass();
        while ((rc == 7 || rc == 8) && m_source.pos < m_source.bytes.size());
        return rc;
    }
    static constexpr short REFUSED = PACKET_REFUSED;
    Bytes m_source{""};

    const uint16_t* image() const { return m_pImage; }
    const uint16_t* dark() const { return m_pWorkBuf; }
    uint16_t* image() { return m_pImage; }
    uint16_t* dark() { return m_pWorkBuf; }
    bool frames() { return allocateFrames(); }
    int imagePackets() const { return m_imagePackets; }
    int boxMode() const { return m_boxMode; }
    int status() const { return m_status; }
    int64_t serial() const { return m_serial; }
    int kV() const { return m_kV; }
    int mA() const { return m_mA; }
    int timeMs() const { return m_expTimeMs; }
    int binning() const { return m_binning; }
    int dapGeometry() const { return m_dapGeometry; }
    double dap() const { return m_dap; }
    bool streaming() const { return m_loader.isStreaming(); }
    bool linkOpen() const { return m_loader.isOpen(); }
    const ModeEntry& mode(int i) const { return m_modeTable[i]; }
    static void selectMode(int m) { m_nSelectedModeIndex = m; }

    void setSerial(int64_t s) { m_serial = s; }
    void setBinning(int b) { m_binning = b; }
    void setExposure(int kV, int mA, int ms)
    {
        m_kV = kV;
        m_mA = mA;
        m_expTimeMs = ms;
    }
    void setDapGeometry(int g) { m_dapGeometry = g; }
    void setBoxMode(int m) { m_boxMode = m; }
    void setDevState(int s) { m_nDevState = s; }
    void setCalibrated(int c) { m_bCalibrationOn = c; }
    void setLog(bool on) { m_useLogarithm = on ? 1 : 0; }
    void setSCurveIndex(int i) { m_nSCurve = i; }
    void setLogMin(int v) { m_logMin = v; }

    using CVhWenda2eth::calcDAP;
    using CVhWenda2eth::calcLog;
    using CVhWenda2eth::calculate_dark_average;
    using CVhWenda2eth::draw_orientation_mark;
    using CVhWenda2eth::invLogLut;
    using CVhWenda2eth::load_calibration;
    using CVhWenda2eth::processGreyLevels;
    using CVhWenda2eth::remove_badpixels;
    using CVhWenda2eth::remove_borders;
    using CVhWenda2eth::rotateccw16;
    using CVhWenda2eth::rotateccw8;
    using CVhWenda2eth::rotatecw;

    const uint8_t* badMap() const { return m_badMap; }
    const uint16_t* gainMap() const { return m_gainMap; }
    uint64_t gainNorm() const { return m_gainNorm; }
    std::vector<uint64_t> area() const { return {m_calX0, m_calY0, m_calX1, m_calY1}; }
    int logMin() const { return m_logMin; }
    int lutShift() const { return m_lutShift; }
    double exposureIndex() const { return m_exposureIndex; }
    double relExposure() const { return m_relExposure; }
    uint16_t fixedHigh() const { return m_fixed_level_high; }
    uint16_t fixedLow() const { return m_fixed_level_low; }
    uint16_t clipHigh() const { return m_clip_level_high_used; }
};

// A calibration file: x0, y0, x1, y1, G as 4 bytes each (little-endian), then one word a pixel.
inline std::string calFile(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t g,
                           const std::vector<uint16_t>& words)
{
    std::string s;
    for (uint32_t v : {x0, y0, x1, y1, g})
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    for (uint16_t w : words) {
        s += static_cast<char>(w & 0xFF);
        s += static_cast<char>(w >> 8);
    }
    return s;
}

class WendaTest : public VhDevTest {
protected:
    void SetUp() override
    {
        VhDevTest::SetUp();
        vhdev::WendaTiming t;
        t.replyLimitMs = 2000;
        t.connectLimitMs = 2000;
        t.flushUs = 20000;
        t.settleMs = 0;
        vhdev::seam::setWendaTiming(t);
        std::filesystem::create_directories(file("Config"));
        std::filesystem::create_directories(file("Calib"));
    }
    void TearDown() override
    {
        vhdev::seam::resetWendaTiming();
        VhDevTest::TearDown();
    }
    // The main configuration with the configuration, calibration and images folders in the temp dir,
    // and the box's line for this workstation.
    void configureBox(int port, const std::string& extraIni = "", const std::string& urlTail = "")
    {
        writeFile(file("Config") + "/WendaEthernetConfig.txt",
                  "localhost=127.0.0.1:" + std::to_string(port) + "/SENSOR1" + urlTail + "\n");
        config("[PATHS]\nConfigFiles = " + file("Config") + "\nCalibFiles = " + file("Calib") +
               "\nImagesDir = " + file("Images") + "\n" + extraIni);
    }
    // The commands S1 received, by their first words.
    static std::vector<std::string> commands(const sim::WendaSim& s, const std::vector<std::string>& words)
    {
        std::vector<std::string> out;
        for (const std::string& l : s.received())
            for (const std::string& w : words)
                if (sim::TextProtocolSim::firstWord(l) == w)
                    out.push_back(l);
        return out;
    }
};

} // namespace vexil::test
