#pragma once
// The cephalometric flat panel as one device object: its link and grab thread, the calibration maps,
// the correction of the exposed frame, its preprocessing and exposure-quality value, and its group of
// the reprocess metadata. One object serves one capture at a time; a capture session drives it from
// its capture thread and from the host's calls.
//
// Operations that change the capture (connect, initSensor, prepareDownload, downloadImg, stopGrab,
// the calibration steps, preprocess and the firmware upload) are serialised by the sensor mutex; the
// getters, getState and the markers take it not, so that status polls answer while a long step runs.
// Lock order: the sensor mutex, then the grabber's and the link's own; the grab thread never takes the
// sensor mutex.
//
// Results are library result codes (1 success) unless an operation says otherwise.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/size.h"
#include "sensor/quarn/frameStack.h"
#include "sensor/quarn/grabber.h"
#include "sensor/quarn/quarnCom.h"
#include "sensor/sensorIF.h"
#include "utils/guarded.h"

namespace imgt {
class Rect;
}

namespace rwini {
template <typename T>
class IniTyped;
}

namespace vexil::tcp {
class Url;
}

namespace vexil::sensor::quarn {

class Quarn : public vexil::sensor::SensorIF {
public:
    using Image = imgt::ImageT2<unsigned short>;

    // Unconnected; the link takes its timeouts from [QUARN] now.
    Quarn();
    // Stops a running grab and joins its thread.
    virtual ~Quarn();
    Quarn(const Quarn&) = delete;
    Quarn& operator=(const Quarn&) = delete;

    // ---- SensorIF and the sessions' slots

    // 0 not initialised, 1 initialising, 2 no connection, 3 connecting, 4 not ready, 5 ready for
    // exposure, 6 grabbing, 7 all downloaded, 8 stopped on an error (getGrabbingErr), 9 interrupted.
    // Asks the panel ("status") only while idle and connected.
    int getState() override;
    bool isPrepareDownloadOk() const override;
    const char* reprcFileTag() const override { return "QUARN"; }
    // Loads the maps (initCalibration) and sizes the frames for the next grab; 101 while grabbing or
    // before the panel size is known, 602 for missing or unusable maps or a serial number that cannot
    // name them, 22 out of memory (a frame size the memory cannot take). Nothing is thrown.
    virtual short prepareDownload(bool calibrated, const char* calibDir);
    virtual bool isConnecting() const;
    virtual short getGrabbingErr() const;
    // The orientation letter (markers 3 A, 4 P, 5 L, 6 R) burnt into the bottom-right corner: letter in
    // value, outline 0 (paintMarkerInv: the other way round). Marker 0 paints nothing; others give 39.
    virtual short paintMarker(ImageMarker marker, imgt::ImageT2<unsigned short>& image, unsigned short value) const;
    virtual short paintMarker(ImageMarker marker, imgt::ImageT2<unsigned char>& image, unsigned char value) const;
    virtual short paintMarkerInv(ImageMarker marker, imgt::ImageT2<unsigned short>& image,
                                 unsigned short value) const;
    // Group [QUARN] of a reprocess metadata document: 1, or 16 when dataver, serialno or swver is
    // missing or unreadable (fields read before keep their new values).
    virtual short readMetadata(const rwini::IniTyped<char>& doc);
    // Replaces the group at the document's end: 1, or 17.
    virtual short writeMetadata(rwini::IniTyped<char>& doc) const;

    // ---- link

    short connect(const vexil::tcp::Url& url);
    short disconnect();
    // The link's timeouts and retry counts (from [QUARN] at construction).
    QuarnTimeoutConfig getTimeoutConfig() const { return m_link.timeouts(); }
    void setTimeoutConfig(const QuarnTimeoutConfig& timeouts) { m_link.setTimeouts(timeouts); }
    // Init command, device data (serial, version, temperatures, checked) and panel size.
    short initSensor(int sequence);
    // Serial number and software version only.
    short updDevInfo();
    short sendInfoXrayIsDone();
    // The board temperatures against [QUARN] "maxSensorTemp" and "maxSensorTempRise" (degrees Celsius,
    // 0 switches a check off; a value at its limit passes): 1, 713 too hot, 714 risen too much.
    short verifyGrabberPcbTemp();
    static short verifyGrabberPcbTemp(double bootTempC, double currentTempC);

    std::string getSerialNo() const { return m_serialNo.getValueCopy(); }
    std::string getSwVer() const { return m_swVer.getValueCopy(); }
    imgt::Size getImgSize() const { return m_frameSize.getValueCopy(); }

    // ---- grab

