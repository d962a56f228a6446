// Image output of the legacy devices: the host's save-image formats, reprocess copies with their
// scrambled metadata, diagnostic images, their clean-up and the burnt-in marks.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/env.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "utils/fileUtils.h"
#include "utils/imageSave.h"
#include "utils/strings.h"
#include "utils/tempPath.h"
#include "utils/utils.h"

namespace vexil {

namespace {

// Writes the grabbed picture and its side files to disk. For the host, the image is checked,
// reduced to bytes where the format asks for it, and handed to the matching writer. For
// reprocessing, a 16-bit TIFF is saved under a name built from time, kV and mA, the capture's
// fields are composed as text in memory and written scrambled beside it, and a configured folder
// can receive further copies. Those copies read the record back from disk, so it has to be written
// first. The mark functions draw straight into the pixels.
constexpr int kMaxPathItem = 1024;

// The directory without its trailing separator, so that "<dir>/<name>" has one.
std::string dirOf(std::string dir)
{
    // A lone "/" is left as it is, since stripping it would turn the root into an empty path.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string stampNow()
{
    char buf[16] = {0};
    return utils::makeShortTimeStr(buf, sizeof buf) ? std::string(buf) : std::string("0000000000");
}

// "<dir>/<stamp>_<kV>kV_<mA>mA_<name><ext>", or the "_xkV_xmA_" form when either value is unknown.
std::string exposureName(const std::string& dir, const std::string& stamp, int kV, int mA, const std::string& name,
                         const char* ext)
{
    std::string s = dirOf(dir) + "/" + stamp;
    if (kV == CVhDevice::NO_VALUE || mA == CVhDevice::NO_VALUE)
        s += "_xkV_xmA_";
    else
        s += "_" + std::to_string(kV) + "kV_" + std::to_string(mA) + "mA_";
    return s + name + ext;
}

// Whole-file write through a temporary beside path; 0 or the error number.
int writeRaw(const char* path, const void* data, std::size_t bytes)
{
    utils::ReplacingFile out(path);
    // An empty path means that no temporary could be prepared; EIO stands in where no error number
    // was recorded, because 0 would read as success.
    if (out.path().empty())
        return out.error() ? out.error() : EIO;
    errno = 0;
    std::FILE* f = std::fopen(out.path().c_str(), "wb+");
    if (!f)
        return errno ? errno : EIO;
    int err = 0;
    if (std::fwrite(data, 1, bytes, f) != bytes)
        err = errno ? errno : EIO;
    // The stream is buffered, so a full disk may show up only at the close. The first error is the
    // one kept, and commit runs only after both the write and the close succeeded.
    if (std::fclose(f) != 0 && err == 0)
        err = errno ? errno : EIO;
    return err != 0 ? err : out.commit();
}

// A text value of the metadata on one line: a line break would start another key.
std::string oneLine(std::string s)
{
    for (char& c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    return s;
}

std::string oneLine(const std::wstring& s)
{
    // One byte a character, as the reader takes them back.
    return oneLine(utils::convWideToAnsi(s));
}

// The "[PARAMS]" record of a capture, as reprocessing reads it.
void writeMetadata(std::FILE* f, const ImageInfo& r)
{
    // Each entry ends in a space and a line break, and numbers go out as int or with six decimals,
    // so 1.5 becomes "key=1.500000 ". Write errors are not looked at here; composeMetadata asks
    // the stream once at the end.
    const char* const e = " \n";
    const auto num = [&](const char* key, long long v) { std::fprintf(f, "%s=%d%s", key, static_cast<int>(v), e); };
    const auto real = [&](const char* key, double v) { std::fprintf(f, "%s=%f%s", key, v, e); };
    const auto text = [&](const char* key, const std::string& v) { std::fprintf(f, "%s=%s%s", key, v.c_str(), e); };
    const auto numAt = [&](const char* key, int i, long long v) {
        std::fprintf(f, "%s[%d]=%d%s", key, i, static_cast<int>(v), e);
    };
    const auto realAt = [&](const char* key, int i, double v) { std::fprintf(f, "%s[%d]=%f%s", key, i, v, e); };
    // Skips negative elements but keeps the index of the others: {3, -1, 5} gives [0]=3 and [2]=5,
    // so a gap in the record means a value that was negative.
    const auto nonNegative = [&](const char* key, const auto& a) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] >= 0)
                numAt(key, static_cast<int>(i), a[i]);
    };

