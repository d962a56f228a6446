#pragma once
// Element-wise walks over image views and the functors that run in them.
//
// sweep2 walks the views of one, two or three images of equal view size and
// applies a small value-type functor to each pixel (or pixel tuple); the
// functor is passed by value and handed back, so accumulating functors return
// their result. Gap-less views are walked as one run. sweep is the older walk
// of a region of one image against a same-size area of another placed at a
// position; it grows images whose view does not hold the region.
//
// The walks are the inner loops of every filter: raw pointers, sizes in 64 bits,
// no allocation, no virtual call. Images are anything with the ImageT2 view
// interface (w, h, isEmpty, origin, getSweepArgs, getSweepArgsContinuous); a
// const image hands const pixels to the functor.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "imgt/exception.h"
#include "imgt/formatter.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/size.h"

namespace imgt {

template <typename T>
class ImageT2;

// Walk parameters of one view.
template <typename T>
struct SweepArgs {
    std::int64_t width; // pixels per run
    std::int64_t gap;   // pixels from the end of one run to the start of the next
    T* end;             // one past the view's last pixel; the origin for an empty view
};

namespace detail {

template <typename Img, typename = void>
struct IsSweepImage : std::false_type {};
template <typename Img>
struct IsSweepImage<Img, std::void_t<decltype(std::declval<Img&>().getSweepArgs()),
                                     decltype(std::declval<Img&>().origin())>> : std::true_type {};
template <typename Img>
constexpr bool isSweepImage = IsSweepImage<Img>::value;

// Clamps to U's range (NaN to U's maximum) and truncates; never an out-of-range cast.
template <typename U, typename T>
U clampCast(T v)
{
    if constexpr (std::is_same_v<U, T>) {
        return v;
    } else if constexpr (std::is_floating_point_v<U>) {
        if constexpr (std::is_floating_point_v<T> && sizeof(T) > sizeof(U)) {
            if (v > static_cast<T>(std::numeric_limits<U>::max()))
                return std::numeric_limits<U>::max();
            if (v < static_cast<T>(std::numeric_limits<U>::lowest()))
                return std::numeric_limits<U>::lowest();
        }
        return static_cast<U>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (v != v || v >= static_cast<T>(std::numeric_limits<U>::max()))
            return std::numeric_limits<U>::max();
        if (v <= static_cast<T>(std::numeric_limits<U>::lowest()))
            return std::numeric_limits<U>::lowest();
        return static_cast<U>(v);
    } else if constexpr (std::is_signed_v<T>) {
        if (v < 0) {
            if constexpr (std::is_unsigned_v<U>)
                return 0;
            else
                return static_cast<std::intmax_t>(v) < static_cast<std::intmax_t>(std::numeric_limits<U>::min())
                           ? std::numeric_limits<U>::min()
                           : static_cast<U>(v);
        }
        return static_cast<std::uintmax_t>(v) > static_cast<std::uintmax_t>(std::numeric_limits<U>::max())
                   ? std::numeric_limits<U>::max()
                   : static_cast<U>(v);
    } else {
        return static_cast<std::uintmax_t>(v) > static_cast<std::uintmax_t>(std::numeric_limits<U>::max())
                   ? std::numeric_limits<U>::max()
                   : static_cast<U>(v);
    }
}

// The pixel conversion of the toolkit. Into floating point: nearest value, no
// clamping (a double beyond float's range gives an infinity). From floating point
// into integers: NaN and values at or above the maximum (compared in the source
// precision, so 2^31 for int) give the maximum, values below the minimum the
// minimum, others round half away from zero in the source precision. Between
// integers: clamped.
template <typename T, typename U>
inline T saturateCast(U x)
{
    if constexpr (std::is_same_v<T, U>) {
        return x;
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(x);
    } else if constexpr (std::is_floating_point_v<U>) {
        using L = std::numeric_limits<T>;
        constexpr U hi = static_cast<U>(L::max());
        constexpr U lo = static_cast<U>(L::min());
        if constexpr (sizeof(T) <= 2) {
            // Both bounds are exact here. Quiet comparisons in selects, no branches: the
            // loops stay vectorised.
            U v = __builtin_isless(x, hi) ? x : hi; // NaN takes hi
            v = __builtin_isgreater(v, lo) ? v : lo;
            if constexpr (std::is_unsigned_v<T>)
                return static_cast<T>(static_cast<int>(v + U(0.5)));
            else
                return static_cast<T>(static_cast<int>(v >= U(0) ? v + U(0.5) : v - U(0.5)));
        } else {
            if (!(x < hi))
                return L::max();
            if (x < lo)
                return L::min();
            const U r = x >= U(0) ? x + U(0.5) : x - U(0.5);
            return static_cast<T>(r);
        }
    } else {
        return clampCast<T>(x);
    }
}

// A functor may take a whole run at once through run(p, n) / run(a, b, n), where a
// plain per-pixel loop would not use the CPU's vector units.
template <typename F, typename P, typename = void>
struct HasRunOne : std::false_type {};
template <typename F, typename P>
struct HasRunOne<F, P, std::void_t<decltype(std::declval<F&>().run(std::declval<P*>(), std::int64_t()))>>
    : std::true_type {};
template <typename F, typename P1, typename P2, typename = void>
struct HasRunTwo : std::false_type {};
template <typename F, typename P1, typename P2>
struct HasRunTwo<F, P1, P2,
                 std::void_t<decltype(std::declval<F&>().run(std::declval<P1*>(), std::declval<P2*>(),
                                                             std::int64_t()))>> : std::true_type {};

template <typename P, typename F>
inline void runOne(P* p, std::int64_t n, F& f)
{
    if constexpr (HasRunOne<F, P>::value) {
        f.run(p, n);
    } else {
        for (std::int64_t i = 0; i < n; ++i)
            f(p[i]);
    }
}

template <typename P1, typename P2, typename F>
inline void runTwo(P1* a, P2* b, std::int64_t n, F& f)
{
    if constexpr (HasRunTwo<F, P1, P2>::value) {
        f.run(a, b, n);
    } else {
        for (std::int64_t i = 0; i < n; ++i)
            f(a[i], b[i]);
    }
}

// n copies of v. Wide types repeat an L1-resident filled head with memcpy, which uses
// the widest stores of the running CPU; bytes and zero go to memset.
template <typename T>
inline void fillRun(T* p, std::int64_t n, T v)
{
    if (n <= 0)
        return;
    T zero{};
    if constexpr (sizeof(T) == 1) {
        unsigned char byte;
        std::memcpy(&byte, &v, 1);
        std::memset(p, byte, static_cast<std::size_t>(n));
        return;
    } else if (std::memcmp(&v, &zero, sizeof(T)) == 0) {
        std::memset(p, 0, static_cast<std::size_t>(n) * sizeof(T));
        return;
    }
    constexpr std::int64_t head = 4096 / static_cast<std::int64_t>(sizeof(T));
    const std::int64_t h = n < head ? n : head;
    for (std::int64_t i = 0; i < h; ++i)
        p[i] = v;
    for (std::int64_t pos = h; pos < n; pos += h) {
        const std::int64_t c = n - pos < h ? n - pos : h;
        std::memcpy(p + pos, p, static_cast<std::size_t>(c) * sizeof(T));
    }
}

template <typename F, typename P1, typename P2, typename P3, typename = void>
struct HasRunThree : std::false_type {};
template <typename F, typename P1, typename P2, typename P3>
struct HasRunThree<F, P1, P2, P3,
                   std::void_t<decltype(std::declval<F&>().run(std::declval<P1*>(), std::declval<P2*>(),
                                                               std::declval<P3*>(), std::int64_t()))>>
    : std::true_type {};

template <typename P1, typename P2, typename P3, typename F>
inline void runThree(P1* a, P2* b, P3* c, std::int64_t n, F& f)
{
    if constexpr (HasRunThree<F, P1, P2, P3>::value) {
        f.run(a, b, c, n);
    } else {
        for (std::int64_t i = 0; i < n; ++i)
            f(a[i], b[i], c[i]);
    }
}

// Whole runs of the most used conversions and float arithmetic, built for every vector width
// (imgt/simd.h) with the rules of saturateCast and of the functors below (where both operands are NaN,
// the first one's comes out). a and b of a conversion share no pixel; the arithmetic allows a to be b
// or c, as element-wise loops do.
void convertRun(float* a, const unsigned short* b, std::int64_t n);
void convertRun(unsigned short* a, const float* b, std::int64_t n);
void convertRun(float* a, const short* b, std::int64_t n);
void convertRun(short* a, const float* b, std::int64_t n);
void divideRun(float* a, const float* b, std::int64_t n);                  // a = a / b
void incRun(float* a, const float* b, std::int64_t n);                     // a = a + b
void decRun(float* a, const float* b, std::int64_t n);                     // a = a - b
void subRun(float* a, const float* b, const float* c, std::int64_t n);      // a = b - c
void multiplyRun(float* a, const float* b, const float* c, std::int64_t n); // a = b * c
// The same for 8-bit pixels, wrapping modulo 256 as the functors do.
void incRun(unsigned char* a, const unsigned char* b, std::int64_t n);
void decRun(unsigned char* a, const unsigned char* b, std::int64_t n);
void subRun(unsigned char* a, const unsigned char* b, const unsigned char* c, std::int64_t n);
void multiplyRun(unsigned char* a, const unsigned char* b, const unsigned char* c, std::int64_t n);

// The run of a conversion that has one.
template <typename T, typename U>
struct ConvertRun {
    void operator()(T& a, const U& b) const { a = saturateCast<T>(b); }
    void run(T* a, const U* b, std::int64_t n) const { convertRun(a, b, n); }
};

// Declared with the image type; the older walk grows images through them.
template <typename T>
void ensureRoiFits(ImageT2<T>& img, const Rect& roi);
template <typename T>
void ensureRoiFits(const ImageT2<T>& img, const Rect& roi);

} // namespace detail

// Sets every visited pixel to value.
template <typename T>
struct SweepFill {
    T value;

