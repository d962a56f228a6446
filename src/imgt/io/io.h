#pragma once
// TIFF reading and writing of toolkit images: one grey sample per pixel,
// 8 * sizeof(T) bits, the sample format by the kind of T and the pixel size as a
// resolution in pixels per centimetre. Files are written uncompressed in strips;
// loading takes any layout libtiff decodes (strips or tiles, compressed or not).
//
// A file is written under a temporary name beside its target and put in place only
// when complete; a failed save leaves no fragment and an old file of the name as it
// was. A failed load leaves the image as it was.
//
// File-level outcomes are Err values; invalid regions and image-sizing failures
// of the toolkit pass through as exceptions. libtiff stays out of this header.
//
// A page whose declared pixels cannot come from the file is refused (ReadErrStrip) before
// anything is allocated for it: stored plainly, the file must hold all of its bytes; compressed,
// it may declare at most MAX_COMPRESSED_PIXELS pixels and MAX_COMPRESSED_BYTES of samples. The
// same holds for one tile of a tiled page.
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

struct tiff;

namespace vexil::utils {
class ReplacingFile;
}

namespace imgt::io {

// The most a compressed page (or tile) may declare: a few bytes of a crafted file could otherwise
// ask for gigabytes. 2^26 pixels (128 MB of 16-bit samples) hold the largest images of the system
// (about 50 M pixels) with room; wider samples stay within the same bytes.
constexpr std::uint64_t MAX_COMPRESSED_PIXELS = std::uint64_t(1) << 26;
constexpr std::uint64_t MAX_COMPRESSED_BYTES = MAX_COMPRESSED_PIXELS * 2;

enum Err {
    Ok = 0,
    FileOpen = 1,
    InvBitPerSample = 2,
    InvSamplesPerPixel = 3,
    InvImageWidth = 4,
    InvImageLength = 5,
    ReadErrStrip = 6,
    ReadErrScanline = 7,
    MismatchSampleFormat = 8,
    InvSampleFormat = 9,
    InvBufWidth = 10,
    InvWrite = 11,
    MismatchWriteSize = 12,
    EmptyImage = 13,
    NoOpenFile = 16,
};

// Name of an Err value; "?" for values outside the table.
const char* toStr(Err err);
inline const char* toStr(int err) { return toStr(static_cast<Err>(err)); }

// One open TIFF file read or written as images of pixel type T.
template <typename T>
class Tiff {
public:
    using Handle = ::tiff*;

    Tiff();
    ~Tiff();
    Tiff(const Tiff&) = delete;
    Tiff& operator=(const Tiff&) = delete;

    // Closes any open file first. mode is libtiff's ("r", "w").
    Err open(const std::string& path, const char* mode, int pageTotal);
    // Completes a file being written and puts it in place, unless a save into it failed:
    // then the file is dropped. Ok, or InvWrite when a written file was dropped.
    Err close();
    bool isOpen() const { return *handle_ != nullptr; }
    bool isPageLast() const { return lastPage_; }
    // 1: the next directory was read, 0: there is none, 16: no file open.
    int readDirectory();

    // Writes roi of the image into the current directory; the directory itself is
    // written by close or by the next page.
    Err saveImg(const ImageT2<T>& image, const Rect& roi);
    // One page of a multi-page file, numbered in the order written.
    Err saveImgAndPrepareForNext(const ImageT2<T>& image, const Rect& roi);
    // Loads the current directory with the file's first pixel at position of the view.
    // A kept image must have a view as wide as its buffer rows (std::invalid_argument).
    Err loadImg(ImageT2<T>& image, const PointT<int>& position);
    Err loadImgAndPrepareForNext(ImageT2<T>& image, const PointT<int>& position);

    int gotoEndOfFile();
    int writePageNumberTags(int page, int total);
    int readPageNumberTags(int& page, int& total);

    // Number of directories of the file at path; 0 with FileOpen when it cannot be opened.
    static Err loadPageCount(const std::string& path, int& count);

