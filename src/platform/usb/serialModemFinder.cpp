#include "platform/usb/serialModemFinder.h"
#include "platform/usb/serialModemFinderTestSeam.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace vexil::usb {

namespace {

const char* const DEV_DIR = "/dev/";
const char* const ACM_PREFIX = "/dev/ttyACM";

std::mutex g_finderMutex;
std::shared_ptr<const SerialModemFinder> g_installed;

} // namespace

SerialModemFinder::SerialModemFinder() : m_system(true), m_rule(Rule::TTYACM) {}

SerialModemFinder::SerialModemFinder(std::vector<std::string> paths, Rule rule)
    : m_system(false), m_paths(std::move(paths)), m_rule(rule)
{
}

bool SerialModemFinder::candidates(std::vector<std::string>& out) const
{
    out.clear();
    if (!m_system) {
        out = m_paths;
        return true;
    }
    DIR* dir = ::opendir(DEV_DIR);
    if (!dir)
        return false;
    const std::string prefix = std::string(ACM_PREFIX).substr(std::char_traits<char>::length(DEV_DIR));
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(DEV_DIR + name);
    }
    ::closedir(dir);
    // ttyACM2 before ttyACM10.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return true;
}

bool SerialModemFinder::accepts(const std::string& path) const
{
    if (m_rule == Rule::USBMODEM)
        return path.find("usbmodem") != std::string::npos;
    return path.compare(0, std::char_traits<char>::length(ACM_PREFIX), ACM_PREFIX) == 0;
}

bool SerialModemFinder::isDisconnect(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

int SerialModemFinder::mapError(int err, int otherCode) { return isDisconnect(err) ? DISCONNECTED : otherCode; }

std::shared_ptr<const SerialModemFinder> serialModemFinder()
{
    std::lock_guard<std::mutex> lock(g_finderMutex);
    if (g_installed)
        return g_installed;
    static const std::shared_ptr<const SerialModemFinder> system = std::make_shared<SerialModemFinder>();
    return system;
}

namespace seam {

void setSerialModemFinder(std::shared_ptr<const SerialModemFinder> finder)
{
    std::lock_guard<std::mutex> lock(g_finderMutex);
    g_installed = std::move(finder);
}

void resetSerialModemFinder() { setSerialModemFinder(nullptr); }

} // namespace seam

} // namespace vexil::usb
