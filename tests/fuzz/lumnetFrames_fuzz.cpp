// The intraoral X-ray unit's serial frames as the serial-link thread takes them from the port: bytes
// before a start byte skipped, the next 11 bytes completing a frame, frames with a wrong checksum
// dropped, every other frame decoded and answered.
//
// Input: byte 0 bit 0 blocks the exposure in the answers; the rest is what the unit sends.
#include "vhc/lumnetFrame.h"

#include <cstddef>
#include <cstdint>

using namespace vexil::vhc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool blocked = (data[0] & 1) != 0;
    size_t pos = 1;
    while (pos < size) {
        if (data[pos] != lumnet::UNIT_SFD) {
            ++pos;
            continue;
        }
        if (size - pos < static_cast<size_t>(lumnet::UNIT_FRAME_LEN))
            break;
        const unsigned char* frame = data + pos;
        pos += lumnet::UNIT_FRAME_LEN;
        if (!lumnet::isValidUnitFrame(frame))
            continue;
        const lumnet::UnitValues v = lumnet::decodeUnitFrame(frame);
        if (v.kv < 0 || v.kv > 255 || v.ma < 0 || v.ma > 255 || v.exposureTimeMs < 0 || v.exposureTimeMs > 65535 ||
            v.dap < 0.0 || v.dap > 65535.0 || (v.isDap && v.exposureTimeMs != 0))
            __builtin_trap();
        unsigned char answer[lumnet::PC_FRAME_LEN + 4];
        for (unsigned char& b : answer)
            b = 0xA5;
        lumnet::buildAnswer(v, blocked, answer);
        const unsigned char ctrl = answer[5];
        if (answer[0] != lumnet::PC_SFD || answer[7] != lumnet::checksum(answer, 7) || (ctrl & 0x1F) != 0 ||
            ((ctrl & lumnet::CTRL_RELEASE) != 0) == blocked || ((ctrl & lumnet::CTRL_SIGNAL) != 0) != v.signal ||
            ((ctrl & lumnet::CTRL_EXPOSURE_TIME) != 0) == v.isDap)
            __builtin_trap();
        for (size_t i = lumnet::PC_FRAME_LEN; i < sizeof answer; ++i)
            if (answer[i] != 0xA5)
                __builtin_trap();
    }
    return 0;
}