    explicit SweepFill(T v = T()) : value(v) {}
    void operator()(T& a) const { a = value; }
    void run(T* p, std::int64_t n) const { detail::fillRun(p, n, value); }
};

// a = a / b in single precision; a zero divisor gives the IEEE result.
struct SweepDivideWith {
    template <typename A, typename B>
    void operator()(A& a, const B& b) const
    {
        a = static_cast<A>(static_cast<float>(a) / static_cast<float>(b));
    }
    void run(float* a, const float* b, std::int64_t n) const { detail::divideRun(a, b, n); }
};

// a (target type T) = the saturating conversion of b (source type U).
template <typename T, typename U>
struct SweepCopySaturateCast {
    void operator()(T& a, const U& b) const { a = detail::saturateCast<T>(b); }
};

// The conversions between 16-bit and float pixels take whole runs.
template <>
struct SweepCopySaturateCast<unsigned short, float> : detail::ConvertRun<unsigned short, float> {};
template <>
struct SweepCopySaturateCast<float, unsigned short> : detail::ConvertRun<float, unsigned short> {};
template <>
struct SweepCopySaturateCast<short, float> : detail::ConvertRun<short, float> {};
template <>
struct SweepCopySaturateCast<float, short> : detail::ConvertRun<float, short> {};

// a = a * b cut to a's width (modulo for integers; a 0/1 mask clears or keeps a).
struct OpMultiplyWith {
    template <typename A, typename B>
    void operator()(A& a, const B& b) const
    {
        if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
            // Unsigned arithmetic keeps the low bits of the product without overflow.
            using W = std::conditional_t<(sizeof(A) <= 2 && sizeof(B) <= 2), unsigned, unsigned long long>;
            a = static_cast<A>(static_cast<W>(a) * static_cast<W>(b));
        } else {
            a = static_cast<A>(a * b);
        }
    }
};

