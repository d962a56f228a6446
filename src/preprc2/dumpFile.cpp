/*
 * Builds the names of debug dumps and writes them, as text or as images. Failures come back as
 * return values, and image dumps are also logged.
 */
#include "preprc2/dumpFile.h"

#include "core/errcodes.h"
#include "core/logBase.h"
#include "imgt/io/io.h"
#include "utils/fileUtils.h"
#include "utils/tempPath.h"

namespace vexil::preprc2 {

bool writeTextViaTemp(const std::string& path, const std::string& text)
{
    // writeWholeFile reports success as 0, which becomes true here.
    return utils::writeWholeFile(path, text) == 0;
}

std::string makeDumpPath(const std::string& stamp, int frameIdx, int id, const std::string& suffix, const char* ext)
{
    utils::TempPath tp;
    tp.name = stamp;
    tp.frameIdx = frameIdx;
    tp.id = id;
    tp.suffix = suffix;
    // A std::string must not be assigned a null pointer, so a null ext becomes empty.
    tp.ext = ext ? ext : "";
    return tp.build();
}

int saveDumpImage(const imgt::ImageT2<unsigned short>& img, const std::string& path, LogBase& log, LogSeverity okSev)
{
    // saveImg puts the file in place only when it is complete.
    const imgt::io::Err err = imgt::io::saveImg(img, path);
    // Failures are logged as errors whatever okSev says; it applies to the success record only.
    if (err != imgt::io::Ok) {
        log.print(LS_ERR, __func__, __FILE__, __LINE__, LC_PREPRC, "Failed to save temp image: %s, err: %d/%s.",
                  path.c_str(), static_cast<int>(err), imgt::io::toStr(err));
        return VEXIL_FILE_WRITE_FAILURE;
    }
    log.print(okSev, __func__, __FILE__, __LINE__, LC_PREPRC, "Saved temp image: %s.", path.c_str());
    return VEXIL_OK;
}

} // namespace vexil::preprc2
