/*
 * Plays the unit's side of a connection that alternates between text commands and a binary stream.
 * beforeLine clears stop texts and binary messages from the front of the receive buffer before a
 * command is read as text. onLine then hands "grab" to a queued streamer, to a line capture or to
 * the base class, which also gets the other commands. beforeAnswer records what the PC sent with a
 * command, and deviceReply supplies the default answers. m_streaming decides how incoming bytes
 * are read; recorded texts, messages and queued streamers are shared with the test's thread under
 * mutex().
 */
#include "orvex/orvexSim.h"

#include "common/simIo.h"

#include "utils/strings.h"
#include "xray/orvex/dossierEncoding.h"
#include "xray/orvex/imagingTokens.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace vexil::sim {

namespace {

constexpr int DVRS_POLL_MS = 50;

// An exception from either decoding step becomes a marker text, so a bad value shows up in
// patientName() or patientId() instead of unwinding through beforeAnswer.
std::string decodePatient(const std::string& hex)
{
    try {
        const vexil::xray::orvex::DossierEncoding enc(0);
        return enc.decrypt(vexil::utils::hexToBin(hex));
    } catch (const std::exception&) {
        return "<undecodable>";
    }
}

} // namespace

OrvexSim::OrvexSim() = default;

OrvexSim::OrvexSim(const Options& options) : TextProtocolSim(options) {}

// The stop has to happen here: the server thread calls this class's overrides and uses its
// members, which are gone once the base destructor runs.
OrvexSim::~OrvexSim() { stop(); }

void OrvexSim::setUnitState(int state, int errc)
{
    // Both values change under one lock, so a "gats" answer cannot pair a new state with an old
    // error code.
    std::lock_guard<std::mutex> l(mutex());
    m_state = state;
    m_errc = errc;
}

std::string OrvexSim::patientName() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_patientName;
}

std::string OrvexSim::patientId() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_patientId;
}

std::string OrvexSim::vexilVersion() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_vexilVersion;
}

std::vector<std::string> OrvexSim::messages() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_messages;
}

bool OrvexSim::streaming() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_streaming;
}

// A connection lost in mid-stream leaves the flag set; without the reset, the next connection's
// commands would be taken for length-prefixed messages.
void OrvexSim::onConnect() { m_streaming = false; }

bool OrvexSim::onLine(int fd, std::string& buf, const std::string& key, const std::string& line)
{
    if (key == "grab") {
        Streamer streamer;
        {
            std::lock_guard<std::mutex> l(mutex());
            // Without a streamer the flag stays on after this call, so beforeLine reads what
            // follows a scripted stream as binary messages until a stop or a new connection.
            m_streaming = true;
            if (!m_streamers.empty()) {
                streamer = std::move(m_streamers.front());
                m_streamers.pop_front();
            }
        }
        // The streamer runs with the lock released, because Stream's calls take the same
        // non-recursive mutex themselves.
        if (streamer) {
            Stream stream(*this, fd, buf);
            // Messages of earlier streams stay in the list; this index hides them from the
            // streamer.
            stream.m_first = messages().size();
            streamer(stream);
            std::lock_guard<std::mutex> l(mutex());
            m_streaming = false;
            return !ending();
        }
    }
    if (servesLineCaptures()) {
        // Head and binning are only noted here; "dpwr" and "setp" still go on to the base class
        // for their answer.
        noteLineCommand(key, line);
        if (key == "grab")
            return serveLineCapture(fd, buf);
    }
    return TextProtocolSim::onLine(fd, buf, key, line);
}

