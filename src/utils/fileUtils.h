#pragma once
// Files and directories: existence tests, path splitting, the writable-directory probe, clean-up of
// temporary files, the newest-file search, tail clipping, and the data-file scrambler.
#include <cstdio>
#include <iosfwd>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace vexil {
class LogBase;
}

namespace vexil::sys {
class MemoryFile;
}

namespace vexil::utils {

// Every file the library reads is opened this way: without blocking (a named pipe without a writer would
// hold the caller, and with it the module mutex, for ever), and only when it is a regular file (a pipe,
// a device or a folder is refused). mode is a reading mode ("r", "rb", "r+", "rb+"). Null when the file
// cannot be opened or is no regular file (errno ENXIO, EISDIR or EINVAL then); notRegular, when given,
// tells the second case.
std::FILE* openRegularFile(const char* path, const char* mode = "rb", bool* notRegular = nullptr);
// The same for a descriptor: open(2) flags (O_RDONLY or O_RDWR); -1 on failure.
int openRegularFd(const char* path, int flags, bool* notRegular = nullptr);
// Every reader reads the descriptor that was checked and never opens the path again: whatever is put in
// the file's place after the check (a named pipe renamed over it) is not seen.
// A reading stream on a regular file opened as openRegularFile opens it; failbit set when it could not be.
class RegularFileStream : public std::istream {
public:
    explicit RegularFileStream(const std::string& path, bool* notRegular = nullptr);
    ~RegularFileStream() override;
    RegularFileStream(const RegularFileStream&) = delete;
    RegularFileStream& operator=(const RegularFileStream&) = delete;

private:
    std::unique_ptr<std::streambuf> m_buf;
};
// For readers that take only a file name (iniparser, FANN): the whole regular file, read through the
// checked descriptor into an anonymous memory file whose path() the reader opens instead. Null when the
// file cannot be opened, is no regular file or cannot be read.
std::unique_ptr<sys::MemoryFile> copyRegularFile(const std::string& path, bool* notRegular = nullptr);

// Owns at most one C file handle and closes it when it goes. A reading mode opens through
// openRegularFile.
class File {
public:
    File() : m_file(nullptr) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    virtual ~File();

    virtual FILE* operator*() const { return m_file; }
    virtual FILE* getFile() const { return m_file; }
    // Closes any open handle first; 0, or the errno of the failure (the handle stays null).
    virtual int open(const char* path, const char* mode);
    virtual int open(const std::string& path, const char* mode);
    virtual void close();

private:
    FILE* m_file;
};

// Added to every byte of a scrambled data file; readers pass its negation. An obfuscation step that keeps
// the files from being read as plain text, not a protection of their content.
constexpr char SCRAMBLE_STEP = 1;

bool isThereFile(const std::string& path);
bool isThereDir(const std::string& path);
// Probes the directory with a file write; creates the directory itself (not its parents) when the probe
// fails, under the process's own umask.
bool ensureWritableDirExists(const std::string& dir);
// Splits at the last '/' or '\\'; separators in front of it are dropped from dir unless only separators
// remain.
void parseDirAndFilename(const std::string& path, std::string& dir, std::string& file);
// Text before the last '.'; ".", ".." and names without '.' unchanged.
std::string filenameStem(const std::string& name);
// True when the first separator is neither the first nor the last character.
bool isDirAndPath(const std::string& path);

// Writes all of in, each byte plus SCRAMBLE_STEP, to path through a temporary file and a rename, so a
// failed save leaves any old file whole. Throws VhException on failure.
void saveCryptedFile(std::istream& in, const std::string& path);
// Writes each byte of the file plus shift to out; 0, or -1 when the file cannot be opened or read.
int loadCryptedFile(const std::string& path, std::ostream& out, char shift);

// Keeps the `keep` newest regular files of dir whose path ends with prefix + ending, for each ending;
// 0 when done, -1 on an error. Logs to log, or to the process log when null.
int cleanUpTempFiles(const char* prefix, std::vector<std::string>& endings, const char* dir, int keep,
                     LogBase* log);
// Appends the full paths of the files of dir with extension ext (case-insensitive, without '.'); an empty
// ext takes the entries without extension. 0; -11 missing dir, -12 not a directory, -1/-2 exceptions.
int getFilesInDir(const std::string& dir, const std::string& ext, std::vector<std::string>& out);
// Cuts a file longer than maxSize to its last keepBytes bytes. 0 done, 1 cannot open, 2 nothing to do,
// -1/-2 the content is left only in "<path>.tmp", -3 the temporary could not be deleted. A failing rename
// throws the file system's exception.
int clipFile(const std::string& path, unsigned long maxSize, unsigned long keepBytes);
// Newest regular file of dir whose path ends (case-insensitive) with one of the endings, each followed by
// "." + ext when ext is given; "" when none.
std::string getLatestFile(const char* dir, const std::vector<std::string>& endings, const char* ext);

// A whole file written under a temporary name in its target's folder and renamed over the target only by
// commit(): a failed or abandoned write leaves no fragment behind, and an old file of that name stays as it
// was. By default a link is followed, so the file it points to is replaced, not the link; a target that
// exists but is not a regular file (a device, a pipe) is written in place. A target the caller could not
// open for writing (write-protected, on a read-only mount) is not replaced: commit() fails with that
// error, unless the caller owns it and added owner write (addPermissions).
class ReplacingFile {
public:
    // Replace: a link at the target is itself replaced by the new file and never written through, for
    // files of fixed names in shared folders.
    enum class Links { Follow, Replace };

    explicit ReplacingFile(const std::string& target, Links links = Links::Follow);
    // Removes the temporary unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Where the writer puts the content; empty when no temporary could be made (see error()).
    const std::string& path() const { return m_path; }
    // 0, or the errno of the failure so far.
    int error() const { return m_error; }
    // Permission bits the new file gets on top of an old file's (e.g. owner write).
    void addPermissions(unsigned bits) { m_addedMode = bits; }
    // Puts the written file in place, with the permissions an old file had; 0 or the errno.
    int commit();

private:
    std::string m_target;
    std::string m_path;
    int m_error = 0;
    Links m_links = Links::Follow;
    bool m_inPlace = false;
    bool m_done = false;
    unsigned m_addedMode = 0;
};

// bytes as the whole content of path, through a ReplacingFile; 0 or the errno of the failure.
int writeWholeFile(const std::string& path, const std::string& bytes);

// Creates an empty file at path only when nothing is there (a link there counts, followed or not), so
// that of writers choosing the same free name exactly one gets it; 0, EEXIST when the name is taken,
// or the errno of another failure. A ReplacingFile later puts the content in place.
int claimNewFile(const std::string& path);

} // namespace vexil::utils
