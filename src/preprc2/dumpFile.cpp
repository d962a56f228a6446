#include "preprc2/dumpFile.h"

#include <cstdio>
#include <fstream>

#include "core/errcodes.h"
#include "core/logBase.h"
#include "imgt/io/io.h"
#include "utils/tempPath.h"

namespace vexil::preprc2 {

bool writeViaTemp(const std::string& path, const std::function<bool(const std::string& tmpPath)>& write)
{
    const std::string tmp = path + ".tmp";
    bool ok = false;
    try {
        ok = write(tmp);
    } catch (...) {
        std::remove(tmp.c_str());
        throw;
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    std::remove(tmp.c_str());
    return false;
}

bool writeTextViaTemp(const std::string& path, const std::string& text)
{
    return writeViaTemp(path, [&text](const std::string& tmp) {
        std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
        os << text;
        os.close();
        return !os.fail();
    });
}

std::string makeDumpPath(const std::string& stamp, int frameIdx, int id, const std::string& suffix, const char* ext)
{
    utils::TempPath tp;
    tp.name = stamp;
    tp.frameIdx = frameIdx;
    tp.id = id;
    tp.suffix = suffix;
    tp.ext = ext ? ext : "";
    return tp.build();
}

int saveDumpImage(const imgt::ImageT2<unsigned short>& img, const std::string& path, LogBase& log, LogSeverity okSev)
{
    imgt::io::Err err = imgt::io::Ok;
    const bool placed = writeViaTemp(path, [&](const std::string& tmp) {
        err = imgt::io::saveImg(img, tmp);
        return err == imgt::io::Ok;
    });
    // A rename that failed after a good write still leaves no dump at path.
    if (err == imgt::io::Ok && !placed)
        err = imgt::io::FileOpen;
    if (err != imgt::io::Ok) {
        log.print(LS_ERR, __func__, __FILE__, __LINE__, LC_PREPRC, "Failed to save temp image: %s, err: %d/%s.",
                  path.c_str(), static_cast<int>(err), imgt::io::toStr(err));
        return VEXIL_FILE_WRITE_FAILURE;
    }
    log.print(okSev, __func__, __FILE__, __LINE__, LC_PREPRC, "Saved temp image: %s.", path.c_str());
    return VEXIL_OK;
}

} // namespace vexil::preprc2
