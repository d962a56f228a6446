/*
 * Rewrites an image's marker list for a program: a list made up wholly of the program's right-side
 * markers becomes blanks ending in "R", and one with a different marker becomes a single "L". Two
 * helpers move such lists to and from four slots of three bytes.
 */
#include "xray/kestraSimpleTmjMarkers.h"

#include <algorithm>
#include <cstring>

namespace vexil::xray::kestra {

std::vector<std::string> KestraSimpleTmjMarkers::arrayToVector(const char markers[4][3])
{
    std::vector<std::string> out;
    // The first empty slot ends the list, so markers behind a gap are not read.
    for (int i = 0; i < 4 && markers[i][0] != 0; ++i)
        out.emplace_back(markers[i], strnlen(markers[i], 2)); // a slot without its zero holds 2 chars
    return out;
}

void KestraSimpleTmjMarkers::vectorToArray(const std::vector<std::string>& markers, char out[4][3])
{
    for (std::size_t i = 0; i < 4; ++i) {
        std::memset(out[i], 0, 3);
        if (i < markers.size())
            std::memcpy(out[i], markers[i].data(), std::min<std::size_t>(markers[i].size(), 2));
    }
}

std::vector<std::string> KestraSimpleTmjMarkers::getRightSideTmjMarkers(int program)
{
    switch (program) {
    case 5100:
    case 5800: return {"A", "AL"};
    case 5200: return {"LP"};
    case 5300: return {"A", "AL", "LP"};
    default: return {};
    }
}

bool KestraSimpleTmjMarkers::containsOnlyInWhiteList(const std::vector<std::string>& markers,
                                                     const std::vector<std::string>& allowed)
{
    // all_of is true for an empty list, so that case is refused first.
    if (markers.empty() || allowed.empty())
        return false;
    return std::all_of(markers.begin(), markers.end(), [&allowed](const std::string& m) {
        return std::find(allowed.begin(), allowed.end(), m) != allowed.end();
    });
}

std::vector<std::string> KestraSimpleTmjMarkers::convert(const std::vector<std::string>& markers, int program)
{
    const std::vector<std::string> right = getRightSideTmjMarkers(program);
    if (markers.empty() || right.empty())
        return markers;
    // For 5300, {"A", "LP"} gives {" ", "R"}, keeping the count; for 5200 the same list gives
    // {"L"}, as "A" is not allowed there.
    if (containsOnlyInWhiteList(markers, right)) {
        std::vector<std::string> out(markers.size(), " ");
        out.back() = "R";
        return out;
    }
    return {"L"};
}

} // namespace vexil::xray::kestra
