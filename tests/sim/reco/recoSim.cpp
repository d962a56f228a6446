/*
 * Plays a scripted reconstruction PC that speaks length-prefixed binary messages. serve() cuts
 * whole frames out of the receive buffer, logs them and passes each to handle(), which acts in one
 * of two roles set by the script: on the unit channel it can push a capture right after the init
 * message, otherwise the layer parameters start a capture and later requests fetch single layers.
 * Replies go through send(), which applies the configured stream faults once a capture has begun,
 * while bytes queued by a test bypass them. Script, faults, queue and logs are shared under
 * m_mutex, and locks are released before anything is sent.
 */
#include "reco/recoSim.h"

#include "common/simIo.h"
#include "orvex/orvexSim.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vexil::sim {

using vexil::sensor::reco::RecoMsg;
namespace msg = vexil::sensor::reco::msg;

namespace {

// One wait on the socket or one slice of a pause; expiry and m_drop are looked at in between.
constexpr int POLL_MS = 20;
// Frames the library sends are small; its autofocus answer is the largest.
constexpr int MAX_FRAME = 1 << 20;

// memcpy, because the buffer gives no promise of alignment for an int. The caller makes sure that
// four bytes are there.
int readLe32(const char* p)
{
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// An argument the message doesn't carry gives def, so callers pick a value that stands for "not
// sent".
int intArg(const RecoMsg& m, msg::ArgId id, int def)
{
    vexil::utils::ParsedArg<int> a;
    m.getArg(id, a);
    return a.present ? a.value : def;
}

} // namespace

RecoSim::RecoSim() : RecoSim(Options()) {}

RecoSim::RecoSim(const Options& options) : m_options(options) {}

// The serving lambda uses this object, so the loop is stopped before its members go.
RecoSim::~RecoSim() { stop(); }

void RecoSim::start()
{
    m_loop.start({m_options.lifetimeMs, m_options.maxConnections, m_options.port}, [this](int fd) {
        {
            // Layer settings belong to a connection, so requests are checked against what this
            // client set up. m_captures is left alone: capture numbers run on over reconnects.
            std::lock_guard<std::mutex> l(m_mutex);
            m_layers = 0;
            m_alConfigured = false;
        }
        // Messages before the first layer parameters go out without stream faults.
        m_streaming = false;
        if (m_options.faults.silentHandshake || silenced())
            holdSilent(fd, [this] { return expired() || m_drop.load(); });
        else
            serve(fd);
        // Reset after the connection is over, so a drop ends one connection and not those that
        // follow.
        m_drop = false;
    });
}

void RecoSim::stop()
{
    m_loop.stop();
}

// ---- script

void RecoSim::setScript(const Script& script)
{
    // The serving code works on copies taken under the lock, so a script set while a message is
    // being handled may only show from the next one.
    std::lock_guard<std::mutex> l(m_mutex);
    m_script = script;
}

void RecoSim::pushFault(int wireDepth, Fault fault)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // Faults queue up per depth and each request of that depth uses one; the auto layer's key is
    // 100.
    m_faults[wireDepth].push_back(fault);
}

// Only queued here. The serving thread sends it between two rounds of receiving, so it can't land
// inside another message; with no client connected it waits for the next one.
void RecoSim::sendRaw(const std::string& bytes)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_outgoing.push_back(bytes);
}

void RecoSim::sendMsg(const RecoMsg& m) { sendRaw(encode(m)); }

void RecoSim::dropLink() { m_drop = true; }

std::string RecoSim::encode(const RecoMsg& m)
{
    std::string out;
    m.makeEncodedMsg(out);
    return out;
}

int RecoSim::captures() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_captures;
}

