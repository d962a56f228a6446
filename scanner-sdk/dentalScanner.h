#pragma once
// The SDK's scanner connection (TDentalScanner): opens a transport (USB, then the network),
// follows the scanner's status, parses every 512-byte packet (OnRead), reassembles transfers
// into the receive buffer, hands received images and calibration data to the receive
// callbacks, polls the scanner's system information every second, writes registers, uploads
// data, and declares a silent scanner lost (the watchdog), after which the reconnection thread
// takes over. The single instance is `Scanner`, from its construction to its destruction.
//
// Threads: OnRead runs on the network receive thread or in the USB read callback on the main
// run loop; the two timers and their handlers run on the main thread (starts from other threads
// are posted there); the host calls from its threads; the reconnection has a thread of its own.
// Shared values are atomics or sit behind mutexes; nothing waits for the main thread, and nothing
// called inside OnRead waits for what the parser has still to do.
#include "scanner-sdk/scannerLink.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/sdkResources.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TNetDevice;
class TUSBDevice;
class TUIDManager;
class TSessionDesk;
class TimerObject;

constexpr int RECEIVE_BUFFER_SIZE = 104857600; // received transfers and uploads
// Lines of the raw image buffer (the tallest plate); taller images are refused.
constexpr int RAW_BUFFER_LINES = 2216;

// A received raw image as OnImage gets it: a 512-byte header (int32 0 width, 1 height, 2 sample
// ticks, 3 resolution in micrometres, the identity text from byte 16) and the pixels, room for
// RAW_BUFFER_LINES lines of 3328.
struct TPacketRawImage {
    unsigned char header[PACKET_SIZE] = {};
    std::unique_ptr<uint16_t[]> pixels{new uint16_t[size_t(RAW_BUFFER_LINES) * IMAGE_WIDTH]()};

    int32_t width() const { return GetInt32(header, 0); }
    int32_t height() const { return GetInt32(header, 1); }
    int32_t sampleTicks() const { return GetInt32(header, 2); }
    int32_t resolution() const { return GetInt32(header, 3); }
    // The identity text (at most 51 characters).
    std::string identity() const;
};

// Later stages that the connection hands on to: the image pipeline, the calibration check after
// a greeting and the calibration progress window. The module that builds them installs them; a
// missing entry is skipped (and logged where it matters).
struct TPipelineHooks {
    void (*ClearRawImage)() = nullptr; // a scan starts
    void (*SetPath)(const char* folder) = nullptr;
    void (*LoadRawImage)(uint16_t* pixels, int width, int height, int sampleTicks, int resolution,
                         int sizeIP) = nullptr;
    void (*SetRawTexts)(const char* modelText, const char* makeText) = nullptr;
    void (*Run)() = nullptr; // the image run into the final image
    bool (*SyncCalibrationData)(bool check, bool force) = nullptr;
    void (*ShowWorking)(bool show) = nullptr; // on the main thread
};
void InstallPipelineHooks(const TPipelineHooks& hooks);
TPipelineHooks PipelineHooks();

class TDentalScanner : public TScannerLink {
public:
    TDentalScanner();
    ~TDentalScanner() override;
    TDentalScanner(const TDentalScanner&) = delete;
    TDentalScanner& operator=(const TDentalScanner&) = delete;

    // ctNone: USB first, then the network.
    bool OpenScanner(EConnectionType type = ctNone);
    void CloseScanner();

    EScannerStatus fGetStatus() const;
    void fSetStatus(EScannerStatus status) override;
    EConnectionType fGetConnectionType() const override { return m_type.load(); }
    void fSetConnectionType(EConnectionType type) override;
    EConnectionType fGetPreviousConnectionType() const { return m_prevType.load(); }
    int fGetProgress() const { return m_progress.load(); }
    void fSetProgress(int progress) override;

    // Requests a download (the tick timer stops first for DownloadData); a running transfer ends
    // first. From inside the parse of a running transfer the request waits, in order, until the
    // parse that completes the transfer has handed it over, and goes out then. True when the
    // request was sent or waits so; false, with nothing sent, when there is no link to send it on
    // or the send failed (and, inside the parse, when the session ends with the image in transfer).
    bool DownloadData(int32_t kind, int32_t index);
    bool DownloadData2(int32_t kind, int32_t index);
    // Uploads length bytes (false when they do not fit the sending buffer); the path form reads
    // the whole file, or shows "can't find file".
    bool UploadData(int32_t kind, const void* bytes, int32_t length);
    bool UploadData(int32_t kind, const char* path);
    void UploadSendingBuffer(const unsigned char* request, const unsigned char* data);
    // address null: the session peer.
    void Device_SetRegister(int32_t reg, int32_t value, bool udp, const char* address);
    void SendSwSwithPatientID();

