#include <cstring>

#include "core/LogFile.h"
#include "legacy/vhdev/VhWenda2eth.h"

namespace vexil {

void Wenda2ethImageUnpacker::init(int64_t w, int64_t h, uint16_t* frame0, uint16_t* frame1)
{
    carry = 0;
    phase = 0;
    cursor = nullptr;
    remaining = 0;
    destinations[0] = frame0;
    destinations[1] = frame1;
    nextFrame = 0;
    frameSize = w > 0 && h > 0 ? w * h : 0;
    step = 0;
    wrap = 0;
    countdown = 0;
    columnLength = 0;
    width = w;
    height = h;
}

bool Wenda2ethImageUnpacker::resetDestPtr()
{
    if (nextFrame > 1 || frameSize <= 0 || !destinations[nextFrame])
        return false;
    cursor = destinations[nextFrame] + frameSize - 1;
    ++nextFrame;
    remaining = frameSize;
    step = -width;
    wrap = frameSize - 1;
    countdown = columnLength = height;
    return true;
}

void Wenda2ethImageUnpacker::advanceDestPtr()
{
    cursor += step;
    if (--countdown == 0) {
        cursor += wrap;
        countdown = columnLength;
    }
}

int64_t Wenda2ethImageUnpacker::unpackGroups(const unsigned char* p, int64_t n)
{
    int64_t groups = n / 3;
    if (groups > remaining / 2)
        groups = remaining / 2;
    const int64_t taken = groups * 3;
    remaining -= groups * 2;
    const int64_t w = width;
    while (groups > 0) {
        if (countdown >= 2) {
            // Pairs within the current column: each group writes two pixels one row apart.
            int64_t k = countdown / 2;
            if (k > groups)
                k = groups;
            uint16_t* c = cursor;
            for (int64_t i = 0; i < k; ++i, p += 3) {
                const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                   static_cast<uint32_t>(p[2]) << 16;
                c[0] = static_cast<uint16_t>(v & 0x0FFF);
                c[-w] = static_cast<uint16_t>(v >> 12);
                c -= 2 * w;
            }
            cursor = c;
            groups -= k;
            countdown -= 2 * k;
            if (countdown == 0) {
                cursor += wrap;
                countdown = columnLength;
            }
        } else {
            // The group's second pixel opens the next column.
            const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                               static_cast<uint32_t>(p[2]) << 16;
            *cursor = static_cast<uint16_t>(v & 0x0FFF);
            advanceDestPtr();
            *cursor = static_cast<uint16_t>(v >> 12);
            advanceDestPtr();
            p += 3;
            --groups;
        }
    }
    return taken;
}

int64_t Wenda2ethImageUnpacker::unpackBytes(const unsigned char* p, int64_t n)
{
    int64_t i = 0;
    while (i < n) {
        if (remaining <= 0 && !resetDestPtr())
            return i;
        if (phase == 0 && remaining >= 2 && n - i >= 3) {
            i += unpackGroups(p + i, n - i);
            continue;
        }
        const unsigned b = p[i++];
        if (phase == 0) {
            carry = b;
            phase = 1;
        } else if (phase == 1) {
            *cursor = static_cast<uint16_t>(((b & 0x0F) << 8) | static_cast<unsigned>(carry));
            advanceDestPtr();
            --remaining;
            carry = b >> 4;
            phase = 2;
        } else {
            *cursor = static_cast<uint16_t>((b << 4) | static_cast<unsigned>(carry));
            advanceDestPtr();
            --remaining;
            phase = 0;
        }
    }
    return n;
}

int Wenda2ethImageUnpacker::unpackBurst(const unsigned char* burst)
{
    if (unpackBytes(burst, BURST) == BURST)
        return 1;
    VLOG(LS_ERR, "unpackBurst fail, ???");
    return 0;
}

int64_t Wenda2ethImageUnpacker::unpackBursts(const unsigned char* bytes, int64_t count)
{
    if (count <= 0)
        return 0;
    // Once both frames are full every later burst fails as well: one run over all of them.
    const int64_t taken = unpackBytes(bytes, count * BURST);
    const int64_t failed = count - taken / BURST;
    for (int64_t k = 0; k < failed; ++k)
        VLOG(LS_ERR, "unpackBurst fail, ???");
    return failed;
}

} // namespace vexil
