#pragma once
// Base of the legacy devices whose detector is a multi-CCD line-scan sensor. It holds what belongs to
// the sensor rather than to a unit: the geometry, the calibration file and the arrays loaded from it,
// the dark-current and offset estimation, the calibration of a grabbed raw image and the geometric
// steps the unit drivers run on the calibrated image. The unit drivers derive from it and add their
// link, their grab thread and the program geometry.
//
// Two sensor generations share the class, told apart by the FPGA version the unit reports
// (m_FPGAVersion 10: the fourth generation, "z4"; anything else: an older one).
//
// Raw image: m_raw_width columns (time) by m_raw_height rows in the base's m_pRawImage; the rows are
// m_no_ccds blocks of m_ccd_total_pixels rows, one block per CCD. The grab fills it from the right:
// after m_col_counter columns the received ones are m_raw_width - m_col_counter .. m_raw_width - 1.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "imgt/filter/previewImage.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/size.h"
#include "legacy/vhdev/VhDev.h"
#include "sensor/z4/exposureRange.h"
#include "sensor/z4/imgExpInfo.h"
#include "sensor/z4/imgStream.h"
#include "utils/guarded.h"

namespace imgt::ceph {
struct StitchConf;
}

namespace vexil {

// One z4 slice of a scan, for the messages of the calibration.
struct Calpos {
    int32_t seqX = 0;   // first column of its calibration sequence
    int32_t seqW = 0;   // width of that sequence
    int32_t xLast = 0;  // last column of the slice
    int32_t xFirst = 0; // first column
    int32_t w = 0;
};

// Settings of the line-sensor 8-bit preview, read from [PREPRC] each time.
class PreviewImageConfig : public imgt::filter::PreviewImage::Config {
public:
    ~PreviewImageConfig() override;
    unsigned short getNoiseLevel() const override;
    double getGamma() const override;
    double getClipBlack() const override;
    double getClipWhite() const override;
};

class CVhZyrex2 : public CVhDevice {
public:
    // Flags of a raw row's state; a row whose state is exactly 0 is a good image row.
    enum RowState : int32_t {
        ROW_NOT_IMAGE = 1,   // left out of the image (edge, CCD gap, status rows, ceph overlap)
        ROW_BLANKED = 2,     // an image row set to 0
        ROW_BAD = 4,         // interpolated from its neighbours
        ROW_FACTORY_BAD = 8, // marked by the calibrator; carried only
    };

    // The decoded calibration sequence of one z4 slice (inclusive column ranges).
    struct Calseq {
        bool valid = false;       // a sequence was found
        bool phasesValid = false; // every phase is wide enough
        int32_t seqBegin = 0, seqEnd = 0, seqW = 0;
        int32_t slowBegin = 0, slowEnd = 0, slowW = 0; // the phase-2 run
        int32_t normBegin = 0, normEnd = 0, normW = 0; // the phase-0 run at the end
        // "SeqW:%d (%d-%d), NormW: %d (%d-%d), SlowW: %d (%d-%d)"
        std::string toStr() const;
    };

    // Dark model of a z4 ceph scan: pixel (x, y) carries x * k + offset of row y.
    struct Z4CephDarkOffset {
        struct Offset {
            double k = 0;
            double offset = 0;
        };
        std::vector<Offset> rows;
    };

    CVhZyrex2();
    ~CVhZyrex2() override;

    // ---- Session slots answered here

    short programSensor(long a, long b, long c, long d, unsigned char e) override;
    short exposureEnabled(short enabled) override;
    short exposureDone(short* done) override;

    // ---- Slots added for the sensor devices

    // Crops the non-image borders of the raw image (compact unit).
    virtual short remove_borders_from_image(short* a, short* b) = 0;
    virtual bool isceph() const;
    // The raw buffer becomes the dark-, offset- and gain-corrected image of the image rows; the
    // selected mode record gets its size. Subclasses override it and call it first.
    virtual void calibrate();
    // The sensor's EEPROM bad-row list: written to "eepromDump.txt", merged into the row states.
    virtual void dumpEEPROMBadRows() = 0;
    virtual void addEEPROMBadRows() = 0;

