/*
 * Carries out a command by taking Guard, sending one CR-terminated line with sendCommand and
 * reading the answer with readLineFrom into mReply, which the method then parses. Commands mostly
 * return 1 for success, 6 for a failed exchange and 12 for a null argument. Bytes that arrive
 * behind a reply line are kept and handed out first by streamRead, so line and data reads must all
 * go through it. The remembered state, the two transfer flags and the image size connect the
 * commands to the bulk transfer: they decide what getStatus answers without asking the box and
 * whether prepareBulk expects columns. getSensorParams must have run before a column-major image
 * is fetched.
 */
#pragma once
// The line protocol shared by the current Ethernet link and the older socket link: the command set,
// reply framing and data channel, over either family's stream type. Include only from the .cpp that
// instantiates it: it brings the log and the sleep in.
#include "core/LogFile.h"
#include "vhc/columnImage.h"
#include "vhc/VhcLineLink.h"
#include "vhc/vhcSleep.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

// A failure record from the calling command, worded by the link.
#define LINE_FAIL(...) this->logFailure(__func__, __VA_ARGS__)

namespace vexil::vhc {

namespace lineLinkDetail {

// These limits apply to each single stream read, not to a whole reply, so a line that trickles in
// can take longer in total.
inline constexpr unsigned CMD_WAIT_MS = 10000;
inline constexpr unsigned STATUS_WAIT_MS = 2000;
inline constexpr unsigned TEXT_DATA_WAIT_MS = 300;

inline bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

inline bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// Copies at most max characters of src into dst of size bytes, always terminated.
inline void copyText(char* dst, unsigned size, const char* src, unsigned max)
{
    // A size of 0 must be caught here, because size - 1 below would wrap to a huge limit.
    if (!dst || size == 0)
        return;
    // The tightest of three limits wins: 20 characters into a 10-byte dst with max 31 copies 9 and
    // leaves room for the terminator.
    const unsigned n = std::min<unsigned>({static_cast<unsigned>(std::strlen(src)), max, size - 1});
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace lineLinkDetail

using namespace lineLinkDetail;

template <class Comm, class Stream>
std::mutex VhcLineLink<Comm, Stream>::Guard;

// State 8 is neither 4 nor 5, so the first getStatus asks the box instead of reporting a transfer.
// FPGA version 0 stands for not yet known, which getSensorParams relies on.
template <class Comm, class Stream>
VhcLineLink<Comm, Stream>::VhcLineLink(Dialect dialect)
    : mDialect(dialect), mBulkActive(false), mDataToReceive(false), mLastState(8), mImageWidth(0), mImageHeight(0),
      mFpgaVersion(0), mImageExpected(0)
{
    std::memset(mHostName, 0, sizeof mHostName);
    std::memset(mReply, 0, sizeof mReply);
    std::memset(mCommand, 0, sizeof mCommand);
}

template <class Comm, class Stream>
VhcLineLink<Comm, Stream>::~VhcLineLink() = default;

template <class Comm, class Stream>
void VhcLineLink<Comm, Stream>::logFailure(const char* func, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlogFailure(func, format, args);
    va_end(args);
}

template <class Comm, class Stream>
Sptr<Stream> VhcLineLink<Comm, Stream>::stream() const
{
    // The copy made under the lock gives the caller a reference of its own, so the stream survives
    // a setStream from another thread during a read or write.
    std::lock_guard<std::mutex> lock(mStreamMutex);
    return mStream;
}

template <class Comm, class Stream>
void VhcLineLink<Comm, Stream>::setStream(const Sptr<Stream>& s)
{
    Sptr<Stream> old;
    {
        std::lock_guard<std::mutex> lock(mStreamMutex);
        old = mStream;
        mStream = s;
    }
    // The old stream closes when its last holder lets it go, outside the lock.
}

// The caller must hold Guard, since mCommand is shared by all commands. A null stream is refused
// here, so callers pass s.get() unchecked and may use *s only after a true result.
template <class Comm, class Stream>
bool VhcLineLink<Comm, Stream>::sendCommand(Stream* s, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // At most 80 characters of text are stored in the 82 bytes, which leaves one for the CR and
    // one for the terminator. Longer text is cut, but the CR still ends the line.
    const int n = std::vsnprintf(mCommand, sizeof mCommand - 1, fmt, args);
    va_end(args);
    if (n < 0)
        return false;
    size_t len = std::min(static_cast<size_t>(n), sizeof mCommand - 2);
    mCommand[len++] = '\r';
    mCommand[len] = '\0';
    if (!s)
        return false;
    return s->write(mCommand, static_cast<unsigned>(len)) == static_cast<int>(len);
}

// Builds the line in a local buffer, not in mCommand, because a command from another thread may be
// using that at the same time. The count is padded to nine digits, so 1024 goes out as 000001024,
// and expected lets the caller recognise a short write.
template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::sendAck(Stream& s, const char* name, int count, int& expected)
{
    char line[32];
    expected = std::snprintf(line, sizeof line, "%s %09d\r", name, count);
    return s.write(line, static_cast<unsigned>(expected));
}

// ---- reply framing

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::readLine(int maxLen, unsigned waitMs)
{
    const Sptr<Stream> s = stream();
    if (!s) {
        mReply[0] = '\0';
        return mDialect.lineFailed;
    }
    return readLineFrom(*s, maxLen, waitMs);
}

// May return fewer bytes than asked even when more are on the way, because kept bytes are handed
// out without also reading the stream. Callers therefore have to loop until they have enough.
template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::streamRead(Stream& s, char* buffer, unsigned length, unsigned waitMs)
{
    {
        std::lock_guard<std::mutex> lock(mPendingMutex);
        if (!mPending.empty()) {
            const size_t k = std::min<size_t>(length, mPending.size());
            std::memcpy(buffer, mPending.data(), k);
            mPending.erase(0, k);
            return static_cast<int>(k);
        }
    }
    return s.read(buffer, length, waitMs);
}

// Puts the bytes in front of those already kept: they were taken from the head of the queue or
// read once it was empty, so they come before whatever is left in it.
template <class Comm, class Stream>
void VhcLineLink<Comm, Stream>::keepPending(const char* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPending.insert(0, data, length);
}

template <class Comm, class Stream>
void VhcLineLink<Comm, Stream>::clearPending()
{
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPending.clear();
}

// Collects bytes in mReply until a CR, a full buffer or a quiet stream ends the line, and returns
// the length without the line end. A timeout returns what has come so far, possibly 0, so callers
// must check both length and text. The caller must hold Guard while it uses mReply.
template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::readLineFrom(Stream& s, int maxLen, unsigned waitMs)
{
    // A reply name with its hyphen takes seven characters, as in GET-STS, so a shorter limit could
    // not hold a name and its CR.
    if (maxLen <= 7)
        return mDialect.lineTooShort;
    // One of the 82 bytes is reserved for the terminator, so every index written below stays
    // inside mReply.
    maxLen = std::min(maxLen, static_cast<int>(sizeof mReply) - 1);
    int total = 0;
    mReply[0] = '\0';
    for (;;) {
        const int n = streamRead(s, mReply + total, static_cast<unsigned>(maxLen - total), waitMs);
        if (n < 0) {
            mReply[total] = '\0';
            return mDialect.lineFailed;
        }
        if (n > 0) {
            const int before = total;
            total += n;
            int newFrom = before;
            // Three bytes or fewer before this read mean that no name has been found yet, since a
            // match leaves at least four. Once one is found, later bytes are never shifted again.
            if (before <= 3) {
                // Resynchronise on the start of a reply name: three capitals and a hyphen.
                int p = 0;
                while (p + 3 < total &&
                       !(isCapital(mReply[p]) && isCapital(mReply[p + 1]) && isCapital(mReply[p + 2]) &&
                         mReply[p + 3] == '-'))
                    ++p;
                if (p + 3 >= total) {
                    // None: keep only a tail of capitals that may still begin one.
                    int keep = 0;
                    while (keep < 3 && keep < total && isCapital(mReply[total - 1 - keep]))
                        ++keep;
                    p = total - keep;
                }
                if (p > 0) {
                    std::memmove(mReply, mReply + p, static_cast<size_t>(total - p));
                    total -= p;
                    // The position of the first new byte moves along with the text, but not below
                    // the start.
                    newFrom = std::max(0, before - p);
                }
            }
            if (total > 7) {
                // Only new bytes are searched, as earlier ones held no CR, and none before index
                // 7, where the seven-character name ends.
                for (int q = total - 1; q >= std::max(newFrom, 7); --q) {
                    if (mReply[q] == '\r') {
                        // What follows the CR may be image or text data already, so it must go
                        // back for the next read and not be lost.
                        if (q + 1 < total)
                            keepPending(mReply + q + 1, static_cast<size_t>(total - q - 1));
                        // For "GET-STS 3" the CR sits at index 9 and 9 is returned. With a LF in
                        // between the CR is at 10 and the result is still 9.
                        const int end = (mReply[q - 1] == '\n') ? q - 1 : q;
                        mReply[end] = '\0';
                        return end;
                    }
                }
            }
        } else if (waitMs != 0) {
            // With a wait given, an empty read means that the time ran out. With waitMs 0 it means
            // only that nothing is there yet, and the loop reads again.
            mReply[total] = '\0';
            return total;
        }
        // A full buffer ends the line even without a CR. The rest stays in the stream, so each
        // caller's limit has to cover its longest reply.
        if (total >= maxLen) {
            mReply[total] = '\0';
            return total;
        }
    }
}

// ---- session

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::initSession(const char* host, unsigned timeoutMs)
{
    if (!host)
        host = "";
    // Bytes kept from an earlier connection must not be taken for the first reply of the new one.
    clearPending();
    try {
        Sptr<Stream> s = stream();
        // host counts only when there is no stream yet. An existing stream is closed, given a
        // second to settle and opened again.
        if (!s) {
            std::strncpy(mHostName, host, sizeof mHostName - 1);
            mHostName[sizeof mHostName - 1] = '\0';
            s = makeStream(host);
            if (!s || s->init(0) != 0)
                return 3;
            setStream(s);
        } else if (s->isOpen()) {
            s->close();
            sleepMs(1000);
        }
        // The timeout is capped at the largest int, because a larger unsigned value would turn
        // negative in the conversion.
        if (s->open(static_cast<int>(std::min<unsigned>(timeoutMs, 0x7fffffff))) == 0)
            return 1;
    } catch (...) {
    }
    // A failed open or an exception drops the stream, so the next call builds a new one.
    setStream(Sptr<Stream>());
    return 3;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::closeSession()
{
    {
        std::lock_guard<std::mutex> lock(Guard);
        VLOG(LS_TRACE, "Close session");
        Sptr<Stream> s = stream();
        // Without a stream there is nothing to close, which counts as success, so closing twice
        // does no harm.
        if (!s)
            return 1;
        if (s->isOpen()) {
            // The box is told first, while the stream is still open, and gets 100 ms before the
            // connection goes. No reply is read.
            sendCommand(s.get(), "CLS_SES");
            sleepMs(100);
        }
        s->close();
        sleepMs(20);
        setStream(Sptr<Stream>());
        clearPending();
    }
    // This longer pause comes after Guard is released, so other links of the family are not held
    // up by it.
    sleepMs(500);
    return 1;
}

// ---- commands

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::sensorCmd(int cmd, int* reply)
{
    // Set before anything can fail, so the caller finds -1 after every error.
    if (reply)
        *reply = -1;
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "SEN_CMD %02X", cmd)) {
        LINE_FAIL("Transfer failed");
        return 6;
    }
    unsigned v = 0;
    // The name and its blank take 8 characters, so more than 8 means there is at least one digit.
    // Both directions are hexadecimal: cmd 10 goes out as 0A, and a reply of 1F gives 31.
    if (readLineFrom(*s, 20, CMD_WAIT_MS) > 8 && std::sscanf(mReply, "SEN-CMD %x", &v) == 1) {
        if (reply)
            *reply = static_cast<int>(v);
        return 1;
    }
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag)
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    // Only the lowest bit of darkFlag counts: 2 sends the character 0 and 3 sends 1.
    if (!sendCommand(s.get(), "%s %d %d %d %d %d %c", "SET_PAR", p1, p2, p3, p4, p5, '0' + (darkFlag & 1))) {
        LINE_FAIL("%s write error", "SET_PAR");
        return 6;
    }
    // The expected reply has ten characters, so a limit of 12 still takes in its CR.
    const int n = readLineFrom(*s, 12, CMD_WAIT_MS);
    if (n >= 10 && startsWith(mReply, "SET-PAR OK"))
        return 1;
    LINE_FAIL("%s acknowledge error: %s", "SET_PAR", shownReply(n).c_str());
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::setReady()
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!s || !s->isOpen()) {
        LINE_FAIL("SET_RDY write error");
        return 6;
    }
    if (!sendCommand(s.get(), "SET_RDY")) {
        LINE_FAIL("SET_RDY write error");
        return 6;
    }
    const int n = readLineFrom(*s, 16, CMD_WAIT_MS);
    if (n > 9 && startsWith(mReply, "SET-RDY OK")) {
        // From now on prepareBulk treats the next bulk transfer as an image, which may arrive in
        // columns. getGainMap takes this back.
        mImageExpected = 1;
        return 1;
    }
    LINE_FAIL("%s acknowledge error: %s", "SET_RDY", shownReply(n).c_str());
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::startImaging()
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "STR_IMG")) {
        LINE_FAIL("STR_IMG write error");
        return 6;
    }
    const int n = readLineFrom(*s, 16, CMD_WAIT_MS);
    if (n >= 10 && startsWith(mReply, "STR-IMG OK")) {
        // Set here as well, so that an image started without setReady is also unpacked correctly.
        mImageExpected = 1;
        return 1;
    }
    LINE_FAIL("%s acknowledge error: %s", "STR_IMG", shownReply(n).c_str());
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::getGainMap(unsigned short*, unsigned)
{
    // The map itself arrives with a later bulk transfer.
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "GET_GMP")) {
        LINE_FAIL("GET_GMP write error");
        return 6;
    }
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    if (n >= 10 && startsWith(mReply, "GET-GMP OK")) {
        // The remembered state need not be 4 or 5 for a gain map, so this flag is what makes
        // checkIfDataToReceive report it.
        mDataToReceive = true;
        // Keeps prepareBulk from turning the map as if it were a column-major image; it goes
        // straight into the caller's buffer.
        mImageExpected = 0;
        return 1;
    }
    LINE_FAIL("%s acknowledge error: %s", "GET_GMP", shownReply(n).c_str());
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::getVersion(char* text, unsigned size)
{
    if (!text || size == 0) {
        LINE_FAIL("Null pointer in GET_VRS parameter");
        return 12;
    }
    text[0] = '\0';
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "GET_VRS")) {
        LINE_FAIL("GET_VRS write error");
        return 6;
    }
    const int n = readLineFrom(*s, 40, CMD_WAIT_MS);
    // Eight characters are the name and its blank, so 12 asks for at least four characters of
    // version text.
    if (n >= 12 && startsWith(mReply, "GET-VRS ")) {
        copyText(text, size, mReply + 8, 31);
        VLOG(LS_TRACE, "DALLOW control box version: %s", text);
        return 1;
    }
    LINE_FAIL("%s acknowledge error: %s", "GET_VRS", shownReply(n).c_str());
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::getStatus(int& status)
{
    // Answered without Guard and without a command, because the stream is carrying image data and
    // a reply line would be mixed into it.
    if (mBulkActive) {
        mDataToReceive = true;
        status = mLastState;
        VLOG(LS_TRACE, "DALLOW bulkTransfer getStatus: %d", status);
        return 1;
    }
    // The first call in state 4 or 5 marks the transfer as active and returns the state as it was;
    // later calls get 5 from the branch above. From state 4 the answers are 4, 5, 5 and so on,
    // until the flag is cleared.
    if (mLastState == 4 || mLastState == 5) {
        mBulkActive = true;
        VLOG(LS_TRACE, "DALLOW getStatus: IMAGING");
        status = mLastState;
        mLastState = 5;
        return 1;
    }
    if (mDialect.traceStatusAsk)
        VLOG(LS_TRACE, "DALLOW getStatus: ask");
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "GET_STS")) {
        LINE_FAIL("GET_STS write error");
        return 6;
    }
    const int n = readLineFrom(*s, 32, STATUS_WAIT_MS);
    int v = 0;
    if (n <= 8 || std::sscanf(mReply, "GET-STS %d", &v) != 1) {
        LINE_FAIL("%s acknowledge error: %s", "GET_STS", shownReply(n).c_str());
        return 6;
    }
    // State 6 is what a finished or broken transfer leaves behind. A 5 from the box after that is
    // not taken over, since it would make the next call report a new transfer; every other value
    // replaces the remembered one.
    if (v == 5 && mLastState == 6)
        VLOG(LS_TRACE, "DALLOW getStatus() sync. error, count=%d, mLastState=%d", 5, 6);
    else
        mLastState = v;
    status = mLastState;
    if (mDialect.traceStatusAsk)
        VLOG(LS_TRACE, "DALLOW getStatus: GOT: %d", status);
    return 1;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::getMetaCal(char* text, unsigned size)
{
    if (!text || size == 0) {
        LINE_FAIL("Null pointer in GET_MET parameter");
        return 12;
    }
    text[0] = '\0';
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "GET_MET")) {
        LINE_FAIL("Metacal %s failure", "command");
        return 6;
    }
    sleepMs(30);
    const int n = readLineFrom(*s, 18, CMD_WAIT_MS);
    unsigned count = 0;
    // Fifteen characters are the least accepted, so the count must take up at least seven after
    // the eight of the name and blank.
    if (n <= 14 || std::sscanf(mReply, "GET-MET %u", &count) != 1) {
        LINE_FAIL("%s acknowledge error: %s", "GET_MET", shownReply(n).c_str());
        return 6;
    }
    // The count comes from the box and must not exceed the caller's buffer: 500 announced for a
    // size of 100 reads 99 and leaves room for the terminator.
    count = std::min({count, MAX_TEXT_DATA, size - 1});
    int got = 0;
    if (readTextData(*s, text, count, true, got) < 0) {
        LINE_FAIL("Metacal %s failure", "data read");
        return 6;
    }
    VLOG(LS_TRACE, "DALLOW: Metacal data read");
    return 1;
}

