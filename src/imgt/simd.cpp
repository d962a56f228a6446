#include "imgt/simd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "utils/strings.h"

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

// The cap a value of VEXIL_VECTOR_WIDTH names; false for a value that names none (no cap then).
bool capOf(const char* v, Width& w) noexcept
{
    for (Width c : {Width::Portable, Width::Avx2, Width::Avx512}) {
        if (std::strcmp(v, name(c)) == 0) {
            w = c;
            return true;
        }
    }
    w = Width::Avx512;
    return false;
}

void warnUnknown(const char* v) noexcept
{
    try {
        VLOG(LS_WARN, "VEXIL_VECTOR_WIDTH=%s names no vector width (portable, avx2, avx512): the loops run at %s.",
             ::vexil::utils::makePrintableStr(std::string(v).substr(0, 64)).c_str(), name(widest()));
    } catch (...) {
        // A record that cannot be formatted is dropped; the width stays.
    }
}

// The cap; -1 until the first choice reads the environment.
std::atomic<int> g_cap{-1};

int cap() noexcept
{
    int c = g_cap.load(std::memory_order_relaxed);
    if (c < 0) {
        const char* v = std::getenv("VEXIL_VECTOR_WIDTH");
        Width w = Width::Avx512;
        const bool known = !v || capOf(v, w);
        int unset = -1;
        // Only the thread that sets the cap reports a value it does not know, so the log has it once.
        if (g_cap.compare_exchange_strong(unset, static_cast<int>(w)) && !known)
            warnUnknown(v);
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

Width detail::capFromValue(const char* v) noexcept
{
    Width w = Width::Avx512;
    if (!capOf(v, w))
        warnUnknown(v);
    return w;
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
