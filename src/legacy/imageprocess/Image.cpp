/*
 * Holds greyscale images as 16-bit pixels, row after row without gaps, and implements copying,
 * drawing, statistics, rescaling and TIFF and JPEG files on them. The buffer is either owned or
 * borrowed, as external says, and release() frees it only when owned, so it has to run before
 * external or data is replaced. Operations that change the size build the new block first and then
 * swap it in. Range checks go through window (half-open), contains or validateArea (inclusive
 * corners), and pixelCount is 0 for an image without pixels. The level searches feed calcLut,
 * whose table scaleDataToMax applies to the pixels.
 */
#include "legacy/imageprocess/Image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/LogFile.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "imgt/lut.h"
#include "imgt/rect.h"
#include "platform/glimtra/glimtra.h"

namespace {

using U16 = unsigned short;

// calc_stddev uses the same limit when it is asked to skip saturated pixels.
constexpr int kSaturated = 16300; // calcMax / scaleWindow: pixels from here on count as saturated
// A window with no non-zero pixel below this value reports the seed itself as its minimum.
constexpr int kMinSeed = 20000;   // calcMin / scaleWindow: start of the smallest non-zero search

// Truncates: 12.7 gives 12, so callers that want rounding add 0.5 first.
U16 clamp16(double v)
{
    if (!(v > 0))
        return 0; // NaN too
    return v >= 65535.0 ? 65535 : static_cast<U16>(v);
}

// dst[i] = m - src[i], 0 where src[i] > m.
void invertRow(U16* p, std::size_t n, U16 m)
{
    std::size_t i = 0;
#ifdef __SSE2__
    // The cast keeps the bit pattern, and the saturating subtraction treats it as unsigned,
    // stopping at 0 just as the scalar loop does.
    const __m128i vm = _mm_set1_epi16(static_cast<short>(m));
    for (; i + 16 <= n; i += 16) {
        __m128i* a = reinterpret_cast<__m128i*>(p + i);
        __m128i* b = reinterpret_cast<__m128i*>(p + i + 8);
        _mm_storeu_si128(a, _mm_subs_epu16(vm, _mm_loadu_si128(a)));
        _mm_storeu_si128(b, _mm_subs_epu16(vm, _mm_loadu_si128(b)));
    }
#endif
    // Takes the last pixels that do not fill a block of 16, or the whole row when SSE2 is not
    // available.
    for (; i < n; ++i)
        p[i] = p[i] > m ? 0 : static_cast<U16>(m - p[i]);
}

// Maps lo..hi linearly to 0..outMax. Returns -1 for an empty range, -2 for a reversed one and -3
// when there are no values or no pixels; the image is untouched then.
template <typename F>
int fillScaled(Image& img, const F* values, double lo, double hi, double outMax, double offset)
{
    if (lo == hi)
        return -1;
    if (lo > hi)
        return -2;
    const std::size_t n = img.data && img.width > 0 && img.height > 0
                              ? static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height)
                              : 0;
    if (!values || n == 0)
        return -3;
    if (outMax < 0)
        outMax = 65535;
    // With lo 100, hi 300, outMax 4095 and no offset the scale is 20.475, and a value of 200 gives
    // 2047.5, rounded to 2048.
    const double scale = outMax / std::fabs(hi - lo);
    // An offset that would push the top beyond 16 bits is dropped.
    const double off = outMax + offset >= 65535 ? 0.0 : offset;
    // A NaN passes neither comparison and reaches clamp16, which makes it 0.
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (v < lo)
            img.data[i] = 0;
        else if (v > hi)
            img.data[i] = clamp16(outMax);
        else
            img.data[i] = clamp16(std::trunc((v - lo) * scale + off + 0.5));
    }
    return 0;
}

} // namespace

// ---- Construction and buffer management

Image::Image()
{
    init();
}

Image::Image(int bits)
{
    init();
    applyBits(bits);
}

// With ext false the object takes the pixels over and frees them with delete[], so they have to
// come from new[]. With ext true they stay the caller's and must outlive their use here.
Image::Image(unsigned short* pixels, int w, int h, bool ext, int bits)
{
    init();
    data = pixels;
    width = w;
    height = h;
    external = ext;
    applyBits(bits);
}

// A value outside 0..65535 leaves the pixels uninitialised. The depth is set after init, which
// resets it to 12 significant bits.
Image::Image(int w, int h, int value)
{
    init();
    init(w, h, -1);
    bitCount = 16;
    significantBits = 16;
    if (data && value >= 0 && value <= 65535)
        std::fill(data, data + pixelCount(), static_cast<U16>(value));
}

Image::Image(const Image& other)
{
    // The assignment below frees and reads the current buffer, so data and the size must hold
    // defined values first.
    init();
    *this = other;
}

Image& Image::operator=(const Image& other)
{
    if (this == &other)
        return *this;
    // A source without pixels still passes on its width and height, as after a header-only JPEG
    // load.
    if (other.pixelCount() == 0) {
        release();
        external = false;
        width = other.width;
        height = other.height;
    } else {
        // When the allocation fails the target keeps its old pixels, size and depth.
        if (!resize(other.width, other.height))
            return *this;
        std::memcpy(data, other.data, pixelCount() * sizeof(U16));
    }
    bitCount = other.bitCount;
    significantBits = other.significantBits;
    return *this;
}

Image::~Image()
{
    release();
    width = 0;
    height = 0;
}

