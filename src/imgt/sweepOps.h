#pragma once
// Per-pixel functors for the element-wise walks (sweep2, sweep) and the
// binary image operations built on them.
//
// Integer results follow the toolkit's saturating conversion unless a functor
// says it wraps.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "imgt/formatter.h"
#include "imgt/imageT2.h"
#include "imgt/size.h"
#include "imgt/sweep.h"
#include "imgt/valueTable.h"

namespace imgt {

// p = p * value. Floating pixels take the product as it is; integer pixels the
// product in double (floating value) or 64-bit integers (integer value), saturated.
template <typename V>
struct SweepMultiplyWithValue {
    V value;

    explicit SweepMultiplyWithValue(V v = V()) : value(v) {}

    // Whole runs of 8- and 16-bit pixels times a floating value go through a table of every
    // product (see RunTable).
    template <typename P>
    void run(P* p, std::int64_t n)
    {
        m_table.runInPlace<std::is_floating_point_v<V>>(p, n, *this);
    }

    template <typename P>
    void operator()(P& p) const
    {
        if constexpr (std::is_floating_point_v<P>) {
            p = static_cast<P>(value * p);
        } else if constexpr (std::is_floating_point_v<V> && std::is_unsigned_v<P> && sizeof(P) <= 2) {
            if (std::isfinite(value)) {
                p = scaleFinite(p, static_cast<double>(value));
            } else {
                p = detail::saturateCast<P>(static_cast<double>(p) * static_cast<double>(value));
            }
        } else if constexpr (std::is_floating_point_v<V>) {
            p = detail::saturateCast<P>(static_cast<double>(p) * static_cast<double>(value));
        } else {
            p = detail::clampCast<P>(static_cast<long long>(p) * static_cast<long long>(value));
        }
    }

private:
    // The product is finite here, so the saturating rule (clamp, half up) can be written as
    // selects on product + 0.5.
    template <typename P>
    static P scaleFinite(P p, double f)
    {
        const double hi = static_cast<double>(std::numeric_limits<P>::max()) + 0.5;
        double v = static_cast<double>(p) * f + 0.5;
        v = v < hi ? v : hi;
        v = v > 0.0 ? v : 0.0;
        return static_cast<P>(static_cast<int>(v));
    }

    detail::RunTable m_table;
};

// p = p / value in double; integer pixels saturated.
template <typename V>
struct SweepDivideWithValue {
    V value;

    explicit SweepDivideWithValue(V v = V()) : value(v) {}
    template <typename P>
    void operator()(P& p) const
    {
        const double q = static_cast<double>(p) / static_cast<double>(value);
        if constexpr (std::is_floating_point_v<P>)
            p = static_cast<P>(q);
        else
            p = detail::saturateCast<P>(q);
    }
    // Whole runs of 8- and 16-bit pixels go through a table of every quotient (see RunTable).
    template <typename P>
    void run(P* p, std::int64_t n)
    {
        m_table.runInPlace<true>(p, n, *this);
    }

private:
    detail::RunTable m_table;
};

namespace detail {
[[noreturn]] void throwNoBin(unsigned long long value, std::size_t binCount, const char* file, int line);
} // namespace detail

// bins[p] += 1. A value without a bin throws std::out_of_range; bins counted
// before it stay counted.
struct SweepHistogram {
    std::vector<std::uint64_t>* bins;