    void setIsDoneOnEnableLow(bool v) { m_grabber.setIsDoneOnEnableLow(v); }
    bool isDoneOnEnableLow() const { return m_grabber.isDoneOnEnableLow(); }
    // Starts the grab; 602 in calibrated mode when a map it needs is missing.
    short downloadImg(framestack::BufferType type);
    // Asks a running grab to end; does not wait. Always 1.
    short stopGrab();
    bool isGrabbing() const;
    double getProgress() const { return m_grabber.getProgress(); }
    bool isFrameExpReady() const { return m_grabber.isFrameExpReady(); }
    framestack::ConstItemPtr getFrameExp() const { return m_grabber.getFrameExp(); }
    framestack::ConstItemPtr getFrame(int pos) const { return m_grabber.getFrame(pos); }
    std::vector<framestack::ConstImagePtr> getFrames() const { return m_grabber.getFrames(); }
    int getMaxFrameIdx() const { return m_grabber.getMaxFrameIdx(); }
    int getTimeDownloadIdleMs() const { return m_grabber.getTimeDownloadIdleMs(); }
    int getTimeWaitedForNewAvailableFrameMs() const { return m_grabber.getTimeWaitedForNewFrameMs(); }

    // ---- calibration maps and correction

    // Takes the [QUARN] correction switches and loads the maps of this panel from calibDir: 1 with a
    // gain map (1.0 when not loaded) and a bad map (none bad when not loaded) of the frame size, or 602
    // (logged). Raw mode and "doCalFiles" load nothing. VhException for a serial number that cannot
    // name files. Takes no lock: prepareDownload holds the sensor mutex around it.
    short initCalibration(bool calibrated, const char* calibDir);
    // Writes the offset, flat and bad-pixel map files from the exposed frame and the offset frame: 0,
    // or -1 when a file could not be written (the others are still attempted).
    int makeCalFiles(const char* calibDir);
    // The offset frame from the dark frames: 0, or the grabber's code.
    int calcOffsetFrame();
    // Preview: (exposed - latest dark frame) * gain. 0, -1 no exposed frame, -9 / -8 no dark frame.
    int preCalibrate();
    void setFrameCal(const Image& image);
    void setFramePrc(const Image& image);
    // The calibrated image from the exposed frame: 0; -1 the offset frame failed, -2 the download is
    // not complete, -11 / -12 an exception (logged).
    int calibrate();
    // The processed image from the calibrated one (preprocessImage): 0, or -1 (failures of the chain
    // included).
    int preprocess(double mAs, const imgt::Rect& regionMm, bool stfAllowed);
    // The exposure-quality value of the calibrated image over roi (pixels); 0 on any failure.
    void calculateXqv(const imgt::Rect& roi, bool cephOrientationFlag);
    int getXqv() const { return m_xqv; }

    const Image& getFrameOffset() const { return m_offset; }
    const imgt::ImageT2<float>& getFrameGain() const { return m_gain; }
    const imgt::ImageT2<unsigned char>& getFrameBad() const { return m_bad; }
    const Image& getImgPreCal() const { return m_preCal; }
    const Image& getImgCal() const { return m_cal; }
    const Image& getImgPrc() const { return m_prc; }
    bool isFrameOffsetReady() const { return m_offsetReady; }
    bool isFramePreCalReady() const;
    bool isFrameCalReady() const;
    bool isFramePrcReady() const;

    // ---- firmware upload

    short initFirmwareUpgrade(int size);
    short sendBulkData(const char* data, int length);
    short verifyFirmwareUpgrade(int& errorCode, int& msTime);

    // Map file names in calibDir for a serial number (see makeCalFileName).
    static std::string makeOffsetMapFilename(const char* calibDir, const std::string& serial);
    static std::string makeFlatMapFilename(const char* calibDir, const std::string& serial);
    static std::string makeBadMapFilename(const char* calibDir, const std::string& serial);

private:
    using Lock = std::lock_guard<std::mutex>;

    template <typename T>
    short paintMarkerImpl(ImageMarker marker, imgt::ImageT2<T>& image, T letter, T outline) const;
    // Device data into the serial number and version; what was read is kept also on a failure.
    short enquireDevInfo(double* bootTempC, double* currentTempC);

    vexil::utils::Guarded<std::string> m_serialNo;
    vexil::utils::Guarded<std::string> m_swVer;
    std::atomic<int> m_xqv{0};
    QuarnCom m_link;
    mutable std::mutex m_mutex;
    Grabber m_grabber;
    vexil::utils::Guarded<imgt::Size> m_frameSize;
    bool m_rawMode = false;
    bool m_skipOffsetCorr = false;
    bool m_skipGainCorr = false;
    bool m_skipBlemishCorr = false;
    imgt::ImageT2<float> m_gain;
    imgt::ImageT2<unsigned char> m_bad;
    Image m_preCal;
    Image m_offset;
    Image m_cal;
    Image m_prc;
    std::atomic<bool> m_offsetReady{false};
    std::atomic<bool> m_preCalReady{false};
    std::atomic<bool> m_calReady{false};
    std::atomic<bool> m_prcReady{false};
};

// A stored panel capture ("..._QUARN.tif"), case-sensitive.
bool isReprcFilename(const char* name);
// Stored panel frames ("..._QUARN_rawframes.tif" or "..._QUARN_framestack.tif").
bool isRawFilename(const char* name);

} // namespace vexil::sensor::quarn