    // ---- Sensor and calibration file

    void setDtyp(const std::string& dtyp);
    const std::string& dtyp() const { return m_dtyp; }
    // Loads the calibration file for m_raw_height rows. False when it cannot be opened, a required
    // part is missing or damaged, or its header points outside the sensor (the callers report 14).
    bool load_calib_file(const char* path);
    // The calibration-files directory into buf; false when it does not fit.
    bool GetCalibPath(char* buf, int len);
    // Finds nothing: 0.
    int FindSomeCalFile(char* out);
    bool isZyrex4() const;
    // FPGA version at most 0x0C: the gate of AGC and double reading.
    bool isZyrexAtLeast0xC() const;
    // z4: prescan plus image rows of one CCD at the binning; -1 otherwise.
    int getCcdTotalHeight() const;
    int getCcdWidth() const;
    int getPrescanPixels(int index) const;
    // Binning of a mode index 0 .. 4, else -1.
    int getBinning(int index) const;
    // Sensor registers are not readable through this class.
    int Z4_getRegStr(const char* name, char* out, int& len);
    int Z4_getRegVal(const char* name, int& value);
    static bool Z4_isImageRow(int row, int ccdH, int d);
    // Per-row and per-column calibration data as text files in the images folder; 0, or -1 .. -4.
    int Z4_dumpCalData(int n);

    // ---- Dark current, offsets and bad rows, older generations

    bool calcFPGAtestSequenceLenghts();
    void update_integration_profile(int from, int to);
    void calc_el_offsets();
    // Up to 4 FPGA test sequences in [from, to); the callers zero starts and ends.
    void findUpTo4TestSeqs(int from, int to, int* starts, int* ends, int* count);
    void calc_saturation_limit();
    static float medianFilter(float a, float b, float c);
    float calc_area_avg(int x, int y, int w, int h) const;
    void getGain(std::vector<float>& out) const;
    // Bad rows of the compacted image (row stride m_raw_width); of one preview column.
    void interpolate_bad_rows_calib(unsigned short* img);
    void interpolate_bad_rows_calib_col(unsigned short* img, int x);

    // ---- Dark current, offsets and bad rows, z4

    int Z4_calcIntegrTimes();
    int Z4_decodeCalseq(const imgt::ImageT2<unsigned short>& img, int ccdH, Calseq& cs, int xFrom, int xStop,
                        int minPhaseW) const;
    int Z4_calcEloffsets(const imgt::ImageT2<unsigned short>& img, int x, int w);
    int Z4_calcDarkCurrent(const imgt::ImageT2<unsigned short>& img, int xFrom, int& seqBegin, int& seqW);
    void Z4_cephResolveEndDark(const imgt::ImageT2<unsigned short>& img, int colCount, int ccdH, int& xL, int& wL,
                               int& xR, int& wR) const;
    int Z4_calcDarkCurrentCeph(const imgt::ImageT2<unsigned short>& img, int colCount, int& x, int& w,
                               Z4CephDarkOffset& out);
    void Z4_getInterpRowRanges(int calH, std::vector<std::pair<int, int>>& ranges) const;
    int Z4_interpolateBadRows(unsigned short* img, int w, int h, int calH, int x);

    // ---- Calibration of the grabbed image and the steps after it

