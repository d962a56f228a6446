/*
 * Looks up one workstation's entry in a map file by collecting characters into a line and offering
 * each finished line to the caller's accept function.
 */
#include "vhc/mapFile.h"

#include "utils/strings.h"

namespace vexil::vhc {

namespace {

// A complete line: true when it is accepted.
bool takeLine(const std::string& line, const std::function<bool(const std::string&)>& accept, std::string& key,
              std::string& value)
{
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos)
        return false;
    std::string k = line.substr(0, eq);
    if (!accept(k))
        return false;
    // Written after accept has agreed, so a search that finds nothing leaves the caller's key and
    // value as they were.
    key = std::move(k);
    value = line.substr(eq + 1);
    return true;
}

} // namespace

bool findMapEntry(std::FILE* file, const std::function<bool(const std::string&)>& accept, std::string& key,
                  std::string& value)
{
    if (!file)
        return false;
    std::string line;
    line.reserve(MAP_LINE_MAX);
    for (;;) {
        const int c = std::fgetc(file);
        if (c == EOF || c == '\r' || c == '\n') {
            // CR LF yields an extra empty line, which takeLine refuses. At the end of the file a
            // last line without a line break is still tried first.
            if (takeLine(line, accept, key, value))
                return true;
            line.clear();
            if (c == EOF)
                return false;
            continue;
        }
        if (line.size() < MAP_LINE_MAX)
            line.push_back(static_cast<char>(c));
    }
}

std::string maskPassword(const std::string& value)
{
    // host/password
    return utils::maskUrlPassword(value, 1);
}

} // namespace vexil::vhc