// Sets data to null without freeing it, so a buffer in use has to be released before the call.
void Image::init()
{
    external = false;
    width = 0;
    height = 0;
    bitCount = 16;
    data = nullptr;
    significantBits = 12;
}

// Drops the old pixels and allocates new ones; a negative value leaves them uninitialised. On -1
// (negative size) or -3 (no memory) the image is empty. A size of zero succeeds without a buffer.
int Image::init(int w, int h, short value)
{
    release();
    init();
    if (w < 0 || h < 0)
        return -1;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (n > 0) {
        try {
            data = new U16[n];
        } catch (const std::bad_alloc&) {
            return -3;
        }
        if (value >= 0)
            std::fill(data, data + n, static_cast<U16>(value));
    }
    width = w;
    height = h;
    return 0;
}

// Replaces the buffer but leaves the bit depth alone, unlike init with a fill value, which resets
// it.
void Image::init(int w, int h, unsigned short* pixels, bool ext)
{
    release();
    data = pixels;
    width = w;
    height = h;
    external = ext;
}

void Image::freedata()
{
    release();
    width = 0;
    height = 0;
}

// Keeps the overlapping top left part; pixels beyond it are uninitialised. The result is an owned
// buffer, even if the old one was borrowed. On failure the image is unchanged.
bool Image::resize(int w, int h)
{
    if (w < 0 || h < 0)
        return false;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    U16* fresh = nullptr;
    if (n > 0) {
        fresh = new (std::nothrow) U16[n];
        if (!fresh)
            return false;
        // Copied row by row because the row length may differ between the old and the new block.
        if (data) {
            const std::size_t cols = static_cast<std::size_t>(std::min(w, std::max(width, 0)));
            const int rows = std::min(h, height);
            for (int y = 0; y < rows; ++y)
                std::memcpy(fresh + static_cast<std::size_t>(y) * w, data + static_cast<std::size_t>(y) * width,
                            cols * sizeof(U16));
        }
    }
    release();
    data = fresh;
    external = false;
    width = w;
    height = h;
    return true;
}

void Image::setBitCount(int bits)
{
    applyBits(bits);
}

int Image::calcMax() const
{
    switch (significantBits) {
    case 8: return 256;
    case 10: return 1024;
    case 12:
    case 14: return 16383;
    case 16: return 65535;
    default: return 4096;
    }
}

bool Image::isNearZero(double x, int power)
{
    return std::fabs(x) < std::pow(10.0, -power);
}

// 9 to 16 bits are kept in a 16-bit container and 8 bits are marked as an 8-bit one. Other values
// fall back to 12 in 16, so 10 gives 16 / 10 and 24 gives 16 / 12.
void Image::applyBits(int bits)
{
    if (bits >= 9 && bits <= 16) {
        bitCount = 16;
        significantBits = static_cast<unsigned short>(bits);
    } else if (bits == 8) {
        bitCount = 8;
        significantBits = 8;
    } else {
        bitCount = 16;
        significantBits = 12;
    }
}

// Leaves external, width and height as they were; the caller sets them to match the new buffer.
void Image::release()
{
    if (!external)
        delete[] data;
    data = nullptr;
}

// Returns 0 for a null buffer or a size that is not positive, so loops and fills over this count
// do nothing on an empty image.
std::size_t Image::pixelCount() const
{
    return data && width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) : 0;
}

// The 64-bit parameters keep x + w from overflowing when int values near the limit are passed.
bool Image::window(long long x, long long y, long long w, long long h) const
{
    return data && w > 0 && h > 0 && x >= 0 && y >= 0 && x + w <= width && y + h <= height;
}

// ---- Geometry and copying

bool Image::contains(const VHaRect& r) const
{
    return VHaRect(0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height))
        .contains(r.x, r.y, static_cast<int>(r.w), static_cast<int>(r.h));
}

// Both corners belong to the area: x2 may be at most width - 1, and x1 == x2 is one column.
// Callers of window pass a width instead.
bool Image::validateArea(int x1, int y1, int x2, int y2) const
{
    auto inX = [this](int v) { return v >= 0 && v < width; };
    auto inY = [this](int v) { return v >= 0 && v < height; };
    return inX(x1) && inX(x2) && inY(y1) && inY(y2) && x2 >= x1 && y2 >= y1;
}

// Returns -1 when the source area is not inside the image, -2 when dst cannot be enlarged and -3
// for a negative target position.
int Image::copy(int x, int y, int w, int h, Image& dst, int dx, int dy) const
{
    if (!window(x, y, w, h))
        return -1;
    // Checked before dst is resized, so that a refused copy leaves dst alone.
    if (dx < 0 || dy < 0)
        return -3;
    // Enlarging dst would free the very pixels being read, so a copy serves as the source. If that
    // copy cannot be allocated it is empty and the call returns -1.
    if (&dst == this) {
        const Image self(*this);
        return self.copy(x, y, w, h, dst, dx, dy);
    }
    if (dst.width < w + dx || dst.height < h + dy) {
        if (!dst.resize(w + dx, h + dy))
            return -2;
    }
    if (!dst.data || w + dx > dst.width || h + dy > dst.height)
        return -3;
    for (int j = 0; j < h; ++j)
        std::memmove(dst.data + static_cast<std::size_t>(dy + j) * dst.width + dx,
                     data + static_cast<std::size_t>(y + j) * width + x, static_cast<std::size_t>(w) * sizeof(U16));
    return 0;
}

