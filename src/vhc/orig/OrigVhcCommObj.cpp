/*
 * Supplies what this link does differently from the shared line link: how its stream is made, how
 * failures are worded and how image data is received. The other commands come from VhcLineLink. An
 * image transfer has two phases: the request and its acknowledgement run under Guard, then the
 * data is read without it, so that other commands can pass meanwhile. mBulkActive ties the two
 * together: the read loop runs only while it is set.
 */
#include "vhc/orig/OrigVhcCommObj.h"
#include "vhc/orig/OrigVhcSocketStream.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"

#include "core/LogFile.h"
#include "vhc/VhcLineLinkImpl.h"
#include "vhc/vhcSleep.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// Instantiates the whole line link for this pair of types here, where VhcLineLinkImpl.h is
// included; the class header includes only VhcLineLink.h.
template class vexil::vhc::VhcLineLink<vexil::vhc::orig::VhcComm, vexil::vhc::orig::VhcStream>;

namespace vexil::vhc::orig {

VhcCommObj::VhcCommObj(int) : VhcLineLink(Dialect{-1, -2, false}), mAckedBytes(0)
{
    // Keeps errorText() an empty string until the first failure.
    std::memset(mErrorText, 0, sizeof mErrorText);
}

// The device closes the session before it deletes the link; a stream left over closes with it.
VhcCommObj::~VhcCommObj() = default;

int VhcCommObj::readLine(int maxLen, unsigned waitMs)
{
    // Refused before anything is read, so the waiting reply stays in the stream: 7 gives -2, 8 is
    // passed on.
    if (maxLen < 8)
        return -2;
    return VhcLineLink::readLine(maxLen, waitMs);
}

// Goes through the seam so that a test's port or stream maker applies; otherwise this is a
// VhcSocketStream to PORT.
Sptr<VhcStream> VhcCommObj::makeStream(const char* host) { return seam::makeSocketStream(host, PORT); }

void VhcCommObj::logError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlogFailure(nullptr, format, args);
    va_end(args);
}

void VhcCommObj::vlogFailure(const char*, const char* format, va_list args)
{
    static const char prefix[] = "DALLOW ERROR:";
    std::memcpy(mErrorText, prefix, sizeof prefix);
    // The message starts on the prefix's terminating zero: the prefix has 13 characters, which
    // leaves 69 of the 82 bytes, 68 characters and the new terminator.
    std::vsnprintf(mErrorText + sizeof prefix - 1, sizeof mErrorText - (sizeof prefix - 1), format, args);
    mErrorText[sizeof mErrorText - 1] = '\0';
    // Recorded as coming from logError, where every failure of this link is worded.
    LogFile::printMsg(LS_TRACE, "logError", __FILE__, __LINE__, "%s", mErrorText);
}

std::string VhcCommObj::shownReply(int) const { return mReply; }

void VhcCommObj::ack(VhcStream& s, const char* name, int count)
{
    // sendAck needs this argument, but whatever it holds afterwards is dropped.
    int expected = 0;
    sendAck(s, name, count, expected);
}

// Returns 12 for a null buffer, 100 for a bad length, 2 when the request could not be sent and 6
// when the acknowledgement or the data failed. An interrupted transfer returns 1 like a complete
// one, so the caller must compare *received with length.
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

    // Stays false until the box has acknowledged, so a failed request leaves no transfer marked as
    // running.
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
        // The request is spelled with an underscore, the answer with a hyphen. The answer must be
        // longer than 14 characters and carry a number.
        if (n <= 14 || std::sscanf(mReply, "BLK-DAT %d", &v) != 1) {
            logError("BLK_DAT: Cannot find acknowledge");
            endTransferState();
            return 6;
        }
        mBulkActive = true;
    }
    VLOG(LS_TRACE, "DALLOW start bulk data");

    BulkTarget target;
    if (const int rc = prepareBulk(target, buffer, length))
        return rc;
    char* const dest = target.dest;
    const int want = target.want;
    // Runs on each way out of the read loop, after a failure or an interruption too.
    auto deliver = [&] { deliverBulk(target); };
    auto fail = [&](int got) {
        ack(*s, "ACK_END", got);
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
            // No data has two meanings: with the flag still set the wait ran out, with the flag
            // cleared meanwhile the transfer was stopped on purpose. The second case sends no
            // ACK_END from here.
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
        // With 300000 bytes wanted and reads of 100000, the first read is not acknowledged, the
        // second sends ACK_BLK 200000 and the third ACK_END 300000. The end test comes first, so
        // the last bytes never get an ACK_BLK.
        if (got >= want) {
            mAckedBytes = got;
            ack(*s, "ACK_END", got);
            VLOG(LS_TRACE, "DALLOW: All %d bytes of img received", got);
        } else if (got > mAckedBytes + ACK_STEP) {
            mAckedBytes = got;
            ack(*s, "ACK_BLK", got);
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
