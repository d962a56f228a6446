// The receive thread of the reconstruction link: cutting the stream into messages, finding its way
// back after garbage, and handling each message.
#include "sensor/reco/reco.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/size.h"
#include "sensor/reco/recoTestSeam.h"

namespace vexil::sensor::reco {

using State = FramePrcState;

namespace {

// In milliseconds, and used twice: as the lifetime of one layer request and, times
// kSilentLifetimes, as the silence bound. The default gives 3 * 10000 = 30000 ms.
constexpr ini::IniItemSec<int> FRAME_REQUEST_TTL{"HOVLAND", "FrameRequestTTL", 10000};
// When set, processMsgImage takes an image for the layer it waits for, whatever indices the
// message carries.
constexpr ini::IniItemSec<bool> DISABLE_LAYER_NUMBER_CHECK{"HOVLAND", "DisableDownloadedLayerNumberCheck", false};
// Two 32-bit numbers: the message length, which counts these 8 bytes too, and the message id.
constexpr int kHeaderBytes = 8;
// Request lifetimes without a single message from the PC after which the link is given up.
constexpr long long kSilentLifetimes = 3;
// Upper limit of start/end pairs that getRanges reads from one image message.
constexpr int kMaxRanges = 4;
constexpr double kLayerPixelUm = 127.0;

// Copied with memcpy because the bytes need not be aligned for an int. No bytes are swapped, so
// the result is right on a little-endian host.
int readLe32(const char* p)
{
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Brings 64-bit results back into int range without wrapping: an index of INT_MAX plus 4 stays
// INT_MAX.
int clampToInt(long long v)
{
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

bool isImageMsg(int id) { return id == msg::MSG_FINAL_IMG_DATA || id == msg::MSG_FRAME_IMG_DATA; }

} // namespace

// ---- ParsedImageMsg

utils::ParsedArg<char*> Reco::ParsedImageMsg::getImgData() const
{
    utils::ParsedArg<char*> a;
    msg.getArg(msg::ARG_IMG_DATA, a);
    return a;
}

// Hands the pixel buffer over to the caller, who must free it with delete[]; processMsgImage puts
// it in a unique_ptr at once. Returns null if the message has no image argument.
char* Reco::ParsedImageMsg::extractImgData()
{
    const auto it = msg.findArg(msg::ARG_IMG_DATA, 0);
    return it == msg.args().end() ? nullptr : it->extractBin();
}

utils::ParsedArg<double> Reco::ParsedImageMsg::getScalingFactor() const
{
    utils::ParsedArg<double> a;
    msg.getArg(msg::ARG_SCALING_FACTOR, a);
    return a;
}

// The second parameter picks one of several arguments with the same id, counted from 0; getRanges
// uses it to step through the pairs.
utils::ParsedArg<int> Reco::ParsedImageMsg::getInt(msg::ArgId id, std::size_t n) const
{
    utils::ParsedArg<int> a;
    msg.getArg(id, a, n);
    return a;
}

// The result is in bytes per pixel: 10000 bytes for 100 x 50 give 2. The divisions cut off, so
// 10001 bytes give 2 as well, and a caller that needs an exact size must multiply back. Missing or
// non-positive sizes give 0, which also avoids a division by zero.
long long Reco::ParsedImageMsg::getImgPixelBits() const
{
    const utils::ParsedArg<int> w = getInt(msg::ARG_WIDTH);
    const utils::ParsedArg<int> h = getInt(msg::ARG_HEIGHT);
    if (!w.present || !h.present || w.value <= 0 || h.value <= 0)
        return 0;
    return static_cast<long long>(getImgData().length) / w.value / h.value;
}

// The depth index wins unless it is 0 and an angle index came too. Depth 2 with angle 3 gives 2,
// depth 0 with angle 3 gives 3, and depth 0 alone gives 0.
int Reco::ParsedImageMsg::getLayer0idx() const
{
    const utils::ParsedArg<int> depth = getInt(msg::ARG_DEPTH_IDX);
    const utils::ParsedArg<int> angle = getInt(msg::ARG_ANGLE_IDX);
    if (!depth.present && !angle.present)
        throw VH_EXCEPTION("No depth/angle idx set.");
    if (depth.present && (depth.value != 0 || !angle.present))
        return depth.value;
    return angle.value;
}

// Collects the pairs in message order and stops at the first missing one. The bounds are brought
// into 0..width, so for a width of 500 the pair (400, 900) becomes (400, 500).
std::vector<imgt::RangeT<int>> Reco::ParsedImageMsg::getRanges() const
{
    std::vector<imgt::RangeT<int>> out;
    const int wImg = getInt(msg::ARG_WIDTH).value;
    for (int k = 0; k < kMaxRanges; ++k) {
        const utils::ParsedArg<int> s = getInt(msg::ARG_SLICE_START, static_cast<std::size_t>(k));
        const utils::ParsedArg<int> e = getInt(msg::ARG_SLICE_END, static_cast<std::size_t>(k));
        if (!s.present || !e.present)
            break;
        int start = s.value;
        int end = e.value;
        // Compared as sent, before the bounds are adjusted. An empty pair ends the list, whereas a
        // start beyond the width just skips its own pair.
        if (start == end) {
            VLOG(LS_NOTE, "Range[%d]: length 0, ignored.", k);
            break;
        }
        if (start < 0) {
            VLOG(LS_WARN, "Range[%d]: negative start: %d, set to 0.", k, start);
            start = 0;
        }
        if (end < 0) {
            VLOG(LS_WARN, "Range[%d]: negative end: %d, set to 0.", k, end);
            end = 0;
        }
        if (start > wImg) {
            VLOG(LS_WARN, "Range[%d]: start: %d > wImg: %d. Range ignored.", k, start, wImg);
            continue;
        }
        if (end > wImg) {
            VLOG(LS_WARN, "Range[%d]: end: %d > wImg: %d. End set wImg.", k, end, wImg);
            end = wImg;
        }
        // A reversed pair is turned round: (300, 100) is stored as (100, 300).
        out.emplace_back(std::min(start, end), std::max(start, end));
    }
    return out;
}

// ---- RecoStatus

Reco::RecoStatus Reco::RecoStatus::parse(const RecoMsg& m)
{
    // Arguments that the message lacks stay marked as not present, so processMsg leaves the stored
    // status alone for them.
    RecoStatus st;
    m.getArg(msg::ARG_RECO_STATUS, st.recoStatus);
    m.getArg(msg::ARG_PRX_STATUS, st.orvexStatus);
    m.getArg(msg::ARG_SEN_STATUS, st.sensorStatus);
    m.getArg(msg::ARG_NUM_FRAME_TRANSF, st.numFrameTransf);
    m.getArg(msg::ARG_UID, st.uid);
    auto check = [](utils::ParsedArg<int>& a, unsigned max, const char* fmt) {
        // The unsigned comparison also catches negative values. An invalid status is treated as if
        // it had not been sent, so the last good one stays in force.
        if (a.present && static_cast<unsigned>(a.value) > max) {
            VLOGC(LS_WARN, LC_COM, fmt, a.value);
            a.present = false;
        }
    };
    check(st.recoStatus, 11, "Recopc status got invalid: %d.");
    check(st.orvexStatus, 11, "orvexStatus status got invalid: %d.");
    check(st.sensorStatus, 9, "sensorStatus status got invalid: %d.");
    return st;
}

// ---- RecvWorker

Reco::RecvWorker::RecvWorker() = default;

Reco::RecvWorker::~RecvWorker()
{
    // Waits without asking the thread to stop, so stop() must come first unless the thread is
    // ending by itself.
    join();
}

// The context must be set before run(), since the loop, the message handlers and the end-of-thread
// report all go through here.
Reco& Reco::RecvWorker::ctx() const
{
    if (!context)
        throw VH_EXCEPTION("Context null.");
    return *context;
}

// Starts the receiver and returns 0, or returns -1 and changes nothing while one is running. The
// run state stays locked over the check and the start, so two callers cannot both start a thread.
int Reco::RecvWorker::run()
{
    utils::Writeable<RunState> s(runState);
    if (s->running)
        return -1;
    // A thread that ended by itself has left its last lock of the run state: joined here, it gives
    // way to the new one.
    if (thread)
        thread->join();
    // Set before the thread starts. Set afterwards, it could overwrite the false of a thread that
    // had already ended.
    s->running = true;
    // Clears the request left by an earlier stop(); otherwise the new thread would leave its loop
    // at once.
    s->stopRequested = false;
    thread = std::make_unique<utils::OwnedThread>();
    thread->start([this] { threadMain(); });
    return 0;
}

void Reco::RecvWorker::stop()
{
    // Just raises a flag, which the loop tests between receives. A receive in progress first has
    // to time out, deliver its bytes or be ended by the connection closing.
    utils::Writeable<RunState>(runState)->stopRequested = true;
}

void Reco::RecvWorker::join()
{
    if (thread)
        thread->join();
}

bool Reco::RecvWorker::isRunning() const
{
    return utils::Readable<RunState>(runState)->running;
}

bool Reco::RecvWorker::isStopRequested() const
{
    return utils::Readable<RunState>(runState)->stopRequested;
}

void Reco::RecvWorker::threadEnded()
{
    // Copied out of the locked block so that linkLost is called without the run state locked and
    // may itself ask for that state.
    bool asked = false;
    {
        utils::Writeable<RunState> s(runState);
        asked = s->stopRequested;
    }
    // Reported before running clears: whoever sees the thread ended also sees why.
    if (!asked)
        ctx().linkLost();
    utils::Writeable<RunState>(runState)->running = false;
}

void Reco::RecvWorker::threadMain()
{
    // Every way out clears the running flag, so that the next init starts a receiver again.
    struct Ended {
        RecvWorker& w;
        ~Ended() { w.threadEnded(); }
    } ended{*this};
    // The guard above is created outside this try, so its destructor runs after a handler below
    // has logged the exception.
    try {
        VLOG(LS_TRACE, "Reco recv started.");
        Reco& r = ctx();
        std::string buf;
        buf.reserve(10000);
        // Settings and timing are read once per thread; a change takes effect when the receiver is
        // started again.
        const int ttlMs = VexilIni::getItem(FRAME_REQUEST_TTL);
        // A PC that owes the link something and sends nothing at all for three request lifetimes is
        // gone: no capture waits for it longer.
        const long long silenceMs = kSilentLifetimes * static_cast<long long>(ttlMs);
        const seam::RecoTiming timing = seam::currentRecoTiming();
        // Remembers whether byte logging was on at the start, so that downloadFullMsg can switch
        // it off for a body and back on afterwards.
        traceRecvData = r.client.isLogOptionsSet(tcp::LOG_RECV_DATA);
        // No message yet, so the first one is logged whatever its kind.
        lastMsgId = -1;
        // Silence is counted from the start of this thread, not from a message of an earlier
        // connection.
        lastHeard = utils::Time::now;

        // How long the PC has been silent: since its last message or the set-up, whichever came later
        // (0 while the set-up has not gone out).
        auto silentMs = [&]() -> long long {
            const utils::Time sent = r.getSetUpSentTime();
            if (sent.isNull())
                return 0;
            // The smaller span belongs to the later event: with the last message 40000 ms ago and
            // the set-up sent 5000 ms ago, the PC counts as silent for 5000 ms.
            return std::min(lastHeard.laterMs(utils::Time::now), sent.laterMs(utils::Time::now));
        };
        // The silence bound holds while the PC owes something, and while layers it has not announced
        // keep the stack from completing.
        auto boundHolds = [&] { return r.isAwaitingPc() || r.hasUnannouncedLayers(); };

        while (!isStopRequested()) {
            buf.clear();
            // The wait for the next header also ends when the silence bound or the waited-for layer's
            // request lifetime runs out, so that both are met on time.
            int idleMs = timing.recvIdleMs;
            // With a bound of 30000 ms and 29990 ms already silent, the wait shrinks to 10 ms.
            // Once the bound has passed the difference is negative, and the lower limit of 1 keeps
            // the wait positive.
            if (boundHolds())
                idleMs = static_cast<int>(std::clamp<long long>(silenceMs - silentMs(), 1, idleMs));
            // A negative result means that no request is running out, and the wait stays as it is.
            // Otherwise the wait can only get shorter.
            const int requestDueMs = r.msUntilRequestExpires(ttlMs);
            if (requestDueMs >= 0)
                idleMs = std::clamp(requestDueMs, 1, idleMs);
            tcp::Err e = r.client.receiveCountUntilIdle(buf, kHeaderBytes, idleMs);
            // A header begun within a shortened wait gets the whole limit for its rest.
            if (e == tcp::TIMEOUT && !buf.empty() && idleMs < timing.recvIdleMs)
                e = r.client.receiveCountUntilIdle(buf, kHeaderBytes - static_cast<int>(buf.size()), timing.recvIdleMs);
            if (e == tcp::TIMEOUT) {
                // A pause between messages is the PC at work; a pause inside a header broke the stream.
                if (!buf.empty()) {
                    VLOGC(LS_ERR, LC_COM, "Stream stalled after %d header bytes. Closing the link.",
                          static_cast<int>(buf.size()));
                    break;
                }
                // Checked before the request is renewed: a silent PC gets no more requests.
                if (silentMs() >= silenceMs && r.isAwaitingPc()) {
                    VLOGC(LS_ERR, LC_COM, "Nothing from reco for %lld ms while awaiting it. Closing the link.",
                          silenceMs);
                    // Set before the loop ends, and so before threadEnded reports the lost link;
                    // whoever handles that report can already see the reason.
                    utils::Writeable<Data>(r.data)->isLinkTimedOut = true;
                    break;
                }
                // A PC that owes nothing and has announced no more layers for as long computes no more:
                // the stack completes without them and the link stays.
                if (silentMs() >= silenceMs)
                    r.giveUpUnannouncedLayers(silenceMs);
            } else if (e == tcp::DISCONNECTED || e == tcp::ABORTED_BY_CLOSE || e == tcp::IS_OFFLINE) {
                // IS_OFFLINE: the connection was lost while a body was being received.
                if (isStopRequested())
                    VLOGC(LS_INFO, LC_SOCK, "Reco receive disconnected ok. Dropping %d bytes.",
                          static_cast<int>(buf.size()));
                else
                    VLOGC(LS_NOTE, LC_SOCK, "Reco receive disconnected unexpected. Dropping %d bytes.",
                          static_cast<int>(buf.size()));
                break;
            } else if (e != tcp::OK) {
                VLOG(LS_ERR, "Failed to receive, ec: %d/%s. Listening ends.", static_cast<int>(e), tcp::toStr(e));
                // An unexpected receive error ends the thread instead of being retried, because it
                // is unknown whether header bytes were lost.
                break;
            } else if (!downloadFullMsg(buf, timing.recvIdleMs)) {
                // False means that the position in the stream is lost, so the next header could
                // not be found.
                break;
            }
            // Reached after a handled message and after a quiet wait alike, so an expired request
            // is renewed even if the PC sends nothing.
            r.refreshFrameRequest(ttlMs);
        }
        VLOG(LS_INFO, "Reco recv ends.");
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "Thread-receiver throw exception: %s.", e.what());
    } catch (...) {
        VLOG(LS_FATAL, "Thread-receiver throw exception.");
    }
}

// Completes the message whose header is in buf and has it handled. False is returned only if the
// stream cannot be continued. A message that is unknown, undecodable or fails in its handler still
// gives true, because its bytes have been taken off the stream and the next header follows.
bool Reco::RecvWorker::downloadFullMsg(std::string& buf, int idleMs)
{
    Reco& r = ctx();
    if (buf.size() < static_cast<std::size_t>(kHeaderBytes))
        return true;
    // The length includes the header: 1032 means a body of 1024 bytes, and 8 means no body.
    const int total = readLe32(buf.data());
    const int msgId = readLe32(buf.data() + 4);
    // Subtracted in 64 bits, because a garbage length near INT_MIN would overflow an int.
    const long long body = static_cast<long long>(total) - kHeaderBytes;
    // Where the next message starts is unknown after a length no message can have.
    if (body < 0 || body > kMaxMsgBodyBytes) {
        VLOGC(LS_ERR, LC_COM, "Insane count of bytes to download: %d bytes more, msgId: %d. Closing the link.",
              clampToInt(body), msgId);
        return false;
    }

    // The buffer grows to the largest message so far and is reused, so its content lasts only
    // until the next message. The capacity is noted after the allocation, so a failed one leaves
    // buffer and size in agreement.
    if (frameCapacity < static_cast<std::size_t>(total)) {
        frame.reset(new char[static_cast<std::size_t>(total)]);
        frameCapacity = static_cast<std::size_t>(total);
    }
    // The header goes in front again because decodeMsg is given the frame as a whole, length field
    // included.
    std::memcpy(frame.get(), buf.data(), kHeaderBytes);
    int got = 0;
    const utils::Time start(utils::Time::now);
    if (body > 0) {
        // Image bodies would flood the byte log. The option is put back before the result is
        // checked, so a failed receive does not leave it off.
        if (traceRecvData)
            r.client.resetLogOption(tcp::LOG_RECV_DATA);
        const tcp::Err e = r.client.receiveCountUntilIdle(frame.get() + kHeaderBytes, got, static_cast<int>(body), idleMs);
        if (traceRecvData)
            r.client.setLogOptions(tcp::LOG_RECV_DATA);
        if (e != tcp::OK) {
            VLOGC(LS_ERR, LC_COM, "Failed to receive msgId: %d, msgLen: %d, ec: %d/%s, got bytes: %d. Closing the link.",
                  msgId, total, static_cast<int>(e), tcp::toStr(e), kHeaderBytes + got);
            return false;
        }
    }
    if (kHeaderBytes + got != total) {
        VLOGC(LS_ERR, LC_COM, "Incorrect number of bytes got: %d, expected: %d for msgId: %d. Closing the link.",
              kHeaderBytes + got, total, msgId);
        return false;
    }
    // Stamped before the message is handled, so that no request it leads to is older than the silence
    // it ends: a layer's three lifetimes never outlast the silence bound.
    lastHeard = utils::Time::now;
    if (traceRecvData && body > 1024) {
        const int ms = start.laterMs(utils::Time::now);
        // Bytes per millisecond equal kB per second, and adding half the divisor rounds: 1000000
        // bytes in 300 ms give 1000150 / 300 = 3333. A time below 1 ms is logged as -1 rather than
        // divided by.
        VLOGC(LS_TRACE, LC_COM, "Downloaded %d bytes, in %d ms, at %d kB/s.", static_cast<int>(body), ms,
              ms < 1 ? -1 : static_cast<int>((body + ms / 2) / ms));
    }
    // A whole message of an id this link does not know (a newer PC) is passed over.
    if (msgId < 0 || msgId >= msg::MSG_ID_COUNT) {
        VLOGC(LS_WARN, LC_COM, "Dropped reco msg of unknown id: %d, %d bytes.", msgId, total);
        return true;
    }

    RecoMsg m;
    // A count that differs but is not negative is just a warning, and the message is still
    // handled; a negative one marks a failed decode.
    const int used = m.decodeMsg(frame.get(), total);
    if (used != total)
        VLOG(LS_WARN, "Byte count mismatch: %d vs %d.", used, total);
    // A frame whose arguments do not decode is not handled half.
    if (used < 0)
        return true;
    // Exceptions from a handler stop here, so one bad message costs itself and not the link. The
    // code that processMsg returns is not looked at.
    try {
        processMsg(m);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "%s", e.what());
    } catch (...) {
        VLOG(LS_ERR, "Reco msg handling failed.");
    }
    return true;
}

// Runs on the receive thread, one message at a time. Each case takes the locks it needs itself, so
// none is held on entry.
short Reco::RecvWorker::processMsg(RecoMsg& m)
{
    Reco& r = ctx();
    const int id = static_cast<int>(m.getMsgId());
    // Without byte tracing, the message right after an image is not logged, which keeps a run of
    // layers from filling the log. The test uses the previous id, so the first image of a run does
    // appear.
    if (traceRecvData || !isImageMsg(lastMsgId))
        VLOGC(LS_TRACE, LC_COM, "Reco msg got: %s.", m.toStr().c_str());
    lastMsgId = id;

    switch (id) {
    case msg::MSG_LOG_MESSAGE: {
        // The local shared_ptr keeps the listener alive through the call, even if it is replaced
        // meanwhile.
        const std::shared_ptr<LogListener> listener = r.getOrvexLogListener();
        utils::ParsedArg<char*> text;
        m.getArg(msg::ARG_ORVEX_LOG, text);
        if (listener && text.present && text.value)
            listener->logContent(text.value, text.length);
        break;
    }
    case msg::MSG_STATUS: {
        const RecoStatus st = RecoStatus::parse(m);
        int reco, orvex, sensor;
        {
            utils::Writeable<Data> d(r.data);
            if (st.recoStatus.present)
                d->recopcStatus = st.recoStatus.value;
            if (st.orvexStatus.present)
                d->orvexStatus = st.orvexStatus.value;
            if (st.sensorStatus.present)
                d->sensorStatus = st.sensorStatus.value;
            // Read back under the same access, so the log shows the merged state: a status that
            // this message did not carry appears with its earlier value.
            reco = d->recopcStatus;
            orvex = d->orvexStatus;
            sensor = d->sensorStatus;
        }
        const unsigned uid = st.uid.present ? static_cast<unsigned>(st.uid.value) : 0u;
        VLOGC(LS_TRACE, LC_STATE, "Current status: Reco: %d, orvex: %d, sensor: %d, uid: %u/%08X.", reco, orvex, sensor,
              uid, uid);
        if (orvex == 1)
            VLOG(LS_NOTE, "Reco signals: Cannot connect to orvex.");
        break;
    }
    case msg::MSG_FINAL_IMG_DATA:
    case msg::MSG_FRAME_IMG_DATA: {
        ParsedImageMsg p(m);
        return processMsgImage(p);
    }
    case msg::MSG_ERROR: {
        utils::ParsedArg<int> prx, err;
        m.getArg(msg::ARG_PRX_ERROR_CODE, prx);
        m.getArg(msg::ARG_ERROR_CODE, err);
        utils::Writeable<Data> d(r.data);
        // Handled before the PC's own code, so that the -10 set below wins if a message carries
        // both.
        if (prx.present) {
            VLOG(LS_NOTE, "Orvex errorcode: %d.", prx.value);
            d->orvexErr = prx.value;
        }
        if (err.present) {
            VLOG(LS_NOTE, "Reco errorcode: %d: %s.", err.value, msg::toStr(static_cast<msg::MsgErr>(err.value)));
            if (err.value == msg::ERR_SENSOR_NOT_CALIBRATED) {
                d->isNotCalibrated = true;
                VLOG(LS_NOTE, "Reco signals: No valid calibration files.");
            } else if (err.value == msg::ERR_ANGLE_MODE_NEEDS_MULTI_LAYER) {
                // The same value that MSG_SET_LAYER_PARAMS stores when it finds angle mode with a
                // single layer, so both ways of noticing look alike to readers of orvexErr.
                d->orvexErr = -10;
                VLOG(LS_NOTE, "Reco signals: Cannot exposure multiview with only single layer.");
            }
        }
        break;
    }
    case msg::MSG_METADATA: {
        utils::ParsedArg<char*> frmt;
        m.getArg(msg::ARG_PRX_FRMT, frmt);
        if (!frmt.present) {
            VLOG(LS_NOTE, "Failed to get orvex metadata.");
            break;
        }
        utils::Writeable<Data> d(r.data);
        // Assigned with its length, because the records may contain NULs. A null pointer gives an
        // empty string with length 0.
        d->orvexMeta.assign(frmt.value ? frmt.value : "", static_cast<std::size_t>(frmt.value ? frmt.length : 0));
        // Decoded under the write access already held, since the decoder also stores the serial
        // number and version there. If it throws, the raw bytes stay stored and downloadFullMsg
        // logs the error.
        r.decodeOrvexMetadata(d);
        break;
    }
    case msg::MSG_SET_LAYER_PARAMS: {
        utils::ParsedArg<int> layers, angle, al, dist, af;
        m.getArg(msg::ARG_NO_LAYERS, layers);
        m.getArg(msg::ARG_ANGLE_MODE, angle);
        m.getArg(msg::ARG_AL_CONFIGURED, al);
        m.getArg(msg::ARG_DEPTH_DIST, dist);
        m.getArg(msg::ARG_AUTOFOCUS, af);
        // A copy taken under the lock, so that the log line and the check below work on one state
        // after the lock is gone.
        Data now;
        {
            utils::Writeable<Data> d(r.data);
            // Arguments that were not sent leave their flags unchanged.
            if (layers.present)
                d->isMultiLayer = layers.value > 1;
            if (angle.present)
                d->isAngleMode = angle.value > 0;
            if (al.present)
                d->isAlConfigured = al.value > 0;
            if (dist.present)
                d->depthDist = dist.value;
            if (af.present)
                d->isAutofocus = af.value == 1;
            now = *d;
        }
        VLOGC(LS_TRACE, LC_COM, "IsMultilayer: %d, LayerCnt: %d, Angle mode: %d, isAL: %d, depthDist: %d, isAutofocus: %d",
              now.isMultiLayer, layers.value, now.isAngleMode, now.isAlConfigured, static_cast<int>(now.depthDist),
              now.isAutofocus);
        r.configureFrames(m);
        // Tested after configureFrames, so the layer count is the one that this message led to. An
        // autofocus exposure is exempt.
        if (r.stack.layers.size() == 1 && now.isAngleMode && !now.isAutofocus) {
            VLOG(LS_NOTE, "Detected anglemode but multilayer mode disabled.");
            utils::Writeable<Data>(r.data)->orvexErr = -10;
        }
        break;
    }
    case msg::MSG_CALC_STATUS: return processMsgCalcStatus(m);
    // A known id that is passed over without a log line, unlike those that reach the default case.
    case msg::MSG_SLICE_BREAKS: break;
    default: VLOGC(LS_TRACE, LC_COM, "Dropped reco msg: %s.", m.toStr().c_str()); break;
    }
    return VEXIL_OK;
}

// Takes in which layers the PC has ready and, if no request is under way, asks for the next one.
// While a request is outstanding, nothing is sent here, because processMsgImage asks for the
// following layer once the image arrives.
short Reco::RecvWorker::processMsgCalcStatus(const RecoMsg& m)
{
    Reco& r = ctx();
    utils::ParsedArg<int> smallest, largest, alStatus;
    m.getArg(msg::ARG_SMALLEST_INDEX, smallest);
    m.getArg(msg::ARG_LARGEST_INDEX, largest);
    m.getArg(msg::ARG_AL_STATUS, alStatus);
    bool applied = false;
    if (r.isMultilayerMode() && smallest.present && largest.present) {
        // The PC's indices lie 4 below those used here: -4..4 becomes 0..8. The sum is made in 64
        // bits and clamped, so an extreme index cannot wrap.
        r.setFramesAvailable(clampToInt(static_cast<long long>(smallest.value) + 4),
                             clampToInt(static_cast<long long>(largest.value) + 4));
        applied = true;
    }
    if (alStatus.present) {
        // Status 2 is the one that marks the auto layer as available. Other values still lead to a
        // request below if an auto layer index is already known.
        if (alStatus.value == 2)
            r.setAutoLayerAvailable();
        if (r.getAutoLayerIdx() >= 0)
            applied = true;
    }
    if (!applied)
        return VEXIL_OK;
    // This is how the first request after the centre layer starts.
    utils::Upgradeable<StackPrcStatus> u(r.stackStatus);
    // One request at a time: a second one would change the index that processMsgImage uses to
    // place the next image.
    if (u->getLastReq() >= 0)
        return VEXIL_OK;
    const int next = u->getNextToReq();
    if (next < 0 || static_cast<std::size_t>(next) >= u->states.size())
        return VEXIL_OK;
    VLOGC(LS_TRACE, LC_COM, "StackIdx[%d]: requesting %s, was idle.", next,
          u->states[static_cast<std::size_t>(next)].toStrIdx().c_str());
    // The state is changed first and the entry read again for sending, so the request goes out
    // with the entry as it stands after the change.
    r.setFrameStatus(u, next, State::REQ);
    r.sendReqForFrame(u->states[static_cast<std::size_t>(next)]);
    return VEXIL_OK;
}

// Takes in one full layer image: checks it, stores it in the layer last requested, hands that
// layer to the workers and requests the next. Messages without the all-data flag go to the preview
// instead. A dropped image leaves the stack as it was.
short Reco::RecvWorker::processMsgImage(ParsedImageMsg& p)
{
    Reco& r = ctx();
    const utils::ParsedArg<char*> img = p.getImgData();
    if (!img.present) {
        VLOG(LS_ERR, "No image data in msg.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    const utils::ParsedArg<int> w = p.getInt(msg::ARG_WIDTH);
    const utils::ParsedArg<int> h = p.getInt(msg::ARG_HEIGHT);
    if (!w.present || !h.present) {
        VLOG(LS_ERR, "Failed to get params from msg, failed to get srcImg dimensions.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    const utils::ParsedArg<int> allData = p.getInt(msg::ARG_ALL_DATA);
    if (!allData.present || allData.value == 0)
        return processMsgPreview(p);
    const utils::ParsedArg<int> depth = p.getInt(msg::ARG_DEPTH_IDX);
    const utils::ParsedArg<int> angle = p.getInt(msg::ARG_ANGLE_IDX);
    if (!depth.present || !angle.present) {
        VLOG(LS_ERR, "No depth/angle index in message.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Two bytes per pixel, in 64 bits: 40000 x 40000 would need 3200000000 bytes, more than an int
    // holds. The exact match with the received length is what allows the single memcpy below.
    const long long bytes = 2LL * w.value * h.value;
    if (w.value <= 0 || h.value <= 0 || img.length != bytes) {
        VLOG(LS_WARN, "Imagedata size in msg invalid: %d bytes for image of: %d x %d = %lld bytes.", img.length,
             w.value, h.value, bytes);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }

    const bool autofocus = r.isAutofocusImage();
    // Held to the end of the method, so the index, the stored image and the next request belong to
    // one state of the stack.
    utils::Upgradeable<StackPrcStatus> u(r.stackStatus);
    // The outstanding request decides where the image goes; the indices in the message just
    // confirm it.
    const int idx = u->getLastReq();
    if (idx < 0) {
        VLOG(LS_NOTE, "Got frame while expecting none -> DROPPING IT.");
        return VEXIL_OK;
    }
    if (static_cast<std::size_t>(idx) >= r.stack.layers.size()) {
        VLOG(LS_ERR, "StackIdx[%d]: no such layer in the stack of %d.", idx, static_cast<int>(r.stack.layers.size()));
        return VEXIL_INTERNAL_ERROR;
    }
    // A copy, because setFrameStatus changes the entry later while the status on arrival is still
    // needed.
    const State s = u->states[static_cast<std::size_t>(idx)];
    long long rxDepth;
    long long rxAngle;
    if (VexilIni::getItem(DISABLE_LAYER_NUMBER_CHECK)) {
        VLOG(LS_INFO, "Faking correct reply of layer numbers.");
        rxDepth = s.depthIdx;
        rxAngle = s.angleIdx;
    } else {
        // The same shift by 4 as in processMsgCalcStatus: a received depth of 0 is compared as 4.
        rxDepth = static_cast<long long>(depth.value) + 4;
        rxAngle = static_cast<long long>(angle.value) + 4;
    }
    const utils::ParsedArg<double> scaling = p.getScalingFactor();
    // The layer keeps the reciprocal: a factor of 0.5 is stored as 2.0. A missing or non-positive
    // factor gives 1.0, which avoids a division by zero.
    const double div = scaling.present && scaling.value > 0 ? 1.0 / scaling.value : 1.0;

    // The first image is accepted without comparing its indices, and its arrival sets the grab
    // time of the whole stack.
    if (s.status == State::INITIAL) {
        VLOGC(LS_TRACE, LC_COM, "StackIdx[%d]: (%d, %d) Initial frame received.", idx, s.depthIdx, s.angleIdx);
        r.stack.grabTime.set(utils::Time::now);
    } else {
        // A depth of 100 is exempt from the check. For other mismatches the request stays open, so
        // refreshFrameRequest can renew it when its lifetime is over.
        if ((rxDepth != s.depthIdx || rxAngle != s.angleIdx) && depth.value != 100) {
            VLOGC(LS_WARN, LC_COM,
                  "StackIdx[%d]: Got unexpected layer: (%d,%d), expecting: (%d,%d), which gets re-requested on timeout.",
                  idx, clampToInt(rxDepth), clampToInt(rxAngle), s.depthIdx, s.angleIdx);
            return VEXIL_OK;
        }
        if (!s.reqTime.isNull())
            VLOG(LS_TRACE, "StackIdx[%d]: (%d, %d) Imagedata download done, rx delay: %d ms.", idx, s.depthIdx,
                 s.angleIdx, s.reqTime.laterMs(utils::Time::now));
        else
            VLOG(LS_TRACE, "StackIdx[%d]: (%d, %d) Download start time not set.", idx, s.depthIdx, s.angleIdx);
    }

    // The ranges go to the layer the image is stored in, only once it is accepted: a dropped image must
    // not touch a layer that a worker may be processing.
    addImageXrayRanges(p, idx);
    StackStudy::Layer& layer = r.stack.layers[static_cast<std::size_t>(idx)];
    layer.div.set(div);
    {
        // The buffer now belongs to this block and is freed at its end, so img.value must not be
        // used from here on.
        const std::unique_ptr<char[]> pixels(p.extractImgData());
        imgt::ImageT2<unsigned short> raw(static_cast<unsigned long>(w.value), static_cast<unsigned long>(h.value));
        std::memcpy(raw.origin(), pixels.get(), static_cast<std::size_t>(bytes));
        raw.attrib().pixelUm = kLayerPixelUm;
        raw.attrib().pixelMax = 65535;
        layer.rawImage = raw;
    }

    // An autofocus image leaves here: it starts no quality calculation, does not go to the layer
    // workers and does not trigger the next request below.
    if (autofocus) {
        preprocessAutofocus(r.stack, idx);
        return processAutofocusImage(layer, idx, u);
    }

    // The quality value comes from the first image alone and is started before that layer is given
    // to the workers.
    if (s.status == State::INITIAL)
        r.calcXqvFromLayer(idx);
    // Set before the layer is queued, so that FAILED below can replace it if the pool turns the
    // layer away.
    r.setFrameStatus(u, idx, State::LOADED);
    VLOG(LS_TRACE, "Schedule preprc of layer[%d].", idx);
    r.layerWorkers.process(idx);
    // A stopped pool takes no more layers: such a layer would wait forever.
    const std::vector<int> cancelled = r.layerWorkers.getCancelledIndexes();
    if (std::find(cancelled.begin(), cancelled.end(), idx) != cancelled.end())
        r.setFrameStatus(u, idx, State::FAILED);

    // The next layer is requested only now that this one is stored. Without a next index the chain
    // ends here, and processMsgCalcStatus starts it again when more layers are announced.
    const int next = u->getNextToReq();
    if (next >= 0 && static_cast<std::size_t>(next) < u->states.size()) {
        const State& n = u->states[static_cast<std::size_t>(next)];
        VLOGC(LS_TRACE, LC_COM, "StackIdx[%d]: Requesting (%d,%d).", next, n.depthIdx, n.angleIdx);
        r.setFrameStatus(u, next, State::REQ);
        r.sendReqForFrame(u->states[static_cast<std::size_t>(next)]);
    } else {
        VLOGC(LS_TRACE, LC_COM, "All frames in current queue downloaded.");
    }
    return VEXIL_OK;
}

// Does nothing for a preview piece, whose pairs must not be taken as ranges of a full layer.
void Reco::RecvWorker::addImageXrayRanges(const ParsedImageMsg& p, int stackIdx)
{
    const utils::ParsedArg<int> allData = p.getInt(msg::ARG_ALL_DATA);
    if (!allData.present || allData.value == 0)
        return;
    ctx().stack.setSliceRangesOfLayer(static_cast<std::size_t>(stackIdx), p.getRanges());
}

// Puts one piece of the live preview into the preview image at its column offset. Pieces come with
// 2 or 4 bytes per pixel and are brought to int before copying.
short Reco::RecvWorker::processMsgPreview(const ParsedImageMsg& p)
{
    Reco& r = ctx();
    const utils::ParsedArg<int> w = p.getInt(msg::ARG_WIDTH);
    const utils::ParsedArg<int> h = p.getInt(msg::ARG_HEIGHT);
    const utils::ParsedArg<char*> img = p.getImgData();
    if (!w.present || !h.present || !img.present) {
        VLOG(LS_ERR, "All required parameters are not set.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Sizes are checked whole before anything is divided by them or allocated.
    const long long bpp = p.getImgPixelBits();
    // Multiplying back catches lengths that the cut-off division hides: 10001 bytes for 100 x 50
    // give 2, but 2 * 100 * 50 is 10000. Sizes of zero or below give 0 bytes per pixel and are
    // refused here too.
    if ((bpp != 2 && bpp != 4) || bpp * w.value * h.value != img.length) {
        VLOG(LS_ERR, "Unexpected pixelsize of preview: %d, datalen: %d, wh: (%d,%d).", clampToInt(bpp), img.length,
             w.value, h.value);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    const utils::ParsedArg<int> offsetArg = p.getInt(msg::ARG_OFFSET);
    const int offset = offsetArg.present ? offsetArg.value : 0;

    utils::Writeable<PiecewisePreview> pv(r.preview);
    const int pw = pv->image.w();
    // The height grows to fit a taller piece, up to kMaxPreviewHeight, and does not shrink again;
    // the width stays. A preview without width is left alone.
    if (pw > 0 && h.value > pv->image.h() && pv->image.h() < kMaxPreviewHeight)
        pv->resizeImage(imgt::Size{pw, std::min(h.value, kMaxPreviewHeight)});
    if (offset < 0) {
        VLOG(LS_NOTE, "Invalid preview image part: w: %d, offset: %d, preview.w: %d.", w.value, offset, pw);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // A piece that begins right of the preview is dropped without an error, which includes the
    // case of a preview that has no width yet. One that begins inside but reaches past the edge
    // goes on to copyNewSegment.
    if (offset >= pw) {
        VLOG(LS_TRACE, "Got preview offset: %d, current w: %d -> dropped.", offset, pw);
        return VEXIL_OK;
    }
    imgt::ImageT2<int> segment(static_cast<unsigned long>(w.value), static_cast<unsigned long>(h.value));
    if (bpp == 4) {
        std::memcpy(segment.origin(), img.value, static_cast<std::size_t>(img.length));
    } else {
        const unsigned char* src = reinterpret_cast<const unsigned char*>(img.value);
        int* dst = segment.origin();
        const std::size_t n = static_cast<std::size_t>(w.value) * static_cast<std::size_t>(h.value);
        for (std::size_t i = 0; i < n; ++i) {
            // Read as unsigned, so 0xFFFF becomes 65535 and not -1; memcpy is used because the
            // source need not be aligned.
            unsigned short v;
            std::memcpy(&v, src + 2 * i, sizeof v);
            dst[i] = v;
        }
    }
    pv->copyNewSegment(segment, offset);
    return VEXIL_OK;
}

// Cuts off columns at the left edge that are zero over the full height: with 3 of them, an image
// 1000 wide becomes 997 wide. Zero columns further right are kept, since counting stops at the
// first column with a non-zero pixel.
void Reco::RecvWorker::validateFrame(imgt::ImageT2<unsigned short>& image)
{
    const int w = image.w();
    const int h = image.h();
    int zeroCols = 0;
    for (; zeroCols < w; ++zeroCols) {
        bool allZero = true;
        for (int y = 0; y < h && allZero; ++y)
            allZero = image.at(static_cast<unsigned long>(zeroCols), static_cast<unsigned long>(y)) == 0;
        if (!allZero)
            break;
    }
    // An image that is zero throughout is left as it is, because cropping would leave a width of
    // 0.
    if (zeroCols == 0 || zeroCols == w)
        return;
    VLOG(LS_WARN, "Detected %d zero columns from left of the image %d x %d, cropping them, new width: %d.", zeroCols, w,
         h, w - zeroCols);
    // Cropped into a second image, so the source is not overwritten while it is still being read.
    imgt::ImageT2<unsigned short> cropped;
    cropped.assign(image, imgt::Rect(zeroCols, 0, w - zeroCols, h));
    image = cropped;
}

} // namespace vexil::sensor::reco
