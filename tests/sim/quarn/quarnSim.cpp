/*
 * Plays the panel's side of a line-based text protocol over a socket, with answers a test can
 * script. serve() takes one line at a time from nextLine(), logs it and hands it to handle(),
 * which prefers a scripted reply and otherwise answers from the built-in state, passing status
 * polls, frame requests and firmware uploads to their own methods. The setters and observers may
 * run on another thread than the serving one, so they share the script and the logs with it under
 * m_mutex. A played capture has no timer of its own: "init", the request of frame 0, "getparams"
 * and later "status" move it from phase to phase.
 */
#include "quarn/quarnSim.h"

#include "common/simIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vexil::sim {

namespace {

// Length of one wait on the socket, after which the loops look at expiry and m_drop again.
constexpr int POLL_MS = 20;
// Limit for the whole block of raw bytes, not for each receive.
constexpr int RAW_TIMEOUT_MS = 5000;
// Checked while no newline is in the buffer, so that a peer which never ends its line can't grow
// it without limit.
constexpr std::size_t LINE_MAX = 4096;

// A line without a space is its own first word: "init" gives "init", "status recpcstatus=7" gives
// "status". The result is the key of the scripted replies.
std::string firstWord(const std::string& line)
{
    const std::size_t sp = line.find(' ');
    return sp == std::string::npos ? line : line.substr(0, sp);
}

// Value of "key:" or "key=" in a command line; def when absent or not a number.
long long valueOf(const std::string& line, const std::string& key, long long def)
{
    for (const char sep : {':', '='}) {
        // The leading space keeps "size" from matching the end of a longer key. The colon form is
        // tried first and wins when both are there.
        const std::string k = " " + key + sep;
        const std::size_t p = line.find(k);
        if (p == std::string::npos)
            continue;
        const char* s = line.c_str() + p + k.size();
        char* end = nullptr;
        const long long v = std::strtoll(s, &end, 10);
        // strtoll stops at the first character that is no digit, so " size=1024 x" gives 1024; end
        // == s means that no number was found.
        return end == s ? def : v;
    }
    return def;
}

void putLe32(std::string& out, std::int32_t v)
{
    // Shifting the unsigned value gives the same bytes on any host: 258 goes out as 02 01 00 00.
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

} // namespace

QuarnSim::QuarnSim() : QuarnSim(Options()) {}

QuarnSim::QuarnSim(const Options& options) : m_options(options) {}

// The serving lambda captured this, so the loop has to end before the members it uses are
// destroyed.
QuarnSim::~QuarnSim() { stop(); }

void QuarnSim::start()
{
    m_stream = StreamFaults(m_options.faults);
    m_loop.start({m_options.lifetimeMs, m_options.maxConnections, m_options.port}, [this](int fd) {
        // Here the connection is held without a command being read, until the lifetime ends or
        // dropLink() is called.
        if (m_options.faults.silentHandshake || silenced())
            holdSilent(fd, [this] { return expired() || m_drop.load(); });
        else
            serve(fd);
        // Cleared when the connection has ended, so one dropLink() costs one connection and the
        // next client is served normally.
        m_drop = false;
    });
}

void QuarnSim::setCapturePlay(const CapturePlay& play)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_playing = true;
    m_play = play;
    // One frame serves the download test and at least one more the exposure. With a single frame,
    // playedStatus() would report 0 frames during the exposure.
    m_play.frames = std::max(2, m_play.frames);
}

int QuarnSim::captures() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_captures;
}

// The caller holds m_mutex; locking it here again would deadlock. The step from EXPOSING to DONE
// is made by the first call after the exposure time, so a capture nobody polls stays in EXPOSING.
QuarnSim::Status QuarnSim::playedStatus()
{
    const int all = m_play.frames;
    switch (m_phase) {
    case Phase::NONE: return Status{3, 0};
    case Phase::ARMED:
    case Phase::TESTED: return Status{3, 1};
    case Phase::EXPOSING: {
        const long long elapsed = io::nowMs() - m_exposedAt;
        if (elapsed < m_play.exposureMs) {
            // Frames spread evenly over the exposure, with the last one held back until it ends.
            // With 4 frames and 1000 ms the count is 1 at first, 2 from 334 ms, 3 from 667 ms, and
            // DONE then reports 4. An exposure of 0 ms skips this branch.
            const long long k = 1 + elapsed * (all - 1) / std::max(1, m_play.exposureMs);
            return Status{3, static_cast<int>(std::min<long long>(k, all - 1))};
        }
        m_phase = Phase::DONE;
        return Status{5, all};
    }
    case Phase::DONE: return Status{5, all};
    }
    return Status{3, 0};
}

