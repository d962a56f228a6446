/*
 * Cuts a length into equal segments, the last one possibly shorter, with a gap placed while more
 * than a gap's length remains; divideLength validates first because calculateSegLength subtracts
 * unsigned values and divides by segCount.
 */
#include "imgt/utils/separatedSegments.h"

#include <algorithm>

#include "imgt/exception.h"

namespace imgt::utils {

std::size_t SeparatedSegments::calculateSegLength(std::size_t length) const
{
    const std::size_t rest = length - (segCount - 1) * gapLen;
    return (rest + segCount - 1) / segCount;
}

void SeparatedSegments::validateArgs(std::size_t length) const
{
    if (length == 0)
        IMGT_RAISE("Lenght below: %d < 1.", 0);
    if (segCount == 0)
        IMGT_RAISE("Count below: %d < 1.", 0);
    // Compared without forming the product when it could wrap.
    const std::size_t gaps = segCount - 1;
    // Each segment needs at least one element besides the gaps: 3 segments with gaps of 5 need a
    // length of 13.
    if (length < segCount || (gapLen != 0 && gaps > (length - segCount) / gapLen))
        IMGT_RAISE("Length: %d too small.", static_cast<int>(std::min<std::size_t>(length, 0x7fffffff)));
}

SeparatedSegments& SeparatedSegments::divideLength(std::size_t length)
{
    validateArgs(length);
    if (segCount == 1) {
        segments.emplace_back(0, length);
        return *this;
    }
    const std::size_t segLen = calculateSegLength(length);
    std::size_t pos = 0;
    // Length 100, 3 segments and gaps of 5 give 0-30, 35-65 and 70-100.
    while (pos < length) {
        const std::size_t d = std::min(segLen, length - pos);
        segments.emplace_back(pos, pos + d);
        pos += d;
        if (gapLen > 0 && pos + gapLen < length) {
            gaps.emplace_back(pos, pos + gapLen);
            pos += gapLen;
        }
    }
    return *this;
}

} // namespace imgt::utils
