#pragma once
// Runs a check at every vector width the processor has (imgt/simd.h), the loops capped at it, so that
// each build of a loop meets the same expectations.
#include <gtest/gtest.h>

#include "imgt/simd.h"

namespace vexil::test {

// Caps the loops' width for its lifetime.
class VectorWidthCap {
public:
    explicit VectorWidthCap(imgt::simd::Width w) : m_before(imgt::simd::capWidth(w)) {}
    ~VectorWidthCap() { imgt::simd::capWidth(m_before); }
    VectorWidthCap(const VectorWidthCap&) = delete;
    VectorWidthCap& operator=(const VectorWidthCap&) = delete;

private:
    imgt::simd::Width m_before;
};

// f() once per width up to the processor's widest, each traced with the width's name.
template <typename F>
void forEachVectorWidth(F f)
{
    using imgt::simd::Width;
    for (Width w : {Width::Portable, Width::Avx2, Width::Avx512}) {
        if (w > imgt::simd::widest())
            break;
        const VectorWidthCap cap(w);
        SCOPED_TRACE(imgt::simd::name(w));
        f();
    }
}

} // namespace vexil::test
