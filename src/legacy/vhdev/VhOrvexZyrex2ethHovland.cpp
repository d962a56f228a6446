// The current unit's layer-stack capture: when the unit reports a layer-stack pan sensor, the images
// come from the reconstruction computer over a second connection (the configuration line's second
// endpoint) as tagged messages, and the host picks one of the reconstructed layers or the automatic
// one.
//
// Every message size is checked against the selected mode before anything is allocated; a refused
// size or a lost channel ends the capture with 33, and a layer request waiting for it ends at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "legacy/vhdev/VHHovlandMessage.h"
#include "legacy/vhdev/VhOrvexZyrex2eth.h"
#include "legacy/vhdev/VhOrvexZyrex2ethTestSeam.h"
#include "platform/glimtra/glimtra.h"
#include "sensor/reco/recoMsg.h"
#include "utils/fileUtils.h"
#include "utils/imageSave.h"

namespace vexil {

namespace vhdev {

namespace {
// Guards g_layerTiming as a whole, so a reader cannot see a mix of old and new fields.
std::mutex g_layerTimingMutex;
LayerTiming g_layerTiming;
} // namespace

LayerTiming layerTiming()
{
    // The caller gets a copy, so it can go on using one consistent set of times after the lock is
    // released.
    std::lock_guard<std::mutex> lock(g_layerTimingMutex);
    return g_layerTiming;
}

namespace seam {
void setLayerTiming(const LayerTiming& timing)
{
    std::lock_guard<std::mutex> lock(g_layerTimingMutex);
    g_layerTiming = timing;
}
void resetLayerTiming() { setLayerTiming(LayerTiming()); }
} // namespace seam

} // namespace vhdev

namespace {

namespace msg = sensor::reco::msg;

// The wait in DataWaiting is cut into these steps so that a stop request is noticed between them:
// 1000 ms in steps of 50 ms is 20 looks at the socket.
constexpr int POLL_STEP_MS = 50;
constexpr int DATA_WAIT_MS = 1000;
// Room for the parameter headers of any message the computer sends besides its pixels.
constexpr long long PARAM_ROOM = 64 * 20;

// Big-endian pair: the bytes 0x01 0x2C give 300. The metadata packets use this order, while
// readI32 takes the machine's own order.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

int32_t readI32(const uint8_t* p)
{
    // The pointer may lie at any offset inside a message, so the value is copied out instead of
    // being read through a cast pointer.
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

const char* errorText(int code)
{
    // The position in the table is the error code, so the order of the texts matters. Codes
    // outside 0 to 5 give null, and execute then logs the number instead.
    static const char* const texts[] = {"Unable To Connect Reco PC", "Exposure Switch Released Too Early",
                                        "Orvex Error Code:",          "No Metadata",
                                        "No Image Data",              "Sensor Not Calibrated"};
    return code >= 0 && code < 6 ? texts[code] : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Sending

bool CVhOrvexZyrex2eth::sendHovland(CVHHovlandMessage& m, const char* what)
{
    // The grab thread and the API thread both send here; the mutex keeps one message from being
    // mixed into another. closeHovlandChannel takes the same mutex, so the channel cannot be
    // closed in the middle of a send. The mutex is not recursive: do not call either method while
    // holding it.
    std::lock_guard<std::mutex> lock(m_afSendMutex);
    const uint8_t* bytes = m.makeMessage();
    const int len = m.getMessageSize();
    if (what)
        VLOGC(LS_INFO, LC_COM, "%s Message len: %d", what, len);
    // A closed channel and a failed send look the same to the caller: one log line and false. The
    // channel is not closed here; that is left to the receiving side.
    if (!m_afClient.isConnected() ||
        m_afClient.send(reinterpret_cast<const char*>(bytes), len) != tcp::OK) {
        VLOGC(LS_ERR, LC_COM, "Send Failed");
        return false;
    }
    return true;
}

void CVhOrvexZyrex2eth::sendHovlandCancelExit(bool exitToo)
{
    // Nothing to end without a channel (a capture that never connected, or one already closed).
    if (!m_afClient.isConnected())
        return;
    // Cancel goes out only while the capture has not reached VEXIL_OK, and before Exit, since a
    // finished capture has nothing left to cancel.
    if (m_deviceStatus != VEXIL_OK) {
        CVHHovlandMessage cancel(msg::MSG_CANCEL);
        sendHovland(cancel, "Cancel");
    }
    if (exitToo) {
        CVHHovlandMessage exit(msg::MSG_EXIT);
        sendHovland(exit, "Exit");
    }
}

void CVhOrvexZyrex2eth::closeHovlandChannel()
{
    // Waits for a send in progress to end before disconnecting.
    std::lock_guard<std::mutex> lock(m_afSendMutex);
    m_afClient.disconnect();
}

short CVhOrvexZyrex2eth::hovlandLinkLost(const char* why)
{
    // Common end for a channel that can't be used any more. It returns the connection error so
    // that ThreadMessageCheck can pass it straight on.
    VLOGC(LS_ERR, LC_COM, "Hovland channel: %s", why);
    closeHovlandChannel();
    // A sensor reported as not calibrated is the more useful cause, so the connection error does
    // not replace it.
    if (m_deviceStatus != VEXIL_DEV_NOT_CALIBRATED)
        publish(m_deviceStatus, VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    // Published after the status, so code that reacts to the flag finds the status already in
    // place. It ends the loop in hovlandGrabThread and the wait in requestLayer.
    publish(m_afLinkLost, true);
    return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
}

// ---------------------------------------------------------------------------------------------------------
// Grab thread

void CVhOrvexZyrex2eth::hovlandGrabThread()
{
    // Body of the grab thread: prepare the tables, wait for a grab request, connect and
    // initialise, then read messages until the capture or the layer session is over.
    // ThreadCloseDevice is called on each way out.
    VLOG(LS_TRACE, "Hovland Grab thread");
    m_hovlandMode = 1;
    m_FPGAVersion = 0;
    InitializeTables();
    // Set only after InitializeTables, so a thread that waits for readiness does not see
    // half-built tables.
    publish(m_threadReady, true);
    {
        // Waits for a grab request or a stop. The timeout makes the loop look at both flags again
        // at least about ten times a second, even without a wake-up.
        std::unique_lock<std::mutex> lock(m_flagMutex);
        while (!m_grabRequest) {
            if (m_threadStopRequest) {
                // The flag mutex is released before closing, so the close does not run with it
                // held.
                lock.unlock();
                ThreadCloseDevice();
                return;
            }
            m_flagCv.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    VLOG(LS_TRACE, "Hovland to init");
    m_initResult = ThreadInitHovland(m_grabKind.load());
    if (m_initResult != VEXIL_OK) {
        VLOG(LS_ERR, "Init Failed");
        ThreadCloseDevice();
        // The status is published before the request is cleared, so a caller waiting for
        // m_grabRequest to drop can read the reason for the failure.
        publish(m_deviceStatus, m_initResult.load());
        publish(m_grabRequest, false);
        return;
    }
    // Receiving is set before the request is cleared, so there is no moment in between when the
    // thread looks idle.
    publish(m_receiving, true);
    publish(m_grabRequest, false);
    VLOG(LS_TRACE, "init ok");
    pause(100);
    // The capture, then (several layers) the layer requests until the session ends.
    bool complete = false;
    for (;;) {
        // Handles at most one message and then gives the status worked out from what has arrived
        // so far.
        const short c = ThreadMessageCheck();
        // This only reports that receiving has ended. The loop itself goes on until a stop
        // request, a lost link or, without layers, the finished capture.
        if (m_stopReceiveRequest)
            publish(m_receiving, false);
        if (m_threadStopRequest || m_afLinkLost)
            break;
        // The first VEXIL_OK marks the capture as complete. With m_layerMode below 1 the thread is
        // then done; otherwise it keeps reading, because the answers to requestLayer arrive
        // through this same loop.
        if (c == VEXIL_OK && !complete) {
            complete = true;
            if (m_layerMode < 1) {
                VLOG(LS_TRACE, "Grab thread exit");
                break;
            }
        }
    }
    publish(m_receiving, false);
    ThreadCloseDevice();
}

short CVhOrvexZyrex2eth::ThreadInitHovland(int grabKind)
{
    VLOG(LS_TRACE, "Hovland capture, kind %d.", grabKind);
    // The calibration mode of the grab, as a line-sensor capture's set-up stores it.
    m_bCalibrationOn = grabKind;
    // State of the previous capture is cleared before connecting. A leftover m_recoDone would make
    // checkStatus report a finished capture at once, and a leftover m_afLinkLost would end the
    // message loop on its first pass.
    m_recoDone = 0;
    m_sliceCount = 1;
    m_frames.clear();
    // clear alone keeps the capacity, so this asks for the outer vector's memory back as well.
    // Frame storage is set up again when the first frame arrives.
    m_frames.shrink_to_fit();
    m_darkFrame.clear();
    m_afLinkLost = false;
    const std::string host = m_link.secondHost();
    const int port = m_link.secondPort();
    if (host.empty()) {
        VLOG(LS_ERR, "Invalid host name");
        return VEXIL_UNABLE_TO_RESOLVE_HOST_NAME;
    }
    // Looked at before connecting, because the connection attempt may take as long as the
    // configured timeout.
    if (stopRequested())
        return VEXIL_DEV_NOT_PRESENT;
    // A channel left from an earlier capture is closed first, so the new connection starts from a
    // disconnected client.
    closeHovlandChannel();
    m_afClient.setConnectTimeoutMs(vhdev::layerTiming().connectMs);
    const tcp::Err err = m_afClient.connect(host.c_str(), port, 1);
    // Name, socket and connection failures are told apart, so that the caller gets a different
    // code for a wrong host name, a network that is not set up and a computer that does not
    // answer.
    if (err == tcp::CANNOT_RESOLVE_HOST_NAME) {
        VLOG(LS_ERR, "Invalid host name");
        return VEXIL_UNABLE_TO_RESOLVE_HOST_NAME;
    }
    if (err == tcp::CANNOT_CREATE_SOCKET) {
        VLOG(LS_ERR, "sockets error %d.", m_afClient.getLastErr());
        VLOG(LS_ERR, "Check that network is properly set");
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (err != tcp::OK) {
        VLOG(LS_ERR, "connect failed to: %s:%d", host.c_str(), port);
        closeHovlandChannel();
        return VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION;
    }
    return sendHovlandInitMessage();
}

short CVhOrvexZyrex2eth::sendHovlandInitMessage()
{
    // Sends the start messages, resets the counters of the session and allocates the image. The
    // result of the allocation is the result of the whole initialisation.
    CVHHovlandMessage init(msg::MSG_INIT);
    sendHovland(init, "");
    if (m_layerMode != 0) {
        // Remembered for later: it decides whether execute asks for the automatic layer by itself,
        // how checkStatus judges completion, and whether hovlandGetAFStatus reports anything but
        // 0.
        m_autoLayerConfigured = 1;
        CVHHovlandMessage params(msg::MSG_SET_LAYER_PARAMS);
        // The second argument of addParam differs by type: 0 goes with the integers and 1 with the
        // float distance. execute likewise treats kind 0 as an integer.
        params.addParam(msg::ARG_NO_LAYERS, 0, 4, static_cast<int>(m_layerCount));
        params.addParam(msg::ARG_DEPTH_DIST, 1, 4, static_cast<float>(m_layerDistance));
        params.addParam(msg::ARG_AL_CONFIGURED, 0, 4, 1);
        VLOG(LS_INFO, "%d layers with distance parameter %f", m_layerCount, m_layerDistance);
        VLOG(LS_INFO, "Autolayer %d", 1);
        sendHovland(params, "");
    } else {
        m_autoLayerConfigured = 0;
    }
    m_unitStatus = m_sensorStatus = m_recoStatus = 0;
    // Matches the zeroed statuses above, so checkStatus sees a change, and logs it, only when the
    // first status other than zero arrives.
    m_loggedStatus[0] = m_loggedStatus[1] = m_loggedStatus[2] = 0;
    // Both bounds start at 0 and are widened by the layer indexes that arrive, so until then
    // hovlandLayer accepts layer 0 only.
    m_minLayer = 0;
    m_maxLayer = 0;
    m_layerPending = 0;
    m_lastDepthIdx = 0;
    m_layersReceived = 0;
    m_afStatus = 0;
    // Counts the columns filled so far, from the right edge of the image. All the writing methods
    // below place their data by it.
    m_col_counter = 0;
    const short rc = allocateBuffers();
    if (rc == VEXIL_OK) {
        // The raw size follows the selected mode only when the buffers were allocated; without a
        // mode the old size stays.
        if (const ModeEntry* mode = selectedMode()) {
            m_raw_width = mode->nRawWidth;
            m_raw_height = mode->nRawHeight;
        }
    }
    return rc;
}

long long CVhOrvexZyrex2eth::maxHovlandMessage() const
{
    // Upper limit for an incoming message: 8 bytes of head, 1280 bytes for parameters and four
    // bytes a pixel, since preview values are 32 bits wide. A mode of 1000 x 500 allows 2001288
    // bytes. Without a mode, or with a negative size, only 1288 bytes remain.
    const ModeEntry* mode = selectedMode();
    const long long w = mode ? std::max<int>(mode->nRawWidth, 0) : 0;
    const long long h = mode ? std::max<int>(mode->nRawHeight, 0) : 0;
    return 8 + PARAM_ROOM + 4 * w * h;
}

bool CVhOrvexZyrex2eth::DataWaiting()
{
    // Polls for up to a second in short steps. False means no data, a stop request or a closed
    // channel; the caller does not need to tell them apart, as it goes on to checkStatus in each
    // case.
    for (int waited = 0; waited < DATA_WAIT_MS; waited += POLL_STEP_MS) {
        if (stopRequested() || !m_afClient.isConnected())
            return false;
        if (m_afClient.isDataWaiting(POLL_STEP_MS))
            return true;
    }
    return false;
}

short CVhOrvexZyrex2eth::ThreadMessageCheck()
{
    // Reads one message if there is one, acts on it and returns the capture's status. A quiet
    // second is not an error: the status is then worked out from the values already known.
    if (m_afLinkLost)
        return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    if (!m_afClient.isConnected())
        return hovlandLinkLost("connection lost");
    if (DataWaiting()) {
        const int limit = vhdev::layerTiming().messageMs;
        std::string head;
        // A receive that fails because the session is being stopped is not a lost link, so it
        // returns the ordinary status. Otherwise a message without its size leaves the stream out
        // of step and the channel is given up.
        if (m_afClient.receiveCountUntilTime(head, 4, limit) != tcp::OK || head.size() != 4)
            return stopRequested() ? checkStatus() : hovlandLinkLost("no message size");
        // The size counts its own four bytes, which is why only size - 4 more are read below.
        const int32_t size = readI32(reinterpret_cast<const uint8_t*>(head.data()));
        // The peer decides what is allocated here: only what the selected mode's image can need.
        if (size < 8 || size > maxHovlandMessage()) {
            VLOGC(LS_ERR, LC_COM, "Message size %d refused (8 to %lld).", size, maxHovlandMessage());
            return hovlandLinkLost("message refused");
        }
        std::string bytes;
        try {
            // The memory is reserved in one step here, so running out of it is caught and returned
            // as a code instead of ending the grab thread with an exception.
            bytes.reserve(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            VLOG(LS_FATAL, "Out of Memory Error");
            return VEXIL_OUT_OF_MEMORY;
        }
        // The four size bytes go back to the front, because the message object is built from the
        // complete message, head included.
        bytes = head;
        // Both the return code and the final length are checked: a message shorter than announced
        // must not reach the parser.
        if (m_afClient.receiveCountUntilTime(bytes, size - 4, limit) != tcp::OK ||
            bytes.size() != static_cast<std::size_t>(size))
            return stopRequested() ? checkStatus() : hovlandLinkLost("message cut short");
        // Handled on this thread before the status is read, so the status returned below already
        // includes this message.
        execute(std::make_unique<CVHHovlandMessage>(size, reinterpret_cast<const uint8_t*>(bytes.data())));
    }
    return checkStatus();
}

// ---------------------------------------------------------------------------------------------------------
// Messages

void CVhOrvexZyrex2eth::execute(std::unique_ptr<CVHHovlandMessage> m)
{
    if (!m)
        return;
    // Copies the value of an integer parameter (kind 0) and leaves the output untouched for other
    // kinds, so the defaults set by the callers stay in force. Kind 3, used further down, carries
    // raw bytes.
    auto intOf = [](const CVHHovlandMessage::Param& p, int32_t& out) {
        if (p.kind != 0)
            return false;
        out = p.intValue;
        return true;
    };
    switch (m->getMessageType()) {
    case msg::MSG_LOG_MESSAGE: VLOGC(LS_INFO, LC_COM, "Log Message"); break;
    case msg::MSG_STATUS: {
        std::string line = "MESSAGE_STATUS: ";
        // The three statuses are only stored here. checkStatus, which runs right after each
        // message, turns them into the device status.
        for (const auto& p : m->getParams()) {
            int32_t v = 0;
            if (!intOf(p, v))
                continue;
            if (p.id == msg::ARG_PRX_STATUS)
                m_unitStatus = v, line += " Orvex status: " + std::to_string(v);
            else if (p.id == msg::ARG_RECO_STATUS)
                m_recoStatus = v, line += " Reco status: " + std::to_string(v);
            else if (p.id == msg::ARG_SEN_STATUS)
                m_sensorStatus = v, line += " SensorStatus: " + std::to_string(v);
        }
        VLOGC(LS_INFO, LC_COM, "%s", line.c_str());
        break;
    }
    case msg::MSG_FINAL_IMG_DATA: {
        VLOGC(LS_INFO, LC_COM, "Final Image Data Message");
        ModeEntry* mode = selectedModeRecord();
        if (mode)
            mode->nCalHeight = static_cast<int16_t>(m_raw_height);
        // The parameters are taken in the order they arrive, and the pixels are used as soon as
        // they are met. Size, layout and layer index therefore have to come before ARG_IMG_DATA;
        // otherwise the zeros set here are used.
        int32_t offset = 0, all = 0, width = 0, height = 0;
        for (const auto& p : m->getParams()) {
            int32_t v = 0;
            switch (p.id) {
            case msg::ARG_OFFSET:
                if (intOf(p, v))
                    offset = v, VLOGC(LS_INFO, LC_COM, "-> arg: OFFSET: %d.", v);
                break;
            case msg::ARG_ALL_DATA:
                if (intOf(p, v))
                    all = v, VLOGC(LS_INFO, LC_COM, "-> arg: ALLDATA: %d.", v);
                break;
            case msg::ARG_WIDTH:
                if (intOf(p, v))
                    width = v, VLOGC(LS_INFO, LC_COM, "-> arg: WIDTH: %d.", v);
                break;
            case msg::ARG_HEIGHT:
                if (intOf(p, v))
                    height = v, VLOGC(LS_INFO, LC_COM, "-> arg: HEIGHT: %d.", v);
                break;
            case msg::ARG_DEPTH_IDX:
                if (intOf(p, v)) {
                    VLOGC(LS_INFO, LC_COM, "-> arg: LAYER_INDEX: %d.", v);
                    m_lastDepthIdx = v;
                    // Index 100 stands for the automatic layer: it ends the reconstruction and
                    // does not move the bounds. Other indexes widen the range, so -2 and then 3
                    // give layers -2 to 3.
                    if (v == 100)
                        m_recoDone = 1;
                    else if (v < m_minLayer)
                        m_minLayer = v;
                    else if (v > m_maxLayer)
                        m_maxLayer = v;
                }
                break;
            case msg::ARG_IMG_DATA:
                // The layout flag decides how the bytes are read: two bytes a value for a whole
                // layer, four for preview columns.
                if (p.kind == 3)
                    finalImageData(p.data.data(), static_cast<long long>(p.data.size()), all > 0, width, height);
                break;
            default: break;
            }
        }
        (void)offset;
        break;
    }
    case msg::MSG_FRAME_IMG_DATA: {
        VLOGC(LS_INFO, LC_COM, "Frame Image Data Message");
        // The frame number starts at -1, so pixels that come before a number are not stored. As
        // above, number and size have to precede the data.
        int32_t f = -1, w = 0, h = 0;
        for (const auto& p : m->getParams()) {
            if (p.id == msg::ARG_FRAME_NO)
                intOf(p, f);
            else if (p.id == msg::ARG_WIDTH)
                intOf(p, w);
            else if (p.id == msg::ARG_HEIGHT)
                intOf(p, h);
            else if (p.id == msg::ARG_IMG_DATA && p.kind == 3) {
                // Room for the frames is made on the first one, so a capture that sends only
                // finished layers does not pay for it.
                if (m_frames.empty())
                    m_frames.resize(MAX_FRAMES);
                const long long need = 2LL * w * h;
                // Number and size come from the peer and are checked before they index or size
                // anything. Data longer than needed is accepted and its tail ignored.
                if (w > 0 && h > 0 && f >= 0 && f < MAX_FRAMES && static_cast<long long>(p.data.size()) >= need) {
                    std::vector<uint16_t>& frame = m_frames[static_cast<std::size_t>(f)];
                    frame.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
                    std::memcpy(frame.data(), p.data.data(), static_cast<std::size_t>(need));
                }
                // Frames 0 to 99 are the dark series. Number 100 shows that the series has ended,
                // so the average is taken then; each later number adds one image column.
                if (f == 100)
                    calcdarkFrame(w, h);
                else if (f > 100)
                    addColToImage(f, w, h);
            }
        }
        break;
    }
    case msg::MSG_ERROR:
        VLOGC(LS_INFO, LC_COM, "Error Message");
        for (const auto& p : m->getParams()) {
            int32_t v = 0;
            if (!intOf(p, v))
                continue;
            if (p.id == msg::ARG_ERROR_CODE) {
                if (const char* t = errorText(v))
                    VLOGC(LS_INFO, LC_COM, "Error: %s", t);
                else
                    VLOGC(LS_INFO, LC_COM, "Error: %d", v);
                // checkStatus answers VEXIL_OK for this status without replacing it. The grab loop
                // therefore treats the capture as over, while m_deviceStatus still tells the
                // application why.
                if (v == msg::ERR_SENSOR_NOT_CALIBRATED)
                    publish(m_deviceStatus, VEXIL_DEV_NOT_CALIBRATED);
            } else if (p.id == msg::ARG_PRX_ERROR_CODE) {
                VLOGC(LS_INFO, LC_COM, "\t%d", v);
            }
        }
        break;
    case msg::MSG_METADATA:
        VLOGC(LS_INFO, LC_COM, "Metadata Message");
        // Only raw bytes are parsed as metadata; parameters of other kinds are passed over.
        for (const auto& p : m->getParams())
            if (p.id == msg::ARG_PRX_FRMT && p.kind == 3)
                parseHovlandMetadata(p.data.data(), static_cast<int>(p.data.size()));
        break;
    case msg::MSG_CALC_STATUS: {
        // The earlier status is kept so that the automatic layer is requested only on the change
        // to 2. Later messages that repeat 2 do not request it again.
        const int before = m_afStatus;
        for (const auto& p : m->getParams()) {
            int32_t v = 0;
            if (!intOf(p, v))
                continue;
            if (p.id == msg::ARG_LARGEST_INDEX)
                m_maxLayer = v;
            else if (p.id == msg::ARG_SMALLEST_INDEX)
                m_minLayer = v;
            else if (p.id == msg::ARG_AL_STATUS)
                m_afStatus = v;
        }
        // Asked for here only when a single layer is wanted. With several layers the application
        // asks for it through hovlandGetAFImage.
        if (m_afStatus == 2 && before != 2 && m_autoLayerConfigured && m_layerCount == 1) {
            CVHHovlandMessage request(msg::MSG_REQUEST_AUTOLAYER);
            sendHovland(request, "Request autolayer");
        }
        VLOGC(LS_INFO, LC_COM, "MESSAGE_CALC_STATUS: minIdx: %d maxIdx: %d AF: %d", m_minLayer.load(),
              m_maxLayer.load(), m_afStatus.load());
        publish(m_afStatus, m_afStatus.load());
        break;
    }
    case msg::MSG_SLICE_BREAKS: {
        VLOGC(LS_INFO, LC_COM, "Slice breaks Message");
        // The slice number starts at -1, so a message without one changes nothing.
        int32_t s = -1, start = 0, end = 0;
        for (const auto& p : m->getParams()) {
            if (p.id == msg::ARG_SLICE_NO)
                intOf(p, s);
            else if (p.id == msg::ARG_SLICE_START)
                intOf(p, start);
            else if (p.id == msg::ARG_SLICE_END)
                intOf(p, end);
        }
        // Indexes 0 to 3 are accepted. The count follows the last message, not the highest one, so
        // slice 2 gives three slices and the messages are expected in ascending order.
        if (s >= 0 && s <= 3) {
            m_sliceCount = s + 1;
            m_sliceStart[s] = start;
            m_sliceEnd[s] = end;
        }
        break;
    }
    default: VLOGC(LS_INFO, LC_COM, "Other message %d", m->getMessageType()); break;
    }
}

void CVhOrvexZyrex2eth::finalImageData(const uint8_t* data, long long bytes, bool wholeLayer, int width,
                                       int height)
{
    // Takes pixels in one of two layouts. A whole layer replaces the image; preview data adds
    // columns to the left of those already there.
    const long long W = m_raw_width;
    const long long H = m_raw_height;
    if (!m_pRawImage || W < 1 || H < 1) {
        VLOG(LS_ERR, "Image data without an image buffer.");
        return;
    }
    if (wholeLayer) {
        VLOGC(LS_INFO, LC_COM, "-> Arg: ALL DATA.");
        // The copied part is the overlap of the image and the received layer. A negative width or
        // height counts as 0, which makes the copy empty.
        const long long cw = std::max(0LL, std::min<long long>(W, width));
        const long long ch = std::max(0LL, std::min<long long>(H, height));
        VLOGC(LS_INFO, LC_COM, "m_raw_height %d, h %d, copyw %d, copyh %d", static_cast<int>(H), height,
              static_cast<int>(cw), static_cast<int>(ch));
        // The height really delivered becomes the calibrated height of the first three modes.
        // zeroIndexPreProcessing reads it back through the selected mode.
        for (int i = 0; i < 3 && i < MAX_MODES; ++i)
            m_modeTable[i].nCalHeight = static_cast<int16_t>(ch);
        lockWriteImage();
        // The whole image is cleared first, so a layer smaller than the previous one leaves none
        // of its pixels at the edges.
        std::fill(m_pRawImage, m_pRawImage + W * H, static_cast<unsigned short>(0));
        // Rows are WIDTH values apart: the last row copied must be inside the data.
        const long long need = ch > 0 && cw > 0 ? 2 * ((ch - 1) * width + cw) : 0;
        if (bytes < need || bytes < ch * cw * 2) {
            VLOG(LS_TRACE, "p->datasize = %lld", bytes);
        } else {
            // A layer of no columns carries no data at all.
            for (long long i = 0; cw > 0 && i < ch; ++i)
                std::memcpy(m_pRawImage + i * W + (W - cw), data + 2 * i * width, static_cast<std::size_t>(2 * cw));
            // Set, not added to: a whole layer replaces the columns counted during the preview.
            // requestLayer takes 0 here to mean there is nothing to calibrate.
            m_col_counter = cw;
            ++m_layersReceived;
            VLOG(LS_TRACE, "layer: %d, m_col_counter = %d", m_lastDepthIdx, static_cast<int>(cw));
        }
        unlockWriteImage();
        // Published after the image lock is released, because the requestLayer it wakes goes on to
        // calibrate and takes that lock itself.
        publish(m_layerPending, 0);
        return;
    }
    const long long cols = m_col_counter;
    VLOG(LS_INFO, "Preview Data of %d columns, at col %d, h=%d", width, static_cast<int>(cols), height);
    // Only the columns still free on the left can be filled; once the image is full this is 0 and
    // the data is dropped below.
    const long long copyw = std::min<long long>(W - cols, width);
    const long long copyh = std::min<long long>(H, height);
    VLOG(LS_INFO, "copyw %d, copyh %d", static_cast<int>(copyw), static_cast<int>(copyh));
    const long long values = static_cast<long long>(std::max(width, 0)) * std::max(height, 0);
    // Four bytes a value: the maximum is taken over all of them.
    if (values <= 0 || bytes < 4 * values || copyw <= 0 || copyh <= 0 || !m_pImage)
        return;
    // The largest value decides whether the whole block is scaled, so it has to be known before
    // the first pixel is written.
    int32_t maxV = 0;
    for (long long k = 0; k < values; ++k)
        maxV = std::max(maxV, readI32(data + 4 * k));
    VLOG(LS_INFO, "preview max = %d", maxV);
    if (copyh * copyw > values)
        return;
    lockWriteImage();
    long long k = 0;
    // New columns go directly left of the old ones. With W 1200, 100 columns present and 50 new, x
    // runs from 1050 to 1099.
    for (long long r = 0; r < copyh; ++r)
        for (long long x = W - copyw - cols; x < W - cols; ++x, ++k) {
            const int32_t v = std::max(0, readI32(data + 4 * k));
            // Values are scaled only when the maximum does not fit in 16 bits: 65536 with a
            // maximum of 131072 becomes 32767. The product is taken in 64 bits, as it would
            // overflow an int.
            const long long scaled = maxV >= 65536 ? static_cast<long long>(v) * 65535 / maxV : v;
            m_pRawImage[r * W + x] = static_cast<unsigned short>(std::min<long long>(scaled, 65535));
            // The display image gets the unscaled value divided by 16, so 65535 becomes 4095.
            m_pImage[r * W + x] = static_cast<unsigned short>(std::min(v >> 4, 65535));
        }
    m_col_counter += copyw;
    unlockWriteImage();
    publish(m_progress, m_progress.load() + copyw);
}

void CVhOrvexZyrex2eth::addColToImage(int frame, int w, int h)
{
    // Makes one image column from the w frames before the given one. Each frame gives one of its
    // columns, one further to the right per frame: with w 4 and frame 104, frames 100 to 103 give
    // columns 0 to 3. The result is their mean.
    const long long W = m_raw_width;
    const long long H = m_raw_height;
    // The frame number may equal the number of stored frames, because the highest frame read is
    // the one before it.
    if (m_col_counter >= W || !m_pRawImage || !m_pImage || w < 1 || h < 1 || frame - w < 0 ||
        frame > static_cast<int>(m_frames.size()))
        return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // All the frames needed are checked before anything is written. One that is absent or too
    // small leaves the image and the column count unchanged.
    for (int j = 0; j < w; ++j)
        if (m_frames[static_cast<std::size_t>(frame - w + j)].size() < n)
            return;
    // Columns fill from the right: the first one in an image 1200 wide lands at x 1199.
    const long long x = W - m_col_counter - 1;
    const int rows = static_cast<int>(std::min<long long>(h, H));
    for (int r = 0; r < rows; ++r) {
        // The frame is turned upside down: image row 0 is taken from the frame's last row, h - 1.
        const std::size_t at = static_cast<std::size_t>(h - 1 - r) * static_cast<std::size_t>(w);
        double sum = 0;
        for (int j = 0; j < w; ++j)
            sum += m_frames[static_cast<std::size_t>(frame - w + j)][at + static_cast<std::size_t>(j)];
        // The cast drops the fraction. A mean of 16-bit values always fits, so no clamp is needed.
        const auto v = static_cast<unsigned short>(sum / w);
        m_pRawImage[r * W + x] = v;
        m_pImage[r * W + x] = static_cast<unsigned short>(v >> 2);
    }
    // Counted only after the column is complete, since the count gives the place of the next one.
    ++m_col_counter;
    m_progress = static_cast<short>(m_progress + 1);
}

void CVhOrvexZyrex2eth::calcdarkFrame(int w, int h)
{
    // Averages frames 0 to 99 pixel by pixel. If the series is incomplete or a frame is too small,
    // the earlier dark frame stays as it was.
    if (w < 1 || h < 1 || m_frames.size() < 100)
        return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    for (int f = 0; f < 100; ++f)
        if (m_frames[static_cast<std::size_t>(f)].size() < n)
            return;
    std::vector<uint16_t> dark(n);
    for (std::size_t i = 0; i < n; ++i) {
        // At most 100 * 65535 = 6553500, which a double holds exactly.
        double sum = 0;
        for (int f = 0; f < 100; ++f)
            sum += m_frames[static_cast<std::size_t>(f)][i];
        dark[i] = static_cast<uint16_t>(sum / 100);
    }
    // The finished average is swapped in as a whole, so m_darkFrame is not left half written if an
    // allocation fails.
    m_darkFrame.swap(dark);
}

short CVhOrvexZyrex2eth::checkStatus()
{
    // Turns the three reported statuses into one device status. It runs after each poll, so the
    // comparison with the last logged values keeps the same lines from filling the log; the status
    // itself is worked out each time.
    const int32_t now[3] = {m_unitStatus, m_sensorStatus, m_recoStatus};
    const bool changed = std::memcmp(now, m_loggedStatus, sizeof now) != 0;
    if (changed) {
        std::memcpy(m_loggedStatus, now, sizeof now);
        VLOGC(LS_INFO, LC_COM, "checkStatus: reco %d, orvex %d, sensor %d", m_recoStatus, m_unitStatus,
              m_sensorStatus);
    }
    // Returns before anything is published, so the not-calibrated status survives while the grab
    // loop sees a finished capture.
    if (m_deviceStatus == VEXIL_DEV_NOT_CALIBRATED)
        return VEXIL_OK;
    if (m_afLinkLost)
        return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    // A reconstruction status up to 4 means not ready, or OK when the unit reports 5; 5 to 8 mean
    // busy. Above 8 the previous status stays unless a rule below changes it.
    short s = m_deviceStatus;
    if (m_recoStatus <= 4)
        s = m_unitStatus == 5 ? static_cast<short>(VEXIL_OK) : static_cast<short>(VEXIL_GRAB_NOT_READY);
    else if (m_recoStatus <= 8)
        s = VEXIL_GRAB_BUSY;
    // With several layers, or without the automatic layer, a status above 8 or one received layer
    // completes the capture. When the automatic layer alone is wanted this rule does not apply,
    // and the capture waits for m_recoDone, set by layer index 100.
    if ((m_layerCount > 1 || !m_autoLayerConfigured) && (m_recoStatus > 8 || m_layersReceived > 0))
        s = VEXIL_OK;
    if (m_recoDone)
        s = VEXIL_OK;
    // The unit has the last word: 1 to 3 replace even an OK from the rules above, while 4 and 5
    // are only logged here.
    switch (m_unitStatus) {
    case 1:
        if (changed)
            VLOG(LS_ERR, "Unable to connect to Orvex from Hovland rec pc");
        s = VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION;
        break;
    case 2:
        if (changed)
            VLOG(LS_ERR, "No sensor");
        s = VEXIL_PAN_SENSOR_NOT_CONNECTED;
        break;
    case 3:
        if (changed)
            VLOG(LS_ERR, "Sensor not suitable for panoramic imaging");
        s = VEXIL_PAN_SENSOR_NOT_CONNECTED;
        break;
    case 4:
        if (changed)
            VLOG(LS_NOTE, "Orvex Busy..., wait or reboot");
        break;
    case 5:
        if (changed)
            VLOG(LS_ERR, "Orvex gave an error code.");
        break;
    default: break;
    }
    // Published and returned, so other threads and the grab loop judge the capture by the same
    // value.
    publish(m_deviceStatus, s);
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// Metadata: the unit's packets relayed by the reconstruction computer

void CVhOrvexZyrex2eth::parseHovlandMetadata(const uint8_t* data, int size)
{
    // These two are reset for each metadata block, before the data is looked at, so a block
    // without packet 255 leaves the chassis type at 0.
    m_patientSize = 1;
    m_exposure.chassisType = 0;
    VLOG(LS_INFO, "metadata size %d", size);
    if (!data || size < 0)
        return;
    // Walks the packets: one type byte, a two-byte big-endian length that includes these three
    // bytes, then the payload. The bytes 5, 0, 5 followed by two more are type 5 with a payload of
    // 2, and the next packet starts five bytes on.
    long long o = 0;
    while (o + 3 <= size) {
        const int type = data[o];
        const int len = be16(data + o + 1);
        const int p = len - 3;
        // A length of 0 gives -3 and ends the walk, because such a packet would never move the
        // offset forward. Lengths 1 and 2 are shorter than the header and are refused below.
        if (p == -3) {
            if (o + 6 == size)
                VLOG(LS_TRACE, "Extra null at the end of metadata encountered.");
            else
                VLOG(LS_NOTE, "Metadata packet length=0. Bytes not parsed: %d.", static_cast<int>(size - o - 3));
            return;
        }
        if (p < 0) {
            VLOG(LS_ERR, "metadata error: invalid: packetLen: %d.", len);
            return;
        }
        // Checked before the copy, so a payload that claims to go past the end of the block is not
        // read. Packets handled before it keep their effect.
        if (o + 3 + p > size) {
            VLOG(LS_ERR, "metadata error, received packet too long: %d > %d.", static_cast<int>(o + 3 + p), size);
            return;
        }
        VLOG(LS_INFO, "Packet type %d, param len: %d. Data left: %d.", type, p, static_cast<int>(size - o - 3));
        // The handlers read fixed offsets: they get the payload zero-padded.
        std::vector<uint8_t> d(static_cast<std::size_t>(p) + 16, 0);
        // With an empty payload nothing is copied and a handler reading two bytes finds 0.
        std::memcpy(d.data(), data + o + 3, static_cast<std::size_t>(p));
        metadataPacket(type, d.data(), p);
        // Moves on by at least three bytes, so the loop ends for any input.
        o += 3 + p;
    }
}

void CVhOrvexZyrex2eth::metadataPacket(int type, const uint8_t* d, int p)
{
    // handlePacket takes the length with the three header bytes, so they are added back to the
    // payload length.
    auto handle = [&] { handlePacket(type, d, p + 3); };
    auto s16 = [&](int at) { return static_cast<int16_t>(be16(d + at)); };
    // Chooses by packet type. Some types go on to handlePacket at any length, others only at the
    // exact length they need; a packet of the wrong length is dropped without a log line. The rest
    // is stored or logged right here.
    switch (type) {
    case 4:
    case 7:
    case 8:
    case 11:
    case 29:
    case 30:
    case 33:
    case 39:
    case 43: handle(); return;
    case 5:
        VLOG(LS_INFO, "binning#1 %d", be16(d));
        handle();
        return;
    case 6: VLOG(LS_TRACE, "Yclip lo %d", be16(d)); return;
    case 9:
        if (p == 2)
            VLOG(LS_INFO, "ccd count#1 %d", be16(d));
        return;
    case 12:
    case 13:
    case 15:
    case 16:
    case 17:
    case 21:
    case 27:
    case 35:
    case 37:
    case 38:
    case 53:
    case 58:
        if (p == 2)
            handle();
        return;
    case 14:
        if (p == 4) {
            m_segMaskX = be16(d);
            m_segMaskY = be16(d + 2);
            VLOG(LS_INFO, "Segmentation Mask X = %d, Y = %d", m_segMaskX, m_segMaskY);
        }
        return;
    case 22:
    case 23:
    case 25:
    case 26:
    case 48:
        if (p == 4)
            handle();
        return;
    case 18:
    case 19:
    case 20:
    case 57:
        if (p == 1)
            handle();
        return;
    case 24:
        // The preview counters go back to zero whatever the length of the packet; only the handler
        // depends on the length being 2.
        m_previewColumnsIn = 0;
        m_previewColumnsSent = 0;
        if (p == 2)
            handle();
        return;
    case 28:
        // Needs four 16-bit values and a binning that is already known. While m_binning is below 1
        // the sizes are ignored, so the binning has to be set first.
        if (p >= 8 && m_binning >= 1) {
            handle();
            VLOG(LS_INFO,
                 "CASE zyrex2_packet_ceph_sizes: m_x_start:%d, m_x_stop:%d, m_y_start:%d, m_y_stop:%d, "
                 "m_use_soft_tissue:%d, m_CephOrientation:%d.",
                 m_x_start, m_x_stop, m_y_start, m_y_stop, m_use_soft_tissue ? 1 : 0, m_CephOrientation);
        }
        return;
    case 31: {
        const int t = be16(d);
        // One exposure time arrives for the whole capture, so it is given to all four entries.
        for (int i = 0; i < 4; ++i)
            m_exptimes[i] = t;
        m_expTimeMs = t;
        fillSliceValues(2, t);
        VLOG(LS_TRACE, "Exptime %d", t);
        return;
    }
    case 32: {
        VLOG(LS_INFO, "Serialnumber packetLength %d", p);
        // At most 11 characters are taken. The assignment from c_str below then cuts the text at
        // its first zero byte, so padding does not become part of the number.
        m_szZyrexSerialNumber.assign(reinterpret_cast<const char*>(d), static_cast<std::size_t>(std::min(p, 11)));
        m_szZyrexSerialNumber = m_szZyrexSerialNumber.c_str();
        VLOG(LS_INFO, "HovlandSensor serial number %s", m_szZyrexSerialNumber.c_str());
        return;
    }
    case 44: {
        char v[40];
        std::snprintf(v, sizeof v, "%d.%d.%d.%d", d[0] & 0x7F, d[1], d[2], d[3]);
        m_devSwVersion = v;
        VLOG(LS_INFO, "devSwVersion: %s", v);
        return;
    }
    case 45:
    case 46: {
        std::wstring& name = type == 45 ? m_MainName : m_SubName;
        // The two names differ only in their target and greatest length, 255 or 511 units.
        const int most = type == 45 ? 255 : 511;
        name.clear();
        std::string shown;
        // Each character is a big-endian 16-bit unit; an odd last byte is left out because two
        // bytes are needed. A second text for the log keeps printable ASCII and shows the rest as
        // question marks.
        for (int i = 0; i + 1 < p && static_cast<int>(name.size()) < most; i += 2) {
            const uint16_t u = be16(d + i);
            name.push_back(static_cast<wchar_t>(u));
            shown.push_back(u >= 0x20 && u < 0x7F ? static_cast<char>(u) : '?');
        }
        VLOG(LS_INFO, type == 45 ? "mainname: %s" : "subname: %s", shown.c_str());
        return;
    }
    case 49:
        if (p == 2) {
            // Signed, in tenths: -25 becomes -2, since integer division drops the fraction towards
            // zero.
            m_exposure.layerPos = s16(0) / 10;
            m_layermmValue = m_exposure.layerPos;
            VLOG(LS_INFO, "Layer position %d", m_exposure.layerPos);
        }
        return;
    case 50: VLOG(LS_INFO, "3D Target"); return;
    case 54:
        if (p == 16)
            handle();
        return;
    case 55:
        if (p == 4) {
            // Puts the four big-endian bytes together as the bits of a float: 40 20 00 00 is 2.5.
            // The copy through memcpy avoids reading an integer through a float pointer. The value
            // is only logged.
            const uint32_t bits = (static_cast<uint32_t>(be16(d)) << 16) | be16(d + 2);
            float mas;
            std::memcpy(&mas, &bits, sizeof mas);
            VLOG(LS_INFO, "mas %f", mas);
        }
        return;
    case 255:
        if (p == 2) {
            m_exposure.chassisType = be16(d);
            VLOG(LS_INFO, "Orvex Chasis Type = %d", m_exposure.chassisType);
        }
        return;
    default: VLOG(LS_NOTE, "Unknown metadata: %d, len %d", type, p); return;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Layer selection (API thread)

short CVhOrvexZyrex2eth::requestLayer(CVHHovlandMessage& request, const char* what, int layer)
{
    // Sends a layer request, waits for the grab thread to store the answer, then calibrates it for
    // the caller. It depends on that thread still running, so a stopped thread or closed channel
    // is refused at once.
    if (m_afLinkLost || m_threadStopped || !m_afClient.isConnected())
        return VEXIL_NO_IMAGE_DATA;
    // Set before sending: the grab thread clears it when the layer arrives, and an answer that
    // came before the flag was set would be waited for in vain.
    publish(m_layerPending, 1);
    if (what)
        VLOG(LS_TRACE, "%s Message len: %d", what, request.getMessageSize());
    else
        VLOGC(LS_INFO, LC_COM, "Request layer: %d,  Message len: %d", layer, request.getMessageSize());
    if (!sendHovland(request, nullptr))
        return VEXIL_NO_IMAGE_DATA;
    // One copy of the times is used for the whole wait. The longest wait is layerWaitSteps times
    // layerStepMs.
    const vhdev::LayerTiming t = vhdev::layerTiming();
    {
        std::unique_lock<std::mutex> lock(m_flagMutex);
        for (int step = 0; step < t.layerWaitSteps && m_layerPending; ++step) {
            // The wait gives up m_flagMutex, so other threads can change the flags meanwhile. It
            // returns early when the layer is in or the session is ending.
            m_flagCv.wait_for(lock, std::chrono::milliseconds(t.layerStepMs), [this] {
                return !m_layerPending || m_afLinkLost || m_threadStopped || m_threadStopRequest;
            });
            // The link is gone: the layer cannot come.
            if (m_layerPending && (m_afLinkLost || m_threadStopped || m_threadStopRequest))
                return VEXIL_NO_IMAGE_DATA;
        }
        // All steps have passed without an answer.
        if (m_layerPending)
            return VEXIL_NO_IMAGE_DATA;
    }
    // The layer arrived but holds no columns, so there is nothing to calibrate and the display
    // image stays as it is.
    if (m_col_counter == 0)
        return VEXIL_OK;
    // Runs after the flag mutex is released, so the grab thread can go on publishing during the
    // calibration.
    calibrate();
    // The display image is replaced under the write lock, since the grab thread writes to the same
    // buffers.
    lockWriteImage();
    if (m_pImage && m_pRawImage)
        std::memcpy(m_pImage, m_pRawImage,
                    static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height) * 2);
    unlockWriteImage();
    m_setKv = m_setMa = m_setNoex = m_exposureValuesSet = 0;
    return VEXIL_OK;
}

short CVhOrvexZyrex2eth::hovlandDone()
{
    // A unit without a layer-stack sensor has no layer session to end; its grab thread stays.
    if (!m_hovlandMode)
        return VEXIL_OK;
    // The messages go out before the thread closes the channel.
    sendHovlandCancelExit(true);
    // Ends the message loop of the grab thread and also a layer request that is still waiting.
    publish(m_threadStopRequest, true);
    return VEXIL_OK;
}

short CVhOrvexZyrex2eth::hovlandLayer(int layer)
{
    // The range is the one the computer has reported so far: with -2 to 3, layer 4 is refused
    // without sending anything.
    if (layer < m_minLayer || layer > m_maxLayer) {
        VLOG(LS_ERR, "Requested invalid Hovland layer");
        VLOG(LS_ERR, "Requested Layer %d, min avail %d, max avail %d", layer, m_minLayer.load(), m_maxLayer.load());
        VLOG(LS_ERR, "Application logic error, please update application");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    CVHHovlandMessage request(msg::MSG_REQUEST_LAYER);
    request.addParam(msg::ARG_DEPTH_IDX, 0, 4, layer);
    // The null text makes requestLayer log the layer number instead.
    return requestLayer(request, nullptr, layer);
}

short CVhOrvexZyrex2eth::hovlandGetAFImage()
{
    // Status 2 is the first at which the automatic layer can be asked for; below it the request is
    // not sent.
    if (!m_hovlandMode || m_afStatus < 2)
        return VEXIL_NOT_AVAILABLE;
    CVHHovlandMessage request(msg::MSG_REQUEST_AUTOLAYER);
    // 100 is the index under which the automatic layer arrives. It is not part of the request.
    return requestLayer(request, "Request layer", 100);
}

short CVhOrvexZyrex2eth::hovlandMinMaxLayers(int& min, int& max)
{
    // Before any layer is reported both are 0, which is also a valid range of one layer.
    min = m_minLayer;
    max = m_maxLayer;
    VLOG(LS_INFO, "Min Layer = %d, max Layer = %d", min, max);
    return VEXIL_OK;
}

short CVhOrvexZyrex2eth::hovlandGetAFStatus(int& status)
{
    VLOG(LS_TRACE, "auofocus status = %d", m_afStatus.load());
    // Gives 0 unless the session has a layer-stack sensor and the automatic layer was configured,
    // so a leftover status is not shown.
    status = m_autoLayerConfigured && m_hovlandMode ? m_afStatus.load() : 0;
    return VEXIL_OK;
}

short CVhOrvexZyrex2eth::hovlandGetTopographyInfo(int& width, int& height)
{
    // This device has no topography; the sizes are zeroed so that a caller who ignores the code
    // does not use stale ones.
    width = 0;
    height = 0;
    return VEXIL_NOT_AVAILABLE;
}

// The caller's array is left untouched.
short CVhOrvexZyrex2eth::hovlandGetTopography(double*, int, int) { return VEXIL_NOT_AVAILABLE; }

// ---------------------------------------------------------------------------------------------------------
// Slices of a layer-stack capture

short CVhOrvexZyrex2eth::zeroIndexPreProcessing()
{
    // Prepares m_psSaveImage for saveImageSlice: the filled columns are cut out of the raw image,
    // packed together and inverted.
    const long long W = m_raw_width;
    const long long H = m_raw_height;
    bool frames = false;
    // One stored frame is enough to count as image data, even before a column was made from it.
    for (const auto& f : m_frames)
        frames = frames || !f.empty();
    if ((m_col_counter <= 0 && !frames) || !m_pRawImage || !m_psSaveImage || !m_pWorkBuf || W < 1 || H < 1)
        return VEXIL_NO_IMAGE_DATA;
    // With calibration off the raw image is passed on as it is, neither cut nor inverted.
    if (m_bCalibrationOn == 0) {
        std::memcpy(m_psSaveImage, m_pRawImage, static_cast<std::size_t>(W * H) * 2);
        return VEXIL_OK;
    }
    const int c = static_cast<int>(std::min<long long>(m_col_counter, W));
    // The filled columns lie at the right end, so the cut starts at W - c: 300 for 900 columns in
    // an image 1200 wide.
    if (c <= 0 || !copy_to_tmp_with_new_size(static_cast<int>(W - c), 0, c))
        return VEXIL_NO_IMAGE_DATA;
    std::memcpy(m_psSaveImage, m_pWorkBuf, static_cast<std::size_t>(W * H) * 2);
    const ModeEntry* mode = selectedMode();
    // saveImageSlice uses this width as the distance between rows, so it must match the packed
    // image.
    m_sliceImageWidth = c;
    // The calibrated height may be smaller than the buffer but is not allowed to be larger, as the
    // inversion below works on that many rows.
    m_sliceImageHeight = static_cast<int32_t>(std::min<long long>(mode ? mode->nCalHeight : H, H));
    IpInvert12(m_psSaveImage, SIZE{c, m_sliceImageHeight}, POINT{0, 0}, SIZE{c, m_sliceImageHeight});
    return VEXIL_OK;
}

short CVhOrvexZyrex2eth::saveImageSlice(const char* path, int type, int index, int& count, int& error)
{
    error = 0;
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    // An image taken from the database has no slices, so it is saved whole and reported as one.
    if (UseDbImage()) {
        short e = 0;
        const short rc = SaveDbImage(path, &e, static_cast<short>(type));
        error = e;
        count = 1;
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "saveImage fail, %d", rc);
        return rc;
    }
    // Without a layer stack, or with a single slice, the ordinary save does the work and the index
    // is not used.
    if (!m_hovlandMode || m_sliceCount == 1) {
        count = 1;
        short e = 0;
        const short rc = saveImage(path, &e, static_cast<short>(type));
        error = e;
        return rc;
    }
    // Slice 0 prepares the image that all the slices are cut from. It has to be asked for first;
    // the later indexes reuse m_psSaveImage as it was left.
    if (index == 0) {
        const short rc = zeroIndexPreProcessing();
        if (rc != VEXIL_OK) {
            count = 1;
            return rc;
        }
    }
    if (index < 0 || index >= m_sliceCount) {
        count = 1;
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // The caller learns the number of slices from the first successful call and can then ask for
    // the others.
    count = m_sliceCount;
    // Checked before anything is allocated. It also means that the default branch of the writing
    // switch below is reached by the two raw formats only.
    switch (type) {
    case utils::RAW_16:
    case utils::RAW_8:
    case utils::TIFF_8:
    case utils::TIFF_16:
    case utils::JPEG_8:
    case utils::JPEG_12: break;
    default: VLOG(LS_ERR, "Unsupported format: %d.", type); return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // The range is half-open: start is included and end is not, so the width is end - start.
    const int start = m_sliceStart[index];
    const int end = m_sliceEnd[index];
    const int pw = m_sliceImageWidth;
    const int h = m_sliceImageHeight;
    // The computer's slice ranges must lie in the prepared image.
    if (!m_psSaveImage || start < 0 || end <= start || end > pw || h < 1 || h > m_raw_height ||
        static_cast<long long>(pw) * h > static_cast<long long>(m_raw_width) * m_raw_height) {
        VLOG(LS_ERR, "Slice %d (%d to %d) outside the prepared image %d x %d.", index, start, end, pw, h);
        return VEXIL_NO_IMAGE_DATA;
    }
    const int sw = end - start;
    std::vector<unsigned short> slice;
    std::vector<unsigned char> bytes;
    try {
        slice.resize(static_cast<std::size_t>(sw) * static_cast<std::size_t>(h));
        // Slice positions count from the right edge. In an image 900 wide, the slice 0 to 300 is
        // taken from columns 600 to 899. Values are capped at 4095 to stay within 12 bits.
        for (int i = 0; i < h; ++i)
            for (int x = 0; x < sw; ++x)
                slice[static_cast<std::size_t>(i) * sw + x] = std::min<unsigned short>(
                    m_psSaveImage[static_cast<std::size_t>(i) * pw + (pw - end) + x], 4095);
        if (type == utils::RAW_8 || type == utils::TIFF_8 || type == utils::JPEG_8) {
            unsigned short lo = 0, hi = 0, mn = 0, mx = 0;
            IpGetMinMax(slice.data(), static_cast<int64_t>(slice.size()), &mn, &mx);
            // The lookup table gets one entry more than this, so at least 4096. Pixels were capped
            // at 4095, so the lookup further down stays inside the table.
            mx = std::max<unsigned short>(mx, 4095);
            // The limits for the 8-bit conversion leave out the extremes at both ends, so a few
            // odd pixels do not flatten the contrast.
            IpGetMinMaxByPct(slice.data(), SIZE{sw, h}, 0.005, 0.005, &lo, &hi);
            std::vector<unsigned char> table(static_cast<std::size_t>(std::max<int>(mx, hi)) + 1);
            IpCalcLut12to8(table.data(), lo, hi, 1.0);
            bytes.resize(slice.size());
            for (std::size_t k = 0; k < slice.size(); ++k)
                bytes[k] = table[slice[k]];
        }
    } catch (const std::bad_alloc&) {
        // Covers the slice, the table and the 8-bit copy; nothing has been written to disk at this
        // point.
        VLOG(LS_ERR, "saveImage fail, VEXIL_OUT_OF_MEMORY");
        return VEXIL_OUT_OF_MEMORY;
    }
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    hdr.biWidth = sw;
    hdr.biHeight = h;
    // The depth in the header has to agree with the buffer passed below: slice for these formats,
    // bytes for the 8-bit ones.
    if (type == utils::RAW_16 || type == utils::TIFF_16 || type == utils::JPEG_12)
        hdr.biBitCount = 16;
    const ModeEntry* mode = selectedMode();
    // Pixel size in micrometres to pixels per metre: 100 gives 10000. A size of 0 would divide by
    // zero, so the resolution is then left as initialised.
    if (mode && mode->nPixelSizeH > 0)
        hdr.biXPelsPerMeter = hdr.biYPelsPerMeter = 1000000 / mode->nPixelSizeH;
    int rc = 0;
    switch (type) {
    case utils::TIFF_8: rc = WriteTiff(path, &hdr, bytes.data(), 0); break;
    case utils::TIFF_16: rc = WriteTiff(path, &hdr, slice.data(), 0); break;
    case utils::JPEG_8: rc = JpegWrite8(path, m_nJpegQuality, &hdr, bytes.data()); break;
    case utils::JPEG_12: rc = JpegWrite12(path, m_nJpegQuality, &hdr, slice.data()); break;
    default: {
        // Headerless: the old file stays when the write fails.
        const std::string data = type == utils::RAW_16
                                     ? std::string(reinterpret_cast<const char*>(slice.data()), slice.size() * 2)
                                     : std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // A null path becomes an empty one, because a std::string must not be built from null.
        rc = utils::writeWholeFile(path ? path : "", data);
        break;
    }
    }
    // The writers return 0 on success. Their code goes to the caller in error, while the return
    // value is the same for all of them.
    if (rc != 0) {
        error = rc;
        VLOG(LS_ERR, "saveImage fail, VEXIL_OS_ERROR (errno %d)", rc);
        return VEXIL_OS_ERROR;
    }
    return VEXIL_OK;
}

} // namespace vexil
