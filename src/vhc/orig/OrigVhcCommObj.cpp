#include "vhc/orig/OrigVhcCommObj.h"
#include "vhc/orig/OrigVhcSocketStream.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"

#include "core/LogFile.h"
#include "vhc/vhcSleep.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vexil::vhc::orig {

namespace {

constexpr unsigned CMD_WAIT_MS = 10000;
constexpr unsigned STATUS_WAIT_MS = 2000;
constexpr unsigned TEXT_DATA_WAIT_MS = 300;

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// Copies at most max characters of src into dst of size bytes, always terminated.
void copyText(char* dst, unsigned size, const char* src, unsigned max)
{
    if (!dst || size == 0)
        return;
    const unsigned n = std::min<unsigned>({static_cast<unsigned>(std::strlen(src)), max, size - 1});
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

std::mutex VhcCommObj::Guard;

VhcCommObj::VhcCommObj(int)
    : mBulkActive(false), mDataToReceive(false), mLastState(8), mAckedBytes(0), mImageWidth(0), mImageHeight(0),
      mFpgaVersion(0), mImageExpected(0)
{
    std::memset(mHostName, 0, sizeof mHostName);
    std::memset(mReply, 0, sizeof mReply);
    std::memset(mCommand, 0, sizeof mCommand);
    std::memset(mErrorText, 0, sizeof mErrorText);
}

// The device closes the session before it deletes the link; a stream left over closes with it.
VhcCommObj::~VhcCommObj() = default;

Sptr<VhcStream> VhcCommObj::stream() const
{
    std::lock_guard<std::mutex> lock(mStreamMutex);
    return mStream;
}

void VhcCommObj::setStream(const Sptr<VhcStream>& s)
{
    Sptr<VhcStream> old;
    {
        std::lock_guard<std::mutex> lock(mStreamMutex);
        old = mStream;
        mStream = s;
    }
    // The old stream closes when its last holder lets it go, outside the lock.
}

void VhcCommObj::logError(const char* format, ...)
{
    static const char prefix[] = "DALLOW ERROR:";
    std::memcpy(mErrorText, prefix, sizeof prefix);
    va_list args;
    va_start(args, format);
    std::vsnprintf(mErrorText + sizeof prefix - 1, sizeof mErrorText - (sizeof prefix - 1), format, args);
    va_end(args);
    mErrorText[sizeof mErrorText - 1] = '\0';
    VLOG(LS_TRACE, "%s", mErrorText);
}

bool VhcCommObj::sendCommand(VhcStream* s, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(mCommand, sizeof mCommand - 1, fmt, args);
    va_end(args);
    if (n < 0)
        return false;
    size_t len = std::min(static_cast<size_t>(n), sizeof mCommand - 2);
    mCommand[len++] = '\r';
    mCommand[len] = '\0';
    if (!s)
        return false;
    return s->write(mCommand, len) == static_cast<int>(len);
}

void VhcCommObj::sendAck(VhcStream& s, const char* name, int count)
{
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%s %09d\r", name, count);
    s.write(line, static_cast<unsigned long>(n));
}

// ---- reply framing

int VhcCommObj::readLine(int maxLen, unsigned waitMs)
{
    const Sptr<VhcStream> s = stream();
    if (maxLen < 8)
        return -2;
    if (!s) {
        mReply[0] = '\0';
        return -1;
    }
    return readLineFrom(*s, maxLen, waitMs);
}

int VhcCommObj::streamRead(VhcStream& s, char* buffer, unsigned length, unsigned waitMs)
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

void VhcCommObj::keepPending(const char* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPending.insert(0, data, length);
}

void VhcCommObj::clearPending()
{
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPending.clear();
}

int VhcCommObj::readLineFrom(VhcStream& s, int maxLen, unsigned waitMs)
{
    if (maxLen < 8)
        return -2;
    maxLen = std::min(maxLen, static_cast<int>(sizeof mReply) - 1);
    int total = 0;
    mReply[0] = '\0';
    for (;;) {
        const int n = streamRead(s, mReply + total, static_cast<unsigned>(maxLen - total), waitMs);
        if (n < 0) {
            mReply[total] = '\0';
            return -1;
        }
        if (n > 0) {
            const int before = total;
            total += n;
            int newFrom = before;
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
                    newFrom = std::max(0, before - p);
                }
            }
            if (total > 7) {
                for (int q = total - 1; q >= std::max(newFrom, 7); --q) {
                    if (mReply[q] == '\r') {
                        if (q + 1 < total)
                            keepPending(mReply + q + 1, static_cast<size_t>(total - q - 1));
                        const int end = (mReply[q - 1] == '\n') ? q - 1 : q;
                        mReply[end] = '\0';
                        return end;
                    }
                }
            }
        } else if (waitMs != 0) {
            mReply[total] = '\0';
            return total;
        }
        if (total >= maxLen) {
            mReply[total] = '\0';
            return total;
        }
    }
}

