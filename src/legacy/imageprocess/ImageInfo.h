#pragma once
// The capture record of the older line-sensor units: what a driver knows about one capture, written
// beside the raw image as a metadata text ("[PARAMS]" and key=value lines, scrambled) and read back
// for reprocessing. Field names are the metadata keys; array fields use the key with "[i]" appended.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imgt/rect.h"
#include "platform/glimtra/glimtra.h"

namespace vexil {

class ImageInfo {
public:
    // Fills the record from the "PARAMS" keys of the dictionary the main configuration holds now
    // (reprocessing installs the metadata file there). Missing keys take their defaults; nothing fails.
    void readParams();

    // FPGA versions 8 to 10 store the calibrated image as the raw image.
    bool isCalibrated() const { return m_FPGAVersion >= 8 && m_FPGAVersion <= 10; }

    // ---- Writers (one line each, ending in a line feed)

    // "<key>.<part>=<value>"; a name that would not fit the line buffer is logged and not written.
    static void writeIntField(FILE* file, const char* key, const char* part, int value);
    // The four fields x, y, w, h.
    static void writeRect(FILE* file, const char* key, const imgt::Rect& rect);
    // writeRect of each rectangle under "<key>[i]".
    static void writeRectArray(FILE* file, const char* key, const std::vector<imgt::Rect>& rects);
    static void writeString(FILE* file, const char* key, const char* text);
    static void writeInt(FILE* file, const char* key, int value);

    // ---- Readers of "PARAMS:<key>" (path is not used)

    static int readIntValue(const char* key, int defaultValue, const char* path = nullptr);
    // At most maxLen characters into out, which holds maxLen + 1 and is always terminated.
    static void readStringValue(const char* key, const char* defaultText, char* out, int maxLen,
                                const char* path = nullptr);
    // "<key>.x", ".y", ".w", ".h" (default -1); all four non-negative give the rectangle, else (0, 0, 0, 0).
    static imgt::Rect readRect(const char* key);
    // "<key>[i]" for i below maxCount, up to the first rectangle without area.
    static std::vector<imgt::Rect> readRectArray(const char* key, int maxCount, const char* path = nullptr);

    int32_t program = 0;
    int32_t patient_size = 0;
    int32_t segmentX = 0; // bit i set: segment i + 1 left out (black)
    int32_t segmentY = 0; // 65535: none
    int32_t nMode = 0;
    int32_t nOffsetX = 0;
    int32_t nOffsetY = 0;
    int32_t nPixelDepth = 0;
    int32_t nPixelSizeH = 0;
    int32_t nPixelSizeV = 0;
    int32_t nScanDir = 0;
    int32_t uAutoExpThreshold = 0;
    int32_t uSensorType = 0;
    int32_t m_raw_width = 0; // row stride of the raw image
    int32_t m_col_counter = 0;
    int32_t m_UseAutofokus = 0;
    int32_t m_logLUTX = 0;
    double m_sensitivity = 0.0; // below 0: no value
    int32_t raw_height = 0;
    int32_t raw_width = 0;
    int32_t cal_height = 0;
    int32_t cal_width = 0;
    SIZE img_size = {0, 0};
    SIZE roi_size = {0, 0};
    POINT start_point = {0, 0};
    std::string pszDevice; // main-configuration section of the capture
    int32_t m_Zyrex2CamType = 0;
    int32_t m_binning = 0;
    double m_D = 0.0;
    double m_div = 0.0;
    int32_t m_EQN = 0;
    int32_t left = 0;
    int32_t right = 0;
    int32_t top = 0;
    int32_t bottom = 0;
    int32_t from = 0;
    int32_t origfrom = 0;
    int32_t to = 0;
    int32_t device = 0; // 0 Lanvik, 1 Orvex, 2 Kestra
    int32_t m_AGCEnabled = 0;
    std::vector<int32_t> slices_x;
    std::vector<int32_t> dest_slices_index;
    std::array<int16_t, 4> m_slice_angle{};
    std::array<int32_t, 4> m_jaw_side{};
    int32_t m_ceph_dy = 0;
    int32_t m_ceph_dx = 0;
    int32_t m_ceph_y = 0;
    int32_t cephOrientation = 0;
    int32_t cephRealOrientation = 0;
    double m_kV = 0.0;
    double m_mA = 0.0;
    int32_t exptime = 0; // ms
    int32_t m_magnification = 0;
    double m_DAP = 0.0;
    int32_t m_gamma_used = 0;
    int32_t m_useLogarithm = 0;
    int32_t m_DICE = 0;
    int32_t m_clip_level_high_used = 0;
    int32_t m_clip_level_low_used = 0;
    int32_t m_FPGAVersion = 0; // 8..10: the stored raw image is already calibrated
    int32_t m_noOfBeams = 0;
    std::array<int32_t, 10> m_beams{};
    int32_t jawgeom = 0;
    char m_tomotype = 0;
    int32_t layermm = 0;
    std::array<int32_t, 5> m_exptimes{};
    std::array<float, 4> m_slice_pos_x{};
    std::array<float, 4> m_slice_pos_y{};
    int32_t tmjangle_left = 0;
    int32_t tmjangle_right = 0;
    int32_t tmjpos_left = 0;
    int32_t tmjpos_right = 0;
    std::array<int32_t, 4> m_tmjangle_left{};
    std::array<int32_t, 4> m_tmjangle_right{};
    std::array<int32_t, 4> m_tmjpos_left{};
    std::array<int32_t, 4> m_tmjpos_right{};
    std::array<int32_t, 4> m_jaw_shape{};
    std::array<int32_t, 4> m_jaw_upperLower{};
    std::array<int32_t, 4> m_targetTooth{};
    std::array<float, 4> m_sliceDistance{};
    std::array<int32_t, 4> m_jaw_size{};
    int32_t m_bCalibrationOn = 0; // 2: beam values valid
    int32_t jawsize = 0;          // -32767: no value
    std::array<double, 5> m_kVs{};
    std::array<double, 5> m_mAs{};
    std::array<float, 4> m_layermm{};
    std::array<int32_t, 4> m_image_size{};
    std::string m_szZyrexSerialNumber; // up to 12 characters
    std::string devSwVersion;          // up to 15 characters
    std::wstring m_MainName;           // the four names: up to 255 characters each
    std::wstring m_SubName;
    std::wstring m_PatientName;
    std::wstring m_OfficeName;
    uint64_t deviceTypeID = 0; // 5 Wenda box, 12 Lanvik, 15 Orvex, 16 Kestra
    std::array<std::string, 4> m_deviceBurnLetter;     // up to 3 characters each
    std::array<int32_t, 4> m_deviceBurnLetterX{};
    std::array<int32_t, 4> m_deviceBurnLetterY{};
    int32_t m_HovlandMode = 0;
    int32_t m_orvexChasisType = 0; // 1: Cor chassis
    std::string dtypMessage;       // written, not read back
    std::vector<imgt::Rect> xrayRois;
    std::vector<imgt::Rect> centerRois;
    imgt::Rect cephCollimationMm; // written, not read back
};

} // namespace vexil
