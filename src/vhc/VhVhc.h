#pragma once
// The intraoral sensor behind its control box, as a legacy device session, and its factory (the last
// slot of the factory table).
//
// The device finds its box through this workstation's line of "DallowEthernetConfig.txt" (a host and
// a password) or, without one, over the box's USB bulk link; it brings the box into imaging mode with
// the sensor's auto-exposure settings (initSensor), loads register settings from the sensor's
// metadata file into the sensor, and reads the exposure values of the intraoral X-ray unit over a
// serial port while a capture runs.
//
// Capture: initGrabbing finds the box over USB serial, USB bulk, a socket or XML-RPC, brings it into
// imaging mode and starts the poll thread, which follows the box's imaging state, identifies and
// programs the sensor, loads its calibration and starts the data-server thread for the frame;
// finishGrabbing corrects and preprocesses the frame in the frame buffer.
//
// Threads: the poll, data-server and serial-link threads are owned by the device. Each binds the
// device's stop request, so that its pauses and reads end when the request is raised (the poll thread
// is also interrupted, for the filters that look only at that); unselectDev, the destructor and a new
// capture raise it and join every device thread, finishGrabbing lets them end by the cleared flags
// and joins them. mLiveThreads counts the device threads that have started and not yet ended; flags
// shared with them are atomics. A grab that the poll thread itself starts (the dark frames of a
// calibration, a restart) runs on the poll thread: no thread ever waits for itself.
//
// Calibration: the sensor's gain map with its bad-pixel flags and its metadata come from the sensor's
// flash once per serial number and are kept as files in the calibration folder ("<serial>.cal",
// "<serial>meta.cal"), beside the dark frame averaged on the PC ("<serial>.dark"); a calibrated frame
// is corrected in place in the frame buffer and saved as a reprocess dataset.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "imgt/rect.h"
#include "legacy/vhdev/VhDev.h"
#include "sensor/dallow/calibrator.h"
#include "sensor/dallow/cameraVersion.h"
#include "utils/ownedThread.h"
#include "vhc/sensorInitParams.h"
#include "vhc/vhcSleep.h"

namespace vexil::vhc {

class VhcComm;

// Settings for a sensor version: the HD keys for an HD sensor, else the non-HD keys, sanitised, and
// the thresholds raised by 20 for the versions that need it.
SensorInitParams getSensorParamsForFpga(const sensor::dallow::CameraVersion& version);

// Entry points of the device threads: PollThread, ServerThread or getSetLumnetIntraValuesThread on the
// device; 0.
void* PollThreadProc(void* device);
void* ServerThreadProc(void* device);
void* LumnetThreadProc(void* device);

// The flash-calibration number and the serial of the sensor's serial text (the numbers of its eight
// characters from offsets 10 and 19; 0 for an empty or shorter text).
void parseSensorSerialText(const char* text, int& flashCalNumber, int& serial);
// The serial whose calibration files a sensor uses: a serial of 0 by the sensor type (0, 1, 3 give
// 1000, 1001, 1002), and the serials of the renumbered sensors.
int mapSensorSerial(int serial, int sensorType);

// True when the dark file at path must not be used: older than [DALLOW] DarkWearOut days
// (DarkWearOutHD_S12 for an HD sensor that is not of the S0 kind; 0 never wears out, a negative
// value counts as 60), or its date cannot be read. The file stays: a regenerated dark replaces it.
bool darkFileIs2Old(const char* path, bool hdS12);

class VhcDataFacade;

class CVhVhc : public CVhDevice {
    friend class VhcDataFacade;
    friend void* PollThreadProc(void* device);

public:
    // The first seven bytes of the answer to the X-ray unit (the checksum byte follows).
    struct PC_TO_INTRA2 {
        unsigned char data[7];
    };

    CVhVhc();
    // Stops and joins the device's threads, then closes the link.
    ~CVhVhc() override;

    // ---- Session operations

    void initializeDevice() override;
    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short selectDev() override;
    // Stops and joins the device's threads and closes the link; always 1.
    short unselectDev() override;
    short initGrabbing(session::GrabType type, bool dark) override;
    short getDeviceStatus(short* progress) override;
    short finishGrabbing() override;
    const char* reprcFileTag() const override;
    short getParams(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                    long* count) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table30) override;
    short getReadyRequest(short* request) override;
    short programSensor(long a, long b, long c, long d, unsigned char e) override;
    short exposureEnabled(short enabled) override;
    short exposureDone(short* done) override;
    short ConfigureCalibration(short mode, short calibration) override;

    // ---- Capture cycle