void QuarnSim::stop()
{
    m_loop.stop();
}

// ---- script

void QuarnSim::setPanelSize(int w, int h)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_w = w;
    m_h = h;
}

void QuarnSim::setDevInfo(const std::string& serial, const std::string& version, int bootTemp16, int currentTemp16)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_serial = serial;
    m_version = version;
    m_bt = bootTemp16;
    m_ct = currentTemp16;
}

void QuarnSim::pushStatus(const Status& s)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_status.push_back(s);
}

void QuarnSim::setFramesAvailable(int n)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // This can lower the count too, whereas a status answer can only raise it.
    m_available = n;
}

void QuarnSim::pushFrameReply(const FrameReply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_frameReplies.push_back(r);
}

void QuarnSim::setStatusWords(const std::vector<std::uint16_t>& words)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_statusWords = words;
}

void QuarnSim::pushReply(const std::string& cmd, const Reply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_once[cmd].push_back(r);
}

void QuarnSim::setReply(const std::string& cmd, const Reply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_set[cmd] = r;
}

void QuarnSim::setFlashAnswer(const std::string& line)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_flashAnswer = line;
}

void QuarnSim::setFlashResult(const std::string& line, int delayMs)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_flashResult = line;
    m_flashDelayMs = delayMs;
}

void QuarnSim::setVersionAfterFlash(const std::string& version)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_versionAfterFlash = version;
}

void QuarnSim::dropLink(bool refuseReconnects)
{
    // Refusing comes before the drop; the other way round, a client that saw its link close could
    // reconnect in between.
    if (refuseReconnects)
        m_loop.refuse();
    m_drop = true;
}

// ---- observations

std::vector<std::string> QuarnSim::commands() const
{
    // The caller gets a copy, which it can walk through while the serving thread goes on
    // appending.
    std::lock_guard<std::mutex> l(m_mutex);
    return m_commands;
}

int QuarnSim::count(const std::string& cmd) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return static_cast<int>(std::count_if(m_commands.begin(), m_commands.end(),
                                          [&](const std::string& c) { return firstWord(c) == cmd; }));
}

int QuarnSim::sq() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_sq;
}

bool QuarnSim::xrayDone() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_xrayDone;
}

std::string QuarnSim::firmware() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_firmware;
}

std::vector<std::size_t> QuarnSim::firmwareReads() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_firmwareReads;
}

std::string QuarnSim::errors() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_errors;
}

// Takes m_mutex itself, so it must be called without the lock held.
void QuarnSim::addError(const std::string& e)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_errors += e + "\n";
}

// ---- serving

bool QuarnSim::expired() const { return m_loop.expired(); }

bool QuarnSim::pause(int ms) const
{
    // Expiry cuts the pause short, and callers give up on a false result. m_drop isn't looked at
    // here; a drop during a pause shows at the next send or the next line.
    return io::pause(ms, [this] { return expired(); });
}

// buf outlives the call: whatever arrived behind the newline, be it further commands or the first
// firmware bytes, stays in it for the next reader.
bool QuarnSim::nextLine(int fd, std::string& buf, std::string& line)
{
    for (;;) {
        // Tested before the buffer, so after a drop even complete lines that already arrived stay
        // unanswered.
        if (expired() || m_drop)
            return false;
        const std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            return true;
        }
        if (buf.size() > LINE_MAX) {
            addError("line too long");
            return false;
        }
        if (io::receiveSome(fd, buf, POLL_MS) < 0)
            return false;
    }
}