int Image::copy(Image& dst, int dx, int dy) const
{
    return copy(0, 0, width, height, dst, dx, dy);
}

int Image::copy(const VHaRect& r, Image& dst, int dx, int dy) const
{
    return copy(r.x, r.y, static_cast<int>(r.w), static_cast<int>(r.h), dst, dx, dy);
}

// src has to fit completely at (x, y); otherwise nothing is written and the result is -1.
int Image::insert(int x, int y, Image& src)
{
    if (!src.window(0, 0, src.width, src.height) || !window(x, y, src.width, src.height))
        return -1;
    for (int j = 0; j < src.height; ++j)
        std::memmove(data + static_cast<std::size_t>(y + j) * width + x, src.data + static_cast<std::size_t>(j) * src.width,
                     static_cast<std::size_t>(src.width) * sizeof(U16));
    return 0;
}

int Image::join(Image& other)
{
    // other must have a pixel for every one read.
    if (!data || !other.data || other.width < width || other.height < height)
        return -1;
    // With a width of 100, columns 50 to 99 of other replace columns 0 to 49 here; the right half
    // stays as it is.
    const int half = width / 2;
    for (int y = 0; y < height; ++y)
        std::memmove(data + static_cast<std::size_t>(y) * width, other.data + static_cast<std::size_t>(y) * other.width + half,
                     static_cast<std::size_t>(half) * sizeof(U16));
    return 1;
}

// Puts left in front of each row. The heights have to agree, and the image is unchanged on -1 or
// -2 because the joined rows are built in a separate block.
int Image::appendLeft(const Image& left)
{
    if (left.height != height)
        return -1;
    const int w = left.width + width;
    // A side of width 0 needs no pixels, so an empty image can be the start of a series of
    // appends.
    if (height > 0 && ((left.width > 0 && !left.data) || (width > 0 && !data)))
        return -1;
    Image joined;
    if (joined.init(w, height, -1) != 0)
        return -2;
    for (int y = 0; y < height; ++y) {
        U16* row = joined.data + static_cast<std::size_t>(y) * w;
        if (left.width > 0)
            std::memcpy(row, left.data + static_cast<std::size_t>(y) * left.width,
                        static_cast<std::size_t>(left.width) * sizeof(U16));
        if (width > 0)
            std::memcpy(row + left.width, data + static_cast<std::size_t>(y) * width,
                        static_cast<std::size_t>(width) * sizeof(U16));
    }
    release();
    data = joined.data;
    // The buffer now belongs to this object; without the null, the destructor of joined would free
    // it.
    joined.data = nullptr;
    external = false;
    width = w;
    return 0;
}

void Image::flipVertical()
{
    if (pixelCount() == 0)
        return;
    // The two indices meet in the middle: with 5 rows, 0 and 4 and then 1 and 3 are swapped, and
    // row 2 stays.
    for (int i = 0, j = height - 1; i < j; ++i, --j)
        std::swap_ranges(data + static_cast<std::size_t>(i) * width, data + static_cast<std::size_t>(i + 1) * width,
                         data + static_cast<std::size_t>(j) * width);
}

// Columns of the half-open area become rows of out, and mirrored also reverses both directions. In
// an area 4 wide and 3 high from the origin, pixel x = 1, y = 2 goes to row 1, column 2, or
// mirrored to row 2, column 0.
void Image::transposeInto(int x1, int y1, int x2, int y2, Image& out, bool mirrored) const
{
    if (!window(x1, y1, static_cast<long long>(x2) - x1, static_cast<long long>(y2) - y1))
        return;
    // Resizing out would discard the source, so the work is repeated from a copy.
    if (&out == this) {
        const Image self(*this);
        self.transposeInto(x1, y1, x2, y2, out, mirrored);
        return;
    }
    if (!out.resize(y2 - y1, x2 - x1))
        return;
    for (int x = x1; x < x2; ++x) {
        U16* row = out.data + static_cast<std::size_t>(mirrored ? x2 - 1 - x : x - x1) * out.width;
        for (int y = y1; y < y2; ++y)
            row[mirrored ? y2 - 1 - y : y - y1] = data[static_cast<std::size_t>(y) * width + x];
    }
}

void Image::copy_rotate(int x1, int y1, int x2, int y2, Image& out) const
{
    transposeInto(x1, y1, x2, y2, out, false);
}

void Image::copy_rotate2(int x1, int y1, int x2, int y2, Image& out) const
{
    transposeInto(x1, y1, x2, y2, out, true);
}

// Source and target both have to lie inside the image (-1 and -2). Source pixels that the target
// does not cover keep their values.
int Image::move(const VHaRect& src, int x, int y)
{
    if (!data || !contains(src))
        return -1;
    if (!contains(VHaRect(x, y, src.w, src.h)))
        return -2;
    const std::size_t n = static_cast<std::size_t>(src.w) * sizeof(U16);
    const int h = static_cast<int>(src.h);
    // A target below the source is copied from the bottom row up, so no row is overwritten before
    // it has been copied.
    for (int k = 0; k < h; ++k) {
        // Overlap inside a row is left to memmove; the row order covers overlap between rows.
        const int j = y > src.y ? h - 1 - k : k;
        std::memmove(data + static_cast<std::size_t>(y + j) * width + x,
                     data + static_cast<std::size_t>(src.y + j) * width + src.x, n);
    }
    return 0;
}

