#pragma once
// Division of a length into a number of segments kept apart by gaps of a fixed
// length, as row bands that separate threads can work on without touching.
#include <cstddef>
#include <vector>

#include "imgt/ranget.h"

namespace imgt::utils {

class SeparatedSegments {
public:
    using Range = RangeT<std::size_t>;

    SeparatedSegments() = default;

    SeparatedSegments& withSegCount(std::size_t n)
    {
        segCount = n;
        return *this;
    }
    SeparatedSegments& withGapLen(std::size_t n)
    {
        gapLen = n;
        return *this;
    }

    // ceil((length - (segCount - 1) * gapLen) / segCount); call validateArgs first.
    std::size_t calculateSegLength(std::size_t length) const;
    // Raises "Lenght below: %d < 1.", "Count below: %d < 1." or "Length: %d too small.".
    void validateArgs(std::size_t length) const;
    // Appends the segments and the gaps between them to the two lists (not emptied
    // first). A remainder no longer than one gap becomes a last segment touching the
    // one before it.
    SeparatedSegments& divideLength(std::size_t length);

    std::size_t gapLen = 0;
    std::size_t segCount = 1;
    std::vector<Range> segments;
    std::vector<Range> gaps;
};

} // namespace imgt::utils