// Builds a complete layer in one message. Pixels and the depth argument come from the same
// wireDepth, so a receiver can check one against the other.
RecoMsg RecoSim::layerMsg(int w, int h, int wireDepth, int wireAngle, int capture)
{
    // Two bytes a pixel, with the casts made first so that the product isn't formed in int.
    std::string pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 2, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint16_t v = pixel(x, y, wireDepth, capture);
            // Rows follow each other without padding: with w = 4, pixel (1, 2) starts at byte 2 *
            // (2 * 4 + 1) = 18.
            std::memcpy(&pixels[2 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x)], &v, 2);
        }
    RecoMsg m(msg::MSG_FINAL_IMG_DATA);
    m.addArgInt(msg::ARG_ALL_DATA, 1);
    m.addArgInt(msg::ARG_DEPTH_IDX, wireDepth);
    m.addArgInt(msg::ARG_ANGLE_IDX, wireAngle);
    m.addArgInt(msg::ARG_WIDTH, w);
    m.addArgInt(msg::ARG_HEIGHT, h);
    m.addArgBin(msg::ARG_IMG_DATA, pixels);
    m.addArgDouble(msg::ARG_SCALING_FACTOR, 1.0);
    // The slice leaves two columns out at each side: a width of 100 gives 2 and 98.
    m.addArgInt(msg::ARG_SLICE_START, 2);
    m.addArgInt(msg::ARG_SLICE_END, w - 2);
    return m;
}

// Stands in on both channels when the script has no metadata. It must not lock m_mutex, since
// handle() calls it with the lock held.
std::string RecoSim::defaultMetadata()
{
    return OrvexSim::record(4, OrvexSim::be16(1500)) + OrvexSim::record(29, OrvexSim::be16(665)) +
           OrvexSim::record(30, OrvexSim::be16(80)) + OrvexSim::record(31, OrvexSim::be16(13500)) +
           OrvexSim::record(35, OrvexSim::be16(128)) + OrvexSim::tail();
}

// Differs from defaultMetadata() by a record 14 with two zero words and by the values in records
// 29 and 30.
std::string RecoSim::maskedMetadata()
{
    return OrvexSim::record(4, OrvexSim::be16(1500)) + OrvexSim::record(14, OrvexSim::be16(0) + OrvexSim::be16(0)) +
           OrvexSim::record(29, OrvexSim::be16(655)) + OrvexSim::record(30, OrvexSim::be16(84)) +
           OrvexSim::record(31, OrvexSim::be16(13500)) + OrvexSim::record(35, OrvexSim::be16(128)) + OrvexSim::tail();
}

RecoMsg RecoSim::errorMsg(msg::ArgId arg, int code)
{
    RecoMsg m(msg::MSG_ERROR);
    m.addArgInt(arg, code);
    return m;
}

// Takes its values from the caller, where status() takes them from the script. The order is unit,
// reco, sensor: statusMsg(0, 6, 0) sets the reco status to 6.
RecoMsg RecoSim::statusMsg(int unit, int reco, int sensor)
{
    RecoMsg m(msg::MSG_STATUS);
    m.addArgInt(msg::ARG_PRX_STATUS, unit);
    m.addArgInt(msg::ARG_RECO_STATUS, reco);
    m.addArgInt(msg::ARG_SEN_STATUS, sensor);
    return m;
}

RecoMsg RecoSim::unitLayerMsg(int w, int h, int depth)
{
    std::string pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 2, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // No capture number is passed, so a unit layer of one depth has the same pixels in
            // each capture.
            const std::uint16_t v = pixel(x, y, depth);
            std::memcpy(&pixels[2 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x)], &v, 2);
        }
    RecoMsg m(msg::MSG_FINAL_IMG_DATA);
    m.addArgInt(msg::ARG_OFFSET, 0);
    m.addArgInt(msg::ARG_ALL_DATA, 1);
    m.addArgInt(msg::ARG_WIDTH, w);
    m.addArgInt(msg::ARG_HEIGHT, h);
    m.addArgInt(msg::ARG_DEPTH_IDX, depth);
    m.addArgBin(msg::ARG_IMG_DATA, pixels);
    return m;
}

RecoMsg RecoSim::calcStatusMsg(int minIdx, int maxIdx, int afStatus)
{
    RecoMsg m(msg::MSG_CALC_STATUS);
    m.addArgInt(msg::ARG_SMALLEST_INDEX, minIdx);
    m.addArgInt(msg::ARG_LARGEST_INDEX, maxIdx);
    m.addArgInt(msg::ARG_AL_STATUS, afStatus);
    return m;
}

RecoMsg RecoSim::sliceBreaksMsg(int slice, int start, int end)
{
    RecoMsg m(msg::MSG_SLICE_BREAKS);
    m.addArgInt(msg::ARG_SLICE_NO, slice);
    m.addArgInt(msg::ARG_SLICE_START, start);
    m.addArgInt(msg::ARG_SLICE_END, end);
    return m;
}

