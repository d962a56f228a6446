#pragma once
// Debug dumps are whole files: each is written to a temporary beside its target and renamed over
// it only when complete, so a failed or interrupted dump never leaves a truncated file.
#include <functional>
#include <string>

namespace vexil::preprc2 {

// Runs write with the temporary's path; renames the temporary over path when write returned true,
// removes it otherwise. True when the target is in place.
bool writeViaTemp(const std::string& path, const std::function<bool(const std::string& tmpPath)>& write);

// The text as the whole content of path.
bool writeTextViaTemp(const std::string& path, const std::string& text);

} // namespace vexil::preprc2
