#pragma once
// Inside the legacy device base only: buffers, the 8-bit window and the demo pace shared by its sources.
#include <cstddef>
#include <memory>
#include <new>

namespace vexil::vhdev {

// True when a test asked this allocation to fail.
bool allocationFails();

// n values, or null when memory runs out.
template <typename T>
std::unique_ptr<T[]> allocate(std::size_t n)
{
    if (allocationFails())
        return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

// The byte table of w x h 16-bit values: max(maximum, 4095) + 1 entries mapping the window that cuts
// `fraction` of the pixels at each end linearly onto 0..255. Null when memory runs out.
std::unique_ptr<unsigned char[]> windowTable(const unsigned short* pixels, int w, int h, double fraction);

// Pause of one simulated grab step.
int demoStepMs();

} // namespace vexil::vhdev