RecoMsg RecoSim::metadataMsg(const std::string& packets)
{
    RecoMsg m(msg::MSG_METADATA);
    m.addArgBin(msg::ARG_PRX_FRMT, packets);
    return m;
}

// ---- observations

std::vector<std::string> RecoSim::receivedFrames() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_frames;
}

std::vector<RecoMsg> RecoSim::received() const
{
    // Holds the frames that decoded to their full length; the others are found in errors().
    std::lock_guard<std::mutex> l(m_mutex);
    return m_received;
}

std::vector<int> RecoSim::receivedIds() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    std::vector<int> ids;
    for (const RecoMsg& m : m_received)
        ids.push_back(static_cast<int>(m.getMsgId()));
    return ids;
}

std::vector<int> RecoSim::receivedSizes() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_sizes;
}

std::vector<int> RecoSim::requests() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_requests;
}

int RecoSim::count(int msgId) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return static_cast<int>(std::count_if(m_received.begin(), m_received.end(),
                                          [&](const RecoMsg& m) { return static_cast<int>(m.getMsgId()) == msgId; }));
}

std::vector<RecoMsg> RecoSim::autofocusAnswers() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    std::vector<RecoMsg> out;
    // A client sends this message type as its autofocus answer, so among received messages the id
    // is enough to tell them.
    for (const RecoMsg& m : m_received)
        if (m.getMsgId() == msg::MSG_FINAL_IMG_DATA)
            out.push_back(m);
    return out;
}

std::string RecoSim::errors() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_errors;
}

// Locks m_mutex itself and so must be called after the caller's own lock has ended.
void RecoSim::addError(const std::string& e)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_errors += e + "\n";
}

// ---- serving

bool RecoSim::expired() const { return m_loop.expired(); }

// False means that the connection is finished, and callers turn it into CLOSE.
bool RecoSim::sendBytes(int fd, const std::string& bytes)
{
    const auto stop = [this] { return expired() || m_drop.load(); };
    if (!m_streaming)
        return io::sendAll(fd, bytes.data(), bytes.size(), stop, POLL_MS);
    StreamFaults::Next next = StreamFaults::GO;
    if (sendStream(fd, m_stream, bytes.data(), bytes.size(), stop, next))
        return true;
    // The fault asks for a link that stays open but mute, so it is held here until expiry or a
    // drop, and closed after that.
    if (next == StreamFaults::SILENT)
        holdSilent(fd, stop);
    return false;
}

bool RecoSim::send(int fd, const RecoMsg& m) { return sendBytes(fd, encode(m)); }

bool RecoSim::flushOutgoing(int fd)
{
    for (;;) {
        std::string bytes;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_outgoing.empty())
                return true;
            // Only the move out of the queue is locked. Sending can take long, and sendRaw() on
            // the test's thread must not wait for it.
            bytes = std::move(m_outgoing.front());
            m_outgoing.pop_front();
        }
        // A test's own bytes, past the faults.
        if (!io::sendAll(fd, bytes.data(), bytes.size(), [this] { return expired() || m_drop.load(); }, POLL_MS))
            return false;
    }
}

// Stands for the exposure: nothing is sent or read meanwhile, so a cancel from the client waits in
// the socket. Sleeping in slices lets expiry or a drop end it early with false; the end can be
// late by about one slice.
bool RecoSim::quietFor(int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (expired() || m_drop)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    return true;
}

