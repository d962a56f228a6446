/*
 * Opens and checks files, splits paths, tidies directories and rewrites files as a whole. Opens
 * for reading go through openRegularFd, which turns away directories, pipes and devices; File,
 * RegularFileStream and copyRegularFile build on it. Replacing writes go through ReplacingFile:
 * its constructor creates a temporary beside the target, the caller fills and closes it, and
 * commit renames it over the target, while the destructor drops whatever was not committed.
 * clipFile works the other way round, moving the original aside and copying its tail back. State
 * shared between threads is limited to the counter for temporary names and the hook run after a
 * regular-file check.
 */
#include "utils/fileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include <boost/filesystem.hpp>
#include <ext/stdio_filebuf.h>

#include "core/VhException.h"
#include "core/env.h"
#include "core/logBase.h"
#include "platform/sys/sys.h"
#include "utils/fileUtilsTestSeam.h"
#include "utils/strings.h"
#include "utils/time.h"

namespace fs = boost::filesystem;

namespace vexil::utils {

namespace {

// 1,048,576 bytes: the block for scrambled copies and the upper limit for the one in clipFile.
constexpr size_t kBlock = 1 << 20;

std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, so a plain char must pass through
    // unsigned char first.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// Adds shift to every byte of the block.
void shiftBytes(char* data, size_t n, char shift)
{
    // Unsigned arithmetic wraps modulo 256, so the opposite shift restores each byte: 254 shifted
    // by 5 gives 3, and 3 shifted by -5, which is 251 here, gives 254 again.
    const unsigned char s = static_cast<unsigned char>(shift);
    unsigned char* p = reinterpret_cast<unsigned char*>(data);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(p[i] + s);
}

// A name beside path that no one else uses; created with the usual permissions under the umask.
int createTempBeside(const std::string& path, std::string& tmpPath)
{
    // The process id separates processes and the atomic counter separates threads within one.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmpPath = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL makes open fail on a name that already exists, such as a leftover from an earlier
        // process with the same id. That case alone moves on to the next number; other errors
        // return at once with errno intact for the caller.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        // write may accept fewer bytes than asked, so the loop advances by what was taken; a call
        // interrupted by a signal is simply repeated.
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

struct PathTime {
    std::string path;
    std::time_t time;
};

// Oldest first; a file whose time cannot be read counts as oldest.
std::vector<PathTime> withWriteTimes(const std::vector<std::string>& paths)
{
    std::vector<PathTime> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) {
        boost::system::error_code ec;
        std::time_t t = fs::last_write_time(p, ec);
        out.push_back({p, ec ? std::time_t(0) : t});
    }
    // The stable sort keeps files with equal times in their incoming order, so of several equally
    // new files the last one listed ends up at the back.
    std::stable_sort(out.begin(), out.end(), [](const PathTime& a, const PathTime& b) { return a.time < b.time; });
    return out;
}

// -1 missing, -2 not a directory, 0 a directory.
int checkDir(const char* dir, LogBase& log, const char* func, int line)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) {
        log.print(LS_ERR, func, __FILE__, line, "Given path: \"%s\" does not exists.", dir);
        return -1;
    }
    if (!fs::is_directory(st)) {
        log.print(LS_ERR, func, __FILE__, line, "Given path: \"%s\" is not a directory.", dir);
        return -2;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// File

namespace {
void closeHandle(FILE*& f)
{
    // The caller's pointer is cleared before fclose, so it never refers to a closed stream and a
    // second close does nothing.
    FILE* old = f;
    f = nullptr;
    if (old)
        std::fclose(old);
}
} // namespace

namespace {

std::atomic<bool> g_afterCheckSet{false};
std::mutex g_afterCheckMutex;
std::function<void(const char*)> g_afterCheck;

void afterRegularCheck(const char* path)
{
    // The flag spares each open the mutex as long as no hook is set.
    if (!g_afterCheckSet.load(std::memory_order_acquire))
        return;
    // The hook is copied under the lock and called after its release, so it may open files or call
    // setAfterRegularCheck itself without a deadlock.
    std::function<void(const char*)> hook;
    {
        std::lock_guard<std::mutex> lock(g_afterCheckMutex);
        hook = g_afterCheck;
    }
    if (hook)
        hook(path);
}

} // namespace

namespace seam {
void setAfterRegularCheck(std::function<void(const char* path)> hook)
{
    std::lock_guard<std::mutex> lock(g_afterCheckMutex);
    g_afterCheck = std::move(hook);
    // Stored after the function is in place, so a thread that sees true finds the hook ready. An
    // empty function turns the flag off again.
    g_afterCheckSet.store(static_cast<bool>(g_afterCheck), std::memory_order_release);
}
} // namespace seam

int openRegularFd(const char* path, int flags, bool* notRegular)
{
    if (notRegular)
        *notRegular = false;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Opening comes first and the type check then uses the descriptor, so what was checked is what
    // gets read, even if the path changes in between. Without O_NONBLOCK, opening a pipe could
    // wait for its other end.
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (notRegular && errno == ENXIO) // a pipe nobody writes
            *notRegular = true;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The reason is worked out before close, which may overwrite errno. A directory reports
        // EISDIR, anything else turned away here ENXIO.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        ::close(fd);
        if (notRegular)
            *notRegular = true;
        errno = err;
        return -1;
    }
    // A regular file reads the same with or without the flag; the descriptor gets the usual blocking mode.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    afterRegularCheck(path);
    return fd;
}

std::FILE* openRegularFile(const char* path, const char* mode, bool* notRegular)
{
    if (notRegular)
        *notRegular = false;
    // Only modes starting with 'r' fit, since the descriptor is opened without O_CREAT: "rb"
    // becomes O_RDONLY and "r+b" becomes O_RDWR.
    if (!mode || mode[0] != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = openRegularFd(path, std::strchr(mode, '+') ? O_RDWR : O_RDONLY, notRegular);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose releases it; on failure it still
    // belongs to this function and must be closed here.
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

RegularFileStream::RegularFileStream(const std::string& path, bool* notRegular) : std::istream(nullptr)
{
    const int fd = openRegularFd(path.c_str(), O_RDONLY, notRegular);
    if (fd >= 0) {
        try {
            // The buffer owns the descriptor from here on.
            m_buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios_base::in | std::ios_base::binary);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    // The istream base is built before m_buf exists, so it starts with a null buffer and gets the
    // real one here. rdbuf also resets the error state, which is why failbit is set after it and
    // not before.
    rdbuf(m_buf.get());
    if (!m_buf)
        setstate(std::ios_base::failbit);
}

RegularFileStream::~RegularFileStream() = default;

File::~File() { closeHandle(m_file); }

// Returns 0 or an errno value. A file already held is closed first, even if the new arguments turn
// out to be null.
int File::open(const char* path, const char* mode)
{
    close();
    if (!path || !mode)
        return EINVAL;
    // Cleared so that a failure which sets no errno is reported as EIO and not as a stale value
    // from an earlier call.
    errno = 0;
    // Read modes need an existing regular file; write and append modes go to fopen, which can
    // create one.
    m_file = mode[0] == 'r' ? openRegularFile(path, mode) : std::fopen(path, mode);
    if (!m_file)
        return errno != 0 ? errno : EIO;
    return 0;
}

int File::open(const std::string& path, const char* mode) { return open(path.c_str(), mode); }

void File::close() { closeHandle(m_file); }

// ---------------------------------------------------------------------------------------------------------
// Paths

bool isThereFile(const std::string& path)
{
    try {
        File f;
        // True takes a regular file that this process can open for reading; a directory, a pipe or
        // an unreadable file gives false.
        return f.open(path, "r") == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool isThereDir(const std::string& path)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::is_directory(st);
}

bool ensureWritableDirExists(const std::string& dir)
{
    if (dir.empty())
        return false; // the probe would land in the file-system root
    const std::string probe = dir + Env::getPathSep() + "VhTest.txt";
    auto probeOnce = [&probe]() {
        File f;
        if (f.open(probe, "w") != 0)
            return false;
        f.close();
        std::remove(probe.c_str());
        return true;
    };
    if (probeOnce())
        return true;
    // The process umask applies: no world-writable folders, no process-wide umask change.
    ::mkdir(dir.c_str(), 0777);
    // The result of mkdir is not needed, because the second probe decides, also when another
    // process created the folder meanwhile. mkdir makes only the last level, so a missing parent
    // still ends in false.
    return probeOnce();
}

void parseDirAndFilename(const std::string& path, std::string& dir, std::string& file)
{
    dir.clear();
    file.clear();
    const size_t last = path.find_last_of("/\\");
    if (last == std::string::npos) {
        file = path;
        return;
    }
    file = path.substr(last + 1);
    // Runs of separators before the name are dropped: "a//b" gives "a" and "b". If nothing but
    // separators precedes the name, they are kept, so "/b" gives "/" and "b" and the root is not
    // lost. "a/" gives "a" and an empty file name.
    size_t end = last;
    while (end > 0 && isSep(path[end - 1]))
        --end;
    dir = end > 0 ? path.substr(0, end) : path.substr(0, last + 1);
}

std::string filenameStem(const std::string& name)
{
    // Cutting at the last dot would turn "." into an empty name and ".." into ".". For other names
    // just the last extension goes: "a.tar.gz" gives "a.tar".
    if (name == "." || name == "..")
        return name;
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool isDirAndPath(const std::string& path)
{
    const size_t first = path.find_first_of("/\\");
    // The first separator must be neither the first nor the last character: "a/b" is true, while
    // "/a/b", "a/" and "a" are false.
    return first != std::string::npos && first != 0 && first != path.size() - 1;
}

// ---------------------------------------------------------------------------------------------------------
// Scrambled files

void saveCryptedFile(std::istream& in, const std::string& path)
{
    // The whole-file writer's rules: a temporary beside the target, renamed over it when complete.
    ReplacingFile out(path);
    // An empty path() means that no temporary could be created. The file is opened again by name
    // because ReplacingFile keeps no descriptor.
    const int fd = out.path().empty() ? -1 : ::open(out.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        throw VH_EXCEPTION("Failed to open for writing: %s.", path.c_str());

    // The whole stream is saved, wherever earlier reads left it. seekg does nothing on a failed
    // stream, so the state must be cleared first.
    in.clear();
    in.seekg(0, std::ios::beg);
    std::vector<char> block(kBlock);
    bool ok = true;
    while (ok) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last block is usually short and sets eofbit and failbit, yet gcount still tells how
        // many bytes arrived. A source of 1.5 MiB gives 1 MiB, then 0.5 MiB, then 0, which ends
        // the loop.
        const std::streamsize n = in.gcount();
        if (n <= 0)
            break;
        shiftBytes(block.data(), static_cast<size_t>(n), SCRAMBLE_STEP);
        ok = writeAll(fd, block.data(), static_cast<size_t>(n));
    }
    // errno is taken before close can change it, and the first error wins. With an error there is
    // no commit, so the destructor of out removes the temporary.
    int err = ok ? 0 : (errno ? errno : EIO);
    if (::close(fd) != 0 && err == 0)
        err = errno ? errno : EIO;
    if (err == 0)
        err = out.commit();
    if (err != 0)
        throw VH_EXCEPTION("Failed to write: %s, err: %s.", path.c_str(), std::strerror(err));
}

namespace {

// The buffer of a string stream that holds nothing yet, else null.
std::stringbuf* emptyStringTarget(std::ostream& out)
{
    auto* sb = dynamic_cast<std::stringbuf*>(out.rdbuf());
    // A stream in a failed state reports -1 here and is therefore written in blocks as well.
    if (!sb || out.tellp() != std::streampos(0))
        return nullptr;
    // A write position of 0 does not prove the buffer empty, since the caller may have moved back
    // to the start of existing text. Seeking to the end shows this, and the position is then put
    // back so that writing begins where the caller wanted.
    if (sb->pubseekoff(0, std::ios::end, std::ios::out) != std::streampos(0)) {
        sb->pubseekpos(0, std::ios::out);
        return nullptr;
    }
    return sb;
}

// Appends the rest of f to data, the file's size read at once; false on a read error.
bool readRest(FILE* f, std::string& data)
{
    struct stat st {};
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const size_t at = data.size();
        data.resize(at + static_cast<size_t>(st.st_size));
        // The second resize trims the string to the bytes really read, in case the file shrank
        // after its size was taken.
        data.resize(at + std::fread(&data[at], 1, static_cast<size_t>(st.st_size), f));
    }
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) // a file that grew meanwhile, or a pipe
        data.append(block, n);
    return std::ferror(f) == 0;
}

} // namespace

// Returns 0, or -1 if the file cannot be opened or read. To get back what saveCryptedFile wrote,
// shift must be the negative of SCRAMBLE_STEP modulo 256. Bytes read before an error stay in out.
int loadCryptedFile(const std::string& path, std::ostream& out, char shift)
{
    File f;
    if (f.open(path, "rb") != 0)
        return -1;
    // An empty string stream takes the whole file as its content in one piece: written in blocks it
    // would grow by doubling, allocating and copying the data about twice over.
    if (std::stringbuf* sb = emptyStringTarget(out)) {
        std::string data;
        const bool ok = readRest(*f, data);
        shiftBytes(data.data(), data.size(), shift);
        sb->str(data);
        out.clear();
        // str leaves the write position at the start, so without this seek the caller's next
        // output would overwrite the loaded content. The state is cleared first because seekp is
        // ignored on a failed stream.
        out.seekp(0, std::ios::end);
        return ok ? 0 : -1;
    }
    std::vector<char> block(kBlock);
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), *f);
        if (n > 0) {
            shiftBytes(block.data(), n, shift);
            out.write(block.data(), static_cast<std::streamsize>(n));
        }
        // fread returns less than a full block only at the end or on an error; ferror below tells
        // the two apart.
        if (n < block.size())
            break;
    }
    const bool readFailed = std::ferror(*f) != 0;
    out.clear();
    return readFailed ? -1 : 0;
}

// Returns null if the file cannot be opened or read, or if the copy has no path. The caller owns
// the result, which no longer depends on the file at path.
std::unique_ptr<sys::MemoryFile> copyRegularFile(const std::string& path, bool* notRegular)
{
    std::FILE* f = openRegularFile(path.c_str(), "rb", notRegular);
    if (!f)
        return nullptr;
    std::string bytes;
    const bool read = readRest(f, bytes);
    std::fclose(f);
    if (!read)
        return nullptr;
    auto copy = std::make_unique<sys::MemoryFile>(bytes);
    if (copy->path().empty())
        return nullptr;
    return copy;
}

// ---------------------------------------------------------------------------------------------------------
// Directories

int cleanUpTempFiles(const char* prefix, std::vector<std::string>& endings, const char* dir, int keep,
                     LogBase* log)
{
    LogBase& lg = log ? *log : *LogGlobal::get();
    try {
        if (!dir) {
            lg.print(LS_ERR, __func__, __FILE__, __LINE__, "Given path: \"%s\" does not exists.", "");
            return -1;
        }
        if (checkDir(dir, lg, __func__, __LINE__) != 0)
            return -1;
        const std::string pre = prefix ? prefix : "";
        // A negative keep counts as 0, so every match is deleted. The number applies to each
        // ending separately, not to all of them together.
        const size_t keepN = keep > 0 ? static_cast<size_t>(keep) : 0;

        Time t0 = Time::makeNow();
        std::vector<std::string> files;
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            boost::system::error_code ec;
            // The argument is evaluated first, so ec already holds the result of status when it is
            // tested; an entry whose status fails is skipped.
            if (fs::is_regular_file(it->status(ec)) && !ec)
                files.push_back(it->path().string());
        }
        lg.print(LS_INFO, __func__, __FILE__, __LINE__, "Listed directory contents in: %d ms. fileCnt: %d.",
                 Time::elapsedSinceMs(t0), static_cast<int>(files.size()));

        t0 = Time::makeNow();
        int deleted = 0;
        for (const std::string& ending : endings) {
            const std::string search = pre + ending;
            std::vector<std::string> matches;
            for (const std::string& f : files)
                if (f.size() >= search.size() && f.compare(f.size() - search.size(), search.size(), search) == 0)
                    matches.push_back(f);
            // Besides saving work, this keeps the unsigned subtraction in the loop below from
            // wrapping.
            if (matches.size() <= keepN)
                continue;
            const std::vector<PathTime> sorted = withWriteTimes(matches);
            // The list runs from oldest to newest, so the newest keepN survive: with 5 matches and
            // keep 2, entries 0 to 2 are removed.
            for (size_t i = 0; i < sorted.size() - keepN; ++i) {
                boost::system::error_code ec;
                // remove also returns false, without an error, for a file that is already gone,
                // for example one deleted for an earlier ending. It gets the warning and is not
                // counted again.
                if (fs::remove(sorted[i].path, ec) && !ec)
                    ++deleted;
                else
                    lg.print(LS_WARN, __func__, __FILE__, __LINE__, "Could not clean up file: %s.",
                             sorted[i].path.c_str());
            }
        }
        lg.print(LS_INFO, __func__, __FILE__, __LINE__, "Cleanup took: %d ms. Files deleted total: %d.",
                 Time::elapsedSinceMs(t0), deleted);
        return 0;
    } catch (const std::exception& e) {
        lg.print(LS_ERR, __func__, __FILE__, __LINE__, "EXCEPTION: %s.", e.what());
    } catch (...) {
        lg.print(LS_ERR, __func__, __FILE__, __LINE__, "EXCEPTION..");
    }
    return -1;
}

