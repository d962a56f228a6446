#pragma once
// Calibration of the multi-CCD line sensor from one gray (flat-field) exposure: the raw image model
// and its status words, the decoding of the calibration sequences the sensor inserts, dark current,
// electric offset and gain compensation, bad-row detection, the ceph offset found on a phantom, and
// the ".cal" file the devices read back. One object serves one run on the caller's thread; the run
// changes the caller's pixel buffer in place.
#include <string>
#include <vector>

#include "core/Vexil.h"
#include "imgt/imageT2.h"
#include "sensor/z4/exposureRange.h"

namespace vexil::sensor::calibration {

// Offset of the ceph sensor's upper pair against the lower one.
struct CephSensorOffset {
    int x = 0;       // columns the upper pair is shifted
    int y = 0;       // rows of overlap
    int yLowTop = 0; // calibrated row where the lower pair starts
};

struct CcdInfo {
    bool valid = false;
    int integrCols = 0; // columns of the integration-time average; minimum window width + 1
    int ccdN = 0;
    int ccdH = 0;
    int nonImgRows = 0;
};

// One decoded calibration sequence (inclusive column ranges).
struct Calseq {
    bool found = false;
    bool valid = false;
    int seqStart = 0, seqEnd = 0, seqW = 0;
    int slowStart = 0, slowEnd = 0, slowW = 0;
    int normStart = 0, normEnd = 0, normW = 0;
    std::string toStr() const;
};

// One compensated slice, in processing order (rightmost first).
struct Calpos {
    int seqStart = 0;
    int seqW = 0;
    int sliceEnd = 0;
    int sliceStart = 0;
    int sliceW = 0;
};

// Row state flags, or-combined.
enum RowStateFlag : unsigned char {
    ROW_NONIMAGE = 1,  // removed from the calibrated image
    ROW_ZEROED = 2,    // set to 0
    ROW_BAD = 4,       // interpolated
    ROW_FACTORYBAD = 8 // carried over from the previous calibration file
};

enum ECalibOption : int {
    CALIB_FULL = 0,       // compensation, row and calibration-sequence removal, bad-row interpolation
    CALIB_COMPENSATE = 1, // dark, offset and gain compensation only
};

class Zyrex4Calibrator {
public:
    using Image = imgt::ImageT2<unsigned short>;

    explicit Zyrex4Calibrator(bool isPan);
    virtual ~Zyrex4Calibrator();
    Zyrex4Calibrator(const Zyrex4Calibrator&) = delete;
    Zyrex4Calibrator& operator=(const Zyrex4Calibrator&) = delete;

    // ---- The run, as the C interface drives it ----
    // given: the caller's ceph offset, or null to detect it. 0.
    int initialize(const DeviceInfo& dev, const CalibrationImage& calImage, const CephSensorOffset* given);
    // Result code: 1, 15 calibration failure, 39 no valid raw calibration image, 605 ceph phantom not
    // found (the fallback offset is written).
    int createCalibFile(const CalibrationImage& calImage, unsigned short* pixels, const char* calFile,
                        bool resolveRanges);
    void getCalculatedOffset(CephSensorOffset* out) const;

    // ---- Image model ----
    // 0; -1 last column without 2 or 4 separator zeros, -2 last column no valid readout, -3 height of
    // no binning, -4 unknown post row count (post becomes 256).
    static int Z4_getImgAttr(const Image& img, int& bin, int& post, bool& pan, int& ccdH, int& ccdN);
    static bool Z4_validateRawCol(const Image& img, int ccdN, int col);
    static bool Z4_isImageRow(int row, int ccdH, int nonImg);
    // Row of CCD ccd's word at offset j from its pair boundary (0 separator, 3 status word, ...);
    // -1 for a CCD outside 0 .. ccdN - 1.
    static int pairRow(int ccd, int ccdN, int ccdH, int j);
    static int Z4_getFirstValidCol(const Image& img, int ccdN);
    unsigned short Z4_getcolStatuspixel(const Image& img, int col, int ccd, int ccdH) const;
    static bool Z4_getcolXrayAct(const Image& img, int col, int ccd, int ccdH);
    // Binds the caller's pixels (by reference) and fills the CCD info; 1, or -1 for an invalid image.
    int initVariables(const CalibrationImage& calImage, unsigned short* pixels);

    // ---- Dark, offset and gain compensation ----
    int Z4_decodeCalseq(const Image& img, int ccdH, Calseq& cs, int xEnd, int xStart, int minW) const;
    int Z4_calcEloffsets(const Image& img, int x, int w);
    int calcIntegrTimesZyrex4(const Image& img, std::vector<float>& times) const;
    int Z4_calcDarkCurrent(const Image& img, int xEnd, int& seqStart, int& seqW);
    int Z4_calcDarkCurrentCeph(const Image& img, int xEnd, int& seqStart, int& seqW);
    // 0; -1 no valid column or height not a multiple of ccdH, -2 integration times, -5 row counts.
    int calibrateZyrex4(Image& img, int option);
    static void interpolateBadRows(Image& img, int rowCount, int x0, int x1, const std::vector<int>& lineMap,
                                   const std::vector<unsigned char>& rowStates);

