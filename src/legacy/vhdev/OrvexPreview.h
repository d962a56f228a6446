#pragma once
// The 8-bit previews the current and the compact unit send back to the unit's own display: a window
// of the output image turned by 180 degrees, every zoom-th pixel, written from the last byte
// backwards. Pixels outside the image read 154.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexil::vhdev {

constexpr uint8_t PREVIEW_OUTSIDE = 154;

// Running bounds of the live columns (they widen with every column).
struct LivePreviewRange {
    float min = 65535;
    float max = 0;
};

// image: pw x ph pixels. Preview image (live false): 63 - lut / 4 through a 12-to-8-bit table over
// the image's 1 % levels with gamma 1 / gammaSetting (0.5 outside 0.05 .. 50). Live column: the
// complement of the pixel scaled onto 0 .. 64 by the running bounds. False when the table cannot
// be had (nothing written).
bool renderPreview(const unsigned short* image, int pw, int ph, uint8_t* out, int zoom, int x0, int y0, int w, int h,
                   bool live, double gammaSetting, LivePreviewRange& range);

// The preview compressed as the unit inflates it: one deflate at level 8 with a full flush into at
// most capacity bytes. The zlib result codes of the init, the deflate and the end; out holds the
// compressed bytes (empty when the init failed).
struct DeflateResult {
    int init = 0;
    int deflate = 0;
    int end = 0;
};
DeflateResult compressPreview(const uint8_t* data, std::size_t size, std::size_t capacity, std::vector<uint8_t>& out,
                              bool failInit = false);

// A compressed preview as chunk messages (n, 5, n - 2 bytes) with n at most 250, gathered into
// sends of at most 1250 bytes; the end message (2, 6) is not included.
std::vector<std::string> previewChunkBatches(const uint8_t* data, std::size_t size);

// [ETHERNET_ORVEX] "ColorGUIPreviewGamma" (text, default "100"), read without the C locale.
double previewGammaSetting();

} // namespace vexil::vhdev