// Moves exactly n bytes from buf to out and leaves the rest in buf. On failure out is untouched.
bool QuarnSim::readRaw(int fd, std::string& buf, std::size_t n, std::string& out, std::vector<std::size_t>* reads)
{
    const long long end = io::nowMs() + RAW_TIMEOUT_MS;
    // Bytes that came in together with the command line count as the first receive; without them
    // the sizes would not add up to what arrived.
    if (reads && !buf.empty())
        reads->push_back(buf.size());
    while (buf.size() < n) {
        const std::size_t had = buf.size();
        if (expired() || io::nowMs() >= end || io::receiveSome(fd, buf, POLL_MS) < 0)
            return false;
        // A wait that brought nothing leaves the size as it was and is not recorded.
        if (reads && buf.size() > had)
            reads->push_back(buf.size() - had);
    }
    out = buf.substr(0, n);
    buf.erase(0, n);
    return true;
}

void QuarnSim::serve(int fd)
{
    std::string buf;
    std::string line;
    while (nextLine(fd, buf, line)) {
        {
            // Logged before it is handled, so a test that has seen the answer also finds the
            // command in commands().
            std::lock_guard<std::mutex> l(m_mutex);
            m_commands.push_back(line);
        }
        if (handle(fd, buf, line) != Outcome::GO_ON)
            return;
    }
}

// The effects of a command (sq, the capture's phase, the x-ray-done mark) come before the scripted
// reply, so they hold even when the script replaces or withholds the answer. The built-in answers
// are reached when no reply was scripted.
QuarnSim::Outcome QuarnSim::handle(int fd, std::string& buf, const std::string& line)
{
    const std::string cmd = firstWord(line);
    Reply scripted;
    bool haveScripted = false;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        auto once = m_once.find(cmd);
        if (once != m_once.end() && !once->second.empty()) {
            // A one-shot reply goes before the lasting one, which takes over again when the queue
            // is empty: with one silence pushed and a text set, the first command gets nothing and
            // the second gets the text.
            scripted = once->second.front();
            once->second.pop_front();
            haveScripted = true;
        } else if (m_set.count(cmd)) {
            scripted = m_set[cmd];
            haveScripted = true;
        }
        if (cmd == "init")
            m_sq = static_cast<int>(valueOf(line, "sq", -1));
        if (m_playing && cmd == "init") {
            // Any phase is left for ARMED, so an "init" during an exposure abandons that capture
            // and begins the next.
            m_phase = Phase::ARMED;
            ++m_captures;
        }
        // The temperature check after the first frame: the unit lets the exposure start.
        if (m_playing && cmd == "getparams" && m_phase == Phase::TESTED) {
            // Reached from TESTED alone: a "getparams" before frame 0 was asked for starts
            // nothing, and a repeated one doesn't restart the exposure clock.
            m_phase = Phase::EXPOSING;
            m_exposedAt = io::nowMs();
        }
    }
    if (cmd == "init") {
        m_stream = StreamFaults(m_options.faults);
        return Outcome::GO_ON; // never answered
    }
    if (cmd == "status" && line.find("recpcstatus=7") != std::string::npos) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_xrayDone = true;
    }
    if (haveScripted) {
        // The delay also applies to a close or a silence, so a link can be made to break some time
        // after the command.
        if (scripted.delayMs > 0 && !pause(scripted.delayMs))
            return Outcome::STOP;
        if (scripted.close)
            return Outcome::CLOSE;
        if (scripted.silent)
            return Outcome::GO_ON;
        return sendLine(fd, scripted.line) ? Outcome::GO_ON : Outcome::CLOSE;
    }

    if (cmd == "status")
        return answerStatus(fd, line.find("recpcstatus=7") != std::string::npos);
    if (cmd == "getcollimation") {
        std::string l;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            l = "W:" + std::to_string(m_w) + " H:" + std::to_string(m_h);
        }
        return sendLine(fd, l) ? Outcome::GO_ON : Outcome::CLOSE;
    }
    if (cmd == "getparams") {
        std::string l;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            l = "getparams ser=" + m_serial + " version=" + m_version + " bt=" + std::to_string(m_bt) +
                " ct=" + std::to_string(m_ct);
        }
        return sendLine(fd, l) ? Outcome::GO_ON : Outcome::CLOSE;
    }
    if (cmd == "getframepart")
        return sendFrame(fd, static_cast<int>(valueOf(line, "FrameNo", -1)), static_cast<int>(valueOf(line, "Offset", -1)),
                         static_cast<int>(valueOf(line, "DataLen", -1)));
    if (cmd == "updatesoftware")
        return firmwareUpload(fd, buf, valueOf(line, "size", -1));
    // The line is noted but not answered and the connection stays open; the client sees a missing
    // reply.
    addError("unexpected command: " + line);
    return Outcome::GO_ON;
}

