/*
 * Keeps the library's process-wide state in one lazily created object and works out where its
 * files live. The path file under the fixed default root may name a data root and an ini
 * directory; the other data directories are built from these on first request and kept in a string
 * cache. That cache is guarded by m_cacheMtx, and an empty entry means "not known yet". The
 * setters overwrite single entries, so they belong before the first call of a getter that builds
 * on them, and resetPaths() makes the paths be worked out again.
 */
#include "core/env.h"

#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <new>
#include <sstream>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/envTestSeam.h"
#include "platform/sys/sys.h"
#include "utils/time.h"
#include "utils/fileUtils.h"

namespace vexil {

std::atomic<Env*> Env::m_pInst{nullptr};

namespace {

std::mutex& instanceMutex()
{
    // A function-local static is constructed on first use, so the mutex is ready even if get()
    // runs during static initialization of another source file.
    static std::mutex m;
    return m;
}

const char* const kBlanks = " \t\r\n";

std::string trimBlanks(const std::string& s)
{
    const size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos)
        return std::string();
    // At least one non-blank exists here, so e cannot be npos.
    const size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

std::string toLower(std::string s)
{
    // std::tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

double toMB(int64_t v)
{
    return static_cast<double>(v) / (1024.0 * 1024.0);
}

} // namespace

Env::Env()
    : m_moduleHandle(0), m_moduleMutex(new boost::mutex), m_initCalled(false), m_emptyRootWarned(false)
{
}

Env::~Env() = default;

Env& Env::get()
{
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // object. Only the first calls pay for the lock.
    Env* p = m_pInst.load(std::memory_order_acquire);
    if (p)
        return *p;
    std::lock_guard<std::mutex> lk(instanceMutex());
    // Looks again under the lock, because another thread may have created the object in between;
    // the mutex already gives the ordering, so relaxed is enough.
    p = m_pInst.load(std::memory_order_relaxed);
    if (!p) {
        try {
            p = new Env();
        } catch (const std::exception&) {
            throw VhException("Could not intantiate VexilEnv!", "src/core/env", 117);
        }
        m_pInst.store(p, std::memory_order_release);
    }
    return *p;
}

// References obtained from get() dangle after this, so no other thread may still be using them. A
// second call deletes a null pointer and does nothing; a later get() starts over with an empty
// cache.
void Env::destroy()
{
    std::lock_guard<std::mutex> lk(instanceMutex());
    delete m_pInst.exchange(nullptr, std::memory_order_acq_rel);
}

boost::mutex& Env::getModuleIfMutex()
{
    return *get().m_moduleMutex;
}

void Env::isVexilInitCalled(bool called)
{
    get().m_initCalled = called;
}

bool Env::isVexilInitCalled()
{
    return get().m_initCalled;
}

void Env::setModuleHandle(int& handle)
{
    get().m_moduleHandle = handle;
}

int Env::getModuleHandle()
{
    return get().m_moduleHandle;
}

const VexilVersion& Env::getVexilVersion()
{
    return get().m_version;
}

std::string Env::getOsInfo()
{
    Env& e = get();
    std::lock_guard<std::mutex> lk(e.m_cacheMtx);
    // An empty name is not remembered, so the system is asked again next time.
    if (e.m_osLabel.empty())
        e.m_osLabel = sys::osName();
    return e.m_osLabel;
}

uint64_t Env::getThreadId()
{
    return sys::threadId();
}

int Env::getProcessId()
{
    return sys::processId();
}

char Env::getPathSep()
{
    return '/';
}

const char* Env::getEOL()
{
    return "\n";
}

Env::SysInfo Env::getSysInfo()
{
    SysInfo si;
    si.cpuCount = sys::cpuCount();
    si.uptimeMs = sys::uptimeMs();
    si.ramTotal = sys::ramTotal();
    si.ramUsed = sys::ramUsed();
    si.processResident = sys::processResident();
    si.diskFree = sys::diskFree("/");
    si.swapUsed = sys::swapUsed();
    si.processVirtual = sys::processVirtual();
    return si;
}

std::string Env::SysInfo::str() const
{
    std::ostringstream ss;
    ss << "cpu count: " << cpuCount << ", sys uptime: " << utils::formatTime(uptimeMs)
       << ", ram: " << toMB(ramTotal) << "MB, ram used: " << toMB(ramUsed) << "MB, virtual: " << toMB(diskFree)
       << "MB , virtual used: " << toMB(swapUsed) << "MB";
    return ss.str();
}

const char* Env::getFilenameVexilIni()
{
    return "vexil.ini";
}

const char* Env::getFilenameVexilUiIni()
{
    return "VexilUI.ini";
}

const char* Env::getFilenameVexilPathIni()
{
    return "vexilpath.ini";
}

// Trims blanks, drops all trailing separators of either kind and adds one '/': " /data// " becomes
// "/data/". Text made up only of separators or blanks becomes empty, and callers have to expect
// that.
std::string Env::ensureEndSeparator(const std::string& dir)
{
    std::string s = trimBlanks(dir);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
    if (!s.empty())
        s.push_back(getPathSep());
    return s;
}

// The value is computed outside the lock: computing may read the path file or ask for other
// cached paths. Two threads racing on an empty cache compute the same text.
template <typename F>
std::string Env::cached(CacheId id, F compute)
{
    // m_cacheMtx is not recursive, and compute() often calls cached() for another entry, so
    // holding the lock across it would deadlock. An empty result counts as missing and is computed
    // anew on each call.
    Env& e = get();
    {
        std::lock_guard<std::mutex> lk(e.m_cacheMtx);
        if (!e.m_cache[id].empty())
            return e.m_cache[id];
    }
    std::string v = compute();
    std::lock_guard<std::mutex> lk(e.m_cacheMtx);
    // An entry stored in the meantime, for example by setDirRootData(), is not overwritten.
    if (e.m_cache[id].empty())
        e.m_cache[id] = v;
    return v;
}

std::string Env::getDirDefaultLogs()
{
    return cached(C_LOGS, [] { return envseam::defaultLogs(); });
}

std::string Env::getDirDefaultRootData()
{
    // Fixed; not derived from anything resetPaths() forgets.
    return envseam::defaultRootData();
}

std::string Env::getPathVexilPathIni()
{
    // Must start from the default root, not the configured one: the configured root is read from
    // this very file, and asking for it here would recurse without end.
    return cached(C_PATH_PATH_INI, [] {
        return getDirDefaultRootData() + "Config" + getPathSep() + getFilenameVexilPathIni();
    });
}

// A missing file, a missing key and a blank value all lead to the default root. That default is
// used as it comes, so it has to end in a separator already.
std::string Env::computeRootData()
{
    const std::string raw = readFromVexilPathIni("datarootdir");
    if (raw.empty())
        return getDirDefaultRootData();
    // raw is not blank here, so only a value made of separators, such as "/", can turn out empty.
    const std::string dir = ensureEndSeparator(raw);
    if (dir.empty()) {
        // Kept as configured: every data directory becomes relative to the working directory.
        Env& e = get();
        // The decision is made under the lock but the logging happens after it, since
        // getPathVexilPathIni() takes the same mutex. An empty root is never cached, so this code
        // runs again on later requests; the flag limits the warning to one until resetPaths().
        // While the log is closed the flag stays unset and the warning is still to come.
        bool warn = false;
        {
            std::lock_guard<std::mutex> lk(e.m_cacheMtx);
            if (!e.m_emptyRootWarned && LogFile::isOpen()) {
                e.m_emptyRootWarned = true;
                warn = true;
            }
        }
        if (warn)
            VLOG(LS_WARN, "Path file %s: datarootdir=\"%s\" gives an empty data root; data directories are "
                          "relative to the working directory.",
                 getPathVexilPathIni().c_str(), raw.c_str());
    }
    return dir;
}

std::string Env::getDirRootData()
{
    return cached(C_ROOT_DATA, computeRootData);
}

std::string Env::getDirRootDataVexil()
{
    return cached(C_ROOT_DATA_VEXIL, [] { return getDirRootData(); });
}

std::string Env::getDirDefaultRootReadOnly()
{
    return cached(C_ROOT_READ_ONLY, [] { return getDirRootData(); });
}

std::string Env::getDirDefaultSamples()
{
    return cached(C_SAMPLES, [] { return getDirDefaultRootReadOnly() + "Samples" + getPathSep(); });
}

std::string Env::getDirDefaultTemp()
{
    return cached(C_TEMP, [] {
        // Only an unset TMPDIR falls back to the data root; "/tmp" gives "/tmp/".
        const char* tmp = std::getenv("TMPDIR");
        return tmp ? ensureEndSeparator(tmp) : getDirRootDataVexil();
    });
}

std::string Env::getDirDefaultImages()
{
    return cached(C_IMAGES, [] { return getDirRootDataVexil() + "Images" + getPathSep(); });
}

std::string Env::getDirDefaultConfig()
{
    return cached(C_CONFIG, [] { return getDirRootDataVexil() + "Config" + getPathSep(); });
}

std::string Env::getDirDefaultCalibFiles()
{
    return cached(C_CALIB, [] { return getDirRootDataVexil() + "CalibrationFiles" + getPathSep(); });
}

std::string Env::getDirVexilIni()
{
    return cached(C_VEXIL_INI_DIR, [] {
        // vexilIniPath wins over vexilinidir, and Config under the data root is the last resort.
        // With vexilinidir=/etc/vexil, getPathVexilIni() yields "/etc/vexil/vexil.ini".
        std::string v = readFromVexilPathIni("vexilIniPath");
        if (v.empty())
            v = readFromVexilPathIni("vexilinidir");
        if (!v.empty())
            return ensureEndSeparator(v);
        return getDirRootDataVexil() + "Config" + getPathSep();
    });
}

std::string Env::getPathVexilIni()
{
    return cached(C_PATH_VEXIL_INI, [] { return getDirVexilIni() + getFilenameVexilIni(); });
}

std::string Env::getPathVexilUiIni()
{
    return cached(C_PATH_VEXIL_UI_INI, [] { return getDirVexilIni() + getFilenameVexilUiIni(); });
}

// Fills both module entries from one lookup, using the address of a function in this library to
// find the file it was loaded from. "/opt/lib/libx.so" gives "/opt/lib/" and "libx.so". If the
// lookup fails, "?" is stored; being non-empty, it stays cached and the lookup is not repeated.
void Env::lookUpModule()
{
    std::string path;
    std::string dir = "?";
    std::string name = "?";
    if (sys::modulePath(reinterpret_cast<const void*>(&Env::getDirModule), path)) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            dir = path;
        } else {
            dir = ensureEndSeparator(path.substr(0, slash + 1));
            if (slash + 1 < path.size())
                name = path.substr(slash + 1);
        }
    }
    std::lock_guard<std::mutex> lk(m_cacheMtx);
    if (m_cache[C_DIR_MODULE].empty())
        m_cache[C_DIR_MODULE] = dir;
    if (m_cache[C_FILENAME_MODULE].empty())
        m_cache[C_FILENAME_MODULE] = name;
}