// ---- session

int VhcCommObj::initSession(const char* host, unsigned timeoutMs)
{
    if (!host)
        host = "";
    clearPending();
    try {
        Sptr<VhcStream> s = stream();
        if (!s) {
            std::strncpy(mHostName, host, sizeof mHostName - 1);
            mHostName[sizeof mHostName - 1] = '\0';
            s = seam::makeSocketStream(host, PORT);
            if (!s)
                return 3;
            if (s->init(0) != 0)
                return 3;
            setStream(s);
        } else if (s->isOpen()) {
            s->close();
            sleepMs(1000);
        }
        if (s->open(static_cast<int>(std::min<unsigned>(timeoutMs, 0x7fffffff))) == 0)
            return 1;
    } catch (...) {
    }
    setStream(Sptr<VhcStream>());
    return 3;
}

int VhcCommObj::closeSession()
{
    {
        std::lock_guard<std::mutex> lock(Guard);
        VLOG(LS_TRACE, "Close session");
        Sptr<VhcStream> s = stream();
        if (!s)
            return 1;
        if (s->isOpen()) {
            sendCommand(s.get(), "CLS_SES");
            sleepMs(100);
        }
        s->close();
        sleepMs(20);
        setStream(Sptr<VhcStream>());
        clearPending();
    }
    sleepMs(500);
    return 1;
}

// ---- commands

int VhcCommObj::sensorCmd(int cmd, int* reply)
{
    if (reply)
        *reply = -1;
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "SEN_CMD %02X", cmd)) {
        logError("Transfer failed");
        return 6;
    }
    unsigned v = 0;
    if (readLineFrom(*s, 20, CMD_WAIT_MS) > 8 && std::sscanf(mReply, "SEN-CMD %x", &v) == 1) {
        if (reply)
            *reply = static_cast<int>(v);
        return 1;
    }
    return 6;
}

int VhcCommObj::setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag)
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "%s %d %d %d %d %d %c", "SET_PAR", p1, p2, p3, p4, p5, '0' + (darkFlag & 1))) {
        logError("%s write error", "SET_PAR");
        return 6;
    }
    const int n = readLineFrom(*s, 12, CMD_WAIT_MS);
    if (n >= 10 && startsWith(mReply, "SET-PAR OK"))
        return 1;
    logError("%s acknowledge error: %s", "SET_PAR", mReply);
    return 6;
}

int VhcCommObj::setReady()
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!s || !s->isOpen()) {
        logError("SET_RDY write error");
        return 6;
    }
    if (!sendCommand(s.get(), "SET_RDY")) {
        logError("SET_RDY write error");
        return 6;
    }
    const int n = readLineFrom(*s, 16, CMD_WAIT_MS);
    if (n > 9 && startsWith(mReply, "SET-RDY OK")) {
        mImageExpected = 1;
        return 1;
    }
    logError("%s acknowledge error: %s", "SET_RDY", mReply);
    return 6;
}

int VhcCommObj::startImaging()
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "STR_IMG")) {
        logError("STR_IMG write error");
        return 6;
    }
    const int n = readLineFrom(*s, 16, CMD_WAIT_MS);
    if (n >= 10 && startsWith(mReply, "STR-IMG OK")) {
        mImageExpected = 1;
        return 1;
    }
    logError("%s acknowledge error: %s", "STR_IMG", mReply);
    return 6;
}