    std::fprintf(f, "[PARAMS]%s", e);
    num("program", r.program);
    text("pszDevice", oneLine(r.pszDevice));
    num("patient_size", r.patient_size);
    num("segmentX", r.segmentX);
    num("segmentY", r.segmentY);
    num("nMode", r.nMode);
    num("nOffsetX", r.nOffsetX);
    num("nOffsetY", r.nOffsetY);
    num("nPixelDepth", r.nPixelDepth);
    num("nPixelSizeH", r.nPixelSizeH);
    num("nPixelSizeV", r.nPixelSizeV);
    num("nScanDir", r.nScanDir);
    num("uAutoExpThreshold", r.uAutoExpThreshold);
    num("uSensorType", r.uSensorType);
    num("m_raw_width", r.m_raw_width);
    num("m_col_counter", r.m_col_counter);
    num("m_UseAutofokus", r.m_UseAutofokus);
    num("m_logLUTX", r.m_logLUTX);
    real("m_sensitivity", r.m_sensitivity);
    num("raw_height", r.raw_height);
    num("raw_width", r.raw_width);
    num("cal_height", r.cal_height);
    num("cal_width", r.cal_width);
    num("img_size.cx", r.img_size.cx);
    num("img_size.cy", r.img_size.cy);
    num("roi_size.cx", r.roi_size.cx);
    num("roi_size.cy", r.roi_size.cy);
    num("start_point.x", r.start_point.x);
    num("start_point.y", r.start_point.y);
    num("m_Zyrex2CamType", r.m_Zyrex2CamType);
    num("m_binning", r.m_binning);
    VLOG(LS_TRACE, "m_D print");
    real("m_D", r.m_D);
    real("m_div", r.m_div);
    num("m_EQN", r.m_EQN);
    num("left", r.left);
    num("right", r.right);
    num("top", r.top);
    num("bottom", r.bottom);
    num("from", r.from);
    num("origfrom", r.origfrom);
    num("to", r.to);
    num("device", r.device);
    num("m_AGCEnabled", r.m_AGCEnabled);
    VLOG(LS_TRACE, "slice  print");
    for (std::size_t i = 0; i < r.slices_x.size(); ++i)
        numAt("slices_x", static_cast<int>(i), r.slices_x[i]);
    for (std::size_t i = 0; i < r.dest_slices_index.size(); ++i)
        numAt("dest_slices_index", static_cast<int>(i), r.dest_slices_index[i]);
    for (int i = 0; i < 4; ++i)
        if (r.m_slice_angle[i] >= -360 && r.m_slice_angle[i] <= 360)
            numAt("m_slice_angle", i, r.m_slice_angle[i]);
    for (int i = 0; i < 4; ++i)
        if (r.m_jaw_side[i] >= 0 && r.m_jaw_side[i] <= 4)
            numAt("m_jaw_side", i, r.m_jaw_side[i]);
    num("m_ceph_dx", r.m_ceph_dx);
    num("m_ceph_dy", r.m_ceph_dy);
    num("m_ceph_y", r.m_ceph_y);
    num("cephOrientation", r.cephOrientation);
    num("cephRealOrientation", r.cephRealOrientation);
    real("m_kV", r.m_kV);
    real("m_mA", r.m_mA);
    num("exptime", r.exptime);
    num("m_magnification", r.m_magnification);
    real("m_DAP", r.m_DAP);
    num("m_gamma_used", r.m_gamma_used);
    num("m_useLogarithm", r.m_useLogarithm);
    num("m_DICE", r.m_DICE);
    num("m_clip_level_high_used", r.m_clip_level_high_used);
    num("m_clip_level_low_used", r.m_clip_level_low_used);
    num("m_FPGAVersion", r.m_FPGAVersion);
    num("m_noOfBeams", r.m_noOfBeams);
    nonNegative("m_beams", r.m_beams);
    num("jawgeom", r.jawgeom);
    num("layermm", r.layermm);
    nonNegative("m_exptimes", r.m_exptimes);
    for (int i = 0; i < 4; ++i)
        realAt("m_slice_pos_x", i, r.m_slice_pos_x[i]);
    for (int i = 0; i < 4; ++i)
        realAt("m_slice_pos_y", i, r.m_slice_pos_y[i]);
    num("tmjangle_left", r.tmjangle_left);
    num("tmjangle_right", r.tmjangle_right);
    num("tmjpos_left", r.tmjpos_left);
    num("tmjpos_right", r.tmjpos_right);
    for (int i = 0; i < 4; ++i) {
        if (r.m_jaw_shape[i] >= 0)
            numAt("m_jaw_shape", i, r.m_jaw_shape[i]);
        // These four arrays, and the burnt-in letters further down, are written only when device
        // is 2.
        if (r.device == 2) {
            numAt("m_tmjangle_left", i, r.m_tmjangle_left[i]);
            numAt("m_tmjangle_right", i, r.m_tmjangle_right[i]);
            numAt("m_tmjpos_left", i, r.m_tmjpos_left[i]);
            numAt("m_tmjpos_right", i, r.m_tmjpos_right[i]);
        }
    }
    nonNegative("m_jaw_upperLower", r.m_jaw_upperLower);
    nonNegative("m_targetTooth", r.m_targetTooth);
    for (int i = 0; i < 4; ++i)
        realAt("m_sliceDistance", i, r.m_sliceDistance[i]);
    nonNegative("m_jaw_size", r.m_jaw_size);
    num("m_bCalibrationOn", r.m_bCalibrationOn);
    num("jawsize", r.jawsize);
    for (int i = 0; i < 5; ++i)
        if (r.m_kVs[i] >= 0)
            realAt("m_kVs", i, r.m_kVs[i]);
    for (int i = 0; i < 5; ++i)
        if (r.m_mAs[i] >= 0)
            realAt("m_mAs", i, r.m_mAs[i]);
    for (int i = 0; i < 4; ++i)
        realAt("m_layermm", i, r.m_layermm[i]);
    nonNegative("m_image_size", r.m_image_size);
    text("m_szZyrexSerialNumber", oneLine(r.m_szZyrexSerialNumber));
    text("devSwVersion", oneLine(r.devSwVersion.substr(0, 15)));
    text("m_MainName", oneLine(r.m_MainName));
    text("m_SubName", oneLine(r.m_SubName));
    text("m_PatientName", oneLine(r.m_PatientName));
    text("m_OfficeName", oneLine(r.m_OfficeName));
    num("deviceTypeID", static_cast<long long>(r.deviceTypeID));
    num("m_HovlandMode", r.m_HovlandMode);
    num("m_orvexChasisType", r.m_orvexChasisType);
    if (r.device == 2) {
        for (int i = 0; i < 4; ++i) {
            std::fprintf(f, "m_deviceBurnLetter[%d]=%s%s", i, oneLine(r.m_deviceBurnLetter[i]).c_str(), e);
            numAt("m_deviceBurnLetterX", i, r.m_deviceBurnLetterX[i]);
            numAt("m_deviceBurnLetterY", i, r.m_deviceBurnLetterY[i]);
        }
    }
    ImageInfo::writeString(f, "dtypMessage", oneLine(r.dtypMessage).c_str());
    ImageInfo::writeRectArray(f, "xrayRois", r.xrayRois);
    ImageInfo::writeRectArray(f, "centerRois", r.centerRois);
    ImageInfo::writeRect(f, "cephCollimationMm", r.cephCollimationMm);
}

// The record as text, composed in memory; false when the memory stream fails.
bool composeMetadata(const ImageInfo& info, std::string& out)
{
    char* buf = nullptr;
    std::size_t size = 0;
    // The stream allocates buf itself and brings buf and size up to date only on a flush or close,
    // so the text is taken after fclose. The error flag has to be read before that, while the
    // stream still exists, and buf is freed here on success and failure alike.
    std::FILE* f = open_memstream(&buf, &size);
    if (!f)
        return false;
    writeMetadata(f, info);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (ok && buf)
        out.assign(buf, size);
    std::free(buf);
    return ok;
}

// Scrambled as the data files are; false (logged) when it could not be written.
bool saveScrambled(const std::string& text, const std::string& path)
{
    try {
        std::istringstream in(text);
        utils::saveCryptedFile(in, path);
        return true;
    } catch (const std::exception& ex) {
        VLOG(LS_ERR, "Not able to write debug image metadata file: %s", path.c_str());
        VLOG(LS_TRACE, "%s", ex.what());
        return false;
    }
}

// A byte-for-byte copy through a temporary beside the target; 0 or the error number.
int copyWhole(const std::string& from, const std::string& to)
{
    std::FILE* f = vexil::utils::openRegularFile(from.c_str(), "rb");
    if (!f)
        return errno ? errno : EIO;
    std::string bytes;
    char buf[65536];
    std::size_t n = 0;
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
    // Nothing goes to the target until the whole source has been read without error.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? EIO : utils::writeWholeFile(to, bytes);
}

std::string calImagePath(int maxLen)
{
    return VexilIni::getItem(ini::preprc::SAVE_CALIMAGE_PATH, maxLen + 1);
}

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

} // namespace