    int Z4_calibrate(bool beamcheck, int& calH);
    void removeSegmentationAndChildMode(unsigned short patSize, unsigned short segX, unsigned short segY, int prog,
                                        int hovlandMode, int, int);
    bool find50percentBorders(unsigned short* img, int stride, int from, int to, int* left, int* right, int* top,
                              int* bottom, int wideMargin) const;
    void detectRadiationY(int* y, int* h, int prog);
    void detectLanvikSegmentsAndFindFirst(int* x, int* xEnd, int flag);
    // Spaces between the slices of multi-slice programs as column ranges [from, to) of the raw image;
    // their number. unitKind 0: the older unit.
    int getSpaces(int unitKind, int prog, int nSlices, int* from, int* to, int noDose) const;
    void addGrayToSliceSpace(int unitKind, int prog, int nSlices, int percent, int noDose);
    void addLinesToSliceSpaces(int unitKind, int prog, int nSlices, int bgPercent, int linePercent, double mm,
                               int noDose);
    void handleSliceSpacesIfConfigured(int unitKind, int prog, int nSlices, int noDose);
    static bool isXOk(int x, const int* starts, const int* ends, int n);
    static double calcLanvikDAP(double kV, double mA, double t, bool isCeph, int type, int channel);
    void Z4_saveDebugImg(const char* name, const unsigned short* data, int w, int h);
    void Z4_saveDebugImg(const char* name, const imgt::ImageT2<unsigned short>& img);

    // ---- Column store of the unit drivers
    //
    // Columns copied one after the other, m_columnLength samples each, for the unit drivers'
    // post-processing slots.

    void draw_rectangle(unsigned x, unsigned y, unsigned w, unsigned h, bool invert);
    void remove_saturation();
    // m_no_ccds x m_ccd_total_pixels samples in the machine's byte order; the number written.
    int save_row(const unsigned short* samples, FILE* file) const;

    // ---- S-curves (12-bit display range from the logarithmic image)

    // Statistics region of a pan, a partial (live) pan and a ceph image.
    imgt::Rect getScurveRoiZyrex3pan(const imgt::Size& imgSize, int height, int from, int to, int xL, int xR,
                                     int limitTopBottom, int program);
    imgt::Rect getScurveRoiZyrex3panPartial(const unsigned short* buffer, const imgt::Size& imgSize,
                                            const imgt::Size& defSize, const imgt::PointT<int>& defPos, int from,
                                            int to, int program) const;
    imgt::Rect getScurveRoiZyrex3ceph(const imgt::Size& imgSize, int height, const imgt::Size& roiSize,
                                      const imgt::PointT<int>& roiPos);
    // The V1 curves on the working image (pan, ceph) or on a region of a partial image.
    void applyScurveV1pan(const imgt::Size& imgSize, int height, int from, int to, int xL, int xR, int limitTopBottom,
                          int program, const imgt::Rect& goodRoi);
    void applyScurveV1panPartial(imgt::ImageT2<unsigned short>& image, const imgt::Rect& statRoi,
                                 const imgt::Rect& tgtRoi, int program);
    void applyScurveV1ceph(const imgt::Size& imgSize, const imgt::Size& roiSize, int height, int program,
                           const imgt::Rect& imgRect);
    // The preprocessing S-curve with the DICE2 settings; kind 1 pan, 2 ceph.
    void applyScurveForDice2(int kind, int program, imgt::ImageT2<unsigned short>& image,
                             const std::vector<imgt::Rect>& rois, const imgt::Rect& lutRect);
    // DICE2 over the rois when the section enables it (true), else nothing (false).
    bool applyDice2ifConfigured(const char* section, int program, unsigned short* buffer, int width, int height,
                                const std::vector<imgt::Rect>& rois, int pixelSizeUm, bool levelled);
    bool applyDice2ifConfigured(const char* section, int program, unsigned short* buffer, int width, int height,
                                int colFrom, int colTo, int pixelSizeUm, bool levelled);
    // The linear 16-bit value of a 12-bit log value: the first index whose 12-bit log entry exceeds v.
    int invLogLut(int v);
    // Moves the compact unit's pre-calibrated image up to its exposed rows.
    void addLogToPreCalibratedImage(int program);
    // "spline.txt" in the current directory: 1 with a usable curve (count: capacity in, points out).
    int getSplineControlPoint(float* x, float* y, int& count);
    // "splineParams.txt": both values, or neither.
    void getSplineInputAndOutput(int& outInt, double& outDouble);