std::string Env::getDirModule()
{
    return cached(C_DIR_MODULE, [] {
        get().lookUpModule();
        // cached() runs this lambda without holding the lock, so it can be taken here to read what
        // lookUpModule() stored.
        std::lock_guard<std::mutex> lk(get().m_cacheMtx);
        return get().m_cache[C_DIR_MODULE];
    });
}

std::string Env::getFilenameModule()
{
    return cached(C_FILENAME_MODULE, [] {
        get().lookUpModule();
        std::lock_guard<std::mutex> lk(get().m_cacheMtx);
        return get().m_cache[C_FILENAME_MODULE];
    });
}

// Replaces only the root entry. Directories already cached from the old root keep their value, so
// call resetPaths() first, then this, then the getters. An empty result returns -1 and leaves the
// entry to be computed from the path file again.
int Env::setDirRootData(const std::string& dir)
{
    const std::string v = ensureEndSeparator(dir);
    Env& e = get();
    std::lock_guard<std::mutex> lk(e.m_cacheMtx);
    e.m_cache[C_ROOT_DATA] = v;
    return v.empty() ? -1 : 0;
}

int Env::setDirVexilIni(const std::string& dir)
{
    const std::string v = ensureEndSeparator(dir);
    Env& e = get();
    std::lock_guard<std::mutex> lk(e.m_cacheMtx);
    e.m_cache[C_VEXIL_INI_DIR] = v;
    return v.empty() ? -1 : 0;
}

