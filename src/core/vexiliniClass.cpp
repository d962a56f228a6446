#include "core/vexiliniClass.h"

#include <iniparser.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/env.h"
#include "platform/sys/sys.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace {

// The one parsed configuration of the library; guarded by the instance's mutex.
dictionary* g_ini = nullptr;
// Counts every replacement of g_ini by load() or destroy(), so that an Override can tell whether its
// dictionary is still the installed one (an address alone could have been reused).
unsigned long g_loadCount = 0;

std::atomic<VexilIni*> g_inst{nullptr};

std::mutex& instanceMutex()
{
    static std::mutex m;
    return m;
}

// Distinguishes "absent" from any text the dictionary can hold.
const char kAbsent[] = "";

const char* const kBlanks = " \t\r\n";

// iniparser reports syntax errors on stderr unless told otherwise; a library must not write to its
// host's streams, so they go to the process log (nowhere while it is not open yet).
int logIniparserError(const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    for (char* p = text; *p; ++p) {
        if (*p == '\n' || *p == '\r')
            *p = ' ';
    }
    LogFile::printMsg(LS_WARN, "iniparser", __FILE__, __LINE__, "%s", text);
    return 0;
}

// The dictionary of an ini file; null for a missing or malformed file (iniparser returns nothing
// after a syntax error anywhere). Read through the checked descriptor first, so that a missing file
// gives nothing without iniparser's complaint on stderr, and iniparser never opens the path itself.
// Called under the configuration's lock (the callback is global).
dictionary* parse(const std::string& path)
{
    const std::unique_ptr<sys::MemoryFile> copy = path.empty() ? nullptr : utils::copyRegularFile(path);
    if (!copy)
        return nullptr;
    iniparser_set_error_callback(logIniparserError);
    dictionary* d = iniparser_load(copy->path().c_str());
    iniparser_set_error_callback(nullptr); // iniparser's own default again
    return d;
}

// Configured directory: trimmed, trailing separators dropped, one '/' appended; dflt when nothing remains.
std::string getDir(const ini::IniItemSec<char*>& item, const std::string& dflt)
{
    std::string s = VexilIni::getItem(item, 260);
    const size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos)
        return dflt;
    s = s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
    if (s.empty())
        return dflt;
    return s + Env::getPathSep();
}

} // namespace

VexilIni& VexilIni::get()
{
    VexilIni* p = g_inst.load(std::memory_order_acquire);
    if (p)
        return *p;
    std::lock_guard<std::mutex> lk(instanceMutex());
    p = g_inst.load(std::memory_order_relaxed);
    if (!p) {
        p = new VexilIni();
        g_inst.store(p, std::memory_order_release);
    }
    return *p;
}

void VexilIni::destroy()
{
    std::lock_guard<std::mutex> lk(instanceMutex());
    VexilIni* p = g_inst.exchange(nullptr, std::memory_order_acq_rel);
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> dl(p->m_mtx);
        if (g_ini) {
            iniparser_freedict(g_ini);
            g_ini = nullptr;
        }
        ++g_loadCount;
    }
    delete p;
}

VexilIni::~VexilIni() = default;

void VexilIni::load(const char* path)
{
    VexilIni& v = get();
    std::lock_guard<std::mutex> lk(v.m_mtx);
    v.m_path = path ? path : "";
    if (g_ini) {
        iniparser_freedict(g_ini);
        g_ini = nullptr;
    }
    g_ini = parse(v.m_path);
    ++g_loadCount;
}

VexilIni::Override::Override(const char* path) : m_dict(nullptr), m_saved(nullptr), m_loadCount(0)
{
    VexilIni& v = get();
    std::lock_guard<std::mutex> lk(v.m_mtx);
    dictionary* d = parse(path ? path : "");
    m_dict = d;
    m_saved = g_ini;
    m_loadCount = g_loadCount;
    g_ini = d;
}

VexilIni::Override::~Override()
{
    VexilIni& v = get();
    std::lock_guard<std::mutex> lk(v.m_mtx);
    auto* d = static_cast<dictionary*>(m_dict);
    auto* saved = static_cast<dictionary*>(m_saved);
    if (g_loadCount == m_loadCount) {
        if (d)
            iniparser_freedict(d);
        g_ini = saved;
    } else if (saved) {
        // A load() or destroy() meanwhile freed this override's dictionary and left a newer
        // configuration (or none) in place: the one put aside is out of date.
        iniparser_freedict(saved);
    }
}

void VexilIni::refresh()
{
    VexilIni& v = get();
    std::string path;
    {
        std::lock_guard<std::mutex> lk(v.m_mtx);
        path = v.m_path;
    }
    load(path.c_str());
}

std::string VexilIni::getPathVexilIni()
{
    VexilIni& v = get();
    std::lock_guard<std::mutex> lk(v.m_mtx);
    return v.m_path;
}

void VexilIni::setFilename(const char* path)
{
    VexilIni& v = get();
    std::lock_guard<std::mutex> lk(v.m_mtx);
    v.m_path = path ? path : "";
}

