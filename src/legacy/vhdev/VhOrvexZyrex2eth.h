#pragma once
// The current panoramic/cephalometric X-ray unit's line sensor as a legacy device session, read over
// plain TCP. The device finds its unit in "OrvexEthernetConfig.txt", and one grab thread per selection
// logs in, locks the unit, identifies chassis, sensor and user interface, keeps the link alive while
// idle, sets the sensor up for each capture and reads the capture's packet stream. The panoramic and
// cephalometric devices complete it (mode tables, head, calibration names, the packet loop).
//
// Threads: the API thread and the grab thread hand over through flags; every wait of one for the other
// also ends when the grab thread has ended. Unselect, a new grab over a running capture and the
// destructor stop the thread at once and join it (its clean close shares one short budget); a finish
// gives the unit a short grace to end its stream. A link whose reply did not come is closed at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "legacy/vhdev/VhOrvexZyrex2ethLoader.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "tcp/tcpClient.h"
#include "utils/ownedThread.h"

namespace vexil {

class CVhOrvexZyrex2eth;
class CVHHovlandMessage;

// Runs the device's grab thread; an exception that escapes it is logged FATAL and ends the thread
// with status 33.
void GrabThreadProc(CVhOrvexZyrex2eth* device);

class CVhOrvexZyrex2eth : public CVhZyrex2 {
public:
    static constexpr const char* CONFIG_FILE = "OrvexEthernetConfig.txt";
    // Rounds of the capture set-up (each with its own reconnects) before a grab request fails.
    static constexpr int INIT_ROUNDS = 3;

    CVhOrvexZyrex2eth();
    // Stops and joins the grab thread first. The thread calls the devices' overrides (the packet
    // loop, the tables): a derived device stops it in its own destructor (WaitThreadStop) already.
    ~CVhOrvexZyrex2eth() override;

    // ---- Session operations

    // Starts the grab thread and waits until it is connected and idle (1) or has ended (its result).
    short selectDev() override;
    // Stops streaming and the thread, which closes the device; 1.
    short unselectDev() override;
    // Hands a grab request to the thread and waits until it has been taken (or the thread ended).
    short initGrabbing(session::GrabType type, bool flag) override;
    // The thread's status (14 reported as 1) and progress.
    short getDeviceStatus(short* progress) override;
    // The image of a capture that did not end whole is never handed out: 24 after a failed or cut
    // capture (and while its status shows the failure), until the next grab.
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short saveImage(const char* path, short* status, short format) override;
    short inquireImage(int mode, int prog, int enableCalibration, int& width, int& height, int& pixelSizeV,
                       int& pixelSizeH, int& bits, int& scanDir) override;
    short getReadyRequest(short* request) override;
    short setS(int tag, const wchar_t* text, int length) override;
    // The unit's texts: 1, 35 when 2 x (length + 1) exceeds size, 36 for an empty or unknown text.
    short getS(int tag, wchar_t* text, int size) override;
    short patientSelected(short selected) override;
    short programSensor(long a, long b, long c, long d, unsigned char e) override;
    // Selects the mode, sizes it and loads the calibration file: 1, 25 (only the family's generic
    // file), 14 (none) or 19 (no such mode).
    short ConfigureCalibration(short mode, short calibration) override;

    // ---- Configuration

    int set_clientname();
    // This workstation's line of the configuration file into m_url.
    bool load_map(const std::string& path);
    bool load_config();
    // Binning and CCD geometry of the selected mode (the devices set the CCD count first).
    virtual void calc_sizes();
    // The mode code the host asked for, unless the configuration overrides it.
    int selectResolutionMode(int appMode);
    // The configuration's resolution override: 0 none, 1 normal, 2 enhanced, 3 high.
    virtual int getOverriddenResolutionMode() const;
    // The sensor set-up before a capture; 1, 2 (a command failed) or 30 ("init" failed).
    short initcamera();
    short set_param(short* values);
    bool image_unfinished() const;
    // The patient command the session factory hands over; sent before each capture.
    void setPatiCommand(const std::string& command) { m_patiCommand = command; }

