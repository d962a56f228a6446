/*
 * Turns an image whose upper and lower halves overlap by dy rows and are shifted by dx columns
 * into one joined image. The area calculation drops the overlap around the split row, the band
 * calculation picks matching strips at the seam, and the balance step uses those strips to adjust
 * the lower half. Balancing comes before any move, while the halves still lie where the areas say.
 * The joins then list each row as a source and target offset and move the rows within one pixel
 * block. Upper rows must be listed first, because the mover relies on rising offsets.
 */
#include "sensor/z4/cephStitch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/LogFile.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "sensor/z4/geometryArgs.h"

namespace vexil::sensor::z4 {

namespace {

using Image = imgt::ImageT2<unsigned short>;
using imgt::Rect;

bool inside(const Image& img, const Rect& r)
{
    return img.box().contains(r);
}

int lastRow(const Rect& r)
{
    return r.h() < 1 ? r.y() : r.y() + r.h() - 1;
}

int lastCol(const Rect& r)
{
    return r.w() < 1 ? r.x() : r.x() + r.w() - 1;
}

// One row of a join: element offsets of its source and its target in the same block.
struct RowMove {
    std::size_t src;
    std::size_t dst;
};

// Moves rows of len elements inside one block, each read before anything overwrites it. Sources
// and targets both increase row by row, at least len elements apart. A row moving down the block
// may be written once the rows before it are: its target lies above every source still unread
// after it. A row moving up waits until a later downward row has been read, then the waiting rows
// go last first, each onto sources already read.
void moveRows(unsigned short* base, const std::vector<RowMove>& rows, std::size_t len)
{
    const std::size_t bytes = len * sizeof(unsigned short);
    auto move = [&](const RowMove& m) {
        // memmove, because a row's own source and target overlap when it shifts by fewer than len
        // elements.
        if (m.src != m.dst)
            std::memmove(base + m.dst, base + m.src, bytes);
    };
    std::vector<std::size_t> waiting;
    auto flush = [&] {
        while (!waiting.empty()) {
            move(rows[waiting.back()]);
            waiting.pop_back();
        }
    };
    // Example with len 4: rows 0 to 2, 4 to 6 and 20 to 10. The first two wait, the third moves,
    // then 4 goes to 6 and last 0 to 2. Doing 0 to 2 first would overwrite elements 4 and 5 before
    // the second row had read them.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].dst > rows[i].src) {
            waiting.push_back(i);
            continue;
        }
        move(rows[i]);
        flush();
    }
    flush();
}

// Appends rows top to bottom, which gives moveRows the rising offsets it needs as long as the
// upper half is added before the lower.
void addRows(std::vector<RowMove>& rows, const Rect& from, std::size_t srcStride, std::size_t firstDst,
             std::size_t dstStride)
{
    for (int i = 0; i < from.h(); ++i)
        rows.push_back({(static_cast<std::size_t>(from.y()) + static_cast<std::size_t>(i)) * srcStride +
                            static_cast<std::size_t>(from.x()),
                        firstDst + static_cast<std::size_t>(i) * dstStride});
}

} // namespace

int cephCalcAreas(const Image& img, int dx, int dy, int split, Rect& upper, Rect& lower)
{
    const int W = img.w();
    const int H = img.h();
    if (W < dx || H <= dy || H <= split || dx < 0 || dy < 0 || split < 0)
        return -1;
    // An odd dy costs the upper half one row more. With H 2000, split 1000 and dy 5, the upper
    // half keeps rows 0 to 996 and the lower 1002 to 1999, together 1995 rows, which is H - dy.
    const int upperH = split - (dy / 2 + dy % 2);
    const int lowerY = split + dy / 2;
    if (upperH < 0)
        return -2;
    upper = Rect(0, 0, W, upperH);
    lower = Rect(0, lowerY, W, std::max(H - lowerY, 0));
    if (!inside(img, upper))
        return -2;
    // The height was raised to 0 above, so the true difference is tested here: H 2000, split 1990
    // and dy 30 put lowerY at 2005, past the bottom.
    if (H - lowerY < 0 || !inside(img, lower))
        return -3;
    return 0;
}

