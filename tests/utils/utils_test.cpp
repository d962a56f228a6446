/*
 * Tests the free helper functions: mapping of TCP errors to device error codes, matching of a
 * configuration line to this workstation, temporary image names and clock differences. The name
 * builders write into a caller's buffer and return it, or return nullptr when something does not
 * fit, so the tests check the return value together with what is left in the buffer. The tests
 * that depend on vexil.ini or on an environment variable load the setting first and then call the
 * helper.
 */
#include "utils/utils.h"

#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "support/LogCapture.h"
#include "tcp/tcpClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace vexil::utils;

namespace {

TEST(UtilsTcpErr, MapsEveryTransportError)
{
    // err, X-ray unit, flat panel, reconstruction; 0 stands for the fallback.
    const struct {
        // The three device families share the last two digits and differ in the hundreds: a
        // timeout is 408, 708 or 908. Several transport errors may fall on one code, as
        // DISCONNECTED and IS_OFFLINE do on 406. Success is 1 in all of them.
        int err;
        short xray, sensor, reco;
    } cases[] = {
        {vexil::tcp::OK, 1, 1, 1},
        {vexil::tcp::CANNOT_RESOLVE_HOST_NAME, 401, 701, 901},
        {vexil::tcp::INVALID_URL, 402, 702, 902},
        {vexil::tcp::INVALID_URL_NULL, 402, 702, 902},
        {vexil::tcp::CANNOT_CREATE_SOCKET, 404, 704, 904},
        {vexil::tcp::CANNOT_CONNECT_TCP, 403, 703, 903},
        {vexil::tcp::TIMEOUT, 408, 708, 908},
        {vexil::tcp::DISCONNECTED, 406, 706, 906},
        {vexil::tcp::IS_OFFLINE, 406, 706, 906},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcpErrToVexilXray(c.err, 101), c.xray) << c.err;
        EXPECT_EQ(tcpErrToVexilSensor(c.err, 101), c.sensor) << c.err;
        EXPECT_EQ(tcpErrToVexilReco(c.err, 101), c.reco) << c.err;
    }
    // Codes without a mapping return the caller's fallback unchanged; a different fallback for
    // each function shows that none is built in.
    for (int err : {6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, -1}) {
        EXPECT_EQ(tcpErrToVexilXray(err, 101), 101) << err;
        EXPECT_EQ(tcpErrToVexilSensor(err, 313), 313) << err;
        EXPECT_EQ(tcpErrToVexilReco(err, 7), 7) << err;
    }
}

TEST(UtilsConfigLine, MatchesThisWorkstation)
{
    // The line matches if it equals one of the three names, ignoring case, or is LOCALHOST. The
    // whole name counts, so ws1 is not ws12, and an empty line does not match an empty name.
    const struct {
        const char* line;
        const char* client;
        const char* host;
        const char* terminal;
        bool want;
    } cases[] = {
        {"LOCALHOST", "", "", "", true},
        {"", "", "", "", false},
        {nullptr, "a", "b", "c", false},
        {"ws12", "WS12", "", "", true},
        {"Mac-7", "", "mac-7", "", true},
        {"term", "", "", "TERM", true},
        {"other", "ws12", "mac-7", "term", false},
        {"ws1", "ws12", "", "", false},
    };
    // Streaming a null char pointer is undefined, hence the replacement text for the message.
    for (const auto& c : cases)
        EXPECT_EQ(isMyConfigLine(c.line, c.client, c.host, c.terminal), c.want) << (c.line ? c.line : "(null)");
}

class UtilsIniTest : public vexil::test::EnvTempDirTest {};

TEST_F(UtilsIniTest, TerminalNameFromConfiguredVariable)
{
    // With no variable name configured the result is empty.
    EXPECT_EQ(getTerminalName(), "");
    loadVexilIni("[ENVIRONMENTAL]\nEnvNameForTerminalId = VEXIL_TEST_TERMINAL \n");
    ::unsetenv("VEXIL_TEST_TERMINAL");
    EXPECT_EQ(getTerminalName(), "");
    ::setenv("VEXIL_TEST_TERMINAL", "  desk-3\t", 1);
    // Blanks and tabs around the variable's value are trimmed.
    EXPECT_EQ(getTerminalName(), "desk-3");
    // Without a terminal argument the name is taken from the environment, so this must come before
    // the variable is removed.
    EXPECT_TRUE(isMyConfigLine("DESK-3", "", ""));
    EXPECT_FALSE(isMyConfigLine("desk-4", "", ""));
    ::unsetenv("VEXIL_TEST_TERMINAL");
}