    // ---- Exposure quality, previews and image output

    // XQV of a calibrated image; 0 when disabled or failed. family: 0 older unit, 1 Orvex, 2 compact.
    int calculateXqv(const imgt::ImageT2<unsigned short>& image, int program, int family, bool);
    // The smallest XQV of the current scan after adding the one of roi.
    int calculateXqvPartial(const imgt::ImageT2<unsigned short>& image, const imgt::Rect& roi, int program,
                            int family, bool);
    // 8-bit preview of the area at pos (every skip-th pixel): the live mapping until the final image was
    // handed over, then the final one. 1; 39 for skip 0.
    short Z4_get8bitImage(const imgt::ImageT2<unsigned short>& src, const imgt::PointT<int>& pos, unsigned skip,
                          imgt::ImageT2<unsigned char>& target);
    short Z4_get8bitImageFinal(const imgt::ImageT2<unsigned short>& src, const imgt::Rect& area, unsigned skip,
                               imgt::ImageT2<unsigned char>& target) const;
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short saveImage(const char* path, short* status, short format) override;
    // Older 16-to-12-bit gamma scalers of the working image.
    void gamma16To12(bool orvexNumbering, int program, bool ceph);
    short gamma16To12ROI(int x0, int x1, bool orvexNumbering, int program, int index);

    // ---- Pan and ceph calibration (after calibrate)

    void calibratePan(int family, int program, int adult, bool, bool);
    void calibrateCeph(int family, int program);

    // ---- Partial calibration for the live preview

    // The older generations' calibration of raw columns [from, to) in place.
    virtual void PartialCalibrate(int from, int to, int);
    // Display processing of pan columns [from, to).
    void PartialCalibratePan(int from, int to, int family, int prog, int, bool, bool xqv);
    // The calibrated preview copy of received raw column x; done (may be null): preview columns done.
    virtual void copy_preview_col(int x, int* done);
    // 0; -1 heights differ, -2 xRaw outside src, -3 xTgt outside dst.
    int Z4_copyPreviewCol(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst, int xRaw,
                          int xTgt, bool restart);

protected:
    // The records of one parameter-block read, filled one after the other.
    struct ParamSink {
        VexilParam* records;
        char* strings;
        long recordBytes;
        long stringBytes;
        long* filled;
        long usedBytes = 0;
        long usedText = 0;
        int status = 1;
        void number(long id, double value);
        void text(long id, const std::wstring& value);
    };
    // The EEPROM list as "eepromDump.txt" in the current directory (nothing when it cannot be made).
    static void writeEEPROMDump(const std::vector<int32_t>& badRows);
    // Flag 4 in the row state of each listed row of the device kind.
    void markEEPROMBadRows(const std::vector<int32_t>& badRows, bool ceph);
    // The unit drivers' post_push_column_to_image and post_calibrate of their pan and ceph devices;
    // gammaAsLowHigh is the current unit's pan variant of the gamma message.
    void postPushColumnPan(const unsigned short* column, int k);
    void postPushColumnCeph(const unsigned short* column, int k);
    void postCalibratePan(unsigned short* image, int& width, long& height, bool gammaAsLowHigh);
    void postCalibrateCeph(unsigned short* image, int& width, long& height);

    // The selected mode record, or null.
    ModeEntry* selectedModeRecord();
    // The raw buffer as an image (referenced); empty without a buffer.
    imgt::ImageT2<unsigned short> rawView() const;

