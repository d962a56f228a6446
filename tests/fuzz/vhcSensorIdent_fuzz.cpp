// The sensor's identification text as the control box reports it: the flash-calibration number and
// the serial read from fixed offsets, and the serial whose calibration files the sensor uses.
//
// Input: byte 0 is the sensor type, the rest is the text (cut at its first NUL, at most 1024 bytes as
// the device keeps it).
#include "vhc/VhVhc.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 12)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0')).substr(0, 1024);
    int flash = -1;
    int serial = -1;
    vexil::vhc::parseSensorSerialText(text.c_str(), flash, serial);
    // Eight characters make at most an eight-digit number.
    if (flash < -9999999 || flash > 99999999 || serial < -9999999 || serial > 99999999)
        __builtin_trap();
    if (text.size() <= 10 && flash != 0)
        __builtin_trap();
    if (text.size() <= 19 && serial != 0)
        __builtin_trap();
    const int type = static_cast<int8_t>(data[0]);
    const int mapped = vexil::vhc::mapSensorSerial(serial, type);
    if (serial != 0 && mapped != serial && (mapped < 137404 || mapped > 137432))
        __builtin_trap();
    return 0;
}
