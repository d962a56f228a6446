// The line sensor's ".cal" file as a new calibration reads it back for the rows the factory marked bad,
// and the sensor's "eepromDump.txt" of bad rows, on arbitrary text. The first two bytes give the
// calibration's row count (up to 4096), the third picks the file (bit 0: the dump) and the unit (bit 1:
// panoramic). The new file is always written and no row state is added or lost.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzzFile.h"
#include "sensor/calibration/zyrex4Calibrator.h"

using vexil::sensor::calibration::Zyrex4Calibrator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int h = (data[0] | data[1] << 8) % 4097;
    const bool dump = data[2] & 1;
    const bool pan = data[2] & 2;
    Zyrex4Calibrator cal(pan);
    cal.rowStates().assign(static_cast<std::size_t>(h), 0);

    if (dump) {
        // The dump is read from the current folder, and removed.
        fuzz::writeFile("eepromDump.txt", data + 3, size - 3);
        const int back = ::open(".", O_RDONLY | O_DIRECTORY);
        if (back < 0 || ::chdir(fuzz::folder().c_str()) != 0)
            __builtin_trap();
        cal.readEEPROMDump(false);
        if (::fchdir(back) != 0)
            __builtin_trap();
        ::close(back);
        if (cal.rowStates().size() != static_cast<std::size_t>(h))
            __builtin_trap();
        return 0;
    }

    const std::string path = fuzz::writeFile("sensor.cal", data + 3, size - 3);
    const CalibrationImage image{64, h, 1};
    const vexil::sensor::calibration::CcdInfo ccd;
    const vexil::sensor::calibration::CephSensorOffset offset;
    if (!cal.save(image, ccd, offset, path.c_str(), false) || cal.rowStates().size() != static_cast<std::size_t>(h))
        __builtin_trap();
    return 0;
}
