#include "scanner-app/thumbnail.h"

#include "platform/foundation/notificationCenter.h"
#include "platform/foundation/system.h"

#include <algorithm>
#include <cmath>

namespace ribbex {

namespace {

struct Crop {
    int x = 0, y = 0, w = 0, h = 0;
};

// The centred part of a w x h picture with the proportions of areaW x areaH.
Crop centredCrop(int w, int h, int areaW, int areaH)
{
    Crop c;
    const float byHeight = static_cast<float>(areaH) / static_cast<float>(h);
    const float byWidth = static_cast<float>(areaW) / static_cast<float>(w);
    // The larger scale is the one that covers the area, so that side stays whole and the other is
    // trimmed. For 200 x 200 into 140 x 180 the scales are 0.9 and 0.7: height stays 200, width
    // becomes 155 and x becomes 22.
    if (byHeight >= byWidth) {
        c.h = h;
        // The limits keep rounding from exceeding the source and a very narrow crop from reaching
        // zero.
        c.w = std::max(1, std::min(w, static_cast<int>(std::floor(areaW / byHeight))));
    } else {
        c.w = w;
        c.h = std::max(1, std::min(h, static_cast<int>(std::floor(areaH / byWidth))));
    }
    c.x = static_cast<int>(std::floor((w - c.w) * 0.5));
    c.y = static_cast<int>(std::floor((h - c.h) * 0.5));
    return c;
}

} // namespace

DispImage Thumbnail::resizeImage(const DispImage& src, int width, int height)
{
    DispImage out;
    if (src.empty() || width <= 0 || height <= 0)
        return out;
    const Crop c = centredCrop(src.width, src.height, width, height);
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height);
    // Each target pixel is the mean of the source pixels it covers (smooth when shrinking).
    const double sx = static_cast<double>(c.w) / width;
    const double sy = static_cast<double>(c.h) / height;
    for (int y = 0; y < height; ++y) {
        const int y0 = c.y + static_cast<int>(y * sy);
        // At least one source row is read even when enlarging: with 50 rows into 100, target rows
        // 0 and 1 both read source row 0.
        const int y1 = std::max(y0 + 1, c.y + static_cast<int>((y + 1) * sy));
        for (int x = 0; x < width; ++x) {
            const int x0 = c.x + static_cast<int>(x * sx);
            const int x1 = std::max(x0 + 1, c.x + static_cast<int>((x + 1) * sx));
            uint32_t sum = 0, n = 0;
            for (int yy = y0; yy < std::min(y1, src.height); ++yy)
                for (int xx = x0; xx < std::min(x1, src.width); ++xx) {
                    sum += src.pixels[static_cast<size_t>(yy) * src.width + xx];
                    ++n;
                }
            out.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(n ? sum / n : 0);
        }
    }
    return out;
}

const DispImage& Thumbnail::rfidTemplate()
{
    // A light plate with a darker frame and tag window.
    static const DispImage pic = [] {
        // Built once on the first call; render relies on the reference staying valid.
        DispImage d;
        d.width = 120;
        d.height = 160;
        d.pixels.assign(static_cast<size_t>(d.width) * d.height, 225);
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x) {
                const bool frame = x < 4 || y < 4 || x >= d.width - 4 || y >= d.height - 4;
                const bool tag = x >= 40 && x < 80 && y >= 16 && y < 40;
                if (frame || tag)
                    d.pixels[static_cast<size_t>(y) * d.width + x] = 120;
            }
        return d;
    }();
    return pic;
}

std::string Thumbnail::captionText(const std::string& text)
{
    return text.empty() ? "No ID" : text;
}

Thumbnail::Picture Thumbnail::render(ScannedImage& obj, int boundsWidth, int boundsHeight)
{
    Picture p;
    const DispImage& src = (obj.image && !obj.image->empty()) ? *obj.image : rfidTemplate();
    // The template is 160 high, so only a plate's own image can end here.
    if (src.height == 0) {
        plat::sysLog("ERROR when drawing thumbnail. Image height = 0");
        return p;
    }
    // Bounds of 10 or less give an empty image, yet the caption is still set and the flag still
    // cleared.
    p.image = resizeImage(src, boundsWidth - 10, boundsHeight - 10);
    // This flag wins over drawRFID. Each render uses it up, so an extra call would lose the
    // highlight.
    if (obj.alreadyRegistred) {
        p.caption = captionText(obj.plateID);
        p.highlight = true;
        obj.alreadyRegistred = false;
    } else if (obj.drawRFID) {
        p.caption = captionText(obj.plateID);
    }
    return p;
}

bool MessageView::performDragOperation(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return false;
    const std::string& first = paths.front();
    const size_t dot = first.rfind('.');
    const size_t slash = first.rfind('/');
    // The match is case-sensitive: "a.TIF" is refused. Further paths in the drop are ignored.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || first.substr(dot + 1) != "tif")
        return false;
    plat::sysLog("%s", first.c_str());
    // True means the path was posted; the file itself is not opened or checked here.
    plat::NotificationCenter::defaultCenter().post("scrImg-msg", {{"imagePath", first}});
    return true;
}

std::string MessageView::displayText(const std::string& text)
{
    return text.empty() ? "Failed to set string..." : text;
}

} // namespace ribbex
