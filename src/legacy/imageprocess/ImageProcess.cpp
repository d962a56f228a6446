/*
 * Scrambles, unscrambles and copies capture files, loads raw 32-bit pixels into 16-bit memory, and
 * answers numeric and text queries about one capture. The file functions use no members of the
 * object: they report through return codes, and readHovlandRawImage hands its buffer to the caller
 * instead of installing it as the working image. The queries getD and getS read only the record
 * behind info, and answer "not available" while there is none. The working image is separate
 * state, set by setWorkingImage and tested by insideWorking before a range of it is used.
 */
#include "legacy/imageprocess/ImageProcess.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <sstream>
#include <string>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcodes.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"

namespace vexil {

namespace {

// Size of an open file, the position left at the start; -1 when it cannot be found.
long fileSize(FILE* f)
{
    if (std::fseek(f, 0, SEEK_END) != 0)
        return -1;
    const long n = std::ftell(f);
    if (n < 0 || std::fseek(f, 0, SEEK_SET) != 0)
        return -1;
    return n;
}

// The whole file into bytes; false when it does not open or read fully.
bool readWhole(const char* path, std::string& bytes)
{
    utils::File f;
    if (f.open(path, "rb") != 0)
        return false;
    const long n = fileSize(*f);
    if (n < 0)
        return false;
    // An empty file counts as success: the string becomes empty, fread is asked for 0 bytes and
    // returns 0, which equals the size.
    bytes.resize(static_cast<std::size_t>(n));
    return std::fread(&bytes[0], 1, bytes.size(), *f) == bytes.size();
}

// Programs with per-slice exposure values. 6000 to 6999 belong to neither this group nor the layer
// group, while from 7000 on a program is in both.
bool isSliceProgram(int program)
{
    return (program >= 5000 && program <= 5999) || program >= 7000;
}

bool isLayerProgram(int program)
{
    return program >= 7000;
}

// Jaw geometry and jaw size codes as the host reads them.
double jawCode(int device, int v)
{
    // Device 2 stores the codes in another order: its 1 becomes 0, its 0 becomes 2, and the rest
    // become 1. On the other devices 0 and 2 pass through and everything else becomes 1.
    if (device == 2)
        return v == 1 ? 0 : v == 0 ? 2 : 1;
    return v == 0 ? 0 : v == 2 ? 2 : 1;
}

} // namespace

ImageProcess::ImageProcess() = default;
ImageProcess::~ImageProcess() = default;

// Borrows the caller's pixels, which must outlive their use here. The owned image is released
// first, so the pointer passed in must not point into it. A null pointer forces the count to 0,
// whatever count says.
void ImageProcess::setWorkingImage(unsigned short* pixels, std::size_t count)
{
    m_ownedImage.reset();
    m_image = pixels;
    m_imagePixels = pixels ? count : 0;
}

// The result is at least 1 and can be used as a divisor. getD answers id 108 with the stored field
// instead, so a damaged record shows its real value there.
int ImageProcess::binning() const
{
    // A record without a binning (a damaged file) is taken as unbinned rather than divided by.
    return info && info->m_binning >= 1 ? info->m_binning : 1;
}

// Tests columns c0 up to but not including c1 over the given rows; c0 equal to c1 is allowed. With
// stride 100, 3 rows and c1 = 40 the image needs 2 * 100 + 40 = 240 pixels, not 300.
bool ImageProcess::insideWorking(long long stride, long long rows, long long c0, long long c1) const
{
    if (!m_image || stride < 1 || rows < 1 || c0 < 0 || c1 < c0 || c1 > stride)
        return false;
    // Within the last row, only up to column c1 is touched.
    return (rows - 1) * stride + c1 <= static_cast<long long>(m_imagePixels);
}

// ---------------------------------------------------------------------------------------------------------
// Files

int ImageProcess::metadatafileAlter(const char* path, int step)
{
    // Opened here only to learn the size; loadCryptedFile below gets the path and reads the
    // content itself.
    utils::File src;
    if (!path || src.open(path, "rb") != 0) {
        VLOG(LS_WARN, "Can't open file to read: %s.", utils::makePrintableStr(path).c_str());
        return -1;
    }
    // Declared outside the try block so that the out-of-memory handler can still log it.
    long size = 0;
    try {
        size = fileSize(*src);
        if (size < 0)
            throw VH_EXCEPTION("Cant resolve file size: %s.", path);
        // The handle must be gone before the file is replaced, since some systems, Windows among
        // them, can refuse to replace a file that is still open.
        src.close();
        if (size == 0) {
            // An empty file has nothing to shift, so it is left as it is and reported as success.
            VLOG(LS_WARN, "filesize was 0");
            return 0;
        }
        std::stringstream content(std::ios::in | std::ios::out | std::ios::binary);
        // The saver adds SCRAMBLE_STEP to each byte, so the loader applies the rest of the step. The
        // file is replaced only once its whole new content is written.
        if (utils::loadCryptedFile(path, content, static_cast<char>(step - utils::SCRAMBLE_STEP)) != 0)
            throw VH_EXCEPTION("Invalid count of read bytes.");
        utils::saveCryptedFile(content, path);
    } catch (const std::bad_alloc& e) {
        VLOG(LS_ERR, "alloc failed, filesize: %d: %s.", static_cast<int>(size), e.what());
        return -2;
    } catch (const VhException& e) {
        VLOG(LS_ERR, "Error: %s.", e.what());
        return -1;
    } catch (...) {
        VLOG(LS_ERR, "Unexpected err.");
        return -3;
    }
    return 0;
}

// Adds 1 to each byte, with 255 wrapping to 0. Nothing in the file marks it as scrambled, so a
// second call shifts it again and one metadataDecrypt no longer restores it; the caller must know
// the state.
int ImageProcess::metadataEncrypt(const char* path)
{
    std::string bytes;
    if (!path || !readWhole(path, bytes)) {
        VLOG(LS_ERR, "Not able to open image metadata file to encrypting: %s.", utils::makePrintableStr(path).c_str());
        return -1;
    }
    for (char& c : bytes)
        c = static_cast<char>(c + 1);
    if (utils::writeWholeFile(path, bytes) != 0) {
        VLOG(LS_ERR, "Not able to open image metadata file to encrypting: %s.", utils::makePrintableStr(path).c_str());
        return -1;
    }
    VLOG(LS_TRACE, "Metadata file encrypted: %s", utils::makePrintableStr(path).c_str());
    return 0;
}

// Undoes the shift by 1 but does not restore carriage returns: the byte before each line feed
// becomes a blank. The stored bytes 98, 14, 11 ("a", CR, LF) come out as "a", blank, LF.
int ImageProcess::metadataDecrypt(const char* path)
{
    std::string bytes;
    if (!path || !readWhole(path, bytes)) {
        VLOG(LS_ERR, "Not able to open image metadata file for decrypting: %s", utils::makePrintableStr(path).c_str());
        return -1;
    }
    VLOG(LS_TRACE, "Metadatafile opened: %s.", utils::makePrintableStr(path).c_str());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == 11) { // a scrambled line feed
            // The byte before was decoded in the previous pass and is overwritten whatever it was,
            // so a line keeps its last character only if it ends in CR LF. A line feed at the very
            // start has no byte before it.
            if (i > 0)
                bytes[i - 1] = ' ';
            bytes[i] = '\n';
        } else {
            bytes[i] = static_cast<char>(bytes[i] - 1);
        }
    }
    if (utils::writeWholeFile(path, bytes) != 0) {
        VLOG(LS_ERR, "Not able to open image metadata file for decrypting: %s", utils::makePrintableStr(path).c_str());
        return -1;
    }
    VLOG(LS_TRACE, "Metadatafile decrypted: %s.", utils::makePrintableStr(path).c_str());
    return 0;
}

