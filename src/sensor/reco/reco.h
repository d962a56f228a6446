#pragma once
// The library's side of the link to the reconstruction PC of the multi-layer panoramic unit: one TCP
// connection, the receive thread that cuts and handles the PC's messages, the stack of received layers
// with their states, the preview assembled during the scan, the pool that preprocesses each received
// layer, the exposure-quality value of the centre layer and the link state the PC reports.
//
// A live capture: construct with the address, setPatientId, setImagingConfig, setOrvexLogListener,
// connect, init; poll the getters while the receive thread configures and fills the stack; cancel on
// request; disconnect. Demo and reprocessing construct without an address and call initFromFile.
//
// Threads: the caller's (link operations and getters), the receive thread, the layer workers and one
// exposure-quality thread. data, stackStatus, preview and the receive thread's run state are each a
// guarded value; the receive thread holds the upgradeable lock of stackStatus from choosing a layer to
// requesting the next and reads through it. Sends of the two threads are serialised. The stack itself
// is handed over by the layer states: the receive thread writes a layer until LOADED, a worker while
// PRC, everyone reads it once DONE or FAILED.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/ranget.h"
#include "sensor/reco/piecewisePreview.h"
#include "sensor/reco/recoMsg.h"
#include "sensor/reco/stackPrcStatus.h"
#include "sensor/reco/studyWorkerGroup.h"
#include "sensor/study.h"
#include "tcp/tcpClient.h"
#include "utils/guarded.h"
#include "utils/ownedThread.h"
#include "utils/time.h"
#include "xray/orvex/imagingConfig.h"

namespace rwini {
template <typename T>
class IniTyped;
}

namespace vexil {
class LogListener;
}

namespace vexil::preprc {
class XqvWorker;
}

namespace vexil::sensor::reco {

// Largest body (bytes after the 8-byte header) the link downloads: two 2500 x 1274 layers of 16 bits.
constexpr int kMaxMsgBodyBytes = 12740000;
// Height limit of the preview: taller segments are cropped.
constexpr int kMaxPreviewHeight = 4096;
// Size of the preview sized by init.
constexpr int kPreviewWidth = 2500;
constexpr int kPreviewHeight = 1274;

class Reco {
public:
    // The link state the reconstruction PC reports (and a stored session restores).
    struct Data {
        bool isInited = false;
        bool isMultiLayer = false;
        bool isAngleMode = false;
        bool isAlReqEnabled = false; // the session asked for the auto layer
        bool isAlConfigured = false; // the PC has the auto layer configured
        bool isAutofocus = false;    // the next image is an autofocus image
        RecopcStatus recopcStatus = -1;
        int orvexStatus = -1;
        int sensorStatus = -1;
        int orvexErr = 0; // -10: angle mode met a single-layer configuration
        bool isNotCalibrated = false;
        // The receive thread ended without being asked to: the PC closed the link, or its bytes broke
        // the protocol and the link was closed.
        bool isLinkLost = false;
        // The link was lost because the PC sent nothing at all for the silence bound while a layer or
        // its answer to the set-up was awaited.
        bool isLinkTimedOut = false;
        std::string swReco;
        double depthDist = 0.0;
        std::string swHovland;
        std::string snHovland;
        std::string swOrvex;
        xray::orvex::ImagingConfig imagingConfig;
        std::string orvexMeta; // the unit's binary metadata as the PC relayed it
    };

    // A view on a received image message.
    class ParsedImageMsg {
    public:
        explicit ParsedImageMsg(RecoMsg& msg) : msg(msg) {}

        utils::ParsedArg<char*> getImgData() const;
        // Takes the pixels out of the message (free with delete[]); null when absent.
        char* extractImgData();
        utils::ParsedArg<double> getScalingFactor() const;
        utils::ParsedArg<int> getInt(msg::ArgId id, std::size_t n = 0) const;
        // Data length / width / height (integer divisions); 0 when a side is not positive.
        long long getImgPixelBits() const;
        // ARG_DEPTH_IDX when set and non-zero or without ARG_ANGLE_IDX, else ARG_ANGLE_IDX. VhException
        // "No depth/angle idx set." without either.
        int getLayer0idx() const;
        // Up to four slice ranges, checked against the image width.
        std::vector<imgt::RangeT<int>> getRanges() const;
        const RecoMsg& message() const { return msg; }

    private:
        RecoMsg& msg;
    };

    // The values of MSG_STATUS; one out of its range counts as absent (WARN).
    struct RecoStatus {
        utils::ParsedArg<int> recoStatus;
        utils::ParsedArg<int> orvexStatus;
        utils::ParsedArg<int> sensorStatus;
        utils::ParsedArg<int> numFrameTransf;
        utils::ParsedArg<int> uid;

        static RecoStatus parse(const RecoMsg& msg);
    };

