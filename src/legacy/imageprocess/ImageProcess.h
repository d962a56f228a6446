#pragma once
// Processing of the older line-sensor units' stored captures: the reprocessing of a stored raw image
// into a finished file, the metadata file's scrambler, the headerless raw reader, the host's parameter
// queries, the horizontal cropping tables, border removal, the legacy S-curve and logarithm tables,
// slice reordering and the burnt-in orientation letters. The class-level operations are also called
// by the drivers during live captures.
//
// Every coordinate, width and index that comes from a capture record is checked before a pixel is
// read or written: reads against the working image as it was read (setWorkingImage), writes against
// the output image.
#include <cstddef>
#include <memory>
#include <vector>

#include "imgt/rect.h"
#include "legacy/imageprocess/Image.h"
#include "platform/glimtra/glimtra.h"
#include "preprc2/iniSectionHeader.h"

namespace imgt {
template <typename T>
class ImageT2;
template <typename T>
class LutT;
} // namespace imgt

namespace vexil {

class ImageInfo;
class Scurve;
class ScurveConf;

// A debug hook of the reprocessing; does nothing.
void saveImgDebugWin(const Image& image, const char* name, int flag);

class ImageProcess {
public:
    ImageProcess();
    ~ImageProcess();
    ImageProcess(const ImageProcess&) = delete;
    ImageProcess& operator=(const ImageProcess&) = delete;

    // ---- Reprocessing

    // Reprocesses the stored capture rawPath (".Tif", or a headerless ".raw" layer image) with its
    // metadata file rawPath + ".txt" and writes processedPath in format (1 RAW_16, 2 RAW_8, 3 TIFF_8,
    // 4 TIFF_16, 7 JPEG_8, 8 JPEG_12). The metadata file is read, never changed. 1 written; 16 the
    // metadata or the raw image cannot be read or do not fit each other; 22 out of memory; 219 the
    // output could not be written; 24 no output image could be made; 39 an unknown format. *status: the
    // reader's and then the writer's status (0 success, 99 a raw file that does not open or write).
    // Nothing is thrown: memory lacking in any step gives 22, any other exception of a step 101 (logged).
    short reProcessImage(const char* rawPath, const char* processedPath, short* status, short format);
    // The processing chain on image (pixels values) in place; logPixels is its logarithm (or empty).
    // Takes over the record. 0; -1 (logged, nothing done) when the record's image or calibrated area
    // does not fit the pixels.
    long processImage(unsigned short* image, std::size_t pixels, std::vector<unsigned short> logPixels,
                      std::unique_ptr<ImageInfo> record);
    // Builds outImage and writes it. 1; 4 the write failed; 22 out of memory; 24 no output image;
    // 39 a format outside the six (nothing written). Files appear only when complete.
    short saveImage(const char* path, short* status, short format);

    // The steps of processImage.
    long applyDice(bool useLog);
    long applyDiceV1(bool useLog);
    long applyScurvePan();
    long applyScurveCeph();
    long applyGammaAndClipping();
    long applyFmhIfEnabled();
    // DICE version 2 over the rectangles (all, or their union for programs 5000..5999; fallbackRoi
    // when there are none).
    static void applyDiceV2(imgt::ImageT2<unsigned short>& image, const char* section, int program,
                            const std::vector<imgt::Rect>& rois, const imgt::Rect& fallbackRoi);
    // S-curve version 2: the histogram of rois defines the table applied over lutRoi.
    static void applyScurveForDice2(preprc2::SensorDevKind kind, int program, imgt::ImageT2<unsigned short>& image,
                                    const std::vector<imgt::Rect>& rois, const imgt::Rect& lutRoi);

    bool isProcessed() const { return m_processed; }
    void clearProcessed() { m_processed = false; }
    // Byte comparison of the end of text; an empty suffix matches every text.
    static bool endsWith(const char* text, const char* suffix);

    // ---- Legacy S-curve and logarithm tables