    // ---- Grab thread

    // Connects (on the grab thread): 1, or the link's result.
    virtual short Threadselect();
    // Prepares one capture (on the grab thread): 1, 14, 25, 22, or the failed set-up's code.
    virtual short ThreadInitGrabbing(short grabKind);
    // Description and mode table for the connected sensor.
    virtual void InitializeTables() = 0;
    // One pass of the capture's packet stream: 7, 8, 1 (tail, abort or stream ended), 33 (the link
    // failed: the image is not finished), 6 (the stream does not fit the buffers) or an error packet's
    // code.
    virtual short ThreadGetDeviceStatus(std::atomic<short>* progress);
    // The grab thread of a layer-stack unit, in place of the packet stream.
    virtual void hovlandGrabThread();
    // The layer-stack capture's set-up: the channel to the reconstruction computer (the second
    // endpoint of the configuration line) and its first messages; 1, 2, 31, 32 or 22.
    virtual short ThreadInitHovland(int grabKind);
    // Sensor off and link closed (the clean close of a stopped thread shares one short budget).
    void ThreadCloseDevice();
    void GrabThread();
    // The image buffers of the selected mode: 1, or 22.
    short allocateBuffers();
    // Asks the receiving thread to stop the stream and waits until it has left it (or ended); 0. The
    // thread gives the unit a short grace to end its stream; should it not have left it a little later,
    // the thread is stopped.
    short StopThreadGrab();
    // Asks the thread to end and joins it; 1.
    short WaitThreadStop();
    // The status a pass result gives, by the partial calibrations done and the program.
    short completionStatus(short s) const;

    CVhOrvexZyrex2ethLoader& link() { return m_link; }

    // ---- Layer-stack channel (VhOrvexZyrex2ethHovland.cpp)

    // Ends the layer session: the grab thread is asked to stop; cancel (unless complete) and exit
    // go to the reconstruction computer. 1.
    short hovlandDone() override;
    // Requests a layer and waits for it: 1, 39 outside [min, max], 24 on time-out or a lost link.
    short hovlandLayer(int layer) override;
    short hovlandMinMaxLayers(int& min, int& max) override;
    short hovlandGetAFStatus(int& status) override;
    // The automatic layer: 1, 43 when there is none, 24 on time-out or a lost link.
    short hovlandGetAFImage() override;
    short hovlandGetTopographyInfo(int& width, int& height) override;
    short hovlandGetTopography(double* buffer, int width, int height) override;
    // One slice of a layer-stack capture with several slices (else the whole image, count 1): 1, 3,
    // 39 (index beyond the slices, bad format), 24 (no image, or a slice outside it), 22, or 4 with
    // the system error in error.
    short saveImageSlice(const char* path, int type, int index, int& count, int& error) override;
    // The image of slice 0 prepared for the slice saves: 1, or 24 without any column.
    short zeroIndexPreProcessing();

    // One poll of the channel (grab thread): a waiting message is read and handled; the status, or
    // 33 once the channel is lost or refused a message.
    virtual short ThreadMessageCheck();
    short sendHovlandInitMessage();
    // Handles one received message.
    void execute(std::unique_ptr<CVHHovlandMessage> msg);
    // The unit's packets relayed as metadata.
    void parseHovlandMetadata(const uint8_t* data, int size);
    // The device status from the channel's status values and the layers received.
    short checkStatus();
    // Data waits on the channel (at most 1 s, ended early by a stop request).
    bool DataWaiting();
    // One image column from the frames ending at frame (a diagonal through w frames).
    void addColToImage(int frame, int w, int h);
    // Mean of frames 0 to 99.
    void calcdarkFrame(int w, int h);
    // The largest message the channel accepts for the selected mode: 8, parameter headers and
    // 4 bytes a pixel.
    long long maxHovlandMessage() const;
    // Frames a capture may store.
    static constexpr int MAX_FRAMES = 4000;

