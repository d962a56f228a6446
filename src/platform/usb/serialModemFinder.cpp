/*
 * Decides which serial devices may be the control box's modem and whether a given path is one of
 * them. A finder works from a fixed list given to it or from the system, and in the second case a
 * virtual port folder, when set, takes the place of /dev. Callers get the current finder from
 * serialModemFinder(), which prefers one installed through the seam functions over the shared
 * system one. The finders are const after construction, and the installed pointer is guarded by a
 * mutex. Two helpers sort errno values into disconnects and other failures.
 */
#include "platform/usb/serialModemFinder.h"
#include "platform/usb/serialModemFinderTestSeam.h"
#include "platform/usb/simulatorSwitch.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>

namespace vexil::usb {

namespace {

const char* const DEV_DIR = "/dev/";
const char* const ACM_PREFIX = "/dev/ttyACM";
// The box's USB vendor id, as a virtual port names it.
const int BOX_VENDOR = 0x1E3B;

// The virtual serial ports registered in dir (PLAT_SERIAL_VIRTUAL: files "<name>.port" with the lines
// "path=", "vendor=" and "product=") that carry the box's vendor id, by name.
std::vector<std::string> virtualBoxPorts(const std::string& dir)
{
    // Pairs of file name and tty path, so that the sort below goes by file name although only the
    // paths are returned.
    std::vector<std::pair<std::string, std::string>> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return {};
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Six characters are the ending ".port" plus at least one of a name; the test also keeps
        // compare() from starting before the string.
        if (name.size() < 6 || name[0] == '.' || name.compare(name.size() - 5, 5, ".port") != 0)
            continue;
        std::ifstream in(dir + "/" + name);
        std::string line;
        std::string path;
        long vendor = -1;
        while (std::getline(in, line)) {
            if (line.compare(0, 5, "path=") == 0)
                path = line.substr(5);
            else if (line.compare(0, 7, "vendor=") == 0)
                vendor = std::strtol(line.c_str() + 7, nullptr, 10);
        }
        if (!path.empty() && vendor == BOX_VENDOR)
            found.push_back({name, path});
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto& f : found)
        out.push_back(f.second);
    return out;
}

const char* virtualDir()
{
    return simulatorSwitch("PLAT_SERIAL_VIRTUAL", "the control box's USB modem");
}

std::mutex g_finderMutex;
// Null means that the system finder is in use. Guarded by g_finderMutex.
std::shared_ptr<const SerialModemFinder> g_installed;

} // namespace

SerialModemFinder::SerialModemFinder() : m_system(true), m_rule(Rule::TTYACM) {}

SerialModemFinder::SerialModemFinder(std::vector<std::string> paths, Rule rule)
    : m_system(false), m_paths(std::move(paths)), m_rule(rule)
{
}

// False means that /dev could not be opened; out is then empty. An empty list with true means that
// no candidate is there. A fixed list is returned as given, without applying the rule.
bool SerialModemFinder::candidates(std::vector<std::string>& out) const
{
    out.clear();
    if (!m_system) {
        out = m_paths;
        return true;
    }
    if (const char* dir = virtualDir()) {
        out = virtualBoxPorts(dir);
        return true;
    }
    DIR* dir = ::opendir(DEV_DIR);
    if (!dir)
        return false;
    // readdir() gives bare names, so the folder part is cut from the prefix: "/dev/ttyACM" becomes
    // "ttyACM".
    const std::string prefix = std::string(ACM_PREFIX).substr(std::char_traits<char>::length(DEV_DIR));
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(DEV_DIR + name);
    }
    ::closedir(dir);
    // ttyACM2 before ttyACM10.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        // Shorter paths first: /dev/ttyACM2 has 12 characters, /dev/ttyACM10 has 13. Text order
        // settles equal lengths, which works because the prefix is the same.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return true;
}

// With a virtual folder set, its ports decide and the rule is not consulted, so this agrees with
// candidates(). The folder is read again on each call.
bool SerialModemFinder::accepts(const std::string& path) const
{
    if (m_system) {
        if (const char* dir = virtualDir()) {
            const std::vector<std::string> ports = virtualBoxPorts(dir);
            return std::find(ports.begin(), ports.end(), path) != ports.end();
        }
    }
    if (m_rule == Rule::USBMODEM)
        return path.find("usbmodem") != std::string::npos;
    // The whole prefix must be at the start, while the other rule takes its word anywhere in the
    // path.
    return path.compare(0, std::char_traits<char>::length(ACM_PREFIX), ACM_PREFIX) == 0;
}

// These are the errors a tty gives when the device behind it has gone.
bool SerialModemFinder::isDisconnect(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// EIO becomes DISCONNECTED, for example, while EACCES becomes the code the caller passed for its
// own operation.
int SerialModemFinder::mapError(int err, int otherCode) { return isDisconnect(err) ? DISCONNECTED : otherCode; }

// Returns a shared_ptr, so a caller can go on using its finder after another has been installed.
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
    // Passing null brings the system finder back, which is how the reset below works.
    std::lock_guard<std::mutex> lock(g_finderMutex);
    g_installed = std::move(finder);
}

void resetSerialModemFinder() { setSerialModemFinder(nullptr); }

} // namespace seam

} // namespace vexil::usb
