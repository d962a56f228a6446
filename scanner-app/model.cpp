/*
 * Turns the raw samples of a plate into the picture the host collects, and keeps the list of
 * plates and the patient texts behind one mutex. calcAndSave() runs the pixel steps in place, then
 * writes the image, its two info files, the list file and, for a study, a flag file. That order
 * matters: each stage is reached only when the earlier files were written, so the host is not told
 * of an incomplete image. The static functions build the paths and names that these stages share.
 */
#include "scanner-app/model.h"

#include "scanner-app/logFile.h"

#include "platform/foundation/system.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ribbex {

namespace {

const char* extensionOf(int format)
{
    return format == 1 ? "jpg" : "tif";
}

// Writes the five info lines; false when the file cannot be opened.
bool writeInfoLines(std::FILE* f, const ScannedImage& obj, const Model& model)
{
    std::fprintf(f, "SIZE=%s\r\n", obj.strSIZE.c_str());
    // 0 when the resolution text contains SD, 1 for any other text, an empty one included.
    std::fprintf(f, "RES=%d\r\n", obj.strRES.find("SD") != std::string::npos ? 0 : 1);
    std::fprintf(f, "RFID=%s\r\n", obj.plateID.c_str());
    // The part number and patient come from the model's getters, which lock m_mutex; the caller
    // must not hold it.
    std::fprintf(f, "PN=%s\r\n", model.strPN().c_str());
    std::fprintf(f, "PATID=%s\r\n", model.strPatID().c_str());
    // Pushes the buffered lines out, so that a full disk shows up here as a failure.
    return std::fflush(f) == 0;
}

// The close counts as part of the write: data still in the buffer can fail to reach the file only
// now.
bool closeLogged(std::FILE* f, const std::string& path)
{
    if (std::fclose(f) == 0)
        return true;
    LogFile::printf("ERROR on calcAndSave:FAILED to close file: %s", path.c_str());
    return false;
}

// The shift that puts v where the contrast table reaches 26208.
int contrastShift(const std::vector<uint16_t>& lut, int v)
{
    // Below the target the search goes up, above it down, so the table has to rise with its index.
    // If lut[1000] is 26000 and the first entry above 26207 is lut[1070], the result is 70, and
    // the caller's lookup at x + 70 gives sample 1000 that entry.
    if (lut[v] <= 26207) {
        for (int k = 0; v + k <= 65535; ++k)
            if (lut[v + k] > 26207)
                return k;
        // No entry is high enough: v plus this shift is 65536, one past the table, which the
        // caller turns into 65535.
        return 65536 - v;
    }
    if (lut[v] == 26208)
        return 0;
    for (int k = 0; v + k >= 0; --k)
        if (lut[v + k] < 26209)
            return k;
    // No entry is low enough: v plus this shift is -1, which the caller turns into 0.
    return -v - 1;
}

} // namespace

std::string Model::getStoragePath()
{
    return plat::Paths::resolve("/Library/Preferences/Varnholt/Ribbex");
}

std::string Model::getStorageRawPath()
{
    return plat::Paths::resolve("/Library/Preferences/Varnholt/Ribbex/images");
}

std::string Model::getINIPath()
{
    return plat::Paths::resolve("/Library/Preferences/Varnholt/Ribbex/config");
}

std::string Model::createImageName(const std::string& patID, int orderNum)
{
    return createImageName(patID, orderNum, std::time(nullptr));
}

std::string Model::createImageName(const std::string& patID, int orderNum, std::time_t when)
{
    // The calendar year, so that names sort by time across the turn of the year.
    std::tm tm{};
    localtime_r(&when, &tm);
    char stamp[32] = {};
    // The stamp has a resolution of one second, so two names for the same patient and number
    // within one second are equal.
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    return "_vh_ribbex_" + patID + "_" + std::to_string(orderNum) + "_" + stamp;
}

std::string Model::createImageNameWithFormat(const std::string& name, int format)
{
    return name + "." + extensionOf(format);
}

std::string Model::createImagePath(const std::string& folder, const std::string& name, int format)
{
    return folder + "/" + name + "." + extensionOf(format);
}

std::string Model::createImageInfoName(const std::string& folder, const std::string& name, int format)
{
    // The .txt is added after the image's own extension: name "a" in format 1 gives "a.jpg.txt",
    // next to "a.jpg".
    return folder + "/" + name + "." + extensionOf(format) + ".txt";
}

