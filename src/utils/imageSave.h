#pragma once
// Saving finished and intermediate images as raw data, TIFF or JPEG in 8 or 16 bits,
// the conversions of 16-bit images for 8-bit and 12-bit output, and the debug dumps
// switched on by ini items.
//
// Results are the library's result codes: 1 saved, 39 unsupported format, 219 the
// writer failed (err holds its error number), 17 a temporary image could not be
// saved. Toolkit exceptions pass through.
#include <string>

#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "platform/glimtra/glimtra.h"

namespace vexil {
class LogBase;
}

namespace vexil::utils {

// Image file format codes of the save functions.
enum ImageType : int {
    RAW_16 = 1,
    RAW_8 = 2,
    TIFF_8 = 3,
    TIFF_16 = 4,
    JPEG_8 = 7,
    JPEG_12 = 8,
};

// "RAW_16", "RAW_8", "TIFF_8", "TIFF_16", "JPEG_8", "JPEG_12"; "?" for other values.
const char* imageTypeName(int type);

// Zeroes the record, then biSize 80, biPlanes 1, biBitCount 8, biClrUsed 256.
void initBitmapInfoHdr(BITMAPINFOHEADER& hdr);
// Pixels per metre of a pixel size in micrometres, truncated; 0 when there is none.
long long pixelsPerMeter(double pixelUm);

// TIFF in the images directory, named <time>_<kV>kV_<mA>mA_[<ms>ms_]<name>.tif.
// 1 saved, 17 not (logged through log with the writer's error).
short saveTmpImg(const imgt::ImageT2<unsigned short>& img, const char* name, int kV, int mA, int ms,
                 vexil::LogBase& log);
short saveTmpImg(const imgt::ImageT2<unsigned short>& img, const std::string& name, int kV, int mA, int ms,
                 vexil::LogBase& log);

// format TIFF_8, JPEG_8 or RAW_8. err receives 0 or the writer's error number.
short saveImageAs8bit(const imgt::ImageT2<unsigned char>& img, const char* path, int format, int quality, int& err);
// format TIFF_16, JPEG_12 or RAW_16 (little-endian values).
short saveImageAs16bit(const imgt::ImageT2<unsigned short>& img, const char* path, int format, int quality,
                       int& err);

// Values above 4095 become 4095: in place when dst starts at src's first pixel,
// else into dst's top-left corner with src's pixel size and maximum value.
void prepareSave12bit(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst);

// Inverts the 12-bit values of w x h pixels (when on) for the time of a save and puts them back on
// every way out.
class Invert12For {
public:
    Invert12For(unsigned short* pixels, int w, int h, bool on) : m_pixels(on ? pixels : nullptr), m_size{w, h}
    {
        if (m_pixels)
            IpInvert12(m_pixels, m_size, POINT{0, 0}, m_size);
    }
    ~Invert12For()
    {
        if (m_pixels)
            IpInvert12(m_pixels, m_size, POINT{0, 0}, m_size);
    }
    Invert12For(const Invert12For&) = delete;
    Invert12For& operator=(const Invert12For&) = delete;

private:
    unsigned short* m_pixels;
    SIZE m_size;
};
// Linear map of the range between the 0.5 % limits at both ends onto 0..255.
void prepareSave8bit(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned char>& dst);
// The window of prepareSave8bit: the 0.5 % limits of src's histogram (its whole occupied range when
// they cannot be found) mapped linearly onto 0..255, constant outside; pixel maximum 255, src's pixel
// size; an empty src clears dst. A flat window (lo == hi) maps every pixel to 0, or with
// widenFlatWindow becomes lo..lo + 1 (lo - 1..lo for lo above 4094).
void windowTo8bit(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned char>& dst,
                  bool widenFlatWindow);

// Inverts within the image's value range (into a copy: img is left as it is),
// prepares 12 or 8 bits as the format needs and saves.
short saveFinalImage(const imgt::ImageT2<unsigned short>& img, const char* path, int format, int quality, int& err);

// TIFF at the item's value + ".tif"; nothing when the item is empty. For unsigned
// char, unsigned short and float images.
template <typename T>
void saveImgByIni(const imgt::ImageT2<T>& img, const vexil::ini::IniItemSec<char*>& item);

extern template void saveImgByIni(const imgt::ImageT2<unsigned char>&, const vexil::ini::IniItemSec<char*>&);
extern template void saveImgByIni(const imgt::ImageT2<unsigned short>&, const vexil::ini::IniItemSec<char*>&);
extern template void saveImgByIni(const imgt::ImageT2<float>&, const vexil::ini::IniItemSec<char*>&);

} // namespace vexil::utils
