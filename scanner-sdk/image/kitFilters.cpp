#include "scanner-sdk/image/kitFilters.h"

#include "scanner-sdk/image/rotationalGeometry.h"

#include <algorithm>
#include <cstring>

TKitFilters Kit;

void TKitFilters::Interleaving(TWorkImage& out, const TWorkImage& in, int start, int step)
{
    const int width = in.fGetWidth(), height = in.fGetHeight();
    if (out.fGetWidth() != width || out.fGetHeight() != height) {
        const bool fits = int64_t(width) * height <= out.Capacity();
        if (!(fits ? out.Resize(width, height) : out.SetSize(width, height)))
            return;
    }
    const size_t rowBytes = sizeof(float) * size_t(width);
    const auto copyRows = [&](int from, int to) {
        for (int y = std::max(from, 0); y < std::min(to, height); ++y)
            std::memcpy(out.Row(y), in.Row(y), rowBytes);
    };
    int e = std::max(0, start + Geo.roiTop);
    copyRows(0, e);
    if (step >= 1) {
        const int reach = std::max(step, 3);
        for (; e < Geo.roiBottom - step && e + reach < height; e += step) {
            std::memcpy(out.Row(e), in.Row(e), rowBytes);
            const float* a = in.Row(e);
            const float* b = in.Row(e + step);
            float* r1 = out.Row(e + 1);
            float* r2 = out.Row(e + 2);
            float* r3 = out.Row(e + 3);
            for (int x = 1; x < width - 1; ++x) {
                const float m = (a[x - 1] + 2 * a[x] + a[x + 1]) * 0.0625f;
                const float o = (b[x - 1] + 2 * b[x] + b[x + 1]) * 0.0625f;
                r1[x] = 3 * m + o;
                r2[x] = 2 * m + 2 * o;
                r3[x] = m + 3 * o;
            }
        }
    }
    copyRows(e, height);
}
