#pragma once
// Debug dumps are whole files: each is written to a temporary beside its target and renamed over
// it only when complete, so a failed or interrupted dump never leaves a truncated file.
#include <string>

#include "imgt/imageT2.h"

namespace vexil {
class LogBase;
enum LogSeverity : int;
} // namespace vexil

namespace vexil::preprc2 {

// The text as the whole content of path.
bool writeTextViaTemp(const std::string& path, const std::string& text);

// <images dir>/<stamp, or MMDDhhmmss when empty>[_f<frameIdx>][_i<id>]_<suffix>.<ext>; a negative index
// leaves its part out.
std::string makeDumpPath(const std::string& stamp, int frameIdx, int id, const std::string& suffix, const char* ext);

// img as a single-page 16-bit TIFF at path, through a temporary: 1 (VEXIL_OK) after a record of okSev
// "Saved temp image: %s.", or 17 (VEXIL_FILE_WRITE_FAILURE) after ERR "Failed to save temp image: %s,
// err: %d/%s.".
int saveDumpImage(const imgt::ImageT2<unsigned short>& img, const std::string& path, LogBase& log,
                  LogSeverity okSev);

} // namespace vexil::preprc2