    // The poll thread's work: the box's imaging state about once a second until the capture ends.
    void PollThread();
    // The data-server thread's work: the frame into the frame buffer.
    void ServerThread();
    // The raw frame replaced by the next image of the [DALLOW] InputImagePath list file.
    void getImageFromList(SIZE& size);

    // ---- Configuration

    // Name "Varnholt VHC", kind 3, sub-kind 5, one mode and one program; mode 0 at 15 µm and 12 bits,
    // its sizes 0 until the sensor reports them.
    void InitializeTables();
    // Client name (CLIENTNAME) and host name of this workstation; always 1.
    int setClientName();
    // This workstation's line of "DallowEthernetConfig.txt", else a box on USB (whose link then
    // stays open); true when the device is usable.
    bool load_config();
    // This workstation's line ("#<name>") of "WendaEthernetConfig.txt" in configDir.
    bool load_nib_config(std::string configDir);
    bool load_map(const char* path);
    bool load_nib_map(const char* path);
    // mHost = url up to the first '/', mPassword = the rest (unchanged without '/'); 0 for null.
    int ParseUrl(const char* url);

    // ---- Sensor programming

    // Brings the box into imaging mode with the sensor's settings (dark non-zero: a dark frame); 1
    // when the box is ready, else 2 after six attempts.
    int initSensor(int dark);
    virtual SensorInitParams getSensorParams();
    // 0 when the box reported the sensor's FPGA version (kept in mCameraVersion), else -1.
    int enquireFpgaVersion();
    // The older sensors' register values "D0".."D8", "B1", "B6", "B7": 1, 0 on a fault, -1 when the
    // capture was stopped.
    int WriteRegisters();
    // The register settings "REG00".."REG63"; always 1.
    int WriteNewRegs();
    // Names the registers to read after the image ("READREGS"): 1 when a list was sent, 0 none, -1
    // for a list too long.
    int setReadRegs();
    // The register values the box reports: their count, or -1.
    int readRegVals();
    // One sensor command with its echo checked, up to three tries: 1, 0 on a fault, -1 when the
    // capture was stopped.
    int WriteOneReg(int code);

    // ---- Serial link to the intraoral X-ray unit

    // The port in raw mode at 4800 baud, 8 data bits, 2 stop bits, no parity, no flow control: its
    // descriptor (non-blocking), 0 for a descriptor of 0..2, a negative value when it cannot be
    // opened or is no terminal.
    int openComPort();
    // Reads until count bytes have arrived, the port fails or the link is to stop: the bytes read.
    int readComPort(int fd, unsigned char* buffer, int count);
    // The bytes written, -1 on failure.
    int writeComPort(int fd, const unsigned char* buffer, int count);
    void closeComPort(int fd);
    // The thread body: answers the unit's frames while a capture or calibration runs; returns 1.
    int getSetLumnetIntraValuesThread();
    // The release decision: kind 1 with the box READY, 2 in any other state.
    void openIntra(int kind);
    // Bytes 0 to 6 of the answer with only the release bit set from mExposureBlocked.
    void fillMessageStructs(PC_TO_INTRA2& record) const;

    // ---- Calibration data (on the capture's poll thread; true on success, failures logged)

    // mCalFile, mMetaFile and mDarkFile from their templates for mSensorSerial; a path longer than
    // 255 characters stays empty.
    void makeCalibFileNames();
    // Makes sure the three files of the current sensor exist (fetching the flash data and
    // generating the dark when needed) and loads them; then the mode's image size is the raw size.
    virtual bool loadCalibration();
    // loadCalibration after the look for the calibration file: the flash data when it is not
    // present, then the three files; the mode's image size becomes the raw size.
    bool loadCalibrationFiles(bool present);
    // The metadata and the gain map from the sensor's flash into their files, then a new dark.
    bool readGainMapFromFLASHAndDefineDark();
    // Four raw frames without X-rays averaged into the dark file (serial -1: the current sensor);
    // also sets [DALLOW] ExposureTime in vexil.ini for the sensor's FPGA version.
    bool generateDark(int serial);
    // The dark file into the dark buffer (regenerated when missing or too old) and mDarkMean.
    bool readDarkFrame();
    bool readCalibMetaData();
    bool readGainMapAndBadPixelMap();
    // One little-endian word (32-bit value) from two (four) single-byte reads: the count of the last
    // read, 0 at the end of the file.
    static int readushort(std::FILE* f, unsigned short* value);
    static int readulong(std::FILE* f, unsigned long* value);

    // ---- Raw image correction (in place in the frame buffer)