void RecoSim::serve(int fd)
{
    std::string in;
    while (!expired() && !m_drop) {
        // Done before each receive, so queued bytes go out even when the client sends nothing.
        if (!flushOutgoing(fd))
            return;
        if (io::receiveSome(fd, in, POLL_MS) < 0)
            return;
        // One receive can bring several frames or part of one; whole frames are handled in turn
        // and a remainder waits in the buffer for more bytes.
        while (in.size() >= 8) {
            const int len = readLe32(in.data());
            // The length counts the whole frame, itself included. With a wrong one the start of
            // the next frame can't be found, so the connection ends; a frame that merely fails to
            // decode is skipped further down.
            if (len < 8 || len > MAX_FRAME) {
                addError("frame of " + std::to_string(len) + " bytes");
                return;
            }
            if (in.size() < static_cast<std::size_t>(len))
                break;
            RecoMsg m;
            const int used = m.decodeMsg(in.data(), len);
            // The raw bytes are copied before they are erased, for receivedFrames().
            const std::string frame = in.substr(0, static_cast<std::size_t>(len));
            in.erase(0, static_cast<std::size_t>(len));
            if (used != len) {
                addError("undecodable frame, id " + std::to_string(static_cast<int>(m.getMsgId())));
                continue;
            }
            {
                // The three logs grow together under one lock, so equal indexes mean the same
                // frame; and they are filled before the answer goes out.
                std::lock_guard<std::mutex> l(m_mutex);
                m_received.push_back(m);
                m_sizes.push_back(len);
                m_frames.push_back(frame);
            }
            if (handle(fd, m) == Outcome::CLOSE)
                return;
        }
    }
}

RecoMsg RecoSim::status() const
{
    RecoMsg s(msg::MSG_STATUS);
    std::lock_guard<std::mutex> l(m_mutex);
    s.addArgInt(msg::ARG_RECO_STATUS, m_script.recoStatus);
    s.addArgInt(msg::ARG_PRX_STATUS, m_script.prxStatus);
    s.addArgInt(msg::ARG_SEN_STATUS, m_script.senStatus);
    return s;
}

// What the unit channel needs from the script is copied first, as sending under m_mutex would
// block the test's thread and deadlock with addError().
RecoSim::Outcome RecoSim::handle(int fd, const RecoMsg& m)
{
    bool unit, capture;
    int w, h, exposureMs;
    std::string metadata;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        unit = m_script.unitChannel;
        capture = m_script.unitCapture;
        w = m_script.width;
        h = m_script.height;
        exposureMs = m_script.exposureMs;
        metadata = m_script.metadata.empty() ? defaultMetadata() : m_script.metadata;
    }
    if (unit) {
        switch (m.getMsgId()) {
        case msg::MSG_INIT:
            if (capture) {
                // The order is the capture's course: status, metadata, slice breaks, calculation
                // status, the centre layer and a last status.
                const RecoMsg burst[] = {statusMsg(0, 6, 0),         metadataMsg(metadata), sliceBreaksMsg(0, 0, w),
                                         calcStatusMsg(-4, 4, 0), unitLayerMsg(w, h, 0), statusMsg(0, 9, 0)};
                for (std::size_t k = 0; k < sizeof burst / sizeof burst[0]; ++k) {
                    // The exposure pause falls after status and metadata, before the first message
                    // that depends on image data.
                    if (k == 2 && exposureMs > 0 && !quietFor(exposureMs))
                        return Outcome::CLOSE;
                    if (!send(fd, burst[k]))
                        return Outcome::CLOSE;
                }
            }
            return Outcome::GO_ON;
        case msg::MSG_SET_LAYER_PARAMS:
        case msg::MSG_CANCEL: return Outcome::GO_ON;
        case msg::MSG_REQUEST_LAYER:
        case msg::MSG_REQUEST_AUTOLAYER: {
            // The auto layer's request is filed under 100, the same number that keys its faults
            // and selects its pixels; a layer request without a depth counts as -999.
            const int d = m.getMsgId() == msg::MSG_REQUEST_AUTOLAYER ? 100 : intArg(m, msg::ARG_DEPTH_IDX, -999);
            bool ignore = false;
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_requests.push_back(d);
                auto f = m_faults.find(d);
                if (f != m_faults.end() && !f->second.empty()) {
                    // Only IGNORE changes the answer on this channel; another fault is used up and
                    // the layer goes out as usual.
                    ignore = f->second.front() == Fault::IGNORE;
                    f->second.pop_front();
                }
            }
            if (ignore)
                return Outcome::GO_ON;
            // Depths aren't checked against a range here: the layer asked for is the layer sent.
            return send(fd, unitLayerMsg(w, h, d)) ? Outcome::GO_ON : Outcome::CLOSE;
        }
        case msg::MSG_EXIT: return Outcome::CLOSE;
        default:
            addError("unexpected message " + std::to_string(static_cast<int>(m.getMsgId())));
            return Outcome::GO_ON;
        }
    }
    switch (m.getMsgId()) {
    case msg::MSG_INIT:
    case msg::MSG_PATIENTID: return send(fd, status()) ? Outcome::GO_ON : Outcome::CLOSE;
    case msg::MSG_SET_LAYER_PARAMS: return answerLayerParams(fd, m);
    case msg::MSG_REQUEST_LAYER:
        // A missing depth becomes -999, far below the configured layers, and so ends up as an
        // error in answerRequest().
        return answerRequest(fd, intArg(m, msg::ARG_DEPTH_IDX, -999), intArg(m, msg::ARG_ANGLE_IDX, -999));
    case msg::MSG_REQUEST_AUTOLAYER: return answerRequest(fd, 100, 0);
    case msg::MSG_CANCEL: return Outcome::GO_ON;
    case msg::MSG_EXIT: return Outcome::CLOSE;
    case msg::MSG_FINAL_IMG_DATA: return Outcome::GO_ON; // an autofocus answer
    default:
        addError("unexpected message " + std::to_string(static_cast<int>(m.getMsgId())));
        return Outcome::GO_ON;
    }
}