// Writes the rectangle with target rows rowLength apart instead of width, while the width field
// itself is not changed. With rowLength 800, target (0, 2) starts at index 1600.
int Image::moveAndNarrow(int rowLength, VHaRect r, int x, int y)
{
    if (rowLength < 1 || width < rowLength)
        return -1;
    if (!data || !contains(r))
        return -2;
    if (x >= width || y >= height)
        return -3;
    long long rw = r.w;
    long long rh = r.h;
    long long tx = x;
    long long ty = y;
    if (tx < 0) {
        rw += tx;
        tx = 0;
    }
    if (ty < 0) {
        rh += ty;
        ty = 0;
    }
    rw = std::min(rw, width - tx);
    rh = std::min(rh, height - ty);
    // A target clipped away completely counts as success with nothing to do.
    if (rw <= 0 || rh <= 0)
        return 0;
    auto src = [&](long long k) { return data + (r.y + k) * width + r.x; };
    auto dst = [&](long long k) { return data + tx + rowLength * (ty + k); };
    const std::size_t n = static_cast<std::size_t>(rw) * sizeof(U16);
    if (dst(0) <= src(0)) {
        // Each target row then starts no later than its source row and ends before the next
        // source row: top to bottom overwrites nothing still to be read.
        for (long long k = 0; k < rh; ++k)
            std::memmove(dst(k), src(k), n);
        return 0;
    }
    // Here a target row may cover source rows not yet read, so all rows are gathered first and
    // then written.
    std::vector<U16> rows(static_cast<std::size_t>(rw * rh));
    for (long long k = 0; k < rh; ++k)
        std::memcpy(rows.data() + k * rw, src(k), n);
    for (long long k = 0; k < rh; ++k)
        std::memcpy(dst(k), rows.data() + k * rw, n);
    return 0;
}

// A positive n moves the row to the left with wrap-around: for n = 3 the pixel of column 3 comes
// to column 0.
void Image::scroll_line(int row, int n)
{
    if (!data || width <= 0 || row < 0 || row >= height || n == 0)
        return;
    // % keeps the sign of n, so width is added before the second %. With width 10, n = -1 gives s
    // = 9, a move of one column to the right.
    const int s = ((n % width) + width) % width;
    U16* p = data + static_cast<std::size_t>(row) * width;
    std::rotate(p, p + s, p + width);
}

// ---- Writing pixels

void Image::fill(short value)
{
    // A negative value wraps to 16 bits: -1 fills with 65535. setCol and setRow convert in the
    // same way.
    std::fill(data, data + pixelCount(), static_cast<U16>(value));
}

int Image::fill(const VHaRect& r, unsigned short value)
{
    if (!data || !contains(r))
        return -1;
    for (unsigned j = 0; j < r.h; ++j) {
        U16* p = data + static_cast<std::size_t>(r.y + static_cast<int>(j)) * width + r.x;
        std::fill(p, p + r.w, value);
    }
    return 0;
}

void Image::setCol(int col, short value)
{
    if (!data || col < 0 || col >= width)
        return;
    for (int y = 0; y < height; ++y)
        data[static_cast<std::size_t>(y) * width + col] = static_cast<U16>(value);
}

void Image::setRow(int row, short value)
{
    if (!data || row < 0 || row >= height)
        return;
    U16* p = data + static_cast<std::size_t>(row) * width;
    std::fill(p, p + width, static_cast<U16>(value));
}

int Image::drawRect(const VHaRect& r, unsigned short value)
{
    if (!data || !contains(r))
        return -1;
    const int right = r.x + static_cast<int>(r.w) - 1;
    const int bottom = r.y + static_cast<int>(r.h) - 1;
    for (int x = r.x; x <= right; ++x) {
        data[static_cast<std::size_t>(r.y) * width + x] = value;
        data[static_cast<std::size_t>(bottom) * width + x] = value;
    }
    // The corners were written with the top and bottom rows, so the sides run strictly between
    // them.
    for (int y = r.y + 1; y < bottom; ++y) {
        data[static_cast<std::size_t>(y) * width + r.x] = value;
        data[static_cast<std::size_t>(y) * width + right] = value;
    }
    return 0;
}

// Draws in zeros, with the tip at (col, row): a head of five rows and a shaft of five more. It
// spans columns col - 5 to col + 5 and returns 0 without drawing when that does not fit.
int Image::arrow(int col, int row)
{
    // The left arm reaches col - 5: an arrow closer to the left edge would write into the row before.
    if (!data || col < 5 || row < 0 || row + 10 > height || col + 6 > width)
        return 0;
    auto px = [this](int x, int y) -> U16& { return data[static_cast<std::size_t>(y) * width + x]; };
    for (int i = 0; i < 5; ++i) {
        px(col - i - 1, row + i) = 0;
        px(col, row + i) = 0;
        px(col + i + 1, row + i) = 0;
    }
    for (int y = row + 5; y <= row + 9; ++y)
        px(col, y) = 0;
    return 1;
}

// Pixels below t become 0, the others 4095, the 12-bit maximum; a t of 0 or less therefore turns
// the whole image to 4095.
int Image::Threshold(int t)
{
    const std::size_t n = pixelCount();
    for (std::size_t i = 0; i < n; ++i)
        data[i] = data[i] < t ? 0 : 4095;
    return 1;
}