// Reads until count bytes are there or the stream stays quiet for one wait. Ending early is not an
// error: got and the result tell how much came, and only a failed read gives -1. With terminate
// set, buffer needs count + 1 bytes, and for a count of 0 nothing is written.
template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::readTextData(Stream& s, char* buffer, unsigned count, bool terminate, int& got)
{
    got = 0;
    while (static_cast<unsigned>(got) < count) {
        const int n = streamRead(s, buffer + got, count - static_cast<unsigned>(got), TEXT_DATA_WAIT_MS);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += std::min(n, static_cast<int>(count) - got);
        if (terminate)
            buffer[got] = '\0';
    }
    return got;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::getSensorParams(unsigned char* type, short* width, short* height, char* text,
                                               unsigned size)
{
    if (!type || !width || !height || !text || size == 0) {
        LINE_FAIL("Null pointer in GET_PAR parameter");
        return 12;
    }
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "GET_PAR")) {
        LINE_FAIL("Metacal command failure");
        return 6;
    }
    const int n = readLineFrom(*s, 80, CMD_WAIT_MS);
    if (n < 20) {
        LINE_FAIL("GET_PAR, no acknowledge: %s", shownReply(n).c_str());
        return 6;
    }
    char kind = 0;
    unsigned a = 0;
    unsigned b = 0;
    int off = -1;
    // %n stores where the remaining text begins and is not counted in fields. off stays -1 when
    // the scan stops earlier, so both are checked before off is used as an index.
    const int fields = std::sscanf(mReply, "GET-PAR %c %u %u %n", &kind, &a, &b, &off);
    if (fields < 3 || off < 0 || std::strlen(mReply + off) <= 5) {
        LINE_FAIL("GET_PAR: Only %d parameters", fields < 0 ? 0 : fields);
        return 6;
    }
    // The sizes go into the caller's 16-bit fields and size the image buffers.
    if (a == 0 || b == 0 || a > 32767 || b > 32767) {
        LINE_FAIL("GET_PAR: bad image size %u x %u", a, b);
        return 6;
    }
    copyText(text, size, mReply + off, 63);
    *type = static_cast<unsigned char>(kind & 3);
    // The larger size becomes the width: 1000 and 1500 give width 1500 and height 1000. The 144 is
    // set only while the version is unknown, and it is just above the 143 that prepareBulk tests;
    // getFPGAVersion replaces it with the box's own value.
    if (a < b) {
        *width = static_cast<short>(b);
        *height = static_cast<short>(a);
        // Such a sensor sends its image column by column.
        if (mFpgaVersion == 0)
            mFpgaVersion = 144;
    } else {
        *width = static_cast<short>(a);
        *height = static_cast<short>(b);
    }
    // prepareBulk computes its buffer from these two and imgTranspose its layout, so they must be
    // stored after the swap.
    mImageWidth = static_cast<unsigned short>(*width);
    mImageHeight = static_cast<unsigned short>(*height);
    VLOG(LS_TRACE, "DALLOW: GET_PAR sensor parameters read");
    return 1;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::getFPGAVersion(char* text, unsigned size)
{
    if (!text || size == 0) {
        LINE_FAIL("Null pointer in FPG_VRS parameter");
        return 12;
    }
    text[0] = '\0';
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "FPG_VRS")) {
        LINE_FAIL("transfer error");
        return 6;
    }
    const int n = readLineFrom(*s, 14, CMD_WAIT_MS);
    unsigned v = 0;
    // More than 9 characters guarantees that both digits copied below exist. The number is
    // hexadecimal: 90 gives the text "90" and version 144, which selects column-major delivery.
    if (n > 9 && std::sscanf(mReply, "FPG-VRS %x", &v) == 1) {
        const char digits[3] = {mReply[8], mReply[9], '\0'};
        copyText(text, size, digits, 2);
        mFpgaVersion = static_cast<unsigned short>(v);
        return 1;
    }
    LINE_FAIL("FPG_VRS acknowledge error: %s", shownReply(n).c_str());
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::getImagingParams(int* first, unsigned* second)
{
    if (!first || !second) {
        LINE_FAIL("Null pointer in GET_IPR parameter");
        return 12;
    }
    *first = 0;
    *second = 0;
    VLOG(LS_TRACE, "Get Imaging Parameters");
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "GET_IPR")) {
        LINE_FAIL("%s, transfer error", "getImagingParams");
        return 6;
    }
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    int f = 0;
    unsigned g = 0;
    // The shortest valid reply, such as "GET-IPR 1 2", has 11 characters. Both values are parsed
    // into locals first, so the caller's stay 0 unless both were read.
    if (n > 10 && std::sscanf(mReply, "GET-IPR %d %u", &f, &g) == 2) {
        *first = f;
        *second = g;
        return 1;
    }
    LINE_FAIL("%s, acknowledge error", "getImagingParams");
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::setNewReg(short reg, short value)
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (sendCommand(s.get(), "NEW_REG %02X %02X", reg, value)) {
        const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
        if (n >= 10 && startsWith(mReply, "NEW-REG OK"))
            return 1;
    }
    // Reached after a failed write as well as after a missing or different reply, so the record
    // does not tell them apart.
    LINE_FAIL("Transfer failed");
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::setMsg(int kind, const char* text)
{
    // Only 257 and 514 choose a command. Kind and text are checked before Guard is taken, so a bad
    // call never waits for another exchange.
    if (kind != 257 && kind != 514)
        return 43;
    if (!text)
        return 12;
    // A register text longer than this would not fit the command line.
    const std::string t(text, std::min<size_t>(std::strlen(text), 39));
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "%s %s", kind == 257 ? "REG_SET" : "RES_TIM", t.c_str()))
        return 6;
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    // This reply must match exactly, while the one below may carry more text after OK.
    if (kind == 257)
        return (n > 9 && std::strcmp(mReply, "REG-SET OK") == 0) ? 1 : 6;
    return (n > 9 && startsWith(mReply, "RES-TIM OK")) ? 1 : 6;
}

