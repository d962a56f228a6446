// A stored capture of the older units as reprocessing reads it: the scrambled metadata file (its text
// before the input's first NUL byte) and the raw layer image of 32-bit pixels (the rest), sized by the
// metadata's "m_raw_width" and "m_raw_height". The raw reader hands over exactly the pixels it was
// asked for or nothing, and the whole record is read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "core/vexiliniClass.h"
#include "fuzzFile.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "platform/sys/sys.h"
#include "utils/fileUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto [meta, raw] = fuzz::splitAtNul(data, size);
    std::string scrambled(meta);
    for (char& c : scrambled)
        c = static_cast<char>(c + vexil::utils::SCRAMBLE_STEP);
    const std::string rawPath = fuzz::writeFile("capture.raw", raw);
    const std::string metaPath = fuzz::writeFile("capture.raw.txt", scrambled);

    std::stringstream text;
    if (vexil::utils::loadCryptedFile(metaPath, text, static_cast<char>(-vexil::utils::SCRAMBLE_STEP)) != 0)
        __builtin_trap();
    const vexil::sys::MemoryFile metadata(text.str());
    if (metadata.error() != 0)
        return 0;

    const vexil::VexilIni::Override params(metadata.path().c_str());
    const int h = vexil::ImageInfo::readIntValue("m_raw_height", 0);
    const int w = vexil::ImageInfo::readIntValue("m_raw_width", 0);
    vexil::ImageProcess ip;
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    unsigned short* px = nullptr;
    short status = 0, code = 0;
    if (ip.readHovlandRawImage(rawPath.c_str(), &px, h, w, &hdr, &status, &code)) {
        const std::unique_ptr<unsigned short[]> owned(px);
        if (!px || hdr.biWidth != w || hdr.biHeight != h || static_cast<long long>(w) * h * 4 > static_cast<long long>(raw.size()))
            __builtin_trap();
        volatile unsigned short last = px[static_cast<std::size_t>(w) * h - 1];
        (void)last;
    } else if (px) {
        __builtin_trap();
    }

    vexil::ImageInfo record;
    record.readParams();
    return 0;
}
