/*
 * Exercises the process-wide configuration behind VexilIni's static calls. Most tests write a
 * small ini text through loadVexilIni, which loads it and returns its path, and then compare typed
 * reads with the stored value or with the default that the caller or item supplies. Later tests
 * cover the life of that shared state: refresh, destroy, concurrent reads and a temporary
 * override. Since the state is static, each load replaces what the previous table row left.
 */
#include "core/vexiliniClass.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "core/VhException.h"
#include "core/env.h"
#include "core/envTestSeam.h"
#include "support/LogCapture.h"

namespace vexil {
namespace {

class VexilIniTest : public test::EnvTempDirTest {};

TEST_F(VexilIniTest, NothingLoadedGivesDefaults)
{
    EXPECT_EQ(VexilIni::getPathVexilIni(), "");
    EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), 2000);
    EXPECT_TRUE(VexilIni::getItem(ini::log::USE_PAN));
    EXPECT_DOUBLE_EQ(VexilIni::getFloat("A", "b", 1.5), 1.5);
    EXPECT_STREQ(VexilIni::getStr("A", "b", "dflt"), "dflt");
    EXPECT_EQ(VexilIni::getDirImages(), Env::getDirDefaultImages());
    EXPECT_EQ(VexilIni::getDirSamples(), Env::getDirDefaultSamples());
    EXPECT_EQ(VexilIni::getPathVexilLog(), logsDir() + "Vexil.log");

    // A missing file loads nothing.
    VexilIni::load(file("missing.ini").c_str());
    // The path is remembered even though nothing could be read from it.
    EXPECT_EQ(VexilIni::getPathVexilIni(), file("missing.ini"));
    EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), 2000);
}

TEST_F(VexilIniTest, IntegerReadsAreDecimal)
{
    // A key that is present but has no leading digits reads as 0; the default 2000 appears only
    // when the key is absent. Reading stops at the first character that is no decimal digit, so
    // 0x10 gives 0 and 010 gives 10. Too large a number is clamped to INT_MAX.
    struct Case {
        const char* line;
        int expected;
    } cases[] = {
        {"MaxSizeKB = 12kB", 12}, {"MaxSizeKB = abc", 0}, {"MaxSizeKB =", 0},      {"OtherKey = 5", 2000},
        {"MaxSizeKB = 010", 10},  {"MaxSizeKB = 0x10", 0}, {"MaxSizeKB = -7", -7}, {"maxsizekb = 3", 3},
        {"MaxSizeKB = 99999999999", INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        loadVexilIni(std::string("[LOGFILE]\n") + c.line + "\n");
        EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), c.expected);
    }
}