// Each negative result names the step that failed: -1 source, -2 target, -3 size, -4 rewind, -5
// read, -6 write or commit. An empty source skips the read and still produces an empty target.
int ImageProcess::copyFile(const char* from, const char* to)
{
    utils::File src;
    if (!from || src.open(from, "rb") != 0)
        return -1;
    if (!to)
        return -2;
    // The bytes go to out.path(), and commit() runs only after all of them are written, so the
    // early returns above it leave without committing.
    utils::ReplacingFile out(to);
    utils::File dst;
    if (out.error() != 0 || dst.open(out.path(), "wb") != 0)
        return -2;
    if (std::fseek(*src, 0, SEEK_END) != 0)
        return -3;
    const long n = std::ftell(*src);
    if (n < 0)
        return -3;
    std::string bytes;
    if (n > 0) {
        if (std::fseek(*src, 0, SEEK_SET) != 0)
            return -4;
        bytes.resize(static_cast<std::size_t>(n));
        if (std::fread(&bytes[0], 1, bytes.size(), *src) != bytes.size())
            return -5;
        if (std::fwrite(bytes.data(), 1, bytes.size(), *dst) != bytes.size())
            return -6;
    }
    // Buffered data may fail only when it reaches the disk. Flushing here catches that before the
    // commit, because the result of close() is not looked at.
    if (std::fflush(*dst) != 0)
        return -6;
    dst.close();
    if (out.commit() != 0)
        return -6;
    return 0;
}

