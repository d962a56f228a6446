/*
 * Averages equally sized 16-bit frames into one, rounding down. The list is checked in full before
 * out is touched, so a bad frame leaves out as it was. The frame count then picks the path: one
 * frame is cloned, two go through a flat add-and-shift loop, and three or more are summed row by
 * row.
 */
#include "sensor/quarn/offsetFrame.h"

#include "core/VhException.h"
#include "imgt/formatter.h"
#include "imgt/imageT2.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vexil::sensor::quarn {

using Image = imgt::ImageT2<unsigned short>;

namespace {

// Two frames: (a + b) >> 1 over whole blocks.
void averageTwo(const Image& src1, const Image& src2, Image& tgt)
{
    // Only pixel counts are compared, which is all the flat loop needs; makeOffsetFrame has
    // already matched width and height.
    if (tgt.view().area() != src1.view().area() || src1.view().area() != src2.view().area())
        throw VH_EXCEPTION("Image size mismatch.");
    // The loop steps through n consecutive pixels from origin(). In a view of a larger image the
    // rows are not adjacent, so it would pick up pixels outside the view.
    IMGT_CHECK(tgt.isViewFull() && src1.isViewFull() && src2.isViewFull(), std::runtime_error,
               "View image unsupported");
    const std::size_t n = static_cast<std::size_t>(tgt.view().area());
    const unsigned short* a = src1.origin();
    const unsigned short* b = src2.origin();
    unsigned short* o = tgt.origin();
    // The sum is formed in unsigned, so 65535 + 65535 does not wrap. 101 and 104 give 205 >> 1 =
    // 102.
    for (std::size_t i = 0; i < n; ++i)
        o[i] = static_cast<unsigned short>((static_cast<unsigned>(a[i]) + b[i]) >> 1);
}

// Three or more: a row of sums, then one division per pixel.
void averageMany(const std::vector<const Image*>& frames, Image& out)
{
    const int w = out.w();
    const std::uint64_t count = frames.size();
    // One row of 64-bit sums serves the whole image. Values of 10, 11 and 13 give 34 / 3 = 11.
    std::vector<std::uint64_t> sum(static_cast<std::size_t>(w));
    for (int y = 0; y < out.h(); ++y) {
        std::fill(sum.begin(), sum.end(), 0);
        for (const Image* f : frames) {
            const unsigned short* row = &f->at(0, static_cast<unsigned long>(y));
            for (int x = 0; x < w; ++x)
                sum[static_cast<std::size_t>(x)] += row[x];
        }
        unsigned short* dst = &out.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < w; ++x)
            dst[x] = static_cast<unsigned short>(sum[static_cast<std::size_t>(x)] / count);
    }
}

} // namespace

void makeOffsetFrame(const std::vector<const Image*>& frames, Image& out)
{
    if (frames.empty() || !frames[0])
        throw VH_EXCEPTION("Input vector invalid.");
    const Image& first = *frames[0];
    const imgt::Size size = first.view().dims();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (!frames[i])
            throw VH_EXCEPTION("image[%d] is null.", static_cast<int>(i));
        if (frames[i]->view().dims() != size)
            throw VH_EXCEPTION("image size mismatch: %s != %s.", frames[i]->view().dims().toStr().c_str(),
                               size.toStr().c_str());
    }
    // When the size already fits, the buffer is reused and the two averaging paths leave out's own
    // attributes in place.
    if (out.view().dims() != size) {
        out = Image(size, imgt::InitValue<unsigned short>(0, true));
        first.copyAttributesTo(out);
    }
    if (frames.size() == 1) {
        out = first.clone();
    } else if (frames.size() == 2) {
        averageTwo(first, *frames[1], out);
    } else if (size.area() > 0) {
        averageMany(frames, out);
    }
}

} // namespace vexil::sensor::quarn