// Works on the top left part both images share. Differences stop at 0, since a negative one would
// wrap to a large 16-bit value.
void Image::sub(Image& other)
{
    if (!data || !other.data)
        return;
    const int w = std::min(width, other.width);
    const int h = std::min(height, other.height);
    for (int y = 0; y < h; ++y) {
        U16* p = data + static_cast<std::size_t>(y) * width;
        const U16* q = other.data + static_cast<std::size_t>(y) * other.width;
        for (int x = 0; x < w; ++x)
            p[x] = p[x] > q[x] ? static_cast<U16>(p[x] - q[x]) : 0;
    }
}

// With max 4095 a pixel of 95 becomes 4000 and one of 5000 becomes 0. A max of 0 or less takes the
// largest pixel of r instead, which then maps to 0.
int Image::invert(const VHaRect& r, int max)
{
    if (!data || !contains(r))
        return -1;
    int m = std::min(max, 65535);
    if (max <= 0) {
        int err = 0;
        m = maxValue(r, err);
        if (err != 0)
            return -2;
    }
    for (unsigned j = 0; j < r.h; ++j)
        invertRow(data + static_cast<std::size_t>(r.y + static_cast<int>(j)) * width + r.x, r.w, static_cast<U16>(m));
    return 0;
}

int Image::invert(int max)
{
    return invert(VHaRect(0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height)), max);
}

int Image::fillfromfloat(const double* values, double lo, double hi, double outMax, double offset)
{
    return fillScaled(*this, values, lo, hi, outMax, offset);
}

int Image::fillfromfloat(const float* values, double lo, double hi, double outMax, double offset)
{
    return fillScaled(*this, values, lo, hi, outMax, offset);
}

void Image::fillfromfloat(const float* values, int count)
{
    if (!values || count <= 0)
        return;
    // Stops at the shorter of the two, so neither the values nor the pixels are overrun; further
    // pixels keep their content.
    const std::size_t n = std::min(pixelCount(), static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < n; ++i) {
        // Values are rounded by adding 0.5 before truncation. A NaN fails both comparisons and
        // becomes 65535, unlike in clamp16.
        const float v = values[i];
        data[i] = v < 0 ? 0 : (v < 65535 ? static_cast<U16>(v + 0.5) : 65535);
    }
}

void Image::fillfromfloat(const std::vector<float>& values, int count)
{
    // The count is cut to the vector's size, and a negative one becomes 0, which does nothing.
    fillfromfloat(values.data(), static_cast<int>(std::min<std::size_t>(values.size(), count > 0 ? count : 0)));
}

// ---- Statistics

int Image::minMaxValue(unsigned short& min, unsigned short& max)
{
    const std::size_t n = pixelCount();
    if (n == 0)
        return -1;
    IpGetMinMax(data, static_cast<int64_t>(n), &min, &max);
    return 0;
}

// Goes row by row because the rows of a rectangle are not adjacent in memory. Returns -1 for an
// empty image or rectangle and -2 for one outside the image.
int Image::rectExtremes(const VHaRect& r, unsigned short& lo, unsigned short& hi) const
{
    if (pixelCount() == 0 || r.w == 0 || r.h == 0)
        return -1;
    if (!contains(r))
        return -2;
    lo = 65535;
    hi = 0;
    for (unsigned j = 0; j < r.h; ++j) {
        U16 a = 0;
        U16 b = 0;
        IpGetMinMax(data + static_cast<std::size_t>(r.y + static_cast<int>(j)) * width + r.x, r.w, &a, &b);
        lo = std::min(lo, a);
        hi = std::max(hi, b);
    }
    return 0;
}

// A result of 0 may be a real pixel value or a failure; only err tells them apart.
unsigned short Image::minValue(const VHaRect& r, int& err) const
{
    U16 lo = 0;
    U16 hi = 0;
    err = rectExtremes(r, lo, hi);
    return err == 0 ? lo : 0;
}

unsigned short Image::maxValue(const VHaRect& r, int& err) const
{
    U16 lo = 0;
    U16 hi = 0;
    err = rectExtremes(r, lo, hi);
    return err == 0 ? hi : 0;
}

unsigned short Image::minValue(int& err) const
{
    return minValue(VHaRect(0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height)), err);
}

unsigned short Image::maxValue(int& err) const
{
    return maxValue(VHaRect(0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height)), err);
}

// Finds the largest value below the saturation limit and the smallest non-zero one in a single
// pass. Pixels 0, 500, 3000 and 16350 give lo 500 and hi 3000.
bool Image::windowLevels(unsigned x, unsigned y, unsigned w, unsigned h, int& lo, int& hi) const
{
    // The sums are made in 64 bits because x + w could wrap in unsigned and pass the test.
    if (!data || std::uint64_t(x) + w > static_cast<std::uint64_t>(std::max(width, 0)) ||
        std::uint64_t(y) + h > static_cast<std::uint64_t>(std::max(height, 0)))
        return false;
    lo = kMinSeed;
    hi = 0;
    for (unsigned j = 0; j < h; ++j) {
        const U16* p = data + static_cast<std::size_t>(y + j) * width + x;
        for (unsigned i = 0; i < w; ++i) {
            const int v = p[i];
            if (v < kSaturated && v > hi)
                hi = v;
            if (v != 0 && v < lo)
                lo = v;
        }
    }
    return true;
}

