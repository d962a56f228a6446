/*
 * Checks and decodes the X-ray unit's frames and builds the PC's answer from the decoded values,
 * with one checksum for both directions; a received frame has to pass isValidUnitFrame before its
 * values mean anything.
 */
#include "vhc/lumnetFrame.h"

#include <cstring>

namespace vexil::vhc::lumnet {

unsigned char checksum(const unsigned char* bytes, std::size_t n)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += bytes[i];
    return static_cast<unsigned char>(sum & 0xFF);
}

bool isValidUnitFrame(const unsigned char* frame)
{
    return frame[0] == UNIT_SFD && frame[UNIT_FRAME_LEN - 1] == checksum(frame, UNIT_FRAME_LEN - 1);
}

UnitValues decodeUnitFrame(const unsigned char* frame)
{
    UnitValues v;
    v.kv = frame[1];
    v.ma = frame[2];
    const unsigned value = (static_cast<unsigned>(frame[3]) << 8) | frame[4];
    v.isDap = (frame[6] & 0x80) != 0;
    // Bytes 0x01 0x2C give 300: with 0xC0 in byte 6 the dose is 30.0, with 0x80 it is 300.0, and
    // with bit 7 clear it is 300 ms.
    if (v.isDap)
        v.dap = (frame[6] & 0x40) != 0 ? value / 10.0 : static_cast<double>(value);
    else
        v.exposureTimeMs = static_cast<int>(value);
    v.handshake = (frame[7] & 0x80) != 0;
    v.signal = (frame[7] & 0x40) != 0;
    return v;
}

void buildAnswer(const UnitValues& values, bool blocked, unsigned char* answer)
{
    std::memset(answer, 0, PC_FRAME_LEN);
    answer[0] = PC_SFD;
    unsigned char ctrl = blocked ? 0 : CTRL_RELEASE;
    if (values.signal)
        ctrl |= CTRL_SIGNAL;
    if (!values.isDap)
        ctrl |= CTRL_EXPOSURE_TIME;
    answer[5] = ctrl;
    // Computed last because the sum covers the control byte.
    answer[PC_FRAME_LEN - 1] = checksum(answer, PC_FRAME_LEN - 1);
}

} // namespace vexil::vhc::lumnet