// ---------------------------------------------------------------------------------------------------------
// saveImage

short CVhDevice::saveImage(const char* path, short* status, short format)
{
    // The status is set to 0 before the checks, so a refused call leaves 0 there and only a failed
    // write puts an error number in it.
    short local = 0;
    short& st = status ? *status : local;
    st = 0;
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    // The demo picture has its own writer, which knows the TIFF and JPEG formats only; a raw
    // format comes back from it as an error.
    if (UseDbImage()) {
        const short rc = SaveDbImage(path, status, format);
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "CVhDevice::saveImage fail, %d", rc);
        return rc;
    }
    if (!path)
        return VEXIL_INVALID_PARAMETER_VALUE;
    int w = 0;
    int h = 0;
    if (!m_pImage || !imageSize(w, h)) {
        VLOG(LS_ERR, "CVhDevice::saveImage fail, no image for mode %d.", m_nSelectedModeIndex);
        return VEXIL_NO_IMAGE_DATA;
    }
    BITMAPINFOHEADER hdr;
    utils::initBitmapInfoHdr(hdr);
    hdr.biWidth = w;
    hdr.biHeight = h;
    hdr.biBitCount = format == utils::RAW_16 || format == utils::TIFF_16 || format == utils::JPEG_12 ? 16 : 8;
    hdr.biXPelsPerMeter = hdr.biYPelsPerMeter = utils::pixelsPerMeter(selectedMode()->nPixelSizeH);
    // Unknown formats are turned away here, before the inversion and the allocation, which also
    // lets the last switch treat its default as RAW_8.
    switch (format) {
    case utils::RAW_16:
    case utils::RAW_8:
    case utils::TIFF_8:
    case utils::TIFF_16:
    case utils::JPEG_8:
    case utils::JPEG_12: break;
    default: return VEXIL_BAD_PARAM_VALUE;
    }
    // Bound to a name so that it lasts to the end of the method: the byte table and the writers
    // read m_pImage while it is alive, and its destructor runs on each return below, the failing
    // ones included.
    const utils::Invert12For inverted(m_pImage, w, h, m_bCalibrationOn != 0);

    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::unique_ptr<unsigned char[]> img8;
    if (format == utils::RAW_8 || format == utils::TIFF_8 || format == utils::JPEG_8) {
        img8 = vhdev::allocate<unsigned char>(n);
        // The window cuts 0.005 of the pixels at each end, so of 1,000,000 pixels the 5,000 lowest
        // and the 5,000 highest, and spreads the rest over 0..255. A null table stands for either
        // failed allocation, since it is not built without img8.
        const std::unique_ptr<unsigned char[]> table = img8 ? vhdev::windowTable(m_pImage, w, h, 0.005) : nullptr;
        if (!table) {
            VLOG(LS_ERR, "CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        for (std::size_t i = 0; i < n; ++i)
            img8[i] = table[m_pImage[i]];
    }
    int rc = 0;
    switch (format) {
    case utils::TIFF_8: rc = WriteTiff(path, &hdr, img8.get(), 0); break;
    case utils::TIFF_16: rc = WriteTiff(path, &hdr, m_pImage, 0); break;
    case utils::JPEG_8: rc = JpegWrite8(path, m_nJpegQuality, &hdr, img8.get()); break;
    case utils::JPEG_12: rc = JpegWrite12(path, m_nJpegQuality, &hdr, m_pImage); break;
    case utils::RAW_16: rc = writeRaw(path, m_pImage, n * sizeof(unsigned short)); break;
    default: rc = writeRaw(path, img8.get(), n); break;
    }
    st = static_cast<short>(rc);
    if (rc != 0) {
        VLOG(LS_ERR, "saveImage fail, VEXIL_OS_ERROR (errno %d)", rc);
        return VEXIL_OS_ERROR;
    }
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Reprocess copies

short CVhDevice::SaveReprocessImage(const char* name, int width, int height, const unsigned short* pixels, int unused,
                                    ImageInfo* info, const char* subdirectory, EReprcOpt option,
                                    const char* copyPath, const imgt::ImageT2<unsigned short>* secondImage)
{
    return SaveReprocessImage(name, width, height, pixels, unused, info, subdirectory, option, copyPath, secondImage,
                              nullptr);
}

// Writes the record of an image saved earlier again, with the present fields of info. It takes the
// path that SaveReprocessImage handed out; an empty path means that no record was written, so
// there is nothing to do and the call succeeds. The text is composed once, and the copy is
// attempted only after the main record was written.
short CVhDevice::RewriteReprocessRecord(const ImageInfo& info, const std::string& recordPath, const char* copyPath)
{
    if (recordPath.empty())
        return VEXIL_OK;
    std::string text;
    if (!composeMetadata(info, text)) {
        VLOG(LS_ERR, "Not able to write debug image metadata file: %s", recordPath.c_str());
        return VEXIL_OS_ERROR;
    }
    // saveScrambled logs its own failure.
    if (!saveScrambled(text, recordPath))
        return VEXIL_OS_ERROR;
    if (copyPath && *copyPath && !saveScrambled(text, std::string(copyPath) + ".txt"))
        return VEXIL_OS_ERROR;
    return VEXIL_OK;
}

short CVhDevice::SaveReprocessImage(const char* name, int width, int height, const unsigned short* pixels, int,
                                    ImageInfo* info, const char* subdirectory, EReprcOpt option,
                                    const char* copyPath, const imgt::ImageT2<unsigned short>* secondImage,
                                    std::string* recordPath)
{
    // Emptied up front and filled only once the record is on disk, so a caller can hand the result
    // on to RewriteReprocessRecord without checking it.
    if (recordPath)
        recordPath->clear();
    if (!pixels || width <= 0 || height <= 0) {
        VLOG(LS_ERR, "Null image or image area: %lu, %d, %d.",
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pixels)), width, height);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    BITMAPINFOHEADER hdr;
    utils::initBitmapInfoHdr(hdr);
    hdr.biWidth = width;
    hdr.biHeight = height;
    hdr.biBitCount = 16;
    if (info) {
        hdr.biXPelsPerMeter = utils::pixelsPerMeter(info->nPixelSizeH);
        hdr.biYPelsPerMeter = utils::pixelsPerMeter(info->nPixelSizeV);
    }
    std::string dir = VexilIni::getDirImages();
    // The subdirectory is appended as it stands, so the separator has to come from the directory
    // setting or from the subdirectory itself.
    if (subdirectory && *subdirectory) {
        dir += subdirectory;
        utils::ensureWritableDirExists(dir);
    }
    short values[SHORT_PARAM_COUNT];
    // Filled beforehand, so that a device that delivers no kV or mA leads to the "_xkV_xmA_" form
    // of the name instead of a name made from unset stack values.
    std::fill(values, values + SHORT_PARAM_COUNT, NO_VALUE);
    getSetParams(4, values);
    const std::string stamp = stampNow();
    const std::string label = name ? name : "";
    const std::string imagePath = exposureName(dir, stamp, values[3], values[4], label, ".Tif");
    const std::string metaPath = imagePath + ".txt";

    const short written = WriteTiff(imagePath.c_str(), &hdr, pixels, 0);
    if (written != 0) {
        VLOG(LS_ERR, "Failed to save image: %s, err: %d.", imagePath.c_str(), written);
        return VEXIL_OS_ERROR;
    }
    VLOG(LS_TRACE, option == REPRC_OPT_SAVE_FOR_REPRC ? "Image saved for reprocessing: %s." : "Image saved: %s.",
         imagePath.c_str());

    const std::string calPath = calImagePath(kMaxPathItem);
    if (!info || option != REPRC_OPT_SAVE_FOR_REPRC)
        return VEXIL_OK;
    const ImageInfo& r = *info;
    // Any one ground is enough: a folder for extra copies, a version from 8 to 10, device 0 with
    // program 0, or device 1 or 2 with a program in one of two ranges. The limits are inclusive,
    // so on device 1 program 4999 gets a record and 5000 does not, unless one of the first two
    // grounds holds.
    const bool wanted = !calPath.empty() || inRange(r.m_FPGAVersion, 8, 10) || (r.device == 0 && r.program == 0) ||
                        ((r.device == 1 || r.device == 2) &&
                         (inRange(r.program, 1000, 4999) || inRange(r.program, 6000, 6999)));
    if (!wanted)
        return VEXIL_OK;

    VLOG(LS_TRACE, "Metadatafile opened for writing");
    std::string text;
    if (!composeMetadata(r, text)) {
        VLOG(LS_ERR, "Not able to write debug image metadata file: %s", metaPath.c_str());
        return VEXIL_OS_ERROR;
    }
    VLOG(LS_TRACE, "Metadata file created!");
    short rc = VEXIL_OK;
    // A failed record changes the return code but does not stop the method, so the extra copies of
    // the picture are still attempted.
    if (saveScrambled(text, metaPath)) {
        VLOG(LS_TRACE, "Metadata file encrypted!");
        // Set before the copy is tried: the main record exists even when the one beside copyPath
        // fails and the call returns an error.
        if (recordPath)
            *recordPath = metaPath;
        if (copyPath && *copyPath && !saveScrambled(text, std::string(copyPath) + ".txt"))
            rc = VEXIL_OS_ERROR;
    } else {
        rc = VEXIL_OS_ERROR;
    }
    // The image is only referenced.
    const imgt::ImageT2<unsigned short> view(const_cast<unsigned short*>(pixels), static_cast<unsigned long>(width),
                                             static_cast<unsigned long>(height), imgt::ByReference);
    // Called whether or not a folder is set, as saveOtherMeta returns at once without one. The
    // stamp is passed on so that the copies carry the same time as the original. The call must
    // follow saveScrambled, because the record is copied from metaPath.
    saveOtherMeta(info, view, secondImage, stamp, metaPath);
    return rc;
}

std::string getMask(int bits, int n)
{
    // Lowest bit first, so the text reads from position 0 on: bits 5 with n 5 gives "10100", and
    // bits 6 with n 3 gives "011". Positions from 31 on are written as '0' without shifting, since
    // a shift by the width of int or more is undefined.
    std::string s;
    for (int i = 0; i < n; ++i)
        s += i < 31 && (bits >> i & 1) ? '1' : '0';
    return s;
}

void saveOtherMeta(const ImageInfo* info, const imgt::ImageT2<unsigned short>& image,
                   const imgt::ImageT2<unsigned short>* second, const std::string& stamp,
                   const std::string& metadataPath)
{
    const std::string folder = calImagePath(kMaxPathItem);
    if (folder.empty() || !info)
        return;
    const ImageInfo& r = *info;
    utils::TempPath p;
    p.dir = dirOf(folder);
    p.name = stamp;
    p.tag = r.m_FPGAVersion > 10 ? "Zyrex3" : "Zyrex4";
    p.program = r.program;
    p.kV = r.m_kV;
    p.mA = r.m_mA;
    p.binning = r.m_binning;
    if (r.m_div > 1)
        p.divisor = r.m_div;
    // Segment masks apply to programs 1000 to 3000, both included, and a value of 0 is left out. A
    // segmentX of 3 becomes "11000".
    if (inRange(r.program, 1000, 3000)) {
        if (r.segmentX != 0)
            p.xMask = getMask(r.segmentX, 5);
        if (r.segmentY != 0)
            p.yMask = getMask(r.segmentY, 3);
    }
    p.suffix = r.program > 999 ? "PAN" : "CEPH";
    // Works on p by reference and changes its ext before each build, so picture and record differ
    // in their ending and otherwise pair up by name. The record is copied byte for byte and thus
    // stays scrambled. A failed step is only logged, and the next one is still tried.
    const auto copies = [&](const imgt::ImageT2<unsigned short>& img) {
        p.ext = "tif";
        const std::string target = p.build();
        if (imgt::io::saveImg(img, target) != imgt::io::Ok)
            VLOG(LS_ERR, "Failed to save: %s.", target.c_str());
        p.ext = "tif.txt";
        if (copyWhole(metadataPath, p.build()) != 0)
            VLOG(LS_ERR, "Failed to copy: %s.", metadataPath.c_str());
        const std::string debug = metadataPath + ".debug.txt";
        if (utils::isThereFile(debug)) {
            p.ext = "tif.txt.debug.txt";
            if (copyWhole(debug, p.build()) != 0)
                VLOG(LS_ERR, "Failed to copy: %s.", debug.c_str());
        }
    };
    copies(image);
    if (second) {
        // A different suffix keeps the second picture from taking the file names of the first.
        p.suffix = "STREAM";
        copies(*second);
    }
}

void saveNamedImage(const imgt::ImageT2<unsigned short>& image, ImageInfo& info, const std::string& name)
{
    const std::string folder = calImagePath(255);
    if (folder.empty())
        return;
    if (!utils::isThereDir(folder)) {
        VLOG(LS_NOTE, "Cannot find dir: %s.", folder.c_str());
        return;
    }
    const ImageInfo& r = info;
    std::ostringstream os;
    os << dirOf(folder) << Env::getPathSep() << name << "Zyrex" << (r.m_FPGAVersion == 10 ? "4" : "3") << "_P"
       << r.program << "_" << r.m_kV << "-" << r.m_mA << "_bin" << r.m_binning;
    if (r.m_div > 1)
        os << "_div" << r.m_div;
    if (inRange(r.program, 1000, 3000)) {
        // Tests just the bits that getMask will print, so a value of 0x20 adds no mask instead of
        // "00000".
        if (r.segmentX & 0x1F)
            os << "_xmask" << getMask(r.segmentX, 5);
        if (r.segmentY & 0x7)
            os << "_ymask" << getMask(r.segmentY, 3);
    }
    std::string base = os.str();
    if (utils::isThereFile(base + ".tif")) {
        // The plain name counts as the first try, then _1 to _9 follow, which allows ten pictures
        // of one name. base changes only when a free name turns up, so the message below shows the
        // plain one.
        bool found = false;
        for (int k = 1; k <= 9 && !found; ++k) {
            const std::string candidate = base + "_" + std::to_string(k);
            if (!utils::isThereFile(candidate + ".tif")) {
                base = candidate;
                found = true;
            }
        }
        if (!found) {
            VLOG(LS_ERR, "Cannot save: %s, too many similar named files.", base.c_str());
            return;
        }
    }
    const std::string path = base + ".tif";
    const imgt::io::Err e = imgt::io::saveImg(image, path);
    if (e != imgt::io::Ok)
        VLOG(LS_ERR, "Failed to save: %s, err: %s.", path.c_str(), imgt::io::toStr(e));
    else
        VLOG(LS_INFO, "Saved: %s.", path.c_str());
}

// ---------------------------------------------------------------------------------------------------------
// Diagnostic images

short CVhDevice::saveTempImage(const char* tag, int width, int height, const unsigned short* pixels)
{
    if (!pixels || width <= 0 || height <= 0) {
        VLOG(LS_ERR, "Invalid image to save: p: %lu, w/h: %d/%d.",
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pixels)), width, height);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    BITMAPINFOHEADER hdr;
    utils::initBitmapInfoHdr(hdr);
    hdr.biWidth = width;
    hdr.biHeight = height;
    hdr.biBitCount = 16;
    short values[SHORT_PARAM_COUNT];
    std::fill(values, values + SHORT_PARAM_COUNT, NO_VALUE);
    getSetParams(4, values);
    const std::string path =
        exposureName(VexilIni::getDirImages(), stampNow(), values[3], values[4], tag ? tag : "", ".Tif");
    const short rc = WriteTiff(path.c_str(), &hdr, pixels, 0);
    if (rc != 0) {
        VLOG(LS_ERR, "Failed to save image: %s, err: %d.", path.c_str(), rc);
        return VEXIL_OS_ERROR;
    }
    return VEXIL_OK;
}

