#pragma once
// The closed image library's JPEG writers, as the device library calls them.
//
// Pixels are width x height consecutive values, rows from the top. Each writer
// returns 0 on success, else an error number: errno of a failed open or write,
// EINVAL for unusable arguments, EIO when the encoder fails.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Image description exchanged with the library: 80 bytes, 64-bit integers where the
// Windows record of the same name has 32-bit ones.
typedef struct BITMAPINFOHEADER {
    uint64_t biSize;
    int64_t biWidth;
    int64_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biPadding;
    uint64_t biCompression;
    uint64_t biSizeImage;
    int64_t biXPelsPerMeter;
    int64_t biYPelsPerMeter;
    uint64_t biClrUsed;
    uint64_t biClrImportant;
} BITMAPINFOHEADER;

// 8-bit grey values; quality 1 to 100 (values outside are clamped).
int JpegWrite8(const char* path, int quality, BITMAPINFOHEADER* hdr, unsigned char* pixels);
// Grey values of at most 12 bits (higher values are clipped to 4095), written as a
// 12-bit-precision JPEG; quality as above.
int JpegWrite12(const char* path, int quality, BITMAPINFOHEADER* hdr, unsigned short* pixels);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(BITMAPINFOHEADER) == 80, "BITMAPINFOHEADER must keep its exchanged layout");
#endif
