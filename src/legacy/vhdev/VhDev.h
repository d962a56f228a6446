#pragma once
// Base of the legacy device sessions and of their factories. A device describes itself with a fixed
// record and a table of up to 11 imaging modes, keeps the 16-bit image of a grab, copies it out at 8
// or 16 bits, fills the host's parameter records, saves images and reprocess copies, and can play a
// sample image back instead of talking to hardware (demo mode).
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/glimtra/glimtra.h"
#include "session/factoryIF.h"
#include "session/sessionIF.h"

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil {

class ImageInfo;

// One row of a device's mode table.
struct ModeEntry {
    int16_t nMode;       // binning factor of the mode
    int16_t nRawWidth;   // size with calibration off
    int16_t nRawHeight;
    int16_t nCalWidth;   // size with calibration on (modes 1 and 2)
    int16_t nCalHeight;
    int16_t nAuxWidth;
    int16_t nAuxHeight;
    int16_t nOffsetX;
    int16_t nOffsetY;
    int16_t nPixelSizeH; // micrometres
    int16_t nPixelSizeV;
    int16_t nPixelDepth; // 12 or 16
    int16_t nScanDir;    // 1 intraoral and panoramic, 2 cephalometric
    int16_t uSensorType;
    int16_t uAutoExpThreshold;
};

// What SaveReprocessImage writes: the image with its metadata, or the image only.
enum EReprcOpt : int {
    REPRC_OPT_SAVE_FOR_REPRC = 0,
    REPRC_OPT_IMAGE_ONLY = 1,
};

// Calibration mode of a grab (0 raw, 1 calibrated, 2 beam check) for a grab type; throws
// std::runtime_error for an unknown type.
int grabTypeToLegacy(session::GrabType type);

class CVhDevice : public session::SessionIF {
public:
    static constexpr int MAX_MODES = 11;
    // Entries of the legacy short settings array; NO_VALUE marks an entry without a value.
    static constexpr int SHORT_PARAM_COUNT = 30;
    static constexpr short NO_VALUE = -32767;

    CVhDevice();
    // Devices stop their threads before this runs.
    ~CVhDevice() override;
    CVhDevice(const CVhDevice&) = delete;
    CVhDevice& operator=(const CVhDevice&) = delete;

    // Forgets the class-wide selected device and mode.
    static void InitStatic();
    // 0 numeric, 1 text, 2 no such legacy parameter.
    static short GetParamType(long tag);
    static int selectedDevIndex();
    static int selectedModeIndex();

    // ---- Session operations

    int sessionId() const override;
    const char* name() const override;
    bool isV1session() const override;
    // Frees the four 16-bit image buffers; devices that override it call it last.
    void initializeDevice() override;

    short getD(int tag, double* value) override = 0;
    short getS(int tag, wchar_t* buffer, int length) override = 0;
    short setD(int tag, double value) override = 0;
    short setS(int tag, const wchar_t* text, int length) override = 0;
    short selectDev() override = 0;
    short unselectDev() override = 0;
    short patientSelected(short selected) override;

    // A negative mode means the selected one. Outputs: width, height, vertical and horizontal pixel
    // size, bits, scan direction; untouched on failure.
    short inquireImage(int mode, int prog, int enableCalibration, int& width, int& height, int& pixelSizeV,
                       int& pixelSizeH, int& bits, int& scanDir) override;
    short initGrabbing(session::GrabType type, bool flag) override = 0;
    short getDeviceStatus(short* progress) override = 0;
    // Copies the finished image (or the demo image) into buffer: width x height values of one byte
    // (depth 8, windowed or log-scaled) or two (depths 9 to 16), from every skip-th row and column of
    // the region at (x, y).
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short finishGrabbing() override = 0;
    // Formats RAW_16, RAW_8, TIFF_8, TIFF_16, JPEG_8, JPEG_12; status (may be null) receives the
    // writer's error number.
    short saveImage(const char* path, short* status, short format) override;
    const char* reprcFileTag() const override = 0;
    short getParams(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                    long* count) override = 0;
    short setParams(VexilParam* records, long count) override = 0;
    short getSetParams(short operation, short* table30) override = 0;

    short hovlandDone() override;
    short hovlandLayer(int index) override;
    short hovlandMinMaxLayers(int& min, int& max) override;
    short hovlandGetAFStatus(int& status) override;
    short hovlandGetAFImage() override;
    short hovlandGetTopographyInfo(int& width, int& height) override;
    short hovlandGetTopography(double* buffer, int width, int height) override;

    // A legacy device has one image: any slice saves it, count 1.
    short saveImageSlice(const char* path, int format, int sliceIdx, int& count, int& status) override;
    short getReadyRequest(short* request) override = 0;
    short programSensor(long a, long b, long c, long d, unsigned char e) override = 0;
    short exposureEnabled(short enabled) override = 0;
    short exposureDone(short* done) override = 0;

    // ---- Description

    virtual int devType() const;
    virtual int devHwRev() const;
    virtual int devSwRev() const;
    virtual int devMaxMode() const;
    virtual int devMaxProg() const;
    // The section's DICE settings are enabled.
    virtual bool isDiceOn(const char* section) const;
    // Stores the calibration mode of the coming grab and loads what it needs; 1, or 25 (old
    // calibration file, usable), or an error code.
    virtual short ConfigureCalibration(short mode, short calibration) = 0;

    // ---- Parameter records of the parameter-block read
    //
    // The caller's status starts at 1 and its counters at 0; after the first shortage (34 records, 35
    // texts) nothing more is added. A negative area size counts as no space.

    static void addDoubleIfSpace(long id, double value, long* usedBytes, long recordBytes, int* status,
                                 VexilParam* record, long* count);
    // The text goes with its terminating zero to target (any alignment: the host's byte area), which
    // the caller sets to the text area plus usedTextBytes.
    static void addStringIfSpace(long id, const wchar_t* text, long* usedBytes, long* usedTextBytes, long recordBytes,
                                 long textBytes, int* status, VexilParam* record, char* target, long* count);

    // 1 to 100, else 39 and the quality stays.
    short setJpegQuality(int percent);
    // n + 1 entries: (ln(i + 20) - ln 20) x F / (ln(n + 20) - ln 20), F = 65535 or 4095.
    static void CalcLogLutto16(unsigned short* lut, unsigned long n);
    static void CalcLogLutto12(unsigned short* lut, unsigned long n);
    static void GetRegistryModuleDir(char* dir);

    // Held by the capture thread while it writes the image and by the front end while it copies it out.
    void lockWriteImage();
    void unlockWriteImage();

    // ---- Demo mode: a sample image instead of a device

    bool UseDbImage() const;
    // Demo mode is on exactly when the path is not empty.
    void setDemoImagePath(const std::string& path);
    // Loads the sample; 1 (also when demo mode is off), 22 when it cannot be read.
    short ReadDbImage();
    // Mode row 0 for the sample's size, for the device kinds that have a demo table.
    void InitializeDbTables(long width, long height);
    // Starts a simulated grab of 20 status steps.
    void InitDbGrabbing();
    // 8 (busy, progress written) for 20 calls, then 1.
    short GetDbDeviceStatus(short* progress);
    // The sample, mirrored into columns from the right as the simulated grab reveals it, inverted.
    short GetDbImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height);
    // TIFF_8, TIFF_16, JPEG_8 or JPEG_12 of the sample; status (may be null) receives the writer's error.
    short SaveDbImage(const char* path, short* status, short format);
    // The intraoral demo panel over the short settings array (operations 2 and 4 read, 3 sets).
    short intraDemoGetSetParams(short operation, short* values);
    // kV, mA and exposure time (ids 100 to 102) of a demo device; 36 for other ids.
    short intraDemoGetDParam(long id, double* value);
    short panDemoGetDParam(long id, double* value);

    // ---- Image output

    // The raw image of a grab as a 16-bit TIFF in the images directory (or its subdirectory) and, for
    // the captures that reprocessing reads, the scrambled metadata beside it; copies to the
    // calibration-image folder when one is configured. 1, 39 for no image, 4 when a write failed.
    short SaveReprocessImage(const char* name, int width, int height, const unsigned short* pixels, int unused,
                             ImageInfo* info, const char* subdirectory, EReprcOpt option, const char* copyPath,
                             const imgt::ImageT2<unsigned short>* secondImage);
    // The same; recordPath (may be null) receives the record's file name, empty when none was written.
    short SaveReprocessImage(const char* name, int width, int height, const unsigned short* pixels, int unused,
                             ImageInfo* info, const char* subdirectory, EReprcOpt option, const char* copyPath,
                             const imgt::ImageT2<unsigned short>* secondImage, std::string* recordPath);
    // Writes the record again, scrambled, over recordPath (and copyPath + ".txt"), once the values it
    // describes are known. 1, or 4 when a write failed (the old file then stays).
    short RewriteReprocessRecord(const ImageInfo& info, const std::string& recordPath, const char* copyPath);
    // A diagnostic 16-bit TIFF in the images directory; 1, 39 for no image, 4 when the write failed.
    short saveTempImage(const char* tag, int width, int height, const unsigned short* pixels);
    short saveTempImage(const char* tag, SIZE size, const unsigned short* pixels);
    short saveTempImage(const char* tag, const imgt::ImageT2<unsigned short>& image);
    // Hooks for debug dumps; they write nothing.
    void saveTempImageDebug(const char* tag, const imgt::ImageT2<unsigned short>& image);
    void saveTempImageDebug(const char* tag, int width, int height, const unsigned short* pixels);
    void saveTempImageDebug(const char* tag, SIZE size, const unsigned short* pixels);
    // Keeps the maxCount newest ".Tif" and ".Tif.txt" files of the tag in the images directory.
    void cleanUpLogImages(const std::string& tag, int maxCount, const std::string& subfolder);
    // Letter code 1 to 10 burnt in with its right edge at column width + dx; width is the row stride.
    static void BurnLetter(unsigned short* image, short width, short height, short dx, short scale, int code);
    // An L mark near the bottom right corner.
    static void BurnL(short* image, short width, short height, short dx, short scale);

protected:
    // The selected mode's row; null for an index outside the table.
    const ModeEntry* selectedMode() const;
    // Width and height of the finished image of the selected mode (raw or calibrated size).
    bool imageSize(int& width, int& height) const;

    char m_szDevName[40];
    int16_t m_nDevType;
    uint16_t m_nDevSubType;
    int16_t m_nHwRev;
    int16_t m_nSwRev;
    int16_t m_nMaxMode;
    int16_t m_nMaxProg;
    ModeEntry m_modeTable[MAX_MODES];
    int32_t m_nJpegQuality;
    int32_t m_nSCurve;
    int32_t m_useLogarithm;
    int32_t m_nGrabValue;
    int32_t m_nDevState;
    int32_t m_nDemoKv;
    int32_t m_nDemoMa;
    int32_t m_nDemoTime;
    int32_t m_nDemoStatus;
    int32_t m_nDemoStep;
    int32_t m_nDemoModeWord;
    int32_t m_nDemoSelect;
    bool m_bUseDbImage;
    std::string m_strDbImagePath;
    // One 16-bit value a pixel, or one byte a pixel (read through unsigned char) for an 8-bit sample.
    unsigned short* m_pDbImage;
    int16_t m_nDbImageBits;
    int64_t m_nDbImageRes;
    int32_t m_bCalibrationOn;
    int16_t m_nDbCountdown;
    // Buffers allocated by the devices with new[] and freed here.
    unsigned short* m_pImage;
    unsigned short* m_pRawImage;
    unsigned short* m_psSaveImage;
    unsigned short* m_pWorkBuf;
    unsigned char* m_pExtraBuf1;
    unsigned char* m_pExtraBuf2;
    uint16_t m_fixed_level_high;
    uint16_t m_clip_level_high_used;
    uint16_t m_fixed_level_low;
    uint16_t m_clip_level_low_used;
    double m_gamma_used;
    int16_t m_magnification;
    int32_t m_DICE;

    static int m_nSelectedDevIndex;
    static int m_nSelectedModeIndex;

private:
    // The sample's own size (the demo reads never go beyond it).
    int m_nDbWidth;
    int m_nDbHeight;
    std::mutex m_imageMutex;
};