short CVhDevice::saveTempImage(const char* tag, SIZE size, const unsigned short* pixels)
{
    return saveTempImage(tag, size.cx, size.cy, pixels);
}

short CVhDevice::saveTempImage(const char* tag, const imgt::ImageT2<unsigned short>& image)
{
    // The writer takes rows of the image's own width.
    if (image.w() > 0 && image.h() > 0 && image.dataRowLength() != static_cast<std::size_t>(image.w()))
        return saveTempImage(tag, image.cloneView());
    // A picture of zero width is passed on as null instead of asking for pixel 0, 0, and the base
    // overload then refuses it. The branch above calls this same method again with the clone and
    // relies on its rows having no gap; otherwise the calls would not end.
    return saveTempImage(tag, image.w(), image.h(), image.w() > 0 ? &image.at(0, 0) : nullptr);
}

void CVhDevice::saveTempImageDebug(const char*, const imgt::ImageT2<unsigned short>&) {}
void CVhDevice::saveTempImageDebug(const char*, int, int, const unsigned short*) {}
void CVhDevice::saveTempImageDebug(const char*, SIZE, const unsigned short*) {}

void CVhDevice::cleanUpLogImages(const std::string& tag, int maxCount, const std::string& subfolder)
{
    // Zero or less turns the clean-up off; it does not mean that no file may stay.
    if (maxCount <= 0) {
        VLOG(LS_INFO, "Images folder cleanup disabled.");
        return;
    }
    std::string folder = dirOf(VexilIni::getDirImages());
    if (!subfolder.empty())
        folder += Env::getPathSep() + subfolder;
    std::vector<std::string> patterns = {".Tif", ".Tif.txt"};
    // In the names built by exposureName the label follows an underscore, so a tag "cal" is looked
    // for as "_cal".
    const std::string prefix = "_" + tag;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = utils::cleanUpTempFiles(prefix.c_str(), patterns, folder.c_str(), maxCount, nullptr);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0)
        VLOG(LS_WARN, "Failed to clean up quarn-temp images, err: %d.", rc);
    else
        VLOG(LS_INFO, "Temp-folder cleanup time: %d ms. Max cnt: %d.", static_cast<int>(ms), maxCount);
}

