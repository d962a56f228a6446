// The stored-capture paths driven by metadata values: cropping tables, border searches and removal,
// slice reordering, slice markers and gaps, letters and the parameter queries, on a working image of
// a size of its own that the record's sizes need not match.
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns the input into a stream of numbers that, read in a fixed order, size and fill a synthetic
// image, populate an ImageInfo record and supply call arguments. The record and the working image
// are set up first, then the ImageProcess steps run one after another on the same object. Besides
// crashes, the size reported by border removal is checked. Inserting or moving a read shifts every
// number after it, so saved inputs would then exercise something else.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // Builds the number from the high byte down and reads zeros past the end: with only 01 02 left
    // the result is 0x01020000. Short inputs therefore still make a full run.
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | (m_pos < m_size ? m_data[m_pos++] : 0);
        return v;
    }
    // Mostly small values around the image sizes, sometimes any 32-bit value.
    int value()
    {
        const uint32_t v = u32();
        // The low two bits choose the form. For v = 4001 they are 1, so the result is 1000 - 200 =
        // 800, within -200 to 2199; when they are 0, v is used whole, which makes exhausted input
        // give 0.
        return (v & 3) ? static_cast<int>((v >> 2) % 2400) - 200 : static_cast<int>(v);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

const int kPrograms[] = {0, 10, 30, 61, 110, 1000, 2000, 4000, 5000, 5100, 5400, 5500, 5800, 5900,
                         6311, 7100, 7300, 7400, 8400, 9100, 9300};
const char* const kLetters[] = {"", "L", "R", "A", "P", "LA", "LP", "AL", "PL", "X"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using vexil::ImageInfo;
    using vexil::ImageProcess;
    Input in(data, size);

    // Adding 1 keeps both sides at least 1, so px is never empty, and the limits of 2048 and 64
    // let both fit the short parameters of burnLetter.
    const int w = 1 + static_cast<int>(in.u32() % 2048);
    const int h = 1 + static_cast<int>(in.u32() % 64);
    std::vector<unsigned short> px(static_cast<size_t>(w) * h);
    const uint32_t seed = in.u32();
    // Pixels depend only on index and seed, which gives a varied, repeatable image for four input
    // bytes.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned short>((i * 2654435761u + seed) >> 16);

    ImageProcess ip;
    ip.info = std::make_unique<ImageInfo>();
    ImageInfo& r = *ip.info;
    const uint32_t pick = in.u32();
    // An odd pick takes a listed program, so 5 selects index 2, which is 30; an even one takes a
    // free value.
    r.program = (pick & 1) ? kPrograms[(pick >> 1) % (sizeof kPrograms / sizeof kPrograms[0])] : in.value();
    r.device = static_cast<int>(in.u32() % 4);
    r.m_binning = static_cast<int>(in.u32() % 6);
    r.m_raw_width = in.value();
    r.raw_width = in.value();
    r.raw_height = in.value();
    r.cal_width = in.value();
    r.cal_height = in.value();
    r.img_size = {in.value(), in.value()};
    r.m_col_counter = in.value();
    r.from = in.value();
    r.to = in.value();
    r.m_FPGAVersion = static_cast<int>(in.u32() % 12);
    r.patient_size = static_cast<int>(in.u32() % 3);
    r.segmentX = in.value();
    r.m_AGCEnabled = static_cast<int>(in.u32() % 2);
    r.m_ceph_dy = in.value();
    r.cephRealOrientation = in.value();
    // The bound is read once, before the loop, giving 0 to 4 entries. The next list draws its own
    // count, so the two lengths can differ.
    for (int i = 0, n = static_cast<int>(in.u32() % 5); i < n; ++i)
        r.slices_x.push_back(in.value());
    for (int i = 0, n = static_cast<int>(in.u32() % 5); i < n; ++i)
        r.dest_slices_index.push_back(in.value());
    for (int i = 0; i < 4; ++i) {
        // The 10 is the number of entries in kLetters and has to change with it.
        r.m_deviceBurnLetter[static_cast<size_t>(i)] = kLetters[in.u32() % 10];
        r.m_deviceBurnLetterX[static_cast<size_t>(i)] = in.value();
        r.m_slice_angle[static_cast<size_t>(i)] = static_cast<int16_t>(in.value());
        r.m_jaw_side[static_cast<size_t>(i)] = in.value() % 3;
    }
    ip.setWorkingImage(px.data(), px.size());

    int from = 0, width = 0;
    ImageProcess::getHorizCropping(in.value(), in.value(), r.program, r.segmentX, in.value() % 3, r.patient_size,
                                   in.value() % 3, r.m_binning, in.u32() & 1, from, width);
    ImageProcess::getHorizCroppingLegacy(0, in.value(), r.program, r.segmentX, 1, 0, 0, r.m_binning, false, from,
                                         width);

    int a = in.value(), b = in.value();
    ip.detectLanvikSegmentsAndFindFirst(&a, &b, r.patient_size);
    ip.find50percentBorders(px.data(), px.size());
    a = in.value();
    b = in.value();
    ip.findStartAndEndOfRatiationX(&a, &b);

    int starts[3], ends[3];
    ip.getSpaces(in.u32() & 1, r.program, in.value(), starts, ends, 0);
    ip.addGrayToSliceSpace(in.u32() & 1, r.program, in.value(), in.value(), 0);
    ip.addLinesToSliceSpaces(in.u32() & 1, r.program, in.value(), in.value(), in.value(), in.value() / 100.0, 0);
    ip.find_slices();
    ip.reorder_slices();

    short ow = 0, oh = 0;
    // Negative sides are tested first because two of them would multiply to a positive area; the
    // long long products avoid int overflow.
    if (ip.remove_borders_from_image(&ow, &oh) == 0) {
        // The reported size never exceeds the output image.
        if (ow < 0 || oh < 0 || static_cast<long long>(ow) * oh > static_cast<long long>(ip.outImage.width) *
                                                                      ip.outImage.height)
            __builtin_trap();
    }

    ImageProcess::burnLetter(px.data(), static_cast<short>(w), static_cast<short>(h), static_cast<short>(in.value()),
                             static_cast<short>(in.value() % 8), static_cast<int>(in.u32() % 12));

    double v = 0;
    for (long id : {102L, 1003L, 1107L, 1219L, 1416L, 50006L})
        ip.getD(id, &v);
    wchar_t text[8];
    // The length runs from 0 to 8, so it covers an empty buffer and never exceeds text.
    ip.getS(110, text, static_cast<int>(in.u32() % 9));
    return 0;
}