TEST_F(UtilsIniTest, TempImageNames)
{
    vexil::test::LogCapture cap(dir());
    char buf[100];
    EXPECT_STREQ(makeTempImageName("raw", "tif", "1215103005", 70, 8, 12000, buf, sizeof buf),
                 "1215103005_70kV_8mA_12000ms_raw.tif");
    // A negative kV or mA prints as x, but a negative time drops its whole part. Zero counts as a
    // value, as the next check shows.
    EXPECT_STREQ(makeTempImageName("raw", "tif", "1215103005", -1, -1, -1, buf, sizeof buf),
                 "1215103005_xkV_xmA_raw.tif");
    EXPECT_STREQ(makeTempImageName("r", "t", "", 0, 0, 0, buf, sizeof buf), "_0kV_0mA_0ms_r.t");

    // Exactly fitting, then one character short.
    const std::string full = "1215103005_70kV_8mA_raw.tif";
    // The name has 27 characters and needs 28 bytes with its terminator; passing 27 makes the same
    // call fail.
    std::vector<char> exact(full.size() + 1);
    EXPECT_STREQ(makeTempImageName("raw", "tif", "1215103005", 70, 8, -1, exact.data(), static_cast<int>(exact.size())),
                 full.c_str());
    EXPECT_EQ(makeTempImageName("raw", "tif", "1215103005", 70, 8, -1, exact.data(), static_cast<int>(exact.size()) - 1),
              nullptr);
    // The parts are appended in turn, so those that fitted remain in the buffer after a failure. A
    // caller must go by the return value, not by the text.
    EXPECT_STREQ(exact.data(), "1215103005_70kV_8mA_") << "left terminated";

    char small[12];
    EXPECT_EQ(makeTempImageName("raw", "tif", "1215103005", 70, 8, 12000, small, sizeof small), nullptr);
    EXPECT_EQ(makeTempImageName("raw", "tif", "12151030051", 70, 8, 12000, small, sizeof small), nullptr);
    // The number in the message is the length of the time string, not the buffer size: two calls
    // failed with ten characters and one with eleven.
    EXPECT_EQ(cap.count("Too long time string: 10."), 2) << cap.text();
    EXPECT_EQ(cap.count("Too long time string: 11."), 1) << cap.text();
    EXPECT_EQ(makeTempImageName(nullptr, "tif", "1", 1, 1, 1, buf, sizeof buf), nullptr);

    // Now: ten digits of month, day and time.
    ASSERT_NE(makeTempImageName("raw", "tif", nullptr, 60, 5, -1, buf, sizeof buf), nullptr);
    const std::string now(buf);
    EXPECT_EQ(now.size(), std::strlen("1215103005_60kV_5mA_raw.tif"));
    // The first character that is not a digit is the underscore at index 10.
    EXPECT_EQ(now.find_first_not_of("0123456789"), 10u);
}

TEST_F(UtilsIniTest, AbsoluteNamesInImagesDir)
{
    loadVexilIni("[PATHS]\nImagesDir = " + dir().string() + "/img\n");
    const std::string want = dir().string() + "/img/0101000000_1kV_2mA_3ms_n.raw";
    char out[300];
    EXPECT_STREQ(makeAbsFileNameForImagedir("n", "raw", "0101000000", 1, 2, 3, out, sizeof out), want.c_str());

    // The size passed below equals the length of the path, which leaves no byte for the
    // terminator. The fill pattern then shows whether anything was written.
    std::memset(out, 'u', sizeof out);
    EXPECT_EQ(makeAbsFileNameForImagedir("n", "raw", "0101000000", 1, 2, 3, out, static_cast<int>(want.size())),
              nullptr);
    EXPECT_EQ(out[0], 'u') << "a path that does not fit leaves out untouched";

    std::string s = "x";
    ASSERT_NE(makeAbsFileNameForImagedir("n", "raw", "0101000000", 1, 2, 3, s), nullptr);
    EXPECT_EQ(s, want);
    // A time string of 120 characters makes the name fail, and the string form then empties its
    // output, dropping the path from the call before.
    EXPECT_EQ(makeAbsFileNameForImagedir("n", "raw", std::string(120, '9').c_str(), 1, 2, 3, s), nullptr);
    EXPECT_EQ(s, "");
}

TEST(UtilsTime, ShortTimeAndClockDiff)
{
    // Ten digits and the terminator need 11 bytes, so a size of 10 is refused.
    char buf[11];
    ASSERT_EQ(makeShortTimeStr(buf, sizeof buf), buf);
    EXPECT_EQ(std::strlen(buf), 10u);
    EXPECT_EQ(std::string(buf).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(makeShortTimeStr(buf, 10), nullptr);
    EXPECT_EQ(makeShortTimeStr(nullptr, 10), nullptr);

    // The result is the second argument minus the first, divided by 1000: 2500 ticks are 2.5 ms.
    EXPECT_DOUBLE_EQ(diffClockMs(1000, 3500), 2.5);
    EXPECT_DOUBLE_EQ(diffClockMs(3500, 1000), -2.5);
    // The distance between the ends of the 32-bit range is 4294967295, too large for a 32-bit int,
    // so the subtraction has to be done in a wider type.
    EXPECT_DOUBLE_EQ(diffClockMs(-2147483647 - 1, 2147483647), 4294967.295);
}

} // namespace