    explicit SweepHistogram(std::vector<std::uint64_t>* b) : bins(b), data_(b->data()), size_(b->size()) {}
    template <typename P>
    void operator()(const P& p)
    {
        static_assert(std::is_integral_v<P>, "values index the bins");
        if constexpr (std::is_signed_v<P>) {
            if (p < 0)
                detail::throwNoBin(static_cast<unsigned long long>(static_cast<long long>(p)), size_, __FILE__,
                                   __LINE__);
        }
        const auto v = static_cast<std::make_unsigned_t<P>>(p);
        if (static_cast<std::size_t>(v) >= size_)
            detail::throwNoBin(v, size_, __FILE__, __LINE__);
        ++data_[v];
    }

private:
    std::uint64_t* data_;
    std::size_t size_;
};

namespace detail {
// Integer arithmetic in the unsigned type of A's width, so results wrap instead of overflowing.
template <typename A, typename B>
using WrapT = std::make_unsigned_t<std::conditional_t<(sizeof(A) <= sizeof(int) && sizeof(B) <= sizeof(int)), int,
                                                      long long>>;
} // namespace detail

// a = a + b; integers wrap.
struct SweepInc {
    template <typename A, typename B>
    void operator()(A& a, const B& b) const
    {
        if constexpr (std::is_integral_v<A> && std::is_integral_v<B>)
            a = static_cast<A>(static_cast<detail::WrapT<A, B>>(a) + static_cast<detail::WrapT<A, B>>(b));
        else
            a = static_cast<A>(a + b);
    }
    void run(float* a, const float* b, std::int64_t n) const { detail::incRun(a, b, n); }
    void run(unsigned char* a, const unsigned char* b, std::int64_t n) const { detail::incRun(a, b, n); }
};

// a = a - b; integers wrap (16-bit: modulo 2^16).
struct SweepDec {
    template <typename A, typename B>
    void operator()(A& a, const B& b) const
    {
        if constexpr (std::is_integral_v<A> && std::is_integral_v<B>)
            a = static_cast<A>(static_cast<detail::WrapT<A, B>>(a) - static_cast<detail::WrapT<A, B>>(b));
        else
            a = static_cast<A>(a - b);
    }
    void run(float* a, const float* b, std::int64_t n) const { detail::decRun(a, b, n); }
    void run(unsigned char* a, const unsigned char* b, std::int64_t n) const { detail::decRun(a, b, n); }
};

// a = b - c; integers wrap.
struct SweepSub {
    template <typename A, typename B, typename C>
    void operator()(A& a, const B& b, const C& c) const
    {
        if constexpr (std::is_integral_v<B> && std::is_integral_v<C>)
            a = static_cast<A>(static_cast<detail::WrapT<B, C>>(b) - static_cast<detail::WrapT<B, C>>(c));
        else
            a = static_cast<A>(b - c);
    }
    void run(float* a, const float* b, const float* c, std::int64_t n) const { detail::subRun(a, b, c, n); }
    void run(unsigned char* a, const unsigned char* b, const unsigned char* c, std::int64_t n) const
    {
        detail::subRun(a, b, c, n);
    }
};

// a = b * c; integers keep the low bits (8-bit: modulo 256).
struct SweepMultiply {
    template <typename A, typename B, typename C>
    void operator()(A& a, const B& b, const C& c) const
    {
        if constexpr (std::is_integral_v<B> && std::is_integral_v<C>)
            a = static_cast<A>(static_cast<detail::WrapT<B, C>>(b) * static_cast<detail::WrapT<B, C>>(c));
        else
            a = static_cast<A>(b * c);
    }
    void run(float* a, const float* b, const float* c, std::int64_t n) const { detail::multiplyRun(a, b, c, n); }
    void run(unsigned char* a, const unsigned char* b, const unsigned char* c, std::int64_t n) const
    {
        detail::multiplyRun(a, b, c, n);
    }
};

// p = value where the mask pixel q equals maskValue; other pixels unchanged.
template <typename T, typename M>
struct OpReplaceWithIfMaskIs {
    T value;
    M maskValue;

    OpReplaceWithIfMaskIs(T v, M m) : value(v), maskValue(m) {}
    void operator()(T& p, const M& q) const
    {
        if (q == maskValue)
            p = value;
    }
};

namespace detail {
// New image of the common view size holding op(a, b) per pixel; operands of
// different sizes throw the three-size mismatch of sweep2.
template <typename Op, typename T, typename U>
ImageT2<T> binaryOperand(const ImageT2<T>& a, const ImageT2<U>& b)
{
    const Size s = intersectionOf(a.view().dims(), b.view().dims());
    ImageT2<T> res(s);
    sweep2(res, a, b, Op());
    return res;
}
} // namespace detail

} // namespace imgt
