/*
 * Exercises the file helpers on real files in a temporary folder: path splitting, replacing a file
 * in one step, opening regular files, scrambled storage, clean-up by age, directory listing and
 * clipping. Most tests prepare files, call one helper, then check its return code, the content and
 * what else lies in the folder, which shows leftover temporaries. Readers that might block on a
 * named pipe run on their own thread, so the test can notice the wait and release them. Permission
 * checks run as an ordinary user.
 */
#include "utils/fileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/logBase.h"
#include "platform/sys/sys.h"
#include "support/PipeWait.h"
#include "support/OrdinaryUser.h"
#include "support/TempDir.h"
#include "utils/fileUtilsTestSeam.h"

using namespace vexil::utils;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

// A file with a last write time `age` seconds in the past.
void writeAged(const std::string& path, int age)
{
    // The file has to exist before its time can be set, and writing it afterwards would make it
    // new again.
    writeFile(path, "x");
    boost::filesystem::last_write_time(path, std::time(nullptr) - age);
}

} // namespace

// The tests rely on dir() for the folder and file(name) for a path inside it, and count the
// folder's entries, so nothing else may be put there.
class FileUtilsTest : public vexil::test::TempDirTest {};

TEST(FileUtilsPaths, ParseDirAndFilename)
{
    // The split is at the last separator, slash or backslash, and a run of separators before the
    // name is dropped: "/a//b" gives "/a" and "b". When the path has nothing but separators before
    // the name they are kept, so "/b" gives "/" and "//b" gives "//".
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
    } cases[] = {
        {"name", "", "name"},  {"/a//b", "/a", "b"}, {"/b", "/", "b"},        {"a/", "a", ""},
        {"//b", "//", "b"},    {"a\\b", "a", "b"},   {"x/y\\/z", "x/y", "z"}, {"", "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start filled, so a result that should be empty proves that the old value
        // was overwritten.
        std::string dir = "old", file = "old";
        parseDirAndFilename(c.path, dir, file);
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(file, c.file) << c.path;
    }
}

TEST(FileUtilsPaths, StemAndDirAndPath)
{
    // The cut is at the last dot, so "a.b.c" gives "a.b" and ".cfg" gives nothing. The folder
    // names "." and ".." are kept whole.
    const std::pair<const char*, const char*> stems[] = {
        {"a.b.c", "a.b"}, {"..", ".."}, {".", "."}, {".cfg", ""}, {"plain", "plain"}};
    for (const auto& s : stems)
        EXPECT_EQ(filenameStem(s.first), s.second) << s.first;

    // A separator counts when it stands between two names. One at the start or at the end alone
    // does not, but "a\\b/" passes through its inner backslash.
    const std::pair<const char*, bool> dp[] = {
        {"a/b", true}, {"/a/b", false}, {"a/", false}, {"ab", false}, {"a\\b/", true}};
    for (const auto& d : dp)
        EXPECT_EQ(isDirAndPath(d.first), d.second) << d.first;
}

