#pragma once
// Helpers of the fixed chain's tests: log records of a stage, and a lateral-ceph-like scene.
#include <string>

#include "core/logBase.h"
#include "imgt/imageT2.h"
#include "support/LogLines.h"

namespace vexil::test {

inline int countRecords(LogStrStream& log, const char* sev, const std::string& text)
{
    return countLogRecords(log.stream().str(), sev, text);
}

// Column bands of a 12-bit ceph scene as attenuation (the image inverted about 4095): dense tissue up
// to softFrom, soft tissue up to backgroundFrom, direct background up to marginFrom, then the unexposed
// margin. The signal image (4095 - attenuation, pixelMax 4095) is returned.
struct WedgeScene {
    int w = 600;
    int h = 500;
    int softFrom = 399;
    int backgroundFrom = 519;
    int marginFrom = 560;
    unsigned short dense = 3500;
    unsigned short soft = 800;
    unsigned short background = 100;
    unsigned short margin = 3000;

    unsigned short attenuation(int x) const
    {
        return x < softFrom ? dense : x < backgroundFrom ? soft : x < marginFrom ? background : margin;
    }

    imgt::ImageT2<unsigned short> make() const
    {
        imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                    static_cast<unsigned short>(4095 - attenuation(x));
        img.attrib().pixelMax = 4095;
        img.attrib().pixelUm = 139.1;
        return img;
    }
};

} // namespace vexil::test
