#pragma once
// What the library knows of an intraoral sensor: its type number and the FPGA version of its camera
// electronics (a hexadecimal text), and the flags derived from them; and the painter of the sensor's
// outline into an 8-bit mask.
#include <cstddef>
#include <string>
#include <vector>

#include "imgt/imageT2.h"

namespace vexil::sensor::dallow {

// A plain value. Owners set both fields; until then the version is empty and the type -1 (unknown),
// so every flag but isBigSensor throws.
class CameraVersion {
public:
    void setSensorType(int type) { sensorType = type; }
    int getSensorType() const { return sensorType; }
    void setFpgaVer(const std::string& ver) { fpgaVer = ver; }
    const std::string& getFpgaVerStr() const { return fpgaVer; }

    // The byte of the first two characters read as hexadecimal digits, (16 hi + lo) mod 256, where a
    // character that is no hex digit counts as 255; 255 for a text shorter than two characters.
    static unsigned char convHexToByte(const std::string& text);
    // convHexToByte of the version; std::runtime_error when it has fewer than two characters.
    unsigned char getFpgaVer() const;

    // Type 2 or 3; needs no version.
    bool isBigSensor() const;
    // 0x12..0x1F.
    bool isSensorS0() const;
    // 0x12..0x1F or 0xEA and above.
    bool isSensorHd() const;
    // 0xEA..0xEE.
    bool isSensorSpecialThreshold() const;
    // 0x90 and above with a type above 0, or 0x12..0x1F.
    bool isRoundCorners() const;

private:
    std::string fpgaVer;
    int sensorType = -1;
};

// Paints the corner areas outside a sensor's sensitive surface. Types above 1 have their two right
// corners cut at 45 degrees with legs of 287 pixels; rounding rounds the corners with a quarter circle
// (radius 33 for type 1, else 66). Masks smaller than 287 pixels either way are left alone.
class CornerPainter {
public:
    CornerPainter() = default;

    CornerPainter& withSensorType(int type)
    {
        sensorType = type;
        return *this;
    }
    CornerPainter& withRoundCorners(bool round)
    {
        roundCorners = round;
        return *this;
    }

    // table[k] = the largest j <= n with (n - k)^2 + j^2 <= n (n + 1); returns the index where the
    // quarter circle crosses its diagonal.
    static std::size_t makeTable(std::vector<unsigned short>& table, std::size_t n);

    void paintCorners(imgt::ImageT2<unsigned char>& mask, unsigned char value) const;

private:
    template <typename T>
    void paintCornersImpl(imgt::ImageT2<T>& mask, T value) const;

    int sensorType = 0;
    bool roundCorners = false;
};

} // namespace vexil::sensor::dallow
