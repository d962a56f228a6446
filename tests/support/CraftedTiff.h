#pragma once
// A little-endian TIFF built byte by byte whose one 16-bit grey page declares width x height
// pixels with the given compression, while the file holds a single strip of 16 bytes: a header
// that asks for far more than the file can give.
#include <cstdint>
#include <string>

namespace vexil::test {

inline std::string craftedTiff16(uint32_t width, uint32_t height, uint16_t compression)
{
    std::string f("II*\0", 4);
    const auto u16 = [&](uint16_t v) { f.append(reinterpret_cast<const char*>(&v), 2); };
    const auto u32 = [&](uint32_t v) { f.append(reinterpret_cast<const char*>(&v), 4); };
    u32(8);
    constexpr uint16_t SHORT = 3, LONG = 4;
    const uint32_t dataAt = 8 + 2 + 9 * 12 + 4;
    const struct {
        uint16_t tag, type;
        uint32_t value;
    } entries[] = {{256, LONG, width},  {257, LONG, height}, {258, SHORT, 16},
                   {259, SHORT, compression}, {262, SHORT, 1}, {273, LONG, dataAt},
                   {277, SHORT, 1},     {278, LONG, height}, {279, LONG, 16}};
    u16(9);
    for (const auto& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(1);
        if (e.type == SHORT) {
            u16(uint16_t(e.value));
            u16(0);
        } else {
            u32(e.value);
        }
    }
    u32(0);
    f.append(16, '\x11');
    return f;
}

} // namespace vexil::test
