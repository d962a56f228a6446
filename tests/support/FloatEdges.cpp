/*
 * Supplies float and double values at which conversions and arithmetic change behaviour, prints
 * them unambiguously, and finds out which floating-point exceptions a piece of code causes.
 * raisedBy lets the code run to its end and reads the sticky flags, while trapIn unmasks the
 * exceptions, so that the first one leaves the code through SIGFPE, onTrap and a jump back. Both
 * restore the caller's floating-point environment afterwards.
 */
#include "support/FloatEdges.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <limits>

namespace vexil::test {

namespace {

// One buffer for the whole process, so calls of trapIn must not be nested or run on two threads at
// once.
sigjmp_buf g_trapJump;

void onTrap(int, siginfo_t* info, void*)
{
    // Codes not listed below end as FE_INVALID. The value must not be 0, because trapIn takes 0
    // from sigsetjmp for the first pass.
    int code = FE_INVALID;
    switch (info->si_code) {
    case FPE_FLTDIV:
        code = FE_DIVBYZERO;
        break;
    case FPE_FLTOVF:
        code = FE_OVERFLOW;
        break;
    case FPE_FLTUND:
        code = FE_UNDERFLOW;
        break;
    case FPE_FLTRES:
        code = FE_INEXACT;
        break;
    default:
        break;
    }
    // The kernel hands the handler a fresh floating-point state; the jump keeps it, and trapIn
    // restores the caller's.
    siglongjmp(g_trapJump, code);
}

} // namespace

// 0.49999997f and 8388609.0f catch rounding done by adding 0.5f: in float the sums round to 1 and
// 8388610, although the nearest integers are 0 and 8388609.
std::vector<float> edgeFloats()
{
    const float inf = std::numeric_limits<float>::infinity();
    const float max = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::min();
    return {
        // NaN: quiet of both signs, with payloads, signalling of both signs.
        floatOfBits(0x7fc00000u), floatOfBits(0xffc00000u), floatOfBits(0x7fc12345u), floatOfBits(0xffd00001u),
        floatOfBits(0x7fa00001u), floatOfBits(0xff800003u),
        // Infinities, zeros, denormals, the ends of the normal floats.
        inf, -inf, 0.0f, -0.0f, floatOfBits(1u), floatOfBits(0x807fffffu), 1e-40f, -1e-40f, tiny, -tiny, max, -max,
        1e30f, -1e30f,
        // The ends of both 16-bit ranges, the halves about them and beyond them.
        65535.0f, 65535.4f, 65535.5f, 65536.0f, 65534.6f, 70000.0f, 32767.0f, 32767.4f, 32767.5f, 32768.0f,
        32768.5f, -32768.0f, -32768.4f, -32768.5f, -32769.0f, -40000.0f,
        // Halves and the values next to them, near zero and where float has no fraction left.
        0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f, 0.49f, -0.6f, -3.2f, 7.0f, 1.0f, -1.0f,
        8388609.0f, 16777216.0f, 2147483648.0f, -2147483648.0f, 4294967296.0f};
}

// Each value meets every value, itself included, in both orders: 55 floats give 3025 pairs.
std::vector<FloatPair> edgeFloatPairs()
{
    const std::vector<float> v = edgeFloats();
    std::vector<FloatPair> pairs;
    for (float a : v)
        for (float b : v)
            pairs.push_back({a, b});
    return pairs;
}

std::vector<double> edgeDoubles()
{
    std::vector<double> v;
    // Widening is exact for numbers, but it turns a signalling NaN into a quiet one and float
    // denormals into normal doubles, so double denormals are added below.
    for (const float f : edgeFloats())
        v.push_back(static_cast<double>(f));
    const double inf = std::numeric_limits<double>::infinity();
    v.insert(v.end(), {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                       -std::numeric_limits<double>::denorm_min(), 1e300, -inf, inf});
    return v;
}

std::string describe(float v)
{
    // Nine significant digits identify a float, and the bits also separate NaN payloads: 1.5f
    // gives "1.5 (0x3fc00000)".
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", static_cast<double>(v), bitsOf(v));
    return text;
}

std::string describe(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    char text[80];
    std::snprintf(text, sizeof text, "%.17g (0x%016llx)", v, static_cast<unsigned long long>(b));
    return text;
}

int raisedBy(const std::function<void()>& f)
{
    std::fenv_t env;
    std::fegetenv(&env);
    // Flags are sticky, so older ones would otherwise be counted as raised by f.
    std::feclearexcept(FE_ALL_EXCEPT);
    f();
    const int raised = std::fetestexcept(kTrapExcepts);
    std::fesetenv(&env);
    return raised;
}

int trapIn(const std::function<void()>& f, int excepts)
{
    std::fenv_t env;
    std::fegetenv(&env);
    struct sigaction on = {};
    struct sigaction before = {};
    on.sa_sigaction = onTrap;
    on.sa_flags = SA_SIGINFO;
    sigemptyset(&on.sa_mask);
    sigaction(SIGFPE, &on, &before);
    // The 1 saves the signal mask too. SIGFPE is blocked while onTrap runs, and the jump has to
    // unblock it or a later trap would kill the process. The jump skips the rest of f without
    // running destructors, so f should hold nothing that needs one when it traps.
    const int trapped = sigsetjmp(g_trapJump, 1);
    if (trapped == 0) {
        std::feclearexcept(FE_ALL_EXCEPT);
        feenableexcept(excepts);
        f();
    }
    // Traps go back to the caller's setting before onTrap is removed.
    std::fesetenv(&env);
    sigaction(SIGFPE, &before, nullptr);
    return trapped;
}

std::string exceptNames(int excepts)
{
    static const struct {
        int bit;
        const char* name;
    } names[] = {{FE_INVALID, "FE_INVALID"},     {FE_DIVBYZERO, "FE_DIVBYZERO"}, {FE_OVERFLOW, "FE_OVERFLOW"},
                 {FE_UNDERFLOW, "FE_UNDERFLOW"}, {FE_INEXACT, "FE_INEXACT"}};
    std::string text;
    // Names follow the table's order, as in "FE_INVALID | FE_OVERFLOW"; bits outside the table are
    // ignored.
    for (const auto& n : names)
        if (excepts & n.bit)
            text += (text.empty() ? "" : " | ") + std::string(n.name);
    return text.empty() ? "none" : text;
}

} // namespace vexil::test