TEST_F(VexilIniTest, BooleanReads)
{
    // 28 characters are still read, 29 are too long and give the default. Otherwise the leading
    // integer decides: above 0 is true, 0 or less is false. Text without a number, such as the
    // word true, and a number out of range give the default too.
    const std::string v28 = "1" + std::string(27, 'x');
    const std::string v29 = "1" + std::string(28, 'x');
    struct Case {
        std::string value;
        bool def;
        bool expected;
    } cases[] = {
        {"2", false, true},       {"0", true, false},   {"-1", true, false},  {"1.5", false, true},
        {"0x10", true, false},    {"true", false, false}, {"yes", true, true}, {"", true, true},
        {"99999999999", false, false}, {"99999999999", true, true},          {v28, false, true},
        {v29, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        loadVexilIni("[LOGFILE]\nLogUsePan = " + c.value + "\n");
        EXPECT_EQ(VexilIni::getBool("LOGFILE", "LogUsePan", c.def), c.expected);
    }
    loadVexilIni("[LOGFILE]\nLogUsePan = true\n");
    EXPECT_TRUE(VexilIni::getItem(ini::log::USE_PAN)); // its default
}

TEST_F(VexilIniTest, FloatReads)
{
    // 3 + 96 makes 99 characters, the longest value still read; one more gives the default. The
    // default 7.0 equals no readable value in the table, so a fallback cannot pass for a read.
    const std::string v99 = "0.5" + std::string(96, '0');
    const std::string v100 = v99 + "0";
    struct Case {
        std::string value;
        double expected;
    } cases[] = {
        {"0.25mm", 0.25}, {"-3e2", -300.0}, {"1e999", 7.0}, {"x", 7.0}, {"", 7.0}, {v99, 0.5}, {v100, 7.0},
        {"nan", 7.0},     {"-NaN(1)", 7.0}, {"inf", 7.0},   {"-Infinity", 7.0},
    };
    const ini::IniItemSec<double> item{"S", "F", 7.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        loadVexilIni("[S]\nF = " + c.value + "\n");
        EXPECT_DOUBLE_EQ(VexilIni::getItem(item), c.expected);
    }
}

TEST_F(VexilIniTest, TextReads)
{
    loadVexilIni("[S]\nNine = 123456789\nTen = 1234567890\nEmpty =\n");
    // The size includes the terminating null: nine characters fit into 10, ten do not, and the
    // default is returned instead of a shortened text.
    EXPECT_EQ(VexilIni::getStr("S", "Nine", "d", 10), "123456789");
    EXPECT_EQ(VexilIni::getStr("S", "Ten", "d", 10), "d");
    EXPECT_EQ(VexilIni::getStr("s", "NINE", "d", 0), "d");
    // A key with an empty value counts as present for text, so the default is not used; the
    // boolean read of the same key further down does fall back.
    EXPECT_EQ(VexilIni::getStr("S", "Empty", "d", 10), "");
    EXPECT_STREQ(VexilIni::getStr("S", "Absent", "d"), "d");
    EXPECT_STREQ(VexilIni::getStr("S", "Nine", nullptr), "123456789");
    EXPECT_STREQ(VexilIni::getStr("S", "Absent", nullptr), "");

    char buf[11];
    std::memset(buf, '#', sizeof buf);
    // The buffer form returns the length of the copied text, 10 for Ten and 4 for the default, or
    // -2 when the buffer is too small or null.
    EXPECT_EQ(VexilIni::getStr("S", "Ten", "d", buf, 10), -2);
    EXPECT_EQ(buf[0], '#'); // untouched
    EXPECT_EQ(VexilIni::getStr("S", "Ten", "d", buf, 11), 10);
    EXPECT_STREQ(buf, "1234567890");
    EXPECT_EQ(VexilIni::getStr("S", "Absent", "dflt", buf, 11), 4);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(VexilIni::getStr("S", "Absent", "dflt", nullptr, 11), -2);

    const ini::IniItem<char*> item{"nine", "d"};
    EXPECT_EQ(VexilIni::getItem("S", item, 260), "123456789");
    const ini::IniItem<int> num{"Nine", 0};
    EXPECT_EQ(VexilIni::getItem("S", num), 123456789);
    const ini::IniItem<bool> flag{"Empty", true};
    EXPECT_TRUE(VexilIni::getItem("S", flag));
}

TEST_F(VexilIniTest, ConfiguredDirectories)
{
    // 260 characters are refused and 259 accepted, with the closing slash coming on top. Blanks
    // around a value are removed, and trailing slashes of either kind become one "/", while a
    // backslash inside stays. If nothing is left, as with "/" or a blank, the default directory
    // applies.
    const std::string longDir = "/" + std::string(259, 'd');
    struct Case {
        std::string value;
        std::string expected; // empty: the default images directory
    } cases[] = {
        {"/data/img//", "/data/img/"}, {"  /a\\b\\/  ", "/a\\b/"}, {"/", ""}, {" ", ""}, {longDir, ""},
        {longDir.substr(0, 259), longDir.substr(0, 259) + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        loadVexilIni("[PATHS]\nImagesDir = " + c.value + "\n");
        EXPECT_EQ(VexilIni::getDirImages(), c.expected.empty() ? Env::getDirDefaultImages() : c.expected);
    }

    loadVexilIni("[PATHS]\nTempDir=/t\nConfigFiles=/c\nCalibFiles=/k\nReadOnlyDir=/ro\n[LOGFILE]\nLogFilePath=/l\n");
    EXPECT_EQ(VexilIni::getDirTemp(), "/t/");
    EXPECT_EQ(VexilIni::getDirConfigFiles(), "/c/");
    EXPECT_EQ(VexilIni::getDirCalibFiles(), "/k/");
    EXPECT_EQ(VexilIni::getDirRootReadOnly(), "/ro/");
    EXPECT_EQ(VexilIni::getDirLogs(), "/l/");
    // No SamplesDir is set here, so the directory is derived from ReadOnlyDir; when both are set,
    // as below, SamplesDir wins.
    EXPECT_EQ(VexilIni::getDirSamples(), "/ro/Samples/");
    EXPECT_EQ(VexilIni::getPathVexilLog(), "/l/Vexil.log");

    loadVexilIni("[PATHS]\nSamplesDir=/s\nReadOnlyDir=/ro\n");
    EXPECT_EQ(VexilIni::getDirSamples(), "/s/");
}

TEST_F(VexilIniTest, LogPathWithWorkstation)
{
    loadVexilIni("[LOGFILE]\nWorkstationID = WS12\n");
    EXPECT_EQ(VexilIni::getPathVexilLog(), logsDir() + "Vexil_WS12.log");

    // The built-in log directory (nothing is written there).
    envseam::reset();
    Env::resetPaths();
    EXPECT_EQ(VexilIni::getPathVexilLog(), "/Library/Logs/Varnholt/Vexil_WS12.log");
}

TEST_F(VexilIniTest, SyntaxErrorLeavesEveryReadAtItsDefault)
{
    loadVexilIni("[LOGFILE]\nMaxSizeKB = 12\nthis line has no equals sign\n[PATHS]\nImagesDir=/x\n");
    // MaxSizeKB stands before the faulty line and is discarded all the same: a file is taken as a
    // whole or not at all.
    EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), 2000);
    EXPECT_EQ(VexilIni::getDirImages(), Env::getDirDefaultImages());
}