void Env::resetPaths()
{
    Env& e = get();
    std::lock_guard<std::mutex> lk(e.m_cacheMtx);
    for (int i = 0; i < C_COUNT; ++i) {
        // Directories set by the setters are forgotten too; only the module's file name survives.
        if (i != C_FILENAME_MODULE)
            e.m_cache[i].clear();
    }
    e.m_emptyRootWarned = false;
}

// Reads the file afresh on each call and returns the value of the first matching key, ignoring
// case: "DataRootDir= /srv/v" gives "/srv/v" for "datarootdir". An empty result may mean no file,
// no key or a blank value.
std::string Env::readFromVexilPathIni(const char* name)
{
    if (!name)
        return std::string();
    utils::RegularFileStream in(getPathVexilPathIni());
    if (!in)
        return std::string();
    const std::string wanted = toLower(name);
    std::string line;
    while (std::getline(in, line)) {
        const size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == ';')
            continue;
        // The line is split at its first '=', so a value may contain more of them. eq cannot lie
        // before p, as only blanks precede p.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Blanks before '=' belong to the key: "datarootdir = /x" does not match.
        if (toLower(line.substr(p, eq - p)) == wanted)
            return trimBlanks(line.substr(eq + 1));
    }
    return std::string();
}

} // namespace vexil