    std::string m_dtyp;
    int32_t m_beamcheckExcludedRows;
    int32_t m_CephOrientation;
    int32_t m_cephRealOrientation;
    // Second frame of the double-read columns of the older generations (W x H); the subclass that
    // allocates it frees it.
    unsigned short* m_raw_image2;
    int32_t m_secondReadPending;
    uint8_t m_FPGAVersion;
    uint32_t m_partialCalibrations;
    uint8_t m_slicesReordered;
    int32_t m_testSeqCount;
    int32_t m_beamCount;
    int32_t m_beamX[10];
    int32_t m_raw_width;
    int32_t m_raw_height;
    int32_t m_cal_width;
    int32_t m_binning;
    int32_t m_ccd_total_pixels;
    int32_t m_ccd_prescan_pixels;
    int32_t m_no_ccds;
    int32_t m_ccd_width;
    // Per raw row: image rows before it; column shift of the ceph lower sensor; image row -> raw row.
    std::vector<int32_t> m_LineMapNoncal;
    std::vector<int32_t> m_xShift;
    std::vector<int32_t> m_LineMap;
    int32_t m_xStart;
    int32_t m_xEnd;
    bool m_agcCalLoaded;
    int32_t m_AGCEnabled;
    int32_t m_adInitValue;
    std::vector<float> m_z4ElOffsets; // per CCD
    float m_elOffset[64];             // set 1 at ccd, set 2 (AGC) at 16 + ccd
    float m_agcFactor[8];
    std::vector<int32_t> m_agcFlags[8]; // per CCD and column: the high-gain bit
    uint32_t m_testSeqLen;
    uint32_t m_testSeqTail;
    int64_t m_col_counter;
    int64_t m_totalWidth;
    bool m_use_soft_tissue;
    int32_t m_partialCount;
    int32_t m_logLUTX;
    char m_calPathFmt[256];
    char m_calSuffixFmt[256];
    char m_calFmtSpare[256];
    char m_calDir[256];
    // Per raw row or per column (see the names); sized at each load or estimation.
    std::vector<float> m_darkTail;
    float m_maxIntegr;
    std::vector<float> m_integrTimes;
    std::vector<float> m_darkK;
    std::vector<float> m_integrTimes2;
    std::vector<float> m_darkK2;
    std::vector<float> m_Gain;
    std::vector<float> m_Gain2;
    std::vector<float> m_darkOffset;
    std::vector<float> m_darkOffset2;
    std::vector<int32_t> m_RowStates;
    std::vector<int32_t> m_RowStates2;
    int32_t m_saturationLimit;
    int32_t m_maxLevel;
    int32_t m_cephYLowTop;
    int32_t m_cephOffsetX;
    int32_t m_cephOffsetY;
    int32_t m_Zyrex2CamType;
    int32_t m_y_start;
    int32_t m_cephBottomLimit;
    int32_t m_y_stop;
    int32_t m_x_start;
    double m_lutShift;
    int32_t m_autofocus;
    int32_t m_rampMode;
    utils::Guarded<bool> m_finalImageReady;
    int32_t m_caliArg1;
    int32_t m_caliArg2;
    int32_t m_patientSize;
    uint16_t m_segMaskX;
    uint16_t m_segMaskY;
    int32_t m_jaw_upperLower[4];
    double m_sensitivity;
    double m_D;
    double m_EQN;
    std::vector<uint16_t> m_logImage;
    double m_div;
    std::vector<int32_t> slices_x;
    std::vector<int32_t> m_sliceOrder;
    int32_t m_image_size[4]; // per slice: 0 standard, else the full image
    int32_t m_program;
    sensor::z4::ImgStream m_imgStream;
    sensor::z4::ImgExpInfo m_expInfo;
    imgt::ImageT2<float> m_tmpimg;
    sensor::z4::ExposureRangeVector m_exposureRanges;

    // Column store of the unit drivers (allocated by them at grab start).
    std::vector<unsigned short> m_columnStore;
    int32_t m_columnLength;
    bool m_postCalibrated;
    // Ceph film window in millimetres: x start, x stop, y start, y stop.
    int32_t m_cephCollimationMm[4];