std::string Model::createRawImageTiffPath(const std::string& folder, const std::string& name)
{
    return folder + "/_raw_" + name + ".tif";
}

std::string Model::createImagesFileName(const std::string& folder, const std::string& patID)
{
    return folder + "/_VH_RIBBEX_FILES_" + patID + ".txt";
}

std::string Model::createImagesFileNameStudy(const std::string& folder, const std::string& patID, int order)
{
    return folder + "/_VH_RIBBEX_FILES_" + patID + "_" + std::to_string(order) + ".txt";
}

std::vector<ScannedImagePtr> Model::getObjArr() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copies the pointers, not the plates: the caller can walk the copy without the lock, but the
    // plates are shared and m_mutex does not guard their fields.
    return m_imageArr;
}

void Model::addImageObj(const ScannedImagePtr& obj)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_imageArr.push_back(obj);
    // Set under the lock so that it follows the list; being atomic, it can be read without the
    // lock.
    nImages = static_cast<int>(m_imageArr.size());
}

ScannedImagePtr Model::getImageObj(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_imageArr.size())
        return nullptr;
    return m_imageArr[static_cast<size_t>(index)];
}

ScannedImagePtr Model::lastImageObj() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_imageArr.empty() ? nullptr : m_imageArr.back();
}

// Defines a setter and a getter for one text. The getter returns a copy made under the lock, so
// the caller's string is not affected by a later set. Neither may be called with m_mutex held, as
// it is not recursive.
#define RIBBEX_STRING_PROPERTY(Name, getter, member)                                                                   \
    void Model::set##Name(const std::string& s)                                                                        \
    {                                                                                                                  \
        std::lock_guard<std::mutex> lock(m_mutex);                                                                     \
        member = s;                                                                                                    \
    }                                                                                                                  \
    std::string Model::getter() const                                                                                  \
    {                                                                                                                  \
        std::lock_guard<std::mutex> lock(m_mutex);                                                                     \
        return member;                                                                                                 \
    }
RIBBEX_STRING_PROPERTY(StrPatID, strPatID, m_strPatID)
RIBBEX_STRING_PROPERTY(StrPN, strPN, m_strPN)
RIBBEX_STRING_PROPERTY(StrSIZE, strSIZE, m_strSIZE)
RIBBEX_STRING_PROPERTY(StrRES, strRES, m_strRES)
RIBBEX_STRING_PROPERTY(StrRFID, strRFID, m_strRFID)
#undef RIBBEX_STRING_PROPERTY

