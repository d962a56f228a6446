// The line-sensor curve files on arbitrary contents: "spline.txt" (the input up to its first NUL) and
// "splineParams.txt" (the rest), read from the working directory as the device reads them. A curve
// reported usable must fit the capacity given and run from 0 to 4095 with rising x.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzzFile.h"
#include "zyrex2Device.h"

namespace {

constexpr int kCapacity = 20;

using Device = fuzz::Zyrex2Device;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The device reads both files from the working directory.
    static const bool inFolder = ::chdir(fuzz::folder().c_str()) == 0;
    if (!inFolder)
        std::abort();
    const auto [curve, params] = fuzz::splitAtNul(data, size);
    fuzz::writeFile("spline.txt", curve);
    fuzz::writeFile("splineParams.txt", params);

    Device d;
    // One spare element on each side shows a write beyond the capacity.
    float x[kCapacity + 2] = {};
    float y[kCapacity + 2] = {};
    x[kCapacity + 1] = y[kCapacity + 1] = -7.0f;
    int count = kCapacity;
    const int usable = d.getSplineControlPoint(x + 1, y + 1, count);
    if (count < 0 || count > kCapacity || x[0] != 0.0f || y[0] != 0.0f || x[kCapacity + 1] != -7.0f ||
        y[kCapacity + 1] != -7.0f)
        std::abort();
    if (usable == 1) {
        if (count < 3 || x[1] != 0.0f || x[count] != 4095.0f)
            std::abort();
        for (int i = 2; i <= count; ++i)
            if (!(x[i] > x[i - 1]))
                std::abort();
    } else if (usable != 0) {
        std::abort();
    }

    int outInt = 0;
    double outDouble = 0;
    d.getSplineInputAndOutput(outInt, outDouble);
    return 0;
}
