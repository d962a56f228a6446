/*
 * Talks to an Orvex unit over a TCP socket: DeviceOK runs a text handshake of login, versions,
 * head choice and sensor checks, and the readers fetch text replies or the packet stream. The
 * handshake reads one reply up to its "Ready." line before sending the next command, because
 * replies carry no identifier and are matched by order. Text reads leave what follows a reply in
 * the socket, while stream reads may keep a surplus in m_ahead, which is dropped when streaming
 * ends or a new request starts. A stop request during a reply sets m_replyPending for
 * drainPendingReply; a timeout closes the link.
 */
#include "legacy/vhdev/VhOrvexZyrex2ethLoader.h"

#include <atomic>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "legacy/vhdev/VhOrvexZyrex2ethTestSeam.h"
#include "tcp/tcpClient.h"
#include "utils/strings.h"
#include "utils/utils.h"
#include "xray/orvex/imagingTokens.h"
#include "xray/orvex/orvex.h"

namespace vexil {

namespace vhdev {

namespace {
// Guards g_timing, which holds several settings that have to change together.
std::mutex g_timingMutex;
OrvexTiming g_timing;
} // namespace

// Returns a copy made under the lock, so a caller sees one consistent set even if a test replaces
// the timing meanwhile. The readers ask for it at each use, so a change applies from the next read
// or pause.
OrvexTiming orvexTiming()
{
    std::lock_guard<std::mutex> lock(g_timingMutex);
    return g_timing;
}

namespace seam {
void setOrvexTiming(const OrvexTiming& timing)
{
    std::lock_guard<std::mutex> lock(g_timingMutex);
    g_timing = timing;
}
// Goes through setOrvexTiming so that the reset takes the same lock; the defaults are those of a
// freshly built OrvexTiming.
void resetOrvexTiming() { setOrvexTiming(OrvexTiming()); }
namespace {
// Atomic, so that one thread may set the flag while another reads it without a lock.
std::atomic<bool> g_failDeflateInit{false};
}
void setFailDeflateInit(bool fail) { g_failDeflateInit = fail; }
bool failDeflateInit() { return g_failDeflateInit.load(); }
} // namespace seam

} // namespace vhdev

namespace {

// Ends a reply of the unit. Its eight bytes are what the readers search for and what the handshake
// cuts off again.
constexpr const char* READY = "Ready.\r\n";
// Ends with READY itself, so a search for READY would accept it as a normal reply;
// readUntilDelimiter therefore compares with this text first.
constexpr const char* SYNTAX_ERROR_REPLY = "Syntax Error?\r\nReady.\r\n";
// Stands in the log for text that may hold login data.
constexpr const char* HIDDEN = "(not shown)";
constexpr int RX_BYTES = 4096;
// Longest single wait or sleep in the text reader and in pauseMs, so a stop request is noticed
// after about 10 ms, however long the whole limit is.
constexpr int STEP_MS = 10;
// Marks "nothing recognised". It is negative, so it can't be confused with a table index, which
// starts at 0.
constexpr int NO_VALUE = -32767;

// Uses the steady clock, so deadlines computed from it don't move when the system time is changed.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The comparison ends at a terminator in text, so a text shorter than the prefix simply does not
// match.
bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// The reply for the log up to its first CR.
std::string firstLine(const char* text)
{
    const char* cr = std::strchr(text, '\r');
    return tcp::msgToTxt(std::string(text, cr ? static_cast<std::size_t>(cr - text) : std::strlen(text)));
}

std::string printable(const char* text) { return tcp::msgToTxt(std::string(text)); }

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Received bytes in the log

LogComPrinter::LogComPrinter(const char* bytes, const std::size_t& count, const char* prefix, int category,
                             bool hidden)
    : m_bytes(bytes), m_count(count), m_prefix(prefix ? prefix : ""), m_category(category), m_hidden(hidden)
{
}

// Writes the record when the printer goes out of scope, which covers all return paths of the
// reader that created it. Nothing is logged for an empty read.
LogComPrinter::~LogComPrinter()
{
    if (!m_bytes || m_count == 0)
        return;
    // Escaping a whole reply costs more than receiving it: not for a log that would drop the record.
    if (!LogFile::isOpen() || LogFile::leastSeverityPrinted() < LS_TRACE)
        return;
    // A hidden reply still leaves a record, so the log shows that something arrived but not what
    // it was.
    const std::string text = m_hidden ? std::string(HIDDEN) : tcp::msgToTxt(std::string(m_bytes, m_count));
    LogFile::printMsg(LS_TRACE, __func__, __FILE__, __LINE__, static_cast<LogCategory>(m_category), "%s%s",
                      m_prefix, text.c_str());
}

// ---------------------------------------------------------------------------------------------------------

CVhOrvexZyrex2ethLoader::CVhOrvexZyrex2ethLoader()
    : m_head(0),
      m_serialNo(0),
      m_fpgaVersion(0),
      m_serialText{},
      m_hovlandUnit(0),
      m_sensor3dType(0),
      m_chassisType(0),
      m_chassisRevision(0),
      m_replyPending(false),
      m_skipLog(false),
      m_hideRx(false),
      m_aheadPos(0),
      m_aheadEnd(0)
{
}

CVhOrvexZyrex2ethLoader::~CVhOrvexZyrex2ethLoader() = default;

std::string CVhOrvexZyrex2ethLoader::urlForLog(const std::string& url) const
{
    // host:port[;host:port]/password
    return utils::maskUrlPassword(url, 1);
}

// Splits host:port[;host:port]/password. For "unit:2000;img:2001/pw" the first colon gives host
// "unit" and port 2000, endpoints becomes ":2000;img:2001", and the second pair is "img" and 2001.
// Returns false for null or for a text without a colon; a missing password leaves m_unitPassword
// as it was.
bool CVhOrvexZyrex2ethLoader::ParseUrl(const char* text)
{
    if (!text)
        return false;
    const char* colon = std::strchr(text, ':');
    if (!colon)
        return false;
    m_host.assign(text, static_cast<std::size_t>(colon - text));
    // atoi stops at the first character that is not a digit, so the ";" or "/" behind the port
    // needs no cutting.
    m_port = std::atoi(colon + 1);
    // The password is everything after the slash; the second endpoint lies before it.
    const char* slash = std::strchr(colon, '/');
    // Limiting the search to the part before the slash keeps a ";" or ":" inside the password from
    // being read as a second endpoint.
    const std::string endpoints(colon, slash ? static_cast<std::size_t>(slash - colon) : std::strlen(colon));
    if (slash)
        m_unitPassword = slash + 1;
    const std::size_t semi = endpoints.find(';');
    if (semi != std::string::npos) {
        const std::size_t colon2 = endpoints.find(':', semi + 1);
        // A second endpoint without a port is ignored, and the URL still counts as parsed.
        if (colon2 == std::string::npos)
            return true;
        m_secondHost = endpoints.substr(semi + 1, colon2 - semi - 1);
        m_secondPort = std::atoi(endpoints.c_str() + colon2 + 1);
    }
    m_deviceName = "-1";
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Raw sends

bool CVhOrvexZyrex2ethLoader::SendData(const char* data, unsigned len)
{
    // Null data or a zero length also returns false, but without a log line.
    if (!isOpen()) {
        VLOG(LS_NOTE, "Cannot send data, invalid socket.");
        return false;
    }
    return data && len > 0 && sendText(std::string(data, len));
}

bool CVhOrvexZyrex2ethLoader::SendStop()
{
    if (!isOpen()) {
        VLOGC(LS_NOTE, LC_COM, "Cannot send data, invalid socket.");
        return false;
    }
    VLOGC(LS_TRACE, LC_COM, "Stop stream mode.");
    // The length is given explicitly because the second byte is zero; a string built from the
    // literal alone would end after the first byte.
    return sendText(std::string("\x02\x00", 2));
}

bool CVhOrvexZyrex2ethLoader::SendData27() { return SendData("\x02\x07", 2); }

bool CVhOrvexZyrex2ethLoader::isOrvexNewGui() const
{
    // A null version, as left by a failed parse in the handshake, counts as not new.
    return !m_swVersion.isNull() && m_swVersion >= ModuleVer(3, 0, 0, 0, 0, ModuleVer::BP_NONE);
}

// ---------------------------------------------------------------------------------------------------------
// Readers

int CVhOrvexZyrex2ethLoader::dataWaitingMs(int ms)
{
    // The socket is copied once, so the test and the wait below use the same descriptor. A
    // negative result means no socket or an error, 0 nothing arrived, and a positive one data to
    // read.
    const int fd = m_socket;
    if (fd < 0)
        return -1;
    // Stream bytes read ahead are ready; once the stream has ended they are stale.
    if (isStreaming() && streamBuffered() > 0)
        return 1;
    // waitReadable takes microseconds, hence the factor 1000; the product is formed in long long
    // so that a large ms does not overflow. A negative ms becomes a plain poll without waiting.
    return waitReadable(fd, static_cast<long long>(std::max(0, ms)) * 1000);
}

// Collects bytes until none arrives for ms. The wait starts anew for each byte, so ms limits the
// gap between bytes and the whole call can take much longer. Whatever was collected is returned,
// also when the socket fails in between.
std::string CVhOrvexZyrex2ethLoader::getDataWaitingMs(int ms)
{
    std::string out;
    while (dataWaitingMs(ms) > 0) {
        char c = 0;
        const int fd = m_socket;
        if (fd < 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) != 1)
            break;
        out += c;
    }
    return out;
}

// Hands out at most what is buffered and may return fewer bytes than asked, or 0; the caller has
// to fetch the rest.
std::size_t CVhOrvexZyrex2ethLoader::takeAhead(uint8_t* buf, std::size_t count)
{
    const std::size_t n = std::min(count, streamBuffered());
    if (n > 0) {
        std::memcpy(buf, m_ahead.data() + m_aheadPos, n);
        m_aheadPos += n;
    }
    return n;
}

// Gives direct access to buffered stream bytes without a copy, all of count or nothing. The bytes
// count as consumed at once, and the pointer looks into m_ahead, so it has to be used before the
// next readStream call refills that buffer.
const uint8_t* CVhOrvexZyrex2ethLoader::viewStream(std::size_t count)
{
    if (count == 0 || streamBuffered() < count)
        return nullptr;
    const uint8_t* p = m_ahead.data() + m_aheadPos;
    m_aheadPos += count;
    return p;
}

void CVhOrvexZyrex2ethLoader::dropReadAhead()
{
    const std::size_t left = streamBuffered();
    if (left > 0)
        VLOGC(LS_NOTE, LC_COM, "%zu bytes after the end of the stream dropped.", left);
    // Equal positions mean an empty buffer; the memory itself is kept for the next stream.
    m_aheadPos = m_aheadEnd = 0;
}

// Leftover stream bytes go before the base class ends the stream state, so a later read can't
// return them as part of something else.
void CVhOrvexZyrex2ethLoader::NotStreaming()
{
    dropReadAhead();
    CVhWenda2ethLoader::NotStreaming();
}

// Starts from an empty buffer, because readCount serves buffered bytes first and would put an old
// stream's rest in front of the new data.
bool CVhOrvexZyrex2ethLoader::Request()
{
    dropReadAhead();
    return CVhWenda2ethLoader::Request();
}

// For the packet stream: may take more from the socket than count and keeps the surplus for the
// next call.
int CVhOrvexZyrex2ethLoader::readStream(uint8_t* buf, std::size_t count, int timeoutMs, std::size_t* got)
{
    return readCount(buf, count, timeoutMs, got, true);
}

// For data with a known length that something else may follow: never takes a byte past count from
// the socket.
int CVhOrvexZyrex2ethLoader::readUntilCount(uint8_t* buf, std::size_t count, int timeoutMs, std::size_t* got)
{
    return readCount(buf, count, timeoutMs, got, false);
}

// Common part of readStream and readUntilCount. Returns 0 when count bytes are in buf, 1 when the
// peer closed the connection, 2 on a missing socket or an error, and 3 on a timeout or a stop
// request. The number of bytes stored goes to got in all these cases. The timeout applies to each
// wait for new data, not to the call as a whole.
int CVhOrvexZyrex2ethLoader::readCount(uint8_t* buf, std::size_t count, int timeoutMs, std::size_t* got,
                                       bool readAhead)
{
    // Stream bytes read ahead come first.
    std::size_t n = takeAhead(buf, count);
    int rc = 0;
    // What has arrived is taken first; the wait only runs when nothing is there (one call less per
    // packet of a stream).
    bool wait = false;
    while (n < count) {
        if (wait) {
            const int w = dataWaitingMs(timeoutMs);
            if (w < 0) {
                rc = 2;
                break;
            }
            if (w == 0) {
                rc = 3;
                break;
            }
        } else if (cancelled()) {
            // A stop request has the same code as a timeout. It is checked here on the way to a
            // receive without a wait, so a stream that delivers without a pause can still be
            // stopped.
            rc = 3;
            break;
        }
        const int fd = m_socket;
        if (fd < 0) {
            rc = 2;
            break;
        }
        ssize_t r = 0;
        if (readAhead) {
            // The buffer gets its size with the first stream read and is reused afterwards.
            if (m_ahead.size() < READ_AHEAD)
                m_ahead.resize(READ_AHEAD);
            // All that has arrived, up to the read-ahead's size: later packets are taken from it.
            r = ::recv(fd, m_ahead.data(), m_ahead.size(), MSG_DONTWAIT);
        } else {
            // What has arrived of the count, never a byte beyond it.
            r = ::recv(fd, buf + n, count - n, MSG_DONTWAIT);
        }
        if (r > 0) {
            if (readAhead) {
                // Overwriting m_ahead from its start loses nothing: the loop gets here only while
                // bytes are missing, and takeAhead has then emptied the buffer. With count 1000
                // and 300 bytes buffered, a receive of 1460 bytes supplies the missing 700, and
                // 760 stay between positions 700 and 1460.
                m_aheadPos = 0;
                m_aheadEnd = static_cast<std::size_t>(r);
                n += takeAhead(buf + n, count - n);
            } else {
                n += static_cast<std::size_t>(r);
            }
            wait = false;
        } else if (r == 0) {
            // A receive of 0 bytes means an orderly close by the peer, not a lack of data.
            rc = 1;
            break;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            rc = 2;
            break;
        } else {
            // Nothing there yet, or a signal interrupted the call: the next round waits before it
            // receives again.
            wait = true;
        }
    }
    if (got)
        *got = n;
    return rc;
}

// Reads one text reply up to and including the delimiter, never beyond it. buf is cleared first
// and its last byte stays zero, so it can be used as a C string after any result, including a
// partial reply. On a timeout the link is closed; on a stop request it stays open and the reply is
// marked as pending.
int CVhOrvexZyrex2ethLoader::readUntilDelimiter(char* buf, std::size_t size, const char* delimiter, std::size_t& got,
                                                int timeoutMs)
{
    got = 0;
    if (!buf || size == 0)
        return READ_FULL;
    std::memset(buf, 0, size);
    if (!delimiter || !*delimiter)
        return READ_ERROR;
    // Created before the first byte, so the bytes received are logged on whichever return below
    // ends the read. The hide flag is taken here, which means that a caller has to set m_hideRx
    // before it starts the read.
    LogComPrinter printer(buf, got, "Orvex rx: ", LC_COM, m_hideRx);
    const std::size_t dlen = std::strlen(delimiter);
    const char last = delimiter[dlen - 1];
    const std::size_t syntaxLen = std::strlen(SYNTAX_ERROR_REPLY);
    const long long end = nowMs() + std::max(0, timeoutMs);
    for (;;) {
        // Keeps one byte for the terminator: a buffer of 4096 holds 4095 bytes of reply. It also
        // keeps the receive length below above zero; a receive of no bytes would return 0 and pass
        // for a closed connection.
        if (got + 1 >= size)
            return READ_FULL;
        const int fd = m_socket;
        if (fd < 0)
            return READ_ERROR;
        if (cancelled()) {
            // The unit still sends the rest of this reply; it must not pass for the next one.
            m_replyPending = true;
            return READ_TIMEOUT;
        }
        // May be negative once the deadline has passed; the clamp turns that into a poll, so data
        // that has already arrived is still taken.
        const long long left = end - nowMs();
        const int w = waitReadable(fd, std::max(0LL, std::min<long long>(left, STEP_MS)) * 1000);
        if (w < 0)
            return READ_ERROR;
        // If a stop request came during the wait, the bytes stay in the socket and the next round
        // marks the reply as pending.
        if (w > 0 && !cancelled()) {
            // What has arrived is looked at in place and only the bytes up to the end of this reply
            // are taken: what follows it (the next reply, the packet stream) stays in the socket.
            const ssize_t r = ::recv(fd, buf + got, size - 1 - got, MSG_DONTWAIT | MSG_PEEK);
            if (r == 0) {
                VLOGC(LS_TRACE, LC_SOCK, "Connection closed by the peer.");
                return READ_ERROR;
            }
            if (r < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return READ_ERROR;
            } else {
                int rc = -1;
                // The scan goes on at the first new byte, but the comparisons look back into buf,
                // so a delimiter split over two packets is found.
                std::size_t n = got;
                const std::size_t avail = got + static_cast<std::size_t>(r);
                while (n < avail && rc < 0) {
                    ++n;
                    // Only a byte equal to the delimiter's last one can end a reply, which spares
                    // the longer comparisons for the others.
                    if (buf[n - 1] != last)
                        continue;
                    // Tested before the delimiter because this reply ends with READY too. It has
                    // to be the whole reply: the match counts only when exactly its 23 bytes have
                    // been read.
                    if (n == syntaxLen && std::memcmp(buf, SYNTAX_ERROR_REPLY, syntaxLen) == 0)
                        rc = READ_SYNTAX;
                    else if (n >= dlen && std::memcmp(buf + n - dlen, delimiter, dlen) == 0)
                        rc = READ_OK;
                }
                // Bytes peeked beyond the reply are not this reply's.
                std::memset(buf + n, 0, avail - n);
                // Removes from the socket just the bytes that the scan accepted. If 111 bytes were
                // peeked and the reply "a", CR LF, "Ready.", CR LF ends at byte 11, then 11 are
                // taken and 100 stay for the next reader. The peeked bytes are already queued, so
                // a shorter result is an error.
                const std::size_t take = n - got;
                if (::recv(fd, buf + got, take, MSG_DONTWAIT) != static_cast<ssize_t>(take))
                    return READ_ERROR;
                got = n;
                if (rc >= 0)
                    return rc;
                continue;
            }
        }
        // A stop request has priority over the deadline: the loop then goes round once more and
        // leaves by the branch that keeps the link open.
        if (nowMs() >= end && !cancelled()) {
            closeTimedOut(timeoutMs);
            return READ_TIMEOUT;
        }
    }
}

// Waits up to the reply limit and returns true for a complete reply alone; a syntax error, a full
// buffer, a timeout and a stop request all give false. In those cases buf still holds what was
// received.
bool CVhOrvexZyrex2ethLoader::ReadUntilString(const char* delimiter, char* buf, unsigned size)
{
    std::size_t got = 0;
    const int rc = readUntilDelimiter(buf, size, delimiter, got, vhdev::orvexTiming().replyLimitMs);
    if (rc == READ_OK)
        m_replyPending = false;
    return rc == READ_OK;
}

void CVhOrvexZyrex2ethLoader::closeTimedOut(int timeoutMs)
{
    // Whatever the unit still sends would pass for the next reply, and a unit that stopped answering
    // would hold every later step: the next use connects afresh.
    VLOGC(LS_NOTE, LC_SOCK, "No reply of the unit within %d ms, the link is closed.", timeoutMs);
    Close(false);
    // Also drops bytes read ahead from the connection that has just been closed.
    NotStreaming();
    m_replyPending = false;
}

void CVhOrvexZyrex2ethLoader::replyCut()
{
    VLOGC(LS_TRACE, LC_SOCK, "Reply cut by a stop request.");
    m_replyPending = true;
}

// Reads away the rest of a reply that a stop request cut, so that the next command gets its own
// answer. Returns true when nothing is pending or the end was found. A syntax error reply is a
// complete reply and counts as an end as well.
bool CVhOrvexZyrex2ethLoader::drainPendingReply()
{
    if (!m_replyPending)
        return true;
    char rx[RX_BYTES];
    std::size_t got = 0;
    // Whatever of the reply is left; a reply that does not end in time is dropped with the connection.
    for (int i = 0; i < 16; ++i) {
        const int rc = readUntilDelimiter(rx, sizeof rx, READY, got, vhdev::orvexTiming().replyLimitMs);
        if (rc == READ_OK || rc == READ_SYNTAX) {
            m_replyPending = false;
            return true;
        }
        if (rc != READ_FULL)
            return false;
    }
    return false;
}

// Returns true after the full time and false as soon as a stop request is seen. A time of zero or
// less returns at once.
bool CVhOrvexZyrex2ethLoader::pauseMs(int ms)
{
    const long long end = nowMs() + std::max(0, ms);
    while (!cancelled()) {
        const long long left = end - nowMs();
        if (left <= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, STEP_MS)));
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Replies

short CVhOrvexZyrex2ethLoader::try_parsestatus(char* reply, int size)
{
    if (!reply || size <= 0)
        return VEXIL_DEV_NOT_PRESENT;
    // The text may fill the buffer without a terminator, so its length is bounded by size and the
    // search works on bytes.
    const std::size_t len = strnlen(reply, static_cast<std::size_t>(size));
    const char* ready = static_cast<const char*>(memmem(reply, len, READY, std::strlen(READY)));
    if (!ready)
        return VEXIL_DEV_NOT_PRESENT;
    // Ends the text before READY, so the string searches below stay within the status itself.
    reply[ready - reply] = '\0';
    const char* fpga = std::strstr(reply, "fpga:");
    if (fpga) {
        // A number outside the byte would stand for another sensor generation.
        const long v = std::strtol(fpga + 5, nullptr, 10);
        if (v >= 0 && v <= 255) {
            m_fpgaVersion = static_cast<uint8_t>(v);
            // The log shows 16 minus the stored number, so "fpga:3" is stored as 3 and logged as
            // 13.
            VLOG(LS_INFO, "FPGA version %d", 16 - static_cast<int>(m_fpgaVersion));
        } else {
            VLOG(LS_WARN, "FPGA version not available");
        }
    } else {
        VLOG(LS_WARN, "FPGA version not available");
    }
    // Cleared before the search, so a reply without a serial does not keep the text of an earlier
    // unit.
    std::memset(m_serialText, 0, sizeof m_serialText);
    const char* sn = std::strstr(reply, "sn:");
    if (sn) {
        const char* p = sn + 3;
        const std::size_t n = strnlen(p, sizeof m_serialText - 1);
        std::memcpy(m_serialText, p, n);
        // The number starts after the serial's letters: at its fourth character, else its fifth or sixth.
        m_serialNo = 0;
        // atoi gives 0 when it starts on a letter, which moves the start one character on.
        // "ABC1234" gives 1234 at offset 3; "ABCDE123" gives 0 at offsets 3 and 4 and 123 at
        // offset 5. The length test keeps a short text from being read past its end.
        for (std::size_t off = 3; off <= 5 && m_serialNo == 0 && off <= std::strlen(p); ++off)
            m_serialNo = std::atoi(p + off);
        // The copy may run on into the following lines of the reply; the serial ends at the first
        // CR or LF.
        const std::size_t cut = std::strcspn(m_serialText, "\r\n");
        m_serialText[cut] = '\0';
        // Without a number the text is not accepted as a serial either, so the two fields agree.
        if (m_serialNo == 0)
            std::memset(m_serialText, 0, sizeof m_serialText);
    } else {
        VLOG(LS_WARN, "WARNING:No Serialnumber");
    }
    return VEXIL_OK;
}

// Returns the position of the first token that matches the table, or NO_VALUE for a syntax error,
// an empty reply or no match.
int CVhOrvexZyrex2ethLoader::parse3dSensorType(const char* reply)
{
    // The order matters because the index is the result: from "3D4" on it equals the number in the
    // name, so "3D7" gives 7 and "3D10" gives 10.
    static const char* const kinds[] = {"3Dl", "3Dv1", "3Dv2", "3Dv3", "3D4", "3D5", "3D6", "3D7", "3D8", "3D9", "3D10"};
    const std::string shown = printable(reply);
    if (contains(reply, "Syntax Error")) {
        VLOG(LS_ERR, "Failed to parse 3d sensor type from: %s.", shown.c_str());
        return NO_VALUE;
    }
    std::vector<std::string> tokens;
    if (utils::splitline(reply, tokens) == 0) {
        VLOG(LS_ERR, "Failed to tokenize rx: %s.", shown.c_str());
        return NO_VALUE;
    }
    for (const std::string& t : tokens)
        for (int k = 0; k < static_cast<int>(sizeof kinds / sizeof kinds[0]); ++k)
            if (t == kinds[k])
                return k;
    VLOG(LS_TRACE, "No 3d sensor type in: %s.", shown.c_str());
    return NO_VALUE;
}

// Sets both fields from the words of the "dtyp" reply. The defaults are written first, so they
// also hold after a syntax error. A chassis type of 0 can therefore mean the first table entry or
// no match, while an unmatched revision is recognisable as NO_VALUE.
void CVhOrvexZyrex2ethLoader::parseOrvexChassisType(const char* reply)
{
    using namespace xray::orvex;
    m_chassisType = 0;
    m_chassisRevision = NO_VALUE;
    if (contains(reply, "Syntax Error"))
        return;
    std::vector<std::string> tokens;
    utils::splitline(reply, tokens);
    // Every token counts: a later word overrides an earlier one.
    for (const std::string& t : tokens) {
        for (int i = 0; i < 4; ++i)
            if (t == tokens::CHASSIS[i])
                m_chassisType = i;
        for (int i = 0; i < 5; ++i)
            if (t == tokens::COLLIMATOR[i])
                m_chassisRevision = i;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Handshake

void CVhOrvexZyrex2ethLoader::printCommError()
{
    VLOG(LS_ERR, "Orvex Communication Error. If this happens again, please reboot Orvex");
}

// Reads a reply to a place behind the prefix and then puts the prefix in front, so that rx can be
// logged as one labelled line. The space left for the reply is size less the prefix length. On
// failure the prefix is not written and rx starts with a zero byte.
bool CVhOrvexZyrex2ethLoader::readBehind(const char* prefix, char* rx, int size)
{
    const std::size_t plen = std::strlen(prefix);
    std::memset(rx, 0, static_cast<std::size_t>(size));
    if (!ReadUntilString(READY, rx + plen, static_cast<unsigned>(size - static_cast<int>(plen))))
        return false;
    std::memcpy(rx, prefix, plen);
    return true;
}

// Takes the unit from an open socket to a powered and initialised sensor. The steps depend on each
// other: login, "zrxl", both versions, both heads off, chassis type, sensor check, head choice,
// power on, init, and the status at the end. The first failing step ends the handshake with its
// error code, apart from the "vers" reply, which is merely logged when it can't be read or parsed.
short CVhOrvexZyrex2ethLoader::DeviceOK()
{
    m_hovlandUnit = 0;
    if (!isOpen()) {
        VLOG(LS_ERR, "invalid socket");
        return VEXIL_DEV_NOT_PRESENT;
    }
    m_replyPending = false;
    std::memset(m_serialText, 0, sizeof m_serialText);
    // Stays at -1 if the status reply at the end contains no serial.
    m_serialNo = -1;
    char rx[RX_BYTES];

    // An empty line makes the unit answer, either with a plain prompt or with "auth:" and a
    // challenge.
    if (!sendText("\r\n")) {
        VLOG(LS_ERR, "First send to Orvex Failed");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    // The first reply may carry the login challenge.
    m_hideRx = true;
    const bool prompted = ReadUntilString(READY, rx, RX_BYTES);
    m_hideRx = false;
    if (!prompted) {
        VLOG(LS_ERR, "Read failed, no/invalid reply to first send to orvex. rx: %s.",
             startsWith(rx, "auth:") ? HIDDEN : printable(rx).c_str());
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }

    if (startsWith(rx, "auth:")) {
        if (m_unitPassword.empty()) {
            VLOG(LS_NOTE, "Authentication required, and no password specified");
            return VEXIL_INCORRECT_PASSWORD;
        }
        // The digest is formed over the password in capitals. The stored password is changed as
        // well, which does no harm when the handshake runs again, since capitals stay as they are.
        std::transform(m_unitPassword.begin(), m_unitPassword.end(), m_unitPassword.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // The challenge is the 32 characters behind "auth:". The answer is the MD5 of challenge
        // and password as 32 hex digits, followed by CR LF.
        std::string text(rx + 5, 32);
        text += m_unitPassword;
        unsigned char digest[16];
        utils::MD5Calc(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), digest);
        char hex[33] = {0};
        utils::MD5Print(digest, hex, sizeof hex);
        std::string answer = std::string(hex, 32) + "\r\n";
        VLOGC(LS_TRACE, LC_COM, "send cmd: %s.", HIDDEN);
        const bool sent = sendText(answer);
        // The copies of password, digest and answer are overwritten as soon as the answer is out,
        // whether or not the send succeeded. rx is cleared too, because it still holds the
        // challenge.
        std::fill(text.begin(), text.end(), '\0');
        std::fill(answer.begin(), answer.end(), '\0');
        std::memset(hex, 0, sizeof hex);
        std::memset(digest, 0, sizeof digest);
        std::memset(rx, 0, sizeof rx);
        if (!sent) {
            VLOG(LS_ERR, "Send failed authentication");
            printCommError();
            return VEXIL_DEV_NOT_PRESENT;
        }
        m_hideRx = true;
        const bool read = ReadUntilString(READY, rx, RX_BYTES);
        m_hideRx = false;
        if (!read) {
            VLOG(LS_NOTE, "Read failed authentication result");
            printCommError();
            return VEXIL_DEV_NOT_PRESENT;
        }
        if (!startsWith(rx, "authentication ok")) {
            VLOG(LS_NOTE, "Authentication failed");
            return VEXIL_INCORRECT_PASSWORD;
        }
        VLOG(LS_INFO, "Authenticated ok");
    }

    if (!sendText("zrxl\r\n")) {
        VLOG(LS_ERR, "Send Failed 'zrxl' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!ReadUntilString(READY, rx, RX_BYTES)) {
        VLOG(LS_ERR, "Read failed 'zrxl' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    // Anything but "locked" as the first line means that the unit was not given to this client,
    // which is reported as busy and not as a communication error.
    if (std::memcmp(rx, "locked\r\n", 8) != 0) {
        VLOG(LS_NOTE, "orvex reply: %s", firstLine(rx).c_str());
        VLOG(LS_NOTE, "Orvex busy. Somebody else maybe using Orvex. If not, please reboot Orvex");
        return VEXIL_XRAY_BUSY;
    }

    // Unit software version.
    if (!sendText("vers\r\n")) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    static const char* const kVersionPrefix = "Device version:";
    if (!readBehind(kVersionPrefix, rx, RX_BYTES)) {
        VLOG(LS_ERR, "Error getting device version");
    } else {
        std::size_t len = std::strlen(rx);
        // The ten bytes cut off are the eight of READY and the CR LF in front of it, which leaves
        // the label and the version for the log and the parser.
        if (len > 10) {
            rx[len - 10] = '\0';
            len -= 10;
            VLOG(LS_INFO, "%s", printable(rx).c_str());
            const std::size_t plen = std::strlen(kVersionPrefix);
            // A result below 3 is treated as a failed parse. The version is then reset, and
            // isOrvexNewGui reports false.
            if (m_swVersion.assign(rx + std::min(len, plen)) < 3) {
                VLOG(LS_ERR, "Failed to parse orvex version string.");
                m_swVersion.reset();
            }
        }
    }

    // The library's own version.
    const std::string dvrs = "dvrs " + Env::getVexilVersion().getShortLabel(3) + "\r\n";
    if (!sendText(dvrs)) {
        VLOG(LS_ERR, "Send failed 'dvrs' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    static const char* const kVexilPrefix = "Vexil version:";
    if (!readBehind(kVexilPrefix, rx, RX_BYTES)) {
        VLOG(LS_ERR, "Error setting vexil version to orvex.");
        return VEXIL_DEV_NOT_PRESENT;
    }
    // The reply starts right behind the label that readBehind put in front. Any answer other than
    // "version ok" ends the handshake, after it has been logged without its "Ready." line.
    if (!startsWith(rx + std::strlen(kVexilPrefix), "version ok")) {
        const std::size_t len = std::strlen(rx);
        if (len > 10)
            rx[len - 10] = '\0';
        VLOG(LS_INFO, "%s", printable(rx).c_str());
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }

    // The commands below carry the head number, and 1 and 2 are the heads they are used with.
    if (m_head != 1 && m_head != 2) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    // Both heads off before the one in use is chosen.
    for (int head = 1; head <= 2; ++head) {
        char cmd[16];
        std::snprintf(cmd, sizeof cmd, "dpwr %d 0\r\n", head);
        if (!sendText(cmd)) {
            VLOG(LS_ERR, "Send failed 'dpwr %d 0' command", head);
            printCommError();
            return VEXIL_DEV_NOT_PRESENT;
        }
        // The reply to the first head has to be read before the second command goes out; otherwise
        // it would be taken for the answer to a later one.
        if (!ReadUntilString(READY, rx, RX_BYTES)) {
            VLOG(LS_ERR, "Read failed 'dpwr %d 0' command", head);
            printCommError();
            return VEXIL_DEV_NOT_PRESENT;
        }
    }

    if (!sendText("dtyp\r\n")) {
        VLOG(LS_ERR, "Send failed 'dtyp' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!ReadUntilString(READY, rx, RX_BYTES)) {
        VLOG(LS_ERR, "Read failed 'dtyp' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    parseOrvexChassisType(rx);
    VLOG(LS_INFO, "Orvex chasis type: %d.", m_chassisType);

    // The code of checkSensor is passed on unchanged, so the caller can tell a missing sensor from
    // a lost link.
    const short sensor = checkSensor(rx, RX_BYTES);
    if (sensor != 0)
        return sensor;

    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "head %d\r\n", m_head);
    if (!sendText(cmd)) {
        VLOG(LS_NOTE, "send failed 'head' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!ReadUntilString(READY, rx, RX_BYTES)) {
        VLOG(LS_NOTE, "Read failed 'head' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (startsWith(rx, "unknown head")) {
        VLOG(LS_WARN, "unknown head");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }

    std::snprintf(cmd, sizeof cmd, "dpwr %d %d\r\n", m_head, 1);
    if (!SendCommand(cmd, 4000)) {
        VLOG(LS_NOTE, "send failed sensor power on command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }

    const short init = initSensor(rx, RX_BYTES);
    if (init != VEXIL_OK)
        return init;

    if (!sendText("zrx2\r\n") || !ReadUntilString(READY, rx, RX_BYTES)) {
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    return try_parsestatus(rx, RX_BYTES);
}

// Repeats "conn" while the reply in rx shows that the unit is still looking for its sensor.
// Running out of resends is not an error here: VEXIL_OK is returned and the caller judges the last
// reply. An error means a stop request or a reconnect that failed.
short CVhOrvexZyrex2ethLoader::waitForSensor(char* rx, int size, bool pan)
{
    auto looking = [pan](const char* r) {
        if (contains(r, "check for sensor") || contains(r, "orvex busy") || contains(r, "UNK1"))
            return true;
        const char c = r[0];
        // An empty reply or one starting with white space has no sensor in it. For the panoramic
        // head a leading "r" or "R" counts as well, which covers a bare "Ready." line.
        return c == ' ' || c == '\r' || c == '\n' || c == '\0' || (pan && (c == 'r' || c == 'R'));
    };
    int resends = 0;
    while (looking(rx)) {
        if (resends == CONN_RESENDS) {
            VLOG(LS_WARN, "Timeout 'conn' command");
            break;
        }
        ++resends;
        if (pan) {
            VLOGC(LS_TRACE, LC_COM, "Re-sending sensor inquiry, got %s as last reply.", printable(rx).c_str());
            // Gives the sensor time between two inquiries. The other head is asked again without
            // this pause, so there just the stop request is checked.
            if (!pauseMs(vhdev::orvexTiming().connResendMs))
                return VEXIL_DEV_NOT_PRESENT;
        } else if (cancelled()) {
            return VEXIL_DEV_NOT_PRESENT;
        }
        bool failed = false;
        if (!sendText("conn\r\n")) {
            if (pan)
                VLOG(LS_WARN, "send failed: 'conn' command");
            else
                VLOG(LS_NOTE, "send failed: 'conn' command");
            failed = true;
        } else if (!ReadUntilString(READY, rx, static_cast<unsigned>(size))) {
            VLOG(LS_NOTE, "Read failed");
            failed = true;
        }
        // After a successful reconnect the loop tests rx again, and the number of resends already
        // used stays counted.
        if (failed && reconnect() != VEXIL_OK)
            return VEXIL_DEV_NOT_PRESENT;
    }
    return VEXIL_OK;
}

// Asks which sensor is attached and checks that it suits the chosen head: head 1 needs a panoramic
// or a layer-stack sensor, the other one a ceph sensor. rx is used for all replies and holds the
// last one afterwards.
short CVhOrvexZyrex2ethLoader::checkSensor(char* rx, int size)
{
    if (!sendText("conn\r\n")) {
        VLOG(LS_ERR, "send failed first 'conn' command");
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!ReadUntilString(READY, rx, static_cast<unsigned>(size))) {
        VLOGC(LS_TRACE, LC_COM, "read failed first 'conn' command, reconnect and try again");
        // The result is not tested here, because without a link the send that follows fails and
        // ends the check.
        reconnect();
        if (!sendText("conn\r\n")) {
            VLOG(LS_ERR, "send failed second 'conn' command");
            return VEXIL_DEV_NOT_PRESENT;
        }
        if (!ReadUntilString(READY, rx, static_cast<unsigned>(size))) {
            VLOG(LS_ERR, "read failed second 'conn' command");
            return VEXIL_DEV_NOT_PRESENT;
        }
    }
    VLOGC(LS_TRACE, LC_COM, "Reply to conn: %s", printable(rx).c_str());

    if (m_head == 1) {
        m_sensor3dType = parse3dSensorType(rx);
        const short waited = waitForSensor(rx, size, true);
        if (waited != VEXIL_OK)
            return waited;
        const char* d3 = std::strstr(rx, "3D");
        if (d3) {
            const char next = d3[2];
            // "3D" without a number behind it names no actual sensor.
            if (next == ' ' || next == '\n' || next == '\r') {
                VLOG(LS_WARN, "ERROR: No PAN sensor connected 1");
                return VEXIL_PAN_SENSOR_NOT_CONNECTED;
            }
            // Reads the digits right behind "3D": "3D7" gives 7, while "3Dv2" gives 0 because a
            // letter follows, and so ends in the refusal below.
            const int generation = std::atoi(d3 + 2);
            // Has to come before the test for more than 3, which would accept 10 as well.
            if (generation == 10) {
                VLOG(LS_ERR, "Quarn sensor detected, check ip config.");
                return VEXIL_PAN_SENSOR_NOT_CONNECTED;
            }
            if (generation > 3) {
                // A layer-stack sensor: its images come over the second connection.
                m_hovlandUnit = 1;
                // "zrxu" is sent and answered while the link is still open, then streaming is
                // stopped and the connection closed.
                if (!sendText("zrxu\r\n")) {
                    VLOG(LS_NOTE, "send failed 'zrxu' command");
                    return VEXIL_DEV_NOT_PRESENT;
                }
                if (!ReadUntilString(READY, rx, static_cast<unsigned>(size))) {
                    VLOG(LS_NOTE, "read failed 'zrxu' command");
                    return VEXIL_DEV_NOT_PRESENT;
                }
                StopStreaming();
                plainClose();
                VLOGC(LS_TRACE, LC_SOCK, "Disconnected from orvex.");
                return VEXIL_OK;
            }
            VLOG(LS_ERR, "Non-hovland sensor (%d) detected.", generation);
            return VEXIL_PAN_SENSOR_NOT_CONNECTED;
        }
        // Reached when the reply has no "3D" in it, so a reply naming both is judged by its 3D
        // sensor.
        if (contains(rx, "PAN"))
            return 0;
        VLOG(LS_ERR, "No PAN sensor connected 3");
        if (!sendText("zrxu\r\n"))
            VLOG(LS_NOTE, "send failed 'zrxu' command");
        else if (!ReadUntilString(READY, rx, static_cast<unsigned>(size)))
            VLOG(LS_NOTE, "read failed 'zrxu' command");
        return VEXIL_PAN_SENSOR_NOT_CONNECTED;
    }

    const short waited = waitForSensor(rx, size, false);
    if (waited != VEXIL_OK)
        return waited;
    if (!contains(rx, "CEPH") || contains(rx, "QUARN")) {
        VLOG(LS_INFO, "No Zyrex-CEPH sensor connected, rx: %s", printable(rx).c_str());
        return VEXIL_CEPH_SENSOR_NOT_CONNECTED;
    }
    // A 3D sensor is tolerated when the reply also says "ROTATING": "CEPH 3D7" is refused, "CEPH
    // 3D7 ROTATING" is accepted.
    if (contains(rx, "3D") && !contains(rx, "ROTATING")) {
        VLOG(LS_ERR, "3D sensor Blocking the Beam, remove the 3D Sensor");
        return VEXIL_REMOVE_3D_SENSOR;
    }
    return 0;
}

// Sends "init" and translates the reply into an error code, so that the user can be told what to
// change. The texts are searched anywhere in the reply, except for the success message, which has
// to stand at its start.
short CVhOrvexZyrex2ethLoader::initSensor(char* rx, int size)
{
    if (!sendText("init\r\n")) {
        VLOG(LS_NOTE, "send failed 'init' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!ReadUntilString(READY, rx, static_cast<unsigned>(size))) {
        VLOG(LS_NOTE, "Read failed 'init' command");
        printCommError();
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (startsWith(rx, "Zyrex2 init: OK"))
        return VEXIL_OK;
    if (contains(rx, "PC Communication Disabled")) {
        VLOG(LS_NOTE, "PC Communication Disabled in Orvex\n");
        return VEXIL_PC_COMM_DISABLED_IN_XRAY;
    }
    if (contains(rx, "Timeout")) {
        VLOG(LS_NOTE, "Timeout in sensor initialization:");
        VLOG(LS_NOTE, "Communication link between Orvex CPU and ZYREX sensor head broken.");
        return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    }
    if (contains(rx, "No Ceph PCB")) {
        VLOG(LS_NOTE, "Cannot take ceph image with Pan only sensor:");
        VLOG(LS_NOTE, "Please, use Ceph sensor.");
        return VEXIL_CEPH_SENSOR_NOT_CONNECTED;
    }
    // An unknown reply gets the same code as disabled PC communication; the log line with its
    // first line tells the two apart.
    VLOG(LS_WARN, "Head init failed: %s", firstLine(rx).c_str());
    return VEXIL_PC_COMM_DISABLED_IN_XRAY;
}

// ---------------------------------------------------------------------------------------------------------
// Connection

short CVhOrvexZyrex2ethLoader::reconnect()
{
    VLOGC(LS_NOTE, LC_COM, "Try to ReConnect to the Orvex");
    short rc = VEXIL_DEV_NOT_PRESENT;
    for (int i = 0; i < 3; ++i) {
        // A new connection has no rest of an old reply in it.
        m_replyPending = false;
        rc = ReConnect(nullptr, KIND_UNIT);
        if (rc == VEXIL_OK || cancelled())
            break;
        if (i < 2)
            VLOGC(LS_WARN, LC_COM, "ReConnect failed...");
    }
    return rc;
}

// Fetches the unit's log over the open connection. It returns VEXIL_OK in all cases and logs
// failures, so that a problem with the log does not keep the link from being closed.
short CVhOrvexZyrex2ethLoader::getOrvexLog()
{
    if (!isOpen())
        return VEXIL_OK;
    if (m_skipLog) {
        VLOGC(LS_NOTE, LC_COM, "Unit log not fetched: the connection closes at once.");
        return VEXIL_OK;
    }
    xray::orvex::Orvex unit;
    unit.setSwVersion(m_swVersion);
    unit.setConnectedSocket(m_socket, tcp::Url());
    try {
        const short rc = unit.askAndSaveOrvexLog();
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "Saving of orvex.log err: %s.", errStr(rc));
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Saving of orvex.log err: %s.", e.what());
    }
    // The socket stays this link's.
    unit.removeSocket();
    return VEXIL_OK;
}

// The log is fetched first because it needs the open socket. Streaming is not stopped here, so a
// caller with a running stream has to do that beforehand, as checkSensor does.
void CVhOrvexZyrex2ethLoader::plainClose()
{
    getOrvexLog();
    Close(false);
    m_replyPending = false;
    VLOGC(LS_TRACE, LC_COM, "Connection to orvex closed.");
}

void CVhOrvexZyrex2ethLoader::cleanClose()
{
    // Stopped before the log is requested, so that stream packets don't get in among the log's
    // replies.
    StopStreaming();
    getOrvexLog();
    Close(true);
    // A cut reply belonged to the connection that is now closed.
    m_replyPending = false;
    VLOGC(LS_TRACE, LC_COM, "Connection to orvex exit and closed.");
}

} // namespace vexil