// Returns 0 on success, -11 if dir is missing, -12 if it is no directory, -1 for a standard
// exception and -2 for any other. Matches are appended to out, which is not cleared, so entries
// found before an exception remain.
int getFilesInDir(const std::string& dir, const std::string& ext, std::vector<std::string>& out)
{
    try {
        boost::system::error_code ec;
        const fs::file_status st = fs::status(dir, ec);
        if (ec || !fs::exists(st))
            return -11;
        if (!fs::is_directory(st))
            return -12;
        const std::string want = lower(ext);
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            std::string e = it->path().filename().extension().string();
            if (e.empty()) {
                if (want.empty())
                    out.push_back(it->path().string());
                continue;
            }
            // The leading dot is dropped and both sides are in lower case, so ext must come
            // without a dot: "txt" finds "A.TXT", ".txt" finds nothing.
            e = lower(e.substr(1));
            boost::system::error_code sec;
            if (e == want && fs::is_regular_file(it->status(sec)) && !sec)
                out.push_back(it->path().string());
        }
        return 0;
    } catch (const std::exception&) {
        return -1;
    } catch (...) {
        return -2;
    }
}

// Cuts a file larger than maxSize down to its last keepBytes bytes. Returns 0 when clipped, 2 when
// it was small enough, 1 when it could not be opened or measured, -1 or -2 when the copy failed,
// and -3 when just the .tmp could not be removed.
int clipFile(const std::string& path, unsigned long maxSize, unsigned long keepBytes)
{
    unsigned long size = 0;
    {
        File f;
        // "r+b" asks for write access too, so a file that may not be written gives 1 before
        // anything is moved. The inner scope closes it ahead of the rename.
        if (f.open(path, "r+b") != 0)
            return 1;
        if (std::fseek(*f, 0, SEEK_END) != 0)
            return 1;
        const long pos = std::ftell(*f);
        if (pos < 0)
            return 1;
        size = static_cast<unsigned long>(pos);
        if (size <= maxSize)
            return 2;
    }
    // From the rename until the end, path.tmp holds the full content. This remove and rename throw
    // on failure instead of giving a return code.
    const std::string tmp = path + ".tmp";
    fs::remove(tmp);
    fs::rename(path, tmp);

    File src;
    if (src.open(tmp, "rb") != 0) {
        VLOG(LS_ERR, "Cannot open: %s, the content is left only in: %s.", tmp.c_str(), tmp.c_str());
        return -1;
    }
    File dst;
    if (dst.open(path, "wb") != 0) {
        VLOG(LS_ERR, "Cannot create: %s, the content is left only in: %s.", path.c_str(), tmp.c_str());
        return -2;
    }
    // With size 1000 and keepBytes 300 copying starts at 700; if keepBytes is at least the size,
    // it starts at 0 and the whole file is kept.
    const unsigned long start = size > keepBytes ? size - keepBytes : 0;
    bool ok = std::fseek(*src, static_cast<long>(start), SEEK_SET) == 0;
    // Never larger than 1 MiB and never empty. With keepBytes 0 the loop does not run and path
    // ends up as an empty file.
    std::vector<char> block(std::min<unsigned long>(kBlock, std::max<unsigned long>(keepBytes, 1)));
    unsigned long left = keepBytes;
    while (ok && left > 0) {
        const size_t want = static_cast<size_t>(std::min<unsigned long>(left, block.size()));
        const size_t n = std::fread(block.data(), 1, want, *src);
        if (n > 0 && std::fwrite(block.data(), 1, n, *dst) != n)
            ok = false;
        left -= n;
        if (n < want)
            break;
    }
    if (std::ferror(*src))
        ok = false;
    src.close();
    // Flushing brings out late write errors, such as a full disk, while the .tmp can still be
    // kept.
    if (std::fflush(*dst) != 0 || std::ferror(*dst))
        ok = false;
    dst.close();
    if (!ok) {
        // Keep the only full copy.
        VLOG(LS_ERR, "Failed to write: %s, the content is left only in: %s.", path.c_str(), tmp.c_str());
        return -2;
    }
    try {
        fs::remove(tmp);
    } catch (...) {
        return -3;
    }
    return 0;
}