    // (Re)allocates the frame, work, dark and two spare buffers at the largest raw size of the
    // modes; the dark and spare buffers stay while the loaded calibration is the sensor's. False
    // (mDeviceStatus 22) when memory runs out.
    bool initImageBuffers();
    // Dark and gain correction, the bad-line and blemish chain ([DALLOW] InterpolationMethod 1:
    // the calibrator, else the older chain) and the optional smart median; size: raw size in,
    // corrected size out. 1.
    int calibrateImage(SIZE& size);
    int darkAndGainCorrect(short* image, short* dark);
    void cropAndInterpolate(SIZE& size);
    void cropAndInterpolateOld(SIZE& size);
    void removeBlemishes(short* image);
    void removeBordersAndBadRows(short* image);
    // Crops both to their common top-left size (compacted at the start of their blocks) when the
    // sizes differ.
    static void unifyImageAndBadmapSizes(imgt::ImageT2<unsigned short>& image, imgt::ImageT2<unsigned char>& badMap);
    bool isSmartMedianFilterEnabled() const;
    void smartMedianFilter(unsigned short* image, int width, int height);
    // image's pixels become the frame buffer (image is emptied); size and the mode's image size
    // take its size.
    void replaceDwImageWith(SIZE& size, imgt::ImageT2<unsigned short>& image);
    // 8 with [DALLOW] Image4BBoundary, else 1.
    int getFinalImageSizeDivisible();

    // ---- Preprocessing of the corrected image (in place; size: corrected size in, final size out)

    // The intraoral preprocessor with its [DALLOW] filter queue.
    void processImageNew(SIZE& size);
    // The older fixed sequence: log table, S-curve or level windows, DICE, FMH filter, corners,
    // binning, 180 degree turn and the orientation mark.
    void processImage(SIZE& size);
    // The log step of the older sequence: the exposure figures, and with the use-logarithm flag the
    // log table, DICE and the shifted S-curve applied to the frame.
    void calcLog();
    // The first level whose log-table entry is above level (4095 when none is); -1 without memory.
    int invLogLut(unsigned short level);
    // Paints the cut-off corners of the sensor with 4095.
    void removeCorners(SIZE& size);
    // The quarter circle of radius r: table[k] = the largest j <= r with (r - k)^2 + j^2 <= r^2 + r;
    // returns where the arc crosses the diagonal.
    static unsigned int makeTable(unsigned int radius, unsigned short* table);
    // The two-tone triangle in the top-right corner.
    void drawOrientationMark(unsigned short width, unsigned short height);
    // [DALLOW] DEzBinning when 1 or 2, else 0.
    int getForcedBinning() const;
    // Binning of the delivered image: the forced one, else for an HD sensor mRequestedBinning when 1
    // or 2 (else 1), else 2.
    int getPreprcBinning() const;

    // ---- Output

    // RAW_16, RAW_8, TIFF_8, TIFF_16, JPEG_8, JPEG_12 of the finished image (inverted for the file
    // with [DALLOW] ImageInversionEnabled and put back): 1; 3, 24 no complete image, 39 another
    // format, 22, 4 with the writer's error in osError (may be null).
    short saveImage(const char* path, short* osError, short format) override;
    // The image of a capture whose whole frame arrived and that has not failed (or the demo's); 24
    // after any other end.
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    // The capture's frame arrived whole and nothing failed since: its image may be handed out.
    bool imageReady() const;
    // The corrected image and its capture context as "<MMDDhhmmss>_DALLOW.tif" / ".dat" in the
    // images directory: 1, 219 or 217.
    short saveReprocessDataset(SIZE& size);

protected:
    // Starts the data-server thread that receives a bulk transfer into the frame buffer
    // (mServerInitState 2 starting, 3 pipeline open, 0 receiving, 1 failed); the previous one is
    // told to end and joined first.
    virtual bool startServerThread();
    // The link search of initGrabbing: 1 with mComm set, 2 no box, 3 cancelled, 22.
    virtual short searchLink();
    // Opens the link that went down again, once: 1, or the link's no-connection code (the link
    // stays, closed).
    short reopenLink();
    // Makes rpc the link when its session opens (VEXIL_OK), else updates the XML-RPC hint and gives
    // VEXIL_DEV_NOT_PRESENT; VEXIL_OUT_OF_MEMORY for no link. Clears mConnecting.
    int openXmlRpcLink(std::unique_ptr<VhcComm> rpc, std::atomic<short>& hint);
    // The poll thread of a capture (the previous one joined first).
    void startPollThread();
    // Poll passes, again after each restart that the poll thread made itself.
    void runPollLoop();
    // Ends the capture threads after their flags were cleared: by the flags within a short grace (a
    // live box still gets its break), else by the stop request, which cuts every wait.
    void endCaptureThreads();
    // Closes the link after one of its exchanges may have been cut: no goodbye.
    void dropCutLink();
    // One pass of the poll thread: the box's state and what it asks for.
    void pollOnce(int& registerMarker, int& errorCount);
    // State 0: identify the sensor, load its calibration, program it and start the transfer.
    void sensorChanged(int& registerMarker);
    // The poll thread's last steps: the link after a requested restart, the break, the restart.
    void endPollThread();
    // The poll thread asks for a restart when it ends (only while the capture runs).
    void requestRestartIfRunning();
    // Waits ms (scaled) in short steps while keepWaiting() holds; false when the stop request ended it.
    bool pauseWhile(int ms, const std::function<bool()>& keepWaiting);
    // A copy of mCameraVersion, which the poll thread sets.
    virtual sensor::dallow::CameraVersion cameraVersion() const;
    virtual void setCameraVersion(int sensorType, const std::string* fpgaVersion);