int VhcCommObj::getGainMap(unsigned short*, unsigned)
{
    // The map itself arrives with a later bulk transfer.
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "GET_GMP")) {
        logError("GET_GMP write error");
        return 6;
    }
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    if (n >= 10 && startsWith(mReply, "GET-GMP OK")) {
        mDataToReceive = true;
        mImageExpected = 0;
        return 1;
    }
    logError("%s acknowledge error: %s", "GET_GMP", mReply);
    return 6;
}

int VhcCommObj::getVersion(char* text, unsigned size)
{
    if (!text || size == 0) {
        logError("Null pointer in GET_VRS parameter");
        return 12;
    }
    text[0] = '\0';
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "GET_VRS")) {
        logError("GET_VRS write error");
        return 6;
    }
    const int n = readLineFrom(*s, 40, CMD_WAIT_MS);
    if (n >= 12 && startsWith(mReply, "GET-VRS ")) {
        copyText(text, size, mReply + 8, 31);
        VLOG(LS_TRACE, "DALLOW control box version: %s", text);
        return 1;
    }
    logError("%s acknowledge error: %s", "GET_VRS", mReply);
    return 6;
}

int VhcCommObj::getStatus(int& status)
{
    if (mBulkActive) {
        mDataToReceive = true;
        status = mLastState;
        VLOG(LS_TRACE, "DALLOW bulkTransfer getStatus: %d", status);
        return 1;
    }
    if (mLastState == 4 || mLastState == 5) {
        mBulkActive = true;
        VLOG(LS_TRACE, "DALLOW getStatus: IMAGING");
        status = mLastState;
        mLastState = 5;
        return 1;
    }
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "GET_STS")) {
        logError("GET_STS write error");
        return 6;
    }
    const int n = readLineFrom(*s, 32, STATUS_WAIT_MS);
    int v = 0;
    if (n <= 8 || std::sscanf(mReply, "GET-STS %d", &v) != 1) {
        logError("%s acknowledge error: %s", "GET_STS", mReply);
        return 6;
    }
    if (v == 5 && mLastState == 6)
        VLOG(LS_TRACE, "DALLOW getStatus() sync. error, count=%d, mLastState=%d", 5, 6);
    else
        mLastState = v;
    status = mLastState;
    return 1;
}

int VhcCommObj::getMetaCal(char* text, unsigned size)
{
    if (!text || size == 0) {
        logError("Null pointer in GET_MET parameter");
        return 12;
    }
    text[0] = '\0';
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "GET_MET")) {
        logError("Metacal %s failure", "command");
        return 6;
    }
    sleepMs(30);
    const int n = readLineFrom(*s, 18, CMD_WAIT_MS);
    unsigned count = 0;
    if (n <= 14 || std::sscanf(mReply, "GET-MET %u", &count) != 1) {
        logError("%s acknowledge error: %s", "GET_MET", mReply);
        return 6;
    }
    count = std::min({count, MAX_TEXT_DATA, size - 1});
    int got = 0;
    if (readTextData(*s, text, count, true, got) < 0) {
        logError("Metacal %s failure", "data read");
        return 6;
    }
    VLOG(LS_TRACE, "DALLOW: Metacal data read");
    return 1;
}

int VhcCommObj::readTextData(VhcStream& s, char* buffer, unsigned count, bool terminate, int& got)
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

int VhcCommObj::getSensorParams(unsigned char* type, short* width, short* height, char* text, unsigned size)
{
    if (!type || !width || !height || !text || size == 0) {
        logError("Null pointer in GET_PAR parameter");
        return 12;
    }
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "GET_PAR")) {
        logError("Metacal command failure");
        return 6;
    }
    const int n = readLineFrom(*s, 80, CMD_WAIT_MS);
    if (n < 20) {
        logError("GET_PAR, no acknowledge: %s", mReply);
        return 6;
    }
    char kind = 0;
    unsigned a = 0;
    unsigned b = 0;
    int off = -1;
    const int fields = std::sscanf(mReply, "GET-PAR %c %u %u %n", &kind, &a, &b, &off);
    if (fields < 3 || off < 0 || std::strlen(mReply + off) <= 5) {
        logError("GET_PAR: Only %d parameters", fields < 0 ? 0 : fields);
        return 6;
    }
    // The sizes go into the caller's 16-bit fields and size the image buffers.
    if (a == 0 || b == 0 || a > 32767 || b > 32767) {
        logError("GET_PAR: bad image size %u x %u", a, b);
        return 6;
    }
    copyText(text, size, mReply + off, 63);
    *type = static_cast<unsigned char>(kind & 3);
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
    mImageWidth = static_cast<unsigned short>(*width);
    mImageHeight = static_cast<unsigned short>(*height);
    VLOG(LS_TRACE, "DALLOW: GET_PAR sensor parameters read");
    return 1;
}

