#pragma once
// The compact panoramic unit as a legacy device session. The unit carries its own line sensor (third or
// fourth generation) and speaks a line protocol of its own over TCP: commands end in CR LF and each
// reply ends in "ok." (success) or "error." (failure). The raw columns of an image arrive on a second
// connection, which the unit closes at the end of the image; the metadata of the exposure is fetched
// with "metadata" on the first status poll after that.
//
// Threads: one grab thread per selection connects, reserves the unit, starts each grab and reads the
// column stream; the API thread polls the unit's status, finishes and uploads files. Every wait of
// either side also ends when a stop is requested or the link closes; unselect, a reselection and the
// destructor stop the thread and join it.
//
// A unit that stops answering never holds the host: a reply that does not come within the reply limit,
// or bytes that are no reply, close the command link at once (no goodbye follows on it; the next grab
// or selection connects afresh). A status poll waits for its reply only a short slice and takes the
// rest of it on later polls, so each poll returns at once while the reply limit still runs. The
// goodbye ("unlock", "exit") of a stop gets one budget in all.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "legacy/vhdev/VhWenda2ethLoader.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "utils/ownedThread.h"

namespace vexil {

// The link object of the device family; the driver owns one but does its I/O itself.
class CVhKestraZyrex3Loader : public CVhWenda2ethLoader {
public:
    CVhKestraZyrex3Loader() = default;
    ~CVhKestraZyrex3Loader() override = default;

private:
    std::string m_name;
};

// Parses the number after "key" and one separator: -1 when the text is too short for it.
int parseInt(const char* text, const char* key);

class CVhKestraZyrex3Pan : public CVhZyrex2 {
public:
    static constexpr const char* CONFIG_FILE = "KestraEthernetConfig.txt";
    static constexpr int DEFAULT_IMAGE_PORT = 5006;
    static constexpr int AUTOFOCUS_PORT = 5008;
    static constexpr int METADATA_BYTES = 10000;
    static constexpr int CAL_BLOCK = 100000;
    // Longest column the stream accepts, and the columns received in one block.
    static constexpr int MAX_COLUMN = 10008;
    static constexpr int BLOCK_COLUMNS = 256;
    static constexpr uint8_t ZYREX4 = 10;
    static constexpr uint8_t ZYREX3 = 11;

    CVhKestraZyrex3Pan();
    ~CVhKestraZyrex3Pan() override;

    // ---- Session operations

    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short selectDev() override;
    short unselectDev() override;
    short patientSelected(short selected) override;
    short initGrabbing(session::GrabType type, bool flag) override;
    short getDeviceStatus(short* progress) override;
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short finishGrabbing() override;
    short saveImage(const char* path, short* status, short format) override;
    const char* reprcFileTag() const override { return "PAN"; }
    short getParams(long request, VexilParam* records, char* strings, long maxRecords, long maxStrings,
                    long* count) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table30) override;
    short getReadyRequest(short* request) override;
    short programSensor(long a, long b, long c, long d, unsigned char e) override;
    short ConfigureCalibration(short mode, short calibration) override;
    short remove_borders_from_image(short* width, short* height) override;
    void calibrate() override;
    void dumpEEPROMBadRows() override;
    void addEEPROMBadRows() override;

    // ---- Configuration and link

    int set_clientname();
    bool load_config();
    virtual bool ParseUrl(const char* url);
    // kind 0 command socket (with the handshake), 1 image data, 2 calibration file.
    short ConnectToKestra(int kind, int port);
    short DeviceOK();
    // Unanswered: an "error." reply twice, or no reply (the link is then closed). Waiting: the slice of a
    // status poll ended before the reply; the same command and buffer go on collecting it.
    enum class Exchange { NoLink, NotSent, Answered, Unanswered, Waiting };
    // The command, and its one-line reply into buf; logged as "Send <kind>: <command><end>".
    Exchange exchangeCommand(const char* cmd, const char* kind, const char* end, char* buf, int size);
    // The same, but waiting for the reply only until untilMs (0: the reply limit).
    Exchange exchangeStep(const char* cmd, const char* kind, const char* end, char* buf, int size, long long untilMs);
    // The log of a command of that kind that failed.
    void noteUnanswered(Exchange e, const char* kind);
    bool sendPlainCommand(const char* cmd);
    bool sendIntRespCmd(const char* cmd, int* value);
    bool sendSingleStringRespCmd(const char* cmd, char* buf, int size);
    bool sendDoubleRespCmd(const char* cmd, int* value);
    bool readResponse(char* buf, int size, bool logAll);
    // How a reply ended: "ok.", "error.", not (yet) by untilMs or a stop, or never (closed, failed, or
    // longer than the buffer). got counts the bytes already in buf.
    enum class ReplyEnd { Ok, Error, Waiting, Failed };
    ReplyEnd collectReply(char* buf, int size, int& got, long long untilMs, bool logAll);
    void setLastCmd(const char* cmd);
    // Readable or in error within waitMs (0: a poll): above 0, 0 none, negative a failed wait.
    int DataWaiting(int socket, int waitMs = 0);
    short sendCalFile(int id, const char* path, int len, bool reselect);
    bool send_autofokus_layer(int kind, int port, const char* data, int len);