    template <typename It>
    Err saveImgs(It first, It last, const Rect& roi)
    {
        if (!isOpen())
            return NoOpenFile;
        for (; first != last; ++first) {
            const Err e = saveImgAndPrepareForNext(*first, roi);
            if (e != Ok)
                return e;
        }
        return Ok;
    }
    template <typename It>
    Err saveImgsPointer(It first, It last, const Rect& roi)
    {
        if (!isOpen())
            return NoOpenFile;
        for (; first != last; ++first) {
            const Err e = saveImgAndPrepareForNext(**first, roi);
            if (e != Ok)
                return e;
        }
        return Ok;
    }

    Handle& operator*() { return *handle_; }
    const Handle& operator*() const { return *handle_; }

    // Page counters and the last-page flag back to their start values.
    virtual void init();

private:
    Err writeImage(const ImageT2<T>& image, const Rect& roi);

    Handle* handle_;
    int pageTotal_;
    int pageIndex_;
    bool lastPage_;
    // While writing: the file under its temporary name, and whether a save into it failed.
    std::unique_ptr<vexil::utils::ReplacingFile> out_;
    bool writeFailed_;
};

#define IMGT_IO_TIFF_EXTERN(T) extern template class Tiff<T>;
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_IO_TIFF_EXTERN)
#undef IMGT_IO_TIFF_EXTERN

// The result of a whole-file save: the save's own, or close's when the file could not be
// completed and put in place after it.
template <typename T>
Err finishWrite(Tiff<T>& tiff, Err saved)
{
    const Err closed = tiff.close();
    return saved != Ok ? saved : closed;
}

// The view's region an operation works on: the whole view for Rect::null(), else
// roi itself, which must lie inside the view (std::invalid_argument).
template <typename T>
Rect getRoiToImage(const ImageT2<T>& image, const Rect& roi)
{
    return image.box().getValidLocalRoi(roi);
}

template <typename T>
Err saveImg(const ImageT2<T>& image, const std::string& path, const Rect& roi = Rect::null())
{
    Tiff<T> tiff;
    const Err e = tiff.open(path, "w", 0);
    if (e != Ok)
        return e;
    return finishWrite(tiff, tiff.saveImg(image, roi));
}

// The first directory only.
template <typename T>
Err loadImg(ImageT2<T>& image, const std::string& path, const PointT<int>& position = PointT<int>(0, 0))
{
    Tiff<T> tiff;
    const Err e = tiff.open(path, "r", 0);
    if (e != Ok)
        return e;
    return tiff.loadImg(image, position);
}

// One multi-page file of unsigned short images; pages numbered (index, 0).
template <typename It>
Err saveImgs(const It& first, const It& last, const std::string& path, const Rect& roi = Rect::null())
{
    Tiff<unsigned short> tiff;
    const Err e = tiff.open(path, "w", 0);
    if (e != Ok)
        return e;
    return finishWrite(tiff, tiff.saveImgs(first, last, roi));
}

// The same over pointers to images.
template <typename It>
Err saveImgsP(const It& first, const It& last, const std::string& path, const Rect& roi = Rect::null())
{
    Tiff<unsigned short> tiff;
    const Err e = tiff.open(path, "w", 0);
    if (e != Ok)
        return e;
    return finishWrite(tiff, tiff.saveImgsPointer(first, last, roi));
}

// Every page into images from position on: existing elements are overwritten (by the
// loading size rules), further pages appended. Returns the last result.
template <typename Seq>
Err loadImgs(Seq& images, typename Seq::iterator position, const std::string& path,
             const PointT<int>& offset = PointT<int>(0, 0))
{
    Tiff<unsigned short> tiff;
    Err e = tiff.open(path, "r", 0);
    if (e != Ok)
        return e;
    do {
        if (position == images.end()) {
            images.emplace_back();
            position = std::prev(images.end());
        }
        e = tiff.loadImgAndPrepareForNext(*position, offset);
        ++position;
    } while (e == Ok && !tiff.isPageLast());
    return e;
}

Err loadPageCount(const std::string& path, int& count);

// Reverses the bit order inside every byte of a value; the bytes keep their order.
struct SwapBitOrder {
    template <typename T>
    void operator()(T& v) const;
};

} // namespace imgt::io