// One image: columns 0, step, 2 step, ... of rows 0, rowStep, ... (both at least 1).
template <typename Img, typename F, typename = std::enable_if_t<detail::isSweepImage<Img>>>
F sweep2(Img& img, F f, unsigned long step = 1, unsigned long rowStep = 1)
{
    if (img.isEmpty())
        return f;
    auto* p = img.origin();
    const auto args = img.getSweepArgs();
    const std::int64_t h = img.h();
    if (step == 1 && rowStep == 1) {
        if (args.gap == 0) {
            detail::runOne(p, img.getSweepArgsContinuous().width, f);
            return f;
        }
        const std::int64_t rowLen = args.width + args.gap;
        for (std::int64_t r = 0; r < h; ++r, p += rowLen)
            detail::runOne(p, args.width, f);
        return f;
    }
    const std::int64_t w = args.width;
    const std::int64_t rowLen = args.width + args.gap;
    const std::int64_t s = static_cast<std::int64_t>(step);
    const std::int64_t rs = static_cast<std::int64_t>(rowStep);
    for (std::int64_t r = 0; r < h; r += rs) {
        auto* row = p + r * rowLen;
        for (std::int64_t c = 0; c < w; c += s)
            f(row[c]);
    }
    return f;
}

// Two images of equal view size; f(a, b) with a of img1, b of img2.
template <typename Img1, typename Img2, typename F,
          typename = std::enable_if_t<detail::isSweepImage<Img1> && detail::isSweepImage<const Img2>>>