    // Exposure metadata of the capture, set by the unit drivers and copied into the reprocess record.
    double m_kV;
    double m_mA;
    int32_t m_expTimeMs;
    double m_DAP;
    double m_kVs[5];
    double m_mAs[5];
    int32_t m_exptimes[5];
    int32_t m_jawgeom;
    int32_t m_layermmValue;
    float m_slice_pos_x[4];
    float m_slice_pos_y[4];
    float m_sliceDistance[4];
    float m_layermm[4];
    int16_t m_slice_angle[4];
    int32_t m_jaw_side[4];
    int32_t m_jaw_shape[4];
    int32_t m_targetTooth[4];
    int32_t m_jaw_size[4];
    int32_t m_tmjangle_left, m_tmjangle_right, m_tmjpos_left, m_tmjpos_right;
    int32_t m_tmjangles_left[4], m_tmjangles_right[4], m_tmjposs_left[4], m_tmjposs_right[4];
    int32_t m_jawsize;
    std::string m_deviceBurnLetter[4];
    int32_t m_deviceBurnLetterX[4];
    int32_t m_deviceBurnLetterY[4];
    // Sensor serial text the unit reports (at most 11 characters); names the calibration file.
    std::string m_szZyrexSerialNumber;
    std::string m_devSwVersion;
    std::wstring m_MainName, m_SubName, m_PatientName, m_OfficeName;
    int32_t m_orvexChasisType; // chassis type of the current unit (1: Cor)
    bool m_newGui;             // the unit runs the newer user interface
    int32_t m_hovlandMode;
    // Calibration height reported by the compact unit.
    int32_t m_kestraCalHeight;
    // Program 70 of the older unit: the ceph halves are cropped, never stitched (kept for the object).
    bool m_noCephStitch;
    // When set, the pan metadata file is also copied to this name + ".txt".
    std::string m_streamImageName;
    // XQV of each partial calibration of the current scan; the unit drivers clear it at grab start.
    std::vector<int32_t> m_xqvPartial;
    // Image the pan reprocess copy keeps beside the raw one (older generations; may be empty).
    imgt::ImageT2<unsigned short> m_image;

private:
    // The runs of bad image rows the older generations interpolate: (k, e), rows k + 1 .. e - 1 from
    // rows k and e.
    std::vector<std::pair<int, int>> badRowRunsCalib(int calH) const;
    // Shared by the two bad-row interpolations: columns x0..x1 of img, row stride.
    void interpolateBadRowsCalib(unsigned short* img, int stride, int x0, int x1, int calH);
    // The older generations' correction of the raw image (calibrate, step by step).
    void calibrateOlder();
    // z4: the pixels of one slice; the largest corrected value goes to maxV.
    void Z4_correctSlice(const Calpos& pos, const std::vector<float>& gains, const Z4CephDarkOffset* ceph,
                         double& maxV);
    // m_logImage: every raw pixel through the 16-bit log table.
    void rebuildLogImage();
    // The 16-bit log table over w x h pixels of the working image from column offsetX, rows stride apart.
    bool applyLogInPlace(std::size_t offsetX, std::size_t stride, std::size_t w, std::size_t h);
    // The image kept beside a reprocess copy (z4: the stream's ring); null when there is none.
    const imgt::ImageT2<unsigned short>* reprocessSource(imgt::ImageT2<unsigned short>& holder) const;
    // The reprocess record of a pan or ceph image from the device state.
    void fillRecord(ImageInfo& record, bool ceph, int family, int program, int adult) const;
    // The z4 ceph halves joined in the working buffer; image then describes it.
    int cephStitchZ4(imgt::ImageT2<unsigned short>& image, imgt::Rect& expRect, imgt::Rect& imgRect, bool hasSlice,
                     imgt::ImageT2<unsigned short>& original, imgt::ceph::StitchConf& conf);
};

} // namespace vexil
