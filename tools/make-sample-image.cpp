// Writes a synthetic panoramic-like test image: one page, 16-bit grey, one sample per pixel, values
// 0..4095, resolution in pixels per centimetre so that readers find the pixel size. Everything is
// drawn here; no image from elsewhere is used.
//
//   make-sample-image OUT.tif [WIDTH HEIGHT [PIXEL_UM]]     (defaults 1000 500 100)
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxValue = 4095;

bool parseInt(const char* text, int lo, int hi, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end != 0 || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Smooth step from 1 inside to 0 outside over a soft edge of width soft (same units as d).
double inside(double d, double soft) { return std::clamp(0.5 - d / soft, 0.0, 1.0); }

// Attenuation-like picture in 0..1: soft tissue, the jaw arch, two rows of teeth with pulp, the
// spine shadows at both sides; brighter means more material.
std::vector<double> drawScene(int w, int h)
{
    std::vector<double> a(static_cast<std::size_t>(w) * h, 0.0);
    for (int y = 0; y < h; ++y) {
        const double v = (y + 0.5) / h; // 0 top .. 1 bottom
        for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w; // 0 left .. 1 right
            const double cx = u - 0.5;
            double m = 0.15 + 0.1 * std::exp(-cx * cx / 0.08); // soft tissue
            // The bite line curves down towards the middle like a smile.
            const double occl = 0.42 + 0.1 * std::cos(cx * kPi);
            // Upper and lower jaw bone bands around the roots, thinner towards the sides.
            const double band = 0.22 - 0.08 * std::fabs(cx);
            m += 0.22 * inside(std::fabs(v - (occl + band)) - band * 0.6, 0.04);
            m += 0.16 * inside(std::fabs(v - (occl - band)) - band * 0.55, 0.04);
            // Teeth: 16 per jaw across the middle 80 % of the width, crowns at the bite line,
            // roots narrowing away from it, a darker pulp inside.
            const double fromBite = std::fabs(v - occl);
            const double length = v < occl ? 0.28 : 0.32;
            if (std::fabs(cx) < 0.4 && fromBite < length) {
                const double t = (cx + 0.4) / 0.8 * 16.0;
                const double local = t - std::floor(t) - 0.5; // -0.5..0.5 within one tooth
                const double taper = 1.0 - 0.6 * fromBite / length;
                const double halfWidth = (0.4 - 0.1 * std::fabs(cx)) * taper;
                const double tooth = inside(std::fabs(local) - halfWidth, 0.06) * inside(fromBite - length, 0.03);
                const double pulp = fromBite > 0.05 ? 0.35 * inside(std::fabs(local) - 0.06 * taper, 0.04) : 0.0;
                const double enamel = fromBite < 0.06 ? 0.15 : 0.0;
                const double gap = inside(fromBite - 0.008, 0.006); // the bite line itself
                m += (0.45 + enamel) * tooth * (1.0 - pulp) * (1.0 - gap);
            }
            // Spine shadows at the edges.
            m += 0.2 * inside(0.06 - std::min(u, 1.0 - u), 0.05);
            a[static_cast<std::size_t>(y) * w + x] = m;
        }
    }
    return a;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s OUT.tif [WIDTH HEIGHT [PIXEL_UM]]\n", argv[0]);
        return 2;
    }
    int w = 1000, h = 500, pixelUm = 100;
    if (argc >= 4 && (!parseInt(argv[2], 10, 20000, w) || !parseInt(argv[3], 10, 20000, h))) {
        std::fprintf(stderr, "width and height: 10..20000\n");
        return 2;
    }
    if (argc == 5 && !parseInt(argv[4], 1, 10000, pixelUm)) {
        std::fprintf(stderr, "pixel size: 1..10000 micrometres\n");
        return 2;
    }

    const std::vector<double> scene = drawScene(w, h);
    std::mt19937 rng(12345); // fixed seed: the same file every time
    std::normal_distribution<double> noise(0.0, 0.012);
    std::vector<std::uint16_t> px(scene.size());
    // Stretched to 3 %..97 % of the value range, so the noise rarely clips.
    const auto [sMin, sMax] = std::minmax_element(scene.begin(), scene.end());
    const double scale = *sMax > *sMin ? 0.94 / (*sMax - *sMin) : 0.0;
    for (std::size_t i = 0; i < px.size(); ++i) {
        const double v = std::clamp(0.03 + (scene[i] - *sMin) * scale + noise(rng), 0.0, 1.0);
        px[i] = static_cast<std::uint16_t>(std::lround(v * kMaxValue));
    }

    TIFF* tif = TIFFOpen(argv[1], "w");
    if (!tif) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    const float perCm = 10000.0f / static_cast<float>(pixelUm);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, perCm);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, perCm);
    bool ok = true;
    for (int y = 0; y < h && ok; ++y)
        ok = TIFFWriteScanline(tif, &px[static_cast<std::size_t>(y) * w], static_cast<uint32_t>(y), 0) == 1;
    TIFFClose(tif);
    if (!ok) {
        std::fprintf(stderr, "failed to write %s\n", argv[1]);
        return 1;
    }
    const auto [lo, hi] = std::minmax_element(px.begin(), px.end());
    std::printf("%s: %d x %d, 16 bits, values %u..%u, %d um pixels\n", argv[1], w, h, *lo, *hi, pixelUm);
    return 0;
}