TEST_F(VexilIniTest, RefreshAndDestroy)
{
    const std::string path = loadVexilIni("[LOGFILE]\nMaxSizeKB = 12\n");
    EXPECT_EQ(VexilIni::getPathVexilIni(), path);
    test::writeFile(path, "[LOGFILE]\nMaxSizeKB = 13\n");
    // Reads come from memory, so the changed file shows only after refresh().
    EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), 12);
    VexilIni::refresh();
    EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), 13);

    VexilIni::destroy();
    VexilIni::destroy(); // nothing left: no effect
    EXPECT_EQ(VexilIni::getPathVexilIni(), "");
    EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), 2000);

    VexilIni::setFilename(path.c_str());
    // setFilename only stores the path; the values arrive with the refresh that follows.
    EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), 2000);
    VexilIni::refresh();
    EXPECT_EQ(VexilIni::getItem(ini::log::MAX_SIZE_KB), 13);
}

TEST_F(VexilIniTest, ReadsWhileRefreshing)
{
    loadVexilIni("[S]\nN = 42\nT = some text\n");
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&bad] {
            for (int i = 0; i < 2000; ++i) {
                // The defaults equal the stored values, so a read that falls back to them counts
                // as good; only some other value raises bad.
                if (VexilIni::getInt("S", "N", 42) != 42 || VexilIni::getStr("S", "T", "some text", 100) != "some text")
                    ++bad;
            }
        });
    }
    for (int i = 0; i < 200; ++i)
        VexilIni::refresh();
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
}

TEST_F(VexilIniTest, OverrideShowsAnotherFileAndPutsTheConfigurationBack)
{
    const std::string path = loadVexilIni("[MAIN]\nOnly = 1\n");
    test::writeFile(file("other.ini"), "[PARAMS]\nprogram = 5100\n");
    {
        VexilIni::Override o(file("other.ini").c_str());
        EXPECT_TRUE(o.loaded());
        EXPECT_EQ(VexilIni::getInt("PARAMS", "program", 0), 5100);
        // The override replaces the whole view and does not merge, so keys of the main file
        // vanish, yet the reported path stays that of the main file.
        EXPECT_EQ(VexilIni::getInt("MAIN", "Only", 0), 0);
        EXPECT_EQ(VexilIni::getPathVexilIni(), path);
    }
    EXPECT_EQ(VexilIni::getInt("MAIN", "Only", 0), 1);
    EXPECT_EQ(VexilIni::getInt("PARAMS", "program", 0), 0);

    // A file that does not parse shows nothing at all.
    test::writeFile(file("bad.ini"), "[PARAMS]\nno equals sign\n");
    for (const std::string& p : {file("bad.ini"), file("missing.ini")}) {
        VexilIni::Override o(p.c_str());
        EXPECT_FALSE(o.loaded());
        EXPECT_EQ(VexilIni::getInt("MAIN", "Only", 0), 0);
    }
    EXPECT_EQ(VexilIni::getInt("MAIN", "Only", 0), 1);

    // A reload during the override wins: the override's end leaves the new configuration.
    {
        VexilIni::Override o(file("other.ini").c_str());
        test::writeFile(path, "[MAIN]\nOnly = 2\n");
        // refresh() reads the main path again, not the file of the override, and its result shows
        // at once.
        VexilIni::refresh();
        EXPECT_EQ(VexilIni::getInt("MAIN", "Only", 0), 2);
    }
    EXPECT_EQ(VexilIni::getInt("MAIN", "Only", 0), 2);
    EXPECT_EQ(VexilIni::getInt("PARAMS", "program", 0), 0);
}

} // namespace
} // namespace vexil