QuarnSim::Outcome QuarnSim::answerStatus(int fd, bool xrayDone)
{
    Status s;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // The x-ray-done notice gets the current state without moving the script on.
        if (!xrayDone && !m_status.empty()) {
            // Kept when the queue runs dry. Before anything was pushed it is the default, state 0
            // with 0 frames.
            m_lastStatus = m_status.front();
            m_status.pop_front();
        }
        s = m_lastStatus;
        // A played capture overrides the scripted status, though queued entries are still used up.
        if (m_playing)
            s = playedStatus();
        // Raised before the answer leaves, so a client that asks for a frame right after reading
        // the count is not refused. Answers that carry no usable count don't raise it.
        if (s.kind == Status::NORMAL || s.kind == Status::NO_SENSORSTATUS)
            m_available = std::max(m_available, s.frames);
    }
    const std::string st = " sensorstatus=" + std::to_string(s.state);
    const std::string fc = " fcaptured=" + std::to_string(s.frames);
    switch (s.kind) {
    case Status::NORMAL: return sendLine(fd, "status" + st + fc) ? Outcome::GO_ON : Outcome::CLOSE;
    case Status::NO_FCAPTURED: return sendLine(fd, "status" + st) ? Outcome::GO_ON : Outcome::CLOSE;
    case Status::BAD_FCAPTURED: return sendLine(fd, "status" + st + " fcaptured=x") ? Outcome::GO_ON : Outcome::CLOSE;
    case Status::NO_SENSORSTATUS: return sendLine(fd, "status" + fc) ? Outcome::GO_ON : Outcome::CLOSE;
    case Status::SILENT: return Outcome::GO_ON;
    case Status::CLOSE: return Outcome::CLOSE;
    }
    return Outcome::GO_ON;
}

QuarnSim::Outcome QuarnSim::sendFrame(int fd, int frame, int offset, int dataLen)
{
    int w = 0;
    int h = 0;
    int available = 0;
    int capture = 0;
    FrameReply fr;
    std::vector<std::uint16_t> words;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        w = m_w;
        h = m_h;
        available = m_available;
        if (m_playing) {
            // m_captures was already raised by "init", so the first capture has number 0; max()
            // covers a request before any "init".
            capture = std::max(0, m_captures - 1);
            // The phase moves when the request arrives, not when the bytes are out, so the
            // "getparams" that follows finds TESTED.
            if (frame == 0 && m_phase == Phase::ARMED)
                m_phase = Phase::TESTED;
        }
        if (!m_frameReplies.empty()) {
            fr = m_frameReplies.front();
            m_frameReplies.pop_front();
        }
        words = m_statusWords;
    }
    // Computed in 64 bits. Only whole frames are served: 64 x 48 needs DataLen 6144 and Offset 0,
    // and a missing value arrives as -1 and fails the check.
    const long long bytes = 2LL * w * h;
    if (frame < 0 || frame >= available || offset != 0 || dataLen != bytes) {
        addError("bad frame request: " + std::to_string(frame) + " of " + std::to_string(available) +
                 ", offset " + std::to_string(offset) + ", len " + std::to_string(dataLen));
        return Outcome::GO_ON;
    }

    std::string out;
    // A header of three 32-bit words, then two bytes a pixel: 6156 bytes for 64 x 48.
    out.reserve(static_cast<std::size_t>(12 + bytes));
    putLe32(out, frame);
    putLe32(out, fr.fault == FrameFault::BAD_SECOND_WORD ? 1 : 0);
    putLe32(out, dataLen);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint16_t v = pixel(x, y, frame, capture);
            // The status words cover as many columns as there are words; column 12 gets the frame
            // number if at least 13 were set.
            if (y == 0 && x < static_cast<int>(words.size()))
                v = x == 12 ? static_cast<std::uint16_t>(frame) : words[static_cast<std::size_t>(x)];
            out += static_cast<char>(v & 0xFF);
            out += static_cast<char>(v >> 8);
        }

    // The header and half the pixel bytes, 12 + 3072 = 3084 for 64 x 48.
    const std::size_t half = 12 + static_cast<std::size_t>(bytes / 2);
    switch (fr.fault) {
    case FrameFault::NONE:
    case FrameFault::BAD_SECOND_WORD: {
        StreamFaults::Next next = StreamFaults::GO;
        const auto stop = [this] { return expired() || m_drop.load(); };
        // The faults from the options act on this path alone; the scripted faults below use plain
        // sends, so the two kinds don't mix in one frame.
        if (sendStream(fd, m_stream, out.data(), out.size(), stop, next))
            return Outcome::GO_ON;
        if (next == StreamFaults::SILENT)
            holdSilent(fd, stop);
        return Outcome::CLOSE;
    }
    case FrameFault::SHORT_HEADER: return sendAll(fd, out.data(), 6) ? Outcome::GO_ON : Outcome::CLOSE;
    case FrameFault::STALL:
        if (!sendAll(fd, out.data(), half) || !pause(fr.pauseMs))
            return Outcome::CLOSE;
        return sendAll(fd, out.data() + half, out.size() - half) ? Outcome::GO_ON : Outcome::CLOSE;
    case FrameFault::HALF_THEN_SILENT: return sendAll(fd, out.data(), half) ? Outcome::GO_ON : Outcome::CLOSE;
    case FrameFault::CLOSE_MID:
        sendAll(fd, out.data(), half);
        return Outcome::CLOSE;
    case FrameFault::SLOW_CHUNKS: {
        // chunkBytes is 0 unless set, and a step of 0 would never reach the end of the frame.
        const std::size_t chunk = static_cast<std::size_t>(std::max(fr.chunkBytes, 1));
        for (std::size_t pos = 0; pos < out.size(); pos += chunk) {
            if (!sendAll(fd, out.data() + pos, std::min(chunk, out.size() - pos)))
                return Outcome::CLOSE;
            // No pause follows the last chunk.
            if (pos + chunk < out.size() && !pause(fr.pauseMs))
                return Outcome::CLOSE;
        }
        return Outcome::GO_ON;
    }
    }
    return Outcome::GO_ON;
}

