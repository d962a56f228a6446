#include "scanner-sdk/image/artwork.h"

#include "scanner-sdk/image/scanImage.h"

#include <algorithm>

TArtwork Art;

TArtwork::TArtwork() : planeWidth(GEO_WIDTH), planeHeight(GEO_HEIGHT)
{
    InitCalibration();
}

void TArtwork::InitCalibration()
{
    const size_t n = size_t(planeWidth) * size_t(planeHeight);
    for (auto& plane : gainPlane) {
        if (!plane)
            plane.reset(new float[n]);
        std::fill_n(plane.get(), n, 1.0f);
    }
}

void TArtwork::FrameAvg(float out[4])
{
    const TScanImage& raw = *gRawImage;
    const int width = raw.fGetWidth(), height = raw.fGetHeight();
    const int c = width / 2;
    const int n = c - 1200;
    const int margin = gResolution == 0 ? 150 : 82;
    double sum[4] = {};
    int64_t taken = 0; // samples per facet: the same for all four
    const auto add = [n](const uint16_t* p) {
        int64_t s = 0;
        for (int i = 0; i < n; ++i)
            s += p[i];
        return double(s);
    };
    if (n >= 1) {
        for (int y = margin; y < height - margin; y += 2) {
            const uint16_t* even = raw.Row(y);
            const uint16_t* odd = raw.Row(y + 1);
            sum[0] += add(even + 600);
            sum[1] += add(even + c + 600);
            sum[2] += add(odd + 600);
            sum[3] += add(odd + c + 600);
            taken += n;
        }
    }
    for (int k = 0; k < 4; ++k)
        out[k] = taken ? float(sum[k] / double(taken)) : 0.0f;
}

namespace {

// Each value over the largest, or 1 when the largest is 0.
void normalise(const float in[4], float out[4])
{
    const float a = TArtwork::MaxVal(in, 4);
    for (int k = 0; k < 4; ++k)
        out[k] = a != 0 ? in[k] / a : 1.0f;
}

} // namespace

void TArtwork::Cal3FacetRelation(float out[4])
{
    FrameAvg(out);
    normalise(out, facetRatio);
}

int TArtwork::FindZero(float out[4])
{
    FrameAvg(out);
    float v[4];
    normalise(out, v);
    int best = 0;
    double bestD = 1000000.0;
    for (int j = 0; j < 4; ++j) {
        double d = 0;
        for (int k = 0; k < 4; ++k) {
            const double e = double(facetRatio[k]) - double(v[(j + k) % 4]);
            d += e * e;
        }
        if (d < bestD) {
            bestD = d;
            best = j;
        }
    }
    return best;
}

float TArtwork::MaxVal(const float* values, int n)
{
    return n >= 1 ? *std::max_element(values, values + n) : 0.0f;
}
