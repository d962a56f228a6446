#pragma once
// A stored capture of the older line-sensor units, written the way their drivers write it: the raw
// image ("<name>.Tif", 16-bit, through the image library's stand-in; or a headerless "<name>.raw" of
// 32-bit little-endian values) and beside it the metadata "<raw path>.txt": "[PARAMS]" and key=value
// lines, scrambled with ImageProcess::metadatafileAlter(path, +1).
//
//   vexil::test::StoredCapture cap(dir(), "pan1");
//   cap.param("program", 1000).param("pszDevice", "ZYREX2_P").rect("xrayRois[0]", {10, 0, 100, 50});
//   const std::string raw = cap.writeTif(w, h, pixels);   // raw + ".txt" is the metadata
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imgt/rect.h"

namespace vexil::test {

class StoredCapture {
public:
    StoredCapture(const std::filesystem::path& dir, const std::string& name);

    // Driver lines ("key=value", a space and a line feed): "%d", "%f" (six decimals), "%s".
    StoredCapture& param(const std::string& key, int value);
    StoredCapture& param(const std::string& key, double value);
    StoredCapture& param(const std::string& key, const std::string& text);
    StoredCapture& param(const std::string& key, const char* text);
    // The record's writers (lines ending in a line feed only).
    StoredCapture& rect(const std::string& key, const imgt::Rect& r);
    StoredCapture& rects(const std::string& key, const std::vector<imgt::Rect>& rs);
    StoredCapture& string(const std::string& key, const std::string& text);
    // A line as given; a line feed is added.
    StoredCapture& line(const std::string& text);

    // "<dir>/<name>.Tif" (16 bits per pixel) and its metadata; returns the raw path.
    std::string writeTif(int width, int height, const std::vector<uint16_t>& pixels) const;
    // "<dir>/<name>.raw": the values as 32-bit little-endian, then extra bytes of 0; and its metadata.
    std::string writeRaw(const std::vector<uint32_t>& values, std::size_t extraBytes = 0) const;
    // Only the metadata of a raw path (raw path + ".txt"), scrambled; returns its path.
    std::string writeMetadata(const std::string& rawPath) const;

    // The metadata text as it is before scrambling.
    const std::string& text() const { return m_text; }

private:
    std::filesystem::path m_dir;
    std::string m_name;
    std::string m_text;
};

} // namespace vexil::test
