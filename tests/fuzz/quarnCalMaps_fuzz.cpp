// The flat panel's calibration maps as a capture loads them: the bad, flat and offset map TIFFs of the
// panel's serial number. The input's first byte picks the map (or maps) the rest of it replaces, the
// next two the panel's frame size (1..32 each); the other maps are good ones of that size. Loading
// answers 1 with gain and bad maps of the frame size, or 602.
#include <cstddef>
#include <cstdint>

#include "core/errcodes.h"
#include "fuzzFile.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "imgt/size.h"
#include "rwini/iniTyped.h"
#include "sensor/quarn/quarn.h"

namespace {

using vexil::sensor::quarn::Quarn;

template <typename T>
void writeMap(const std::string& path, int w, int h, T value)
{
    const imgt::ImageT2<T> map(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                               imgt::InitValue<T>(value, true));
    if (imgt::io::saveImg(map, path) != imgt::io::Ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const unsigned roles = data[0] % 7 + 1; // bit 0 bad, 1 flat, 2 offset
    const int w = 1 + data[1] % 32, h = 1 + data[2] % 32;
    const std::string dir = fuzz::folder();
    const std::string names[3] = {dir + "/QuarnF1_badmap.tif", dir + "/QuarnF1_flatmap.tif",
                                  dir + "/QuarnF1_offsetmap.tif"};
    writeMap<unsigned char>(names[0], w, h, 0);
    writeMap<unsigned short>(names[1], w, h, 1000);
    writeMap<unsigned short>(names[2], w, h, 100);
    for (int i = 0; i < 3; ++i)
        if (roles & (1u << i))
            fuzz::writeFile(names[i].substr(dir.size() + 1), data + 3, size - 3);

    static Quarn quarn;
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set("QUARN", "dataver", 1);
    doc.set("QUARN", "serialno", std::string("F1"));
    doc.set("QUARN", "swver", std::string("1.0"));
    doc.set("QUARN", "frameSize", imgt::Size{w, h});
    if (quarn.readMetadata(doc) != VEXIL_OK)
        __builtin_trap();
    const short rc = quarn.initCalibration(true, dir.c_str());
    if (rc == VEXIL_OK) {
        if (quarn.getFrameGain().w() != w || quarn.getFrameGain().h() != h || quarn.getFrameBad().w() != w ||
            quarn.getFrameBad().h() != h)
            __builtin_trap();
    } else if (rc != VEXIL_SENSOR_NOT_CALIBRATED) {
        __builtin_trap();
    }
    return 0;
}
