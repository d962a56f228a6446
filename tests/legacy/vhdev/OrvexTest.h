/*
 * Builds the chain a grab test runs through: configuration on disk, a simulated unit on a local
 * port, and a device whose streaming passes can be steered and watched from the test. The
 * fixture's SetUp writes the configuration, shortens the times and scripts the unit; startUnit()
 * then opens the port and publishes it in the unit's line. A probe reads the calibration folder in
 * its constructor, so build it after SetUp or a later configure(). The grab thread and the test
 * share the atomics passResult, passes and throwInPass.
 */
#pragma once
// Shared by the tests of the current unit's line-sensor device: a device with the panoramic or
// cephalometric head's tables and a small packet loop of its own, the simulated unit scripted as a
// line-sensor unit, and the fixture that points the device's configuration at it on 127.0.0.1 with
// short protocol times.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/vhdev/VhOrvexZyrex2eth.h"
#include "legacy/vhdev/VhOrvexZyrex2ethTestSeam.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"
#include "orvex/orvexSim.h"
#include "support/LogCapture.h"

namespace vexil::test {

using Clock = std::chrono::steady_clock;

inline long msSince(Clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Polls pred every 2 ms for at most ms; its last value.
template <typename Pred>
bool eventually(Pred pred, int ms = 3000)
{
    const auto t0 = Clock::now();
    // The condition is tested before the clock, so one that already holds costs no sleep.
    while (!pred()) {
        // One last try after the limit counts a condition that came true during the final sleep.
        if (msSince(t0) > ms)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The unit as the line-sensor device meets it: software 3.3 (no unit log at close), the head's sensor,
// an older-generation sensor with serial XYZ004711, a known chassis.
inline void scriptLineSensorUnit(sim::OrvexSim& s, bool pan = true)
{
    using R = sim::OrvexSim::Reply;
    s.set("vers", R::text("3.3.0.0\r\n"));
    s.set("conn", R::text(pan ? "PAN\r\n" : "CEPH\r\n"));
    s.set("zrx2", R::text("fpga:6 sn:XYZ004711\r\n"));
    s.set("dpwr", R::text(""));
    s.set("dtyp", R::text("gen2 col3\r\n"));
}

// The panoramic (head 1) or cephalometric (head 2) device with the tables of its sensor generation.
// Its packet loop reads the unit's packets ([type][length u16][payload]): types 3 and 10 end the
// stream with 1, a closed or failed link gives 33; otherwise a pass answers passResult.
class OrvexProbe : public CVhOrvexZyrex2eth {
public:
    // m_ceph must be set before the body runs, as the file names and the tables depend on it. The
    // virtual call at the end reaches this class's own InitializeTables(), since the object is
    // already an OrvexProbe here.
    explicit OrvexProbe(int head = 1) : m_ceph(head == 2)
    {
        m_sensorNumber = head;
        m_link.setHead(head);
        const std::string dir = VexilIni::getDirCalibFiles();
        std::snprintf(m_calDir, sizeof m_calDir, "%s", dir.c_str());
        std::snprintf(m_calSuffixFmt, sizeof m_calSuffixFmt, "%s", m_ceph ? ".c%d.cal" : ".p%d.cal");
        // The file part goes in through %s, so its %d survives for a later formatting with a
        // number: folder "/t/cal/" and head 1 give "/t/cal/zyrex2Orvex.p%d.cal". The folder must
        // end in a slash.
        std::snprintf(m_calPathFmt, sizeof m_calPathFmt, "%szyrex2Orvex.%s", dir.c_str(),
                      m_ceph ? "c%d.cal" : "p%d.cal");
        InitializeTables();
    }
    // The wait belongs here and not in a base destructor: after this body the atomics are gone and
    // virtual calls no longer reach the overrides a running pass needs.
    ~OrvexProbe() override { WaitThreadStop(); }

    // Chooses the rows from m_hovlandMode, isZyrex4() and the head as they stand at the call;
    // after changing one of them, call it again.
    void InitializeTables() override
    {
        m_nDevType = m_ceph ? 2 : 1;
        m_nMaxMode = 3;
        m_nMaxProg = 1;
        // Prescan pixels count once per CCD in the raw height, twice for pan and four times for
        // ceph. With p = 10, the first pan row is 2 * 10 + 1036 = 1056 raw rows for 1026
        // calibrated ones.
        const short p = static_cast<short>(getPrescanPixels(5));
        struct Row {
            short mode, rw, rh, cw, ch, aw, ah, um;
        };
        // Index i holds mode 4 - i, so index 1 is mode 3. The last column is the pixel size: 33
        // per mode step in the older tables (mode 3: 99), 48 * (mode - 1) in the Zyrex4 ones (mode
        // 4: 144).
        std::vector<Row> rows;
        // Tested first, so this mode overrides both the sensor generation and the head.
        if (m_hovlandMode == 1)
            rows = {{4, 4000, 1152, 4000, 1152, 4000, 1152, 127}, {3, 4000, 1152, 4000, 1152, 4000, 1152, 127},
                    {2, 4000, 1152, 4000, 1152, 4000, 1152, 127}};
        else if (isZyrex4() && !m_ceph)
            rows = {{4, 3370, static_cast<short>(2 * p + 1036), 3370, 1026, 2252, 1026, 144},
                    {3, 5055, static_cast<short>(2 * p + 1548), 5055, 1538, 3372, 1538, 96},
                    {2, 10110, static_cast<short>(2 * p + 3084), 10110, 3076, 6752, 3076, 48}};
        else if (isZyrex4())
            rows = {{4, 3300, static_cast<short>(4 * p + 2072), 3300, 2056, 2700, 2056, 144},
                    {3, 4050, static_cast<short>(4 * p + 3096), 4050, 3080, 3300, 3080, 96},
                    {2, 8100, static_cast<short>(4 * p + 6168), 8100, 6152, 4400, 6152, 48}};
        else if (!m_ceph)
            rows = {{4, 3000, 1056, 3000, 1032, 2424, 1032, 132},
                    {3, 4000, 1408, 4000, 1376, 3232, 1376, 99},
                    {2, 6000, 2112, 6000, 2064, 4848, 2064, 66},
                    {1, 12000, 4224, 12000, 4128, 9696, 4128, 33}};
        else
            rows = {{4, 2825, 2112, 2825, 2112, 2825, 2112, 132},
                    {3, 3750, 2816, 3750, 2816, 3750, 2816, 99},
                    {2, 5303, 4224, 5303, 4224, 5303, 4224, 66}};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            ModeEntry& m = m_modeTable[i];
            // Clears the fields not filled below, so a second call leaves nothing of an earlier
            // table in the entry.
            m = ModeEntry{};
            m.nMode = r.mode;
            m.nRawWidth = r.rw;
            m.nRawHeight = r.rh;
            m.nCalWidth = r.cw;
            m.nCalHeight = r.ch;
            m.nAuxWidth = r.aw;
            m.nAuxHeight = r.ah;
            m.nPixelSizeH = m.nPixelSizeV = r.um;
            m.nPixelDepth = 16;
            m.nScanDir = m_ceph ? 2 : 1;
        }
    }
    void calc_sizes() override
    {
        // Set before the base computes its sizes, so that it finds this head's count. In the older
        // tables both heads then have equal blocks: mode 2 gives 2112 / 4 = 528 rows for pan and
        // 4224 / 8 = 528 for ceph.
        m_no_ccds = m_ceph ? (isZyrex4() ? 4 : 8) : (isZyrex4() ? 2 : 4);
        CVhOrvexZyrex2eth::calc_sizes();
    }
    int getOverriddenResolutionMode() const override
    {
        return VexilIni::getInt("ENVIRONMENTAL", m_ceph ? "ForceResolutionModeCeph" : "ForceResolutionModePan", 0);
    }
    bool isceph() const override { return m_ceph; }

    // One pass takes at most one packet off the link and drops its payload. Paths that end the
    // stream call NotStreaming() first and leave progress as it was.
    short ThreadGetDeviceStatus(std::atomic<short>* progress) override
    {
        // Counted before the throw, so a test can wait on passes for a failing pass too.
        ++passes;
        if (throwInPass)
            throw std::runtime_error("pass failed");
        if (!m_link.isStreaming())
            return VEXIL_OK;
        uint8_t head[3];
        std::size_t got = 0;
        // Waits only briefly for a type byte. Results 1 and 2 mean the link is gone; another
        // non-zero result means no packet this time, and the pass still answers passResult.
        const int rc = m_link.readUntilCount(head, 1, 5, &got);
        if (rc == 1 || rc == 2) {
            m_link.NotStreaming();
            return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        }
        if (rc == 0) {
            // Once the type byte is taken the rest has to follow. A header cut short would leave
            // the next pass reading in the middle of a packet, so the failure ends the stream.
            if (m_link.readUntilCount(head + 1, 2, 1000, &got) != 0) {
                m_link.NotStreaming();
                return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
            }
            // The length is high byte first and includes the three header bytes: 01 03 is 259,
            // which leaves 256 payload bytes. A length of 3 or less reads no payload.
            const std::size_t len = (static_cast<std::size_t>(head[1]) << 8) | head[2];
            std::vector<uint8_t> payload(len > 3 ? len - 3 : 0);
            if (!payload.empty() && m_link.readUntilCount(payload.data(), payload.size(), 1000, &got) != 0) {
                m_link.NotStreaming();
                return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
            }
            if (head[0] == 3 || head[0] == 10) {
                m_link.NotStreaming();
                return VEXIL_OK;
            }
        }
        // Stays within 0 to 99 and wraps: pass 100 stores 0.
        progress->store(static_cast<short>(passes.load() % 100));
        return passResult.load();
    }

    short getD(int, double*) override { return 36; }
    short getS(int, wchar_t*, int) override { return 36; }
    short setD(int, double) override { return 37; }
    short finishGrabbing() override
    {
        // Stop the thread before reading the status; otherwise a pass still under way could change
        // it after it was returned.
        StopThreadGrab();
        return m_deviceStatus;
    }
    const char* reprcFileTag() const override { return m_ceph ? "CEPH" : "PAN"; }
    short getParams(long, VexilParam*, char*, long, long, long*) override { return 36; }
    short setParams(VexilParam*, long) override { return 37; }
    short getSetParams(short, short* t) override
    {
        // Answers success with every value unknown; t needs room for SHORT_PARAM_COUNT entries.
        std::fill(t, t + SHORT_PARAM_COUNT, NO_VALUE);
        return 1;
    }
    short remove_borders_from_image(short*, short*) override { return 0; }
    void dumpEEPROMBadRows() override {}
    void addEEPROMBadRows() override {}

    // ---- Inside views for the tests
    std::atomic<short> passResult{VEXIL_GRAB_BUSY};
    std::atomic<int> passes{0};
    // Stays in force until the test clears it, so each further pass throws as well.
    std::atomic<bool> throwInPass{false};

    CVhOrvexZyrex2ethLoader& unitLink() { return m_link; }
    bool ended() const { return threadEnded(); }
    bool receiving() const { return m_receiving; }
    short deviceStatus() const { return m_deviceStatus; }
    void deviceStatus(short s) { m_deviceStatus = s; }
    int previewMode() const { return m_previewMode; }
    int binning() const { return m_binning; }
    int ccdTotal() const { return m_ccd_total_pixels; }
    int rawWidth() const { return m_raw_width; }
    int rawHeight() const { return m_raw_height; }
    bool calibrationLoaded() const { return !m_Gain.empty(); }
    // Keeps the low eight bits only: 256 would become 0.
    void fpga(int v) { m_FPGAVersion = static_cast<uint8_t>(v); }
    // Cut to 11 characters; the scripted "XYZ004711" has 9 and stays whole.
    void serial(const char* text) { m_szZyrexSerialNumber = std::string(text).substr(0, 11); }
    const char* serialText() const { return m_szZyrexSerialNumber.c_str(); }
    int serialNumber() const { return m_serialNumber; }
    int fpgaVersion() const { return m_FPGAVersion; }
    void calibrationMode(int c) { m_bCalibrationOn = c; }
    void agc(bool calLoaded, int adInit)
    {
        m_agcCalLoaded = calLoaded;
        m_adInitValue = adInit;
    }
    int agcEnabled() const { return m_AGCEnabled; }
    void agcEnabled(int v) { m_AGCEnabled = v; }
    void exposureValues(int kv, int ma, int noex)
    {
        m_setKv = kv;
        m_setMa = ma;
        m_setNoex = noex;
        m_exposureValuesSet = 1;
    }
    void cali(int a, int b) { m_caliArg1 = a, m_caliArg2 = b; }
    void ramp(int on) { m_rampMode = on; }
    void doff(int v) { m_doffOverride = v; }
    // Sets what the end of a grab looks at, with slices zero entries in slices_x; slices must not
    // be negative.
    void completion(unsigned n, int slices, int program, bool transtomo)
    {
        m_partialCalibrations = n;
        slices_x.assign(static_cast<std::size_t>(slices), 0);
        m_program = program;
        m_transtomography = transtomo ? 1 : 0;
    }
    int chassisType() const { return m_linkSnapshot.chassisType; }
    int chassisRevision() const { return m_linkSnapshot.chassisRevision; }
    bool newGui() const { return m_linkSnapshot.newGui; }
    int hovlandMode() const { return m_hovlandMode; }
    const ModeEntry& mode(int i) const { return m_modeTable[i]; }
    bool hasBuffers() const { return m_pImage && m_pRawImage && m_psSaveImage; }
    // Static, because the index is shared by all device objects: a selection outlives the probe
    // and applies to the next one.
    static void selectMode(int m) { m_nSelectedModeIndex = m; }

private:
    bool m_ceph;
};

// Temp folder with the main configuration (configuration and calibration folders inside it, the unit
// log off), the simulated unit scripted as a line-sensor unit, its line in "OrvexEthernetConfig.txt",
// and short protocol times.
class OrvexTest : public LoggedEnvTest {
protected:
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        CVhDevice::InitStatic();
        std::filesystem::create_directories(file("cfg"));
        std::filesystem::create_directories(file("cal"));
        // Needs the temp folder from the base SetUp, and must come before a test builds its probe.
        configure("");
        vhdev::WendaTiming w;
        w.replyLimitMs = 2000;
        w.connectLimitMs = 2000;
        vhdev::seam::setWendaTiming(w);
        vhdev::OrvexTiming t;
        t.replyLimitMs = 2000;
        t.connResendMs = 1;
        t.flushUs = 2000;
        vhdev::seam::setOrvexTiming(t);
        // The unit is scripted but not started, so a test can replace replies before startUnit().
        scriptLineSensorUnit(s);
    }
    void TearDown() override
    {
        // Stopped before its errors are read, so none can be added after the check. An error the
        // unit noted fails the test even if its own checks passed.
        s.stop();
        EXPECT_EQ(s.errors(), "");
        vhdev::seam::resetOrvexTiming();
        vhdev::seam::resetWendaTiming();
        CVhDevice::InitStatic();
        LoggedEnvTest::TearDown();
    }
    // The main configuration with the folders and extra lines.
    void configure(const std::string& extra)
    {
        // The extra text follows the [LOGFILE] section, so keys for another section must bring
        // their own header. The folders end in a slash because the probe joins file names straight
        // onto them.
        config("[PATHS]\nConfigFiles = " + file("cfg") + "/\nCalibFiles = " + file("cal") + "/\nImagesDir = " +
               file("img") + "/\n[LOGFILE]\nOrvexLogSave = 0\n" + extra);
    }
    // Starts the unit and writes its line: "localhost=127.0.0.1:<port>[/password]".
    void startUnit(const std::string& password = "")
    {
        s.setPassword(password);
        // The port is read only after the start, so the configuration line has to be written
        // afterwards. The password is set before, so it holds from the first connection.
        s.start();
        writeFile(file("cfg") + "/OrvexEthernetConfig.txt",
                  "localhost=127.0.0.1:" + std::to_string(s.port()) + (password.empty() ? "" : "/" + password) + "\n");
    }
    // The lines the unit received whose first word is one of words (all lines for none).
    std::vector<std::string> lines(const std::vector<std::string>& words = {}) const
    {
        std::vector<std::string> out;
        for (const std::string& l : s.received())
            if (words.empty() || std::find(words.begin(), words.end(), sim::OrvexSim::firstWord(l)) != words.end())
                out.push_back(l);
        return out;
    }

    sim::OrvexSim s;
};

} // namespace vexil::test
