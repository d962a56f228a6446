// Slices of the multi-slice programs: reordering, the raw-row slice markers and the slice gaps.
#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "core/LogFile.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/SliceReorder.h"
#include "legacy/imageprocess/VexilPreProcess.h"

namespace vexil {

namespace {

// Scales a percentage to a grey level where 100 is 4095, rounding down, so 50 gives 2047.
// Percentages above 100 are accepted and give higher levels, held at 65535; negative ones give 0.
unsigned short percentOf4095(int percent)
{
    const long long v = static_cast<long long>(percent) * 4095 / 100;
    return static_cast<unsigned short>(std::min<long long>(std::max<long long>(v, 0), 65535));
}

} // namespace

// Builds the rearranged image in a separate buffer and installs it only after the reordering
// reports Done, so the early returns leave m_image and m_imagePixels as they were. With no info or
// an empty destination order nothing happens.
void ImageProcess::reorder_slices()
{
    if (!info || info->dest_slices_index.empty())
        return;
    ImageInfo& r = *info;
    const long long W = r.raw_width;
    const long long rows = r.cal_height;
    const long long newPixels = static_cast<long long>(r.img_size.cx) * r.img_size.cy;
    // The reordered image replaces the working image: it must not claim more pixels than were read.
    if (W < 1 || rows < 1 || r.img_size.cx < 1 || r.img_size.cy < 1 || !insideWorking(W, rows, 0, W) ||
        newPixels > static_cast<long long>(m_imagePixels)) {
        VLOG(LS_WARN, "reorder_slices: image %d x %d (stride %lld, %lld rows) outside the raw image, not reordered.",
             r.img_size.cx, r.img_size.cy, W, rows);
        return;
    }
    std::unique_ptr<unsigned short[]> out;
    try {
        // The trailing parentheses zero the buffer, so a pixel that no slice is copied to reads as
        // 0 instead of garbage.
        out.reset(new unsigned short[static_cast<std::size_t>(newPixels)]());
    } catch (const std::bad_alloc&) {
        VLOG(LS_ERR, "ImageProcess::reorder_slices fail, VEXIL_OUT_OF_MEMORY");
        return;
    }
    std::vector<int32_t>& sx = r.slices_x;
    // Appended only once the buffer exists, so running out of memory leaves the table as it was.
    // The two failure returns below keep the extra entry.
    sx.push_back(r.m_col_counter); // kept: the host's slice count includes it
    slices::ReorderFault f;
    const slices::ReorderResult rc = slices::reorderSlices(m_image, W, rows, sx, r.dest_slices_index,
                                                           r.m_AGCEnabled != 0, r.m_binning, out.get(), newPixels, &f);
    if (rc == slices::ReorderResult::BadSlice) {
        VLOG(LS_WARN, "reorder_slices: slice %lld at %lld not in the slice table of %zu entries, not reordered.",
             f.slice, f.position, sx.size());
        return;
    }
    if (rc != slices::ReorderResult::Done) {
        VLOG(LS_WARN, "reorder_slices: slice %lld (columns %lld..%lld to %lld) outside the image, not reordered.",
             f.slice, f.from, f.to, f.target);
        return;
    }
    VLOG(LS_TRACE, "reorder_slices end");
    // The move frees any buffer m_ownedImage held before, which m_image may have pointed into, so
    // it has to wait until the source has been read. Pointer and pixel count must then change
    // together, because later bounds checks rely on both.
    m_ownedImage = std::move(out);
    m_image = m_ownedImage.get();
    m_imagePixels = static_cast<std::size_t>(newPixels);
}

// Fills slices_x with up to four marker columns, ordered from right to left. The table then has
// exactly four entries, with 0 in the slots not found; on an early return it keeps its previous
// contents.
void ImageProcess::find_slices()
{
    if (!info)
        return;
    ImageInfo& r = *info;
    const long long W = r.raw_width;
    if (W < 2 || r.raw_height < 2 || !insideWorking(W, r.raw_height - 1, 0, W)) {
        VLOG(LS_WARN, "find_slices: raw image %d x %d outside the image.", r.raw_width, r.raw_height);
        return;
    }
    r.slices_x.assign(4, 0);
    // Markers are read from the last row but one, which is why the check above asks for raw_height
    // - 1 rows.
    const unsigned short* row = m_image + (r.raw_height - 2) * W;
    std::size_t found = 0;
    // A marker is a pixel with both top bits set whose right neighbour has bit 14 clear, so a run
    // of marked pixels counts once, at its right end: 0xC123 followed by 0x8123 matches, 0xC123
    // followed by 0xC200 does not. Starting at W - 2 keeps row[n + 1] inside the row.
    for (long long n = W - 2; n >= 0 && found < 4; --n)
        if ((row[n] & 0xC000) == 0xC000 && !(row[n + 1] & 0x4000))
            r.slices_x[found++] = static_cast<int32_t>(n);
}

// Writes the gap columns for a program before binning and returns how many there are, 0 for a
// program not listed. Both arrays need room for three entries.
int ImageProcess::sliceSpaceTable(bool currentUnit, int program, int slices, int noDose, int* starts, int* ends)
{
    if (!starts || !ends)
        return 0;
    int n = 0;
    const auto add = [&](int start, int end) {
        starts[n] = start;
        ends[n] = end;
        ++n;
    };
    if (currentUnit) {
        switch (program) {
        case 5100: case 5200: case 5300:
            add(1920, 2160);
            if (slices >= 4) {
                add(4080, 4320);
                add(6240, 6480);
            }
            break;
        case 5400: case 5500: case 5600: case 5700:
            add(2560, 2800);
            add(5420, 5620);
            break;
        case 7100: case 8100:
            // Here the gap count follows the slice count: 2 slices give one gap, 3 give two, and 4
            // or more give three.
            if (slices >= 2)
                add(1860, 2100);
            if (slices >= 3)
                add(3980, 4220);
            if (slices >= 4)
                add(6120, 6360);
            break;
        case 7200: case 7400:
            add(1860, 2100);
            add(3980, 4220);
            add(6120, 6360);
            break;
        case 7300: case 8200: case 8300:
            add(1860, 2100);
            add(3980, 4220);
            break;
        case 7500: case 8400:
            if (noDose == 0) {
                add(1860, 2100);
                add(3980, 4220);
            }
            break;
        case 9100: add(1920, 2240); break;
        case 9200: case 9300:
            add(1920, 2240);
            add(4040, 4280);
            add(6180, 6420);
            break;
        default: break;
        }
        return n;
    }
    switch (program) {
    case 10:
        add(1800, 1920);
        if (slices > 1) {
            add(3720, 3840);
            add(5640, 5760);
        }
        break;
    case 30: add(2960, 3152); break;
    case 50: add(3520, 3760); break;
    case 51: case 52:
        if (slices > 1)
            add(3520, 3760);
        break;
    case 60:
        add(1680, 1860);
        add(3420, 3600);
        break;
    case 61:
        if (slices >= 2)
            add(1700, 1820);
        if (slices >= 3)
            add(3460, 3580);
        if (slices >= 4)
            add(5220, 5340);
        break;
    default: break;
    }
    return n;
}

// Converts the table's gaps to columns of the current image. With moving set the caller's program
// is looked up, otherwise the one stored in info.
int ImageProcess::getSpaces(int moving, int program, int slices, int* starts, int* ends, int flag) const
{
    if (!info || !starts || !ends)
        return 0;
    const ImageInfo& r = *info;
    int t0[3] = {};
    int t1[3] = {};
    const int n = sliceSpaceTable(moving != 0, moving != 0 ? program : r.program, slices, flag, t0, t1);
    const int b = binning();
    // The shift is added after the division by the binning, so it counts image columns. With
    // binning 2, raw_width 3300 and m_col_counter 3200, table column 1920 becomes 960 + 100 =
    // 1060.
    const long long shift = moving != 0 ? static_cast<long long>(r.raw_width) - r.m_col_counter : 0;
    const auto column = [&](int v) {
        return static_cast<int>(std::min<long long>(std::max<long long>(v / b + shift, INT_MIN), INT_MAX));
    };
    for (int i = 0; i < n; ++i) {
        starts[i] = column(t0[i]);
        ends[i] = column(t1[i]);
    }
    return n;
}

// Accepts the gaps as a whole or not at all: one gap outside the image gives -1, so the painters
// never stop halfway. A result of 0 means there is nothing to paint.
int ImageProcess::sliceSpaces(int moving, int program, int slices, int flag, int* starts, int* ends) const
{
    const int n = getSpaces(moving, program, slices, starts, ends, flag);
    // A positive n proves that getSpaces found info, so it can be dereferenced here and in the
    // painters after their own test of n.
    const long long W = n > 0 ? info->raw_width : 0;
    for (int i = 0; i < n; ++i)
        if (starts[i] < 0 || ends[i] < starts[i] || ends[i] > W || !insideWorking(W, info->cal_height, 0, W)) {
            VLOG(LS_WARN, "Slice spaces outside the image, not painted.");
            return -1;
        }
    return n;
}

int ImageProcess::addGrayToSliceSpace(int moving, int program, int slices, int bgColor, int flag)
{
    int starts[3] = {};
    int ends[3] = {};
    const int n = sliceSpaces(moving, program, slices, flag, starts, ends);
    if (n <= 0)
        return n;
    const long long W = info->raw_width;
    const unsigned short bg = percentOf4095(bgColor);
    // The end column is exclusive, so ends[i] may equal the row width and that column keeps its
    // value.
    for (long long y = 0; y < info->cal_height; ++y)
        for (int i = 0; i < n; ++i)
            std::fill(m_image + y * W + starts[i], m_image + y * W + ends[i], bg);
    return 0;
}

int ImageProcess::addLinesToSliceSpaces(int moving, int program, int slices, int bgColor, int lineColor,
                                        double spaceMm, int flag)
{
    int starts[3] = {};
    int ends[3] = {};
    const int n = sliceSpaces(moving, program, slices, flag, starts, ends);
    if (n <= 0)
        return n;
    const double periodUm = spaceMm * 1000;
    // Written as a negated range so that NaN is refused too. The lower limit keeps the truncated
    // period from being 0, which would divide by zero below.
    if (!(periodUm >= 1 && periodUm < 2147483647.0)) {
        VLOG(LS_WARN, "Slice space lines not painted: spacing %f mm.", spaceMm);
        return -1;
    }
    const long long W = info->raw_width;
    const long long period = static_cast<long long>(periodUm);
    const long long step = 33LL * binning();
    const unsigned short bg = percentOf4095(bgColor);
    const unsigned short line = percentOf4095(lineColor);
    for (int i = 0; i < n; ++i) {
        // The position restarts for each gap, so the lines fall on the same rows in all of them.
        // With 1 mm spacing and binning 1 the period is 1000 and the step 33; at y = 31 the
        // position goes from 990 to 1023 and a line is drawn, the next one at y = 61.
        long long l = 0;
        for (long long y = 1; y < info->cal_height; ++y) {
            // A line wherever the position crosses a period boundary.
            const unsigned short v = (l + step) / period == l / period ? bg : line;
            std::fill(m_image + y * W + starts[i], m_image + y * W + ends[i], v);
            l += step;
        }
    }
    return 0;
}

// The result has two meanings: modes 1 and 2 return the painter's 0 or -1, while other modes
// return the mode itself. Without info the mode is returned unpainted, even when it is 1 or 2.
int ImageProcess::handleSliceSpacesIfConfigured(int moving, int program, int slices, int flag)
{
    int mode = 0;
    double spaceMm = 0;
    int bgColor = 0;
    int lineColor = 0;
    GetSliceParams(&mode, &spaceMm, &bgColor, &lineColor);
    if (!info)
        return mode;
    if (mode == 1)
        return addGrayToSliceSpace(moving, program, slices, bgColor, flag);
    if (mode == 2)
        return addLinesToSliceSpaces(moving, program, slices, bgColor, lineColor, spaceMm, flag);
    return mode;
}

} // namespace vexil