    // The one thread that reads what the PC sends.
    class RecvWorker {
    public:
        struct RunState {
            bool running = false;
            bool stopRequested = false;
        };

        RecvWorker();
        ~RecvWorker();
        RecvWorker(const RecvWorker&) = delete;
        RecvWorker& operator=(const RecvWorker&) = delete;

        void ctx(Reco& reco) { context = &reco; }
        // VhException "Context null." when unset.
        Reco& ctx() const;

        // Starts threadMain when no thread is left unjoined and none runs: 0; else -1.
        int run();
        void stop();
        // Waits for the thread when there is one (never for itself); run may start a new one afterwards.
        void join();
        bool isRunning() const;
        bool isStopRequested() const;

        void threadMain();
        // The 8 header bytes are in buf: receives and handles the message. false when the stream broke
        // the protocol (a length no message can have, a body that stalls or ends early): the link is
        // then closed and the thread ends.
        bool downloadFullMsg(std::string& buf, int idleMs);
        short processMsg(RecoMsg& msg);
        short processMsgImage(ParsedImageMsg& msg);
        short processMsgPreview(const ParsedImageMsg& msg);
        // The message's slice ranges on layer stackIdx.
        void addImageXrayRanges(const ParsedImageMsg& msg, int stackIdx);
        // Crops columns that are zero in every row from the left (WARN).
        void validateFrame(imgt::ImageT2<unsigned short>& image);
        void preprocessAutofocus(StackStudy& stack, int stackIdx);
        // Chooses the layer, answers the PC and sets the layer DONE: 21.
        short processAutofocusImage(StackStudy::Layer& layer, int stackIdx,
                                    utils::Upgradeable<StackPrcStatus>& status);

    private:
        short processMsgCalcStatus(const RecoMsg& msg);
        // Clears running; a thread that was not asked to end reports the link lost.
        void threadEnded();

        std::unique_ptr<utils::OwnedThread> thread;
        // A whole message, header and body; kept between messages so that a layer is received
        // straight into memory already there rather than into a freshly cleared buffer.
        std::unique_ptr<char[]> frame;
        std::size_t frameCapacity = 0;
        Reco* context = nullptr;
        utils::Guarded<RunState> runState;
        int lastMsgId = -1;
        // When the last whole message arrived (or the thread started).
        utils::Time lastHeard;
        bool traceRecvData = false;
    };

    explicit Reco(const tcp::Url& url);
    Reco();
    // Stops and joins the receive thread, the layer workers and the XQV thread.
    virtual ~Reco();
    Reco(const Reco&) = delete;
    Reco& operator=(const Reco&) = delete;

    // ---- link operations (result codes)
    short connect(const tcp::Url& url, int retries);
    short connect(int retries);
    // MSG_INIT, MSG_PATIENTID, MSG_SET_LAYER_PARAMS; starts the receive thread first.
    short init(LayerMode mode, bool autoLayerRequested);
    short send(const RecoMsg& msg);
    short sendReqForFrame(const FramePrcState& state);
    // Re-requests the waited-for layer once its request is ttlMs old; FAILED after three requests.
    void refreshFrameRequest(int ttlMs);
    // Milliseconds until the waited-for layer's request is ttlMs old (0 when it is); -1 when no request
    // is waited for.
    int msUntilRequestExpires(int ttlMs) const;
    // MSG_CANCEL; the layer workers stop (queued layers FAILED) and are joined.
    short cancel();
    // Stops the receive thread, sends MSG_EXIT, closes the connection and joins the threads.
    short disconnect();
    // From any thread: a connect, send or receive under way on the connection ends at once. The
    // link's own thread tidies up with disconnect() afterwards.
    void closeConnection();

    // ---- setters
    void setPatientId(const std::string& name, const std::string& id);
    void setImagingConfig(const xray::orvex::ImagingConfig& config);
    void setOrvexLogListener(std::shared_ptr<LogListener> listener);
    void setSwOrvex(const std::string& version);
    void setSwReco(const std::string& version);
    void setFramesAvailable(int first, int last);
    // Upgrades the caller's lock for the change; REQ also stamps the request time and counts it.
    // std::out_of_range outside the stack.
    void setFrameStatus(utils::Upgradeable<StackPrcStatus>& status, int idx, FramePrcState::Status s);
    void setAutoLayerAvailable();
    void resetAutofocusFlag();
    void resetStackInfo();

    // ---- accessors and status getters
    StackStudy& frameStack() { return stack; }
    const StackStudy& frameStack() const { return stack; }
    utils::Guarded<StackPrcStatus>& stackInfo() { return stackStatus; }
    const utils::Guarded<StackPrcStatus>& stackInfo() const { return stackStatus; }
    const utils::Guarded<PiecewisePreview>& getPreview() const { return preview; }
    int getPreviewColCnt() const;
    // A copy of the whole link state.
    Data getDataCopy() const;