// Returns true once the buffer is empty or its front can be read as text, false when the
// connection is to end. Each pass removes one thing from the front, or waits for more bytes, and
// looks again.
bool OrvexSim::beforeLine(int fd, std::string& buf)
{
    static const std::string kStop = "stop";
    for (;;) {
        if (ending())
            return false;
        // Comes first because a message that crossed the end of a line capture arrives with
        // m_streaming already off and would otherwise be read as text.
        dropStrayMessages(buf);
        // "stop" comes without a line end; a byte or two of it may still be on the way.
        const bool maybeStop = !buf.empty() && buf[0] == 's' && (buf.size() < 2 || buf[1] == 't');
        // A lone "s" waits for its next byte, which tells "stop" from "sets" or "setp"; "se" goes
        // straight on as a command.
        if (maybeStop && buf.size() < kStop.size() && kStop.compare(0, buf.size(), buf) == 0) {
            if (io::receiveSome(fd, buf, POLL_MS) < 0)
                return false;
            continue;
        }
        if (buf.compare(0, kStop.size(), kStop) == 0) {
            buf.erase(0, kStop.size());
            if (faults().ignoreStop)
                continue;
            {
                std::lock_guard<std::mutex> l(mutex());
                m_streaming = false;
            }
            static const std::string kStopped = "STOPPED BY REQUEST";
            if (!sendAll(fd, kStopped.data(), kStopped.size()))
                return false;
            continue;
        }
        bool streaming = false;
        {
            std::lock_guard<std::mutex> l(mutex());
            streaming = m_streaming;
        }
        if (!streaming || buf.empty())
            return true;
        const std::size_t len = static_cast<unsigned char>(buf[0]);
        // takeMessages leaves an incomplete message in the buffer and returns true, so without
        // this wait the loop would spin without reading.
        if (len >= 2 && buf.size() < len) {
            if (io::receiveSome(fd, buf, POLL_MS) < 0)
                return false;
            continue;
        }
        // If this ends the stream, the next pass finds m_streaming off and leaves the remaining
        // bytes to be read as text.
        if (!takeMessages(fd, buf, true))
            return false;
    }
}

bool OrvexSim::takeMessages(int fd, std::string& buf, bool answerStop)
{
    while (!buf.empty()) {
        // The length counts itself and the type byte, so the stop message is 2, 0. The cast keeps
        // lengths above 127 from turning negative.
        const std::size_t len = static_cast<unsigned char>(buf[0]);
        if (len < 2) {
            addError("binary message of length " + std::to_string(len));
            // Such a message has no type byte to look at; dropping one byte guarantees progress.
            buf.erase(0, 1);
            continue;
        }
        if (buf.size() < len)
            return true;
        const std::string msg = buf.substr(0, len);
        // With answerStop false a stop is recorded like other messages, and the streamer decides
        // how its stream ends.
        buf.erase(0, len);
        // A unit that ignores stops takes the message and streams on.
        const bool stop = msg[1] == 0 && !faults().ignoreStop;
        {
            std::lock_guard<std::mutex> l(mutex());
            m_messages.push_back(msg);
            if (stop && answerStop)
                m_streaming = false;
        }
        // The unit ends a stream it is told to stop with an abort packet.
        if (stop && answerStop) {
            const std::string abort = record(10, "");
            if (!sendAll(fd, abort.data(), abort.size()))
                return false;
            // Returns with the rest unread, since bytes after the stop belong to the text phase.
            return true;
        }
    }
    return true;
}

void OrvexSim::pushStreamer(Streamer streamer)
{
    std::lock_guard<std::mutex> l(mutex());
    m_streamers.push_back(std::move(streamer));
}

bool OrvexSim::Stream::send(const std::string& bytes) { return m_sim.sendAll(m_fd, bytes.data(), bytes.size()); }

std::vector<std::string> OrvexSim::Stream::messages() const
{
    const std::vector<std::string> all = m_sim.messages();
    return m_first < all.size() ? std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(m_first), all.end())
                                : std::vector<std::string>();
}

bool OrvexSim::Stream::await(const std::function<bool(const std::vector<std::string>&)>& pred, int ms)
{
    const long long end = io::nowMs() + ms;
    for (;;) {
        // Buffered messages are taken and tested before the deadline is checked, so even ms = 0
        // gives pred one look at them.
        if (!m_sim.takeMessages(m_fd, m_buf, false))
            return pred(messages());
        if (pred(messages()))
            return true;
        if (io::nowMs() >= end || m_sim.ending())
            return false;
        // When the connection is lost, messages that came before still count, so pred decides the
        // result.
        if (io::receiveSome(m_fd, m_buf, POLL_MS) < 0)
            return pred(messages());
    }
}