std::string getLatestFile(const char* dir, const std::vector<std::string>& endings, const char* ext)
{
    LogBase& lg = *LogGlobal::get();
    try {
        if (!dir) {
            lg.print(LS_ERR, __func__, __FILE__, __LINE__, "Given path: \"%s\" does not exists.", "");
            return std::string();
        }
        if (checkDir(dir, lg, __func__, __LINE__) != 0)
            return std::string();
        std::vector<std::string> search;
        // A null or empty ext leaves the ending as it is; otherwise "_a" with "txt" becomes
        // "_a.txt".
        for (const std::string& e : endings)
            search.push_back(ext && *ext ? e + "." + ext : e);

        // std::clock counts processor time, so waiting for the disk is mostly absent from the
        // logged figure.
        const std::clock_t c0 = std::clock();
        std::vector<std::string> matches;
        matches.reserve(5000);
        int seen = 0;
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            ++seen;
            boost::system::error_code ec;
            if (!fs::is_regular_file(it->status(ec)) || ec)
                continue;
            const std::string p = it->path().string();
            for (const std::string& s : search) {
                if (stringEndsWith_ci(p, s)) {
                    matches.push_back(p);
                    // Stops at the first fitting ending, so a file that fits several is listed
                    // once.
                    break;
                }
            }
        }
        lg.print(LS_INFO, __func__, __FILE__, __LINE__,
                 "Filtered directory contents in: %.1f ms. fileCnt: %d, matches: %d.",
                 static_cast<double>(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC, seen,
                 static_cast<int>(matches.size()));
        if (matches.empty())
            return std::string();
        // back needs a non-empty list, hence the check above. The newest file stands last; one
        // with an unreadable time sorts as oldest.
        return withWriteTimes(matches).back().path;
    } catch (const std::exception& e) {
        lg.print(LS_ERR, __func__, __FILE__, __LINE__, "EXCEPTION: %s.", e.what());
    } catch (...) {
        lg.print(LS_ERR, __func__, __FILE__, __LINE__, "EXCEPTION..");
    }
    return std::string();
}

