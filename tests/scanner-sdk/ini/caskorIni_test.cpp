/*
 * Runs the profile-style ini calls against real files in a temporary folder. The first case covers
 * what a read gives when the file, the key or a usable number is missing. The second builds one
 * file through successive writes, then reads it back to see that each change kept the other
 * entries. Both use a relative file name, so they depend on the fixture making its folder the
 * working folder.
 */
#include "scanner-sdk/ini/caskorIni.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class CaskorIniTest : public vexil::test::TempDirTest {};

TEST_F(CaskorIniTest, MissingFileAndKeysGiveDefaults)
{
    const std::wstring f = L"caskor.ini";
    EXPECT_EQ(GetPrivateProfileIntW(L"SCANNER", L"TIMEOUT", -1, f.c_str()), -1);
    EXPECT_EQ(IniReadLong(L"NETWORK", L"UDPTRYCOUNT", f.c_str(), 1), 1);
    char out[16];
    EXPECT_TRUE(IniReadString(L"SCANNER", L"CONNECTION", L"AUTO", f.c_str(), out, sizeof out));
    EXPECT_STREQ(out, "AUTO");
    // A read must not create the file, and this can only be checked before writeFile makes one.
    EXPECT_FALSE(std::filesystem::exists("caskor.ini"));

    // "abc" has no leading digits, so the default 7 comes back, while "12x" gives its leading 12.
    vexil::test::writeFile("caskor.ini", "[SCANNER]\nTIMEOUT = abc\nSKIP = 12x\n");
    EXPECT_EQ(GetPrivateProfileIntW(L"SCANNER", L"TIMEOUT", 7, f.c_str()), 7);
    EXPECT_EQ(GetPrivateProfileIntW(L"SCANNER", L"SKIP", 7, f.c_str()), 12);
    EXPECT_EQ(GetPrivateProfileIntW(L"SCANNER", L"OTHER", 5, f.c_str()), 5);
}

TEST_F(CaskorIniTest, WritesReplaceAndKeepTheRest)
{
    const std::wstring f = L"caskor.ini";
    EXPECT_TRUE(IniWriteString(L"SCANNER", L"CONNECTION", L"MANUAL", f.c_str()));
    EXPECT_TRUE(IniWriteString(L"NETWORK", L"HOST", L"127.0.0.2", f.c_str()));
    EXPECT_TRUE(IniWriteLong(L"SCANNER", L"TIMEOUT", f.c_str(), 30));
    EXPECT_TRUE(IniWriteString(L"scanner", L"connection", L"AUTO", f.c_str())); // names compare without case
    EXPECT_TRUE(IniWriteString(L"SCANNER", L"PATH", L"/tmp/\u00e9t\u00e9/", f.c_str()));
    char out[64];
    IniReadString(L"SCANNER", L"CONNECTION", L"", f.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "AUTO");
    IniReadString(L"NETWORK", L"HOST", L"", f.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "127.0.0.2");
    IniReadString(L"SCANNER", L"PATH", L"", f.c_str(), out, sizeof out);
    // The wide text comes back as UTF-8, so U+00E9 takes the two bytes C3 A9.
    EXPECT_STREQ(out, "/tmp/\xc3\xa9t\xc3\xa9/");
    EXPECT_EQ(IniReadLong(L"SCANNER", L"TIMEOUT", f.c_str(), -1), 30);
    EXPECT_EQ(GetPrivateProfileIntW(L"SCANNER", L"TIMEOUT", -1, f.c_str()), 30);
    IniWriteString(L"CAL", L"GAIN", L"1.25", f.c_str());
    EXPECT_DOUBLE_EQ(IniReadDouble(L"CAL", L"GAIN", f.c_str(), 0.0), 1.25);

    char small[4];
    IniReadString(L"NETWORK", L"HOST", L"", f.c_str(), small, sizeof small);
    // Four bytes hold three characters and the terminator.
    EXPECT_STREQ(small, "127");
    // Nothing but the file itself is left in the folder.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

} // namespace