void OrvexSim::beforeAnswer(const std::string& key, const std::string& line, int fd, std::string& buf)
{
    if (key == "dvrs" && line.size() > 5) {
        // "dvrs a.b.c": the version on the command's own line.
        std::lock_guard<std::mutex> l(mutex());
        // "dvrs " is five characters long, so "dvrs 1.2.3" gives "1.2.3".
        m_vexilVersion = vexil::utils::trim(line.substr(5).c_str());
    } else if (key == "dvrs") {
        // The version follows the command's CR LF without a line end of its own.
        for (int i = 0; i < 6 && !ending(); ++i) {
            // Reading ends at the first 50 ms without data, and after six rounds at the latest, so
            // the waiting adds up to at most 300 ms.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, DVRS_POLL_MS) <= 0)
                break;
            char tmp[256];
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                break;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        std::lock_guard<std::mutex> l(mutex());
        m_vexilVersion = vexil::utils::trim(buf.c_str());
        // The version text has been used up; left in place it would be read as the start of the
        // next command.
        buf.clear();
    }
    if (key == "pati") {
        std::lock_guard<std::mutex> l(mutex());
        std::istringstream in(line);
        std::string w;
        // The word after "name" or "paid" is consumed as its value, so it is not tested as a
        // keyword itself. The leading "pati" matches nothing and is passed over.
        while (in >> w) {
            std::string v;
            if (w == "name" && in >> v)
                m_patientName = decodePatient(v);
            else if (w == "paid" && in >> v)
                m_patientId = decodePatient(v);
            else if (w == "cler")
                m_patientName.clear(), m_patientId.clear();
        }
    }
}

void OrvexSim::setReplyHook(ReplyHook hook)
{
    std::lock_guard<std::mutex> l(mutex());
    m_replyHook = std::move(hook);
}

// Runs with the lock held, so it reads the members directly; calling an accessor such as
// messages() from here would lock the mutex twice.
OrvexSim::Reply OrvexSim::deviceReply(const std::string& key, const std::string& line)
{
    Reply r;
    // A hook that returns false leaves the command to the defaults below.
    if (m_replyHook && m_replyHook(key, line, r))
        return r;
    if (key == "zrxl") {
        r = Reply::text("locked\r\n");
    } else if (key == "exit") {
        r = Reply::text("bye\r\n", false);
        r.close = true;
    } else if (key == "gats") {
        r = Reply::text("gats " + std::to_string(m_state) + " errc=" + std::to_string(m_errc) + "\r\n");
    } else if (key == "gmda") {
        // Voltage and current go out in tenths: 70.0 kV and 10.0 mA.
        r = Reply::text(record(29, be16(700)) + record(30, be16(100)) + tail(), false);
    } else if (key == "comm") {
        r = Reply::text("comm 0\r\n");
    } else if (key == "conn") {
        r = Reply::text("PAN CEPH QUARN\r\n");
    } else if (key == "dpwr") {
        // The last character decides: "dpwr 1 0" is answered as off, "dpwr 1 1" as on.
        r = Reply::text(line.size() > 1 && line.back() == '0' ? "power off\r\n" : "power on\r\n");
    } else if (key == "init") {
        r = Reply::text("Zyrex2 init: OK\r\n");
    } else if (key == "zrx2") {
        r = Reply::text("fpga:17 sn:ABCDEFGHIJK\r\n");
    } else if (key == "dalw" || key == "qarn") {
        r = Reply::text("ok sensorip=127.0.0.1 \r\n");
    } else if (key == "dtyp") {
        r = Reply::text(std::string(vexil::xray::orvex::tokens::CHASSIS[0]) +
                        " multiview=1 sensor=3d_v1 device=3DRegular\r\n");
    } else if (key == "vers") {
        r = Reply::text("3.4.0.12\r\n");
    } else if (key == "dvrs") {
        r = Reply::text("version ok\r\n");
    } else if (key == "plog") {
        // The explicit length is needed because the zero byte in the middle would end a plain C
        // string.
        r = Reply::text(std::string("\x5A\x00\x03", 3));
    } else if (key == "zrxu" || key == "head" || key == "pati" || key == "sets" || key.compare(0, 4, "cali") == 0 ||
               key == "setp" || key == "redy" || key == "ramp") {
        // These keys are matched whole, except that anything beginning with "cali" qualifies.
        r = Reply::text("");
    } else if (key == "prev") {
        r = Reply::text("During After\r\n");
    } else if (key == "grab") {
        // No text goes out here, since the PC would read it as part of the stream that onLine has
        // already begun.
        r = Reply::silence();
    } else {
        r = Reply::text("Syntax Error\r\n");
    }
    return r;
}

} // namespace vexil::sim