// ---------------------------------------------------------------------------------------------------------
// Whole-file writes

ReplacingFile::ReplacingFile(const std::string& target, Links links) : m_target(target), m_links(links)
{
    if (target.empty()) {
        m_error = ENOENT;
        return;
    }
    struct stat st {};
    const bool isLink = ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (isLink && links == Links::Follow) {
        // Resolving the link puts the temporary beside the real file, so the rename replaces that
        // file and the link survives. If realpath fails, as for a dangling link, m_target stays
        // the link itself.
        char* resolved = ::realpath(target.c_str(), nullptr);
        if (resolved) {
            m_target = resolved;
            std::free(resolved);
        }
    }
    if (!(isLink && links == Links::Replace) && ::stat(m_target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode)) {
        // Renaming over a device or pipe would replace the node itself.
        m_path = m_target;
        m_inPlace = true;
        return;
    }
    errno = 0;
    // The temporary lies in the target's own folder because rename cannot cross file systems. Its
    // descriptor is closed at once, and the caller opens path() itself.
    const int fd = createTempBeside(m_target, m_path);
    if (fd < 0) {
        m_error = errno ? errno : EIO;
        m_path.clear();
        return;
    }
    ::close(fd);
}

ReplacingFile::~ReplacingFile()
{
    // In place, m_path is the target itself and must not be unlinked.
    if (!m_done && !m_inPlace && !m_path.empty())
        ::unlink(m_path.c_str());
}

