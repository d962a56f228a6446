/*
 * Builds the port lists that the manager's scan compares, either from a sysfs class folder or from
 * a folder of small text files. The sysfs side keeps ttys that have a device and a node, and
 * climbs the device tree for their USB ids. The virtual side parses key=value files, which the
 * register and unregister functions at the end create and delete. Errors of the file system
 * shorten the list or give false rather than throw. Nothing is remembered between calls, so each
 * scan reflects the folders as they are.
 */
#include "platform/serial/serialPortList.h"

#include "platform/serial/serialPort.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace plat::serial {

namespace {

// Reads one word, so the newline that ends a sysfs attribute is left out. The word must be hex to
// its last character and fit in 16 bits: "0403" gives 1027, "10000" is refused. value is written
// on success only.
bool readHex(const fs::path& file, int& value)
{
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text.empty() || text.size() > 8)
        return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 16);
    if (!end || *end != '\0' || v < 0 || v > 0xFFFF)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool present(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

} // namespace

bool usbIdsOf(const std::string& sysClassTty, const std::string& name, int& vendor, int& product)
{
    std::error_code ec;
    // Resolves the symbolic links, so that parent_path() below climbs the real device tree and not
    // the path through the class folder.
    fs::path dir = fs::canonical(fs::path(sysClassTty) / name / "device", ec);
    if (ec)
        return false;
    for (;;) {
        int v = 0, p = 0;
        // A USB serial tty usually sits below an interface folder, and the ids are in the device
        // folder above that, so a few steps up are normal. The first folder with both files
        // decides, even if they cannot be parsed.
        if (present(dir / "idVendor") && present(dir / "idProduct")) {
            if (!readHex(dir / "idVendor", v) || !readHex(dir / "idProduct", p))
                return false;
            vendor = v;
            product = p;
            return true;
        }
        // At the root the parent is the folder itself; without this test the loop would not end
        // for a port that is not on USB.
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            return false;
        dir = dir.parent_path();
    }
}

std::vector<PortEntry> listSysfsPorts(const std::string& sysClassTty, const std::string& devDir)
{
    std::vector<PortEntry> out;
    std::error_code ec;
    // With an error code the iterator does not throw: a missing folder gives an empty list, and an
    // error midway ends the walk with what was found so far.
    for (fs::directory_iterator it(sysClassTty, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!present(it->path() / "device"))
            continue; // virtual consoles and ptys have no device behind them
        const fs::path node = fs::path(devDir) / name;
        if (!present(node))
            continue;
        PortEntry e;
        e.path = node.string();
        e.name = name;
        if (!usbIdsOf(sysClassTty, name, e.vendor, e.product))
            e.vendor = e.product = -1;
        out.push_back(e);
    }
    // Directory order is arbitrary, so the list is sorted to be stable. The order is that of text:
    // ttyUSB10 comes before ttyUSB2.
    std::sort(out.begin(), out.end(), [](const PortEntry& a, const PortEntry& b) { return a.name < b.name; });
    return out;
}

std::vector<PortEntry> listVirtualPorts(const std::string& dir)
{
    std::vector<PortEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".port" || p.filename().string()[0] == '.')
            continue;
        std::ifstream in(p);
        PortEntry e;
        e.name = p.stem().string();
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first '=', so a path may contain one itself. Lines without '=' and
            // unknown keys are skipped.
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "path")
                e.path = value;
            else if (key == "vendor")
                e.vendor = std::atoi(value.c_str());
            else if (key == "product")
                e.product = std::atoi(value.c_str());
        }
        // A file left behind after its pty is gone is not listed, so the next scan reports that
        // port as removed.
        if (!e.path.empty() && ::access(e.path.c_str(), F_OK) == 0)
            out.push_back(e);
    }
    std::sort(out.begin(), out.end(), [](const PortEntry& a, const PortEntry& b) { return a.name < b.name; });
    return out;
}

} // namespace plat::serial

namespace plat {

bool registerVirtualPort(const std::string& dir, const std::string& name, const std::string& ttyPath, int vendor,
                         int product)
{
    const fs::path target = fs::path(dir) / (name + ".port");
    // In the same folder as the target, so the rename stays within one file system and replaces an
    // older file in one step. The leading dot and the .tmp ending keep a scan from picking it up
    // half written.
    const fs::path tmp = fs::path(dir) / ("." + name + ".port.tmp");
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "path=" << ttyPath << "\nvendor=" << vendor << "\nproduct=" << product << "\n";
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

void unregisterVirtualPort(const std::string& dir, const std::string& name)
{
    std::error_code ec;
    // A file that is already gone is no error, and other failures are not reported.
    fs::remove(fs::path(dir) / (name + ".port"), ec);
}

} // namespace plat