int VhcCommObj::getFPGAVersion(char* text, unsigned size)
{
    if (!text || size == 0) {
        logError("Null pointer in FPG_VRS parameter");
        return 12;
    }
    text[0] = '\0';
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "FPG_VRS")) {
        logError("transfer error");
        return 6;
    }
    const int n = readLineFrom(*s, 14, CMD_WAIT_MS);
    unsigned v = 0;
    if (n > 9 && std::sscanf(mReply, "FPG-VRS %x", &v) == 1) {
        const char digits[3] = {mReply[8], mReply[9], '\0'};
        copyText(text, size, digits, 2);
        mFpgaVersion = static_cast<unsigned short>(v);
        return 1;
    }
    logError("FPG_VRS acknowledge error: %s", mReply);
    return 6;
}

int VhcCommObj::getImagingParams(int* first, unsigned* second)
{
    if (!first || !second) {
        logError("Null pointer in GET_IPR parameter");
        return 12;
    }
    *first = 0;
    *second = 0;
    VLOG(LS_TRACE, "Get Imaging Parameters");
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "GET_IPR")) {
        logError("%s, transfer error", "getImagingParams");
        return 6;
    }
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    int f = 0;
    unsigned g = 0;
    if (n > 10 && std::sscanf(mReply, "GET-IPR %d %u", &f, &g) == 2) {
        *first = f;
        *second = g;
        return 1;
    }
    logError("%s, acknowledge error", "getImagingParams");
    return 6;
}

int VhcCommObj::setNewReg(short reg, short value)
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (sendCommand(s.get(), "NEW_REG %02X %02X", reg, value)) {
        const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
        if (n >= 10 && startsWith(mReply, "NEW-REG OK"))
            return 1;
    }
    logError("Transfer failed");
    return 6;
}

int VhcCommObj::setMsg(int kind, const char* text)
{
    if (kind != 257 && kind != 514)
        return 43;
    if (!text)
        return 12;
    // A register text longer than this would not fit the command line.
    const std::string t(text, std::min<size_t>(std::strlen(text), 39));
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "%s %s", kind == 257 ? "REG_SET" : "RES_TIM", t.c_str()))
        return 6;
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    if (kind == 257)
        return (n > 9 && std::strcmp(mReply, "REG-SET OK") == 0) ? 1 : 6;
    return (n > 9 && startsWith(mReply, "RES-TIM OK")) ? 1 : 6;
}

int VhcCommObj::readMsg(int kind, char* text, short* result)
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
    const Sptr<VhcStream> s = stream();
    if (sendCommand(s.get(), "REG_VAL")) {
        const int n = readLineFrom(*s, 35, CMD_WAIT_MS);
        if (n > 9 && startsWith(mReply, "REG-VAL ")) {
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

int VhcCommObj::breakImaging()
{
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!s || !s->isOpen()) {
        logError("Break imaging failed: no existing socket");
        mDataToReceive = false;
        mLastState = 10;
        return 1;
    }
    if (!sendCommand(s.get(), "BRK_IMG")) {
        logError("BRK_IMG write error");
        return 6;
    }
    if (mBulkActive) {
        // The data thread sees the cleared flag and ends; the box has stopped sending.
        mBulkActive = false;
        endTransferState();
        logError("Image broken");
        return 1;
    }
    if (mLastState == 4 || mLastState == 5) {
        mDataToReceive = false;
        mLastState = 6;
        readLineFrom(*s, 16, 30);
        return 1;
    }
    const int n = readLineFrom(*s, 16, CMD_WAIT_MS);
    if (n >= 10 && startsWith(mReply, "BRK-IMG OK"))
        return 1;
    logError("BRK_IMG acknowledge error %s", mReply);
    return 6;
}

int VhcCommObj::printLog(char* buffer, unsigned length)
{
    if (!buffer || length == 0)
        return 12;
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "PRN_LOG %u", length)) {
        logError("Log read command failure");
        return 6;
    }
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    unsigned count = 0;
    if (n <= 16 || std::sscanf(mReply, "PRN-LOG %u", &count) != 1) {
        logError("Log read acknowledge error %s", mReply);
        return 6;
    }
    int got = 0;
    if (readTextData(*s, buffer, std::min({count, MAX_TEXT_DATA, length}), false, got) < 0) {
        logError("PRN_LOG read failure");
        return 6;
    }
    return 1;
}