    bool isAngleMode() const;
    bool isMultilayerMode() const;
    bool isAutoLayerReqEnabled() const;
    bool isAutofocusImage() const;
    bool isNotCalibrated() const;
    RecopcStatus getRecopcStatus() const;
    int getOrvexErr() const;
    std::string getSnHovland() const;
    std::string getSwOrvex() const;
    std::string getSwReco() const;
    int getCenterLayerIdx() const;
    int getAutoLayerIdx() const;
    short getFrameDoneRange(int& first, int& last) const;
    bool isCenterFrameCompleted() const;
    bool isFrameCompleted(int idx) const;
    bool isAutoLayerUpcoming() const;
    bool isAlFrameCompleted() const;
    bool isAllFramesCompleted() const;
    // The centre layer was given up (the link lost before it came, or its processing failed).
    bool isCenterFrameFailed() const;
    bool isLinkLost() const;
    bool isLinkTimedOut() const;
    // The PC owes the link something: its answer to the set-up, the centre layer, a requested layer or
    // one inside the range it announced. A layer it never announced is not owed: a PC may compute fewer
    // layers than the stack holds.
    bool isAwaitingPc() const;
    // Layers the PC has not announced (NONE), the auto layer included.
    bool hasUnannouncedLayers() const;
    // Gives up the layers the PC has not announced once it owes nothing and has been quiet for quietMs
    // (logged NOTE): the stack then completes without them. Returns their count.
    int giveUpUnannouncedLayers(long long quietMs);
    // When init sent the set-up (null before it): the PC's silence counts from then at the earliest.
    utils::Time getSetUpSentTime() const { return setUpSent.getValueCopy(); }
    short getCaptureStoppedError() const;
    std::string getFrameStatusStr() const;
    void dumpImgprcLogs() const;

    // The study's exposure-quality value as the XQV thread left it (read under its lock).
    Var<double> getXqv() const;
    // Waits for the XQV thread of the centre layer; the study's xqv may then be read directly.
    void joinXqv();

    // ---- receive side
    short configureFrames(const RecoMsg& msg);
    short configureFrameSingle();
    short configureFrameStack(int layerCnt);
    // Walks orvexMeta into the study header, its exposures and the link state: 1.
    short decodeOrvexMetadata(utils::Writeable<Data>& data);
    void sendAutofocusResult(const imgt::ImageT2<unsigned short>& image, int layerMm, double pixelsPerMm);

    // ---- stored sessions and XQV
    short writeMetadata(rwini::IniTyped<char>& ini) const;
    virtual short readMetadata(const rwini::IniTyped<char>& ini);
    virtual short readFrameStack(const rwini::IniTyped<char>& ini, const char* imageFile);
    short initFromFile(rwini::IniTyped<char>& ini, const char* imageFile, LayerMode mode, bool autoLayerRequested);
    Sptr<preprc::XqvWorker> buildXqvWorkerAndSetCenterLayerRawRois();
    void calcXqvFromCenterLayer();

    // The receive thread, for tests that feed it messages directly.
    RecvWorker& recvWorkerForTest() { return recvWorker; }

private:
    static bool isAlUpcoming(const Data& d, const StackPrcStatus& s);
    // The XQV worker and its start for a known centre layer: the receive thread holds the upgradeable
    // lock of stackStatus and must not lock it again.
    Sptr<preprc::XqvWorker> buildXqvWorker(int centerIdx);
    void calcXqvFromLayer(int centerIdx);
    // Stops the pool, marks the layers it dropped FAILED and joins it.
    void stopLayerWorkers();
    // From the receive thread when it ends unasked: the link is closed and every layer still to come
    // is given up, so that nothing waits for it.
    void linkLost();
    void installCropperFactory(const xray::orvex::ImagingConfig& config);
    std::shared_ptr<LogListener> getOrvexLogListener() const;

    RecvWorker recvWorker;
    StackStudy stack;
    utils::Guarded<StackPrcStatus> stackStatus;
    utils::Guarded<PiecewisePreview> preview;
    StudyWorkerGroup layerWorkers;
    Sptr<preprc::XqvWorker> xqvWorker;
    tcp::Url url;
    tcp::TcpClient client;
    std::string patientName;
    std::string patientId;
    utils::Guarded<Data> data;
    utils::Guarded<utils::Time> setUpSent;
    std::shared_ptr<LogListener> orvexLogListener;

    mutable std::mutex listenerMutex; // orvexLogListener
    std::mutex sendMutex;             // one message on the wire at a time
    mutable std::mutex xqvMutex;      // stack.xqv, written by the XQV thread
    std::mutex xqvWorkerMutex;        // xqvWorker
};

} // namespace vexil::sensor::reco