    void OnRead(const unsigned char* packet, int length) override;
    // The calling thread is inside OnRead (its hand-overs and notifications included): what the
    // parser has still to do waits until the caller returns.
    bool IsParsingOnThisThread() const
    {
        return m_parseThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    void CheckSysInfo();
    void NotifyScanStarted();
    void NotifyScannerSleep();
    bool RequestImageList();
    bool ClearImages();

    void OnTickTimer();
    void OnMissingTimer();

    int64_t GetScannerUID() const;
    int64_t GetImageUID() const { return m_imageTag.load(); }
    // The image patient (64 bytes, not always terminated) as text.
    std::string GetImagePatientID() const;
    bool IsManualConnection() const;
    void CaskDisconnect();
    void CheckIsLowerGainUnit();
    void ResetNetDevice();
    void SonarRunThread(std::string host);
    int TempFunc(int);

    // What the C interface reads.
    int GetScannerError() const { return m_error.load(); }
    int GetResolution() const { return m_resolution.load(); }
    int GetIPSize() const { return m_plateSize.load(); }
    bool IsScannerBlockingMode() const { return m_blocking.load(); }
    std::string Identity() const;
    // Stores the patient: the first 64 bytes (NUL-terminated only when shorter), empty for
    // length 0 or below.
    void StorePatient(const char* text, int length);
    std::string Patient() const;
    int ListState() const { return m_listState.load(); }
    int WatchdogLimit() const { return m_watchdogLimit; }
    int ScanHeaderFlag() const { return m_scanHeaderFlag.load(); }
    int ScanLines() const { return m_scanLines.load(); }
    int ImageSizeIP() const { return m_imageSizeIP.load(); }
    bool IsDemo() const { return m_demo.load(); }
    int32_t TransferSize() const { return m_transferSize.load(); }
    bool IsPolling() const { return m_poll.load(); }
    // A received image is being handed over (the image run included): the transfer is complete but
    // the final image cannot be fetched yet.
    bool IsHandingOverImage() const { return m_imageHandOver.load(); }

    std::shared_ptr<TNetDevice> Net() const;
    TUSBDevice* Usb() const { return m_usb.get(); }
    TSessionDesk* Desk() const { return m_desk.get(); }
    TUIDManager* UIDs() const { return m_uids.get(); }
    TPacketRawImage& RawPacket() { return m_rawPacket; }
    // The received transfer; its first bytes that arrived (the last transfer's size).
    const unsigned char* ReceiveBuffer() const { return m_receive.get(); }

    // Waits up to ms for the object's end (or the reconnection's cancel); true when it came.
    bool WaitForStop(int ms);
    // Opens the scanner again from the main run loop (the reconnection's attempts: the USB
    // host and the timers live there).
    void ReopenOnMain();

    // TScannerLink
    void ResetParser() override;
    std::string LostHost() const override;
    ERFIDStatus RFIDReaderStatus() const override;
    void BroadcastSingle(int64_t tag, int mode, const std::string& host) override;
    void CopyPatient(char out[64]) const override;
    void PrepareGreeting(unsigned char packet[512]) override;

private:
    void controlPacket(const unsigned char* packet);
    void greetingReply(const unsigned char* record);
    void announcement(const unsigned char* record);
    void dataPacket(const unsigned char* packet, int length);
    void completeTransfer();
    void releaseTimerHold(int amount);
    bool sendRequest(int32_t kind, int32_t index);
    bool queueRequest(int32_t kind, int32_t index);
    void sendQueuedRequests();
    void dropQueuedRequests(const char* why);
    bool takeGreetingFlag();
    void startSonar(const std::string& host);
    void stopSonar();
    void setIdentity(const char* text);

    std::atomic<bool> m_demo{false};
    std::atomic<bool> m_imageHandOver{false};
    std::atomic<int32_t> m_scanCode{0};
    std::atomic<int32_t> m_transferKind{0};
    std::atomic<int32_t> m_transferSize{0};
    std::atomic<int32_t> m_received{0};
    std::atomic<int> m_progress{0};
    std::atomic<int> m_plateSize{0};
    std::atomic<int> m_resolution{1};
    std::atomic<int> m_error{0};
    std::atomic<int32_t> m_lastState{0};
    std::atomic<int64_t> m_imageTag{0};
    std::atomic<bool> m_scanNoticed{false};
    std::atomic<bool> m_parsing{false};
    std::mutex m_parseMutex;
    std::atomic<std::thread::id> m_parseThread{};
    std::atomic<EConnectionType> m_type{ctNone};
    std::atomic<EConnectionType> m_prevType{ctNone};
    std::atomic<bool> m_poll{false};
    int m_watchdogLimit = 30;
    std::atomic<bool> m_blocking{false};
    std::atomic<int> m_timerHold{0};
    std::atomic<int> m_listState{0};
    std::atomic<int> m_scanSD{0};
    std::atomic<int> m_scanPlateCode{0};
    std::atomic<int> m_scanLines{0};
    std::atomic<int> m_scanHeaderFlag{0};
    std::atomic<uint64_t> m_scanDate{0};
    std::atomic<int> m_imageSizeIP{-1};
    // Parser-local: an image announcement already started the scan; unexpected packets.
    bool m_receivedImage = false;
    int m_unexpected = 0;

    mutable std::mutex m_textMutex; // patient, image patient, identity, lost host
    char m_patient[64] = {};
    char m_imagePatient[64] = {};
    char m_identity[52] = {};
    std::string m_lostHost;

    mutable std::mutex m_netMutex;
    std::shared_ptr<TNetDevice> m_net;
    std::unique_ptr<TUSBDevice> m_usb;
    std::unique_ptr<TUIDManager> m_uids;
    std::unique_ptr<TSessionDesk> m_desk;
    std::unique_ptr<TimerObject> m_timers;

    std::unique_ptr<unsigned char[]> m_receive;
    std::unique_ptr<unsigned char[]> m_sending;
    // Requests made inside the parse of a running transfer (kind, index), oldest first.
    std::mutex m_queueMutex;
    std::vector<std::pair<int32_t, int32_t>> m_queued;
    std::atomic<bool> m_hasQueued{false};
    std::mutex m_uploadMutex; // one upload at a time in the sending buffer
    std::atomic<bool> m_uploading{false};
    TPacketRawImage m_rawPacket;

    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopping = false;
    bool m_sonarCancel = false;
    std::thread m_sonar;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // for work posted to the main thread
};

// The connection; null outside its life.
extern std::atomic<TDentalScanner*> Scanner;

// The system information record (512 bytes): the greeting is built in it, packets that arrive
// while no transfer runs are taken into it. RecvSysInfoRAM holds the last scratch information.
// Both are guarded by SysInfoMutex.
extern unsigned char SysInfoRAM[PACKET_SIZE];
extern unsigned char* const SysInfo;
extern unsigned char RecvSysInfoRAM[PACKET_SIZE];
extern std::mutex SysInfoMutex;
// A copy of the record.
void CopySysInfo(unsigned char out[PACKET_SIZE]);

// Watchdog count and its start value; the upload guard (3 to 5: arriving packets are dropped).
extern std::atomic<int> MissingCount;
extern std::atomic<int> MissingInitvalue;
extern std::atomic<int> LockMissingCount;
// Bytes of the last completed transfer in the receive buffer (its header included).
extern std::atomic<int32_t> gReceivedBytes;

extern std::atomic<bool> bLowerGainUnit;
extern std::atomic<bool> bFirstCheckCalibration;
extern std::atomic<bool> bRPMMonitoring;
extern std::atomic<bool> EndProcess;
// The calibration window is open: a received image only goes to the raw image.
extern std::atomic<bool> bBasicCalibrationWin;
// Held from the completion of an image transfer (and by the image hand-over from loading the raw
// image) to the end of the image run, while the final image is rewritten; the host's reads of
// the final image wait for it.
extern std::recursive_mutex ImageRunMutex;

// The image hand-over (OnImage): raw tag, calibration folder, the pipeline's load and run, and
// the end of the session after each image in N-to-N mode.
void ReceiveImage(TPacketRawImage* image);
void ReceiveDemoNumber(int number);
void ReceiveSonar(int32_t tag, const char* address, const unsigned char* body);
// Pixels 2 to 5 of each line come from the next line (lines of 3328 pixels).
void PullRawTag(uint16_t* pixels, int lines);