int VhcCommObj::memoryDump(unsigned address, char* buffer, unsigned length)
{
    if (!buffer || length == 0)
        return 12;
    std::lock_guard<std::mutex> lock(Guard);
    const Sptr<VhcStream> s = stream();
    if (!sendCommand(s.get(), "MEM_DMP %X %u", address, length)) {
        logError("Memory dump command failure");
        return 6;
    }
    const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
    unsigned count = 0;
    if (n <= 14 || std::sscanf(mReply, "MEM-DMP %u", &count) != 1) {
        logError("Memory dump acknowledge error %s", mReply);
        return 6;
    }
    int got = 0;
    if (readTextData(*s, buffer, std::min({count, MAX_TEXT_DATA, length}), false, got) < 0) {
        logError("MEM_DMP read failure");
        return 6;
    }
    return 1;
}

// ---- data channel

int VhcCommObj::initImageTransferPipeLine() { return 1; }

int VhcCommObj::handShake(const char*, int) { return 1; }

int VhcCommObj::closeImageTransferPipeLine()
{
    mDataToReceive = false;
    mBulkActive = false;
    return 1;
}

int VhcCommObj::whichProtocol() { return 64; }

bool VhcCommObj::linkUp() const
{
    const Sptr<VhcStream> s = stream();
    return s && s->isOpen();
}

int VhcCommObj::checkIfDataToReceive(bool* pending)
{
    if (!pending)
        return 12;
    const int st = mLastState;
    if (mDataToReceive || st == 4 || st == 5) {
        VLOG(LS_TRACE, "DALLOW: Data to receive");
        *pending = true;
    } else {
        *pending = false;
    }
    return 1;
}

void VhcCommObj::endTransferState()
{
    int st = mLastState;
    while ((st == 4 || st == 5) && !mLastState.compare_exchange_weak(st, 6)) {
    }
}

namespace {

// dst[y * w + x] = src[x * h + y] for x in [x0, x1), y in [y0, y1).
void transposeScalar(const uint16_t* src, uint16_t* dst, int w, int h, int x0, int x1, int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        uint16_t* d = dst + static_cast<size_t>(y) * w;
        for (int x = x0; x < x1; ++x)
            d[x] = src[static_cast<size_t>(x) * h + y];
    }
}

#ifdef __SSE2__
// One 8 × 8 block: eight runs of the input become eight rows of the output.
inline void transpose8x8(const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride)
{
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * srcStride));
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
    const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
    const __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
    const __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    const __m128i out[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                            _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                            _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
    for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dstStride), out[i]);
}
#endif

} // namespace

void VhcCommObj::imgTranspose(const char* from, char* to) const
{
    const int w = mImageWidth;
    const int h = mImageHeight;
    auto* src = reinterpret_cast<const uint16_t*>(from);
    auto* dst = reinterpret_cast<uint16_t*>(to);
#ifdef __SSE2__
    // Tiles of 8 × 8 blocks keep the input runs and the output rows within the cache.
    constexpr int TILE = 64;
    const int w8 = w - w % 8;
    const int h8 = h - h % 8;
    for (int x0 = 0; x0 < w8; x0 += TILE) {
        const int x1 = std::min(x0 + TILE, w8);
        for (int y0 = 0; y0 < h8; y0 += TILE) {
            const int y1 = std::min(y0 + TILE, h8);
            for (int x = x0; x < x1; x += 8)
                for (int y = y0; y < y1; y += 8)
                    transpose8x8(src + static_cast<size_t>(x) * h + y, static_cast<size_t>(h),
                                 dst + static_cast<size_t>(y) * w + x, static_cast<size_t>(w));
        }
    }
    transposeScalar(src, dst, w, h, w8, w, 0, h);
    transposeScalar(src, dst, w, h, 0, w8, h8, h);
#else
    constexpr int TILE = 32;
    for (int x0 = 0; x0 < w; x0 += TILE)
        for (int y0 = 0; y0 < h; y0 += TILE)
            transposeScalar(src, dst, w, h, x0, std::min(x0 + TILE, w), y0, std::min(y0 + TILE, h));
#endif
}