// ---------------------------------------------------------------------------------------------------------
// Burnt-in marks

void CVhDevice::BurnLetter(unsigned short* image, short width, short height, short dx, short scale, int code)
{
    ImageProcess::burnLetter(image, width, height, dx, scale, code);
}

void CVhDevice::BurnL(short* image, short width, short height, short dx, short scale)
{
    if (!image || scale <= 0 || width <= 0 || height <= 0)
        return;
    const int e = scale;
    // The sizes shrink with the scale, which is why 0 is refused above. Scale 1 gives a letter 192
    // wide and 336 high, with white strokes of 32 inside margins of 16; scale 2 gives 96 by 168.
    const int a = 16 / e, b = 48 / e, S = 64 / e, A = 176 / e, C = 192 / e, L = 336 / e;
    // The letter ends A rows above the lower edge and 128 / scale columns before the right one,
    // shifted by dx. For 1000 x 1000, scale 1 and dx 0, top is 1000 - 336 - 176 = 488 and left is
    // 1000 - 128 - 192 = 680.
    const int top = height - L - A;
    const int left = std::max(0, width - 128 / e - C + dx);
    // The lower edge needs no test, as top + L + A equals the height, and left is never negative.
    // What remains is a picture too low for the letter, or a right side pushed out by dx or a
    // narrow picture. The letter is then left out whole.
    if (top < 0 || left + C > width) {
        VLOG(LS_WARN, "L mark outside the image: %d x %d, dx %d, scale %d.", width, height, dx, scale);
        return;
    }
    const auto px = [&](int row, int col) -> short& { return image[static_cast<std::size_t>(row) * width + col]; };
    // The stem is S columns wide, white from a to b and black around it, also in the first a rows,
    // which keeps the letter visible on a bright picture.
    for (int row = top; row < top + L - S; ++row)
        for (int c = 0; c < S; ++c)
            px(row, left + c) = row >= top + a && c >= a && c < b ? 4095 : 0;
    // The foot takes the last S rows. Its first a rows carry on the stem, the middle ones are
    // white from a to A, and the last a rows close the border in black. At scale 1 that is rows
    // 0..15, 16..47 and 48..63.
    const int foot = top + L - S;
    for (int i = 0; i < S; ++i)
        for (int c = 0; c < C; ++c) {
            bool white = false;
            if (i < a)
                white = c >= a && c < b;
            else if (i < S - a)
                white = c >= a && c < A;
            px(foot + i, left + c) = white ? 4095 : 0;
        }
}

} // namespace vexil
