/*
 * Checks which entries CheckAdminPassword accepts, first against the default hash and then against
 * one set in caskor.ini, and that hash text which cannot be parsed matches nothing.
 */
#include "scanner-sdk/adminPassword.h"

#include "scanner-sdk/sdkResources.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using AdminPasswordTest = vexil::test::TempDirTest;

TEST_F(AdminPasswordTest, BuiltInPasswordInItsTwoSpellings)
{
    SpecialPath = dir().wstring() + L"/"; // no caskor.ini: the default hash
    const struct {
        const char* entry;
        // All lower or all upper case passes; a single letter in the other case, a trailing space
        // or a mere prefix does not.
        bool accepted;
    } cases[] = {{"quillmoth", true}, {"QUILLMOTH", true}, {"QuillMoth", false}, {"quillmotH", false},
                 {"quillmoth ", false}, {"", false}, {"quill", false}};
    for (const auto& c : cases)
        EXPECT_EQ(CheckAdminPassword(c.entry), c.accepted) << c.entry;
    // SpecialPath is global and would otherwise still name this test's folder in the next one.
    SpecialPath.clear();
}

TEST_F(AdminPasswordTest, SettingReplacesTheDefault)
{
    SpecialPath = dir().wstring() + L"/";
    const std::string hash = HashAdminPassword("servicepw", "00112233445566778899aabbccddeeff", 1000);
    ASSERT_FALSE(hash.empty());
    vexil::test::writeFile("caskor.ini", "[SERVICE]\nADMINPASSWORD = " + hash + "\n");
    EXPECT_TRUE(CheckAdminPassword("servicepw"));
    // The hash was made from the lower-case spelling alone, yet upper case matches it too.
    EXPECT_TRUE(CheckAdminPassword("SERVICEPW"));
    EXPECT_FALSE(CheckAdminPassword("quillmoth"));
    SpecialPath.clear();
    // A malformed setting lets nothing through.
    for (const char* bad : {"", "plain", "pbkdf2-sha256$x$00$00", "pbkdf2-sha256$10$zz$00", "pbkdf2-sha256$0$00$00",
                            "pbkdf2-sha256$99999999$00$00"})
        EXPECT_FALSE(CheckPasswordHash("servicepw", bad)) << bad;
    EXPECT_TRUE(CheckPasswordHash("quillmoth", kDefaultAdminPasswordHash));
}

} // namespace
