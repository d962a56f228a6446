#pragma once
// The scanner pipeline's grey images: the 16-bit raw scan (TScanImage), the float work image
// (TWorkImage) and the 16-bit final image (TLastImage), the global images and dimension
// constants the stages share, the plate-size table, and the SDK's ".raw" file.
//
// The global images are allocated once at their largest size and afterwards only reshaped with
// Resize, so a scan makes no large allocation. They have no lock: the thread that delivers an
// image and the calibration window never use them at the same time.
#include <cstddef>
#include <cstdint>
#include <memory>

// Pixel store: capacity elements allocated, width x height of them in use.
template <class T> class TRemap {
public:
    TRemap() = default;
    TRemap(const TRemap&) = delete;
    TRemap& operator=(const TRemap&) = delete;
    virtual ~TRemap() = default;

    // Frees the array and allocates width x height elements (contents unspecified); false,
    // with nothing changed, for a negative size or one beyond the int32 count.
    virtual bool Size(int32_t width, int32_t height, int32_t resolution);
    // Size(width, height, 1) only when the element count changes; otherwise the array stays and
    // takes the new width and height.
    bool Reshape(int32_t width, int32_t height);
    // Takes other's array and fields (other is left empty).
    void Take(TRemap& other);

    int32_t capacity = 0;
    int32_t count = 0;
    std::unique_ptr<T[]> data;
    int32_t width = 0;
    int32_t height = 0;
    int32_t resolution = 0;
};

extern template class TRemap<uint16_t>;
extern template class TRemap<float>;

class TSomeImage {
public:
    TSomeImage() = default;
    TSomeImage(const TSomeImage&) = delete;
    TSomeImage& operator=(const TSomeImage&) = delete;

    virtual int32_t fGetWidth() const = 0;
    virtual int32_t fGetHeight() const = 0;
    virtual int32_t fGetCount() const = 0;
    virtual int32_t fGetResolution() const = 0;
    virtual void fSetResolution(int32_t resolution) = 0;
    virtual ~TSomeImage() = default;
    // count x element size.
    virtual int64_t Bytes() const = 0;
    // The element at (x, y) as an int (floats truncated toward zero); 0 outside the image.
    virtual int GetPixel(int x, int y) const = 0;
    virtual bool Is32bits() const = 0;
    // Reallocates to width x height, zero-filled, resolution 1.
    virtual bool SetSize(int32_t width, int32_t height) = 0;
    // Reshapes within the allocation (resolution 1); a size beyond it leaves the image as it
    // was, logs an error and answers false.
    virtual bool Resize(int32_t width, int32_t height) = 0;
    virtual void Clamp(double low, double high) = 0;
    // By extension: ".tif" in any letter case is a 16-bit TIFF, ".raw" the SDK's raw file;
    // anything else (".tiff" too) is ignored. False when nothing was read or written; a failed
    // load leaves the image as it was.
    virtual bool LoadFromFile(const char* path) = 0;
    virtual bool SaveToFile(const char* path) = 0;
    virtual void* Data() = 0;
};

// 64-character info texts, always NUL-terminated.
constexpr int IMAGE_TEXT_SIZE = 64;

template <class T> class TGrayImage : public TSomeImage {
public:
    TGrayImage() = default;
    // Size(width, height, 1), zero-filled.
    TGrayImage(int32_t width, int32_t height);

    int32_t fGetWidth() const override { return remap.width; }
    int32_t fGetHeight() const override { return remap.height; }
    int32_t fGetCount() const override { return remap.count; }
    int32_t fGetResolution() const override { return remap.resolution; }
    void fSetResolution(int32_t resolution) override { remap.resolution = resolution; }
    int64_t Bytes() const override { return int64_t(remap.count) * int64_t(sizeof(T)); }
    int GetPixel(int x, int y) const override;
    bool Is32bits() const override { return true; }
    bool SetSize(int32_t width, int32_t height) override;
    bool Resize(int32_t width, int32_t height) override;
    void Clamp(double low, double high) override;
    bool LoadFromFile(const char* path) override;
    bool SaveToFile(const char* path) override;
    void* Data() override { return remap.data.get(); }

    T* Pixels() { return remap.data.get(); }
    const T* Pixels() const { return remap.data.get(); }
    T* Row(int y) { return remap.data.get() + int64_t(y) * remap.width; }
    const T* Row(int y) const { return remap.data.get() + int64_t(y) * remap.width; }
    int32_t Capacity() const { return remap.capacity; }
    // Bounded copy into modelText / makeText.
    void SetModelText(const char* text);
    void SetMakeText(const char* text);

    char modelText[IMAGE_TEXT_SIZE] = {};
    char makeText[IMAGE_TEXT_SIZE] = {};
    TRemap<T> remap;

protected:
    // The third field of a ".raw" head, and the TIFF description number.
    virtual int32_t RawTicks() const { return 40; }
    virtual bool CarriesTicks() const { return false; }
    virtual void SetTicks(int32_t) { }

private:
    bool LoadTiff(const char* path);
    bool SaveTiff(const char* path) const;
    bool LoadRaw(const char* path);
    bool SaveRaw(const char* path) const;
};

