/*
 * Reads an environment switch and reports its value in the log once per change, so repeated
 * lookups stay quiet.
 */
#include "platform/usb/simulatorSwitch.h"

#include "core/LogFile.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace vexil::usb {

const char* simulatorSwitch(const char* name, const char* what)
{
    const char* value = ::secure_getenv(name);
    if (!value || !*value)
        return nullptr;
    static std::mutex mutex;
    // Holds the last value reported per name, so A, B, A logs three times.
    static std::map<std::string, std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string& last = told[name];
        if (last == value)
            return value;
        last = value;
    }
    VLOG(LS_WARN, "%s=%s is set: %s goes to a simulator there.", name, value, what);
    return value;
}

} // namespace vexil::usb