    // ---- Grab thread and geometry

    virtual short Threadselect();
    virtual short ThreadInitGrabbing(short calibMode);
    short ThreadGetDeviceStatus(std::atomic<short>* progress);
    // Places the count complete columns at the front of the column buffer; false when the stream
    // must end (more columns than the sensor has).
    bool placeColumns(int count, std::atomic<short>* progress);
    void GrabThread();
    void ThreadCloseDevice();
    short pollDevice();
    // The capture's failure code as the host sees it (status and finish), 0 while none.
    short captureFailure() const;
    // The grab thread reads the column stream of a running capture.
    bool streamRunning() const;
    // After a lost command link, waits until untilMs for the stream to take in what came before the
    // loss and end.
    void awaitLossTaken(long long untilMs);
    virtual void calc_sizes();
    virtual void InitializeTables();
    short remove_borders_from_image_zyrex3(short* width, short* height);
    short remove_borders_from_image_zyrex4(short* width, short* height);
    void findStartAndEndOfRatiationX(int* x1, int* x2);
    bool copy_to_tmp_with_new_size(int x, int dst, int w);

    // ---- Metadata

    void parseMetadata(char* text);
    int Z4_parseBeginEnd(const char* key, const char* name, const char* value);

    bool isZ4() const { return m_FPGAVersion == ZYREX4; }
    int unitRawHeight() const { return m_unitRawHeight; }
    int port() const { return m_port; }
    int imagePort() const { return m_imagePort; }
    int cmdSocket() const { return m_cmdSocket.load(); }
    const std::string& url() const { return m_url; }
    void setUrl(const std::string& url) { m_url = url; }

protected:
    // Resets the per-exposure metadata (grab start) or everything (construction).
    void resetMetadata(bool all);
    // Mode index and binning from the unit's raw height, as at grab start.
    void modeFromRawHeight();
    // Waits ms on the grab thread; false when a stop was requested.
    bool pause(int ms);
    bool stopRequested() const { return m_stopThread.load() || m_stopGrab.load(); }
    template <typename T, typename V>
    void publish(std::atomic<T>& flag, V value)
    {
        {
            std::lock_guard<std::mutex> lock(m_flagMutex);
            flag = static_cast<T>(value);
        }
        m_flagCv.notify_all();
    }
    template <typename Pred>
    void waitForThread(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_flagMutex);
        m_flagCv.wait(lock, [&] { return pred() || m_stopped.load(); });
    }
    // Asks the thread to end, joins it, clears the requests.
    void stopCapture();
    void closeSockets();
    void closeDataSocket();
    int connectSocket(int kind, int port, bool forLayer);
    // The cut of a reply wait: a stop request on the grab thread, or the close budget after it.
    bool waitCancelled() const;
    // Ends the command link without a word: its replies can no longer be told apart.
    void closeCommandLink(const char* why);
    // Waits for the reply of a status poll's command still on its way (within its reply limit, or the
    // close budget of a stop) so that the next command's reply is its own; without it the link closes.
    void settlePending();
    // The goodbye on a live link ("unlock", then "exit") within the close budget, then both sockets
    // closed; 2 when "unlock" failed.
    short sayGoodbye(bool fromThread);

    // ---- Link
    std::string m_configFile;
    std::string m_url;
    std::string m_clientName;
    std::string m_computerName;
    std::string m_host;
    int32_t m_port;
    std::atomic<int> m_cmdSocket;
    std::atomic<int> m_dataSocket;
    int32_t m_imagePort;
    std::string m_lastCmd;
    int32_t m_lastCmdRepeat;
    std::string m_lastResponse;
    // The command whose reply a status poll left on its way.
    struct PendingReply {
        std::string cmd;
        const char* kind = "";
        const char* end = "";
        long long deadlineMs = 0;
        int got = 0;
        int attempt = 0;
        bool logThis = false;
        bool active = false;
    };
    PendingReply m_pending;
    std::vector<char> m_pollReply;
    long long m_pollUntilMs;
    int32_t m_logPrintMaxCount;
    int32_t m_closed;
    CVhKestraZyrex3Loader m_loader;

    // ---- Grab thread
    std::unique_ptr<utils::OwnedThread> m_thread;
    std::mutex m_flagMutex;
    std::condition_variable m_flagCv;
    std::mutex m_statusMutex;
    std::mutex m_pollMutex;
    std::atomic<short> m_progress;
    std::atomic<short> m_status;
    std::atomic<short> m_initResult;
    std::atomic<short> m_selectResult;
    std::atomic<bool> m_stopThread;
    std::atomic<bool> m_stopped;
    std::atomic<bool> m_ready;
    std::atomic<int32_t> m_grabKind;
    std::atomic<bool> m_startGrab;
    std::atomic<bool> m_stopGrab;
    std::atomic<bool> m_grabbing;
    std::atomic<long long> m_closeDeadlineMs;
    // Set on the grab thread: its waits are cut by a stop request.
    static thread_local bool t_onGrabThread;
    // Set during a goodbye: its waits end there.
    static thread_local long long t_goodbyeUntilMs;

    // ---- Image stream
    std::atomic<int32_t> m_devStatus;
    std::vector<unsigned short> m_columnBuf;
    int32_t m_columnBytes;
    std::atomic<long long> data_received;
    imgt::ImageT2<unsigned short> m_streamImage;
    bool m_saveStream;
    std::vector<int32_t> m_eepromBadRows;

    // ---- Poll state
    int32_t m_reconnectWait;
    int32_t m_reconnectResult;
    int32_t m_pollState;
    long long m_disconnectTime;
    std::atomic<bool> m_disconnectedDetected;
    int32_t m_isReady;
    int32_t m_metadataGot;
    // The metadata exchange: 0 "metadata", 1 "image_stored", 2 "status 5".
    int32_t m_metaStep;
    // Set when the capture failed in a way the thread's status does not show; no image is handed out
    // once a capture failed or was cut short.
    std::atomic<short> m_captureFailure;
    std::atomic<bool> m_noImage;
    int32_t m_unitStatus;
    bool m_logTraceGrabPolling;
    int32_t m_unitRawHeight;
    int32_t m_adOffset;
    int32_t m_set100, m_set101;
    int32_t m_noXrayOff;
    bool m_noXrayOffSet;
    int32_t m_set50014, m_set50016, m_set50017;

    // ---- Metadata
    int32_t m_unitProgram;
    int32_t m_sliceExpTime[4];
    int32_t m_sliceJawSide[4];
    int32_t m_sliceTmjLeftAngle[4], m_sliceTmjRightAngle[4], m_sliceTmjLeftPos[4], m_sliceTmjRightPos[4];
    int32_t m_sliceCrossTarget[4];
    float m_sliceLayer[4];
    int32_t m_jawSize;
    int32_t m_jawGeom;
    int32_t m_tmjLeftAngle, m_tmjRightAngle, m_tmjLeftPos, m_tmjRightPos;
    int32_t m_layerMm;
    int32_t m_sinusPos;
    char m_deviceSn[20];
    char m_tubeSn[20];
    std::wstring m_progMainName;
    std::wstring m_progSubName;
    char m_burnLetters[4][3];
    int32_t m_iconX[4], m_iconY[4];
    int32_t m_collimatorType;
};

class CVhKestraZyrex3PanFactory : public VhDeviceFactory {
public:
    void init() override {}
    void prepareInquire() override {}
    void inquireDevices(bool demoAllowed) override;
    int devTypeId() const override { return 16; }
};

// The 8-bit preview of a fourth-generation image: 1; throws std::logic_error for an empty table.
int getPreview_Z4(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned char>& dst, bool halfGamma,
                  int bits, int step, bool flag);

} // namespace vexil
