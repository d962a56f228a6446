// The current unit's line-sensor device: the capture's packet stream (one pass per call on the grab
// thread), the packets' effects, the slice-end calibrations and the previews sent back to the unit.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sys/time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/Autofocus.h"
#include "legacy/vhdev/OrvexPreview.h"
#include "legacy/vhdev/VhOrvexZyrex2eth.h"
#include "legacy/vhdev/VhOrvexZyrex2ethTestSeam.h"
#include "platform/glimtra/glimtra.h"

namespace vexil {

namespace {

// The longest single wait for data, in milliseconds: a pass that finds nothing within it ends, and
// the live preview checks for new data this long between its columns.
constexpr int WAIT_MS = 10;

// Taken from the steady clock, so the silence and activity intervals computed from it do not jump
// when the system time is set.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The unit sends the high byte first: the bytes 0x01 0x2C give 300.
unsigned u16(const uint8_t* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }
// The cast to sixteen bits brings back the sign: 0xFF 0xFE gives -2, not 65534.
int s16(const uint8_t* p) { return static_cast<int16_t>(u16(p)); }
uint32_t u32(const uint8_t* p)
{
    // Each byte is widened before its shift; left as int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
float f32(const uint8_t* p)
{
    const uint32_t v = u32(p);
    float f;
    // Copying the bits is the permitted way to reread an integer as a float; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&f, &v, sizeof f);
    return f;
}

// Wall-clock time, used for the download log lines only; intervals are measured with nowMs().
void timeOfDay(long& sec, long& usec)
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    sec = static_cast<long>(tv.tv_sec);
    usec = static_cast<long>(tv.tv_usec);
}

} // namespace

// Columns are blocked while a pass reads the stream; whatever waits is written when it ends.
class CVhOrvexZyrex2eth::ColumnBlocks {
public:
    explicit ColumnBlocks(CVhOrvexZyrex2eth& d) : m_d(d) { m_d.m_blockColumns = true; }
    ~ColumnBlocks()
    {
        // A destructor must not let an exception out, since that would end the program, so a
        // failed write is logged and the pass still returns its status.
        try {
            m_d.flushColumns();
        } catch (...) {
            VLOG(LS_ERR, "Writing the last columns failed.");
        }
        // Cleared after the flush and also when the flush failed, so blocking never outlasts the
        // pass.
        m_d.m_blockColumns = false;
    }
    // A copy would flush a second time and clear the flag while the other object still counts on
    // it.
    ColumnBlocks(const ColumnBlocks&) = delete;
    ColumnBlocks& operator=(const ColumnBlocks&) = delete;

private:
    CVhOrvexZyrex2eth& m_d;
};

// ---------------------------------------------------------------------------------------------------------
// One pass

short CVhOrvexZyrex2eth::ThreadGetDeviceStatus(std::atomic<short>* progress)
{
    // With a database image the link is not touched at all. The progress goes through a local
    // short because the caller's is atomic and may be null.
    if (UseDbImage()) {
        short p = 0;
        const short rc = GetDbDeviceStatus(&p);
        if (progress)
            progress->store(p);
        if (rc != VEXIL_OK && rc != VEXIL_GRAB_BUSY)
            VLOG(LS_ERR, "getDeviceStatus() err, %d.", rc);
        return rc;
    }
    // Without a stream there is nothing to read, and the pass answers VEXIL_OK whatever the last
    // status was.
    if (!m_link.isStreaming())
        return VEXIL_OK;
    if (stopGraceOver())
        return abandonStream();
    // From here on each return passes through the destructor, so columns still waiting are written
    // on the failure paths too.
    const ColumnBlocks blocks(*this);
    long long now = nowMs();
    // Whole seconds are compared, so the message goes out once they differ by two: last activity
    // at 10900 ms is still recent at 11999 ms but not at 12000 ms. Each packet read below also
    // renews the time.
    if ((now / 1000 - m_lastActivityMs / 1000) * 1000 > 1000) {
        m_lastActivityMs = now;
        m_link.SendData27();
    }
    const int readLimit = vhdev::orvexTiming().replyLimitMs;
    // Shared end for reads that cannot be completed. The length serves the log only, -1 meaning
    // that no packet length was known. A stop whose grace has run out takes precedence over the
    // connection error.
    auto fail = [this](int len) {
        // A read the stop's grace cut: the unit went on streaming.
        if (stopGraceOver())
            return abandonStream();
        VLOG(LS_NOTE, "Get data failed, l: %d.", len);
        // The rest of the stream can never be read in step: the link is closed at once.
        m_link.Close(false);
        m_link.NotStreaming();
        m_lastStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        return static_cast<short>(VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    };
    // Above zero data waits, zero means none came in time, below zero the link failed; the last
    // case is handled near the end of the pass.
    int waiting = m_link.dataWaitingMs(WAIT_MS);
    bool first = true;
    // How many bytes of m_payload still hold an earlier packet, so that only those need clearing.
    std::size_t lastPayload = 0;
    while (waiting > 0) {
        m_lastActivityMs = nowMs();
        m_lastDataMs = m_lastActivityMs;
        // A stop request does not end the loop: packets already on their way are still read until
        // the end packet arrives or the grace runs out. m_streamStopSent prevents a second stop,
        // also after decodeBurst() has stopped the stream itself.
        if (m_stopReceiveRequest && !m_streamStopSent) {
            VLOG(LS_INFO, "Stopping receive on request.");
            sendStreamStop();
        }
        // Packets read ahead need no wait that would see the grace end.
        if (stopGraceOver())
            return abandonStream();
        // Each packet starts with a type byte and a two-byte length that includes these three
        // bytes, so eight bytes of payload arrive with length 11.
        uint8_t head[3];
        std::size_t got = 0;
        if (m_link.readStream(head, 3, readLimit, &got) != 0)
            return fail(-1);
        const int len = static_cast<int>(u16(head + 1));
        // A length below 3 cannot even cover the header, and the subtraction below would wrap to a
        // huge unsigned size.
        if (len < 3)
            return fail(len);
        std::size_t n = static_cast<std::size_t>(len - 3);
        if (len > MAX_PACKET) {
            // Read and dropped, so that the next packet is read in step.
            VLOG(LS_WARN, "Packet %d of %d bytes dropped, longer than %d.", head[0], len, MAX_PACKET);
            // The oversized payload is drained in pieces no larger than the buffer, each
            // overwriting the one before.
            std::size_t left = n;
            while (left > 0) {
                const std::size_t part = std::min<std::size_t>(left, m_payload.size());
                if (m_link.readStream(m_payload.data(), part, readLimit, &got) != 0)
                    return fail(len);
                left -= part;
            }
            // Clears as far as either the previous payload or the drained pieces reached; after
            // that the whole buffer is zero and lastPayload can start at 0 again.
            std::memset(m_payload.data(), 0, std::max(lastPayload, std::min(n, m_payload.size())));
            lastPayload = 0;
        } else {
            // Image data is decoded where it was read ahead: its handler reads nothing beyond it.
            const uint8_t* payload = head[0] == 0 ? m_link.viewStream(n) : nullptr;
            // Taken for each type other than image data, and for image data when viewStream()
            // offers no view of it.
            if (!payload) {
                if (n > 0 && m_link.readStream(m_payload.data(), n, readLimit, &got) != 0)
                    return fail(len);
                // The bytes after the payload read as zero, as a cleared buffer would.
                if (lastPayload > n)
                    std::memset(m_payload.data() + n, 0, lastPayload - n);
                // After a payload of 100 bytes, one of 20 has bytes 20 to 99 cleared. Several
                // handlers read fixed fields without checking the length and rely on getting zeros
                // there.
                lastPayload = n;
                payload = m_payload.data();
            }
            // Other packets can start a calibration or a preview that reads the raw image, or
            // change settings, so the waiting columns are written first. Image packets leave them
            // waiting.
            if (head[0] != 0)
                flushColumns();
            // A negative result means read on. Any status from zero up ends the pass at once, and
            // packets still waiting are left to the next call.
            const short r = handlePacket(head[0], payload, len);
            if (r >= 0)
                return r;
        }
        // After the first packet the look ahead does not wait, so a lone packet ends the pass
        // quickly; once a second one has come, up to WAIT_MS is allowed for each next one.
        waiting = m_link.dataWaitingMs(first ? 0 : WAIT_MS);
        first = false;
    }
    // Written here and not left to the destructor, because the slice calibration and live preview
    // below read the image.
    flushColumns();
    now = nowMs();
    // Once the image has begun the unit streams without pause: one that fell silent for a reply limit
    // is gone, and the capture cannot go on.
    if (waiting == 0 && m_bytesReceived > 0 && now - m_lastDataMs > readLimit) {
        VLOG(LS_NOTE, "No data from the unit for %d ms inside the image, the link is closed.", readLimit);
        m_link.Close(false);
        m_link.NotStreaming();
        m_lastStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    }
    const int p = m_program;
    // A slice can also end by silence. Whole seconds must differ by at least three: a last burst
    // at 10900 ms triggers this from 13000 ms, one at 10000 ms not yet at 12999 ms.
    if (m_sliceDataPending && ((p >= 5000 && p <= 5999) || p >= 7000) && !isZyrex4() &&
        now / 1000 - m_lastBurstMs / 1000 > 2) {
        // Cleared before the calibration so that later quiet passes do not repeat it; the next
        // image packet sets it again.
        m_sliceDataPending = 0;
        VLOG(LS_TRACE, "Slice finished, okToCalibrate, case 2 seconds break");
        sliceEndCalibration('T');
    }
    // Preview columns go out only while no data waits, so that they do not hold up the reading of
    // the image.
    if ((m_previewMode & 2) && waiting == 0)
        sendLivePreview();
    // A link failure is reported only now, after the columns received before it have been written.
    if (waiting < 0)
        return fail(-1);
    if (progress && m_lastStatus == VEXIL_GRAB_BUSY)
        progress->store(m_progress.load());
    return static_cast<short>(m_lastStatus.load());
}

// Sends the bytes exactly as given; the caller builds the complete message, including any length
// byte.
bool CVhOrvexZyrex2eth::sendMessage(const uint8_t* bytes, std::size_t n)
{
    return m_link.SendData(reinterpret_cast<const char*>(bytes), static_cast<unsigned>(n));
}

// ---------------------------------------------------------------------------------------------------------
// Packets

void CVhOrvexZyrex2eth::fillSliceValues(int kind, double value)
{
    // The kind is 0 for kV, 1 for mA and 2 for the exposure time. The number of entries in
    // slices_x picks which of the four elements a value belongs to. Programs below 5000 and from
    // 6000 to 6999 leave the arrays untouched.
    const int p = m_program;
    const long n = static_cast<long>(slices_x.size());
    auto set = [&](int i) {
        if (kind == 0)
            m_kVs[i] = value;
        else if (kind == 1)
            m_mAs[i] = value;
        else
            m_exptimes[i] = static_cast<int32_t>(value);
    };
    // For these programs the first value covers four elements and the third covers two; the other
    // 5000 programs start with three.
    const bool quad = p >= 5100 && p <= 5399;
    if (p >= 5000 && p <= 5999) {
        // The time is a total and is divided among the elements it covers, dropping remainders.
        // With no slice yet, 9000 ms becomes 3000 in elements 0 to 2 for program 5000, but 4500 in
        // all four for program 5200.
        if (kind == 2) {
            const int t = static_cast<int>(value);
            if (n == 0) {
                for (int i = 0; i < (quad ? 4 : 3); ++i)
                    m_exptimes[i] = quad ? t / 2 : t / 3;
            } else if (n == 1) {
                m_exptimes[1] = t;
            } else if (n == 2) {
                m_exptimes[2] = quad ? t / 2 : t;
                if (quad)
                    m_exptimes[3] = t / 2;
            } else {
                // Later slices share the last element, each overwriting the one before, so the
                // index stays within the four.
                m_exptimes[3] = t;
            }
            // Leaves before the code below, which would store the undivided value over the shares.
            return;
        }
        // kV and mA are levels, not totals, so each element covered gets the full value.
        if (n == 0) {
            for (int i = 0; i < (quad ? 4 : 3); ++i)
                set(i);
        } else if (n == 1) {
            set(1);
        } else if (n == 2) {
            set(2);
            if (quad)
                set(3);
        } else {
            set(3);
        }
    } else if (p >= 7000) {
        // From 7000 on the time applies to all four elements, while kV and mA go only to the
        // current one; from a fifth slice on they are not stored.
        if (kind == 2) {
            for (int i = 0; i < 4; ++i)
                set(i);
        } else if (n < 4) {
            set(static_cast<int>(n));
        }
    }
}

// Turns the collimator edges from millimetres into pixels, with a pitch of 48 or 33 micrometres
// times the binning. With binning 2, an edge at 24 becomes 24000 / 48 / 2 = 250 or 24000 / 33 / 2
// = 363. The binning must be at least 1, which the caller checks.
void CVhOrvexZyrex2eth::cephSizes(int xs, int xe, int ys, int ye)
{
    const int b = m_binning;
    m_cephCollimationMm[0] = xs;
    m_cephCollimationMm[1] = xe;
    m_cephCollimationMm[2] = ys;
    m_cephCollimationMm[3] = ye;
    if (isZyrex4()) {
        m_x_start = xs * 1000 / 48 / b;
        m_x_stop = xe * 1000 / 48 / b;
        // 4.32 mm expressed in binned rows and rounded: 90 rows at binning 1, 45 at binning 2.
        const int margin = static_cast<int>(4.32 / (b * 0.048) + 0.5);
        const int q = ys * 1000 / 48 / b;
        // A start of zero stays zero and gets no margin. With binning 2, a ys of 48 gives 500 + 45
        // = 545.
        m_y_start = q != 0 ? q + margin : 0;
        // Exactly 270 sets the limit to 0 instead of a row; with binning 1, 269 gives 90 + 5604 =
        // 5694.
        m_cephBottomLimit = ye == 270 ? 0 : margin + ye * 1000 / 48 / b;
        m_y_stop = 0;
    } else {
        m_x_start = xs * 1000 / 33 / b;
        m_x_stop = xe * 1000 / 33 / b;
        m_y_start = ys * 1000 / 33 / b;
        m_y_stop = ye * 1000 / 33 / b;
        // In this mode the packet's lower edge is replaced by one computed from the row count:
        // binning 2, 10 excluded rows and no offset give 4128 - 10 + 1 = 4119.
        if (m_bCalibrationOn == 3)
            m_y_stop = 8256 / b - m_beamcheckExcludedRows - m_cephOffsetY + 1;
    }
    // The left edge alone decides this default. Packet 77 can set another orientation, and
    // whichever of the two packets comes later wins.
    if (m_x_start == 0) {
        m_use_soft_tissue = true;
        m_CephOrientation = 1;
    } else {
        m_use_soft_tissue = false;
        m_CephOrientation = 2;
    }
    VLOG(LS_INFO, "zyrex2_packet_ceph_sizes: x: %d, w: %d, y: %d, h: %d. Ceph orientation: %d.", xs, xe, ys, ye,
         m_CephOrientation);
    VLOG(LS_TRACE, "=> ceph coords: xL: %d, xR: %d, y: %d, h: %d, m_use_soft_tissue:%d.", m_x_start, m_x_stop,
         m_y_start, m_y_stop, m_use_soft_tissue ? 1 : 0);
}

short CVhOrvexZyrex2eth::handlePacket(int type, const uint8_t* d, int len)
{
    constexpr short GO_ON = -1;
    // Read before the packet takes effect: values belong to the slice an earlier packet 24
    // announced. Outside 0 to 3 the per-slice values are dropped, as their arrays have four
    // elements.
    const int slice = m_exposure.currentSlice;
    const bool sliceOk = slice >= 0 && slice < 4;
    const int n = len - 3;
    switch (type) {
    case 0: { // image data
        m_lastStatus = VEXIL_GRAB_BUSY;
        // Starts the silence timer with which ThreadGetDeviceStatus() recognises the end of a
        // slice.
        m_lastBurstMs = nowMs();
        m_sliceDataPending = 1;
        if (m_bytesReceived == 0) {
            long s = 0, us = 0;
            timeOfDay(s, us);
            VLOG(LS_INFO, "Start Download: %ld s, %ld usec.", s, us);
        }
        if (n < 1)
            return GO_ON;
        // One byte precedes the pixels, so the header and that byte take four: a length of 1004
        // gives 500 pixels. An odd last byte is ignored.
        const short r = decodeBurst(d + 1, (len - 4) / 2);
        return r;
    }
    case 1: {
        // Both known states end the pass, 0 as not ready and 1 as busy; others are only logged and
        // reading goes on.
        const int s = static_cast<int>(u16(d));
        const char* what = s == 0 ? "waitingforready" : s == 1 ? "waitingexposure" : "?";
        VLOGC(LS_TRACE, LC_COM, "Orvex status: %d = %s.", s, what);
        if (s == 0) {
            m_lastStatus = VEXIL_GRAB_NOT_READY;
            return VEXIL_GRAB_NOT_READY;
        }
        if (s == 1) {
            m_lastStatus = VEXIL_GRAB_BUSY;
            return VEXIL_GRAB_BUSY;
        }
        return GO_ON;
    }
    case 2: {
        std::string text(reinterpret_cast<const char*>(d), static_cast<std::size_t>(std::max(n, 0)));
        // Cuts the text at its first zero byte; the constructor above took the whole payload,
        // which need not be terminated.
        text = text.c_str();
        VLOG(LS_ERR, "ERROR: %s", text.c_str());
        short rc = VEXIL_DEV_NOT_PRESENT;
        // The wording of the unit's message selects the status; without either phrase the device
        // counts as not present.
        if (text.find("BURST ERROR") != std::string::npos) {
            VLOG(LS_ERR, "Communication link to ZYREX sensor bad, check cables, connectors and PCBs");
            rc = VEXIL_XRAY_SENSOR_COMM_ERROR;
        } else if (text.find("DISABLED") != std::string::npos) {
            rc = VEXIL_PC_COMM_DISABLED_IN_XRAY;
        }
        m_link.NotStreaming();
        m_link.getOrvexLog();
        m_lastStatus = rc;
        return rc;
    }
    case 3:
    case 10: {
        long s = 0, us = 0;
        timeOfDay(s, us);
        VLOG(LS_INFO, "Stop Download secs %ld, usecs%ld, data_received %d", s, us, m_bytesReceived);
        // Older generations send whole columns: a tail inside one comes from a broken stream.
        const long long column = 2LL * m_ccd_total_pixels * m_no_ccds;
        // With four CCDs of 1000 pixels a column is 8000 bytes, so 16000000 bytes end cleanly and
        // 16000006 do not. The test for a column size above zero keeps the remainder from dividing
        // by zero.
        const bool cut = type == 3 && !isZyrex4() && column > 0 && m_bytesReceived % column != 0;
        calc_sizes();
        m_link.NotStreaming();
        if (cut) {
            VLOG(LS_ERR, "The stream ended inside a column (%d bytes of image data), the link is closed.",
                 m_bytesReceived);
            m_link.Close(false);
            m_lastStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
            return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        }
        // An abort ends the image early: whole only when it was complete before.
        m_lastStatus = type == 10 ? streamEndResult() : static_cast<short>(VEXIL_OK);
        return static_cast<short>(m_lastStatus.load());
    }
    case 4:
        // Slice values, jaw settings and calibration all depend on this number, so it has to
        // arrive before the packets it governs; those that come earlier are stored under the
        // previous program.
        m_program = static_cast<int>(u16(d));
        VLOG(LS_INFO, "m_program %d", m_program);
        return GO_ON;
    case 5: {
        const int b = static_cast<int>(u16(d));
        // Divisions and tables use the binning: only the sensor's own values are taken.
        if (b >= 1 && b <= 4)
            m_binning = b;
        else
            VLOG(LS_WARN, "binning %d refused.", b);
        VLOG(LS_INFO, "binning %d", b);
        return GO_ON;
    }
    case 6: VLOG(LS_INFO, "Yclip lo %d", static_cast<int>(u16(d))); return GO_ON;
    case 7: VLOG(LS_INFO, "Yclip hi %d", static_cast<int>(u16(d))); return GO_ON;
    case 8:
        VLOG(LS_TRACE, "Packet slices:");
        // Each byte is one slice number. The entries are appended, so two packets of two slices
        // give four; sliceEndCalibration() compares that count with the slices recorded.
        for (int i = 0; i < n; ++i) {
            m_sliceOrder.push_back(d[i]);
            VLOG(LS_TRACE, "slice[%d]: %d.", i, d[i]);
        }
        return GO_ON;
    case 9:
        // These checks count the header: 4 stands for one byte of payload, 5 for a 16-bit value
        // and 7 for a 32-bit one.
        if (len >= 5) {
            const int c = static_cast<int>(u16(d));
            VLOG(LS_INFO, "ccd count %d", c);
            // The CCD count of the device's table is kept; the unit's only when it agrees.
            if (c != m_no_ccds)
                VLOG(LS_WARN, "ccd count %d differs from the sensor's %d, not taken.", c, m_no_ccds);
        }
        return GO_ON;
    case 11: m_cephFilmSize = static_cast<int>(u16(d)); return GO_ON;
    case 12:
    case 13:
        if (len >= 5) {
            const int v = static_cast<int>(u16(d));
            // The stored codes differ from the ones sent: 0 becomes 2, 2 becomes 1 and anything
            // else becomes 0.
            const int stored = v == 0 ? 2 : v == 2 ? 1 : 0;
            if (type == 12) {
                m_jawsize = stored;
                m_exposure.jawSize = stored;
                if (m_program >= 7000 && sliceOk)
                    m_jaw_size[slice] = stored;
                VLOG(LS_INFO, "Jaw Size %d", stored);
            } else {
                m_jawgeom = stored;
                m_exposure.jawGeometry = stored;
                if (m_program >= 7000 && sliceOk)
                    m_jaw_shape[slice] = stored;
                VLOG(LS_INFO, "Jaw geom %d", stored);
            }
        }
        return GO_ON;
    case 14:
        if (len >= 7) {
            m_segMaskX = static_cast<uint16_t>(u16(d));
            m_segMaskY = static_cast<uint16_t>(u16(d + 2));
            VLOG(LS_INFO, "Segmentation Mask X = 0x%02X, Y = 0x%02X", m_segMaskX, m_segMaskY);
        }
        return GO_ON;
    case 15:
        if (len >= 5) {
            m_patientSize = static_cast<int>(u16(d));
            VLOG(LS_INFO, "Patient Size %d", m_patientSize);
        }
        return GO_ON;
    case 16:
    case 17:
    case 37:
    case 38:
        if (len >= 5) {
            // Signed, since angles and positions can lie on either side of zero. The commas below
            // join storing and logging into one statement, which keeps the else chain intact
            // without braces.
            const int v = s16(d);
            if (type == 16)
                m_tmjangle_left = m_exposure.tmjAngleLeft = v, VLOG(LS_INFO, "Tmj Left Angle %d", v);
            else if (type == 17)
                m_tmjpos_left = m_exposure.tmjPosLeft = v, VLOG(LS_INFO, "Tmj Left Position %d", v);
            else if (type == 37)
                m_tmjangle_right = m_exposure.tmjAngleRight = v, VLOG(LS_INFO, "Tmj Right Angle %d", v);
            else
                m_tmjpos_right = m_exposure.tmjPosRight = v, VLOG(LS_INFO, "Tmj Right Position %d", v);
        }
        return GO_ON;
    case 18:
    case 19:
    case 20:
        if (len >= 4 && sliceOk) {
            if (type == 18)
                m_image_size[slice] = d[0], VLOG(LS_INFO, "Image Size std/full %d, slice %d", d[0], slice);
            else if (type == 19)
                m_jaw_upperLower[slice] = d[0], VLOG(LS_INFO, "Jaw lower/upper %d", d[0]);
            else
                m_jaw_side[slice] = d[0], VLOG(LS_INFO, "Jaw side %d, slice %d", d[0], slice);
        }
        return GO_ON;
    case 21:
        if (len >= 5 && sliceOk) {
            m_targetTooth[slice] = static_cast<int>(u16(d));
            VLOG(LS_INFO, "Target %d, slice %d", m_targetTooth[slice], slice);
        }
        return GO_ON;
    case 22:
        if (len >= 7 && sliceOk) {
            m_layermm[slice] = f32(d);
            VLOG(LS_INFO, "Slice Layer mm %d", m_exposure.layerPos);
        }
        return GO_ON;
    case 23:
    case 25:
    case 26:
        if (len >= 7 && sliceOk) {
            const float v = f32(d);
            if (type == 23)
                m_sliceDistance[slice] = v, VLOG(LS_INFO, "Distance %f, slice %d", v, slice);
            else if (type == 25)
                m_slice_pos_x[slice] = v, VLOG(LS_INFO, "X pos %f, slice %d", v, slice);
            else
                m_slice_pos_y[slice] = v, VLOG(LS_INFO, "Y pos %f, slice %d", v, slice);
        }
        return GO_ON;
    case 24:
        // A new slice restarts the live preview, even when the packet is too short to carry a
        // slice number.
        m_previewColumnsIn = 0;
        m_previewColumnsSent = 0;
        if (len >= 5) {
            // Stored without a range check; sliceOk judges it when the next packet arrives.
            m_exposure.currentSlice = static_cast<int>(u16(d));
            VLOG(LS_INFO, "Current Slice Number %d", m_exposure.currentSlice);
        }
        return GO_ON;
    case 27:
        if (len >= 5 && sliceOk) {
            m_slice_angle[slice] = static_cast<int16_t>(u16(d));
            VLOG(LS_INFO, "Angle %d, slice %d", m_slice_angle[slice], slice);
        }
        return GO_ON;
    case 28:
        // cephSizes() divides by the binning, so a value below 1 ends the transfer here.
        if (m_binning < 1) {
            VLOG(LS_ERR, "Ceph sizes with binning %d, VEXIL_TRANSFER_ERROR", m_binning);
            m_link.NotStreaming();
            m_lastStatus = VEXIL_TRANSFER_ERROR;
            return VEXIL_TRANSFER_ERROR;
        }
        cephSizes(static_cast<int>(u16(d)), static_cast<int>(u16(d + 2)), static_cast<int>(u16(d + 4)),
                  static_cast<int>(u16(d + 6)));
        return GO_ON;
    case 29: {
        const int v = static_cast<int>(u16(d));
        // Sent in tenths: 845 means 84.5 kV. The mA value below uses the same scale.
        m_kV = v / 10.0;
        fillSliceValues(0, m_kV);
        VLOG(LS_INFO, "kV %f", m_kV);
        return GO_ON;
    }
    case 30: {
        const int v = static_cast<int>(u16(d));
        m_mA = v / 10.0;
        fillSliceValues(1, m_mA);
        VLOG(LS_INFO, "mA %f", m_mA);
        return GO_ON;
    }
    case 31:
        m_expTimeMs = static_cast<int>(u16(d));
        fillSliceValues(2, m_expTimeMs);
        VLOG(LS_INFO, "Exptime %d, {%d, %d, %d, %d} (prog: %d, slices_x.size(): %d).", m_expTimeMs, m_exptimes[0],
             m_exptimes[1], m_exptimes[2], m_exptimes[3], m_program, static_cast<int>(slices_x.size()));
        return GO_ON;
    case 32: {
        // At most 11 characters are copied into 12 zeroed bytes, so the text is always terminated.
        char text[12] = {};
        const int k = std::min(std::max(n, 0), 11);
        std::memcpy(text, d, static_cast<std::size_t>(k));
        int serial = 0;
        if (n > 3) {
            // Tries the number after a prefix of three, four or five characters: "ABC1234" gives
            // 1234 at once, while "ABCD123" gives 0 at offset 3 and 123 at offset 4. The check
            // against k keeps the offset inside the copied text.
            auto at = [&](int off) { return off < k ? std::atoi(text + off) : 0; };
            serial = at(3);
            if (serial == 0)
                serial = at(4);
            if (serial == 0)
                serial = at(5);
        }
        for (int i = 0; i < 12 && text[i]; ++i)
            if (text[i] == '\r' || text[i] == '\n') {
                text[i] = 0;
                break;
            }
        m_serialNumber = serial;
        // The text is kept only when a number was found in it; otherwise it is emptied.
        m_szZyrexSerialNumber = serial == 0 ? "" : text;
        VLOG(LS_INFO, "Zyrex s/n: %s.", m_szZyrexSerialNumber.c_str());
        return GO_ON;
    }
    case 33: {
        const int c = n >= 2 ? d[1] : 0;
        // Each packet replaces the list, unlike the slice order, which grows.
        m_badLines.clear();
        // The announced count is limited by what the packet holds: a count of 3 in six bytes of
        // payload yields two rows.
        for (int i = 0; i < c && 2 + 2 * i + 1 < n; ++i)
            m_badLines.push_back(static_cast<int32_t>(u16(d + 2 + 2 * i)));
        if (m_bCalibrationOn)
            addEEPROMBadRows();
        return GO_ON;
    }
    case 35:
        if (len >= 5) {
            m_magnification = s16(d);
            VLOG(LS_INFO, "Magnification %d", m_magnification);
        }
        return GO_ON;
    case 36: {
        const short xOff = static_cast<short>(s16(d));
        const short yOff = static_cast<short>(s16(d + 2));
        const int zoom = static_cast<int>(u16(d + 4));
        // The slice is calibrated first, where the program and state allow it, so that the preview
        // shows the result. A zoom of 0 leaves the choice to previewZoom().
        sliceEndCalibration('V');
        sendPreviewImage(xOff, yOff, zoom);
        return GO_ON;
    }
    // Accepted without effect, so that it is not logged as unknown.
    case 39: return GO_ON;
    case 40:
        // A minimum at the top and a maximum of 0 form an empty range, so nothing from the
        // previous preview remains in it.
        m_previewMin = 65535;
        m_previewMax = 0;
        m_previewFirst = s16(d);
        m_previewWidth = s16(d + 2);
        return GO_ON;
    case 41:
        m_previewMin = 65535;
        m_previewMax = 0;
        m_previewColumnsIn = 0;
        m_previewColumnsSent = 0;
        return GO_ON;
    case 42: {
        // Far above what the columns received can reach, so sendLivePreview() stays quiet until
        // packet 24 or 41 sets the count back to 0.
        m_previewColumnsSent = 100000;
        VLOG(LS_INFO,
             "Exposure Finished. got zyrex2_packet_exposure_finished. prog:%d, partcal:%d, slices_x.size():%d. "
             "m_col_counter:%d, data_received:%d.",
             m_program, static_cast<int>(m_partialCalibrations), static_cast<int>(slices_x.size()),
             static_cast<int>(m_col_counter), m_bytesReceived);
        // Cleared first, so the silence check in a later pass does not treat the finished exposure
        // as a slice still open.
        m_sliceDataPending = 0;
        exposureFinished();
        return GO_ON;
    }
    case 43:
        m_transtomography = n >= 2 ? d[1] : 0;
        VLOG(LS_INFO, "%s", m_transtomography ? "Transtomo" : "tomo");
        return GO_ON;
    case 44: {
        char v[40];
        // The top bit of the first byte is a flag shown as ".d" and the other seven bits are the
        // number: 0x83, 1, 4, 2 reads "3.1.4.2.d".
        std::snprintf(v, sizeof v, "%d.%d.%d.%d%s", d[0] & 0x7F, d[1], d[2], d[3], (d[0] & 0x80) ? ".d" : "");
        m_devSwVersion = v;
        VLOG(LS_INFO, "Orvexsw: %s", v);
        return GO_ON;
    }
    case 45:
    case 46: {
        std::wstring& name = type == 45 ? m_MainName : m_SubName;
        if (n > 128) {
            VLOG(LS_INFO, "%s", type == 45 ? "Main Name" : "Sub Name");
            return GO_ON;
        }
        name.clear();
        std::string line;
        // Two bytes make one character and an odd last byte is dropped. Each adds 11 characters to
        // the log line, so the limit of 245 also ends the name itself after 23 characters.
        for (int i = 0; i + 1 < n && line.size() < 245; i += 2) {
            name.push_back(static_cast<wchar_t>(u16(d + i)));
            char part[16];
            std::snprintf(part, sizeof part, "0x%2.2X 0x%2.2X, ", d[i], d[i + 1]);
            line += part;
        }
        VLOG(LS_INFO, "%s", line.c_str());
        return GO_ON;
    }
    case 47:
        // The unit announced the end of the slice itself, so the silence check must not trigger
        // for it again.
        m_sliceDataPending = 0;
        VLOG(LS_TRACE, "Slice finished, case zyrex2_packet_start_calibrating");
        sliceEndCalibration('C');
        return GO_ON;
    case 48:
        if (len >= 7) {
            m_DAP = f32(d);
            m_exposure.dap = m_DAP;
            VLOG(LS_INFO, "DAP %f", m_DAP);
        }
        return GO_ON;
    case 49:
        if (len >= 5) {
            const int v = s16(d);
            // Rounds tenths to whole millimetres with halves away from zero: 14 gives 1, 15 gives
            // 2 and -15 gives -2.
            m_exposure.layerPos = v < 0 ? (v - 5) / 10 : (v + 5) / 10;
            m_layermmValue = m_exposure.layerPos;
            VLOG(LS_INFO, "Layer position 1/10mm: %d => rounded: %d.", v, m_exposure.layerPos);
        }
        return GO_ON;
    case 53:
        if (len >= 4) {
            // The payload's length decides the width; both forms are signed. Any value but 0 turns
            // on the autofocus in sliceEndCalibration() and its zoom steps in previewZoom().
            m_autofocus = n >= 2 ? s16(d) : static_cast<int8_t>(d[0]);
            VLOG(LS_INFO, "Autofokus %d", m_autofocus);
        }
        return GO_ON;
    case 54:
        if (len >= 11) {
            // A packet can carry two pairs of counts and dose; a ceph device uses the second one
            // when the payload is long enough to hold it.
            const uint8_t* pair = d + (m_cephDevice && n >= 16 ? 8 : 0);
            const double counts = static_cast<double>(u32(pair));
            const double dose = f32(pair + 4);
            const double b = m_binning;
            // Scaled by the pixel area, with factor 1 at binning 3 or 4 depending on the sensor.
            // 8000 counts at dose 4 with binning 2 give 2000 * 0.25 = 500 on the older sensors. A
            // dose of zero gives 0 instead of a division by zero.
            m_sensitivity = dose != 0 ? counts / dose * (isZyrex4() ? b * b / 9.0 : b * b * 0.0625) : 0.0;
            VLOG(LS_INFO, "Sensitivity %f counts/uGy", m_sensitivity);
        }
        return GO_ON;
    case 57:
        if (len >= 4) {
            m_ccdType = d[0];
            VLOG(LS_INFO, "Zyrex ccd type %d", m_ccdType);
        }
        return GO_ON;
    case 58:
        if (len >= 5) {
            m_eqExposure = static_cast<int>(u16(d));
            VLOG(LS_INFO, "is EQ exp: %d", m_eqExposure);
        }
        return GO_ON;
    case 77: {
        const int v = s16(d);
        switch (v) {
        // Only these values are taken; with another one the previous orientation stays.
        case 0: case 1: case 2: case 3: case 32: case 33: case 48: case 50: case 51: m_CephOrientation = v; break;
        default: VLOG(LS_WARN, "Unexpected orientation value: %d.", v); break;
        }
        VLOG(LS_INFO, "ceph orientation: %d.", m_CephOrientation);
        return GO_ON;
    }
    case 89:
        m_unitId = u32(d);
        VLOG(LS_INFO, "Orvex UID: %04X.", m_unitId);
        return GO_ON;
    default:
        // The payload has already been read, so an unknown type is passed over without losing
        // step.
        VLOG(LS_TRACE, "unknown packet:%d size:%d", type, len);
        return GO_ON;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Image data

bool CVhOrvexZyrex2eth::columnGeometryOk() const
{
    // Multiplied in 64 bits so that an overflow cannot look like a match. decodeBurst() divides by
    // these values and writes a whole column with them, so it relies on each condition here.
    const long long nc = static_cast<long long>(m_ccd_total_pixels) * m_no_ccds;
    return m_binning >= 1 && m_ccd_total_pixels >= 2 && m_no_ccds >= 1 && nc == m_raw_height &&
           nc <= static_cast<long long>(m_columnBuffer.size()) && m_raw_width >= 1 && m_pRawImage != nullptr;
}

short CVhOrvexZyrex2eth::decodeBurst(const uint8_t* data, int pixels)
{
    if (isZyrex4()) {
        unsigned short words[MAX_PACKET / 2 + 1];
        // The packet's words are put into host order in a local array, and the count is limited to
        // what that array holds.
        pixels = std::min(pixels, static_cast<int>(sizeof words / sizeof words[0]));
        for (int i = 0; i < pixels; ++i)
            words[i] = static_cast<unsigned short>(u16(data + 2 * i));
        int k = 0;
        while (k < pixels) {
            int consumed = 0;
            const int r = m_imgStream.pushPixels(words + k, pixels - k, consumed);
            // A decoder that takes nothing would keep this loop running forever, so the rest of
            // the packet then counts as consumed.
            if (consumed <= 0)
                consumed = pixels - k;
            k += consumed;
            m_bytesReceived += 2 * consumed;
            // A positive result means that a column is complete, and its index is one less than
            // the result.
            if (r > 0 && m_imgStream.sensorRow()) {
                if (m_imgStream.sensorLen() != m_raw_height)
                    VLOG(LS_WARN, "hRaw != sensorLen: %d, %d.", m_raw_height, m_imgStream.sensorLen());
                // A decoder column shorter than the image would be read past its end.
                if (m_imgStream.sensorLen() >= m_raw_height && m_pRawImage) {
                    int p = 0;
                    push_column_to_image(m_imgStream.sensorRow(), r - 1, &p);
                    m_progress = static_cast<short>(p);
                }
            }
        }
        return -1;
    }
    if (!columnGeometryOk()) {
        VLOG(LS_ERR, "Image data does not fit the column buffer: binning %d, %d CCDs of %d, height %d.", m_binning,
             m_no_ccds, m_ccd_total_pixels, m_raw_height);
        // The unit is asked to stop; if that fails the link is closed, as data that cannot be
        // placed would go on arriving. Setting m_streamStopSent below keeps a pass from sending
        // another stop.
        if (!m_link.StopStreaming()) {
            m_link.Close(false);
        }
        m_link.NotStreaming();
        m_streamStopSent = true;
        m_lastStatus = VEXIL_TRANSFER_ERROR;
        return VEXIL_TRANSFER_ERROR;
    }
    const int N = m_ccd_total_pixels;
    const int C = m_no_ccds;
    const int NC = N * C;
    // The column under construction lives in a member because it may be spread over several
    // packets.
    unsigned short* column = reinterpret_cast<unsigned short*>(m_columnBuffer.data());
    const std::size_t streamSize =
        m_streamImage.isEmpty() ? 0 : static_cast<std::size_t>(m_streamImage.w()) * m_streamImage.h();
    // An optional second copy of the pixels in order of arrival; streamSize limits the writes to
    // it.
    unsigned short* stream = m_streamImage.isEmpty() ? nullptr : m_streamImage.origin();
    // Pixel i of the capture goes to element j / C + (j mod C) * N with j = i mod NC: the two parts
    // are stepped along instead of divided per pixel.
    int i = m_bytesReceived / 2;
    // The place in the column follows from the bytes counted so far. With four CCDs of 1000
    // pixels, pixel 4006 has j = 6, a = 1 and c = 2, and goes to element 1 + 2 * 1000 = 2001.
    int j = i % NC;
    int a = j / C, c = j % C;
    for (int k = 0; k < pixels; ++k) {
        // The fast path needs to start at a whole group and does not fill the arrival-order copy,
        // so it is left out when that copy is kept. It moves a and j itself; i is derived again
        // from the byte count.
        if (c == 0 && !stream) {
            k += olderGroups(data + 2 * k, pixels - k, column, a, j);
            i = m_bytesReceived / 2;
            if (k >= pixels)
                break;
        }
        const unsigned short v = static_cast<unsigned short>((data[2 * k] << 8) | data[2 * k + 1]);
        column[a + c * N] = v;
        if (stream && static_cast<std::size_t>(i) < streamSize)
            stream[i] = v;
        m_bytesReceived += 2;
        if (++c == C) {
            c = 0;
            ++a;
        }
        if (++j == NC) {
            push_column_to_image(column, i / NC, nullptr);
            // Counts columns from the start of the useful area: width 1000, m_xEnd 950, m_xStart
            // 20, no offset and counter 176 give 176 - 50 - 20 - 5 = 101. The result is held
            // between 0 and the largest short.
            const long long q = m_col_counter - (m_raw_width - m_xEnd) - m_cephOffsetX - m_xStart - 5;
            m_progress = static_cast<short>(q < 0 ? 0 : std::min<long long>(q, SHRT_MAX));
            // Sent at the first column of the useful area; the flag prevents a repeat if the
            // counter yields 1 again.
            if (q == 1 && (m_previewMode & 2) && !m_liveWindowSent) {
                const uint8_t window[11] = {11, 2, 0, 0, 0, 36, 1, 64, 0, 171, 154};
                sendMessage(window, sizeof window);
                m_liveWindowSent = true;
            }
            // sendLivePreview() compares this count with what it has sent to see how far it may
            // go.
            ++m_previewColumnsIn;
            // A second read-out takes the next column under the same index.
            i = m_bytesReceived / 2;
            j = i % NC;
            a = j / C;
            c = j % C;
            continue;
        }
        ++i;
    }
    return -1;
}

int CVhOrvexZyrex2eth::olderGroups(const uint8_t* data, int pixels, unsigned short* column, int& a, int& j)
{
    const int C = m_no_ccds;
    const int N = m_ccd_total_pixels;
    const int NC = N * C;
    // Whole groups of one pixel per CCD that do not end the column: no per-pixel steps.
    const int groups = std::min(pixels / C, (NC - 1 - j) / C);
    // The last group of a column is always left to the caller, which pushes the finished column.
    // With four CCDs of 1000 pixels and j = 0, at most 3999 / 4 = 999 groups are taken here.
    if (groups <= 0)
        return 0;
    int g = 0;
#if defined(__SSE2__)
    if (C == 4) {
        // Eight groups a step: the words swapped to host order, then the four CCDs' values taken
        // apart by three rounds of interleaving.
        const auto load = [](const uint8_t* p) {
            // An unaligned load, since packet data can start at any address. The two shifts swap
            // the bytes of each word, turning 0x3412 into 0x1234.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        };
        // Eight groups of four 16-bit values are 64 bytes, exactly the four registers loaded here.
        for (; g + 8 <= groups; g += 8, a += 8, data += 64) {
            const __m128i w0 = load(data), w1 = load(data + 16), w2 = load(data + 32), w3 = load(data + 48);
            // With the words numbered 0 to 31, t0 starts 0, 8, 1, 9 and u0 holds 0, 4, 8, 12, 1,
            // 5, 9, 13. The last round joins u0 and u2 into 0, 4, 8 up to 28, the values of the
            // first CCD.
            const __m128i t0 = _mm_unpacklo_epi16(w0, w1), t1 = _mm_unpackhi_epi16(w0, w1);
            const __m128i t2 = _mm_unpacklo_epi16(w2, w3), t3 = _mm_unpackhi_epi16(w2, w3);
            const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
            const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
            const __m128i ccd[4] = {_mm_unpacklo_epi64(u0, u2), _mm_unpackhi_epi64(u0, u2), _mm_unpacklo_epi64(u1, u3),
                                    _mm_unpackhi_epi64(u1, u3)};
            for (int c = 0; c < 4; ++c)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(column + a + c * N), ccd[c]);
        }
    }
#endif
    // Takes the groups left over from the steps of eight, or all of them with another CCD count or
    // without SSE2.
    for (; g < groups; ++g, ++a, data += 2 * C)
        for (int c = 0; c < C; ++c)
            column[a + c * N] = static_cast<unsigned short>((data[2 * c] << 8) | data[2 * c + 1]);
    // Position and byte count move together, because the caller works out its pixel index from
    // m_bytesReceived.
    j += groups * C;
    m_bytesReceived += 2 * groups * C;
    return groups * C;
}

// ---------------------------------------------------------------------------------------------------------
// Slice-end calibration

int CVhOrvexZyrex2eth::PartialCalibrate(int from, int to)
{
    // The result reports the calibration mode, not the outcome of the base class call: 0 in mode
    // 1, otherwise the mode itself.
    CVhZyrex2::PartialCalibrate(from, to, 0);
    return m_bCalibrationOn == 1 ? 0 : m_bCalibrationOn;
}

void CVhOrvexZyrex2eth::sliceEndCalibration(char trigger)
{
    // The trigger is 'V' for a preview request, 'C' for the unit's calibration packet, 'T' for
    // silence and 'E' for a finished exposure. Several can arrive for one slice, so the number of
    // calibrations done, n, is checked against the slices recorded, S.
    const int P = m_program;
    const unsigned n = m_partialCalibrations;
    const unsigned S = static_cast<unsigned>(slices_x.size());
    const ModeEntry* mode = selectedMode();
    const int calW = mode ? mode->nCalWidth : 0;
    const int cols = static_cast<int>(m_col_counter);
    const bool z4 = isZyrex4();
    // The same message the pass sends when the link is quiet. Calibration runs inside the pass, so
    // it has to be sent between the long steps here.
    auto K = [this] { m_link.SendData27(); };
    // Copies the raw image to the result image at two bytes per pixel. It is called with the
    // image's write lock held.
    auto copyOut = [this] {
        if (m_pImage && m_pRawImage && m_raw_width > 0 && m_raw_height > 0)
            std::memcpy(m_pImage, m_pRawImage,
                        static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height) * 2);
    };
    // These programs are calibrated as one whole image and only once, by whichever trigger comes
    // first.
    if ((P < 5000 || (P >= 6000 && P <= 6999)) && n == 0) {
        K();
        lockWriteImage();
        if (trigger == 'E')
            VLOG(LS_TRACE, "zyrex2_packet_exposure_finished: docalibrate");
        if (trigger == 'T')
            VLOG(LS_TRACE, "Going to calibrate.");
        try {
            calibrate();
        } catch (...) {
            // The lock is released before the exception travels on; otherwise it would stay held.
            unlockWriteImage();
            throw;
        }
        unlockWriteImage();
        // The autofocus draws into the raw image and sends its layer: after the image lock.
        if (trigger == 'V' && m_autofocus) {
            // The layer goes out as two bytes, high byte first: 3 is sent as 0, 3 and -2 as 0xFF,
            // 0xFE.
            const int layer = autofocusLayer();
            const uint8_t msg[4] = {4, 9, static_cast<uint8_t>((layer >> 8) & 0xFF), static_cast<uint8_t>(layer & 0xFF)};
            sendMessage(msg, sizeof msg);
        }
        K();
        lockWriteImage();
        copyOut();
        unlockWriteImage();
        K();
        m_partialCalibrations = n + 1;
        return;
    }
    // A preview request calibrates slices only on the older sensors and with fewer than five
    // slices. If n has reached S, each recorded slice is already done.
    const bool vAllowed = trigger != 'V' || (!z4 && S < 5);
    if (!vAllowed || n >= S)
        return;
    if (P == 5300) {
        if (trigger == 'E' && S >= 5 && n == 4)
            return;
        K();
        lockWriteImage();
        // The image fills from the right edge, so the new part lies between the current front and
        // the previous one. With width 3000, 800 columns start it at 2200; at 1600 columns the
        // next part runs from 1400 to 2200.
        PartialCalibrate(calW - cols, m_lastPartialColumn);
        unlockWriteImage();
        K();
        lockWriteImage();
        copyOut();
        unlockWriteImage();
        K();
        // As n is below S here, the count becomes S in either case: one run covers all slices
        // recorded so far.
        m_partialCalibrations = (trigger == 'E' || trigger == 'V') ? S : std::max(n + 1, S);
        m_lastPartialColumn = calW - cols;
        // Reordering waits until as many slices are recorded as packet 8 announced.
        if (S == m_sliceOrder.size()) {
            reorder_slices();
            m_slicesReordered = 1;
        }
        return;
    }
    if (P >= 5000 && P <= 5999) {
        // The other 5000 programs are not calibrated here: the link is kept active, the trigger
        // may be logged, and the count stays as it is.
        if (trigger == 'E' && ((S >= 5 && n == 4) || (P >= 5400 && P <= 5799 && S >= 4 && n == 3)))
            return;
        K();
        if (trigger == 'E')
            VLOG(LS_TRACE, "zyrex2_packet_exposure_finished: not calib");
        if (trigger == 'T')
            VLOG(LS_TRACE, "No PartialCalibrate() (from %d, to %d)", calW - cols, m_lastPartialColumn);
        K();
        K();
        return;
    }
    if (P >= 7000 && P <= 9999) {
        K();
        lockWriteImage();
        if (trigger == 'E')
            VLOG(LS_TRACE, "zyrex2_packet_exposure_finished: do partial calib");
        if (trigger == 'T')
            VLOG(LS_TRACE, "Going to PartialCalibrate().");
        // Works inward from the right edge as for program 5300, but the slices are not reordered
        // afterwards.
        PartialCalibrate(calW - cols, m_lastPartialColumn);
        unlockWriteImage();
        K();
        lockWriteImage();
        copyOut();
        unlockWriteImage();
        K();
        m_partialCalibrations = std::max(n + 1, S);
        m_lastPartialColumn = calW - cols;
    }
}

// Returns the layer in millimetres, or 0 when there is no usable image or the search fails, so the
// caller always has a value to send.
int CVhOrvexZyrex2eth::autofocusLayer()
{
    const int cols = static_cast<int>(m_col_counter);
    const ModeEntry* mode = selectedMode();
    const int rows = mode ? mode->nCalHeight : 0;
    const int W = m_raw_width;
    if (cols <= 0 || rows <= 0 || !m_pRawImage || rows > m_raw_height || cols > W)
        return 0;
    int layer = 0;
    try {
        std::vector<unsigned short> img(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
        // The columns received are the rightmost ones: with W = 3000 and cols = 800, x = 0 reads
        // column 2200. Values are capped at 4095 to fit the 12-bit inversion that follows.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                img[static_cast<std::size_t>(y) * cols + x] = std::min<unsigned short>(
                    m_pRawImage[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(W - cols + x)], 4095);
        IpInvert12(img.data(), SIZE{cols, rows}, POINT{0, 0}, SIZE{cols, rows});
        saveTempImageDebug("AFBefore", cols, rows, img.data());
        Autofocus af;
        layer = af.defineLayer(img.data(), cols, rows, isZyrex4());
        // The search ran on the inverted copy; the drawing goes into the raw image itself, which
        // the caller then copies to the result.
        af.drawLayer(m_pRawImage, W, rows, cols);
        char tag[32];
        std::snprintf(tag, sizeof tag, "AFAfter_%d", layer);
        saveTempImageDebug(tag, W, rows, m_pRawImage);
        VLOG(LS_INFO, "AF: layer = %dmm", layer);
    } catch (...) {
        VLOG(LS_ERR, "Autofocus ERROR -> layer = 0mm");
        // The drawing is still tried with a fresh object, and a second failure is swallowed so
        // that the layer of 0 is returned regardless.
        try {
            Autofocus af;
            af.drawLayer(m_pRawImage, W, rows, cols);
        } catch (...) {
        }
        layer = 0;
    }
    return layer;
}

// ---------------------------------------------------------------------------------------------------------
// Previews

int CVhOrvexZyrex2eth::previewZoom(int given) const
{
    if (given != 0)
        return given;
    const ModeEntry* mode = selectedMode();
    if (!mode)
        return 1;
    const int w = m_bCalibrationOn ? mode->nCalWidth : mode->nRawWidth;
    const int h = m_bCalibrationOn ? mode->nCalHeight : mode->nRawHeight;
    const long long c = m_col_counter;
    // With autofocus the zoom follows the columns received so far, so a wider image is reduced
    // more.
    if (m_autofocus) {
        if (isZyrex4())
            return c <= 399 ? 5 : c <= 549 ? 7 : 14;
        return c <= 449 ? 5 : c <= 599 ? 7 : 10;
    }
    // The larger ratio wins: an image five previews wide and three high gets zoom 5. An image
    // smaller than the preview gets 1, never 0.
    return std::max(1, std::max(w / PREVIEW_W, h / PREVIEW_H));
}

bool CVhOrvexZyrex2eth::sendPreviewImage(short xOffset, short yOffset, int given)
{
    const ModeEntry* mode = selectedMode();
    if (!mode)
        return false;
    const int w = m_bCalibrationOn ? mode->nCalWidth : mode->nRawWidth;
    const int h = m_bCalibrationOn ? mode->nCalHeight : mode->nRawHeight;
    const int z = previewZoom(given);
    // The unit is told the zoom only when it was chosen here; otherwise the unit named it itself.
    if (given == 0) {
        const uint8_t msg[3] = {3, 8, static_cast<uint8_t>(z)};
        sendMessage(msg, sizeof msg);
    }
    // The first byte of these messages equals their length in bytes, so it has to change along
    // with the array.
    const uint8_t window[11] = {11, 2, 0, 0, 0, 36, 1, 64, 0, 171, 0};
    const uint8_t window2[10] = {10, 4, 0, 0, 0, 36, 1, 64, 0, 171};
    sendMessage(window, sizeof window);
    sendMessage(window2, sizeof window2);
    std::vector<uint8_t> preview(PREVIEW_BUFFER, 0);
    // Centres the preview on the image, then shifts it. Offsets are in preview pixels: 10 at zoom
    // 5 moves the window by 50 image pixels. The start is negative when the preview covers more
    // than the image.
    const int x0 = (w - PREVIEW_W * z) / 2 + z * xOffset;
    const int y0 = (h - PREVIEW_H * z) / 2 + z * yOffset;
    GetImagePrev(preview.data(), 8, static_cast<short>(z), static_cast<short>(x0), static_cast<short>(y0), PREVIEW_W,
                 PREVIEW_H, false);
    std::vector<uint8_t> packed;
    const vhdev::DeflateResult rc = vhdev::compressPreview(preview.data(), PREVIEW_W * PREVIEW_H, PREVIEW_BUFFER,
                                                           packed, vhdev::seam::failDeflateInit());
    if (rc.init != Z_OK) {
        VLOG(LS_ERR, "deflateInit failed: %d, no preview sent.", rc.init);
        return false;
    }
    VLOG(LS_INFO, "**** deflate(): %d.", rc.deflate);
    VLOG(LS_INFO, "**** deflateEnd(): %d.", rc.end);
    const std::size_t size = packed.size();
    return sendPreviewChunks(packed.data(), size);
}

bool CVhOrvexZyrex2eth::sendPreviewChunks(const uint8_t* data, std::size_t size)
{
    bool ok = true;
    // A failed batch is remembered but does not stop the others, because the send stands before
    // the && and is always carried out. The end message follows in each case.
    for (const std::string& batch : vhdev::previewChunkBatches(data, size))
        ok = m_link.SendData(batch.data(), static_cast<unsigned>(batch.size())) && ok;
    const uint8_t end[2] = {2, 6};
    return sendMessage(end, sizeof end) && ok;
}

// Sends one reduced column for every z columns received, until it has caught up or new data
// arrives.
void CVhOrvexZyrex2eth::sendLivePreview()
{
    const ModeEntry* mode = selectedMode();
    if (!mode)
        return;
    const int h = m_bCalibrationOn ? mode->nCalHeight : mode->nRawHeight;
    const int z = h / PREVIEW_H;
    // A zoom below 1 is refused before it is used as a divisor. With z = 4 and 18 columns in, four
    // preview columns are due.
    if (z < 1 || m_previewColumnsSent >= m_previewColumnsIn / z)
        return;
    // The first columns are counted but not sent: with z = 4, s0 is 4 and sending starts at count
    // 5.
    const int s0 = 16 / z;
    uint8_t msg[6 + PREVIEW_H];
    for (;;) {
        if (s0 < m_previewColumnsSent) {
            // The position moves from right to left: first 20, width 200 and s0 = 4 give 219 at
            // count 5, then 218, and it never goes below 20.
            const int p = std::max(m_previewFirst, m_previewFirst + m_previewWidth + s0 - m_previewColumnsSent);
            msg[0] = 177;
            msg[1] = 1;
            msg[2] = static_cast<uint8_t>((p >> 8) & 0xFF);
            msg[3] = static_cast<uint8_t>(p & 0xFF);
            msg[4] = 0;
            msg[5] = 36;
            // Reads the last image column of the preceding step: z = 4 and count 5 take column 19,
            // which has arrived because at least 24 are in.
            GetImagePrev(msg + 6, 8, static_cast<short>(z), static_cast<short>(z * m_previewColumnsSent - 1), 0, 1,
                         PREVIEW_H, true);
            // A column outside this range is skipped but still counted below, so the loop moves
            // on.
            if (p > 0 && p <= 311)
                sendMessage(msg, sizeof msg);
        }
        ++m_previewColumnsSent;
        // Waiting data and a link failure both end the loop; columns still due are sent by a later
        // pass.
        if (m_previewColumnsSent >= m_previewColumnsIn / z || m_link.dataWaitingMs(WAIT_MS) != 0)
            break;
    }
}

} // namespace vexil