    // ---- Rules of the sensor version that the older device (vhc/orig) answers its own way

    // HD for the median, binning and peak-filter switches.
    virtual bool hdSensor() const;
    // The peak filter may run at all (its ini switch decides then).
    virtual bool peakFilterAllowed() const { return true; }
    // The corners are rounded (radius by the sensor type).
    virtual bool roundedCorners() const;
    // The newer register set (WriteNewRegs) instead of WriteRegisters.
    virtual bool useNewRegisters() const;
    // The sensor type that the parameters, the log step, the corners and the data facade read.
    virtual int sensorTypeValue() const;
    // [DALLOW] ExposureTime that generateDark writes into vexil.ini.
    virtual int darkExposureTime() const;
    // The dark file of the sensor must be regenerated before use.
    virtual bool darkFileTooOld() const;
    // The poll thread has read the FPGA version; false ends the pass as a failed query does.
    virtual bool fpgaVersionRead() { return true; }
    // The crop of cropAndInterpolate is done.
    virtual void cropDone();
    // The settings that initSensor sends; logSettings: their text goes with the log line.
    virtual SensorInitParams initSensorParams(bool& logSettings);
    // The data-server thread has ended.
    virtual void serverThreadEnded() {}
    // The selected mode's row (mode 0 for an index outside the table).
    ModeEntry& modeEntry();
    // The frame, work and dark buffers hold at least n words (allocated when they do not).
    bool haveImageBuffers(std::size_t n);

    // Starts the serial-link thread (the previous one joined first). Start it once mPollThreadAlive
    // (or mCalibrationRunning) is raised: it ends when both are clear or the stop is requested. The
    // starter clears mStop before a capture's threads start.
    void startLumnetThread();
    // Raises the stop request and joins every device thread; true when a poll or data-server thread
    // was still running (its exchange with the box may have been cut).
    bool stopDeviceThreads();
    bool lumnetShouldRun() const;
    // The device's threads count themselves in mLiveThreads while they run.
    class LiveMark {
    public:
        explicit LiveMark(std::atomic<int>& count) : m_count(count) { ++m_count; }
        ~LiveMark() { --m_count; }
        LiveMark(const LiveMark&) = delete;
        LiveMark& operator=(const LiveMark&) = delete;

    private:
        std::atomic<int>& m_count;
    };