    // ---- Packet stream (grab thread)

    // Largest packet whose payload is read into the buffer; longer ones are read and dropped.
    static constexpr int MAX_PACKET = 1999;
    static constexpr int PAYLOAD_BUFFER = 65000;
    static constexpr int PREVIEW_W = 320;
    static constexpr int PREVIEW_H = 171;
    static constexpr int PREVIEW_BUFFER = 56320;
    // Handles one packet of total length len: -1 to go on with the next, else the pass's result.
    short handlePacket(int type, const uint8_t* payload, int len);
    // The zoom of a preview image: the unit's when it gives one, else from the image and the columns.
    int previewZoom(int given) const;
    // Renders, compresses and sends a preview image (packet 36); false when nothing was sent.
    bool sendPreviewImage(short xOffset, short yOffset, int zoom);
    // The compressed preview as chunk messages of at most 250 bytes, batched in sends of 1250, then
    // the end message.
    bool sendPreviewChunks(const uint8_t* data, std::size_t size);

    // ---- Image assembly

    // Writes sensor column index (0 = first) into the raw image from the right, bottom-up.
    void push_column_to_image(const unsigned short* column, int index, int* progress);
    // Copies the band [xSrc, xSrc + w) of every row into the resized copy from xTgt on; false (and
    // nothing copied) for a band outside the image.
    bool copy_to_tmp_with_new_size(int xSrc, int xTgt, int w);
    // The slices into their display order; the raw image stays as it is on any inconsistency.
    void reorder_slices();
    // The orientation letters of the program on the calibrated raw image.
    void Burning(int from, int to, int c);
    // 8-bit preview of the output image turned by 180 degrees: 1, or 22.
    short GetImagePrev(uint8_t* out, short bits, short zoom, short x0, short y0, short w, short h, bool live);
    short finishGrabbing() override;
    // Calibration of raw columns [from, to) during the scan: the calibration mode for modes 0 and 2,
    // else 0. The pan device adds its display processing.
    using CVhZyrex2::PartialCalibrate;
    virtual int PartialCalibrate(int from, int to);

protected:
    // One capture's values from the unit (packets), reset at each set-up; -32767: not given.
    struct UnitExposure {
        int32_t currentSlice = 0;
        int32_t jawSize = -32767;
        int32_t jawGeometry = -32767;
        int32_t tmjAngleLeft = -32767;
        int32_t tmjAngleRight = -32767;
        int32_t tmjPosLeft = -32767;
        int32_t tmjPosRight = -32767;
        int32_t layerPos = -32767;
        double kVs[4] = {0, 0, 0, 0};
        double mAs[4] = {0, 0, 0, 0};
        int32_t expTimesMs[4] = {0, 0, 0, 0};
        double dap = -1.0;
        // What the handshake found, copied at every selection and grab.
        int32_t chassisType = -32767;
        int32_t chassisRevision = -32767;
        int32_t hovlandUnit = -32767;
        int32_t sensor3dType = -32767;
        bool newGui = false;
    };

    // ---- Parameters shared by the heads
    int sliceCount() const;
    // Exposure time in ms: the slice programs sum their first slices, the others take packet 31's.
    int exposureTimeMs() const;
    // The common numeric ids without side effects; 1 or 36.
    short baseValue(int tag, double* value);
    // baseValue, clearing the first-read mark on success.
    short baseGetD(int tag, double* value);
    // The common texts; false for an unknown id or an empty text (110 is never empty).
    bool baseText(int tag, std::wstring& text) const;
    // The common records of a single id, or of the block read (tag 0).
    short baseGetParams(long tag, ParamSink& sink);
    short runGetParams(long tag, VexilParam* records, char* strings, long recordBytes, long stringBytes, long* count,
                       bool ceph);
    // The panoramic ids; forGetD selects getD's units and TMJ offsets.
    short panValue(int tag, double* value, bool forGetD);
    short panGetParams(long tag, ParamSink& sink);
    short cephValue(int tag, double* value);
    short cephGetParams(long tag, ParamSink& sink);
    // One setter id (viaSetD: also the ids only setD knows); 1, 39 or 37.
    short setOne(int tag, double value, bool viaSetD, bool ceph);
    short runSetD(int tag, double value, bool ceph);
    short runSetParams(VexilParam* records, long count, bool ceph);
    short runGetSetParams(short type, short* block, bool ceph);