int VhcCommObj::receiveBulkData(char* buffer, int length, int* received, unsigned waitMs)
{
    int dummy = 0;
    if (!received)
        received = &dummy;
    *received = 0;
    if (!buffer) {
        logError("Null pointer in BLK_DAT parameter");
        return 12;
    }
    if (length <= 0) {
        logError("Bad BLK_DAT length: %d", length);
        return 100;
    }

    mBulkActive = false;
    Sptr<VhcStream> s;
    {
        std::lock_guard<std::mutex> lock(Guard);
        s = stream();
        if (!sendCommand(s.get(), "BLK_DAT %09d", length)) {
            logError("BLK_DAT transmit error");
            return 2;
        }
        int v = 0;
        const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
        if (n <= 14 || std::sscanf(mReply, "BLK-DAT %d", &v) != 1) {
            logError("BLK_DAT: Cannot find acknowledge");
            endTransferState();
            return 6;
        }
        mBulkActive = true;
    }
    VLOG(LS_TRACE, "DALLOW start bulk data");

    // Column-major delivery of sensors whose width is the larger size: collected in a buffer of
    // the image's size and turned into rows at the end.
    const bool transposed = mFpgaVersion > 143 && mImageExpected == 1;
    std::unique_ptr<char[]> temp;
    char* dest = buffer;
    int want = length;
    if (transposed) {
        const uint64_t bytes = uint64_t(mImageWidth) * mImageHeight * 2;
        if (bytes > static_cast<uint64_t>(length))
            return 100;
        temp.reset(new (std::nothrow) char[bytes]());
        if (!temp)
            return 4;
        dest = temp.get();
        want = static_cast<int>(bytes);
    }
    auto deliver = [&] {
        if (transposed) {
            imgTranspose(temp.get(), buffer);
            temp.reset();
        }
    };
    auto fail = [&](int got) {
        sendAck(*s, "ACK_END", got);
        endTransferState();
        mBulkActive = false;
        mDataToReceive = false;
        deliver();
        return 6;
    };

    mAckedBytes = 0;
    int acks = 0;
    int got = 0;
    while (mBulkActive && got < want) {
        const int n = streamRead(*s, dest + got, static_cast<unsigned>(std::min(want - got, BLOCK)), waitMs);
        if (n < 0) {
            *received = got;
            logError("BLK_DAT data reception failed");
            return fail(got);
        }
        if (n == 0) {
            *received = got;
            if (mBulkActive) {
                logError("BLK_DAT timeout error, timeout=%9u", waitMs);
                return fail(got);
            }
            endTransferState();
            mDataToReceive = false;
            logError("Bulk data transfer was interrupted");
            deliver();
            return 1;
        }
        got += std::min(n, want - got);
        if (got >= want) {
            mAckedBytes = got;
            sendAck(*s, "ACK_END", got);
            VLOG(LS_TRACE, "DALLOW: All %d bytes of img received", got);
        } else if (got > mAckedBytes + ACK_STEP) {
            mAckedBytes = got;
            sendAck(*s, "ACK_BLK", got);
            if (acks++ % 10 == 0)
                VLOG(LS_TRACE, "DALLOW: %d bytes of img received", mAckedBytes);
        }
    }
    deliver();
    mImageExpected = 0;
    VLOG(LS_TRACE, "VhcCommObj: The whole image received");
    endTransferState();
    mBulkActive = false;
    mDataToReceive = false;
    *received = got;
    return 1;
}

} // namespace vexil::vhc::orig
