#pragma once
// Loops built for several vector widths, the widest the processor runs chosen at run time, as OpenCV
// chooses its kernels: a loop built for the baseline x86-64 alone moves a quarter of what an AVX-512
// register holds.
//
// A body is a function template over the width, always inlined; the macro builds it for each width
// and defines a function of the given name that runs the one chosen:
//
//     template <imgt::simd::Width W>
//     [[gnu::always_inline]] inline void addRun(float* a, const float* b, std::int64_t n) { ... }
//     IMGT_SIMD_WIDTHS(addRunAnyWidth, addRun) // addRunAnyWidth(a, b, n)
//
// A plain loop needs nothing more: the compiler vectorises it for each width. A body with vectors of
// its own uses Vec<T, N> (GCC vector types: operators, ?: selects, __builtin_convertvector, memcpy
// for loads and stores) with N lanes from kBytes<W>. Intrinsics beyond SSE2 cannot appear in a body
// (it is compiled for the baseline before it is inlined), SSE2 intrinsics may serve its Portable case.
// A function written with the intrinsics of one width is marked IMGT_SIMD_TARGET_AVX2 (or _AVX512)
// and called where width() reaches that width. The choice reads one value per call: call per run or
// row, never per pixel.
//
// Floating-point results are the same at every width: the build never contracts a * b + c into a
// fused multiply-add (-ffp-contract=off in CMakeLists.txt), which the AVX-512 builds would allow.
// Tests run each width through capWidth; VEXIL_VECTOR_WIDTH ("portable", "avx2" or "avx512"), read
// at the first choice, caps the width of a process (another value caps nothing and is logged as a
// warning).
#include <utility>

namespace imgt::simd {

enum class Width : int { Portable = 0, Avx2 = 1, Avx512 = 2 };

// The width the loops run at: the processor's widest, capped.
Width width() noexcept;
// The widest the processor runs (AVX-512 with BW, VL and DQ; AVX2; else the baseline).
Width widest() noexcept;
// Caps the width of the whole process, replacing the environment's cap; a cap above the processor's
// widest leaves its widest. Returns the cap before.
Width capWidth(Width cap) noexcept;
// "portable", "avx2", "avx512".
const char* name(Width w) noexcept;

namespace detail {
// The cap VEXIL_VECTOR_WIDTH's value v names; a value naming no width caps nothing and logs a
// warning with the width the loops then run at.
Width capFromValue(const char* v) noexcept;
} // namespace detail

// Bytes of one vector register at a width.
template <Width W>
constexpr int kBytes = W == Width::Avx512 ? 64 : (W == Width::Avx2 ? 32 : 16);

namespace detail {
template <typename T, int N>
struct VecOf {
    typedef T type __attribute__((vector_size(N * sizeof(T))));
};
} // namespace detail

// A GCC vector of N lanes of T.
template <typename T, int N>
using Vec = typename detail::VecOf<T, N>::type;

} // namespace imgt::simd

#if defined(__x86_64__) && defined(__GNUC__)
#define IMGT_SIMD_TARGET_AVX2 __attribute__((target("avx2")))
#define IMGT_SIMD_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512dq")))

#define IMGT_SIMD_WIDTHS(name, body)                                                                              \
    template <typename... A>                                                                                      \
    IMGT_SIMD_TARGET_AVX512 decltype(auto) name##_avx512(A&&... a)                                                \
    {                                                                                                             \
        return body<::imgt::simd::Width::Avx512>(std::forward<A>(a)...);                                          \
    }                                                                                                             \
    template <typename... A>                                                                                      \
    IMGT_SIMD_TARGET_AVX2 decltype(auto) name##_avx2(A&&... a)                                                    \
    {                                                                                                             \
        return body<::imgt::simd::Width::Avx2>(std::forward<A>(a)...);                                            \
    }                                                                                                             \
    template <typename... A>                                                                                      \
    decltype(auto) name(A&&... a)                                                                                 \
    {                                                                                                             \
        switch (::imgt::simd::width()) {                                                                          \
        case ::imgt::simd::Width::Avx512:                                                                         \
            return name##_avx512(std::forward<A>(a)...);                                                          \
        case ::imgt::simd::Width::Avx2:                                                                           \
            return name##_avx2(std::forward<A>(a)...);                                                            \
        default:                                                                                                  \
            return body<::imgt::simd::Width::Portable>(std::forward<A>(a)...);                                    \
        }                                                                                                         \
    }
#else
#define IMGT_SIMD_WIDTHS(name, body)                                                                              \
    template <typename... A>                                                                                      \
    decltype(auto) name(A&&... a)                                                                                 \
    {                                                                                                             \
        return body<::imgt::simd::Width::Portable>(std::forward<A>(a)...);                                        \
    }
#endif