    // ---- Layer-stack channel
    // Sends one message (logged "<what> Message len: %d"); false on failure.
    bool sendHovland(CVHHovlandMessage& msg, const char* what);
    // The cancel (unless the capture completed) and exit messages.
    void sendHovlandCancelExit(bool exitToo);
    void closeHovlandChannel();
    // Sends the request and waits for the whole layer; then the output image.
    short requestLayer(CVHHovlandMessage& request, const char* what, int layer);
    // The channel failed: closed, status 33.
    short hovlandLinkLost(const char* why);
    // ARG_IMG_DATA of MSG_FINAL_IMG_DATA: a whole layer (right-aligned into the raw image) or
    // preview columns of 32-bit values.
    void finalImageData(const uint8_t* data, long long bytes, bool wholeLayer, int width, int height);
    // One relayed packet; its payload of p bytes is followed by zero padding.
    void metadataPacket(int type, const uint8_t* payload, int p);

    // Waits ms on the grab thread; false when a stop was requested.
    bool pause(int ms);
    bool stopRequested() const { return m_threadStopRequest.load(); }
    // Asks the thread to stop, joins it and clears the request for the API thread's own link work.
    void stopCapture();
    // The thread has set its flag, or there is none.
    bool threadEnded() const { return m_threadStopped.load(); }
    // Sets a flag and wakes every waiter.
    template <typename T, typename V>
    void publish(std::atomic<T>& flag, V value)
    {
        {
            std::lock_guard<std::mutex> lock(m_flagMutex);
            flag = static_cast<T>(value);
        }
        m_flagCv.notify_all();
    }
    // Waits on the API thread until pred holds or the thread has ended.
    template <typename Pred>
    void waitForThread(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_flagMutex);
        m_flagCv.wait(lock, [&] { return pred() || m_threadStopped.load(); });
    }
    // The same for at most ms; pred's last value.
    template <typename Pred>
    bool waitForThreadFor(Pred pred, int ms)
    {
        std::unique_lock<std::mutex> lock(m_flagMutex);
        m_flagCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred() || m_threadStopped.load(); });
        return pred();
    }
    // Capture values and counters to their start.
    void resetCaptureValues();
    // The link's handshake results into the device and its exposure values.
    void takeLinkSnapshot();
    // Stream stopped, or the link closed and opened afresh: 1, or the connect result.
    short bringLinkToCommandMode();

    // ---- A unit that stops answering
    // A command whose reply did not come (or broke the protocol) leaves a dead link: it is closed at
    // once. SendCommand with waitMs; false when it failed.
    bool unitCommand(const char* command, int waitMs);
    // A goodbye from the API thread ("dpwr <head> 0" after a capture): at most GOODBYE_MS.
    bool goodbyeCommand(const char* command);
    // The stop message, sent once per capture; the unit then has STOP_GRACE_MS to end its stream.
    void sendStreamStop();
    // The stop's grace ran out: every wait on the link ends.
    bool stopGraceOver() const;
    // The unit did not end its stream when told to: the link is closed at once; the capture's result.
    short abandonStream();
    // The result of a stream that ended early (an abort, a stop): 1 when the image was already
    // complete or none had begun, else 6.
    short streamEndResult() const;
    // The status of a capture that failed (anything but 1, 7, 8, 14).
    static bool failedStatus(short s);
    // Whole goodbye after a stop request and after a failed command.
    static constexpr int GOODBYE_MS = 1000;
    // How long a unit told to stop may go on streaming.
    static constexpr int STOP_GRACE_MS = 500;

    // ---- Configuration
    std::string m_configFile;
    std::string m_url;
    std::string m_clientName;
    std::string m_computerName;
    std::string m_patiCommand;
    int32_t m_setKv;
    int32_t m_setMa;
    int32_t m_exposureValuesSet;
    int32_t m_setNoex;
    int32_t m_doffOverride;

    // ---- Runtime
    CVhOrvexZyrex2ethLoader m_link;
    std::unique_ptr<utils::OwnedThread> m_grabThread;
    std::atomic<bool> m_threadReady;
    std::atomic<bool> m_threadStopRequest;
    std::atomic<bool> m_threadStopped;
    std::atomic<bool> m_grabRequest;
    std::atomic<bool> m_stopReceiveRequest;
    std::atomic<bool> m_receiving;
    std::atomic<int32_t> m_grabKind;
    std::atomic<short> m_progress;
    std::atomic<short> m_deviceStatus;
    std::atomic<short> m_initResult;
    std::atomic<short> m_selectResult;
    std::atomic<int32_t> m_lastStatus;
    long long m_lastActivityMs;
    long long m_lastBurstMs;
    int32_t m_sliceDataPending;
    int32_t m_bytesReceived;
    std::atomic<int32_t> m_initBusy;
    std::atomic<int32_t> m_initDone;
    int32_t m_previewMode;
    float m_previewMin;
    float m_previewMax;
    int32_t m_previewColumnsIn;
    int32_t m_previewColumnsSent;
    int32_t m_previewFirst;
    int32_t m_previewWidth;
    std::vector<int16_t> m_columnBuffer;
    std::vector<int32_t> m_badLines;
    int32_t m_sensorNumber;
    int32_t m_serialNumber;
    // Last column a partial calibration reached; the transtomography flag of the capture's program.
    int32_t m_lastPartialColumn;
    int32_t m_transtomography;
    // The stop message went out in this capture (it is sent once).
    bool m_streamStopSent;
    // When a packet of the capture last arrived.
    long long m_lastDataMs = 0;
    // The end of the stop's grace (0: none), and the end of a goodbye from the API thread (0: none).
    std::atomic<long long> m_stopGraceEndMs{0};
    std::atomic<long long> m_goodbyeEndMs{0};
    // The capture failed or was cut: its image is not handed out.
    std::atomic<bool> m_imageRefused{false};
    UnitExposure m_exposure;
    UnitExposure m_linkSnapshot;
    // ---- Packet stream
    std::vector<uint8_t> m_payload;
    // Ceph head (second sensitivity pair), "ShowAll" of the ceph section, layer-stack channel mode.
    int32_t m_cephDevice;
    bool m_cephShowAll;
    int32_t m_layerMode;
    // Layers the reconstruction computer is asked for (1 to 100) and their distance (0 to 10).
    int32_t m_layerCount;
    double m_layerDistance;
    // ---- Layer-stack channel state
    tcp::TcpClient m_afClient;
    std::mutex m_afSendMutex;
    int32_t m_unitStatus;
    int32_t m_sensorStatus;
    int32_t m_recoStatus;
    int32_t m_loggedStatus[3];
    std::atomic<int32_t> m_minLayer;
    std::atomic<int32_t> m_maxLayer;
    std::atomic<int32_t> m_layerPending;
    int32_t m_lastDepthIdx;
    std::atomic<int32_t> m_layersReceived;
    std::atomic<int32_t> m_recoDone;
    std::atomic<int32_t> m_afStatus;
    std::atomic<int32_t> m_autoLayerConfigured;
    // The channel was lost or refused a message in this capture.
    std::atomic<bool> m_afLinkLost;
    int32_t m_sliceCount;
    int32_t m_sliceStart[4];
    int32_t m_sliceEnd[4];
    int32_t m_sliceImageWidth;
    int32_t m_sliceImageHeight;
    std::vector<std::vector<uint16_t>> m_frames;
    std::vector<uint16_t> m_darkFrame;
    // column[1] of the previous older-generation column (slice boundaries).
    int32_t m_prevColumnWord;
    int32_t m_cephFilmSize;
    // Right edge of the ceph exposure window (columns at the binning).
    int32_t m_x_stop;
    int32_t m_ccdType;
    int32_t m_eqExposure;
    uint32_t m_unitId;
    // The live window went out in this slice; a capture's stream ended in failure.
    bool m_liveWindowSent;
    // When this capture's stop message went out (0: not yet).
    long long m_stopSentMs;
    // Slice-end calibration: E end of exposure, C start of calibration, V preview request, T two seconds.
    void sliceEndCalibration(char trigger);
    // End of exposure (packet 42) once the live preview has stopped: the stream image where there is
    // one, then the calibration (z4: its own, once per capture).
    void exposureFinished();
    // Older generations: the stream image under the images directory ([ZYREX3] SaveStreamImage).
    void saveStreamImage();
    // z4: the decoder's ring saved as "stream" (with SaveStreamImage), its failed columns and error
    // counts logged.
    void z4StreamChecks();
    void z4ExposureFinished();
    // The autofocus of a preview image: the layer in mm (0 on failure).
    int autofocusLayer();
    void sendLivePreview();
    bool sendMessage(const uint8_t* bytes, std::size_t n);
    // One burst's pixels (big-endian words); -1 to go on, else the pass's result. Virtual so that the
    // framing can be measured without decoding.
    virtual short decodeBurst(const uint8_t* data, int pixels);
    // Older generations: the whole groups of one pixel per CCD at the start of data (the column at
    // position a, stream position j) that do not complete the column; the pixels taken.
    int olderGroups(const uint8_t* data, int pixels, unsigned short* column, int& a, int& j);
    // The stream's column geometry fits the buffers (older generations).
    bool columnGeometryOk() const;
    // The ceph exposure window of packet 28.
    void cephSizes(int xs, int xe, int ys, int ye);
    // Per-slice fill of packets 29 to 31.
    void fillSliceValues(int kind, double value);

    // Older generations with [ZYREX3] SaveStreamImage: one sensor column per row.
    imgt::ImageT2<unsigned short> m_streamImage;

    // ---- Column blocks
    // While the packet loop runs, finished columns wait in a block (each in row order) and go into
    // the raw image and the preview together, row by row, instead of one strided column at a time.
    // The block is written before anything else reads the images: a packet other than image data,
    // the end of each pass, the electronic offsets. Every write and preview copy is the one the
    // column would have had on its own, in the same order.
    static constexpr int COLUMN_BLOCK = 64;
    class ColumnBlocks;
    // Room for the next column of raw image column x (preview column previewX), the block written
    // first when full or when x does not follow it; null when columns are not blocked now.
    unsigned short* blockSlot(int x, int previewX);
    // The column written into the last slot is in the block (after its counter step).
    void commitBlockColumn();
    // The waiting columns into the raw image, then their previews.
    void flushColumns();
    // Status word of CCD 0 of raw column x, waiting or written (z4).
    unsigned short rawStatus(int x) const;
    // An older sensor's column in row order with its bands rewritten; the last CCD's status word.
    int olderColumn(unsigned short* v, const unsigned short* column) const;
    bool m_blockColumns = false;
    int m_blockCount = 0;
    int m_blockX[COLUMN_BLOCK] = {};
    int m_blockPreviewX[COLUMN_BLOCK] = {};
    long long m_blockCounter[COLUMN_BLOCK] = {};
    std::vector<unsigned short> m_columnBlock;

private:
    friend void GrabThreadProc(CVhOrvexZyrex2eth* device);
    // The link's waits end on this: the stop request, or during the clean close after a stop the
    // end of its budget.
    bool linkCancelled() const;
    // The idle state until a grab request (true), or a stop or a failed keep-alive (false).
    bool idle();
    // The receiving state of one capture; false when a stop ended it.
    bool receive();

    std::mutex m_flagMutex;
    std::condition_variable m_flagCv;
    std::atomic<long long> m_closeDeadlineMs;
};

} // namespace vexil
