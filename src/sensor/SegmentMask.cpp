/*
 * Stores a mask as one byte per segment, 0 or 1, and converts it to and from text and integers,
 * with the first segment leftmost in text and most significant in an integer.
 */
#include "sensor/SegmentMask.h"

#include "core/VhException.h"

namespace vexil::sensor {

namespace {
constexpr std::size_t kMaxBits = 32;
}

SegmentMask::SegmentMask(const std::string& text)
{
    assign(text);
}

SegmentMask::~SegmentMask() = default;

void SegmentMask::assign(const std::string& text)
{
    segments.clear();
    segments.reserve(text.size());
    for (char c : text)
        segments.push_back(c == '0' ? 0 : 1);
}

void SegmentMask::assign(int bits, std::size_t count)
{
    if (count > kMaxBits)
        throw VH_EXCEPTION("Mask too long: %d", static_cast<int>(count));
    // Unsigned, so that the shifts are well defined for negative bits too; the limit of 32 keeps
    // every shift below the type's width. Bits 6 with count 5 give 0, 0, 1, 1, 0.
    const auto u = static_cast<std::uint32_t>(bits);
    segments.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i)
        segments[i] = static_cast<std::uint8_t>((u >> (count - 1 - i)) & 1u);
}

int SegmentMask::at(std::size_t i) const
{
    if (i >= segments.size())
        throw VH_EXCEPTION("Too big index: %d, size: %d.", static_cast<int>(i), static_cast<int>(segments.size()));
    return segments[i];
}

bool SegmentMask::isAll(bool value) const
{
    if (segments.empty())
        throw VH_EXCEPTION("Mask is empty");
    // Segments hold only 0 or 1, so one plain comparison per segment decides.
    const std::uint8_t v = value ? 1 : 0;
    for (std::uint8_t s : segments)
        if (s != v)
            return false;
    return true;
}

int SegmentMask::toInteger() const
{
    // Unsigned shifts: a 32-segment mask fills the sign bit without overflow.
    std::uint32_t v = 0;
    // Each step moves the earlier segments up one bit: 00110 gives 6.
    for (std::uint8_t s : segments)
        v = (v << 1) | s;
    return static_cast<int>(v);
}

std::string SegmentMask::toStr() const
{
    std::string s;
    s.reserve(segments.size());
    for (std::uint8_t v : segments)
        s.push_back(v ? '1' : '0');
    return s;
}

} // namespace vexil::sensor
