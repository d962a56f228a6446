/*
 * Wraps POSIX calls for folders, files and dates and passes text conversion on to the platform
 * layer. Failures come back as an empty string, false or an empty optional, not as exceptions of
 * its own. No state is kept here, but the working folder belongs to the whole process, so changing
 * it moves every relative path used afterwards.
 */
#include "scanner-app/fileTools.h"

#include "scanner-app/logFile.h"

#include "platform/foundation/system.h"
#include "platform/foundation/wideText.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ribbex {

std::string FileTools::currWorkFolder()
{
    // A path that does not fit in 4096 bytes with its terminating zero makes getcwd fail, which
    // gives "".
    std::string buf(4096, '\0');
    if (!::getcwd(buf.data(), buf.size()))
        return {};
    // Cuts the buffer at the terminator; otherwise the text would keep all 4096 characters.
    buf.resize(buf.find('\0'));
    return buf;
}

bool FileTools::changeCurWorkFolder(const std::string& path)
{
    if (!path.empty() && ::chdir(path.c_str()) == 0)
        return true;
    LogFile::print("Could not change working folder to ");
    LogFile::print(path);
    return false;
}

bool FileTools::createFolder(const std::string& path, bool intermediates, unsigned mode)
{
    if (path.empty())
        return false;
    const mode_t m = mode ? static_cast<mode_t>(mode) : 0777;
    if (intermediates) {
        // Starts at 1 to skip a leading slash. "/a/b/c" makes "/a" and "/a/b" here and leaves
        // "/a/b/c" to the last mkdir.
        for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
            const std::string part = path.substr(0, pos);
            // A parent that already exists is fine; any other error ends the work, and folders
            // made so far stay.
            if (::mkdir(part.c_str(), m) != 0 && errno != EEXIST)
                return false;
        }
        struct stat st {};
        // With intermediates an existing folder counts as success and an existing plain file as
        // failure. This also covers "a/b/", where the loop has already made the last folder.
        // Without intermediates an existing folder gives false.
        if (::stat(path.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode);
    }
    return ::mkdir(path.c_str(), m) == 0;
}

bool FileTools::deleteFile(const char* path)
{
    if (!path) {
        plat::sysLog("deleteFile: filePath == nil");
        return false;
    }
    if (!*path) {
        plat::sysLog("deleteFile: filePath empty!");
        return false;
    }
    return ::unlink(path) == 0;
}

std::optional<std::vector<std::string>> FileTools::folderContents(const std::string& path)
{
    // Nothing means the folder could not be opened; an empty folder gives an empty list. Names
    // come in the directory's own order, unsorted.
    DIR* d = ::opendir(path.c_str());
    if (!d)
        return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

std::string FileTools::dayText(int64_t secondsSince1970)
{
    // The calendar year: a week-based year would date the last days of December a year
    // ahead and put them after January's files.
    const std::time_t t = static_cast<std::time_t>(secondsSince1970);
    // localtime_r fills this local struct, so no static buffer is shared between threads.
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16] = {};
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

std::string FileTools::getFileCreatDate(const std::string& path)
{
    // A negative time is taken as failure, so it never reaches dayText.
    const int64_t t = plat::fileBirthTime(path);
    return t < 0 ? std::string() : dayText(t);
}

std::string StringUtils::stringFromWchar(const wchar_t* text)
{
    return plat::utf8FromWide(text);
}

std::wstring StringUtils::wcharFromString(const std::string& text)
{
    return plat::wideFromUtf8(text);
}

} // namespace ribbex