// Runs in fixed steps: the answer line, the raw bytes, the delay, the report, then the close that
// stands for the reboot.
QuarnSim::Outcome QuarnSim::firmwareUpload(int fd, std::string& buf, long long size)
{
    std::string answer;
    std::string result;
    int delayMs = 0;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        answer = m_flashAnswer;
        result = m_flashResult;
        delayMs = m_flashDelayMs;
    }
    if (!sendLine(fd, answer))
        return Outcome::CLOSE;
    // Any other answer turns the upload down, so no raw bytes are expected and the next input is
    // read as a command line.
    if (answer != "flash status=oktoreceive")
        return Outcome::GO_ON;
    // The limit is 67108864 bytes; a missing size is -1 and fails too. The connection is closed
    // because firmware bytes that follow would be read as commands.
    if (size < 0 || size > (1 << 26)) {
        addError("bad firmware size: " + std::to_string(size));
        return Outcome::CLOSE;
    }
    std::string bytes;
    std::vector<std::size_t> reads;
    if (!readRaw(fd, buf, static_cast<std::size_t>(size), bytes, &reads)) {
        addError("firmware bytes missing");
        return Outcome::CLOSE;
    }
    {
        // Stored before the report goes out, so a client that has read it can compare firmware()
        // at once.
        std::lock_guard<std::mutex> l(m_mutex);
        m_firmware = bytes;
        m_firmwareReads = reads;
    }
    if (!pause(delayMs) || !sendLine(fd, result))
        return Outcome::CLOSE;
    // Reboot: the connection goes, the new software answers the next one.
    std::lock_guard<std::mutex> l(m_mutex);
    // Changed before the connection closes, so the next one already reads the new version. A
    // failed flash keeps the old one.
    if (!m_versionAfterFlash.empty() && result.find("status=completed") != std::string::npos)
        m_version = m_versionAfterFlash;
    return Outcome::CLOSE;
}

bool QuarnSim::sendLine(int fd, const std::string& line)
{
    const std::string l = line + "\n";
    return sendAll(fd, l.data(), l.size());
}

bool QuarnSim::sendAll(int fd, const char* p, std::size_t n)
{
    return io::sendAll(fd, p, n, [this] { return expired() || m_drop; }, POLL_MS);
}

} // namespace vexil::sim
