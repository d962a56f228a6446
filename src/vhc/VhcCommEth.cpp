/*
 * Fetches one run of bulk data from the control box: it asks for the bytes with a text command,
 * checks the acknowledgement line, then reads the raw data piece by piece into a target that the
 * base class prepares and delivers. The same path serves the socket and the USB endpoints, which
 * differ in piece size, progress acknowledgements and the error code for a lost link. Command and
 * reply are exchanged under Guard, while the data loop runs without it and watches mBulkActive to
 * learn of an interruption.
 */
#include "vhc/VhcCommEth.h"

#include "core/LogFile.h"
#include "utils/strings.h"
#include "vhc/VhcLineLinkImpl.h"
#include "vhc/vhcSleep.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

namespace vexil::vhc {

namespace {

// The socket form acknowledges progress after more than this many new bytes.
constexpr int ACK_STEP = 100000;

long long steadyMs()
{
    using namespace std::chrono;
    // A steady clock keeps the measured transfer time right even when the wall clock is set
    // meanwhile.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// The template is instantiated here, where VhcLineLinkImpl.h is included, so that other units can
// link to its members.
template class VhcLineLink<VhcComm, VhcStream>;

std::string buf2txt(const char* data, int length)
{
    if (!data || length <= 0)
        return std::string();
    // The text is taken by length and not up to a terminator, so a reply can be shown before it
    // has been terminated.
    return utils::makePrintableStr(std::string(data, static_cast<size_t>(std::min(length, 99))));
}

VhcCommEth::VhcCommEth(Sptr<StreamFactory> factory, ComMode mode)
    : VhcLineLink(Dialect{0, 0, true}), mFirstBlockSize(mode == COMMODE_LIBUSB ? USB_FIRST_BLOCK : SOCKET_BLOCK),
      mNextBlockSize(mode == COMMODE_LIBUSB ? USB_NEXT_BLOCK : SOCKET_BLOCK), mComMode(mode),
      mFactory(std::move(factory))
{
}

VhcCommEth::~VhcCommEth() = default;

Sptr<VhcStream> VhcCommEth::makeStream(const char* host)
{
    return mFactory ? mFactory->makeStream(host, PORT) : Sptr<VhcStream>();
}

void VhcCommEth::vlogFailure(const char* func, const char* format, va_list args)
{
    LogFile::printMsgImpl(LS_ERR, LC_NONE, func, __FILE__, __LINE__, format, args);
}

std::string VhcCommEth::shownReply(int n) const { return buf2txt(mReply, n); }

int VhcCommEth::getNoConnectionErrCode() const { return mComMode == COMMODE_LIBUSB ? 703 : 32; }

int VhcCommEth::receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs)
{
    int dummy = 0;
    if (!received)
        received = &dummy;
    *received = 0;
    if (!buffer) {
        VLOGC(LS_ERR, LC_COM, "Null pointer in BLK_DAT parameter");
        return 12;
    }
    if (length <= 0) {
        VLOGC(LS_ERR, LC_COM, "Bad BLK_DAT length: %d", length);
        return 100;
    }
    // The constructor sets nonzero sizes, but setBlockSizes can put 0 here, and the loop below
    // would then ask for 0 bytes.
    if (mFirstBlockSize == 0) {
        VLOGC(LS_WARN, LC_COM, "First bulksize uninitialized, defaulting.");
        mFirstBlockSize = SOCKET_BLOCK;
    }
    if (mNextBlockSize == 0) {
        VLOGC(LS_WARN, LC_COM, "First bulksize uninitialized, defaulting.");
        mNextBlockSize = SOCKET_BLOCK;
    }

    mBulkActive = false;
    Sptr<VhcStream> s;
    {
        std::lock_guard<std::mutex> lock(Guard);
        s = stream();
        if (!sendCommand(s.get(), "BLK_DAT %09d", length)) {
            VLOGC(LS_ERR, LC_COM, "BLK_DAT transmit error");
            return 2;
        }
        int v = 0;
        const int n = readLineFrom(*s, 20, CMD_WAIT_MS);
        // The reply must be longer than 14 characters and hold a number after BLK-DAT; the number
        // is not compared with the length asked for.
        if (n <= 14 || std::sscanf(mReply, "BLK-DAT %d", &v) != 1) {
            VLOGC(LS_ERR, LC_COM, "BLK_DAT: Cannot find acknowledge");
            endTransferState();
            return 6;
        }
        mBulkActive = true;
    }
    VLOGC(LS_TRACE, LC_COM, "start bulk data");
    const long long start = steadyMs();

    BulkTarget target;
    if (const int rc = prepareBulk(target, buffer, length))
        return rc;
    char* const dest = target.dest;
    const int want = target.want;
    auto deliver = [&] { deliverBulk(target); };

    int got = 0;
    int acked = 0;
    int ackCount = 0;
    bool first = true;
    int result = 0;
    while (mBulkActive && got < want) {
        // The last piece shrinks to what is left. Over USB, 300000 bytes are asked for as 122880,
        // 131072 and 46048.
        const int ask = std::min(first ? mFirstBlockSize : mNextBlockSize, want - got);
        first = false;
        const int n = streamRead(*s, dest + got, static_cast<unsigned>(ask), timeoutMs);
        if (n < 0) {
            *received = got;
            VLOGC(LS_ERR, LC_COM, "data read err: %d. Got total %d bytes, expected: %d.", n, got, length);
            int expected = 0;
            sendAck(*s, "ACK_END", got, expected);
            endTransferState();
            mBulkActive = false;
            mDataToReceive = false;
            result = 6;
            break;
        }
        if (n == 0) {
            *received = got;
            // A read of 0 bytes counts as a timeout while mBulkActive is still set and gives 6. If
            // the flag was cleared meanwhile it is an interruption, which sends no ACK_END and
            // gives 1.
            if (mBulkActive) {
                VLOGC(LS_ERR, LC_COM, "Bulk data timeout (%u ms), got %d bytes, expected %d, diff: %d.", timeoutMs, got,
                      length, length - got);
                int expected = 0;
                sendAck(*s, "ACK_END", got, expected);
                endTransferState();
                mBulkActive = false;
                mDataToReceive = false;
                result = 6;
            } else {
                endTransferState();
                mDataToReceive = false;
                VLOGC(LS_ERR, LC_COM, "Bulk data transfer was interrupted");
                result = 1;
            }
            break;
        }
        got += std::min(n, want - got);
        if (got >= want) {
            int expected = 0;
            sendAck(*s, "ACK_END", got, expected);
            VLOGC(LS_TRACE, LC_COM, "All %d bytes of img received", got);
        } else if (mComMode == COMMODE_SOCKET && got - acked > ACK_STEP) {
            int expected = 0;
            // With acked at 0, got = 100000 sends nothing and 100001 does. After an incomplete
            // write acked stays where it was, so the next read tries again.
            const int w = sendAck(*s, "ACK_BLK", got, expected);
            if (w != expected) {
                VLOGC(LS_WARN, LC_COM, "Unexpected wrCnt: %d, expected: %d.", w, expected);
            } else {
                acked = got;
                if (++ackCount % 10 == 0)
                    VLOGC(LS_TRACE, LC_COM, "Downloaded: len: %d.", got);
            }
        }
    }
    if (result != 0) {
        // What has arrived is delivered on failure too, before the error code is returned.
        deliver();
        return result;
    }
    mImageExpected = 0;
    VLOGC(LS_TRACE, LC_COM, "The whole image received, %d ms", static_cast<int>(steadyMs() - start));
    deliver();
    sleepMs(500);
    endTransferState();
    mBulkActive = false;
    mDataToReceive = false;
    *received = got;
    return 1;
}

} // namespace vexil::vhc
