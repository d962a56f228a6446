/*
 * Picks a marker letter from the program number's range, the horizontal segment mask and, for
 * programs 5000 to 5999, the slice. The helpers return an empty string where they have no letter,
 * and getMarker turns that into the exception. Program and mask must be set first: the initial
 * program 0 lies in no range and throws.
 */
#include "sensor/hovland/markerSelectorHovs.h"

#include "core/VhException.h"

namespace vexil::sensor::hovland {

MarkerSelectorHovs::~MarkerSelectorHovs() = default;

std::string MarkerSelectorHovs::getMarker(std::size_t slice) const
{
    std::string m;
    if (program >= 1000 && program <= 3999)
        m = getPanMarker();
    else if (program >= 4000 && program <= 4999)
        m = getBwMarker();
    else if (program >= 5000 && program <= 5099)
        m = getTmj5000marker(slice);
    else if (program >= 5100 && program <= 5999)
        m = getTmj5100_5300marker(slice);
    else if (program >= 6000 && program <= 6999)
        m = getSinusMarker(program);
    if (m.empty())
        throw VH_EXCEPTION("Unable to determine Marker for program: %d", program);
    return m;
}

std::string MarkerSelectorHovs::getPanMarker() const
{
    // "R" needs segments 0 and 1 dark and at least one other exposed; the mask "11011" is the
    // exception and gives "L", as a fully dark mask does.
    const bool right = !mask.isAll(true) && mask.at(0) && mask.at(1) && mask.toStr() != "11011";
    return right ? "R" : "L";
}

std::string MarkerSelectorHovs::getBwMarker() const
{
    return mask.at(0) && mask.at(1) ? "R" : "L";
}

std::string MarkerSelectorHovs::getTmj5000marker(std::size_t slice) const
{
    const bool leftDark = mask.at(0) != 0;
    const bool rightDark = mask.at(4) != 0;
    // One letter per slice: with both ends exposed, slices 0, 1 and 2 give L, L and R.
    const char* pattern = !leftDark ? (!rightDark ? "LLR" : "LL") : (!rightDark ? "LR" : "L");
    const std::string p(pattern);
    // A slice past the pattern gives a blank, not an empty string, so getMarker does not throw for
    // it.
    return slice < p.size() ? std::string(1, p[slice]) : std::string(" ");
}

std::string MarkerSelectorHovs::getTmj5100_5300marker(std::size_t slice) const
{
    const bool leftDark = mask.at(0) != 0;
    const bool rightDark = mask.at(4) != 0;
    if (!leftDark && !rightDark) {
        if (slice == 0 || slice == 2)
            return "L";
        if (slice == 1 || slice == 3)
            return "R";
        // Slice 4 and up end here, and getMarker throws.
        return std::string();
    }
    // With one end dark the slice number plays no part; with both dark the result is empty.
    if (!leftDark)
        return "L";
    if (!rightDark)
        return "R";
    return std::string();
}

std::string MarkerSelectorHovs::getSinusMarker(int program)
{
    switch (program) {
    case 6111:
    case 6211:
        return "L";
    case 6311:
    case 6511:
        return "P";
    case 6411:
    case 6611:
        return "A";
    default:
        return std::string();
    }
}

} // namespace vexil::sensor::hovland