    // Entries 0..n: (ln(i + 20) - ln 20) x 4095 (or 65535) / (ln(n + 20) - ln 20), truncated.
    static void CalcLogLutto12(unsigned short* lut, unsigned long n);
    static void CalcLogLutto16(unsigned short* lut, unsigned long n);
    // Every pixel through the 16-bit logarithm table (n = 65535).
    static void doLogarithm(unsigned short* image, int width, int height);
    // The smallest index whose 12-bit logarithm entry exceeds v; 65536 when none does.
    static int invLogLut(unsigned short v);
    // The cephalometric search: lut and lutShift for the record's ROI; updates the record's exposure
    // figures and ROI.
    void defineSCurve(bool isCeph);
    // Builds the table of curve, searches the shift that brings roi's percentiles within conf's limits
    // and returns the table already shifted (shift keeps the value found). The image is not changed.
    // Raises imgt::Exception for a roi outside the image. 0.
    static int determineScurveLut(const imgt::ImageT2<unsigned short>& image, const imgt::Rect& roi,
                                  const ScurveConf& conf, const Scurve& curve, imgt::LutT<unsigned short>& lut,
                                  int& shift);
    long applyScurvePanV1();
    long applyScurveCephV1();
    // The S-curve region of a panoramic capture (empty for a record without borders).
    static imgt::Rect getScurveRoiZ3(const ImageInfo* record);
    // Bilinear resampling to resolutionUm. 0; -1 no source pixel size (or an empty result), -2 a
    // result without pixels.
    static int scaleToRes(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst,
                          int resolutionUm);
    // "[0]:(x, y), [1]:(x, y)" of the first n (at most 20) points, rounded; the text stays valid on the
    // calling thread until its next call.
    static const char* getSCurvePointsStr(const float* xs, const float* ys, int n);

    // ---- Files

    // Adds step to every byte of the file (modulo 256), replacing it only when the whole content is
    // written. 0, also for an empty file; -1 the file does not open or a step failed; -2 out of
    // memory; -3 any other error.
    static int metadatafileAlter(const char* path, int step);
    // Byte-wise +1 / -1; the decryption also turns the byte before each line feed into a space.
    // 0, or -1 when the file does not open or cannot be written.
    static int metadataEncrypt(const char* path);
    static int metadataDecrypt(const char* path);
    // Whole-file copy: 0; -1 source, -2 target, -3/-4 seeks, -5 read, -6 write.
    static int copyFile(const char* from, const char* to);
    // width x height 32-bit little-endian values, one pixel each (above 65535: 65535; top bit set:
    // the low 16 bits). The caller owns *pixels (delete[]). False with *code 16 (missing, too small)
    // or 22 (memory), and *status 99 when the file does not open.
    bool readHovlandRawImage(const char* path, unsigned short** pixels, int height, int width,
                             BITMAPINFOHEADER* header, short* status, short* code);

    // ---- The host's parameter queries on the record (1, or 36 not available; getS also 35 when
    // length, in characters, is below twice the text's length plus 2; nothing written then)

    short getD(long id, double* value) const;
    short getS(int id, wchar_t* text, int length) const;

    // ---- Horizontal cropping: column ranges of an image held in the last colN of bufW columns

