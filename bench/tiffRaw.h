/*
 * Moves 16-bit single-sample pixels between memory and TIFF files by direct libtiff calls. Each
 * reader or writer opens and closes its own handle, so the calls share no state. The writers
 * borrow the caller's pixels and let the stride decide the layout, since only rows without gaps
 * can go out as a single strip. The readers take the dimensions from the file, size the output to
 * them and place the strips one after another, so their rows come back packed. A false result can
 * leave a partial file or partly filled output behind.
 */
#pragma once
// Plain libtiff loops, the yardstick of the TIFF benchmarks: 16-bit writes with one strip or
// one strip per row, strip reads, and multi-page writes and reads. Files go to /dev/shm when it
// exists, so the disk does not dominate.
#include <tiffio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// The process id keeps two runs at the same time apart: process 4242 gets
// /dev/shm/<prefix>4242-<name>. Within one process the same prefix and name give the same path
// again.
inline std::string shmPath(const std::string& prefix, const std::string& name)
{
    const std::filesystem::path dir =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    return (dir / (prefix + std::to_string(::getpid()) + "-" + name)).string();
}

// w x h 16-bit samples, rows stride elements apart.
inline bool rawWrite(const unsigned short* data, int w, int h, std::size_t stride, const std::string& path,
                     bool oneStrip)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    // The tags go in before any pixels, because libtiff fixes the image layout at the first write.
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, 1);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ORIENTATION, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 1);
    TIFFSetField(t, TIFFTAG_FILLORDER, 1);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, 1);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, 3);
    bool ok = true;
    // libtiff's write calls take a non-const pointer, hence the cast.
    auto* p = const_cast<unsigned short*>(data);
    // oneStrip holds only for contiguous rows. With a width of 2500 and a stride of 2560, a single
    // block would write the 60 padding elements of each row as pixels.
    if (oneStrip && stride == static_cast<std::size_t>(w)) {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(h));
        // Widening w first keeps the product out of int: 40000 x 40000 samples are 3.2e9 bytes,
        // more than 32 bits signed can hold.
        const tmsize_t bytes = static_cast<tmsize_t>(w) * h * 2;
        ok = TIFFWriteEncodedStrip(t, 0, p, bytes) == bytes;
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
        for (int y = 0; y < h && ok; ++y)
            ok = TIFFWriteScanline(t, p + static_cast<std::size_t>(y) * stride, y, 0) >= 0;
    }
    TIFFClose(t);
    return ok;
}

inline bool rawReadStrips(const std::string& path, std::vector<unsigned short>& out)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return false;
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    out.resize(static_cast<std::size_t>(w) * h);
    std::size_t o = 0;
    bool ok = true;
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t) && ok; ++s) {
        // A size of -1 asks for the whole strip. The result is in bytes and o counts samples,
        // hence the halving: a strip of one 2500-pixel row returns 5000 and moves o by 2500.
        const tmsize_t got = TIFFReadEncodedStrip(t, s, out.data() + o, -1);
        // A failed read returns -1 and leaves o meaningless, but ok ends the loop before o is used
        // again.
        ok = got >= 0;
        o += static_cast<std::size_t>(got) / 2;
    }
    TIFFClose(t);
    return ok;
}

// One 16-bit page of a multi-page file: w x h samples, rows stride elements apart.
struct RawPage {
    // Borrowed, not owned: the pixels must stay alive until the write returns. The stride counts
    // elements, not bytes.
    const unsigned short* data;
    int w;
    int h;
    std::size_t stride;
};

// Each page as one strip (row by row when its rows are not contiguous), numbered (index, total).
inline bool rawWritePages(const std::vector<RawPage>& pages, const std::string& path, int total = 0)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    bool ok = true;
    for (std::size_t i = 0; i < pages.size() && ok; ++i) {
        const RawPage& p = pages[i];
        // TIFFWriteDirectory starts the next page with a clean directory, so the tags are set
        // again for each page.
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // The index starts at 0. A total of 0, the default, says in TIFF terms that the page count
        // is not given.
        TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<int>(i), total);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, 1);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(p.w));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(p.h));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 1);
        auto* d = const_cast<unsigned short*>(p.data);
        if (p.stride == static_cast<std::size_t>(p.w)) {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(p.h));
            const tmsize_t bytes = static_cast<tmsize_t>(p.w) * p.h * 2;
            ok = TIFFWriteEncodedStrip(t, 0, d, bytes) == bytes;
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
            for (int y = 0; y < p.h && ok; ++y)
                ok = TIFFWriteScanline(t, d + static_cast<std::size_t>(y) * p.stride, y, 0) >= 0;
        }
        // Finishes the page and begins the next. It is skipped once a pixel write has failed, and
        // the loop then ends.
        ok = ok && TIFFWriteDirectory(t) == 1;
    }
    TIFFClose(t);
    return ok;
}

// Every page, strip by strip, each into a vector of its own.
inline bool rawReadPages(const std::string& path, std::vector<std::vector<unsigned short>>& out)
{
    // Cleared before the open, so a file that cannot be opened leaves no old pages behind.
    out.clear();
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return false;
    bool ok = true;
    // The test comes last because TIFFOpen has already loaded the first directory.
    // TIFFReadDirectory steps to the next page and returns 0 after the last one, which ends the
    // loop with ok still true.
    do {
        std::uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        out.emplace_back(static_cast<std::size_t>(w) * h);
        std::size_t o = 0;
        for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t) && ok; ++s) {
            const tmsize_t got = TIFFReadEncodedStrip(t, s, out.back().data() + o, -1);
            ok = got >= 0;
            o += static_cast<std::size_t>(got) / 2;
        }
    } while (ok && TIFFReadDirectory(t) == 1);
    TIFFClose(t);
    return ok;
}

} // namespace bench