    // ---- Preparation of the run ----
    int initCalibration(int binning, const Image& img, bool flag);
    void markPanMargins(int bin, int h, std::vector<unsigned char>& states) const;
    static void markCephMargins(int h, int ccdH, int bin, std::vector<unsigned char>& states);
    static void markCcdGaps(const CcdInfo& ccdInfo, int bin, std::vector<unsigned char>& states);
    int calcGains(const CcdInfo& ccdInfo, const Image& img, bool isPan, std::vector<float>& gains) const;
    void readEEPROMDump(bool flag);
    void detectBadRowsPan(const CcdInfo& ccdInfo, const Image& cal, const Image& raw);
    int findMaxDarkCurrentZ4(const Image& img, int ccdN, int ccdH) const;
    int calc_upperOrLower_limitZ4(const CcdInfo& ccdInfo, const Image& img, bool upper) const;
    bool calcCephOffset(const Image& img, CephSensorOffset& offset) const;
    int resolveExpRanges(z4::VectorIntPair& pairs) const;
    int updateCephOffset(const CephSensorOffset& off, int colAdd, int rowAdd, const z4::VectorIntPair& pairs,
                         const Image& img, Image& out) const;
    static int removeLeftNonImage(Image& img);
    // Row maps from the row states.
    void calcLinemaps();

    // ---- The calibration file ----
    bool save(const CalibrationImage& calImage, const CcdInfo& ccdInfo, const CephSensorOffset& offset,
              const char* path, bool flag);
    static int calcADinitValueV2(const CcdInfo& ccdInfo, int binning, const std::vector<float>& elOffsets);
    static int calcADinitValueV1(const CcdInfo& ccdInfo, int binning, const std::vector<float>& elOffsets);

    // ---- Helpers the library itself does not call ----
    bool isAgcSupported() const { return true; }
    void savedebugimg(const Image&, const char*) const {}
    // One "[i] =value" line per element; 0 when the file cannot be made, else the result of closing it.
    static int writeShortsToFile(const short* values, int count, const char* path);
    static int writeFloatsToFile(const float* values, int count, const char* path);
    static int writeFloatsToFile(const std::vector<float>& values, const char* path);
    // Copies rows rows of rowLength pixels (the first at srcOffset, then srcStride apart) to dst row
    // i - shift of dstRows rows, skipping rows above dst; 1.
    static int copyAndCropCephImage(const unsigned short* src, int srcStride, int rows, unsigned short* dst,
                                    int rowLength, int dstRows, int srcOffset, int shift);

    // ---- State, for the run's steps and their tests ----
    const CcdInfo& ccdInfo() const { return m_CcdInfo; }
    int binning() const { return m_Binning; }
    int post() const { return m_Post; }
    Image& image() { return m_Image; }
    std::vector<unsigned char>& rowStates() { return m_RowStates; }
    std::vector<float>& gains() { return m_Gain; }
    const std::vector<int>& lineMap() const { return m_LineMap; }
    const std::vector<int>& lineMapNoncal() const { return m_LineMapNoncal; }
    const std::vector<float>& elOffsets() const { return m_ElOffsets; }
    const std::vector<float>& darkK() const { return m_DarkK; }
    const std::vector<float>& darkOffset() const { return m_DarkOffset; }
    const std::vector<Calpos>& calpos() const { return m_Calpos; }
    const std::vector<float>& integrTimes() const { return m_IntegrTimes; }
    void setDevType(int devType) { m_DevType = devType; }

private:
    // Compensates the columns of one slice; the maximum compensated value so far goes to maxV.
    void compensateSlice(Image& img, const Calpos& pos, const std::vector<float>& gains, float* work,
                         double& maxV) const;
    // Mean of (pixel - 1 - elOffset) per row over columns [x0, x1] (rows of CCDs by block).
    void rowLevels(const Image& img, int x0, int x1, std::vector<double>& levels) const;

    const char* m_CalFilename = nullptr;
    int m_Binning = 1;
    bool m_IsPan;
    Image m_Image;
    CcdInfo m_CcdInfo;
    int m_Post = 0;
    CephSensorOffset m_CalcOffset;
    CephSensorOffset m_GivenOffset;
    bool m_OffsetGiven = false;
    int m_DevType = -1;
    std::vector<int> m_LineMap;
    std::vector<int> m_LineMapNoncal;
    std::vector<unsigned char> m_RowStates;
    std::vector<float> m_Gain;
    std::vector<float> m_IntegrTimes;
    std::vector<float> m_DarkK;
    std::vector<float> m_DarkOffset;
    std::vector<float> m_ElOffsets;
    std::vector<Calpos> m_Calpos;
};

} // namespace vexil::sensor::calibration

// The AD offset configuration value written at the end of a ".cal" file.
class Zyrex4AdOffsets {
public:
    int base = -1;
    std::vector<double> offsets; // per CCD, scaled to binning 1

    void setCcdCount(int n) { offsets.assign(static_cast<std::size_t>(n > 0 ? n : 0), 0.0); }
    int calcAdOffsetConfigV2() const;
};
