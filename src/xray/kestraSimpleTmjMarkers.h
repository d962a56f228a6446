#pragma once
// Side letters for the compact unit's TMJ exposures: the markers the unit reports for a TMJ program are
// replaced by "R" (right-side set) or "L" (anything else) before they are burned into the image.
#include <string>
#include <vector>

namespace vexil::xray::kestra {

class KestraSimpleTmjMarkers {
public:
    // The driver's form: 4 slots of up to 2 characters and a terminating zero; an empty slot ends the list.
    static std::vector<std::string> arrayToVector(const char markers[4][3]);
    // The first 4 markers, each cut to 2 characters; slots without a marker are zeroed.
    static void vectorToArray(const std::vector<std::string>& markers, char out[4][3]);
    static std::vector<std::string> getRightSideTmjMarkers(int program);
    // False when either list is empty; else whether every marker equals an allowed entry.
    static bool containsOnlyInWhiteList(const std::vector<std::string>& markers,
                                        const std::vector<std::string>& allowed);
    // Unchanged when there are no markers or the program has no right-side set; a right-side set
    // becomes blanks ending in "R"; anything else the single "L".
    static std::vector<std::string> convert(const std::vector<std::string>& markers, int program);
};

} // namespace vexil::xray::kestra