// Works once: a later call, or one after a failed constructor, returns the stored error, or EINVAL
// if there is none. The caller must have flushed its data to path() before.
int ReplacingFile::commit()
{
    if (m_done || m_path.empty())
        return m_error ? m_error : EINVAL;
    m_done = true;
    if (m_inPlace)
        return 0;
    struct stat st {};
    // With Links::Replace a link is looked at itself; as it is not a regular file, the access
    // check and the mode copy are skipped.
    const int found = m_links == Links::Replace ? ::lstat(m_target.c_str(), &st) : ::stat(m_target.c_str(), &st);
    if (found == 0 && S_ISREG(st.st_mode)) {
        // Writing the target itself would have been refused for a file the caller may not write; a
        // rename in a writable folder would replace it all the same. An owner who asked for owner
        // write could have made it writable.
        const bool ownerMayUnlock = (m_addedMode & S_IWUSR) && st.st_uid == ::geteuid();
        // AT_EACCESS checks the effective user, the one that writes are judged by, where the
        // default would be the real user. The temporary then takes the target's mode plus the
        // added bits: 0440 with 0200 added gives 0640.
        if (!ownerMayUnlock && ::faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0) {
            m_error = errno ? errno : EACCES;
            ::unlink(m_path.c_str());
            return m_error;
        }
        ::chmod(m_path.c_str(), (st.st_mode & 07777) | (m_addedMode & 07777));
    }
    // rename swaps the name in one step, so a reader opening the target finds either the old
    // content or the complete new one.
    if (std::rename(m_path.c_str(), m_target.c_str()) != 0) {
        m_error = errno ? errno : EIO;
        ::unlink(m_path.c_str());
        return m_error;
    }
    return 0;
}

int claimNewFile(const std::string& path)
{
    // O_CREAT with O_EXCL tests and creates in one step, so of several callers racing for a name
    // just one gets 0 and the others get EEXIST. The claimed file is left empty.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno ? errno : EIO;
    ::close(fd);
    return 0;
}

int writeWholeFile(const std::string& path, const std::string& bytes)
{
    ReplacingFile out(path);
    if (out.path().empty())
        return out.error() ? out.error() : EINVAL;
    File f;
    // On this and the next early return, f closes before out is destroyed, and out then removes
    // the temporary.
    if (const int err = f.open(out.path(), "wb"))
        return err;
    // The flush is part of the check because fwrite may only have filled the buffer; a write error
    // must be known before commit replaces the target.
    if (std::fwrite(bytes.data(), 1, bytes.size(), *f) != bytes.size() || std::fflush(*f) != 0)
        return errno ? errno : EIO;
    f.close();
    return out.commit();
}

} // namespace vexil::utils
