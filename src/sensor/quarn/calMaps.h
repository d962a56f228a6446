#pragma once
// The panel's calibration maps: per-pixel gain from a flat-field and an offset frame, and the bad
// pixels a flat-field capture reveals. The differences flat - offset are taken in signed arithmetic:
// a pixel darker in the flat than in the offset has no signal (gain 0, counted as 0 in the means).
//
// The map files are named from the panel's serial number, which comes from the panel or from stored
// metadata: only serials of letters, digits, '-' and '_' make names, so that no name leaves the
// calibration directory.
#include <string>

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::sensor::quarn {

// Letters, digits, '-' and '_' only, and not empty.
bool isValidSerialNo(const std::string& serial);

// dir, "/" unless dir ends in '/' or '\\', "Quarn", serial and suffix. VhException "No valid serial
// number enquired from sensor." for a serial isValidSerialNo refuses.
std::string makeCalFileName(const char* dir, const std::string& serial, const char* suffix);

// gain := mean(D) / D (0 where D <= 0) over the flat's view, D = flat - offset. -1 (ERR "Invalid
// flatmap, areasum too low: %f.", gain untouched) when the mean is below 10, else 0. The offset must
// contain the flat's area (imgt::Exception).
int makeGainMap(const imgt::ImageT2<unsigned short>& flat, const imgt::ImageT2<unsigned short>& offset,
                imgt::ImageT2<float>& gain);
// The same with the mean over the good pixels of bad (0 = good); -1 when their sum of D is below
// the flat's pixel count. Bad pixels get a gain too.
int makeGainMap(const imgt::ImageT2<unsigned short>& flat, const imgt::ImageT2<unsigned short>& offset,
                const imgt::ImageT2<unsigned char>& bad, imgt::ImageT2<float>& gain);
// From a flat-field capture: a pixel is bad (1) without signal or when mean(D) / D lies outside
// [0.25, 4]; gain := mean of D over the good pixels / D. gain and bad take the flat's size.
// VhException "Size mismatch." when the offset's size differs. Always 0.
int makeGainAndBadMap(const imgt::ImageT2<unsigned short>& flat, const imgt::ImageT2<unsigned short>& offset,
                      imgt::ImageT2<float>& gain, imgt::ImageT2<unsigned char>& bad);
// Sets bad to 1 where flat < offset (the pixels makeGainMap gives no signal); bad must contain the
// flat's area.
void markUnlitPixels(const imgt::ImageT2<unsigned short>& flat, const imgt::ImageT2<unsigned short>& offset,
                     imgt::ImageT2<unsigned char>& bad);

} // namespace vexil::sensor::quarn