    static int getHorizCropping(int bufW, int colN, int program, int segmX, int chassis, int patientSize,
                                int jawSize, int binning, bool hovlandMode, int& from, int& width);
    // The older chassis' proportional table (bufW, patientSize, jawSize and hovlandMode are not used).
    static int getHorizCroppingLegacy(int bufW, int colN, int program, int segmX, int chassis, int patientSize,
                                      int jawSize, int binning, bool hovlandMode, int& from, int& width);
    // -1 invalid arguments (no columns, more columns than the buffer, binning below 1); -2 short tables.
    static int Z3_getPanFromTo(int segmX, int binning, int bufW, int colN, int nominal, const std::vector<int>& L,
                               const std::vector<int>& R, int& from, int& to);
    static int Z3_decodeSegmX(int segmX, int& leftN, int& rightN);
    static int Z3Cor_getPanFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to);
    static int Z3Orvex_getPanFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to);
    static int Z3Orvex_getPanFromTo_child(int segmX, int binning, int bufW, int colN, int& from, int& to);
    static int Z3Cor_getBWFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to);
    static int Z3Orvex_getBWFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to);
    static int HVCor_getPanFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to, int patientSize);
    static int HVOrvex_getPanFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to, int patientSize);
    static int HVCor_getBWFromTo(int segmX, int patientSize, int jawSize, int bufW, int colN, int& from, int& to);
    static int HVOrvex_getBWFromTo(int segmX, int patientSize, int jawSize, int bufW, int colN, int& from, int& to);
    static int calcSegmentsFromLeft(int segmX, int& first, int& segmN, int& imgSegmN);

    // ---- Borders and segments of the working image

    // Lanvik unit: finds the exposed segments, sets the black ones' bits in segmentX and narrows the
    // range. A band outside the working image is logged and nothing changes.
    void detectLanvikSegmentsAndFindFirst(int* from, int* to, int patientSize);
    // The 50 % borders of an image of cal_width x cal_height (pixels values) over the record's
    // from..to; false, with a WARN and nothing changed, when that region is not inside it.
    bool find50percentBorders(const unsigned short* image, std::size_t pixels);
    // Narrows [*start, *end) to the irradiated columns of the working image.
    void findStartAndEndOfRatiationX(int* start, int* end);
    // Builds outImage without the unexposed borders and burns the letters in. 0; -1 no working image
    // (or no output memory), -2 no output memory, -3 a crop outside the working or output image.
    short remove_borders_from_image(short* width, short* height);
    // Copies count pixels of each img_size.cy rows (stride img_size.cx) from srcX into outImage;
    // false, with nothing copied, when a row falls outside either image.
    bool copy_to_tmp_with_new_size(int srcX, int dstOffset, int count);

    // ---- Slices and letters

    // Puts the slices of the working image into their display order; on any inconsistency the image
    // stays as it was.
    void reorder_slices();
    void find_slices();
    int getSpaces(int moving, int program, int slices, int* starts, int* ends, int flag) const;
    // The spaces between the slices of a multi-slice program at binning 1, before any column offset:
    // at most 3 ranges [start, end) and their number. currentUnit false: the older unit's programs.
    static int sliceSpaceTable(bool currentUnit, int program, int slices, int noDose, int* starts, int* ends);
    // 0 painted; -1 a range outside the working image or no line period (nothing painted).
    int addGrayToSliceSpace(int moving, int program, int slices, int bgColor, int flag);
    int addLinesToSliceSpaces(int moving, int program, int slices, int bgColor, int lineColor, double spaceMm,
                              int flag);
    int handleSliceSpacesIfConfigured(int moving, int program, int slices, int flag);

    // Paints letter code 1..10 with its bottom about 176 / binning rows above height and its right
    // edge at column width + x. A glyph that would not lie wholly inside the image is skipped with a
    // WARN.
    static void burnLetter(unsigned short* image, short width, short height, short x, short binning, int letter);
    static int letterGetDefault(int program, int side);
    static int letterConvStr(const char* text);
    static int getSegmPanLetters(int segmX, int, int& left, int& right);

    // ---- State

    // The working image: count pixels, not owned (the raw buffer as read). Drops a buffer that
    // reorder_slices installed.
    void setWorkingImage(unsigned short* pixels, std::size_t count);
    unsigned short* workingImage() const { return m_image; }
    std::size_t workingImagePixels() const { return m_imagePixels; }

    // The logarithm of the working image (same size), or null.
    unsigned short* logImage() { return m_logImage.empty() ? nullptr : m_logImage.data(); }

    std::unique_ptr<ImageInfo> info; // the capture's record
    Image outImage;                  // border-free output with the letters burnt in
    int segmentedBitewing = 0;       // 1 while an Orvex bitewing is processed
    bool useLog = false;             // the chain works on the logarithmic image
    int curveIdx = 0;                // the section's selected S-curve
    std::vector<unsigned short> lut; // the legacy S-curve table (65536 entries when built)
    int lutShift = 0;
    int jpegQuality = 100;
    double gammaUsed = 0.0;
    unsigned short levelHigh = 0;
    unsigned short levelLow = 0;
    int diceVersion = 0; // 0 none, 1 the legacy pyramid, 2 DICE version 2
    imgt::Rect lutRoi;   // the calibrated image inside the working image

private:
    short reProcess_(const char* rawPath, const char* processedPath, short* status, short format);
    int binning() const;
    // Whether rows [0, rows) of stride columns, columns [c0, c1), lie inside the working image.
    bool insideWorking(long long stride, long long rows, long long c0, long long c1) const;
    // getSpaces, or -1 (logged) when a range lies outside the working image.
    int sliceSpaces(int moving, int program, int slices, int flag, int* starts, int* ends) const;
    // The letters of the record's unit and program on outImage (w x h).
    void burnLetters(int w, int h, bool calibrated);
    // The record's image size in plain numbers (both at least 1 once processImage accepted it).
    int imgW() const;
    int imgH() const;
    // A toolkit view over the working image (img_size, not copied).
    imgt::ImageT2<unsigned short> workingView(double pixelUm) const;
    // The record's ROI ("start_point", "roi_size") when it lies inside the image; false otherwise.
    bool recordRoi(imgt::Rect& roi) const;
    // The column range of the unit and program (processImage step 5).
    void setColumnRange();
    void setLogImage(std::vector<unsigned short> pixels);

    unsigned short* m_image = nullptr;
    std::size_t m_imagePixels = 0;
    std::unique_ptr<unsigned short[]> m_ownedImage; // installed by reorder_slices
    std::vector<unsigned short> m_logImage;
    bool m_processed = false;
};

} // namespace vexil
