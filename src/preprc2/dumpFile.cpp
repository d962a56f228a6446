#include "preprc2/dumpFile.h"

#include <cstdio>
#include <fstream>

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

} // namespace vexil::preprc2
