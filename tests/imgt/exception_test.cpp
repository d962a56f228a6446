/*
 * Checks how a raised exception puts kind, message, file and line into its text, and how the
 * raising macro formats its arguments and limits their length.
 */
#include "imgt/exception.h"

#include <gtest/gtest.h>

#include <string>

TEST(ImgtException, RaiseComposesKindMessageFileAndLine)
{
    try {
        imgt::Exception::raise("Exception", "", "F", 7);
        FAIL() << "raise returned";
    } catch (const imgt::Exception& e) {
        // An empty message keeps the separators on both sides, hence two spaces before the second
        // colon.
        EXPECT_STREQ("Exception:  : F: 7", e.what());
        EXPECT_EQ("F", e.file());
        EXPECT_EQ(7, e.line());
    }
    try {
        // Caught below as std::runtime_error, so callers need not know the library's own type. The
        // negative line number is printed as given.
        imgt::Exception::raise("Exception", "Arguments are in invalid order.", "src/imgt/x.cpp", -3);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Exception: Arguments are in invalid order. : src/imgt/x.cpp: -3", e.what());
    }
}

TEST(ImgtException, RaisingMacroFormatsAndCutsAt999)
{
    // The macro records the line it stands on, two below this one; adding or removing a line in
    // between breaks the test.
    const int line = __LINE__ + 2;
    try {
        IMGT_RAISE("Roi: %s, n=%d", "r", 5);
    } catch (const imgt::Exception& e) {
        EXPECT_EQ("Exception: Roi: r, n=5 : " + std::string(__FILE__) + ": " + std::to_string(line), e.what());
        EXPECT_EQ(line, e.line());
    }

    const std::string longMsg(1500, 'x');
    try {
        IMGT_RAISE("%s", longMsg.c_str());
    } catch (const imgt::Exception& e) {
        const std::string text = e.what();
        const std::string head = "Exception: ";
        ASSERT_EQ(0u, text.find(head));
        // The kind and its separator are not part of the limit: 11 characters of head plus 999 of
        // the message put the next separator at 1010.
        EXPECT_EQ(head.size() + 999, text.find(" : "));
    }
}