// Returns the number of characters, or -1 with the reason in result: 43 for a wrong kind, 12 for a
// null text, 6 for a failed exchange.
template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::readMsg(int kind, char* text, short* result)
{
    if (kind != 257) {
        if (result)
            *result = 43;
        return -1;
    }
    if (!text) {
        if (result)
            *result = 12;
        return -1;
    }
    text[0] = '\0';
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (sendCommand(s.get(), "REG_VAL")) {
        const int n = readLineFrom(*s, 35, CMD_WAIT_MS);
        if (n > 9 && startsWith(mReply, "REG-VAL ")) {
            // text comes without a size, so the caller must provide the room. The 35-byte limit
            // above allows at most 27 characters after the name, plus the terminator.
            const int count = std::min(n - 8, 29);
            std::memcpy(text, mReply + 8, static_cast<size_t>(count));
            text[count] = '\0';
            if (result)
                *result = 1;
            return count;
        }
    }
    if (result)
        *result = 6;
    return -1;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::breakImaging()
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    // Without an open link there is nothing to stop, so this succeeds. State 10 also makes
    // checkIfDataToReceive report nothing.
    if (!s || !s->isOpen()) {
        LINE_FAIL("Break imaging failed: no existing socket");
        mDataToReceive = false;
        mLastState = 10;
        return 1;
    }
    if (!sendCommand(s.get(), "BRK_IMG")) {
        LINE_FAIL("BRK_IMG write error");
        return 6;
    }
    // No reply is read in this case: the data thread may be reading the same stream, and the two
    // would take each other's bytes.
    if (mBulkActive) {
        // The data thread sees the cleared flag and ends; the box has stopped sending.
        mBulkActive = false;
        endTransferState();
        LINE_FAIL("Image broken");
        return 1;
    }
    // The box announced an image but its transfer has not begun here. State 6 stops getStatus from
    // starting one, and the reply gets only 30 ms and is not checked.
    if (mLastState == 4 || mLastState == 5) {
        mDataToReceive = false;
        mLastState = 6;
        readLineFrom(*s, 16, 30);
        return 1;
    }
    const int n = readLineFrom(*s, 16, CMD_WAIT_MS);
    if (n >= 10 && startsWith(mReply, "BRK-IMG OK"))
        return 1;
    LINE_FAIL("BRK_IMG acknowledge error %s", shownReply(n).c_str());
    return 6;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::printLog(char* buffer, unsigned length)
{
    if (!buffer || length == 0)
        return 12;
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    if (!sendCommand(s.get(), "PRN_LOG %u", length)) {
        LINE_FAIL("Log read command failure");
        return 6;
    }
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    unsigned count = 0;
    // More than 16 characters means the count takes up at least nine after the name and blank.
    if (n <= 16 || std::sscanf(mReply, "PRN-LOG %u", &count) != 1) {
        LINE_FAIL("Log read acknowledge error %s", shownReply(n).c_str());
        return 6;
    }
    int got = 0;
    // Limited by the announced count, the 960 bytes and the caller's length. No terminator is
    // added, so the buffer may be filled to its last byte.
    if (readTextData(*s, buffer, std::min({count, MAX_TEXT_DATA, length}), false, got) < 0) {
        LINE_FAIL("PRN_LOG read failure");
        return 6;
    }
    return 1;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::memoryDump(unsigned address, char* buffer, unsigned length)
{
    if (!buffer || length == 0)
        return 12;
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<Stream> s = stream();
    // The address goes out in hexadecimal and the length in decimal: address 4096 with length 256
    // sends "MEM_DMP 1000 256".
    if (!sendCommand(s.get(), "MEM_DMP %X %u", address, length)) {
        LINE_FAIL("Memory dump command failure");
        return 6;
    }
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    unsigned count = 0;
    if (n <= 14 || std::sscanf(mReply, "MEM-DMP %u", &count) != 1) {
        LINE_FAIL("Memory dump acknowledge error %s", shownReply(n).c_str());
        return 6;
    }
    int got = 0;
    if (readTextData(*s, buffer, std::min({count, MAX_TEXT_DATA, length}), false, got) < 0) {
        LINE_FAIL("MEM_DMP read failure");
        return 6;
    }
    return 1;
}

// ---- data channel

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::initImageTransferPipeLine() { return 1; }

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::handShake(const char*, int) { return 1; }

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::closeImageTransferPipeLine()
{
    // Clears only the flags. The remembered state is left alone, and moving it on from 4 or 5 is
    // the work of endTransferState.
    mDataToReceive = false;
    mBulkActive = false;
    return 1;
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::whichProtocol() { return 64; }

template <class Comm, class Stream>
bool VhcLineLink<Comm, Stream>::linkUp() const
{
    const Sptr<Stream> s = stream();
    return s && s->isOpen();
}

template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::checkIfDataToReceive(bool* pending)
{
    if (!pending)
        return 12;
    // Read once, so both comparisons see the same value even if another thread changes the state
    // in between.
    const int st = mLastState;
    if (mDataToReceive || st == 4 || st == 5) {
        VLOG(LS_TRACE, "DALLOW: Data to receive");
        *pending = true;
    } else {
        *pending = false;
    }
    return 1;
}

// Moves state 4 or 5 to 6 and leaves all others. If the exchange fails, st receives the current
// value and is tested again, so a state such as 10 set meanwhile by breakImaging is not
// overwritten.
template <class Comm, class Stream>
void VhcLineLink<Comm, Stream>::endTransferState()
{
    int st = mLastState;
    while ((st == 4 || st == 5) && !mLastState.compare_exchange_weak(st, 6)) {
    }
}


template <class Comm, class Stream>
int VhcLineLink<Comm, Stream>::prepareBulk(BulkTarget& t, char* buffer, int length) const
{
    // By default the data goes straight into the caller's buffer, and deliverBulk then has nothing
    // to do.
    t.buffer = t.dest = buffer;
    t.want = length;
    if (!(mFpgaVersion > 143 && mImageExpected == 1))
        return 0;
    // Two bytes per pixel, computed in 64 bits: 1500 x 1000 gives 3,000,000. Sizes accepted by
    // getSensorParams reach at most 2,147,352,578, which still fits the int in want.
    const uint64_t bytes = uint64_t(mImageWidth) * mImageHeight * 2;
    if (bytes > static_cast<uint64_t>(length))
        return 100;
    // The buffer starts zeroed, so pixels that never arrive come out as 0 and not as leftover
    // memory. nothrow turns a lack of memory into the result 4.
    t.columns.reset(new (std::nothrow) char[bytes]());
    if (!t.columns)
        return 4;
    t.dest = t.columns.get();
    // The box sends no more than the image; a longer request ends when it is complete.
    t.want = static_cast<int>(bytes);
    return 0;
}

template <class Comm, class Stream>
void VhcLineLink<Comm, Stream>::deliverBulk(BulkTarget& t) const
{
    // columns is set only when prepareBulk chose the detour, so this also tells which way the data
    // came. The column buffer is freed right after the turn.
    if (t.columns) {
        imgTranspose(t.columns.get(), t.buffer);
        t.columns.reset();
    }
}

template <class Comm, class Stream>
void VhcLineLink<Comm, Stream>::imgTranspose(const char* from, char* to) const
{
    // Both buffers are read as 16-bit pixels, so they must be aligned for that and hold width x
    // height of them.
    columnsToRows(reinterpret_cast<const uint16_t*>(from), reinterpret_cast<uint16_t*>(to), mImageWidth, mImageHeight);
}


} // namespace vexil::vhc

#undef LINE_FAIL