int Image::calcMax(unsigned x, unsigned y, unsigned w, unsigned h) const
{
    int lo = 0;
    int hi = 0;
    return windowLevels(x, y, w, h, lo, hi) ? hi : -1;
}

int Image::calcMin(unsigned x, unsigned y, unsigned w, unsigned h) const
{
    int lo = 0;
    int hi = 0;
    return windowLevels(x, y, w, h, lo, hi) ? lo : -1;
}

// Both corners are included, so the divisor is (x2 - x1 + 1) times (y2 - y1 + 1). A failure
// returns 0 and is recognisable only through err.
double Image::calcAvg(int x1, int y1, int x2, int y2, int* err) const
{
    if (!data || !validateArea(x1, y1, x2, y2)) {
        if (err)
            *err = -1;
        return 0;
    }
    double sum = 0;
    for (int y = y1; y <= y2; ++y) {
        const U16* p = data + static_cast<std::size_t>(y) * width;
        // Each row is added exactly in integers and only its total goes into the double.
        std::uint64_t s = 0;
        for (int x = x1; x <= x2; ++x)
            s += p[x];
        sum += static_cast<double>(s);
    }
    if (err)
        *err = 0;
    return sum / (static_cast<double>(x2 - x1 + 1) * static_cast<double>(y2 - y1 + 1));
}

double Image::calcAvg(const VHaRect& r, int* err) const
{
    // Converts to the inclusive corner: x = 5 with w = 10 ends at 14. A width or height of 0 is
    // taken as a single column or row.
    const long long x2 = r.w == 0 ? r.x : static_cast<long long>(r.x) + r.w - 1;
    const long long y2 = r.h == 0 ? r.y : static_cast<long long>(r.y) + r.h - 1;
    // Keeps the casts to int below in range; the exact limit, width - 1, is checked by
    // validateArea.
    if (x2 > width || y2 > height) {
        if (err)
            *err = -1;
        return 0;
    }
    return calcAvg(r.x, r.y, static_cast<int>(x2), static_cast<int>(y2), err);
}

namespace {

// The statistics of calc_stddev over rows of values; includeInVariance chooses the values of the
// deviation, which is still divided by the number of all values.
template <typename T, typename Include>
void windowStats(const T* values, long long rowLength, long long x, long long y, long long w, long long h,
                 Include includeInVariance, int* count, double* mean, int* min, int* max, double* stddev,
                 double* meanToStddev)
{
    // The count is formed in double, so a large window does not overflow it.
    const double n = static_cast<double>(w) * static_cast<double>(h);
    double sum = 0;
    int mn = 65535;
    int mx = 0;
    for (long long j = 0; j < h; ++j) {
        const T* p = values + (y + j) * rowLength + x;
        for (long long i = 0; i < w; ++i) {
            const int v = p[i];
            sum += v;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
    }
    // The deviations need the finished mean, hence a second pass. Values 2, 4, 4, 6 have mean 4
    // and squared deviations of 8 in total, so the deviation is the root of 2.
    const double m = sum / n;
    double var = 0;
    for (long long j = 0; j < h; ++j) {
        const T* p = values + (y + j) * rowLength + x;
        for (long long i = 0; i < w; ++i) {
            if (includeInVariance(p[i]))
                var += (p[i] - m) * (p[i] - m);
        }
    }
    const double sd = std::sqrt(var / n);
    if (count)
        *count = static_cast<int>(w * h);
    if (mean)
        *mean = m;
    if (min)
        *min = mn;
    if (max)
        *max = mx;
    if (stddev)
        *stddev = sd;
    // For a uniform window sd is 0, and the quotient is infinite, or NaN if the mean is 0 as well.
    if (meanToStddev)
        *meanToStddev = m / sd;
}

} // namespace

// The output pointers may be null one by one. On -1 none of them is written.
int Image::calc_stddev(bool skipSaturated, int x, int y, int w, int h, int* count, double* mean, int* min, int* max,
                       double* stddev, double* meanToStddev) const
{
    if (!window(x, y, w, h))
        return -1;
    windowStats(data, width, x, y, w, h, [skipSaturated](U16 v) { return !skipSaturated || v < kSaturated; }, count,
                mean, min, max, stddev, meanToStddev);
    return 0;
}

int Image::calc_stddev(const VHaRect& r, bool skipSaturated, int* count, double* mean, int* min, int* max,
                       double* stddev, double* meanToStddev) const
{
    return calc_stddev(skipSaturated, r.x, r.y, static_cast<int>(r.w), static_cast<int>(r.h), count, mean, min, max,
                       stddev, meanToStddev);
}

// Reads the given array instead of the image's own pixels. The negative codes tell which side of
// the window is outside.
int Image::calc_stddevSigned(const short* values, int valuesWidth, int valuesHeight, short limit, int x, int y, int w,
                             int h, int* count, double* mean, int* min, int* max, double* stddev,
                             double* meanToStddev) const
{
    if (!values || valuesWidth < x || valuesHeight < y || w <= 0 || h <= 0)
        return -1;
    if (x < 0)
        return -2;
    if (y < 0 || static_cast<long long>(x) + w > valuesWidth)
        return -3;
    if (static_cast<long long>(y) + h > valuesHeight)
        return -4;
    // A limit of 0 lets every value into the deviation; otherwise 100 admits -99 to 99. Widening
    // to int first gives -32768 a valid absolute value.
    const int lim = std::abs(static_cast<int>(limit));
    windowStats(values, valuesWidth, x, y, w, h, [lim](short v) { return lim == 0 || std::abs(int(v)) < lim; }, count,
                mean, min, max, stddev, meanToStddev);
    return 0;
}

int Image::getMinMaxByHist(double lowFraction, double highFraction, unsigned short& min, unsigned short& max)
{
    if (pixelCount() == 0)
        return -1;
    // Any failure of the histogram search is reported as -2, so callers can tell it from the empty
    // image's -1.
    return IpGetMinMaxByPct(data, SIZE{width, height}, lowFraction, highFraction, &min, &max) == 0 ? 0 : -2;
}

// ---- Tables and rescaling

int Image::calcLut(unsigned short lo, unsigned short hi, unsigned short outMax, double gamma)
{
    if (lo >= hi)
        return -1;
    // The table is indexed by pixel value and has to include hi itself, hence one entry more than
    // hi.
    const std::size_t n = static_cast<std::size_t>(hi) + 1;
    // A buffer that is already large enough is kept, which is how scaleDataToMax gets a table with
    // all 65536 entries.
    if (pixelCount() < n && init(static_cast<int>(n), 1, -1) != 0)
        return -2;
    const double span = hi - lo;
    if (isNearZero(gamma, 7) || isNearZero(gamma - 1, 7)) {
        // Product first: integer operands stay exact, so halves round up as they should.
        for (std::size_t i = 0; i < n; ++i) {
            // With lo 100, hi 300 and outMax 255, entry 200 is 127.5 and is stored as 128.
            const double v =
                std::clamp(outMax * (static_cast<double>(i) - lo) / span, 0.0, static_cast<double>(outMax));
            data[i] = clamp16(v + 0.5);
        }
    } else {
        // The exponent is 1 / gamma, so a gamma above 1 lifts the middle tones: with gamma 2, lo
        // 0, hi 100 and outMax 1000, entry 25 becomes 500 instead of 250.
        const double e = 1.0 / gamma;
        const double den = std::pow(span, e);
        for (std::size_t i = 0; i < n; ++i) {
            // Entries below lo are raised to 0 first, since a negative base with a fractional
            // exponent gives NaN.
            double v = outMax * std::pow(std::max(static_cast<double>(i) - lo, 0.0), e) / den;
            v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, static_cast<double>(outMax));
            data[i] = clamp16(v + 0.5);
        }
    }
    // Entries above hi exist only in a buffer larger than needed; they are set to outMax so that
    // brighter pixels stay at the top.
    const std::size_t end = std::min<std::size_t>(pixelCount(), 65536);
    if (end > n)
        std::fill(data + n, data + end, outMax);
    return 0;
}

