#pragma once
// Finished line-sensor columns written into row-major images as one block.
#include <cstddef>

namespace vexil {
namespace vhdev {

// k columns of h values each, stored one after the other with the rightmost first, into rows 0 to
// h - 1 of the image raw (row stride w) from its first element on: column k - 1 - j goes to x = j.
// preview, when not null, gets the same values / 4 at the same places.
void writeColumnBlock(const unsigned short* block, std::size_t h, int k, unsigned short* raw,
                      unsigned short* preview, std::size_t w);

} // namespace vhdev
} // namespace vexil
