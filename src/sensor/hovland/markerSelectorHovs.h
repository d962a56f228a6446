#pragma once
// Marker letters of the layer-stack unit's programs (L, R, P, A) by program family and the horizontal
// segment mask (1 = segment dark).
#include <cstddef>
#include <string>

#include "sensor/SegmentMask.h"
#include "sensor/studyLayer.h"

namespace vexil::sensor::hovland {

class MarkerSelectorHovs : public MarkerSelector {
public:
    MarkerSelectorHovs() = default;
    explicit MarkerSelectorHovs(int program) : program(program) {}
    ~MarkerSelectorHovs() override;

    void setProgram(int p) override { program = p; }
    void setMask(const SegmentMask& m) override { mask = m; }
    // Throws VhException "Unable to determine Marker for program: %d" when the program and mask give no
    // letter, and the mask's own errors when a needed segment is missing.
    std::string getMarker(std::size_t slice) const override;

private:
    std::string getPanMarker() const;
    std::string getBwMarker() const;
    std::string getTmj5000marker(std::size_t slice) const;
    std::string getTmj5100_5300marker(std::size_t slice) const;
    static std::string getSinusMarker(int program);

    int program = 0;
    SegmentMask mask;
};

} // namespace vexil::sensor::hovland