TEST_F(FileUtilsTest, ReplacingFileTakesThePlaceOfTheOldOnlyOnCommit)
{
    namespace fs = std::filesystem;
    // Directory order is unspecified, so the names are sorted before they are compared. A
    // temporary left behind would appear as an extra name.
    const auto entries = [this] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    writeFile(file("a.img"), "old");
    ::chmod(file("a.img").c_str(), 0640);
    {
        // This object goes out of scope without a commit, so the half-written text must vanish and
        // the old file stay.
        ReplacingFile out(file("a.img"));
        ASSERT_FALSE(out.path().empty());
        EXPECT_NE(out.path(), file("a.img"));
        // The temporary lies in the target's own folder because a rename works within one file
        // system.
        EXPECT_EQ(fs::path(out.path()).parent_path(), dir());
        writeFile(out.path(), "half");
    }
    EXPECT_EQ(readFile(file("a.img")), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"a.img"});

    {
        ReplacingFile out(file("a.img"));
        writeFile(out.path(), "new");
        EXPECT_EQ(out.commit(), 0);
    }
    EXPECT_EQ(readFile(file("a.img")), "new");
    // The new file takes over the 0640 of the file it replaced, not the default permissions of a
    // fresh one.
    EXPECT_EQ(fs::status(file("a.img")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A link is followed: the file behind it is replaced, the link stays.
    fs::create_symlink(file("a.img"), file("link.img"));
    {
        ReplacingFile out(file("link.img"));
        writeFile(out.path(), "via link");
        EXPECT_EQ(out.commit(), 0);
    }
    EXPECT_TRUE(fs::is_symlink(file("link.img")));
    EXPECT_EQ(readFile(file("a.img")), "via link");
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.img", "link.img"}));

    // Links::Replace puts the new file where the link was and leaves the file behind it alone.
    {
        ReplacingFile out(file("link.img"), ReplacingFile::Links::Replace);
        writeFile(out.path(), "own");
        EXPECT_EQ(out.commit(), 0);
    }
    EXPECT_FALSE(fs::is_symlink(file("link.img")));
    EXPECT_EQ(readFile(file("link.img")), "own");
    EXPECT_EQ(readFile(file("a.img")), "via link");

    // A failed construction does not throw: an empty path() signals it and error() holds the errno
    // value. Callers have to look before writing.
    ReplacingFile none("");
    EXPECT_TRUE(none.path().empty());
    EXPECT_EQ(none.error(), ENOENT);
    ReplacingFile missing(file("nodir/b.img"));
    EXPECT_TRUE(missing.path().empty());
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST_F(FileUtilsTest, WholeFileWritesReplaceOrLeaveTheOldAlone)
{
    writeFile(file("t.xls"), "old");
    // The length is given explicitly because the text contains a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(writeWholeFile(file("t.xls"), std::string("a\0b", 3)), 0);
    EXPECT_EQ(readFile(file("t.xls")), std::string("a\0b", 3));
    EXPECT_EQ(writeWholeFile(file("nodir/t.xls"), "x"), ENOENT);
    // A folder in the target's place is not replaced.
    std::filesystem::create_directory(file("d"));
    EXPECT_NE(writeWholeFile(file("d"), "x"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(file("d")));
    // The two entries are t.xls and the folder d, so the refused writes left no temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 2);
}

// An ordinary user's write-protected file in his own writable folder stays as it is: the rename would
// replace it where writing it is refused. Each failed step gives its number.
TEST_F(FileUtilsTest, WriteProtectedTargetIsNotReplaced)
{
    writeFile(file("ro.img"), "old");
    writeFile(file("rw.img"), "old");
    writeFile(file("own.cal"), "old");
    // rw.img keeps its write permission and serves as the counter-example: the same call has to
    // succeed there.
    for (const char* f : {"ro.img", "own.cal"})
        ::chmod(file(f).c_str(), 0444);
    const auto onlyTheThree = [this] { return std::distance(std::filesystem::directory_iterator(dir()), {}) == 3; };
    std::string why;
    // Root passes permission checks regardless of the mode bits, so the refusals can be seen only
    // as an ordinary user. The result is the number of the first failed step, or 0.
    const int rc = vexil::test::runAsOrdinaryUser(
        [&] {
            if (writeWholeFile(file("ro.img"), "new") != EACCES || readFile(file("ro.img")) != "old")
                return 1;
            {
                // The inner block ends before the entries are counted, so the temporary of the
                // refused commit has to be gone by then.
                ReplacingFile out(file("ro.img"));
                writeFile(out.path(), "new");
                if (out.commit() != EACCES || readFile(file("ro.img")) != "old")
                    return 2;
            }
            if (!onlyTheThree())
                return 3;
            if (writeWholeFile(file("rw.img"), "new") != 0 || readFile(file("rw.img")) != "new")
                return 4;
            // The owner asking for owner write may replace it, as making it writable first would.
            ReplacingFile out(file("own.cal"));
            writeFile(out.path(), "new");
            // The added bit is combined with the old mode: 0444 with owner write gives 0644, which
            // is checked below. It also lifts the refusal that ro.img met.
            out.addPermissions(S_IWUSR);
            struct stat st {};
            if (out.commit() != 0 || readFile(file("own.cal")) != "new" || ::stat(file("own.cal").c_str(), &st) != 0 ||
                (st.st_mode & 0777) != 0644)
                return 5;
            // The committed temporary has become own.cal, so the count is still three although the
            // object is alive.
            return onlyTheThree() ? 0 : 6;
        },
        dir(), why);
    // Here -1 means that the steps could not be run as another user, which is a reason to skip and
    // not a failure.
    if (rc == -1)
        GTEST_SKIP() << why;
    EXPECT_EQ(rc, 0) << why;
}

TEST_F(FileUtilsTest, ExistenceTestsAndFileHandle)
{
    writeFile(file("f.txt"), "x");
    EXPECT_TRUE(isThereFile(file("f.txt")));
    EXPECT_FALSE(isThereFile(file("none.txt")));
    EXPECT_TRUE(isThereDir(dir().string()));
    EXPECT_FALSE(isThereDir(file("f.txt")));
    EXPECT_FALSE(isThereDir(file("none")));

    File f;
    // open() returns the errno value and leaves the handle empty, so the same object can be used
    // for the next attempt.
    EXPECT_EQ(f.open(file("none/x.txt"), "r"), ENOENT);
    EXPECT_EQ(f.getFile(), nullptr);
    EXPECT_EQ(f.open(file("f.txt"), "r"), 0);
    EXPECT_NE(*f, nullptr);
    f.close();
    EXPECT_EQ(f.getFile(), nullptr);
}

// Every reader opens the same way: a named pipe without a writer (or a folder) is refused at once,
// a regular file opens.
TEST_F(FileUtilsTest, OnlyRegularFilesAreOpenedForReading)
{
    writeFile(file("plain.txt"), "abc");
    ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(file("dir"));
    // A missing file is refused too, but it must not be reported as "not regular". That keeps the
    // two reasons for a null result apart.
    const struct {
        const char* name;
        bool opens;
        bool notRegular;
    } cases[] = {
        {"plain.txt", true, false},
        {"missing", false, false},
        {"pipe", false, true},
        {"dir", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.name);
        // Each check runs on its own thread: a reader that waited for the pipe's writer is reported, then let go.
        auto checks = std::async(std::launch::async, [&] {
            // The flag starts at the opposite of the expected value, so a reader that forgets to
            // set it fails the check.
            bool notRegular = !c.notRegular;
            std::FILE* f = openRegularFile(path.c_str(), "rb", &notRegular);
            EXPECT_EQ(f != nullptr, c.opens);
            EXPECT_EQ(notRegular, c.notRegular);
            if (f)
                std::fclose(f);
            File handle;
            EXPECT_EQ(handle.open(path, "r+b") == 0, c.opens);
            notRegular = !c.notRegular;
            RegularFileStream in(path, &notRegular);
            EXPECT_EQ(static_cast<bool>(in), c.opens);
            EXPECT_EQ(notRegular, c.notRegular);
            EXPECT_EQ(copyRegularFile(path) != nullptr, c.opens);
            std::ostringstream out;
            // With a shift of 0 the bytes are passed on unchanged; what matters here is the return
            // code, 0 or -1.
            EXPECT_EQ(loadCryptedFile(path, out, 0), c.opens ? 0 : -1);
        });
        if (checks.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "a reader waits for the pipe's writer";
            // Several readers in the thread may block one after another, so the release is
            // repeated, up to 8 rounds.
            for (int i = 0; i < 8 && checks.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
                 ++i) {
                // Opening the write end lets a waiting reader go on. Without O_NONBLOCK this open
                // would itself wait when no reader is there; with it, the open fails at once.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        // Waits for the thread to end and passes on an exception thrown in it. The lambda refers
        // to locals of this round, so it must not outlive them.
        checks.get();
    }
    // Writing modes are not this opener's.
    EXPECT_EQ(openRegularFile(file("plain.txt").c_str(), "wb"), nullptr);
    // Mode "wb" empties a file as it opens it, so the intact content shows that the refusal came
    // before any open.
    EXPECT_EQ(readFile(file("plain.txt")), "abc");
}

// A named pipe renamed over the file between its check and its read: every reader reads the file that was
// checked, at once, and none waits for the pipe's writer.
TEST_F(FileUtilsTest, AFileReplacedByAPipeAfterItsCheckIsReadAsChecked)
{
    const std::string path = file("config.txt");
    const std::string pipe = file("pipe");
    // Three ways of reading are brought to one form, returning the text they got, so that the same
    // swap can be played against each.
    const struct {
        const char* name;
        std::function<std::string()> read;
    } readers[] = {
        {"stream",
         [&] {
             RegularFileStream in(path);
             std::ostringstream text;
             text << in.rdbuf();
             return text.str();
         }},
        {"copy for a reader that takes a name",
         [&] {
             // The copy is read while the pointer still holds it, through the path it offers.
             const std::unique_ptr<vexil::sys::MemoryFile> copy = copyRegularFile(path);
             return copy ? readFile(copy->path()) : std::string("no copy");
         }},
        {"crypted file",
         [&] {
             std::ostringstream text;
             loadCryptedFile(path, text, 0);
             return text.str();
         }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        writeFile(path, "checked");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        // The hook runs between a reader's check and its read. It swaps the files once, and only
        // when the checked path is the one under test.
        bool swapped = false;
        seam::setAfterRegularCheck([&](const char* checked) {
            if (!swapped && path == checked)
                swapped = ::rename(pipe.c_str(), path.c_str()) == 0;
        });
        auto read = std::async(std::launch::async, r.read);
        vexil::test::awaitWithoutAPipeWriter(read, path,
                                             "the reader opened the path again and waits for the pipe's writer");
        // A rename changes what the name refers to, not what an open descriptor refers to. The old
        // text can therefore come only from the file that was opened for the check.
        EXPECT_EQ(read.get(), "checked");
        // The hook captures locals of this round by reference and must be removed before they go
        // away.
        seam::setAfterRegularCheck(nullptr);
        // Without this check the test would also pass if the hook had never run and no swap had
        // taken place.
        EXPECT_TRUE(swapped);
        // The path now names the pipe. If it stayed, writing the file in the next round would open
        // the pipe and wait for a reader.
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

TEST_F(FileUtilsTest, EnsureWritableDirExists)
{
    EXPECT_TRUE(ensureWritableDirExists(dir().string()));
    EXPECT_FALSE(isThereFile(file("VhTest.txt"))); // probe removed

    // umask() can be read only by setting it, so a value is put in and the old one restored at
    // once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_TRUE(ensureWritableDirExists(file("made")));
    struct stat st;
    ASSERT_EQ(::stat(file("made").c_str(), &st), 0);
    // Created under the process's own umask, never world-writable unless the umask allows it.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
    EXPECT_FALSE(isThereFile(file("made/VhTest.txt")));

    // One missing level is created, not a chain: the parent has to exist, and a failed attempt
    // must not leave it behind.
    EXPECT_FALSE(ensureWritableDirExists(file("missing/child")));
    EXPECT_FALSE(isThereDir(file("missing")));
}

TEST_F(FileUtilsTest, ScrambledRoundTripOfAllByteValues)
{
    // Several blocks long, every byte value present.
    std::string data;
    // Since 7 is odd, i * 7 runs through all 256 byte values in 256 steps, and i / 256 shifts the
    // pattern from one row to the next, so swapped blocks would show. The extra 17 bytes make the
    // last block a partial one.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
        data.push_back(static_cast<char>(i * 7 + i / 256));
    std::istringstream in(data);
    in.get(); // the save rewinds whatever was read before
    saveCryptedFile(in, file("d.dat"));

    const std::string raw = readFile(file("d.dat"));
    ASSERT_EQ(raw.size(), data.size());
    // Scrambling adds the step to a byte and wraps at 256, which keeps the size. The indexes take
    // samples from both ends.
    for (size_t i : {size_t(0), size_t(1), size_t(255), data.size() - 1})
        EXPECT_EQ(static_cast<unsigned char>(raw[i]), static_cast<unsigned char>(data[i] + SCRAMBLE_STEP));

    std::ostringstream out;
    // Loading adds the value it is given, so the negative step undoes the one added while saving.
    EXPECT_EQ(loadCryptedFile(file("d.dat"), out, static_cast<char>(-SCRAMBLE_STEP)), 0);
    // A plain comparison keeps megabytes of binary data out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(out.str() == data);

    std::ostringstream plain;
    EXPECT_EQ(loadCryptedFile(file("d.dat"), plain, 0), 0);
    EXPECT_TRUE(plain.str() == raw);

    // No temporary is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator()), 1);
}

// Loading writes as one plain write of the data would, whatever the string stream held before.
TEST_F(FileUtilsTest, ScrambledLoadKeepsTheStreamsContentAndPosition)
{
    const std::string data = "scrambled data of the file";
    std::istringstream in(data);
    saveCryptedFile(in, file("d.dat"));
    const std::string tail(40, 't');
    // The second stream is the reference: it starts out equal to the first and gets the same bytes
    // through an ordinary write. Content and write position must then agree.
    auto check = [&](std::ostream& loaded, std::ostream& written, auto str) {
        EXPECT_EQ(loadCryptedFile(file("d.dat"), loaded, static_cast<char>(-SCRAMBLE_STEP)), 0);
        written.write(data.data(), static_cast<std::streamsize>(data.size()));
        EXPECT_EQ(str(loaded), str(written));
        EXPECT_EQ(loaded.tellp(), written.tellp());
    };
    // std::ostream has no str(), so the stream is cast back to the type that the caller passed.
    auto ostr = [](std::ostream& s) { return static_cast<std::ostringstream&>(s).str(); };
    auto iostr = [](std::ostream& s) { return static_cast<std::stringstream&>(s).str(); };
    {
        // With ios::ate writing starts behind "head", so the loaded text is appended.
        std::ostringstream a("head", std::ios::ate), b("head", std::ios::ate);
        check(a, b, ostr);
    }
    {
        // The data has 26 bytes and the tail 40, so the last 14 characters remain.
        std::ostringstream a(tail), b(tail); // written over from the start, the rest kept
        check(a, b, ostr);
    }
    {
        std::ostringstream a(std::ios::ate), b(std::ios::ate);
        check(a, b, ostr);
    }
    {
        // A stream that can also be read must still deliver the loaded text from its start.
        std::stringstream a, b;
        check(a, b, iostr);
        std::string word;
        a >> word;
        EXPECT_EQ(word, "scrambled");
    }
}

TEST_F(FileUtilsTest, ScrambledFileFailures)
{
    std::ostringstream out;
    EXPECT_EQ(loadCryptedFile(file("missing.dat"), out, 0), -1);
    EXPECT_EQ(loadCryptedFile(dir().string(), out, 0), -1); // opens, cannot be read

    std::istringstream in("abc");
    // The message is checked as well as the type, so the exception is caught by hand.
    try {
        saveCryptedFile(in, file("no/such/dir/d.dat"));
        FAIL() << "no exception";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open for writing: " + file("no/such/dir/d.dat") + "."),
                  std::string::npos);
    }
    // Saving onto a directory fails and leaves nothing behind.
    std::filesystem::create_directory(file("sub"));
    EXPECT_THROW(saveCryptedFile(in, file("sub")), vexil::VhException);
    EXPECT_TRUE(isThereDir(file("sub")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator()), 1);
}

TEST_F(FileUtilsTest, CleanUpKeepsNewestPerEnding)
{
    // A higher number means a newer file: img0 is 100 seconds old, img4 60. Keeping two therefore
    // leaves img3 and img4.
    for (int i = 0; i < 5; ++i)
        writeAged(file("img" + std::to_string(i) + "PAN_raw.tif"), 100 - i * 10);
    for (int i = 0; i < 3; ++i)
        writeAged(file("m" + std::to_string(i) + "PAN_meta.txt"), 100 - i * 10);
    // These two must not match, although they are the oldest: one lacks PAN before the ending, the
    // other has more text after it.
    writeAged(file("other_raw.tif"), 500);
    writeAged(file("xPAN_raw.tif.bak"), 500);
    std::filesystem::create_directory(file("dirPAN_raw.tif"));

    vexil::LogStrStream log;
    std::vector<std::string> endings = {"_raw.tif", "_meta.txt"};
    // The limit counts per ending: 5 - 2 raw files and 3 - 2 meta files make the 4 deletions
    // reported in the log.
    EXPECT_EQ(cleanUpTempFiles("PAN", endings, dir().c_str(), 2, &log), 0);
    for (const char* kept : {"img3PAN_raw.tif", "img4PAN_raw.tif", "m1PAN_meta.txt", "m2PAN_meta.txt",
                             "other_raw.tif", "xPAN_raw.tif.bak"})
        EXPECT_TRUE(isThereFile(file(kept))) << kept;
    for (const char* gone : {"img0PAN_raw.tif", "img1PAN_raw.tif", "img2PAN_raw.tif", "m0PAN_meta.txt"})
        EXPECT_FALSE(isThereFile(file(gone))) << gone;
    EXPECT_TRUE(isThereDir(file("dirPAN_raw.tif")));
    const std::string text = log.stream().str();
    // The 5 raw, 3 meta and 2 unrelated files are counted, the directory is not.
    EXPECT_NE(text.find("fileCnt: 10."), std::string::npos) << text;
    EXPECT_NE(text.find("Files deleted total: 4."), std::string::npos) << text;

    // keep 0 (and below) removes every match.
    vexil::LogStrStream log2;
    // A negative limit acts as 0. The first pass left two files for each ending, so 4 are deleted
    // again.
    EXPECT_EQ(cleanUpTempFiles("PAN", endings, dir().c_str(), -3, &log2), 0);
    EXPECT_FALSE(isThereFile(file("img4PAN_raw.tif")));
    EXPECT_NE(log2.stream().str().find("Files deleted total: 4."), std::string::npos);
}

TEST_F(FileUtilsTest, CleanUpAndLatestRejectBadDirs)
{
    writeFile(file("f.txt"), "x");
    std::vector<std::string> endings = {"_raw.tif"};
    // The texts begin with the closing quote because they are appended to the path in the expected
    // message.
    struct Case {
        std::string path;
        const char* text;
    } cases[] = {
        {file("missing"), "\" does not exists."},
        {file("f.txt"), "\" is not a directory."},
    };
    for (const Case& c : cases) {
        vexil::LogStrStream log;
        EXPECT_EQ(cleanUpTempFiles("P", endings, c.path.c_str(), 1, &log), -1);
        const std::string text = log.stream().str();
        EXPECT_NE(text.find("ERR  "), std::string::npos);
        EXPECT_NE(text.find("Given path: \"" + c.path + c.text), std::string::npos) << text;
        EXPECT_EQ(getLatestFile(c.path.c_str(), endings, "tif"), "");
    }
    EXPECT_EQ(getLatestFile(nullptr, endings, "tif"), "");
}

TEST_F(FileUtilsTest, LatestFileMatchesCaseInsensitively)
{
    writeAged(file("IMG_RAW.TIF"), 50);
    writeAged(file("new_raw.tif"), 10);
    writeAged(file("raw.tiff"), 1);
    writeAged(file("newest_other.tif"), 0);
    // Two newer files lose: raw.tiff has another extension and newest_other.tif lacks "raw". The
    // 10-second-old file wins over the 50-second-old one.
    EXPECT_EQ(getLatestFile(dir().c_str(), {"raw"}, "tif"), file("new_raw.tif"));
    std::filesystem::remove(file("new_raw.tif"));
    EXPECT_EQ(getLatestFile(dir().c_str(), {"raw"}, "tif"), file("IMG_RAW.TIF"));
    // One matching pattern is enough, and with an empty extension the pattern itself may contain
    // it.
    EXPECT_EQ(getLatestFile(dir().c_str(), {"raw.tiff", "nothing"}, ""), file("raw.tiff"));
    EXPECT_EQ(getLatestFile(dir().c_str(), {"zzz"}, "tif"), "");
}

TEST_F(FileUtilsTest, FilesOfOneExtension)
{
    writeFile(file("a.TIF"), "");
    writeFile(file("b.tif"), "");
    writeFile(file("c.txt"), "");
    writeFile(file("noext"), "");
    std::filesystem::create_directory(file("sub.tif"));
    std::filesystem::create_directory(file("subdir"));

    // The entry already present must survive, since results are appended to the vector.
    std::vector<std::string> out = {"kept"};
    EXPECT_EQ(getFilesInDir(dir().string(), "Tif", out), 0);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{file("a.TIF"), file("b.tif"), "kept"}));

    out.clear();
    // An empty extension selects names without one, and here the folder subdir is listed too. With
    // "Tif" above, the folder sub.tif was left out.
    EXPECT_EQ(getFilesInDir(dir().string(), "", out), 0);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{file("noext"), file("subdir")}));

    // The two failures have their own codes: -11 for a missing path, -12 for one that is not a
    // directory.
    EXPECT_EQ(getFilesInDir(file("missing"), "tif", out), -11);
    EXPECT_EQ(getFilesInDir(file("c.txt"), "tif", out), -12);
}

TEST_F(FileUtilsTest, ClipFileKeepsTail)
{
    const std::string content = "0123456789abcdefghij"; // 20 bytes
    // Clipping starts above maxSize, and keep is the size that remains: with 10 and 5 the 20 bytes
    // shrink to "fghij". Return code 2 means the file was small enough, 0 that it was clipped.
    struct Case {
        unsigned long maxSize;
        unsigned long keep;
        int rc;
        std::string after;
    } cases[] = {
        {20, 5, 2, content},          // exactly maxSize: nothing to do
        {30, 5, 2, content},
        {10, 5, 0, "fghij"},
        {10, 100, 0, content},        // keep more than the file: all of it
        {10, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // Written anew in each round because the previous one may have clipped it.
        writeFile(file("log.txt"), content);
        EXPECT_EQ(clipFile(file("log.txt"), c.maxSize, c.keep), c.rc) << c.maxSize << "/" << c.keep;
        EXPECT_EQ(readFile(file("log.txt")), c.after) << c.maxSize << "/" << c.keep;
        EXPECT_FALSE(isThereFile(file("log.txt.tmp")));
    }
    EXPECT_EQ(clipFile(file("missing.txt"), 1, 1), 1);
}

TEST_F(FileUtilsTest, ClipFileReplacesStaleTemporary)
{
    writeFile(file("log.txt"), "0123456789");
    writeFile(file("log.txt.tmp"), "stale");
    // The 10 bytes exceed 4, so the last 3 stay. Appending to the stale temporary would give
    // "stale789" instead.
    EXPECT_EQ(clipFile(file("log.txt"), 4, 3), 0);
    EXPECT_EQ(readFile(file("log.txt")), "789");
    EXPECT_FALSE(isThereFile(file("log.txt.tmp")));
}
