/*
 * Keeps two directory texts in one mutex-guarded object and falls back to the fixed paths while a
 * text is empty. The setters and reset change the texts; the two getters choose under the same
 * lock and return a copy, which a later change cannot touch.
 */
#include "core/envTestSeam.h"

#include <mutex>

namespace vexil::envseam {

namespace {

const char* const kRootData = "/Library/Preferences/VEXIL/";
const char* const kLogs = "/Library/Logs/Varnholt/";

struct Overrides {
    std::mutex mtx;
    std::string rootData;
    std::string logs;
};

Overrides& overrides()
{
    // Built on first use, so it is ready even for callers that run during static initialisation.
    static Overrides o;
    return o;
}

} // namespace

void setDefaultRootData(const std::string& dir)
{
    std::lock_guard<std::mutex> lk(overrides().mtx);
    overrides().rootData = dir;
}

void setDefaultLogs(const std::string& dir)
{
    std::lock_guard<std::mutex> lk(overrides().mtx);
    overrides().logs = dir;
}

void reset()
{
    std::lock_guard<std::mutex> lk(overrides().mtx);
    overrides().rootData.clear();
    overrides().logs.clear();
}

std::string defaultRootData()
{
    std::lock_guard<std::mutex> lk(overrides().mtx);
    return overrides().rootData.empty() ? std::string(kRootData) : overrides().rootData;
}

std::string defaultLogs()
{
    std::lock_guard<std::mutex> lk(overrides().mtx);
    return overrides().logs.empty() ? std::string(kLogs) : overrides().logs;
}

} // namespace vexil::envseam