bool VexilIni::lookup(const char* section, const char* key, std::string& out)
{
    if (!section || !key)
        return false;
    const std::string sk = std::string(section) + ":" + key;
    VexilIni& v = get();
    std::lock_guard<std::mutex> lk(v.m_mtx);
    if (!g_ini)
        return false;
    const char* val = iniparser_getstring(g_ini, sk.c_str(), kAbsent);
    if (!val || val == kAbsent)
        return false;
    out = val;
    return true;
}

const char* VexilIni::getStr(const char* section, const char* key, const char* def)
{
    if (!def)
        def = "";
    if (!section || !key)
        return def;
    const std::string sk = std::string(section) + ":" + key;
    VexilIni& v = get();
    std::lock_guard<std::mutex> lk(v.m_mtx);
    if (!g_ini)
        return def;
    const char* val = iniparser_getstring(g_ini, sk.c_str(), kAbsent);
    return (!val || val == kAbsent) ? def : val;
}

int VexilIni::getStr(const char* section, const char* key, const char* def, char* dst, int len)
{
    std::string val;
    if (!lookup(section, key, val))
        val = def ? def : "";
    if (!dst || len <= 0 || val.size() > static_cast<size_t>(len - 1))
        return -2;
    std::memcpy(dst, val.c_str(), val.size() + 1);
    return static_cast<int>(val.size());
}

std::string VexilIni::getStr(const char* section, const char* key, const char* def, int maxLen)
{
    std::string val;
    if (lookup(section, key, val) && maxLen > 0 && val.size() <= static_cast<size_t>(maxLen - 1))
        return val;
    return def ? def : "";
}

int VexilIni::getInt(const char* section, const char* key, int def)
{
    std::string val;
    if (!lookup(section, key, val))
        return def;
    // Decimal only: iniparser's own integer read would take "010" as octal.
    errno = 0;
    const long n = std::strtol(val.c_str(), nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

bool VexilIni::getBool(const char* section, const char* key, bool def)
{
    char buf[29] = {};
    getStr(section, key, "", buf, sizeof buf);
    if (buf[0] == '\0')
        return def;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(buf, &end, 10);
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX || end == buf)
        return def;
    return n > 0;
}

double VexilIni::getFloat(const char* section, const char* key, double def)
{
    char buf[100] = {};
    if (getStr(section, key, "", buf, sizeof buf) <= 0 || buf[0] == '\0')
        return def;
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(buf, &end);
    // "nan" and "inf" convert, but no setting can use them.
    if (errno == ERANGE || end == buf || !std::isfinite(d))
        return def;
    return d;
}

int VexilIni::getItem(const ini::IniItemSec<int>& item)
{
    return getInt(item.section, item.key, item.def);
}

bool VexilIni::getItem(const ini::IniItemSec<bool>& item)
{
    return getBool(item.section, item.key, item.def);
}

double VexilIni::getItem(const ini::IniItemSec<double>& item)
{
    return getFloat(item.section, item.key, item.def);
}

std::string VexilIni::getItem(const ini::IniItemSec<char*>& item, int maxLen)
{
    return getStr(item.section, item.key, item.def, maxLen);
}

int VexilIni::getItem(const char* section, const ini::IniItem<int>& item)
{
    return getInt(section, item.key, item.def);
}

bool VexilIni::getItem(const char* section, const ini::IniItem<bool>& item)
{
    return getBool(section, item.key, item.def);
}

double VexilIni::getItem(const char* section, const ini::IniItem<double>& item)
{
    return getFloat(section, item.key, item.def);
}

std::string VexilIni::getItem(const char* section, const ini::IniItem<char*>& item, int maxLen)
{
    return getStr(section, item.key, item.def, maxLen);
}

std::string VexilIni::getDirLogs()
{
    return getDir(ini::log::LOGS_DIR, Env::getDirDefaultLogs());
}

std::string VexilIni::getDirTemp()
{
    return getDir(ini::paths::TEMP_DIR, Env::getDirDefaultTemp());
}

std::string VexilIni::getDirRootReadOnly()
{
    return getDir(ini::paths::READ_ONLY_ROOT_DIR, Env::getDirDefaultRootReadOnly());
}

std::string VexilIni::getDirImages()
{
    return getDir(ini::paths::IMAGES_DIR, Env::getDirDefaultImages());
}

std::string VexilIni::getDirConfigFiles()
{
    return getDir(ini::paths::CONFIG_DIR, Env::getDirDefaultConfig());
}

std::string VexilIni::getDirCalibFiles()
{
    return getDir(ini::paths::CALIB_FILES_DIR, Env::getDirDefaultCalibFiles());
}

std::string VexilIni::getDirSamples()
{
    std::string dir = getDir(ini::paths::SAMPLES_DIR, "");
    if (!dir.empty())
        return dir;
    dir = getDir(ini::paths::READ_ONLY_ROOT_DIR, "");
    if (!dir.empty())
        return dir + "Samples" + Env::getPathSep();
    dir = Env::getDirDefaultSamples();
    if (dir.empty())
        throw VhException("Failed to get root read-only dir.", "src/core/vexiliniClass", 152);
    return dir;
}

std::string VexilIni::getPathVexilLog()
{
    std::string name = "Vexil";
    const std::string ws = getItem(ini::log::FILE_WS_ID, 260);
    if (!ws.empty())
        name += "_" + ws;
    return getDirLogs() + name + ".log";
}

} // namespace vexil