int cephCalcAreasBB(const Image& img, int dx, int dy, int split, int bandH, const Rect& roi, Rect& upper,
                    Rect& lower, Rect& upperBand, Rect& lowerBand)
{
    if (cephCalcAreas(img, dx, dy, split, upper, lower) != 0)
        return -1;
    bandH &= ~1;
    if (bandH < 2)
        return -2;
    const int w = img.w() - dx;
    // Both bands show the same part of the scene: the lower one starts dy rows and dx columns
    // after the upper one. For areas of 0 to 996 and 1002 onwards with bandH 4, they cover rows
    // 995 to 998 and 1000 to 1003.
    upperBand = Rect(0, lastRow(upper) - bandH / 2 + 1, w, bandH);
    lowerBand = Rect(dx, lower.y() - bandH / 2, w, bandH);
    if (!inside(img, upperBand))
        return -3;
    if (!inside(img, lowerBand))
        return -4;
    // Both bands lose the same number of columns on each side, so column i of one keeps matching
    // column i of the other.
    if (roi.x() > 0) {
        const int d = std::min(roi.x(), upperBand.w());
        upperBand.x(upperBand.x() + d).wDec(d);
        lowerBand.x(lowerBand.x() + d).wDec(d);
    }
    const int over = lastCol(lowerBand) - lastCol(roi);
    if (over > 0) {
        const int d = std::min(over, lowerBand.w());
        upperBand.wDec(std::min(d, upperBand.w()));
        lowerBand.wDec(d);
    }
    if (!inside(img, upperBand))
        return -5;
    if (!inside(img, lowerBand))
        return -6;
    return 0;
}

int cephBrightnessBalance(Image& img, int bin, int dx, int dy, int split, const Rect& roi)
{
    bin = detail::checkedBin(bin);
    Rect upper, lower, ub, lb;
    if (cephCalcAreasBB(img, dx, dy, split, 4, roi, upper, lower, ub, lb) != 0)
        return -1;
    const int n = lb.w();
    if (ub.empty() || lb.empty()) {
        VLOG(LS_NOTE, "Bb-filter skipped, image area not wide enough.");
        return 0;
    }

    // Window means of 11 columns (fewer when the band is narrower) over the band rows, from one
    // pass of column sums per band.
    const std::size_t rl = img.dataRowLength();
    auto columnSums = [&](const Rect& band) {
        std::vector<double> sums(static_cast<std::size_t>(n), 0.0);
        for (int y = band.y(); y < band.y() + band.h(); ++y) {
            const unsigned short* row = img.origin() + static_cast<std::size_t>(y) * rl + band.x();
            for (int i = 0; i < n; ++i)
                sums[static_cast<std::size_t>(i)] += row[i];
        }
        return sums;
    };
    const std::vector<double> colU = columnSums(ub);
    const std::vector<double> colL = columnSums(lb);
    const int ww = std::min(11, n);
    const double count = static_cast<double>(ww) * lb.h();
    std::vector<double> ratio(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The start is held so that the window stays within the band: with n 50, column 3 uses 0
        // to 10, column 20 uses 20 to 30 and column 45 uses 39 to 49. Below 11 columns, every
        // window is the whole band.
        int start = i <= 4 ? 0 : (i >= n - 11 ? n - 11 : i);
        start = std::max(start, 0);
        double su = 0, sl = 0;
        for (int c = start; c < start + ww; ++c) {
            su += colU[static_cast<std::size_t>(c)];
            sl += colL[static_cast<std::size_t>(c)];
        }
        const double avgU = su / count;
        const double avgL = sl / count;
        const double r = avgU > 0.5 && avgL > 0.5 ? avgU / avgL : 0.0;
        ratio[static_cast<std::size_t>(i)] = std::min(r, 2.0);
    }
    // The ratio fades to 1 towards both ends of the band.
    const int ramp = 100 / bin;
    // At bin 2 the ramp is 50 columns, so an outermost ratio of 1.5 becomes 1.01 and the 50th
    // column keeps its own. In a band narrower than two ramps, the middle columns are faded from
    // both sides.
    for (int i = 0; i < ramp && i < n; ++i) {
        const double f = static_cast<double>(i + 1) / ramp;
        double& a = ratio[static_cast<std::size_t>(i)];
        a = (a - 1) * f + 1;
        double& b = ratio[static_cast<std::size_t>(n - 1 - i)];
        b = (b - 1) * f + 1;
    }

    // Each column's gain walks back to 1 over at most rows rows below the seam.
    const int rows = 300 / bin;
    std::vector<double> gain(ratio);
    std::vector<double> step(static_cast<std::size_t>(n));
    std::vector<char> active(static_cast<std::size_t>(n), 1);
    for (int k = 0; k < n; ++k)
        step[static_cast<std::size_t>(k)] = (1.0 - gain[static_cast<std::size_t>(k)]) / rows;
    int left = n;
    for (int y = lower.y(); y < lower.y() + rows && y < img.h() && left > 0; ++y) {
        unsigned short* row = img.origin() + static_cast<std::size_t>(y) * rl + lb.x();
        for (int k = 0; k < n; ++k) {
            const std::size_t ks = static_cast<std::size_t>(k);
            if (!active[ks])
                continue;
            // Adding 0.5 rounds to nearest; the cap stops wrap-around, so 50000 at gain 1.5 gives
            // 65535.
            const double v = row[k] * gain[ks] + 0.5;
            row[k] = v >= 65535.0 ? 65535 : static_cast<unsigned short>(v);
            gain[ks] += step[ks];
            // A column is finished when its gain passes 1 in the direction of its step. A gain of
            // exactly 1 has step 0 and stays active, leaving its pixels unchanged.
            if (step[ks] > 0 ? gain[ks] > 1.0 : gain[ks] < 1.0) {
                active[ks] = 0;
                --left;
            }
        }
    }
    return 0;
}

