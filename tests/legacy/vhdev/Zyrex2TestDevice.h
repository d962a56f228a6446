/*
 * Lets CVhZyrex2 run without a sensor: the device entry points answer with fixed codes, and inner
 * members are opened to the tests. A test first calls z4() or older(), which set version, binning
 * and block layout and finish in size(), where mode record 0 is filled; setRaw() or a calibration
 * load then supplies the data. Bad rows go from eepromRows through two overrides into the base
 * class's own dump and marking code. The selected mode is shared by the whole device class, so the
 * fixture resets it around each test.
 */
#pragma once
// A line-sensor device with its geometry, raw image and EEPROM list set by the test, and the fixture
// its tests share (main configuration in a temp folder that is also the working directory, log
// captured, class-wide mode reset).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "support/LogCapture.h"

namespace vexil::test {

class Zyrex2TestDevice : public CVhZyrex2 {
public:
    // Answers isceph() and decides how EEPROM entries map to rows; both geometry methods overwrite
    // it, so set it by hand only after them.
    bool ceph = false;
    // Entries as the EEPROM would give them, bit 15 included; the overrides pass them on
    // unchanged.
    std::vector<int32_t> eepromRows;
    // Counts calls of dumpEEPROMBadRows() only; the static dump() writes the same kind of file
    // without touching it.
    int dumps = 0;
    int adds = 0;

    Zyrex2TestDevice() { std::strcpy(m_szDevName, "Line sensor"); }