// Plays a whole capture in one call: status, the accepted parameters, metadata, the exposure
// pause, preview parts, centre layer and calculation status. The client's messages are not read
// until it returns.
RecoSim::Outcome RecoSim::answerLayerParams(int fd, const RecoMsg& asked)
{
    // A capture's stream starts with the answer to its layer parameters.
    m_stream = StreamFaults(m_options.faults);
    // Stays on until the next connection, so the layers requested later pass through the same
    // faults.
    m_streaming = true;
    int capture = 0;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // The first capture is number 0 and m_captures then 1, which is why answerRequest()
        // subtracts one.
        capture = m_captures++;
    }
    if (!send(fd, status()))
        return Outcome::CLOSE;
    Script s;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        s = m_script;
        // A negative script value means "as the client asked"; a client that named no count gets
        // one layer, and without the auto layer argument there is no auto layer.
        m_layers = s.layers >= 0 ? s.layers : intArg(asked, msg::ARG_NO_LAYERS, 1);
        m_alConfigured = (s.alConfigured >= 0 ? s.alConfigured : intArg(asked, msg::ARG_AL_CONFIGURED, 0)) > 0;
    }
    int layers;
    bool al;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        layers = m_layers;
        al = m_alConfigured;
    }

    RecoMsg params(msg::MSG_SET_LAYER_PARAMS);
    params.addArgInt(msg::ARG_NO_LAYERS, layers);
    params.addArgInt(msg::ARG_ANGLE_MODE, s.angleMode);
    params.addArgInt(msg::ARG_AL_CONFIGURED, al ? 1 : 0);
    params.addArgInt(msg::ARG_DEPTH_DIST, s.depthDist);
    params.addArgInt(msg::ARG_AUTOFOCUS, s.autofocus);
    if (!send(fd, params))
        return Outcome::CLOSE;

    if (s.sendMetadata) {
        RecoMsg meta(msg::MSG_METADATA);
        meta.addArgBin(msg::ARG_PRX_FRMT, s.metadata.empty() ? defaultMetadata() : s.metadata);
        if (!send(fd, meta))
            return Outcome::CLOSE;
    }

    // Comes after the metadata and before the first pixels, so a client sees a quiet link during
    // the exposure.
    if (s.exposureMs > 0 && !quietFor(s.exposureMs))
        return Outcome::CLOSE;

    // The preview grows from the right edge: offset counts the columns up to it.
    const int segW = std::max(1, s.width / 2);
    for (int k = 0; k < s.previewParts; ++k) {
        std::string px(static_cast<std::size_t>(segW) * static_cast<std::size_t>(s.height) * 2, '\0');
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < segW; ++x) {
                // x + k * segW is the column in the full layer, so each part carries on where the
                // one before ended and the pixels agree with the centre layer.
                const std::uint16_t v = pixel(x + k * segW, y, 0, capture);
                std::memcpy(&px[2 * (static_cast<std::size_t>(y) * segW + x)], &v, 2);
            }
        RecoMsg part(msg::MSG_FRAME_IMG_DATA);
        part.addArgInt(msg::ARG_ALL_DATA, 0);
        // With a width of 640 each part has 320 columns: the first goes out with offset 320, the
        // second with 640.
        part.addArgInt(msg::ARG_OFFSET, (k + 1) * segW);
        part.addArgInt(msg::ARG_WIDTH, segW);
        part.addArgInt(msg::ARG_HEIGHT, s.height);
        part.addArgBin(msg::ARG_IMG_DATA, px);
        if (!send(fd, part))
            return Outcome::CLOSE;
    }

    // Leaves the client with the preview parts but no final layer.
    if (s.closeBeforeCentre)
        return Outcome::CLOSE;
    if (s.sendCentre && !send(fd, layerMsg(s.width, s.height, 0, 0, capture)))
        return Outcome::CLOSE;

    if (s.sendCalcStatus) {
        // Nine layers give -4 to 4, one layer gives 0 to 0. answerRequest() uses the same formula;
        // if the two differed, layers announced here would be refused there.
        const int half = layers > 1 ? layers / 2 : 0;
        RecoMsg calc(msg::MSG_CALC_STATUS);
        calc.addArgInt(msg::ARG_SMALLEST_INDEX, -half);
        calc.addArgInt(msg::ARG_LARGEST_INDEX, half);
        // Without an auto layer its status is sent as 0, whatever the script says.
        calc.addArgInt(msg::ARG_AL_STATUS, al ? s.alStatus : 0);
        if (!send(fd, calc))
            return Outcome::CLOSE;
    }
    return Outcome::GO_ON;
}