// Converts a file of 4-byte little-endian pixels to 16 bits. On success the caller owns *pixels,
// allocated with new[]; once the pointer checks are passed, a failure leaves it null. status is
// written only when the file does not open, and neither status nor code is written on success, so
// the caller must preset them.
bool ImageProcess::readHovlandRawImage(const char* path, unsigned short** pixels, int height, int width,
                                       BITMAPINFOHEADER* header, short* status, short* code)
{
    short ignoredStatus = 0;
    short ignoredCode = 0;
    // Null outputs are redirected to locals, so the code below can write through both pointers
    // without testing them.
    status = status ? status : &ignoredStatus;
    code = code ? code : &ignoredCode;
    if (!pixels || !header) {
        *code = VEXIL_FILE_NOT_OPENED;
        return false;
    }
    *pixels = nullptr;
    // Read only: a write-protected archive of captures must stay reprocessable.
    utils::File f;
    if (!path || f.open(path, "rb") != 0) {
        *status = 99;
        *code = VEXIL_FILE_NOT_OPENED;
        return false;
    }
    const long size = fileSize(*f);
    // Widened before multiplying: 70000 by 70000 is 4,900,000,000, more than an int holds.
    const long long count = static_cast<long long>(width) * height;
    // The dimensions come from the metadata, so they are checked against the real file size before
    // memory is requested for them. A longer file is accepted and its tail ignored.
    if (width < 1 || height < 1 || size < 0 || count * 4 > size) {
        VLOG(LS_ERR, "readHovlandRawImage: Image file size too small, metadata says h=%i and w=%i", height, width);
        *code = VEXIL_FILE_NOT_OPENED;
        return false;
    }
    std::unique_ptr<unsigned short[]> buf(new (std::nothrow) unsigned short[static_cast<std::size_t>(count)]);
    if (!buf) {
        VLOG(LS_ERR, "Can't allocate the image buffer (1), VEXIL_OUT_OF_MEMORY");
        *code = VEXIL_OUT_OF_MEMORY;
        return false;
    }
    // Only these three fields are set; the rest of the header stays as the caller left it. They
    // are written before the pixels are read, so a failed read can leave them filled.
    header->biBitCount = 16;
    header->biHeight = height;
    header->biWidth = width;

    // Reads 65536 pixels (262144 bytes) at a time, so the 4-byte form of the whole image is never
    // in memory beside the 16-bit one.
    constexpr std::size_t kBlock = 1 << 16;
    std::vector<unsigned char> block(kBlock * 4);
    unsigned char* raw = block.data();
    for (std::size_t done = 0, n = static_cast<std::size_t>(count); done < n;) {
        const std::size_t k = std::min(kBlock, n - done);
        if (std::fread(raw, 4, k, *f) != k) {
            VLOG(LS_ERR, "readHovlandRawImage: Image file size too small, metadata says h=%i and w=%i", height,
                 width);
            *code = VEXIL_FILE_NOT_OPENED;
            return false;
        }
        for (std::size_t i = 0; i < k; ++i) {
            const unsigned char* b = raw + 4 * i;
            // Built byte by byte, so the result does not depend on the byte order of the machine.
            // As examples of the conversion below, 70000 becomes 65535, and -2 (0xFFFFFFFE)
            // becomes 65534.
            const uint32_t v = b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
            // Negative values keep their low bits; large positive ones saturate.
            buf[done + i] = (v & 0x80000000u) ? static_cast<unsigned short>(v & 0xFFFF)
                                               : static_cast<unsigned short>(std::min<uint32_t>(v, 65535));
        }
        done += k;
    }
    *pixels = buf.release();
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Parameter queries

short ImageProcess::getD(long id, double* value) const
{
    // *value is written only on success, so a caller's preset default survives an unavailable id.
    if (!info || !value)
        return VEXIL_VALUE_NOT_AVAILABLE;
    const ImageInfo& r = *info;
    const int prog = r.program;
    const int count = static_cast<int>(r.slices_x.size());
    const bool slices = isSliceProgram(prog);
    const bool layers = isLayerProgram(prog);

    bool ok = false;
    double v = 0.0;
    // Records a value and whether it counts. Both arguments are evaluated before the call, so an
    // array index passed here must be in range even when the condition is false.
    auto give = [&](bool available, double x) {
        ok = available;
        if (available)
            v = x;
    };

    switch (id) {
    case 100: give(r.m_kV > 0, r.m_kV); break;
    case 101: give(r.m_mA > 0, r.m_mA); break;
    case 102: {
        long long t = r.exptime;
        if (slices && r.device != 2) {
            // Adds up the slice times, leaving out the last entry for 5100 to 5399 and stopping at
            // 5, the size of m_exptimes. Program 5200 with three entries of 400, 600 and 500 ms
            // gives 400 + 600 = 1000 ms, reported as 1.0 s. Without entries the loop does not run
            // and the time is 0.
            const int n = std::min(prog >= 5100 && prog <= 5399 ? count - 1 : count, 5);
            t = 0;
            for (int i = 0; i < n; ++i)
                t += r.m_exptimes[static_cast<std::size_t>(i)];
        }
        give(prog >= 1, static_cast<double>(t) * 0.001);
        break;
    }
    case 106: give(r.m_magnification != 0 && r.m_magnification != -32767, r.m_magnification); break;
    case 107: give(r.m_DAP >= 0, r.m_DAP); break;
    case 108: give(true, r.m_binning); break;
    case 109: give(true, static_cast<double>(r.deviceTypeID)); break;
    case 113: give(r.nPixelSizeH != 0 && r.nPixelSizeH != -32767, r.nPixelSizeH); break;
    case 501: give(r.m_gamma_used >= 1, r.m_gamma_used); break;
    case 502: give(r.m_clip_level_high_used >= 1, r.m_clip_level_high_used); break;
    // The low clip level means something only beside a high one.
    case 503: give(r.m_clip_level_high_used >= 1, r.m_clip_level_low_used); break;
    case 504: break;
    case 505:
    case 506: give(true, r.m_useLogarithm != 0 ? 1 : 0); break;
    case 507: give(r.m_logLUTX != 0, r.m_logLUTX); break;
    case 508: give(r.m_EQN >= 0 && r.m_EQN <= 4094, r.m_EQN); break;
    case 509: give(r.m_sensitivity >= 0 && r.m_sensitivity < 65536, r.m_sensitivity); break;
    case 510: give(r.m_D >= 0 && r.m_D < 65536, r.m_D); break;
    case 511: give(true, r.m_DICE != 0 ? 1 : 0); break;
    case 1000: give(prog >= 1, prog); break;
    // Device 2 reports one slice whatever the list holds. For 5000 to 5399 the last entry is not
    // counted, so four entries give 3.
    case 1003: give(true, r.device == 2 ? 1 : (prog >= 5000 && prog <= 5399 ? count - 1 : count)); break;
    case 1004: give(r.jawgeom != -32767, jawCode(r.device, r.jawgeom)); break;
    case 1005: give(r.jawsize != -32767, jawCode(r.device, r.jawsize)); break;
    // The sense is inverted for the caller: a stored 0 gives 1, any other valid value gives 0.
    case 1006: give(r.patient_size != -32767, r.patient_size == 0 ? 1 : 0); break;
    case 1007: give(r.segmentX != 65535 && prog < 6000, r.segmentX); break;
    case 1008: give(r.segmentY != 65535 && prog < 6000, r.segmentY); break;
    case 1009: give(layers, static_cast<unsigned char>(r.m_tomotype)); break;
    case 1010: give(r.layermm != -32767, r.layermm); break;
    case 50000: give(true, r.m_FPGAVersion); break;
    case 50003: give(r.m_bCalibrationOn == 2, r.m_noOfBeams); break;
    case 50004:
    case 50005:
    // Ids 50004 to 50006 map to beams 0 to 2, each needing at least that many beams: 50006 is
    // answered only when m_noOfBeams is 3 or more.
    case 50006: {
        const int b = static_cast<int>(id - 50004);
        give(r.m_bCalibrationOn == 2 && r.m_noOfBeams >= b + 1, r.m_beams[static_cast<std::size_t>(b)]);
        break;
    }
    default:
        // The hundreds select the slice and the last two digits the item: 1307 is 207 past 1100,
        // so slice 2, item 7. The slice is 0 to 3, which keeps it inside the four-element arrays
        // indexed below.
        if (id >= 1100 && id < 1500) {
            const int s = static_cast<int>((id - 1100) / 100);
            const int k = static_cast<int>((id - 1100) % 100);
            const std::size_t i = static_cast<std::size_t>(s);
            // Slice 0 needs no slice entry; the others one beyond their index.
            const bool counted = s == 0 || count > s;
            // Programs that give item 17, the slice distance, for slice 0 only.
            const bool shortList = prog == 7100 || prog == 7300 || prog == 7500 || prog == 8100 || prog == 8300 ||
                                   prog == 8400 || prog == 9100 || prog == 9300;
            // Items 7 and 8: the jaw-joint angles, tilted by 7 degrees on slices 0 and 2 of 5400..5799.
            auto tmjAngle = [&](double stored, int tiltSlice0) {
                if (s == 1 || s == 3)
                    give(prog >= 5000 && prog <= 5999 && counted, stored);
                else if (prog >= 5000 && prog <= 5399)
                    give(counted, stored);
                else if (prog >= 5400 && prog <= 5799)
                    give(counted, stored + (s == 0 ? tiltSlice0 : -tiltSlice0));
            };
            switch (k) {
            case 0: give(slices && counted, r.m_kVs[i]); break;
            case 1: give(slices && counted, r.m_mAs[i]); break;
            case 2: give(slices && counted, r.m_exptimes[i] * 0.001); break;
            case 3: give(layers && count > s, r.m_slice_pos_x[i]); break;
            case 4: give(layers && count > s, r.m_slice_pos_y[i]); break;
            case 6: give(layers && counted, r.m_layermm[i]); break;
            case 7: tmjAngle(r.tmjangle_left, -7); break;
            case 8: tmjAngle(r.tmjangle_right, 7); break;
            case 9: give(prog >= 5000 && prog <= 5999 && counted, r.tmjpos_left); break;
            case 10: give(prog >= 5000 && prog <= 5999 && counted, r.tmjpos_right); break;
            case 11: give(layers && (s == 0 || count >= 1), r.m_jaw_shape[i]); break;
            case 12: give(layers && (s == 0 || count >= 1), r.m_jaw_size[i]); break;
            case 14: give(layers && counted, r.m_targetTooth[i]); break;
            case 15: give(layers && (s == 0 || count >= 1), r.m_jaw_upperLower[i]); break;
            // Slice 0 is reported one lower than stored, the other slices unchanged: a stored 2
            // gives 1 for id 1116 but 2 for id 1216.
            case 16: give(layers && counted, static_cast<double>(r.m_jaw_side[i]) - (s == 0 ? 1 : 0)); break;
            case 17: give(layers && counted && (s == 0 || !shortList), r.m_sliceDistance[i]); break;
            case 18: give(layers && counted, r.m_slice_angle[i]); break;
            case 19:
                // Slice 0 takes this item from its upper/lower code, reduced to 0 or 1; the other
                // slices report their stored image size.
                give(layers && counted, s == 0 ? (r.m_jaw_upperLower[0] > 1 ? 1 : 0) : r.m_image_size[i]);
                break;
            default: break;
            }
        }
        break;
    }
    if (!ok)
        return VEXIL_VALUE_NOT_AVAILABLE;
    *value = v;
    return VEXIL_OK;
}

short ImageProcess::getS(int id, wchar_t* text, int length) const
{
    if (!info)
        return VEXIL_VALUE_NOT_AVAILABLE;
    const ImageInfo& r = *info;
    std::wstring t;
    bool available = true;
    switch (id) {
    case 110:
        // An unlisted device type falls through to the Orvex text, so this id always has an
        // answer.
        t = r.deviceTypeID == 12  ? L"Lanvik Ethernet Interface"
            : r.deviceTypeID == 5 ? L"Wenda2/Wenda3 Intra Oral Sensor Ethernet Interface"
                                  : L"Orvex Ethernet Interface";
        break;
    case 111:
        t = utils::convAnsiToWide(r.devSwVersion);
        available = !t.empty();
        break;
    case 400: t = r.m_PatientName; available = !t.empty(); break;
    case 402: t = r.m_OfficeName; available = !t.empty(); break;
    // Unlike the other record texts, an empty serial number is still returned, as an empty string.
    case 500: t = utils::convAnsiToWide(r.m_szZyrexSerialNumber); break;
    case 1001: t = r.m_MainName; available = !t.empty(); break;
    case 1002: t = r.m_SubName; available = !t.empty(); break;
    default: available = false; break;
    }
    if (!available)
        return VEXIL_VALUE_NOT_AVAILABLE;
    // length counts bytes at two per character plus two for the terminator, so a text of 5
    // characters needs 12. cpyStr below is given a count of characters instead, here 6.
    if (!text || static_cast<long long>(length) < 2LL * static_cast<long long>(t.size()) + 2)
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    // The text and its terminator; the rest of the caller's buffer is not touched.
    utils::cpyStr(t, text, static_cast<int>(t.size()) + 1);
    return VEXIL_OK;
}

} // namespace vexil
