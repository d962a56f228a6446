#pragma once
// The unit's collimation mask: one segment per beam section, 1 = dark (not exposed), first segment first.
// Horizontal masks have 5 segments along the sweep, vertical ones 3.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexil::sensor {

class SegmentMask {
public:
    SegmentMask() = default;
    // '0' is an exposed segment, every other character a dark one.
    explicit SegmentMask(const std::string& text);
    virtual ~SegmentMask();
    SegmentMask(const SegmentMask&) = default;
    SegmentMask& operator=(const SegmentMask&) = default;

    void assign(const std::string& text);
    // count segments from the low bits of bits, the last segment in bit 0. count above 32 throws
    // VhException "Mask too long: %d".
    void assign(int bits, std::size_t count);

    // Throws VhException "Too big index: %d, size: %d." beyond the last segment.
    int at(std::size_t i) const;
    // Throws VhException "Mask is empty" for a mask without segments.
    bool isAll(bool value) const;
    // The first segment is the most significant bit.
    int toInteger() const;
    std::string toStr() const;

    std::size_t size() const { return segments.size(); }
    bool empty() const { return segments.empty(); }

    bool operator==(const SegmentMask& o) const { return segments == o.segments; }
    bool operator!=(const SegmentMask& o) const { return segments != o.segments; }

private:
    std::vector<std::uint8_t> segments;
};

} // namespace vexil::sensor
