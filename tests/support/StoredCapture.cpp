/*
 * Assembles a metadata text line by line and writes it, scrambled, beside a raw image. The param
 * and line methods append their text directly, while rect, rects and string let the ImageInfo
 * writers print to a temporary stream and append what came out. Lines keep the order of the calls,
 * and the write methods leave the text unchanged, so one object can write more than once.
 */
#include "support/StoredCapture.h"

#include <cstdio>
#include <stdexcept>

#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "platform/glimtra/glimtra.h"
#include "support/TempDir.h"

namespace vexil::test {

namespace {

// Runs one of the record's writers and returns what it wrote.
template <typename Write>
std::string captured(Write write)
{
    FILE* f = std::tmpfile();
    if (!f)
        throw std::runtime_error("tmpfile failed");
    write(f);
    // After the write, the stream position is the byte count, so it must be taken before the
    // rewind; a shorter read trims the string below.
    std::string out(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    const std::size_t n = std::fread(&out[0], 1, out.size(), f);
    std::fclose(f);
    out.resize(n);
    return out;
}

} // namespace

StoredCapture::StoredCapture(const std::filesystem::path& dir, const std::string& name)
    : m_dir(dir), m_name(name), m_text("[PARAMS] \n")
{
}

StoredCapture& StoredCapture::param(const std::string& key, int value)
{
    m_text += key + "=" + std::to_string(value) + " \n";
    return *this;
}

StoredCapture& StoredCapture::param(const std::string& key, double value)
{
    char buf[64];
    // Six decimals are printed, so 2.5 becomes 2.500000 and 0.0000001 becomes 0.000000.
    std::snprintf(buf, sizeof buf, "%f", value);
    m_text += key + "=" + buf + " \n";
    return *this;
}

StoredCapture& StoredCapture::param(const std::string& key, const std::string& text)
{
    // The text goes in unescaped, so a line feed inside it would start a new metadata line.
    m_text += key + "=" + text + " \n";
    return *this;
}

StoredCapture& StoredCapture::param(const std::string& key, const char* text)
{
    return param(key, std::string(text));
}

StoredCapture& StoredCapture::rect(const std::string& key, const imgt::Rect& r)
{
    m_text += captured([&](FILE* f) { ImageInfo::writeRect(f, key.c_str(), r); });
    return *this;
}

StoredCapture& StoredCapture::rects(const std::string& key, const std::vector<imgt::Rect>& rs)
{
    m_text += captured([&](FILE* f) { ImageInfo::writeRectArray(f, key.c_str(), rs); });
    return *this;
}

StoredCapture& StoredCapture::string(const std::string& key, const std::string& text)
{
    m_text += captured([&](FILE* f) { ImageInfo::writeString(f, key.c_str(), text.c_str()); });
    return *this;
}

StoredCapture& StoredCapture::line(const std::string& text)
{
    m_text += text + "\n";
    return *this;
}

std::string StoredCapture::writeTif(int width, int height, const std::vector<uint16_t>& pixels) const
{
    const std::string raw = (m_dir / (m_name + ".Tif")).string();
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    hdr.biWidth = width;
    hdr.biHeight = height;
    hdr.biBitCount = 16;
    if (WriteTiff(raw.c_str(), &hdr, pixels.data(), 0) != 0)
        throw std::runtime_error("WriteTiff failed: " + raw);
    writeMetadata(raw);
    return raw;
}

std::string StoredCapture::writeRaw(const std::vector<uint32_t>& values, std::size_t extraBytes) const
{
    const std::string raw = (m_dir / (m_name + ".raw")).string();
    std::string bytes;
    bytes.reserve(values.size() * 4 + extraBytes);
    // The shifts pick the bytes from low to high whatever the byte order of the host: 0x01020304
    // is stored as 04 03 02 01.
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    bytes.append(extraBytes, '\0');
    writeFile(raw, bytes);
    writeMetadata(raw);
    return raw;
}

std::string StoredCapture::writeMetadata(const std::string& rawPath) const
{
    const std::string meta = rawPath + ".txt";
    // The plain text has to be on disk first, because metadatafileAlter is given only the path of
    // the file.
    writeFile(meta, m_text);
    if (ImageProcess::metadatafileAlter(meta.c_str(), +1) != 0)
        throw std::runtime_error("metadatafileAlter failed: " + meta);
    return meta;
}

} // namespace vexil::test