int cephstitch(Image& img, Rect& expRect, Rect& imgRect, int bin, int dx, int dy, int split, bool showAll)
{
    bin = detail::checkedBin(bin);
    const int W = img.w();
    const int H = img.h();
    const int m = 128 / bin;
    if (imgRect.w() > 2 * m + 1) {
        const Rect roi(imgRect.x() + m, imgRect.y(), imgRect.w() - 2 * m, imgRect.h());
        const int rc = cephBrightnessBalance(img, bin, dx, dy, split, roi);
        if (rc != 0)
            VLOG(LS_ERR, "cephBrightnessBalance() ERR: %d. Filter skipped.", rc);
    } else {
        VLOG(LS_NOTE, "cephBrightnessBalance() image not wide enough (%d). Filter skipped.", imgRect.w());
    }
    if (split < H / 3 || split > (2 * H) / 3)
        return -1;
    if (dx < 0 || dx > 730 / bin)
        return -2;
    if (dy < 0 || dy > 500 / bin)
        return -3;

    // Taken before expRect is clipped and reset, since imgRect is placed by this offset at the
    // end.
    const int offX = imgRect.x() - expRect.x();
    const int offY = imgRect.y() - expRect.y();
    expRect = imgt::intersectionOf(expRect, img.box());
    if (expRect.empty())
        return -4;
    int r = expRect.w();
    int calW = r + dx;
    // Cropping keeps only columns both halves have. With expRect 3000 wide and dx 20, the output
    // is 2980 wide, against 3020 with showAll.
    if (!showAll) {
        if (dx < r) {
            r -= dx;
            calW = r;
        } else {
            VLOG(LS_WARN,
                 "Grabbed image not wide enough to crop left&right => showing all image data.calW: %d, srcW: %d, "
                 "dx: %d.",
                 calW, r, dx);
            showAll = true;
        }
    }
    Rect upper, lower;
    const int rc = cephCalcAreas(img, dx, dy, split, upper, lower);
    if (rc != 0) {
        VLOG(LS_ERR, "cephCalcAreas() err: %d.", rc);
        return -5;
    }
    Rect a = imgt::intersectionOf(expRect, upper);
    Rect b = imgt::intersectionOf(expRect, lower);
    if (a.empty() || b.empty()) {
        VLOG(LS_ERR, "exprect: no intersection with either src part.");
        return -6;
    }
    a.w(r);
    b.w(r);
    // Column c of the upper half matches c + dx of the lower, so the crop skips the lower half's
    // first dx columns; showAll shifts the upper half right instead.
    if (!showAll)
        b.x(b.x() + dx);
    // a.h() + b.h() gives the same number, because expRect reaches into both halves and so spans
    // the dy dropped rows.
    const int outH = expRect.h() - dy;

    // The joined rows are laid out with row length calW in the same block; refused before any
    // pixel moves when the block cannot hold them.
    if (!img.isViewFull())
        throw std::logic_error("cephstitch: the image's view must cover its buffer.");
    // showAll widens the rows, so the result can outgrow the source: 3000 x 2000 with dx 20 and dy
    // 5 needs 3020 x 1995, or 6024900 pixels against 6000000.
    const std::size_t capacity = img.dataCapasity();
    if (static_cast<unsigned long long>(calW) * static_cast<unsigned long long>(outH) > capacity)
        throw std::out_of_range("cephstitch: joined image " + std::to_string(calW) + " x " + std::to_string(outH) +
                                " exceeds the buffer of " + std::to_string(capacity) + " pixels.");
    std::vector<RowMove> rows;
    rows.reserve(static_cast<std::size_t>(a.h() + b.h()));
    const std::size_t srcStride = img.dataRowLength();
    const std::size_t dstStride = static_cast<std::size_t>(calW);
    addRows(rows, a, srcStride, showAll ? static_cast<std::size_t>(dx) : 0, dstStride);
    addRows(rows, b, srcStride, static_cast<std::size_t>(a.h()) * dstStride, dstStride);
    unsigned short* base = img.origin();
    moveRows(base, rows, static_cast<std::size_t>(r));

    // The fills below use the new row length, so it and the view are set only after the rows have
    // moved.
    img.dataRowLength(static_cast<unsigned long>(calW));
    img.resetView(Rect(0, 0, calW, outH));
    if (showAll && dx > 0) {
        img.fill(0, Rect(0, 0, dx, a.h()));
        img.fill(0, Rect(calW - dx, a.h(), dx, b.h()));
    }
    const std::size_t used = static_cast<std::size_t>(calW) * static_cast<std::size_t>(outH);
    const std::size_t old = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    if (used < old)
        std::fill(base + used, base + old, static_cast<unsigned short>(0));

    expRect = Rect(0, 0, calW, outH);
    // An imgRect 50 columns right of expRect ends at x 50, or at 70 with showAll and dx 20,
    // because the upper half moved right.
    imgRect.x(offX + (showAll ? dx : 0)).y(offY);
    imgRect.h(std::max(imgRect.h() - dy, 0));
    if (dx < imgRect.w())
        imgRect.w(imgRect.w() - dx);
    else
        VLOG(LS_NOTE, "imgrect.w(): %d not enough (%d) to be decreased.", imgRect.w(), dx);
    return 0;
}