F sweep2(Img1& img1, const Img2& img2, F f)
{
    if (img1.isEmpty() && img2.isEmpty())
        return f;
    IMGT_CHECK_AS(img1.w() == img2.w() && img1.h() == img2.h(), "img1.dims() == img2.dims()",
                  std::invalid_argument,
                  "View dims mismatch: " << Size{img1.w(), img1.h()} << " vs " << Size{img2.w(), img2.h()});
    auto* a = img1.origin();
    auto* b = img2.origin();
    const auto args1 = img1.getSweepArgs();
    const auto args2 = img2.getSweepArgs();
    if (args1.gap == 0 && args2.gap == 0) {
        detail::runTwo(a, b, img1.getSweepArgsContinuous().width, f);
        return f;
    }
    const std::int64_t h = img1.h();
    const std::int64_t rl1 = args1.width + args1.gap;
    const std::int64_t rl2 = args2.width + args2.gap;
    for (std::int64_t r = 0; r < h; ++r, a += rl1, b += rl2)
        detail::runTwo(a, b, args1.width, f);
    return f;
}

// Three images of equal view size; f(a, b, c).
template <typename Img1, typename Img2, typename Img3, typename F,
          typename = std::enable_if_t<detail::isSweepImage<Img1> && detail::isSweepImage<Img2> &&
                                      detail::isSweepImage<const Img3>>>
F sweep2(Img1& img1, Img2& img2, const Img3& img3, F f)
{
    if (img1.isEmpty() && img2.isEmpty() && img3.isEmpty())
        return f;
    IMGT_CHECK_AS(img1.w() == img2.w() && img1.h() == img2.h() && img1.w() == img3.w() && img1.h() == img3.h(),
                  "img1.dims() == img2.dims() && img1.dims() == img3.dims()", std::invalid_argument,
                  "View dims mismatch: " << Size{img1.w(), img1.h()} << " vs " << Size{img2.w(), img2.h()}
                                         << " vs " << Size{img3.w(), img3.h()});
    auto* a = img1.origin();
    auto* b = img2.origin();
    auto* c = img3.origin();
    const auto args1 = img1.getSweepArgs();
    const auto args2 = img2.getSweepArgs();
    const auto args3 = img3.getSweepArgs();
    if (args1.gap == 0 && args2.gap == 0 && args3.gap == 0) {
        detail::runThree(a, b, c, img1.getSweepArgsContinuous().width, f);
        return f;
    }
    const std::int64_t h = img1.h();
    const std::int64_t rl1 = args1.width + args1.gap;
    const std::int64_t rl2 = args2.width + args2.gap;
    const std::int64_t rl3 = args3.width + args3.gap;
    for (std::int64_t r = 0; r < h; ++r, a += rl1, b += rl2, c += rl3)
        detail::runThree(a, b, c, args1.width, f);
    return f;
}

// Older walk: op(a, b) for a in roi1 of img1 (view-local; Rect::null() for the whole
// view) and b in the same-size area of img2 at pos2. An image whose view does not
// hold its area is first grown with zeros to the area's right and bottom edges.
template <typename Img1, typename Img2, typename Op>
void sweep(Img1& img1, Img2& img2, Op op, const Rect& roi1, const PointT<int>& pos2)
{
    const Rect r1 = &roi1 == &Rect::null() ? img1.box() : roi1;
    if (r1.area() <= 0)
        IMGT_RAISE("roi1 empty.");
    const Rect r2(pos2.x, pos2.y, r1.w(), r1.h());
    detail::ensureRoiFits(img1, r1);
    detail::ensureRoiFits(img2, r2);
    if (!img1.box().contains(r1))
        IMGT_RAISE("Img1: %s does not contain roi1: %s.", img1.toStr().c_str(), r1.toStr().c_str());
    if (!img2.box().contains(r2))
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", img2.toStr().c_str(), pos2.x, pos2.y,
                   r1.w(), r1.h());

    const std::int64_t rl1 = static_cast<std::int64_t>(img1.dataRowLength());
    const std::int64_t rl2 = static_cast<std::int64_t>(img2.dataRowLength());
    auto* a = img1.origin() + r1.y() * rl1 + r1.x();
    auto* b = img2.origin() + static_cast<std::int64_t>(r2.y()) * rl2 + r2.x();
    const std::int64_t w = r1.w();
    const std::int64_t h = r1.h();
    if (w == rl1 && w == rl2) {
        detail::runTwo(a, b, w * h, op);
        return;
    }
    for (std::int64_t r = 0; r < h; ++r, a += rl1, b += rl2)
        detail::runTwo(a, b, w, op);
}

} // namespace imgt
