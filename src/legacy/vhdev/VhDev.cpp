#include "legacy/vhdev/VhDev.h"

namespace vexil {

int CVhDevice::m_nSelectedDevIndex = -1;
int CVhDevice::m_nSelectedModeIndex = 0;

CVhDevice::CVhDevice() = default;
CVhDevice::~CVhDevice() = default;

void CVhDevice::InitStatic()
{
    m_nSelectedDevIndex = -1;
    m_nSelectedModeIndex = 0;
}

int CVhDevice::selectedDevIndex() { return m_nSelectedDevIndex; }
int CVhDevice::selectedModeIndex() { return m_nSelectedModeIndex; }

short CVhDevice::GetParamType(long tag)
{
    struct Range {
        long first;
        long last;
        short type;
    };
    static const Range kRanges[] = {
        {100, 102, 0},   {106, 109, 0},   {110, 111, 1},   {112, 113, 0},   {120, 120, 1},
        {200, 200, 1},   {201, 213, 0},   {300, 304, 0},   {400, 406, 1},   {407, 407, 0},
        {500, 500, 1},   {501, 504, 0},   {506, 511, 0},   {700, 703, 0},   {1000, 1000, 0},
        {1001, 1002, 1}, {1003, 1011, 0}, {1013, 1013, 0}, {1015, 1018, 0}, {1100, 1119, 0},
        {1200, 1219, 0}, {1300, 1319, 0}, {1400, 1419, 0},
    };
    for (const Range& r : kRanges) {
        if (tag >= r.first && tag <= r.last)
            return r.type;
    }
    return 2;
}

bool CVhDevice::isV1session() const { return true; }
int CVhDevice::sessionId() const { return 0; }

void CVhDevice::lockWriteImage() { m_imageMutex.lock(); }
void CVhDevice::unlockWriteImage() { m_imageMutex.unlock(); }

} // namespace vexil