// Answers one layer request with the settings and pixels of the latest capture; a fault queued for
// that depth can withhold or spoil the answer.
RecoSim::Outcome RecoSim::answerRequest(int fd, int wireDepth, int wireAngle)
{
    int layers;
    bool al;
    Script s;
    // The starting value has no meaning by itself; faulty tells whether a fault was taken.
    Fault fault = Fault::IGNORE;
    bool faulty = false;
    int capture = 0;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // Noted before any check, so requests() also lists those that are refused or ignored.
        m_requests.push_back(wireDepth);
        capture = m_captures > 0 ? m_captures - 1 : 0;
        layers = m_layers;
        al = m_alConfigured;
        s = m_script;
        auto f = m_faults.find(wireDepth);
        if (f != m_faults.end() && !f->second.empty()) {
            fault = f->second.front();
            f->second.pop_front();
            faulty = true;
        }
    }
    const int half = layers > 1 ? layers / 2 : 0;
    // The auto layer depends on its own setting, other depths on the range: with nine layers -4
    // passes and 5 is refused. A refused request leaves an error and gets no answer, but the
    // connection goes on.
    if (wireDepth == 100 ? !al : (wireDepth < -half || wireDepth > half)) {
        addError("request of layer " + std::to_string(wireDepth) + " outside the " + std::to_string(layers) +
                 " configured");
        return Outcome::GO_ON;
    }
    if (faulty && fault == Fault::IGNORE)
        return Outcome::GO_ON;
    // One step further from the centre: 2 becomes 3, -2 becomes -3, 0 becomes 1 and 100 becomes
    // 101. The pixels follow the sent depth, so the message is consistent and merely the wrong
    // layer.
    const int sentDepth = faulty && fault == Fault::WRONG_LAYER ? (wireDepth < 0 ? wireDepth - 1 : wireDepth + 1)
                                                                  : wireDepth;
    RecoMsg layer = layerMsg(s.width, s.height, sentDepth, wireDepth == 100 ? 0 : wireAngle, capture);
    if (faulty && fault == Fault::WRONG_LENGTH) {
        // One pixel too few while width and height stay as they were: 640 x 480 sends 614398 bytes
        // instead of 614400.
        std::string px(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 2 - 2, '\0');
        layer = RecoMsg(msg::MSG_FINAL_IMG_DATA);
        layer.addArgInt(msg::ARG_ALL_DATA, 1);
        layer.addArgInt(msg::ARG_DEPTH_IDX, wireDepth);
        layer.addArgInt(msg::ARG_ANGLE_IDX, wireAngle);
        layer.addArgInt(msg::ARG_WIDTH, s.width);
        layer.addArgInt(msg::ARG_HEIGHT, s.height);
        layer.addArgBin(msg::ARG_IMG_DATA, px);
    }
    return send(fd, layer) ? Outcome::GO_ON : Outcome::CLOSE;
}

} // namespace vexil::sim