    // z4: n CCD blocks of prescan + 1536 / bin + 6 rows, w columns; mode record 0 raw and calibrated.
    void z4(int w, int bin, int prescan, bool cephSensor)
    {
        m_FPGAVersion = 10;
        ceph = cephSensor;
        m_binning = bin;
        m_ccd_prescan_pixels = prescan;
        m_no_ccds = cephSensor ? 4 : 2;
        // The two queries depend on the version, binning and prescan set above, so they have to
        // come after them. Binning 2 with prescan 4 gives 4 + 768 + 6 = 778 rows a block and 1556
        // for two blocks. An unsupported binning gives -1.
        m_ccd_total_pixels = getCcdTotalHeight();
        m_ccd_width = getCcdWidth();
        size(w, m_no_ccds * m_ccd_total_pixels);
    }
    // Older generation: n blocks of ccdH rows.
    void older(int w, int bin, int ccdH, int n, bool cephSensor, int fpga = 12)
    {
        m_FPGAVersion = static_cast<uint8_t>(fpga);
        ceph = cephSensor;
        m_binning = bin;
        m_ccd_prescan_pixels = getPrescanPixels(0);
        m_no_ccds = n;
        // Taken from the caller because getCcdTotalHeight() answers -1 for this generation.
        m_ccd_total_pixels = ccdH;
        m_ccd_width = getCcdWidth();
        size(w, n * ccdH);
    }
    void size(int w, int h)
    {
        m_raw_width = w;
        m_raw_height = h;
        // The calibrated size starts out equal to the raw size, and a load then narrows it. The
        // fields are 16 bits wide, so neither side may exceed 32767.
        ModeEntry& m = m_modeTable[0];
        m.nMode = static_cast<int16_t>(m_binning);
        m.nRawWidth = m.nCalWidth = static_cast<int16_t>(w);
        m.nRawHeight = m.nCalHeight = static_cast<int16_t>(h);
        // Has to name the record just filled, which is also the one mode() returns.
        m_nSelectedModeIndex = 0;
    }
    // Raw and output buffers of the raw size; the raw one holds img.
    void setRaw(const imgt::ImageT2<unsigned short>& img)
    {
        const std::size_t n = static_cast<std::size_t>(img.w()) * img.h();
        // The device owns both buffers through plain pointers. Freeing them first allows repeated
        // calls, and delete[] on a null pointer does nothing.
        delete[] m_pRawImage;
        delete[] m_pImage;
        m_pRawImage = new unsigned short[n];
        // The output is zeroed by the trailing parentheses; the raw buffer needs no such start
        // value because the loop below fills it completely.
        m_pImage = new unsigned short[n]();
        // Copying row by row packs the rows w() pixels apart, which is the spacing raw() and out()
        // count on.
        for (int y = 0; y < img.h(); ++y)
            std::copy_n(&img.at(0, static_cast<unsigned long>(y)), img.w(),
                        m_pRawImage + static_cast<std::size_t>(y) * img.w());
        // Only the raw size follows the image; mode record 0 and the block layout stay as z4() or
        // older() left them, so the sizes should agree.
        m_raw_width = img.w();
        m_raw_height = img.h();
        m_col_counter = img.w();
    }
    unsigned short* rawPixels() { return m_pRawImage; }
    unsigned short raw(int x, int y) const { return m_pRawImage[static_cast<std::size_t>(y) * m_raw_width + x]; }
    unsigned short& rawRef(int x, int y) { return m_pRawImage[static_cast<std::size_t>(y) * m_raw_width + x]; }
    // Steps by the raw width, so it finds the right pixel only while output rows are as long as
    // raw ones.
    unsigned short out(int x, int y) const { return m_pImage[static_cast<std::size_t>(y) * m_raw_width + x]; }
    const ModeEntry& mode() const { return m_modeTable[0]; }
    ModeEntry& mode() { return m_modeTable[0]; }
    // The tests use 1 for a normal load and 2 for the beam check, in which a z4 device needs no
    // file.
    void calibration(int c) { m_bCalibrationOn = c; }
    void logarithm(bool on) { m_useLogarithm = on ? 1 : 0; }
    imgt::ImageT2<unsigned short> view() const { return rawView(); }
    void pushPan(const unsigned short* col, int k) { postPushColumnPan(col, k); }
    void pushCeph(const unsigned short* col, int k) { postPushColumnCeph(col, k); }
    void postPan(unsigned short* img, int& w, long& h, bool orvex) { postCalibratePan(img, w, h, orvex); }
    void postCeph(unsigned short* img, int& w, long& h) { postCalibrateCeph(img, w, h); }
    uint16_t fixedLow() const { return m_fixed_level_low; }
    uint16_t fixedHigh() const { return m_fixed_level_high; }
    uint16_t clipLow() const { return m_clip_level_low_used; }
    uint16_t clipHigh() const { return m_clip_level_high_used; }
    // Static, so a dump can be written without a device; the file goes to the working directory,
    // which the fixture places in a temp folder.
    static void dump(const std::vector<int32_t>& rows) { writeEEPROMDump(rows); }

