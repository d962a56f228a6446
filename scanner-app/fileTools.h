#pragma once
// Folder and file operations of the application.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ribbex {

class FileTools {
public:
    // The process's current directory ("" when it cannot be read).
    static std::string currWorkFolder();
    // Makes path the current directory; on failure logs "Could not change working folder to "
    // and the path, as two lines, and answers false.
    static bool changeCurWorkFolder(const std::string& path);
    // Creates the folder (and missing parents with intermediates); mode 0 means 0777 & umask.
    static bool createFolder(const std::string& path, bool intermediates, unsigned mode = 0);
    // Removes the file. A null or empty path is refused without touching the file system.
    static bool deleteFile(const char* path);
    static bool deleteFile(const std::string& path) { return deleteFile(path.c_str()); }
    // Names in the folder (not recursive, without "." and ".."), or nothing.
    static std::optional<std::vector<std::string>> folderContents(const std::string& path);
    // The file's creation day as "YYYYMMdd" ("" when the file cannot be read).
    static std::string getFileCreatDate(const std::string& path);
    // The local day of a time as "YYYYMMdd".
    static std::string dayText(int64_t secondsSince1970);
};

class StringUtils {
public:
    // UTF-8 text of a wide string (32-bit code units up to the terminating zero); "" for null.
    static std::string stringFromWchar(const wchar_t* text);
    // The wide string of a UTF-8 text (invalid bytes become U+FFFD).
    static std::wstring wcharFromString(const std::string& text);
};

} // namespace ribbex
