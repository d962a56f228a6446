/*
 * Holds what the control-box systems have in common: type names, the output quality, refusals for
 * optional calls and the upkeep of the images folder. The quality is the only state; setDouble
 * checks and stores it, and jpegQuality hands out a copy. cleanupFiles collects file endings
 * through a virtual call, so a derived system can widen what is pruned.
 */
#include "session/vhc/baseSys.h"

#include <cwchar>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "preprc2/queueBuilder.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"
#include "utils/time.h"

namespace vexil::session::vhc {

namespace {

constexpr const char* kSection = "DALLOW";
constexpr int kTagJpegQuality = 2000;

} // namespace

std::string intToString(int value) { return std::to_string(value); }

// Starts at the top of the range that setDouble accepts, so jpegQuality has a valid answer before
// anything is set.
BaseSys::BaseSys() { quality.setValue(100); }

BaseSys::~BaseSys() = default;

int BaseSys::devTypeId() const { return 20; }

const char* BaseSys::devTypeName() const { return "Varnholt Dallow"; }

const char* BaseSys::imageFileTag() const { return "Dallow"; }

short BaseSys::getDouble(int, double&) { return VEXIL_NOT_AVAILABLE; }

short BaseSys::getString(int, wchar_t* dst, int count)
{
    if (!dst || count <= 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    return VEXIL_NOT_AVAILABLE;
}

short BaseSys::setString(int, const std::string&) { return VEXIL_NOT_AVAILABLE; }

short BaseSys::setString(int, const std::wstring&) { return VEXIL_NOT_AVAILABLE; }

short BaseSys::setDouble(long tag, double value)
{
    if (tag != kTagJpegQuality) {
        VLOG(LS_NOTE, "Unknown tag: %d, value: %f.", static_cast<int>(tag), value);
        return VEXIL_CANNOT_SET_PARAMETER;
    }
    // Half up, checked before the cast so that a huge or NaN value cannot overflow it.
    const double rounded = value + 0.5;
    // Written as a negated range test because NaN fails both comparisons and is thus refused. 0.5
    // becomes 1.0 and is stored as 1, 100.4 becomes 100.9 and is stored as 100, while 100.5
    // becomes 101.0 and is refused.
    if (!(rounded >= 1.0 && rounded < 101.0))
        return VEXIL_INVALID_PARAMETER_VALUE;
    quality.setValue(static_cast<int>(rounded));
    return VEXIL_OK;
}

bool BaseSys::isReprc() const { return false; }

// Appends without clearing, so an override can call this and then add its own endings.
void BaseSys::addFileExtensions(std::vector<std::string>& endings) const
{
    endings.push_back(".tif");
    endings.push_back(".dat");
    endings.push_back(".dat.txt");
}

short BaseSys::cleanupFiles()
{
    std::vector<std::string> endings;
    addFileExtensions(endings);
    preprc2::QueueBuilder::pushFileNameEndsTo(endings);
    const int n = VexilIni::getInt(kSection, "TempImageMaxCnt", 100);
    // Keeps one dataset fewer than the setting, which leaves room for one more: 100 keeps 99 and 1
    // keeps none. Zero and negative settings also keep none, so the count passed on is never
    // negative.
    const int keep = n > 0 ? n - 1 : 0;
    const utils::Time t0 = utils::Time::makeNow();
    const std::string dir = VexilIni::getDirImages();
    const int rc = utils::cleanUpTempFiles("DALLOW", endings, dir.c_str(), keep, nullptr);
    if (rc != 0) {
        VLOG(LS_WARN, "Failed to clean up temp images, err: %d.", rc);
        return VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR;
    }
    VLOG(LS_INFO, "Temp-folder cleanup time: %d ms. Max no: %d.", utils::Time::elapsedSinceMs(t0), n);
    return VEXIL_OK;
}

short BaseSys::preprocessFile(const char*) { return VEXIL_NOT_AVAILABLE; }

short BaseSys::preprocess() { return VEXIL_NOT_AVAILABLE; }

int BaseSys::jpegQuality() const { return quality.getValueCopy(); }

bool BaseSys::isReprcFilename(const char* path)
{
    if (!path)
        return false;
    const std::string stem = utils::filenameStem(path);
    // One matching tail is enough, and the test is made on the stem, so the ending of the file
    // does not matter.
    for (const char* tail : {"DALLOW", "INTRA", "Intra", "Wenda"})
        if (utils::stringEndsWith(stem, tail))
            return true;
    return false;
}

} // namespace vexil::session::vhc