int Image::calcLogLut16(int maxIn)
{
    if (maxIn < 1 || init(maxIn + 1, 1, -1) != 0)
        return -1;
    // The added 20 keeps the logarithm finite at 0 and makes entry 0 exactly 0. With maxIn 1980,
    // entry 180 is half of the range: ln 10 against ln 100 gives 32767.
    const double k = 65535 / (std::log(maxIn + 20.0) - std::log(20.0));
    for (int i = 0; i <= maxIn; ++i)
        data[i] = clamp16(std::trunc(k * (std::log(i + 20.0) - std::log(20.0))));
    return 0;
}

// Stretches the image between two levels to 0..outMax, in place. A clip of 0 uses the real extreme
// and a positive one the histogram fraction. An image whose levels coincide gives -8, because
// calcLut refuses it, and stays unchanged.
int Image::scaleDataToMax(unsigned short outMax, double clipLow, double clipHigh, double gamma)
{
    const std::size_t n = pixelCount();
    if (n == 0)
        return -1;
    if (clipLow > 1)
        return -2;
    if (clipHigh > 1)
        return -3;
    const bool useLow = !isNearZero(clipLow, 7) && clipLow > 0;
    const bool useHigh = !isNearZero(clipHigh, 7) && clipHigh > 0;
    U16 lo = 0;
    U16 hi = 0;
    if (useLow || useHigh) {
        // A fraction of 0 makes the search give the extreme value itself.
        if (getMinMaxByHist(useLow ? clipLow : 0.0, useHigh ? clipHigh : 0.0, lo, hi) != 0)
            return -4;
    } else if (minMaxValue(lo, hi) != 0) {
        return -5;
    }
    // A negative clipLow fixes the lower level at 0, whatever the darkest pixel is.
    if (clipLow < 0 && !isNearZero(clipLow, 7))
        lo = 0;
    // One entry for every 16-bit value, so no pixel can index past the end.
    Image table;
    if (table.init(65536, 1, -1) != 0 || table.calcLut(lo, hi, outMax, gamma) != 0)
        return -8;
    try {
        const imgt::LutT<U16> lut(std::vector<U16>(table.data, table.data + 65536));
        // The view refers to this image's own pixels, so the table is applied in place without a
        // second buffer.
        imgt::ImageT2<U16> view(data, static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                                imgt::ByReference);
        lut.applyTo(view, imgt::Rect::null());
    } catch (const std::bad_alloc&) {
        return -8;
    }
    return 0;
}

int Image::scaleDataToDepth(unsigned char bits, double clipLow, double clipHigh, double gamma)
{
    if (bits < 1 || bits > 16)
        return -1;
    // 12 bits give 4095. The shift is done in unsigned, where 16 bits still give 65535 after the
    // subtraction.
    return scaleDataToMax(static_cast<U16>((1u << bits) - 1), clipLow, clipHigh, gamma);
}

