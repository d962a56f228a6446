#pragma once
// The SDK's single-channel 16-bit TIFF files: the calibration exposures and every ".tif" a scan
// image saves or loads. libtiff stays inside the .cpp; its warnings are dropped per handle, and
// its errors go to libtiff's error handler.
#include "scanner-sdk/image/scanImage.h"

#include <cstdint>
#include <ctime>

constexpr int TIFF_TEXT_SIZE = 64;
constexpr int TIFF_PATH_SIZE = 1040;

extern const char nameModel[TIFF_TEXT_SIZE];    // "Caskor Dental"
extern const char nameMaker[TIFF_TEXT_SIZE];    // "Quintar Corp."
extern const char nameSoftware[TIFF_TEXT_SIZE]; // "Caskor Dental Software"

class TOOOTIFImage {
public:
    // Empty image, empty texts, no compression, JPEG quality 100.
    TOOOTIFImage();
    // SetSize, with the model and make texts nameModel and nameMaker.
    TOOOTIFImage(int32_t width, int32_t height);
    TOOOTIFImage(const TOOOTIFImage&) = delete;
    TOOOTIFImage& operator=(const TOOOTIFImage&) = delete;

    virtual bool GetEmpty() const { return int64_t(image.width) * image.height == 0; }
    virtual int32_t GetHeight() const { return image.height; }
    virtual int32_t GetWidth() const { return image.width; }
    virtual void SetHeight(int32_t height);
    virtual void SetWidth(int32_t width);
    virtual ~TOOOTIFImage() = default;

    // Reallocates (contents undefined, resolution 1) only when the pixel count changes; the
    // page count becomes 1.
    bool SetSize(int32_t width, int32_t height);
    void SetChannelIndex(int index) { channelIndex = index; }

    // Writes to a temporary file beside path and renames it over path when complete. The date
    // becomes the current time, and a resolution of 0 becomes 100.
    bool SaveToFile(const char* path);
    // The same for width x height pixels the caller owns, with this object's tags and numbers.
    bool SavePixels(const char* path, const uint16_t* pixels, int32_t width, int32_t height);
    // Every page in turn; the last page's pixels remain. A file that cannot be opened, or a
    // page that is not one 16-bit sample per pixel in whole scanlines, fails and leaves the
    // pixels, texts and numbers as they were.
    bool LoadFromFile(const char* path);

    // The first page's size, XResolution as an integer (100 when missing or 0) and the
    // ImageDescription as an integer (0 when missing).
    static bool GetDimension(const char* path, int32_t& width, int32_t& height, int32_t& resolution,
                             int32_t& description);
    // "YYYY-MM-DD HH:MM:SS" or "YYYY:MM:DD HH:MM:SS" as local time; 0 for a shorter text.
    static time_t GetStringDateTime(const char* text);

    const uint16_t* Pixels() const { return image.data.get(); }
    uint16_t* Pixels() { return image.data.get(); }
    // Bounded copies into modelText / makeText / path.
    void SetModelText(const char* text);
    void SetMakeText(const char* text);

    TRemap<uint16_t> image;
    int32_t pageCount = 1;
    time_t date = 0;
    int channelIndex = 0;
    int32_t description = 0;
    // The first page's resolution as GetDimension reads it, from the last LoadFromFile.
    int32_t firstResolution = 100;
    int32_t compression = 1;
    int32_t jpegQuality = 100;
    char path[TIFF_PATH_SIZE] = {};
    char modelText[TIFF_TEXT_SIZE] = {};
    char makeText[TIFF_TEXT_SIZE] = {};
};
