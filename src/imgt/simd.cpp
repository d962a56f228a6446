#include "imgt/simd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace imgt::simd {

namespace {

Width detect() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    // libgcc's checks include the operating system's saving of the wide registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        return Width::Avx512;
    if (__builtin_cpu_supports("avx2"))
        return Width::Avx2;
#endif
    return Width::Portable;
}

Width fromEnvironment() noexcept
{
    const char* v = std::getenv("VEXIL_VECTOR_WIDTH");
    if (v) {
        for (Width w : {Width::Portable, Width::Avx2})
            if (std::strcmp(v, name(w)) == 0)
                return w;
    }
    return Width::Avx512;
}

// The cap; -1 until the first choice reads the environment.
std::atomic<int> g_cap{-1};

int cap() noexcept
{
    int c = g_cap.load(std::memory_order_relaxed);
    if (c < 0) {
        int unset = -1;
        g_cap.compare_exchange_strong(unset, static_cast<int>(fromEnvironment()));
        c = g_cap.load(std::memory_order_relaxed);
    }
    return c;
}

} // namespace

Width widest() noexcept
{
    static const Width w = detect();
    return w;
}

Width width() noexcept
{
    const int w = static_cast<int>(widest());
    const int c = cap();
    return static_cast<Width>(c < w ? c : w);
}

Width capWidth(Width c) noexcept
{
    const int before = cap();
    g_cap.store(static_cast<int>(c), std::memory_order_relaxed);
    return static_cast<Width>(before);
}

const char* name(Width w) noexcept
{
    switch (w) {
    case Width::Avx512:
        return "avx512";
    case Width::Avx2:
        return "avx2";
    default:
        return "portable";
    }
}

} // namespace imgt::simd
