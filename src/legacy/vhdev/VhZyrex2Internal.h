#pragma once
// Inside the line-sensor device base only: its arrays' allocation and the per-pixel loops of the older
// generations' correction for the columns without test sequence, second frame or AGC set.
#include <cstddef>
#include <new>
#include <vector>

#include "legacy/vhdev/VhDevInternal.h"

namespace vexil::vhdev {

// v becomes n values (T()), or empty and false when memory runs out or a test asked it to fail.
template <typename T>
bool reallocate(std::vector<T>& v, std::size_t n)
{
    std::vector<T>().swap(v);
    if (allocationFails())
        return false;
    try {
        v.assign(n, T());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// For each of n pixels p: v = p - 1, corrected to (v - (t * k + off) - el) * g when v < correctBelow,
// then at least 0 and, above clampAbove, clampAbove + 1. out receives v; the result is the largest v.
float correctOlderRow(const unsigned short* p, const float* t, const float* el, int n, float k, float off, float g,
                      float correctBelow, float clampAbove, float* out);

// The same with the values cut to limit (at most 65535) and stored as 16-bit integers (truncated).
float correctOlderRow16(const unsigned short* p, const float* t, const float* el, int n, float k, float off, float g,
                        float correctBelow, float clampAbove, unsigned short limit, unsigned short* out);

} // namespace vexil::vhdev