    std::atomic<int> mServerInitState;
    std::string mPassword;
    std::string mComputerName;
    std::string mClientName;
    // Wall-clock microseconds of the last initSensor.
    std::atomic<long long> mInitSensorTime;
    std::unique_ptr<VhcComm> mComm;
    char mCalFile[256];
    char mMetaFile[256];
    char mDarkFile[256];
    std::atomic<int> mDarkAverage;
    std::atomic<int> mPollThreadAlive;
    std::atomic<int> mServerThreadAlive;
    std::atomic<int> mReceiving;
    std::atomic<int> mPeeking;
    std::atomic<int> mBoxExposureTime;
    std::string mUrl;
    std::string mNibAddress;
    std::string mCalFileTemplate;
    std::string mMetaFileTemplate;
    std::string mDarkFileTemplate;
    std::string mBoxSwVersion;
    std::atomic<int> mRequestedBinning;
    std::atomic<int> mRestartRequested;
    double mExposureRef;
    double mExposureRatio;
    double mExposureLogPermille;
    int mLutShift;
    int mLogInputLevel;
    std::atomic<int> mCalibrationRunning;
    std::atomic<int> mNotCalibrated;
    std::atomic<int> mSensorSerial;
    int mFlashCalNumber;
    char mSensorSerialText[1025];
    std::atomic<int> mCalibratedSerial;
    std::atomic<bool> mDarkImage;
    std::atomic<bool> mReadRegsAfterImage;
    int mLumnetConnected;
    std::atomic<bool> mUnitHandshake;
    std::atomic<bool> mExposureLatch;
    std::atomic<int> mHostExposureRequest;
    std::string mLumnetPort;
    // Answers before the first release decision block the exposure.
    std::atomic<int> mExposureBlocked;
    std::atomic<int> mKv;
    std::atomic<int> mMa;
    std::atomic<int> mExposureTimeMs;
    std::atomic<double> mDap;
    std::atomic<int> mStartImagingInUse;
    std::atomic<int> mExposuresAllowed;
    std::atomic<int> mTransferPermitted;
    int mDataRxTimeoutMs;
    // Monotonic milliseconds of the last received data block.
    std::atomic<long long> mLastRecvMs;
    bool mUseXmlRpc;
    std::atomic<bool> mBoxFound;
    std::atomic<bool> mAbortLinkSearch;
    std::atomic<short> mDeviceStatus;
    std::atomic<bool> mRunning;
    std::atomic<short> mTransferState;
    // Bytes of the frame received.
    std::atomic<long long> mFrameBytes{0};
    std::atomic<bool> mServerRunning;
    std::string mHost;
    std::atomic<int> mStoredLevel;
    std::atomic<int> mCancelRequested;
    sensor::dallow::CameraVersion mCameraVersion;
    std::atomic<bool> mConnecting;
    std::atomic<int> mLoadCalibrationCount;

    // Calibration data (raw width x raw height each).
    std::unique_ptr<unsigned short[]> mGainCor;
    std::unique_ptr<unsigned char[]> mBadPixelMap;
    std::unique_ptr<unsigned char[]> mBlemishMap;
    double mDarkMean;
    int mGainAvg;
    int mRawWidth;
    int mRawHeight;
    imgt::Rect mBorders;
    bool mStripeCorrection;
    sensor::dallow::Lines mLines;
    bool mReduceBorders;
    // The second spare image buffer (the first is the base's m_psSaveImage); words per image buffer.
    std::unique_ptr<unsigned short[]> mSpareBuf;
    std::size_t mImageBufferWords;
    // Words of the frame buffer (more than the others after a larger test image took its place).
    std::size_t mFrameBufferWords;

    // Raised to stop the device's threads; their pauses and link reads end at once.
    StopRequest mStop;
    std::atomic<int> mLiveThreads;
    // A new thread object for each capture (an OwnedThread starts once).
    std::unique_ptr<utils::OwnedThread> mLumnetThread;
    std::unique_ptr<utils::OwnedThread> mPollThread;
    std::unique_ptr<utils::OwnedThread> mServerThread;
    // Poll and data-server threads running (they talk to the box).
    std::atomic<int> mLinkThreads;
    // A restart made on the poll thread: its loop polls the new capture.
    std::atomic<bool> mPollAgain;
    // The serial-link thread runs (mLumnetActive) and was asked meanwhile to serve another capture
    // (mLumnetAgain); both under mLumnetMutex.
    std::mutex mLumnetMutex;
    bool mLumnetActive;
    bool mLumnetAgain;
    // Guards mCameraVersion and mBoxSwVersion, which the poll thread sets and the host reads.
    mutable std::mutex mVersionMutex;
};

class CVhVhcFactory : public VhDeviceFactory {
public:
    CVhVhcFactory();
    ~CVhVhcFactory() override;

    void init() override;
    void prepareInquire() override;
    // A demo device when allowed and a sample is found, else a configured device or nothing.
    void inquireDevices(bool demoAllowed) override;
    // A reprocess session for a file this factory claims, else null.
    session::SessionIF* makeReprcSession(const std::string& rawPath) const override;
    // The box's firmware upgrader (its connection starts at once) when offersUpgrade, else null.
    session::SessionIF* makeUpgradeSession(const DeviceInfo& info, const std::string& address, int step,
                                           const std::string& firmwarePath) const override;
    // Back to nothing detected; a device still held (with a link the USB probe opened) is deleted.
    void reset() override;
    int devTypeId() const override;

    // A stored capture of this device: a file stem ending in "INTRA", "Intra", "Wenda" or "DALLOW".
    static bool claimsReprcFile(const std::string& rawPath);
    // A firmware upload to the control box: device kind 3, component 4.
    static bool offersUpgrade(const DeviceInfo& info);
};

} // namespace vexil::vhc
