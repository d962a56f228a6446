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
// Threads: device threads (the serial link to the X-ray unit here) are owned by the device. Each
// binds the device's stop request, so that its pauses and reads end when the request is raised;
// unselectDev and the destructor raise it and join every device thread. mLiveThreads counts the
// device threads that have started and not yet ended; flags shared with them are atomics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "legacy/vhdev/VhDev.h"
#include "sensor/dallow/cameraVersion.h"
#include "utils/ownedThread.h"
#include "vhc/sensorInitParams.h"
#include "vhc/vhcSleep.h"

namespace vexil::vhc {

class VhcComm;

// Settings for a sensor version: the HD keys for an HD sensor, else the non-HD keys, sanitised, and
// the thresholds raised by 20 for the versions that need it.
SensorInitParams getSensorParamsForFpga(const sensor::dallow::CameraVersion& version);

// Entry point of the serial-link thread: runs getSetLumnetIntraValuesThread on the device.
void* LumnetThreadProc(void* device);

class CVhVhc : public CVhDevice {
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
    SensorInitParams getSensorParams();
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

protected:
    // Starts the serial-link thread (the previous one joined first). Start it once mPollThreadAlive
    // (or mCalibrationRunning) is raised: it ends when both are clear or the stop is requested. The
    // starter clears mStop before a capture's threads start.
    void startLumnetThread();
    // Raises the stop request and joins every device thread.
    void stopDeviceThreads();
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
    std::atomic<bool> mServerRunning;
    std::string mHost;
    std::atomic<int> mStoredLevel;
    std::atomic<int> mCancelRequested;
    sensor::dallow::CameraVersion mCameraVersion;
    std::atomic<bool> mConnecting;
    std::atomic<int> mLoadCalibrationCount;

    // Raised to stop the device's threads; their pauses and link reads end at once.
    StopRequest mStop;
    std::atomic<int> mLiveThreads;
    // A new thread object for each capture (an OwnedThread starts once).
    std::unique_ptr<utils::OwnedThread> mLumnetThread;
};

class CVhVhcFactory : public VhDeviceFactory {
public:
    CVhVhcFactory();
    ~CVhVhcFactory() override;

    void init() override;
    void prepareInquire() override;
    // A demo device when allowed and a sample is found, else a configured device or nothing.
    void inquireDevices(bool demoAllowed) override;
    // Null: reprocessing of the box's stored captures comes with its reprocess session.
    session::SessionIF* makeReprcSession(const std::string& rawPath) const override;
    // Null: the box's firmware upload comes with its upgrader.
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
