/*
 * Talks to the control box over one USB stream that carries both text commands and bulk data. A
 * command goes out as text and its reply, a fixed-length acknowledgement followed by an optional
 * body, is checked and parsed, with retries on failure. Bulk data comes as numbered blocks, each
 * with a binary header, and the receiver answers a block to accept it, have it sent again or break
 * off. Whoever starts a bulk reception must first read the first block's header and set
 * mReceiving. The image size and FPGA version learned from earlier replies decide whether an image
 * has to be transposed.
 */
#include "vhc/VhcCommUSB.h"
#include "vhc/columnImage.h"

#include "core/LogFile.h"
#include "vhc/VhcCommEth.h"
#include "vhc/VhcStreamUSB.h"
#include "vhc/vhcSleep.h"
#include "utils/strings.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace vexil::vhc {

namespace {

// Length of a command word: three capitals, an underscore and three capitals, sent without a
// terminator.
constexpr int NAME_LEN = 7;

struct AckName {
    const char* name;
    int code;
};

// Words a reply may start with. The code is compared with Command::code, so a new command needs
// the same number in both places.
const AckName ACK_NAMES[] = {
    {"SEN_CMD", 2},  {"SET_RDY", 3},  {"STR_IMG", 4},  {"BRK_IMG", 5},  {"GET_PAR", 7},
    {"SET_PAR", 8},  {"GET_IPR", 10}, {"GET_STS", 12}, {"GET_GMP", 16}, {"GET_VRS", 17},
    {"FPG_VRS", 18}, {"GET_MET", 19}, {"NEW_REG", 24}, {"BLK_ACK", 170}, {"CMD_NAK", 255},
};

constexpr int CODE_NAK = 255;

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// At most max characters of src, cut to a buffer of size bytes, always terminated.
void copyText(char* dst, unsigned size, const char* src, unsigned max)
{
    // The size must be at least 1, since size - 1 would wrap round at 0; the callers refuse a size
    // of 0 beforehand.
    const unsigned n = std::min<unsigned>({static_cast<unsigned>(std::strlen(src)), max, size - 1});
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

std::uint32_t le32(const unsigned char* p)
{
    // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24
    // would not fit a signed int. The bytes 00 02 00 00 give 512.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

// How one command's failures read in the log.
struct VhcCommUSB::Command {
    enum Mismatch { MISMATCH_PLAIN, MISMATCH_WITH, MISMATCH_RECEIVED };
    enum Missing { MISSING_RECEIVE_BUFF, MISSING_BUFFER, MISSING_BYTES_READ };
    const char* name;
    // The code a reply must carry to be taken as the answer; the fields below only choose log
    // wordings.
    int code;
    bool fixedNumBytes; // "numBytes = 7"
    bool nakFor;        // "Received NAK for"
    Mismatch mismatch;
    Missing missing;
};

// With an empty maker, initSession creates the VhcStreamUSB itself.
VhcCommUSB::VhcCommUSB() : VhcCommUSB(StreamMaker()) {}

VhcCommUSB::VhcCommUSB(StreamMaker maker)
    : mMaker(std::move(maker)), mImagingStarted(false), mSfd(0), mBlockLength(0), mSequence(0), mLastBlock(false),
      mConnected(false), mReceiving(false), mBreakRequested(false), mFpgaVersion(0), mImageWidth(0),
      mImageHeight(0), mImageExpected(false)
{
    std::memset(tempBuff, 0, sizeof tempBuff);
}

VhcCommUSB::~VhcCommUSB()
{
    mConnected = false;
    mReceiving = false;
    mBreakRequested = false;
    mStream.reset();
    mData.reset();
}

// ---- framing

bool VhcCommUSB::ChkCmd(const char* ack, int& code)
{
    // The shape is tested before the table is searched, and code is left untouched when false is
    // returned.
    if (!ack)
        return false;
    for (int i = 0; i < NAME_LEN; ++i)
        if (i == 3 ? ack[i] != '_' : !isCapital(ack[i]))
            return false;
    for (const AckName& n : ACK_NAMES) {
        if (std::memcmp(ack, n.name, NAME_LEN) == 0) {
            code = n.code;
            return true;
        }
    }
    return false;
}

int VhcCommUSB::ackLength(const char* ack)
{
    // The length field runs from position 8, after the word and one separator, to the end of the
    // acknowledgement. Leading spaces are skipped, so a field of blanks and then 23 gives 23. A
    // field of blanks alone, or with another character among the digits, gives -1.
    int i = 8;
    while (i < ACK_LEN && ack[i] == ' ')
        ++i;
    if (i == ACK_LEN)
        return -1;
    int value = 0;
    for (; i < ACK_LEN; ++i) {
        if (ack[i] < '0' || ack[i] > '9')
            return -1;
        value = value * 10 + (ack[i] - '0');
    }
    return value;
}

int VhcCommUSB::readStream(char* buffer, int length, int mode)
{
    // Asking for 0 bytes succeeds with 0, while a missing stream, a null buffer or a negative
    // length gives -1.
    if (!mStream || !buffer || length <= 0)
        return length == 0 ? 0 : -1;
    int got = 0;
    long long quietSince = nowMs();
    while (got < length) {
        // The stream may hand over fewer bytes than asked for, so reading goes on until length is
        // reached. Callers must compare the result with the length, since a silent line returns
        // the smaller count and not an error.
        const int n = mStream->read(buffer + got, static_cast<unsigned>(length - got), 0);
        if (n < 0) {
            // Clearing mConnected here is what ends the retry loop in exchange and the block loop
            // in receiveBulkData.
            if (n == VhcStreamUSB::ERR_DISCONNECTED)
                mConnected = false;
            return n;
        }
        if (n > 0) {
            got += n;
            // Arriving bytes restart the clock, so the limit applies to one silence and not to the
            // whole transfer.
            quietSince = nowMs();
            continue;
        }
        // A silent line: stop-on-silence mode ends here; wait mode goes on, but not for ever.
        if (mode == STOP_ON_SILENCE || nowMs() - quietSince >= WAIT_MODE_LIMIT_MS)
            return got;
    }
    return got;
}

void VhcCommUSB::clearHeader()
{
    mSfd = 0;
    mBlockLength = 0;
    mSequence = 0;
    mLastBlock = false;
}

bool VhcCommUSB::ReadBulkHeader(int mode)
{
    unsigned char h[HEADER_LEN];
    const int n = readStream(reinterpret_cast<char*>(h), HEADER_LEN, mode);
    if (n != HEADER_LEN) {
        // A short header leaves no fields of the previous block behind that could be taken for
        // this one's.
        clearHeader();
        return false;
    }
    // Bytes 0 and 1 hold the start mark, 2 to 5 the payload length and 6 to 9 the sequence number,
    // all with the low byte first. The sequence word also carries the last-block flag, which is
    // masked out so that mSequence can be compared with a plain counter.
    mSfd = static_cast<unsigned short>(h[0] | h[1] << 8);
    mBlockLength = le32(h + 2);
    const std::uint32_t seq = le32(h + 6);
    mSequence = seq & ~LAST_BLOCK;
    mLastBlock = (seq & LAST_BLOCK) != 0;
    return true;
}

bool VhcCommUSB::discardPayload()
{
    // The payload is read away in pieces, 10000 bytes as 4096, 4096 and 1808, so that the next
    // read starts at a header again.
    unsigned left = mBlockLength;
    char scratch[4096];
    while (left > 0) {
        const int want = static_cast<int>(std::min<unsigned>(left, sizeof scratch));
        if (readStream(scratch, want, WAIT_MODE) != want)
            return false;
        left -= static_cast<unsigned>(want);
    }
    return true;
}

bool VhcCommUSB::ReadBulkDataFromCOM(char* buffer, int room, int* got)
{
    if (got)
        *got = 0;
    // Without the start mark the length field means nothing, so no payload is read.
    if (mSfd != SFD)
        return false;
    // A negative room is raised to 0 before the cast, which would otherwise turn it into a huge
    // limit.
    if (mBlockLength > static_cast<unsigned>(std::max(room, 0))) {
        // Never written past the destination: the block is read away and refused.
        VLOG(LS_ERR, "USB_ERROR/ Block of %u bytes exceeds the %d bytes left", mBlockLength, room);
        discardPayload();
        return false;
    }
    const int want = static_cast<int>(mBlockLength);
    // A block with no payload is valid and succeeds with 0 bytes.
    const int n = want == 0 ? 0 : readStream(buffer, want, WAIT_MODE);
    if (got)
        *got = std::max(n, 0);
    return n == want;
}

void VhcCommUSB::ackBlock(bool accept)
{
    const char* word = accept ? "BLK_ACK" : "CMD_NAK";
    // A waiting break request outranks both answers. It is taken and cleared in one step, so it is
    // sent once, and clearing mReceiving then ends the loop in receiveBulkData.
    if (mBreakRequested.exchange(false)) {
        word = "BRK_IMG";
        mReceiving = false;
    }
    if (mStream && mStream->write(word, NAME_LEN) == VhcStreamUSB::ERR_DISCONNECTED)
        mConnected = false;
    // The header is used up with the answer; a caller that still needs mLastBlock must copy it
    // beforehand.
    clearHeader();
}

int VhcCommUSB::sendText(const char* text, int length)
{
    if (!mStream)
        return -1;
    const int w = mStream->write(text, static_cast<unsigned>(length));
    if (w == VhcStreamUSB::ERR_DISCONNECTED)
        mConnected = false;
    return w;
}

int VhcCommUSB::exchange(const Command& c, const char* text, int attempts,
                         const std::function<bool(const char* body, int& fields)>& parse)
{
    const int len = static_cast<int>(std::strlen(text));
    // Failures that a repeat may cure go to the next attempt, while a lost connection returns 6 at
    // once. When the link is already down nothing is sent and the result is 6 as well.
    for (int attempt = 0; attempt < attempts && mConnected; ++attempt) {
        if (attempt > 0)
            std::memset(tempBuff, 0, sizeof tempBuff);
        const int sent = sendText(text, len);
        if (sent == VhcStreamUSB::ERR_DISCONNECTED)
            return 6;
        if (sent != len) {
            if (c.fixedNumBytes)
                VLOG(LS_ERR, "USB_ERROR/ Sent message length mismatch: %s. numBytes = 7, numSent = %d", c.name, sent);
            else
                VLOG(LS_ERR, "USB_ERROR/ Sent message length mismatch: %s. numBytes = %d, numSent = %d", c.name, len,
                     sent);
            continue;
        }
        if (c.code == 12)
            std::memset(tempBuff, 0, sizeof tempBuff);
        const int n = readStream(tempBuff, ACK_LEN, WAIT_MODE);
        if (n == VhcStreamUSB::ERR_DISCONNECTED)
            return 6;
        if (n != ACK_LEN) {
            VLOG(LS_ERR, "USB_ERROR/ Short ACK: %s. bytesRead = %d, ACK = %s", c.name, n,
                 buf2txt(tempBuff, std::max(n, 0)).c_str());
            continue;
        }
        tempBuff[ACK_LEN] = '\0';
        int code = 0;
        if (!ChkCmd(tempBuff, code)) {
            VLOG(LS_ERR, "USB_ERROR/ Unknown ACK: %s. ACK = %s", c.name, buf2txt(tempBuff, ACK_LEN).c_str());
            continue;
        }
        const int total = ackLength(tempBuff);
        // The announced length counts the acknowledgement itself, so a reply without a body
        // announces ACK_LEN. The upper limit keeps the body read below within what tempBuff is
        // meant to hold.
        if (total < ACK_LEN || total > REPLY_MAX) {
            VLOG(LS_ERR, "USB_ERROR/ Bad reply length: %s. ACK = %s", c.name, buf2txt(tempBuff, ACK_LEN).c_str());
            continue;
        }
        // The body is read in any case, so that the next reply starts at its acknowledgement.
        const int bodyLen = total - ACK_LEN;
        const int b = bodyLen > 0 ? readStream(tempBuff + ACK_LEN, bodyLen, WAIT_MODE) : 0;
        if (b == VhcStreamUSB::ERR_DISCONNECTED)
            return 6;
        // The parsers work on the body as a C string, so it is terminated after the bytes that
        // really came.
        tempBuff[ACK_LEN + std::max(b, 0)] = '\0';
        if (code == CODE_NAK) {
            if (c.nakFor)
                VLOG(LS_ERR, "USB_ERROR/ Received NAK for %s", c.name);
            else
                VLOG(LS_ERR, "USB_ERROR/ Received NAK: %s", c.name);
            continue;
        }
        if (code != c.code) {
            const std::string ack = buf2txt(tempBuff, ACK_LEN);
            if (c.mismatch == Command::MISMATCH_WITH)
                VLOG(LS_ERR, "USB_ERROR/ ACK and CMD mismatch with %s. ACK = %s", c.name, ack.c_str());
            else if (c.mismatch == Command::MISMATCH_RECEIVED)
                VLOG(LS_ERR, "USB_ERROR/ ACK and CMD mismatch: %s. Received = ", c.name);
            else
                VLOG(LS_ERR, "USB_ERROR/ ACK and CMD mismatch: %s. ACK = %s", c.name, ack.c_str());
            continue;
        }
        // Without a parser the matching code alone is success, and a short body is not looked at.
        if (!parse)
            return 1;
        int fields = 0;
        // A parser sees complete bodies only. If it returns false the command is sent again, so it
        // should set the caller's outputs only once all fields are good.
        if (b == bodyLen && parse(tempBuff + ACK_LEN, fields))
            return 1;
        const std::string body = buf2txt(tempBuff + ACK_LEN, std::max(b, 0));
        if (c.missing == Command::MISSING_BUFFER)
            VLOG(LS_ERR, "USB_ERROR/ Missing return value: %s. Number of read parameters = %d, buffer = %s", c.name,
                 fields, body.c_str());
        else if (c.missing == Command::MISSING_BYTES_READ)
            VLOG(LS_ERR, "USB_ERROR/ Missing return value:  %s. bytesRead = %d, receiveBuff = %s", c.name,
                 std::max(b, 0), body.c_str());
        else
            VLOG(LS_ERR, "USB_ERROR/ Missing return value: %s. Number of read parameters = %d, receiveBuff = %s",
                 c.name, fields, body.c_str());
    }
    return 6;
}

// ---- session

int VhcCommUSB::initSession(const char*, unsigned)
{
    VLOG(LS_TRACE, "VhcCommUSB initSession");
    // Cleared even when the session is already open, so checkIfDataToReceive stays idle until
    // startImaging succeeds again.
    mImagingStarted = false;
    if (mConnected)
        return 1;
    if (!mStream) {
        VhcStreamUSB* s = mMaker ? mMaker() : new (std::nothrow) VhcStreamUSB;
        if (!s) {
            VLOG(LS_FATAL, "");
            return 22;
        }
        // mStream takes ownership of what the maker returned.
        mStream.reset(s);
    }
    for (int i = 0; i < SESSION_ATTEMPTS; ++i) {
        // A stop request ends the attempts early and gives the same code 3 as a device that does
        // not open.
        if (stopRequested())
            break;
        if (mStream->init(0) == 0) {
            if (!mData) {
                // Not cleared: only bytes received are ever read from it.
                mData.reset(new (std::nothrow) char[DATA_SIZE]);
                if (!mData) {
                    VLOG(LS_FATAL, "");
                    mStream.reset();
                    return 22;
                }
            }
            mConnected = true;
            return 1;
        }
    }
    // The stream is dropped after the failure, so the next call starts with a new one.
    mStream.reset();
    return 3;
}

int VhcCommUSB::closeSession()
{
    VLOG(LS_TRACE, "VhcCommUSB closeSession");
    mConnected = false;
    mReceiving = false;
    mBreakRequested = false;
    mStream.reset();
    mData.reset();
    return 1;
}

// ---- commands

int VhcCommUSB::sensorCmd(int cmd, int* reply)
{
    static const Command c{"SEN_CMD", 2, false, false, Command::MISMATCH_PLAIN, Command::MISSING_RECEIVE_BUFF};
    // The caller sees -1 unless a number was parsed from an answer.
    if (reply)
        *reply = -1;
    char text[32];
    std::snprintf(text, sizeof text, "SEN_CMD %d", cmd);
    return exchange(c, text, 2, [reply](const char* body, int& fields) {
        unsigned v = 0;
        // The body starts with a separator, which body + 1 steps over; the other parsers do the
        // same.
        fields = std::sscanf(body + 1, "%u", &v);
        if (fields != 1)
            return false;
        if (reply)
            *reply = static_cast<int>(v);
        return true;
    });
}

int VhcCommUSB::setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag)
{
    static const Command c{"SET_PAR", 8, false, false, Command::MISMATCH_RECEIVED, Command::MISSING_RECEIVE_BUFF};
    // Six numbers of up to 11 characters, each after a space, with the 7-letter word and the
    // terminator need 80 bytes at most.
    char text[96];
    std::snprintf(text, sizeof text, "SET_PAR %d %d %d %d %d %d", p1, p2, p3, p4, p5, darkFlag);
    return exchange(c, text, 2, nullptr);
}

int VhcCommUSB::setReady()
{
    static const Command c{"SET_RDY", 3, false, false, Command::MISMATCH_PLAIN, Command::MISSING_RECEIVE_BUFF};
    const int rc = exchange(c, "SET_RDY", 2, nullptr);
    // Tells receiveBulkData that the next bulk data is an image, which may need transposing.
    if (rc == 1)
        mImageExpected = true;
    return rc;
}

int VhcCommUSB::startImaging()
{
    static const Command c{"STR_IMG", 4, true, false, Command::MISMATCH_PLAIN, Command::MISSING_RECEIVE_BUFF};
    const int rc = exchange(c, "STR_IMG", 2, nullptr);
    if (rc == 1) {
        mImageExpected = true;
        // Lets checkIfDataToReceive begin to look for block headers.
        mImagingStarted = true;
    }
    return rc;
}

int VhcCommUSB::breakImaging()
{
    static const Command c{"BRK_IMG", 5, true, false, Command::MISMATCH_WITH, Command::MISSING_RECEIVE_BUFF};
    VLOG(LS_TRACE, "VhcCommUSB breakImaging");
    // While data is being received the stream belongs to that loop, and a command sent from here
    // would compete with it for the incoming bytes. The 1 returned means that the request is
    // noted, not that the box has stopped.
    if (mReceiving) {
        // The data thread answers the next block with "BRK_IMG" and ends.
        mBreakRequested = true;
        return 1;
    }
    return exchange(c, "BRK_IMG", 2, nullptr);
}

int VhcCommUSB::getVersion(char* text, unsigned size)
{
    static const Command c{"GET_VRS", 17, false, true, Command::MISMATCH_PLAIN, Command::MISSING_RECEIVE_BUFF};
    if (!text || size == 0) {
        VLOG(LS_ERR, "Null pointer in GET_VRS parameter");
        return 12;
    }
    text[0] = '\0';
    return exchange(c, "GET_VRS", 2, [text, size](const char* body, int& fields) {
        // An empty body also succeeds and leaves the text empty.
        fields = body[0] ? 1 : 0;
        copyText(text, size, body[0] ? body + 1 : body, REPLY_MAX);
        return true;
    });
}

int VhcCommUSB::getStatus(int& status)
{
    static const Command c{"GET_STS", 12, false, false, Command::MISMATCH_PLAIN, Command::MISSING_BUFFER};
    return exchange(c, "GET_STS", 2, [&status](const char* body, int& fields) {
        unsigned v = 0;
        // On failure the caller's status keeps its old value.
        fields = std::sscanf(body + 1, "%u", &v);
        if (fields != 1)
            return false;
        status = static_cast<int>(v);
        return true;
    });
}

int VhcCommUSB::getFPGAVersion(char* text, unsigned size)
{
    static const Command c{"FPG_VRS", 18, true, true, Command::MISMATCH_PLAIN, Command::MISSING_RECEIVE_BUFF};
    if (!text || size == 0) {
        VLOG(LS_ERR, "Null pointer in FPG_VRS parameter");
        return 12;
    }
    std::memset(text, 0, size);
    return exchange(c, "FPG_VRS", 2, [this, text, size](const char* body, int& fields) {
        // Takes the two characters after the separator and checks each position before going on,
        // so nothing is read beyond a short body.
        const char digits[3] = {body[0] ? body[1] : '\0', body[0] && body[1] ? body[2] : '\0', '\0'};
        // Leading non-digits are passed over; two characters without a hexadecimal digit give 0.
        int value = 0;
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            const int d = utils::hexDigitValue(digits[i]);
            if (d >= 0) {
                // The body " 90" gives 9 * 16 + 0 = 144, the lowest version whose images are
                // transposed, and " 8F" gives 143. In " 9G" the G ends the number at 9.
                value = value * 16 + d;
                any = true;
            } else if (any) {
                break;
            }
        }
        fields = any ? 1 : 0;
        mFpgaVersion = static_cast<unsigned short>(value);
        // The text shows the characters as sent, or "!?" when neither is a hexadecimal digit.
        copyText(text, size, any ? digits : "!?", 2);
        return true;
    });
}

int VhcCommUSB::getImagingParams(int* first, unsigned* second)
{
    static const Command c{"GET_IPR", 10, true, true, Command::MISMATCH_PLAIN, Command::MISSING_RECEIVE_BUFF};
    if (!first || !second) {
        VLOG(LS_ERR, "Null pointer in GET_IPR parameter");
        return 12;
    }
    return exchange(c, "GET_IPR", 2, [first, second](const char* body, int& fields) {
        int f = 0;
        unsigned s = 0;
        fields = std::sscanf(body + 1, "%d %u", &f, &s);
        // Both values are stored together or not at all.
        if (fields != 2)
            return false;
        *first = f;
        *second = s;
        return true;
    });
}

int VhcCommUSB::getSensorParams(unsigned char* type, short* width, short* height, char* text, unsigned size)
{
    static const Command c{"GET_PAR", 7, false, true, Command::MISMATCH_PLAIN, Command::MISSING_RECEIVE_BUFF};
    if (!type || !width || !height || !text || size == 0) {
        VLOG(LS_ERR, "Null pointer in GET_PAR parameter");
        return 12;
    }
    return exchange(c, "GET_PAR", 2, [&](const char* body, int& fields) {
        unsigned t = 0;
        unsigned a = 0;
        unsigned b = 0;
        int rest = 0;
        // %n notes where the free text begins after the three numbers, so that copyText can take
        // it from there.
        fields = std::sscanf(body + 1, "%u %u %u %n", &t, &a, &b, &rest);
        // Sizes the caller's short cannot hold are no sizes.
        if (fields < 3 || a > SHRT_MAX || b > SHRT_MAX)
            return false;
        *type = static_cast<unsigned char>(t);
        // The larger size becomes the width. A reply of " 3 1000 2000 ABC" gives width 2000 and
        // height 1000, and an FPGA version that is still 0 becomes 144, so that the image is
        // transposed.
        if (a < b) {
            *width = static_cast<short>(b);
            *height = static_cast<short>(a);
            if (mFpgaVersion == 0)
                mFpgaVersion = 144;
            VLOG(LS_TRACE, "New sensor: width = %d, height = %d", a, b);
        } else {
            *width = static_cast<short>(a);
            *height = static_cast<short>(b);
        }
        // Kept for receiveBulkData, which sizes its temporary image from them; for 2000 x 1000
        // that is 4000000 bytes.
        mImageWidth = *width;
        mImageHeight = *height;
        copyText(text, size, body + 1 + rest, REPLY_MAX);
        return true;
    });
}

int VhcCommUSB::setNewReg(short reg, short value)
{
    static const Command c{"NEW_REG", 24, false, false, Command::MISMATCH_PLAIN, Command::MISSING_RECEIVE_BUFF};
    char text[32];
    std::snprintf(text, sizeof text, "NEW_REG %d %d", reg, value);
    return exchange(c, text, 2, [](const char* body, int& fields) {
        fields = body[0] ? 1 : 0;
        // The right code is not enough here: the body must also begin with OK after its separator,
        // otherwise the command is repeated.
        if (body[0] && std::strncmp(body + 1, "OK", 2) == 0)
            return true;
        VLOG(LS_ERR, "USB_ERROR/ NEW_REG sensor command failed, ACK = %s",
             buf2txt(body, static_cast<int>(std::strlen(body))).c_str());
        return false;
    });
}

int VhcCommUSB::getGainMap(unsigned short* buffer, unsigned count)
{
    static const Command c{"GET_GMP", 16, true, false, Command::MISMATCH_PLAIN, Command::MISSING_BYTES_READ};
    if (!buffer || count == 0) {
        VLOG(LS_ERR, "Null pointer in GET_GMP parameter");
        return 12;
    }
    // The wait of ten seconds can be cut short, which gives 6. The connection is tested after it
    // because it may have been lost in the meantime.
    if (!sleepMs(10000))
        return 6;
    VLOG(LS_TRACE, "VhcCommUSB getGainMap");
    if (!mConnected)
        return 6;
    long long bytes = 0;
    const int rc = exchange(c, "GET_GMP", 1, [&bytes](const char* body, int& fields) {
        unsigned v = 0;
        fields = std::sscanf(body + 1, "%u", &v);
        bytes = v;
        return fields == 1;
    });
    // A gain map must not be transposed like an image, so the flag is cleared before any block is
    // received.
    mImageExpected = false;
    if (rc != 1)
        return 6;
    if (bytes <= 0) {
        VLOG(LS_ERR, "USB_ERROR/ GET_GMP gainmap length < 0");
        return 6;
    }
    // The map comes as two separate receptions, and the second must have at least one byte.
    if (bytes <= GAIN_MAP_FIRST_PART) {
        VLOG(LS_ERR, "USB_ERROR/ GET_GMP gainmap length == %lld", bytes);
        return 6;
    }
    // The count is in 16-bit words and the reply in bytes: a buffer of 1000 words takes up to 2000
    // bytes.
    if (static_cast<unsigned long long>(bytes) > 2ull * count) {
        VLOG(LS_ERR, "USB_ERROR/ GET_GMP gainmap length %lld exceeds the buffer of %u words", bytes, count);
        return 6;
    }
    char* dest = reinterpret_cast<char*>(buffer);
    const int parts[2] = {GAIN_MAP_FIRST_PART, static_cast<int>(bytes - GAIN_MAP_FIRST_PART)};
    int offset = 0;
    for (int i = 0; i < 2; ++i) {
        const char* nth = i == 0 ? "1.st" : "2.nd";
        // receiveBulkData takes its first header as already read, so each part's header is fetched
        // and checked here.
        if (!ReadBulkHeader(WAIT_MODE)) {
            VLOG(LS_ERR, "USB_ERROR/ GET_GMP %s Bulk IN header failed", nth);
            return 6;
        }
        if (mSfd != SFD) {
            VLOG(LS_ERR, "USB_ERROR/ Gainmap %s SFD failed. received SFD = %x", nth, mSfd);
            return 6;
        }
        mReceiving = true;
        int got = 0;
        // A result of 1 can also mean a shortened reception, hence the check of the byte count.
        if (receiveBulkData(dest + offset, parts[i], &got, 0) != 1 || got != parts[i]) {
            VLOG(LS_ERR, "USB_ERROR/ GET_GMP %s part read failed. attempt read = %d, bytesRead = &d", nth, parts[i]);
            return 6;
        }
        VLOG(LS_TRACE, "Gainmap %s part successfully read, %d bytes", i == 0 ? "first" : "second", got);
        offset += parts[i];
    }
    return 1;
}

int VhcCommUSB::getMetaCal(char* text, unsigned size)
{
    if (!text || size == 0) {
        VLOG(LS_ERR, "Null pointer in GET_MET parameter");
        return 12;
    }
    text[0] = '\0';
    const int sent = sendText("GET_MET", NAME_LEN);
    if (sent != NAME_LEN) {
        VLOG(LS_ERR, "USB_ERROR/ cannot transmit, sent chars: %d != 12", sent);
        return 2;
    }
    // The reply comes in runs; the whole of it may take at most 10 silences of the line.
    int silences = 0;
    // Reads exactly n bytes. A line with nothing on it is tried again after 200 ms, but a run that
    // stops halfway or an error fails at once. Both runs share the counter, so the waits add up to
    // 2 seconds at most.
    auto readRun = [&](char* dst, int n) {
        for (;;) {
            const int r = readStream(dst, n, STOP_ON_SILENCE);
            if (r == n)
                return true;
            if (r != 0 || ++silences > 10 || !sleepMs(200))
                return false;
        }
    };
    // The zeros end the string for sscanf, since the first run brings only HEAD bytes and no
    // terminator.
    std::memset(tempBuff, 0, sizeof tempBuff);
    constexpr int HEAD = ACK_LEN + 1;
    int total = 0;
    if (!readRun(tempBuff, HEAD) || tempBuff[ACK_LEN] != ' ' || std::sscanf(tempBuff, "GET_MET %d", &total) != 1 ||
        total < HEAD || total > REPLY_MAX) {
        VLOG(LS_ERR, "USB_ERROR/ GET_MET acknowledge error: %s", buf2txt(tempBuff, HEAD).c_str());
        return 6;
    }
    if (total > HEAD && !readRun(tempBuff + HEAD, total - HEAD))
        return 6;
    tempBuff[total] = '\0';
    int count = 0;
    if (std::sscanf(tempBuff + ACK_LEN, " %d", &count) != 1 || count <= 0) {
        VLOG(LS_ERR, "USB_ERROR/ metaCalLen == %d", count);
        return 6;
    }
    // The data must fit mData, and the caller's text needs one more byte for the terminator: a
    // size of 100 takes up to 99 bytes.
    if (count > DATA_SIZE || static_cast<unsigned>(count) >= size) {
        VLOG(LS_ERR, "USB_ERROR/ metaCalLen == %d does not fit %u bytes", count, size);
        return 6;
    }
    if (!ReadBulkHeader(WAIT_MODE)) {
        VLOG(LS_ERR, "USB_ERROR/ GET_MET Bulk IN header failed");
        return 6;
    }
    if (mSfd != SFD) {
        VLOG(LS_ERR, "USB_ERROR/ GET_MET Bulk IN SFD failed. received SFD = %x", mSfd);
        return 6;
    }
    if (!mData)
        return 6;
    // The loop in receiveBulkData runs only while mReceiving is set, so this must come before the
    // call.
    mReceiving = true;
    mImageExpected = false;
    int got = 0;
    if (receiveBulkData(mData.get(), count, &got, 0) != 1 || got != count) {
        VLOG(LS_ERR, "USB_ERROR/ MetaCal read failed. metaCalLen = %d, readBytes = %d", count, got);
        return 6;
    }
    VLOG(LS_TRACE, "Metacal successfully read.");
    // Copied only after complete reception, so on failure after the first check the caller's text
    // stays empty.
    std::memcpy(text, mData.get(), static_cast<size_t>(count));
    text[count] = '\0';
    return 1;
}

// ---- data

int VhcCommUSB::initImageTransferPipeLine()
{
    VLOG(LS_TRACE, "VhcCommUSB initImageTransferPipeLine");
    return 1;
}

int VhcCommUSB::handShake(const char*, int)
{
    VLOG(LS_TRACE, "VhcCommUSB handShake");
    return 1;
}

int VhcCommUSB::closeImageTransferPipeLine()
{
    // Also stops checkIfDataToReceive from taking bytes off the stream until imaging is started
    // again.
    mImagingStarted = false;
    clearHeader();
    return 1;
}

int VhcCommUSB::checkIfDataToReceive(bool* pending)
{
    if (!pending)
        return 12;
    *pending = false;
    // The order matters: a header is taken off the stream only when connected and imaging, so
    // replies to commands are not swallowed. The header found stays in the members and
    // receiveBulkData must be called next to use it. No data still returns 1, with pending false.
    if (mConnected && mImagingStarted && ReadBulkHeader(STOP_ON_SILENCE) && mSfd == SFD) {
        *pending = true;
        mReceiving = true;
    }
    return 1;
}

int VhcCommUSB::whichProtocol() { return 48; }

int VhcCommUSB::getNoConnectionErrCode() const { return 703; }

// Shows the last known state: a lost device is noticed when a read or write reports it.
bool VhcCommUSB::linkUp() const { return mConnected; }

void VhcCommUSB::imgTranspose(const unsigned short* from, unsigned short* to, unsigned width, unsigned height) const
{
    columnsToRows(from, to, static_cast<int>(width), static_cast<int>(height));
}

int VhcCommUSB::receiveBulkData(char* buffer, int length, int* received, unsigned)
{
    VLOG(LS_TRACE, "VhcCommUSB receiveBulkData");
    int dummy = 0;
    if (!received)
        received = &dummy;
    *received = 0;
    if (!buffer || length <= 0) {
        VLOG(LS_ERR, "Bad bulk receive buffer (length %d)", length);
        mReceiving = false;
        return buffer ? 100 : 12;
    }

    // A tall sensor's image comes column by column: collected at its size and turned into rows.
    const bool transposed = mImageExpected && mFpgaVersion > 143;
    std::unique_ptr<char[]> temp;
    char* dest = buffer;
    int room = length;
    if (transposed) {
        // Two bytes per pixel, multiplied in 64 bits so that the product cannot overflow before it
        // is compared with length.
        const unsigned long long bytes = 2ull * static_cast<unsigned>(mImageWidth) * static_cast<unsigned>(mImageHeight);
        if (bytes > static_cast<unsigned long long>(length)) {
            VLOG(LS_ERR, "USB_ERROR/ Image of %d x %d does not fit %d bytes", mImageWidth, mImageHeight, length);
            mReceiving = false;
            return 100;
        }
        // The zeroed buffer gives missing pixels the value 0 when a partial image is transposed.
        temp.reset(new (std::nothrow) char[bytes]());
        if (!temp) {
            mReceiving = false;
            return 22;
        }
        dest = temp.get();
        room = static_cast<int>(bytes);
    }

    int got = 0;
    unsigned expected = 0;
    int failures = 0;
    bool accepted = false;
    bool needHeader = false;
    // At least one block must be accepted before a full buffer can end the loop. The first pass
    // uses the header that the caller has read, later passes read their own.
    while (mReceiving && mConnected && (!accepted || got < room)) {
        if (needHeader && !ReadBulkHeader(WAIT_MODE)) {
            if (mConnected)
                VLOG(LS_ERR, "USB_ERROR/ No bulk IN header, %d bytes received", got);
            break;
        }
        needHeader = true;
        // Saved now, because ackBlock clears the header before the flag is tested.
        const bool last = mLastBlock;
        if (mSequence == expected) {
            int n = 0;
            if (ReadBulkDataFromCOM(dest + got, room - got, &n)) {
                // Only accepted blocks move got, so a block sent again overwrites the refused one
                // at the same place.
                got += n;
                ++expected;
                // The limit counts failures in a row. If blocks 0, 1, 1, 2 arrive, the second 1 is
                // refused as the first failure, and accepting 2 sets the count back to 0.
                failures = 0;
                accepted = true;
                ackBlock(true);
                if (last)
                    break;
                continue;
            }
            ackBlock(false);
            if (++failures >= MAX_BLOCK_FAILURES) {
                VLOG(LS_ERR, "USB_ERROR/ ReadBulkDataFromCOM NAK's depleted, data len. mismatch");
                break;
            }
            continue;
        }
        // A last block with an unexpected number before anything was accepted ends the reception
        // without an answer, and the result is 6.
        if (!accepted && last) {
            clearHeader();
            break;
        }
        // Another block than the one expected: read away and asked for again.
        discardPayload();
        ackBlock(false);
        if (++failures >= MAX_BLOCK_FAILURES) {
            VLOG(LS_ERR, "USB_ERROR/ ReadBulkDataFromCOM NAK's depleted, seq num. mismatch");
            break;
        }
    }
    mReceiving = false;
    mBreakRequested = false;
    // When nothing was accepted, imaging stays on and checkIfDataToReceive can go on looking for
    // data.
    if (accepted)
        mImagingStarted = false;

    *received = got;
    VLOG(LS_INFO, "%d (of %d) bytes image data received", got, length);
    if (transposed) {
        // The rows are written from the separate copy into the caller's buffer, also when
        // reception ended early.
        imgTranspose(reinterpret_cast<const unsigned short*>(temp.get()), reinterpret_cast<unsigned short*>(buffer),
                     static_cast<unsigned>(mImageWidth), static_cast<unsigned>(mImageHeight));
        mImageExpected = false;
        VLOG(LS_TRACE, "Image transposed");
    }
    // One accepted block is enough for 1, so callers must compare received with the length they
    // need.
    return accepted ? 1 : 6;
}

} // namespace vexil::vhc
