/*
 * Renders a window of a 16-bit image into 8-bit preview bytes, deflates a byte buffer with zlib
 * and cuts one into length-prefixed messages. The functions keep no state between calls: the
 * running bounds of live columns sit in the caller's LivePreviewRange, so consecutive columns
 * share a scale only if the same object is passed again. An unreadable gamma text becomes 0, which
 * renderPreview turns into gamma 0.5.
 */
#include "legacy/vhdev/OrvexPreview.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <locale>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "core/vexiliniClass.h"
#include "platform/glimtra/glimtra.h"

namespace vexil::vhdev {

double previewGammaSetting()
{
    const std::string text = VexilIni::getStr("ETHERNET_ORVEX", "ColorGUIPreviewGamma", "100", 64);
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double v = 100;
    if (!(in >> v))
        v = 0;
    return v;
}

DeflateResult compressPreview(const uint8_t* data, std::size_t size, std::size_t capacity, std::vector<uint8_t>& out,
                              bool failInit)
{
    DeflateResult r;
    out.resize(capacity);
    z_stream zs{};
    r.init = failInit ? Z_MEM_ERROR : deflateInit(&zs, 8);
    if (r.init != Z_OK) {
        out.clear();
        return r;
    }
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // The stream is flushed but not finished, so after a successful deflate deflateEnd reports
    // Z_DATA_ERROR; r.end is no sign of lost output.
    r.deflate = deflate(&zs, Z_FULL_FLUSH);
    out.resize(out.size() - zs.avail_out);
    r.end = deflateEnd(&zs);
    return r;
}

std::vector<std::string> previewChunkBatches(const uint8_t* data, std::size_t size)
{
    constexpr std::size_t CHUNK = 250;
    constexpr std::size_t BATCH = 1250;
    std::vector<std::string> out;
    std::string batch;
    std::size_t at = 0;
    while (data && at < size) {
        // The 2 covers the header bytes, which n includes: 600 bytes give messages of 250, 250 and
        // 106. Five full messages fill a batch exactly, with 1240 data bytes.
        const std::size_t n = std::min({CHUNK, size - at + 2, BATCH - batch.size()});
        batch.push_back(static_cast<char>(n));
        batch.push_back(5);
        batch.append(reinterpret_cast<const char*>(data) + at, n - 2);
        at += n - 2;
        if (batch.size() >= BATCH) {
            out.push_back(batch);
            batch.clear();
        }
    }
    if (!batch.empty())
        out.push_back(batch);
    return out;
}

bool renderPreview(const unsigned short* image, int pw, int ph, uint8_t* out, int zoom, int x0, int y0, int w, int h,
                   bool live, double gammaSetting, LivePreviewRange& range)
{
    if (!out || w < 1 || h < 1)
        return true;
    // Only the size of zoom counts; widening first keeps the absolute value of INT_MIN
    // representable.
    const long long z = std::llabs(static_cast<long long>(zoom));
    const bool haveImage = image && pw > 0 && ph > 0;
    std::unique_ptr<unsigned char[]> lut;
    if (!live && haveImage) {
        unsigned short lo = 0, hi = 0, mn = 0, mx = 0;
        IpGetMinMaxByPct(image, SIZE{pw, ph}, 0.01, 0.01, &lo, &hi);
        IpGetMinMax(image, static_cast<int64_t>(pw) * ph, &mn, &mx);
        double gamma = gammaSetting != 0 ? 1.0 / gammaSetting : 0.0;
        // The default setting of 100 gives 0.01 and so falls back to 0.5; the negated test also
        // catches NaN.
        if (!(gamma >= 0.05 && gamma <= 50))
            gamma = 0.5;
        const std::size_t entries = static_cast<std::size_t>(std::max<int>(4095, mx)) + 1;
        lut.reset(new (std::nothrow) unsigned char[entries]);
        if (!lut)
            return false;
        IpCalcLut12to8(lut.get(), lo, hi, gamma);
    }
    const long long total = static_cast<long long>(w) * h;
    for (long long r = 0; r < h; ++r) {
        const long long y = y0 + r * z;
        for (long long c = 0; c < w; ++c) {
            const long long x = x0 + c * z;
            uint8_t v = PREVIEW_OUTSIDE;
            if (haveImage && x >= 0 && x < pw && y >= 0 && y < ph) {
                // Source and output are both indexed from the end: at zoom 1, offset 0 and full
                // image size, byte i shows pixel i.
                const unsigned short p = image[(ph - 1 - y) * pw + (pw - 1 - x)];
                if (live) {
                    const float s = static_cast<float>(static_cast<int16_t>(static_cast<unsigned short>(~p)));
                    // Widening before scaling keeps v within 0 to 64. From fresh bounds, s = 535
                    // gives span 0 and v = 0, then s = 1000 gives 64; bytes already written are
                    // not rescaled.
                    range.max = std::max(range.max, s);
                    range.min = std::min(range.min, s);
                    const float span = range.max - range.min;
                    v = span > 0 ? static_cast<uint8_t>(static_cast<int>((s - range.min) * 64 / span)) : 0;
                } else {
                    v = static_cast<uint8_t>(63 - lut[p] / 4);
                }
            }
            out[total - 1 - (r * w + c)] = v;
        }
    }
    return true;
}

} // namespace vexil::vhdev