// Stretches the window from its own levels to 12 bits. With lo 500 and hi 3000 a pixel of 1750
// becomes 1250 * 4095 / 2500 = 2047. Returns 0 when the window is outside the image or has a
// single level.
int Image::scaleWindow(unsigned x, unsigned y, unsigned w, unsigned h)
{
    int lo = 0;
    int hi = 0;
    if (!windowLevels(x, y, w, h, lo, hi) || hi == lo)
        return 0;
    for (unsigned j = 0; j < h; ++j) {
        U16* p = data + static_cast<std::size_t>(y + j) * width + x;
        for (unsigned i = 0; i < w; ++i) {
            // Pixels outside lo..hi (zeros, saturated ones) would wrap in 16 bits: they are clamped.
            const long long v = (static_cast<long long>(p[i]) - lo) * 4095 / (hi - lo);
            p[i] = static_cast<U16>(std::clamp(v, 0LL, 65535LL));
        }
    }
    return 1;
}

// ---- Files

bool Image::save(const char* path) const
{
    const std::size_t n = pixelCount();
    if (!path || n == 0)
        return false;
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    hdr.biWidth = width;
    hdr.biHeight = height;
    // Every depth but 8 is written straight from the buffer as 16-bit pixels.
    if (bitCount != 8) {
        hdr.biBitCount = 16;
        return WriteTiff(path, &hdr, data, 0) == 0;
    }
    // The pixels are 16-bit in memory whatever the container: an 8-bit file takes them limited to a byte.
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The value is limited, not scaled: 200 stays 200 and 300 becomes 255.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(std::min<U16>(data[i], 255));
    hdr.biBitCount = 8;
    return WriteTiff(path, &hdr, bytes.data(), 0) == 0;
}

bool Image::save(const std::string& path) const
{
    return save(path.c_str());
}

bool Image::saveJpeg8(const char* path) const
{
    const std::size_t n = pixelCount();
    if (!path || n == 0)
        return false;
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Scales from 12 to 8 bits: 4095 gives 255 and 2048 gives 127; brighter pixels are limited to
    // 4095 first so that the byte cannot wrap.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(std::min<unsigned>(data[i], 4095) * 255 / 4095);
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    hdr.biWidth = width;
    hdr.biHeight = height;
    hdr.biBitCount = 8;
    // The library clamps the quality to 100.
    return JpegWrite8(path, 250, &hdr, bytes.data()) == 0;
}

// The depth comes from bits, not from the file. The old image is dropped before reading, so a
// failed load leaves an empty one.
bool Image::load(const char* path, int bits)
{
    release();
    init();
    applyBits(bits);
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    U16* pixels = nullptr;
    int count = 0;
    if (!path || ReadTiff(path, &pixels, &hdr, &count) != 0)
        return false;
    // The reader's buffer has not been handed to the object yet, so it is freed here before the
    // file is refused.
    if (hdr.biBitCount < 12) {
        delete[] pixels;
        return false;
    }
    data = pixels;
    external = false;
    width = static_cast<int>(hdr.biWidth);
    height = static_cast<int>(hdr.biHeight);
    return true;
}

// With headerOnly the image gets its width and height but no pixels, so pixelCount stays 0. A
// failure leaves it empty with size 0 x 0.
bool Image::loadJpeg8(const char* path, bool headerOnly)
{
    release();
    init();
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    // This first call passes no buffer and fetches the size, from which the pixel block for the
    // second call is allocated.
    if (!path || JpegRead8(path, &hdr, 1, nullptr) != 0)
        return false;
    const int w = static_cast<int>(hdr.biWidth);
    const int h = static_cast<int>(hdr.biHeight);
    if (!headerOnly) {
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        // The header's size cannot be checked against the compressed data: a few bytes could ask for
        // gigabytes before a row is decoded.
        if (n > imgt::io::MAX_COMPRESSED_PIXELS) {
            VLOG(LS_ERR, "JPEG of %d x %d pixels refused: more than %llu pixels.", w, h,
                 static_cast<unsigned long long>(imgt::io::MAX_COMPRESSED_PIXELS));
            return false;
        }
        std::unique_ptr<U16[]> pixels(new (std::nothrow) U16[n]);
        if (!pixels)
            return false;
        // The bytes are decoded into the upper half of the pixel block and widened from the front:
        // pixel i covers bytes 2i and 2i + 1, never beyond byte n + i, the one it is made from.
        unsigned char* bytes = reinterpret_cast<unsigned char*>(pixels.get()) + n;
        if (JpegRead8(path, &hdr, 0, bytes) != 0)
            return false;
        // Byte b becomes (b + 1) x 16, the mapping stored images were made with: 0 gives 16 and 255
        // gives 4096, one above the 12-bit maximum.
        for (std::size_t i = 0; i < n; ++i)
            pixels[i] = static_cast<U16>((bytes[i] + 1) * 16);
        // Ownership passes from the unique_ptr to the object only after decoding has succeeded;
        // the earlier returns free the block by themselves.
        data = pixels.release();
        external = false;
    }
    // Set last, so that a failed decode does not leave a size without pixels behind.
    width = w;
    height = h;
    bitCount = 16;
    significantBits = 12;
    return true;
}