bool Model::calcAndSave(uint16_t* p, const ScannedImage& obj, const std::string& fileName, int w, int h,
                        bool rawWritten)
{
    if (!p || w <= 0 || h <= 0)
        return false;
    // Widened before the multiplication, so that a large width times height does not overflow int.
    const int64_t n = static_cast<int64_t>(w) * h;

    // Comes first, so that single outlying samples are evened out before the tables spread the
    // values and the percentiles are taken.
    ImageProcess::smartMedianFilter(p, w, h);

    std::vector<uint16_t> lut(ImageProcess::kLut16Size);
    ImageProcess::IpCalcLogLut16(lut.data(), 65535);
    // The table has an entry for each 16-bit value, so a sample can be used as an index without a
    // check.
    for (int64_t i = 0; i < n; ++i)
        p[i] = lut[p[i]];

    int lo = 0, hi = 0;
    // Leaves a border of 50 samples on each side out of the statistics: an image of 1000 x 800 is
    // judged by its inner 900 x 700. Only lo is used afterwards.
    ImageProcess::IpGetMinMaxByPctROI16(p, {w, h}, {50, 50}, {w - 100, h - 100}, 0.45, 0.000001, &lo, &hi, 1);

    ImageProcess::IpCalcPolygonLut16(lut.data(), 3.0);
    // The log table has been applied by now, so lut is reused for the ramp. lo is clamped because
    // contrastShift() uses it as an index.
    const int s = contrastShift(lut, std::clamp(lo, 0, 65535));
    // One table for the shifted lookup, applied in a single pass.
    std::vector<uint16_t> shifted(ImageProcess::kLut16Size);
    // Moves the ramp so that the level lo lands near 26208. With s = 70, sample 1000 takes
    // lut[1070]; positions past either end of the table take 0 or 65535.
    for (int x = 0; x < ImageProcess::kLut16Size; ++x) {
        const int idx = x + s;
        shifted[x] = idx > 65535 ? 65535 : idx < 0 ? 0 : lut[idx];
    }
    for (int64_t i = 0; i < n; ++i)
        p[i] = shifted[p[i]];

    ImageProcess::IpInvert16(p, n);
    // Follows the inversion, which changes the range; the 0 makes the function find minimum and
    // maximum itself. A maximum of 4095 or less leaves the samples as they are.
    ImageProcess::IpScaleImage16to12(p, n, 0);

    // Read once, since the setting is atomic and may change meanwhile: the extension, the writer
    // and the info file name must all agree on one format.
    const int quality = nJPEGQuality;
    const int format = quality > 0 ? 1 : 0;
    const std::string storage = getStoragePath();
    const std::string imagePath = createImagePath(storage, fileName, format);
    const int rc = format == 1 ? ImageProcess::writeJPEG12(p, {w, h}, imagePath, quality)
                               : ImageProcess::WriteTiff16(p, imagePath, w, h);
    if (rc != 0) {
        LogFile::printf("ERROR on calcAndSave: Could not save image file: %s !", imagePath.c_str());
        return false;
    }
    LogFile::print("calcAndSaVE: Image saved OK");

    const std::string infoPath = createImageInfoName(storage, fileName, format);
    // Gives "_raw_<name>.tif.txt", the name of the raw copy from createRawImageTiffPath() with
    // .txt added. It is format 0 even when the processed image is a JPEG.
    const std::string rawInfoPath = createImageInfoName(getStorageRawPath(), "_raw_" + fileName, 0);
    std::FILE* info = std::fopen(infoPath.c_str(), "w");
    std::FILE* rawInfo = std::fopen(rawInfoPath.c_str(), "w");
    bool infoWritten = false;
    if (!info || !rawInfo) {
        LogFile::printf("ERROR on calcAndSave: FAILED to open info file  %s", (!info ? infoPath : rawInfoPath).c_str());
        // The one that did open stays empty: it goes again.
        if (info) {
            std::fclose(info);
            std::remove(infoPath.c_str());
        }
        if (rawInfo) {
            std::fclose(rawInfo);
            std::remove(rawInfoPath.c_str());
        }
    } else {
        infoWritten = writeInfoLines(info, obj, *this);
        // The call stands before && so that the second file is written, and below both are closed,
        // even after a failure in the first.
        infoWritten = writeInfoLines(rawInfo, obj, *this) && infoWritten;
        infoWritten = closeLogged(info, infoPath) && infoWritten;
        infoWritten = closeLogged(rawInfo, rawInfoPath) && infoWritten;
    }
    // The host takes what a list file or a flag names as complete: an image whose raw copy or
    // info files were not written is not announced.
    if (!infoWritten || !rawWritten) {
        LogFile::printf("ERROR on calcAndSave: image files incomplete, not announced: %s", imagePath.c_str());
        return false;
    }

    // Both values are read once, so that the list's name and the way it is opened belong together.
    const bool study = bStudy;
    const int scanned = nCountScanned;
    const std::string listPath = study ? createImagesFileNameStudy(storage, strPatID(), scanned)
                                       : createImagesFileName(storage, strPatID());
    // A study starts a new list for each plate, other runs only at the first plate. The folder is
    // written just at the start, so a run of two plates gives "<folder>;<name1>;<name2>;".
    const bool first = study || scanned == 1;
    std::FILE* list = std::fopen(listPath.c_str(), first ? "w" : "a+");
    if (!list) {
        LogFile::printf("ERROR on calcAndSave: FAILED to open file: %s", listPath.c_str());
        return false;
    }
    bool listOk = !first || std::fprintf(list, "%s;", storage.c_str()) > 0;
    listOk = std::fprintf(list, "%s;", createImageNameWithFormat(fileName, format).c_str()) > 0 && listOk;
    listOk = std::fflush(list) == 0 && listOk;
    listOk = closeLogged(list, listPath) && listOk;
    // A list that did not reach the disk is never announced.
    if (study && listOk) {
        // Created only now: its appearance tells the host that the files it announces are complete.
        if (std::FILE* flag = std::fopen((listPath + ".flag").c_str(), "w"))
            std::fclose(flag);
    }
    return listOk;
}

} // namespace ribbex