extern template class TGrayImage<uint16_t>;
extern template class TGrayImage<float>;

// The raw scan; sampleTicks is the number of scanner clock ticks one sample spans (40 for every
// received image). TIFF files carry it as their description number; ".raw" files write it but
// loading does not restore it.
class TScanImage : public TGrayImage<uint16_t> {
public:
    TScanImage() = default;
    TScanImage(int32_t width, int32_t height) : TGrayImage<uint16_t>(width, height) { }
    ~TScanImage() override = default;

    int32_t sampleTicks = 40;

protected:
    int32_t RawTicks() const override { return sampleTicks; }
    bool CarriesTicks() const override { return true; }
    void SetTicks(int32_t ticks) override { sampleTicks = ticks; }
};

class TWorkImage : public TGrayImage<float> {
public:
    using TGrayImage<float>::TGrayImage;
};

class TLastImage : public TGrayImage<uint16_t> {
public:
    using TGrayImage<uint16_t>::TGrayImage;
};

// Global images (maximum sizes: raw 3328 x 2216, geo 1684 x 2216, final 1628 x 2172).
extern TScanImage* const gRawImage;
extern TWorkImage* const gGeoImage;
extern TWorkImage* const gMonImage; // spare, 0 x 0
extern TLastImage* const gFinImage;

constexpr int32_t RAW_WIDTH = 3328; // words per raw row (6656 bytes), never changes
constexpr int32_t RAW_MAX_HEIGHT = 2216;
constexpr int32_t GEO_MAX_WIDTH = 1684;
constexpr int32_t FIN_MAX_WIDTH = 1628;
constexpr int32_t FIN_MAX_HEIGHT = 2172;

// Raw row layout, in 16-bit words.
constexpr int RAW_WORD_COUNTER = 0;  // line counter; 0xFFFF ends the valid rows
constexpr int RAW_WORD_TICKS = 2;    // int32: clock ticks of this line's sweep
constexpr int RAW_WORD_SAMPLES = 10; // first sample
// The int32 tick count of a raw row.
int32_t RawLineTicks(const uint16_t* row);

// Dimension constants; InitGeoParams sets them for the parameter set in force.
extern int32_t GEO_WIDTH;
extern int32_t GEO_HEIGHT;
extern int32_t RAW_HEIGHT;
extern int32_t FIN_WIDTH;
extern int32_t FIN_HEIGHT;
extern int32_t FOCAL_LENGTH;
extern int32_t PSD_WIDTH;
extern int32_t RAW_SAMPLEWIDTH;

// Pixel pitch in micrometres of the two scan modes; gResolution selects one (0: 35, 1: 64).
extern const int32_t resolutions[2];
extern int32_t gResolution;
// Plate size 0..5 (SIZE0, SIZE1, SIZE2, SIZE3, SIZE4C, SIZE4) of the current image, -1 unknown.
extern int32_t gSizeIP;
struct TIPSize {
    int32_t width;
    int32_t height;
};
// Final image size of each plate size in each mode.
extern const TIPSize gSizeIPs[2][6];
// gSizeIPs[mode][gSizeIP], or null while the plate size is unknown or the mode is not 0 or 1.
const TIPSize* CurrentIPSize(int mode);

// Float to the 16-bit scale: truncated toward zero and held inside 0..65535 (NaN: 0).
inline uint16_t FloatToWord(float v)
{
    if (!(v > 0.0f))
        return 0;
    return v >= 65535.0f ? uint16_t(65535) : uint16_t(v);
}

// Float to int32, truncated toward zero and held inside the int32 range (NaN: 0).
inline int32_t FloatToInt(float v)
{
    if (v >= 2147483648.0f)
        return 2147483647;
    if (v <= -2147483648.0f)
        return -2147483647 - 1;
    return v == v ? int32_t(v) : 0;
}

// Copies at most size - 1 characters of text into out and terminates it (text may be null).
void CopyText(char* out, size_t size, const char* text);

// Each 7000-word source line becomes two 3328-word raw rows (see the .cpp for the word map);
// destination holds 2 x lines rows.
void MigrationImage(uint16_t* destination, const uint16_t* source, int lines);