int cephstitchFull(const Image& src, Image& dst, int bin, int dx, int dy, int split, int* seamRow)
{
    Rect a, b;
    if (cephCalcAreas(src, dx, dy, split, a, b) != 0)
        return -1;
    const int w = src.w() + dx;
    Image out(static_cast<unsigned long>(w), static_cast<unsigned long>(src.h()),
              imgt::InitValue<unsigned short>(0, true));
    src.copyTo(out, imgt::PointT<int>(0, 0));
    dst = out;
    const int rc = cephBrightnessBalance(dst, bin, dx, dy, split, dst.box());
    if (rc != 0) {
        VLOG(LS_ERR, "cephBrightnessBalance() ERR: %d. Filter skipped.", rc);
        return -4;
    }
    std::vector<RowMove> rows;
    const std::size_t stride = static_cast<std::size_t>(w);
    addRows(rows, a, stride, static_cast<std::size_t>(dx), stride);
    addRows(rows, b, stride, static_cast<std::size_t>(a.h()) * stride, stride);
    // With dx above 0, the upper rows shift right and wait in moveRows until the first lower row
    // has been handled.
    moveRows(dst.origin(), rows, static_cast<std::size_t>(src.w()));
    dst.fill(0, Rect(0, 0, w - a.w(), a.h()));
    dst.fill(0, Rect(b.w(), a.h(), w - b.w(), b.h()));
    if (seamRow)
        *seamRow = a.h();
    return 0;
}

} // namespace vexil::sensor::z4