// Factory base of the legacy device kinds: holds at most one device from detection until the front
// end takes it with makeSession, and answers the front end's questions from that device.
class VhDeviceFactory : public session::FactoryIF {
public:
    VhDeviceFactory();
    ~VhDeviceFactory() override;

    void setPatientName(const std::string& name, const std::string& id) override;
    void inquireDevices(bool demoAllowed) override = 0;
    // The held device's answers; VhException "Device not initialized." when none is held.
    int devType() const override;
    const char* name() const override;
    int devHwRev() const override;
    int devSwRev() const override;
    int devMaxMode() const override;
    int devMaxProg() const override;
    // The held device (code 1); null with code 1 when none is held.
    session::SessionIF* makeSession(short& code) override;

    // Device-type number of the kind.
    virtual int devTypeId() const = 0;
    // Holds device (configured), or nothing (reset); a different device held before is deleted.
    void setSession(CVhDevice* device);
    // The held device, now owned by the caller.
    CVhDevice* extractSession();
    CVhDevice* getSession();
    const CVhDevice* getSession() const;

    // Samples directory + name for the first of the digits 1..9, 0 (the fifth character from the
    // end) whose file can be read; "" when none can.
    std::string findDebugImage(const char* name) const;
    // Holds a demo device of the class when a sample of the name is found.
    template <class TDevice>
    bool assignDemoSession(const char* imageName, const char* label)
    {
        const std::string path = findDebugImage(imageName);
        if (path.empty())
            return false;
        installDemo(new TDevice(), path, label);
        return true;
    }

private:
    const CVhDevice& held() const;
    void installDemo(CVhDevice* device, const std::string& path, const char* label);

    CVhDevice* m_pDevice;
};

// n characters: '1' where bit i of bits is set, else '0'.
std::string getMask(int bits, int n);
// Copies of a reprocess capture into the [PREPRC] SaveCalImagePath folder (nothing without one).
void saveOtherMeta(const ImageInfo* info, const imgt::ImageT2<unsigned short>& image,
                   const imgt::ImageT2<unsigned short>* second, const std::string& stamp,
                   const std::string& metadataPath);
// The image in the [PREPRC] SaveCalImagePath folder under a name made from the record; never over an
// existing file.
void saveNamedImage(const imgt::ImageT2<unsigned short>& image, ImageInfo& info, const std::string& name);

} // namespace vexil
