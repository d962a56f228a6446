#pragma once
// Out of memory on request. While an object lives, operator new refuses every request of at least
// minBytes with std::bad_alloc, after letting the first `allowed` of them through; smaller requests
// are served as usual. Only executables linked with the vexil_alloc_failure objects (which replace the
// global operator new) have it.
//
//   vexil::test::BigAllocFailure oom(1 << 20);   // no block of 1 MiB or more from here on
//   EXPECT_EQ(load(...), VEXIL_OUT_OF_MEMORY);
//   EXPECT_EQ(oom.refused(), 1);
#include <cstddef>

namespace vexil::test {

class BigAllocFailure {
public:
    explicit BigAllocFailure(std::size_t minBytes, int allowed = 0);
    ~BigAllocFailure();
    BigAllocFailure(const BigAllocFailure&) = delete;
    BigAllocFailure& operator=(const BigAllocFailure&) = delete;

    // Requests of at least minBytes since construction: all of them, and those refused.
    int requests() const;
    int refused() const;
};

} // namespace vexil::test
