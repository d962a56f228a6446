// The current unit's line-sensor device: columns into the raw image, slice order, orientation letters,
// the end of a capture and the 8-bit previews for the unit.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/SliceReorder.h"
#include "legacy/vhdev/OrvexPreview.h"
#include "legacy/vhdev/VhOrvexZyrex2eth.h"

namespace vexil {

namespace {

// Orientation letter codes as BurnLetter takes them. NONE means that nothing is burned, and
// Burning tests for it before each call. The order of two letters matters: LA is 7 while AL is 9,
// so the pair can't be swapped freely.
enum Letter { NONE = 0, L = 1, R = 2, P = 3, A = 4, LA = 7, LP = 8, AL = 9, PL = 10 };

// Maps an angle in whole degrees to a letter code. The ranges meet without gaps from -90 to 90,
// with single letters at -90, 0 and 90 and two-letter codes between: 30 gives LA, 46 gives AL, -45
// gives LP and -46 gives PL. Anything beyond 90 either way gives NONE, so no letter is burned.
int angleLetter(int a)
{
    if (a == -90)
        return P;
    if (a >= -89 && a <= -46)
        return PL;
    if (a >= -45 && a <= -1)
        return LP;
    if (a == 0)
        return L;
    if (a >= 1 && a <= 45)
        return LA;
    if (a >= 46 && a <= 89)
        return AL;
    if (a == 90)
        return A;
    return NONE;
}

// The second letter of programs 9100 to 9300.
int angleLetter2(int a, int jawSide)
{
    if (a == 0)
        return jawSide != 0 ? A : P;
    if (a >= 1 && a <= 45)
        return PL;
    if (a >= 46 && a <= 89)
        return LP;
    if (a == 90 || a == -90)
        return L;
    if (a >= -45 && a <= -1)
        return AL;
    if (a >= -89 && a <= -46)
        return LA;
    return NONE;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Columns

void CVhOrvexZyrex2eth::push_column_to_image(const unsigned short* column, int index, int* progress)
{
    const int W = m_raw_width;
    const int H = m_raw_height;
    const int x = W - index - 1;
    if (x < 0 || x >= W) {
        VLOG(LS_ERR, "push_column_to_image(): invalid x: %d, maxW:%d.", x, W);
        return;
    }
    if (!m_pRawImage || !column || H < 1)
        return;
    const std::size_t w = static_cast<std::size_t>(W);
    if (isZyrex4()) {
        // The slot is a contiguous column, so it is indexed by row alone. Without a slot the same
        // flipped words go into the image with a stride of w.
        if (unsigned short* v = blockSlot(x, x)) {
            for (int y = 0; y < H; ++y)
                v[y] = column[H - 1 - y];
            ++m_col_counter;
            commitBlockColumn();
            // Its preview copy, and the progress it gives, come when the block is written.
            if (progress)
                *progress = m_progress;
        } else {
            lockWriteImage();
            for (int y = 0; y < H; ++y)
                m_pRawImage[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = column[H - 1 - y];
            ++m_col_counter;
            unlockWriteImage();
            copy_preview_col(x, progress);
        }
        // The first column opens the first slice whatever its status. After that a slice starts
        // where the CALSEQ bit rises: the image fills leftwards, so x + 1 is the column received
        // just before x.
        if (x == W - 1) {
            slices_x.push_back(static_cast<int32_t>(m_col_counter));
        } else {
            const unsigned short now = rawStatus(x);
            const unsigned short before = rawStatus(x + 1);
            if ((now & sensor::z4::STATUS_CALSEQ) && !(before & sensor::z4::STATUS_CALSEQ))
                slices_x.push_back(static_cast<int32_t>(m_col_counter));
        }
        return;
    }
    const int C = m_no_ccds;
    const int N = m_ccd_total_pixels;
    const int Pp = m_ccd_prescan_pixels;
    // Bands outside the image would be read past its end.
    if (C < 1 || N < 2 || static_cast<long long>(C) * N > H)
        return;
    // Writes a column flipped and then corrects bands whose status word has bit 15 set. With C =
    // 2, N = 100 and H = 200, the status of band 0 is in row 98, which is column[101], and that of
    // band 1 is in row 198, which is column[1]. The returned value is the status of the last band.
    auto write = [&](unsigned short* img) {
        for (int y = 0; y < H; ++y)
            img[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = column[H - 1 - y];
        int s = 0;
        for (int i = 0; i < C; ++i) {
            // The cast to a signed 16-bit value turns bit 15 into the sign, so s < 0 is the test
            // for that bit.
            s = static_cast<int16_t>(img[static_cast<std::size_t>((i + 1) * N - 2) * w + static_cast<std::size_t>(x)]);
            if (s < 0)
                for (int j = Pp; j < N - Pp; ++j)
                    img[static_cast<std::size_t>(i * N + j) * w + static_cast<std::size_t>(x)] =
                        column[j + (C - 1 - i) * N];
        }
        return s;
    };
    // The column after one flagged 0x100 is a second read. It goes to the second image, or is
    // dropped if there is none, and returns before the counter, the slice test and
    // m_prevColumnWord, so it adds no width to the capture.
    if (m_secondReadPending) {
        m_secondReadPending = 0;
        if (m_raw_image2)
            write(m_raw_image2);
        return;
    }
    // The electronic offsets are measured on the columns so far: they are in the image first.
    const bool offsetsDue = m_binning > 0 && m_col_counter + 1 == 320 / m_binning;
    unsigned short* v = offsetsDue ? nullptr : blockSlot(x, static_cast<int>(W - (m_col_counter + 1)));
    int last = 0;
    if (v) {
        last = olderColumn(v, column);
    } else {
        // Columns still waiting in the block are written out first, so the image has no hole to
        // the right of the column written directly.
        flushColumns();
        lockWriteImage();
        last = write(m_pRawImage);
        unlockWriteImage();
    }
    if (isZyrexAtLeast0xC() && (last & 0x100)) {
        m_secondReadPending = 1;
        // Takes the size of one column, C * N words of 2 bytes, back out of the byte count,
        // because the second read that follows belongs to the same image column.
        m_bytesReceived -= C * N * 2;
    }
    ++m_col_counter;
    if (v)
        commitBlockColumn();
    if (m_binning > 0 && m_col_counter == 320 / m_binning)
        calc_el_offsets();
    // The counter has already advanced, so this is the same preview column that blockSlot was
    // given above as W - (m_col_counter + 1).
    if (!v)
        copy_preview_col(static_cast<int>(W - m_col_counter), nullptr);
    // A slice starts where bit 14 of the second word falls. A previous word above 0xBFFF had both
    // bits 15 and 14 set: 0xC001 followed by 0x8001 records a start, while 0x4001 followed by
    // 0x0001 does not. The first column is left out because it has no predecessor in this capture.
    if (x < W - 1 && !(column[1] & 0x4000) && m_prevColumnWord > 0xBFFF)
        slices_x.push_back(static_cast<int32_t>(m_col_counter));
    m_prevColumnWord = column[1];
}

// Copies a band of w columns from every row of the raw image into the work buffer, packed with a
// stride of w instead of W. Invalid ranges are logged and leave the buffer untouched. The raw
// image itself is not changed.
bool CVhOrvexZyrex2eth::copy_to_tmp_with_new_size(int xSrc, int xTgt, int w)
{
    const int W = m_raw_width;
    const int H = m_raw_height;
    char msg[128];
    if (xSrc < 0 || xSrc >= W) {
        std::snprintf(msg, sizeof msg, "Invalid xSrc: %d.", xSrc);
        VLOG(LS_ERR, "%s", msg);
        return false;
    }
    if (xTgt < 0 || xTgt >= W) {
        std::snprintf(msg, sizeof msg, "Invalid xTgt: %d.", xTgt);
        VLOG(LS_ERR, "%s", msg);
        return false;
    }
    if (w <= 0 || xTgt + w > W || xSrc + w > W) {
        std::snprintf(msg, sizeof msg, "Invalid w: %d. xSrc:%d, xTgt: %d.", w, xSrc, xTgt);
        VLOG(LS_ERR, "%s", msg);
        return false;
    }
    if (!m_pRawImage || !m_pWorkBuf)
        return false;
    // The bands of all rows follow each other in the resized copy.
    std::size_t to = static_cast<std::size_t>(xTgt);
    for (int y = 0; y < H; ++y) {
        std::memcpy(m_pWorkBuf + to, m_pRawImage + static_cast<std::size_t>(y) * W + xSrc,
                    static_cast<std::size_t>(w) * sizeof(unsigned short));
        to += static_cast<std::size_t>(w);
    }
    return true;
}

// Rearranges the slices of the raw image into m_sliceOrder through a temporary buffer, so a
// failure leaves the image as it was. An empty order means there is nothing to do. It must run
// once per capture, because a second run would shuffle an already ordered image and add another
// end mark; Burning guards this with m_slicesReordered.
void CVhOrvexZyrex2eth::reorder_slices()
{
    VLOG(LS_TRACE, "reorder_slices() begin.");
    if (m_sliceOrder.empty())
        return;
    const ModeEntry* mode = selectedMode();
    if (!mode || !m_pRawImage)
        return;
    const long long w = mode->nRawWidth;
    const long long pixels = w * mode->nRawHeight;
    // The raw buffer is W x H of the selected mode; a smaller view would misplace every row.
    if (w != m_raw_width || pixels > static_cast<long long>(m_raw_width) * m_raw_height || pixels < 1)
        return;
    // The trailing parentheses zero the buffer, so pixels that the reordering doesn't write come
    // out as 0.
    std::unique_ptr<unsigned short[]> out(new (std::nothrow) unsigned short[static_cast<std::size_t>(pixels)]());
    if (!out) {
        VLOG(LS_ERR, "reorder_slices fail, VEXIL_OUT_OF_MEMORY");
        return;
    }
    // Closes the last slice: the entries so far are starts, and the current column count serves as
    // the end. The entry stays in slices_x even if the reordering is refused, so later users of
    // its size see it too.
    slices_x.push_back(static_cast<int32_t>(m_col_counter));
    const slices::ReorderResult rc =
        slices::reorderSlices(m_pRawImage, w, mode->nCalHeight, slices_x, m_sliceOrder, m_AGCEnabled != 0, m_binning,
                              out.get(), pixels);
    if (rc != slices::ReorderResult::Done) {
        VLOG(LS_WARN, "reorder_slices: slice order does not fit the slices, not reordered.");
        return;
    }
    // The lock covers the copy back alone. The reordering works in the private buffer and does not
    // hold up others who take the same lock.
    lockWriteImage();
    std::memcpy(m_pRawImage, out.get(), static_cast<std::size_t>(pixels) * sizeof(unsigned short));
    unlockWriteImage();
}

// ---------------------------------------------------------------------------------------------------------
// Letters

void CVhOrvexZyrex2eth::Burning(int from, int to, int c)
{
    const ModeEntry* mode = selectedMode();
    const int w = m_raw_width;
    const int calW = mode ? mode->nCalWidth : 0;
    const int h = mode ? mode->nCalHeight : 0;
    const int P = m_program;
    VLOG(LS_TRACE, "Letter to: w: %d, h: %d, L/R: %d/%d, side: %d, cols: %d, prog: %d.", w, h, from, to, c,
         static_cast<int>(m_col_counter), P);
    if (!m_bCalibrationOn || !m_pRawImage || w < 1 || h < 1 || h > m_raw_height)
        return;
    // Margins below are given for unbinned pixels and divided by b, so 400 becomes 200 at binning
    // 2. The lower bound of 1 keeps a zero binning from dividing by zero.
    const int b = std::max(1, static_cast<int>(m_binning));
    const bool z4 = isZyrex4();
    const bool older = !z4 && !m_hovlandMode;
    const unsigned maskX = m_segMaskX;
    int l1 = NONE, l2 = NONE, m1 = 0, m2 = 0;
    bool spaces = false;
    const int a0 = m_slice_angle[0];
    const int a1 = m_slice_angle[1];
    switch (P) {
    case 1000:
    case 2000:
    case 3000: {
        int left = 0, right = 0;
        ImageProcess::getSegmPanLetters(m_segMaskX, m_patientSize, left, right);
        l1 = left, l2 = right, m1 = m2 = 400 / b;
        break;
    }
    case 4000:
        // The low five bits of the mask pick the side: 0x1C gives R near from, anything else gives
        // L near to. The margins also depend on the unit, 560 or 880 for the older ones against
        // 400.
        if ((maskX & 0x1F) == 0x1C)
            l2 = R, m2 = (older ? 560 : 400) / b;
        else
            l1 = L, m1 = (older ? 880 : 400) / b;
        break;
    case 5000:
    case 5100:
    case 5200:
    case 5300:
        spaces = true;
        if (z4 && (maskX & 0x1F) == 0x1E)
            l2 = R, m2 = 400 / b;
        else
            l1 = L, m1 = 400 / b;
        break;
    case 5400: l1 = LA, m1 = 400 / b, spaces = true; break;
    case 5500: l1 = LP, m1 = 400 / b, spaces = true; break;
    case 5600: l1 = PL, m1 = 400 / b, spaces = true; break;
    case 5700: l1 = AL, m1 = 400 / b, spaces = true; break;
    case 6111:
    case 6211: l1 = L, m1 = 400 / b; break;
    case 6311:
    case 6511: l1 = P, m1 = 400 / b; break;
    case 6411:
    case 6611: l1 = A, m1 = 400 / b; break;
    case 7100:
    case 7200:
    case 8100:
    case 8200: l1 = angleLetter(a0), m1 = 320 / b, spaces = true; break;
    case 7300:
    case 8300: l1 = angleLetter(a1), m1 = 320 / b, spaces = true; break;
    case 7400: {
        // The cast wraps negative angles to the top of the 16-bit range: -45 becomes 65491. So 0
        // to 44 give LA, 45 to 90 give AL, -45 to -1 give PL, and what lies between 90 and 65491,
        // such as -60, gives LP. These ranges are not those of angleLetter.
        const unsigned u = static_cast<uint16_t>(a0);
        l1 = u <= 44 ? LA : u <= 90 ? AL : u < 65491 ? LP : PL;
        m1 = 320 / b, spaces = true;
        break;
    }
    case 7500: l1 = L, m1 = 320 / b, spaces = true; break;
    case 8400: l1 = m_jaw_side[0] != 0 ? A : P, m1 = 320 / b, spaces = true; break;
    case 9100:
    case 9200:
    case 9300: {
        const int a = P == 9300 ? a1 : a0;
        l1 = angleLetter(a), l2 = angleLetter2(a, m_jaw_side[0]);
        m1 = m2 = 320 / b, spaces = true;
        break;
    }
    default: break;
    }
    const auto& zs = m_expInfo.slices;
    if (P == 110 && z4) {
        int letter = l1;
        switch (m_CephOrientation) {
        case 32: letter = L; break;
        case 33: letter = P; break;
        case 48: letter = R; break;
        case 50: letter = A; break;
        default: break;
        }
        int pos = 0;
        if (zs.empty()) {
            VLOG(LS_ERR, "No slices! Setting first letter1 pos to center of img.");
            pos = -calW / 2;
        } else {
            pos = -calW - 120 / b;
        }
        // Here the image is taken as packed rows of calW, not of the raw width. The product is
        // compared as long long so that calW * h is known to fit the raw buffer before anything is
        // drawn.
        if (letter != NONE && calW > 0 && static_cast<long long>(calW) * h <= static_cast<long long>(w) * m_raw_height) {
            BurnLetter(m_pRawImage, static_cast<short>(calW), static_cast<short>(h), static_cast<short>(pos),
                       static_cast<short>(b), letter);
            VLOG(LS_TRACE, "ceph-letter: %d burned, pos: %d, margin: %d. img w: %d, h: %d.", letter, pos, 120 / b, calW,
                 h);
            Z4_saveDebugImg("img4_final", m_pRawImage, calW, h);
        }
    } else if (P >= 1000) {
        // Positions are a column minus the image width, hence negative. With w = 3000, to = 2799
        // and m1 = 200, the letter belongs at column 2599 and p1 is -401. The second letter is
        // measured the same way, m2 columns in from the left end.
        int p1 = to - w - m1;
        int p2 = from + m2 - w;
        if (z4) {
            if (zs.empty()) {
                p1 = p2 = -w / 2;
                if (l1 != NONE)
                    VLOG(LS_ERR, "No slices! Setting first letter1 pos to center of img.");
                if (l2 != NONE)
                    VLOG(LS_ERR, "No slices! Setting second letter1 pos to center of img.");
            } else {
                // Zyrex4 takes the positions from the slice rectangles instead: the first letter
                // 120 / b before the right edge of the first slice, the second 240 / b after the
                // left edge of the last. Programs 5100 to 5300 measure the second from the left
                // edge of the image.
                p1 = zs.front().rect.x() + zs.front().rect.w() - w - 120 / b;
                p2 = (P >= 5100 && P <= 5300) ? 240 / b - w : 240 / b + zs.back().rect.x() - w;
            }
        }
        if (l1 != NONE) {
            BurnLetter(m_pRawImage, static_cast<short>(w), static_cast<short>(h), static_cast<short>(p1),
                       static_cast<short>(b), l1);
            VLOG(LS_TRACE, "Letter1: %d burned, pos: %d, margin: %d. img w: %d, h: %d.", l1, p1, m1, w, h);
        }
        if (l2 != NONE) {
            BurnLetter(m_pRawImage, static_cast<short>(w), static_cast<short>(h), static_cast<short>(p2),
                       static_cast<short>(b), l2);
            VLOG(LS_TRACE, "Letter2: %d burned, pos: %d, margin: %d. img w: %d, h: %d.", l2, p2, m2, w, h);
        }
    }
    // The letters are burned while the slices are still in capture order, since from and to refer
    // to that order. The flag is set whether or not the reordering succeeded, so it is tried once.
    // The spaces between slices come last, as they depend on the final arrangement.
    if (!z4) {
        if (!m_slicesReordered) {
            reorder_slices();
            m_slicesReordered = 1;
        }
        if (spaces)
            handleSliceSpacesIfConfigured(1, P, static_cast<int>(slices_x.size()), m_transtomography);
    }
}

// ---------------------------------------------------------------------------------------------------------
// End of a capture

short CVhOrvexZyrex2eth::finishGrabbing()
{
    m_finalImageReady.setValue(false);
    m_initBusy = 0;
    if (UseDbImage())
        return VEXIL_OK;
    // Stopping and powering down while the initialisation still runs would overlap with it, so
    // this waits for its end first.
    waitForThread([this] { return m_initDone.load() != 0; });
    if (!m_hovlandMode) {
        StopThreadGrab();
        // A capture the host ends before its image is whole gives no image.
        const short s = m_deviceStatus;
        if (s == VEXIL_GRAB_NOT_READY || s == VEXIL_GRAB_BUSY)
            publish(m_deviceStatus, streamEndResult());
        // The sensor off: a goodbye, on a link that is still alive and out of its stream.
        if (m_link.isOpen() && !m_link.isStreaming()) {
            char cmd[32];
            std::snprintf(cmd, sizeof cmd, "dpwr %d 0\r\n", m_sensorNumber);
            goodbyeCommand(cmd);
        }
    } else {
        sendHovlandCancelExit(m_layerMode == 0);
        // An uncalibrated device ends here, before calibration, letters or the output copy.
        if (m_deviceStatus == VEXIL_DEV_NOT_CALIBRATED) {
            StopThreadGrab();
            stopCapture();
            return VEXIL_DEV_NOT_CALIBRATED;
        }
    }
    if (m_bCalibrationOn != 1 && m_layerMode == 0) {
        StopThreadGrab();
        stopCapture();
    }
    // A stream that failed (link, buffers, unit error) or was cut left a partial image: never reported
    // finished, never handed out.
    const short status = m_deviceStatus;
    if (failedStatus(status)) {
        m_imageRefused = true;
        VLOG(LS_ERR, "Capture ended with %d, no image.", status);
        return status;
    }
    // No columns is not reported as an error, but the image is refused, so a later getImage or
    // saveImage answers VEXIL_NO_IMAGE_DATA.
    if (m_col_counter == 0) {
        m_imageRefused = true;
        return VEXIL_OK;
    }
    if (m_bCalibrationOn == 0)
        dumpEEPROMBadRows();
    // If no partial calibration has run, the whole image is calibrated now. Otherwise the older
    // units with at least two slice marks still need their segmentation applied.
    if (m_partialCalibrations == 0)
        calibrate();
    else if (!isZyrex4() && slices_x.size() >= 2)
        removeSegmentationAndChildMode(static_cast<unsigned short>(m_patientSize), m_segMaskX, m_segMaskY, m_program,
                                       m_hovlandMode, m_exposure.chassisType, m_exposure.sensor3dType);
    if (!m_hovlandMode && !(m_bCalibrationOn == 2 && isZyrex4())) {
        int from = 0, to = 0;
        bool ok = true;
        if (isZyrex4()) {
            from = m_expInfo.rect.x();
            // to is inclusive: x = 100 and a width of 500 give 599. An empty rectangle makes to
            // equal from instead of one less.
            to = m_expInfo.rect.w() > 0 ? from + m_expInfo.rect.w() - 1 : from;
        } else {
            int width = 0;
            const int rc = ImageProcess::getHorizCropping(m_raw_width, static_cast<int>(m_col_counter), m_program,
                                                          m_segMaskX, m_exposure.chassisType, m_patientSize,
                                                          m_jawsize, m_binning, m_hovlandMode > 0, from, width);
            // Almost no columns give a negative range.
            ok = rc == 0 && from >= 0 && width > 0 && from + width <= m_raw_width;
            to = from + width - 1;
            if (!ok)
                VLOG(LS_ERR, "NOT BURNED a letter1, failed to determine from,to.");
        }
        if (ok)
            Burning(from, to, 0);
    }
    {
        // The flag turns true after the copy in the same scope, and the copy holds the image lock,
        // so no column can be written through that lock halfway through it.
        utils::Writeable<bool> ready(m_finalImageReady);
        lockWriteImage();
        if (m_pImage && m_pRawImage)
            std::memcpy(m_pImage, m_pRawImage,
                        static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height) *
                            sizeof(unsigned short));
        unlockWriteImage();
        *ready = true;
    }
    // In autofocus the stream is still to be stopped at this point. The output image has already
    // been copied, yet the result is VEXIL_IMAGE_UNFINISHED, so callers must not take that code to
    // mean that the buffer is empty.
    if (m_autofocus) {
        VLOG(LS_TRACE, "Stopping preview.");
        m_link.SendData("\x02\x03", 2);
        StopThreadGrab();
        stopCapture();
        return VEXIL_IMAGE_UNFINISHED;
    }
    return VEXIL_OK;
}

// Refuses when finishGrabbing rejected the capture, and also when the device status has failed
// before finishGrabbing got that far. Database images skip the test, since they don't depend on
// the device. Otherwise the base class delivers the pixels.
short CVhOrvexZyrex2eth::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    if (!UseDbImage() && (m_imageRefused || failedStatus(m_deviceStatus))) {
        VLOG(LS_ERR, "No image: the capture did not end whole (%d).", static_cast<int>(m_deviceStatus.load()));
        return VEXIL_NO_IMAGE_DATA;
    }
    return CVhZyrex2::getImage(buffer, depth, skip, x, y, width, height);
}

// Applies the same refusal as getImage, so that a partial capture can't reach a file either. On
// refusal *status is set to 0 if the caller passed one.
short CVhOrvexZyrex2eth::saveImage(const char* path, short* status, short format)
{
    if (!UseDbImage() && (m_imageRefused || failedStatus(m_deviceStatus))) {
        if (status)
            *status = 0;
        VLOG(LS_ERR, "No image to save: the capture did not end whole (%d).", static_cast<int>(m_deviceStatus.load()));
        return VEXIL_NO_IMAGE_DATA;
    }
    return CVhZyrex2::saveImage(path, status, format);
}

// ---------------------------------------------------------------------------------------------------------
// Previews

short CVhOrvexZyrex2eth::GetImagePrev(uint8_t* out, short, short zoom, short x0, short y0, short w, short h,
                                      bool live)
{
    const ModeEntry* mode = selectedMode();
    int pw = 0, ph = 0;
    if (mode) {
        pw = m_bCalibrationOn ? mode->nCalWidth : mode->nRawWidth;
        ph = m_bCalibrationOn ? mode->nCalHeight : mode->nRawHeight;
    }
    // The output buffer is W x H: a mode larger than it is not read.
    if (!m_pImage || static_cast<long long>(pw) * ph > static_cast<long long>(m_raw_width) * m_raw_height)
        pw = ph = 0;
    // The grey range is carried from one call to the next: it goes in from the members and is
    // stored back afterwards, even if rendering fails.
    vhdev::LivePreviewRange range{m_previewMin, m_previewMax};
    const bool ok = vhdev::renderPreview(m_pImage, pw, ph, out, zoom, x0, y0, w, h, live,
                                         vhdev::previewGammaSetting(), range);
    m_previewMin = range.min;
    m_previewMax = range.max;
    if (!ok) {
        VLOG(LS_FATAL, "VEXIL_OUT_OF_MEMORY");
        return VEXIL_OUT_OF_MEMORY;
    }
    return VEXIL_OK;
}

} // namespace vexil
