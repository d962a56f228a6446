// Built with finite math (see src/CMakeLists.txt): every operand is a finite number, and the
// compiler may then turn the clamps into vector min and max.
#include "sensor/calibration/compensateRows.h"

namespace vexil::sensor::calibration {

float compensateRow(unsigned short* p, const float* t, int n, float k, float base, float g)
{
    float m = 0;
    for (int i = 0; i < n; ++i) {
        float v = (static_cast<float>(p[i]) - (t[i] * k + base)) * g;
        v = v > 0.0f ? v : 0.0f;
        m = m > v ? m : v;
        const float r = v + 0.5f;
        p[i] = static_cast<unsigned short>(static_cast<int>(r < 65535.0f ? r : 65535.0f));
    }
    return m;
}

float compensateRow(const unsigned short* p, float* out, const float* t, int n, float k, float base, float g)
{
    float m = 0;
    for (int i = 0; i < n; ++i) {
        float v = (static_cast<float>(p[i]) - (t[i] * k + base)) * g;
        v = v > 0.0f ? v : 0.0f;
        m = m > v ? m : v;
        out[i] = v;
    }
    return m;
}

} // namespace vexil::sensor::calibration
