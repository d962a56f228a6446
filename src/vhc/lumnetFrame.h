#pragma once
// Frames of the serial link to the intraoral X-ray unit. The unit sends 12 bytes: 0xDB, kV, mA, a
// 16-bit value (high byte first: the exposure time in ms, or the dose-area product when byte 6 bit 7
// is set, in tenths when bit 6 is set too), an unused byte, the value kind, the release flags (bit 7:
// the unit takes part in the release, bit 6: its exposure signal), three unused bytes and the sum of
// bytes 0 to 10. The PC answers every valid frame with 8 bytes: 0xDD, four zeros, the control byte
// (bit 7 release, bit 6 the signal echoed, bit 5 the frame carried an exposure time), a zero and the
// sum of bytes 0 to 6.
#include <cstddef>

namespace vexil::vhc::lumnet {

constexpr unsigned char UNIT_SFD = 0xDB;
constexpr unsigned char PC_SFD = 0xDD;
constexpr int UNIT_FRAME_LEN = 12;
constexpr int PC_FRAME_LEN = 8;

constexpr unsigned char CTRL_RELEASE = 0x80;
constexpr unsigned char CTRL_SIGNAL = 0x40;
constexpr unsigned char CTRL_EXPOSURE_TIME = 0x20;

// Sum of n bytes, modulo 256.
unsigned char checksum(const unsigned char* bytes, std::size_t n);

// What one unit frame says.
struct UnitValues {
    int kv = 0;
    int ma = 0;
    bool isDap = false;     // the 16-bit value is a dose-area product
    int exposureTimeMs = 0; // when !isDap
    double dap = 0.0;       // when isDap
    bool handshake = false; // the unit takes part in the exposure release
    bool signal = false;    // the unit's exposure signal
};

// A 12-byte frame starting with UNIT_SFD whose last byte is the sum of the others.
bool isValidUnitFrame(const unsigned char* frame);
// The values of a 12-byte frame (the caller has checked it).
UnitValues decodeUnitFrame(const unsigned char* frame);
// The 8-byte answer to a frame with these values; blocked clears the release bit.
void buildAnswer(const UnitValues& values, bool blocked, unsigned char* answer);

} // namespace vexil::vhc::lumnet