    using CVhZyrex2::m_adInitValue;
    using CVhZyrex2::m_agcCalLoaded;
    using CVhZyrex2::m_agcFactor;
    using CVhZyrex2::m_AGCEnabled;
    using CVhZyrex2::m_beamcheckExcludedRows;
    using CVhZyrex2::m_beamCount;
    using CVhZyrex2::m_beamX;
    using CVhZyrex2::m_binning;
    using CVhZyrex2::m_cal_width;
    using CVhZyrex2::m_ccd_prescan_pixels;
    using CVhZyrex2::m_ccd_total_pixels;
    using CVhZyrex2::m_ccd_width;
    using CVhZyrex2::m_cephCollimationMm;
    using CVhZyrex2::m_cephOffsetX;
    using CVhZyrex2::m_cephOffsetY;
    using CVhZyrex2::m_cephYLowTop;
    using CVhZyrex2::m_col_counter;
    using CVhZyrex2::m_columnLength;
    using CVhZyrex2::m_columnStore;
    using CVhZyrex2::m_darkK;
    using CVhZyrex2::m_darkK2;
    using CVhZyrex2::m_darkOffset;
    using CVhZyrex2::m_darkOffset2;
    using CVhZyrex2::m_div;
    using CVhZyrex2::m_elOffset;
    using CVhZyrex2::m_expInfo;
    using CVhZyrex2::m_FPGAVersion;
    using CVhZyrex2::m_Gain;
    using CVhZyrex2::m_Gain2;
    using CVhZyrex2::m_image_size;
    using CVhZyrex2::m_integrTimes;
    using CVhZyrex2::m_LineMap;
    using CVhZyrex2::m_LineMapNoncal;
    using CVhZyrex2::m_maxLevel;
    using CVhZyrex2::m_no_ccds;
    using CVhZyrex2::m_patientSize;
    using CVhZyrex2::m_postCalibrated;
    using CVhZyrex2::m_program;
    using CVhZyrex2::m_raw_height;
    using CVhZyrex2::m_raw_image2;
    using CVhZyrex2::m_raw_width;
    using CVhZyrex2::m_RowStates;
    using CVhZyrex2::m_RowStates2;
    using CVhZyrex2::m_saturationLimit;
    using CVhZyrex2::m_segMaskX;
    using CVhZyrex2::m_segMaskY;
    using CVhZyrex2::m_sliceOrder;
    using CVhZyrex2::m_testSeqCount;
    using CVhZyrex2::m_testSeqLen;
    using CVhZyrex2::m_testSeqTail;
    using CVhZyrex2::m_use_soft_tissue;
    using CVhZyrex2::m_xEnd;
    using CVhZyrex2::m_xShift;
    using CVhZyrex2::m_xStart;
    using CVhZyrex2::m_y_start;
    using CVhZyrex2::m_y_stop;
    using CVhZyrex2::m_z4ElOffsets;

    // This and the other parameter stubs return 36 for reads and 37 for writes, and leave the
    // caller's outputs untouched.
    short getD(int, double*) override { return 36; }
    short getS(int, wchar_t*, int) override { return 36; }
    short setD(int, double) override { return 37; }
    short setS(int, const wchar_t*, int) override { return 37; }
    short selectDev() override { return 1; }
    short unselectDev() override { return 1; }
    short initGrabbing(session::GrabType, bool) override { return 1; }
    short getDeviceStatus(short*) override { return 1; }
    short finishGrabbing() override { return 1; }
    const char* reprcFileTag() const override { return "ZYREX2TEST"; }
    short getParams(long, VexilParam*, char*, long, long, long*) override { return 36; }
    short setParams(VexilParam*, long) override { return 37; }
    short getSetParams(short, short* t) override
    {
        // Writes SHORT_PARAM_COUNT entries, so the caller's array must have at least that many;
        // NO_VALUE in each of them means no parameter is reported.
        std::fill(t, t + SHORT_PARAM_COUNT, NO_VALUE);
        return 1;
    }
    short getReadyRequest(short*) override { return 1; }
    short ConfigureCalibration(short, short calibration) override
    {
        m_bCalibrationOn = calibration;
        return 1;
    }
    // Reports 1 without setting the size outputs; a derived device can override it where a test
    // needs the image.
    short remove_borders_from_image(short*, short*) override { return 1; }
    bool isceph() const override { return ceph; }
    void dumpEEPROMBadRows() override
    {
        ++dumps;
        writeEEPROMDump(eepromRows);
    }
    void addEEPROMBadRows() override
    {
        ++adds;
        // Marks into m_RowStates, which must already have its full size, from a load or from the
        // test.
        markEEPROMBadRows(eepromRows, ceph);
    }
};

class Zyrex2Test : public LoggedEnvTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, so the static reset already runs inside the test's own
        // environment.
        LoggedEnvTest::SetUp();
        CVhDevice::InitStatic();
    }
    void TearDown() override
    {
        // Resets before the environment is taken down, so that a mode selected here does not reach
        // a later test of another device class.
        CVhDevice::InitStatic();
        LoggedEnvTest::TearDown();
    }
};

} // namespace vexil::test
