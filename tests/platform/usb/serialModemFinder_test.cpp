/*
 * Tests how modem devices are picked by path, how candidates are listed, how errno values are
 * mapped and how a test can swap the process-wide finder. The path rules need no device; the
 * system listing works with whatever the machine has.
 */
#include "platform/usb/serialModemFinder.h"
#include "platform/usb/serialModemFinderTestSeam.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vexil::usb {
namespace {

TEST(SerialModemFinder, EachRuleTellsTheBoxesModemFromOtherSerialDevices)
{
    struct Case {
        SerialModemFinder::Rule rule;
        const char* path;
        bool modem;
    };
    const Case cases[] = {
        {SerialModemFinder::Rule::USBMODEM, "/dev/cu.usbmodem1421", true},
        {SerialModemFinder::Rule::USBMODEM, "/tmp/t/cu.usbmodemT1", true},
        {SerialModemFinder::Rule::USBMODEM, "/dev/cu.Bluetooth-Incoming-Port", false},
        {SerialModemFinder::Rule::USBMODEM, "/dev/ttyACM0", false},
        {SerialModemFinder::Rule::TTYACM, "/dev/ttyACM0", true},
        {SerialModemFinder::Rule::TTYACM, "/dev/ttyACM12", true},
        {SerialModemFinder::Rule::TTYACM, "/dev/ttyUSB0", false},
        {SerialModemFinder::Rule::TTYACM, "/tmp/dev/ttyACM0", false},
        {SerialModemFinder::Rule::TTYACM, "/dev/cu.usbmodem1421", false},
    };
    for (const Case& c : cases) {
        // The empty path list plays no part here: accepts() judges the given path by the rule
        // alone. USBMODEM takes its name in any folder, while TTYACM wants it directly under /dev.
        const SerialModemFinder f({}, c.rule);
        EXPECT_EQ(f.accepts(c.path), c.modem) << c.path;
    }
}

TEST(SerialModemFinder, GivenCandidatesComeBackInTheirOrder)
{
    // Neither sorted nor all matching the rule: an explicit list is handed back as given, without
    // filtering, and replaces what the output held.
    const std::vector<std::string> paths = {"/x/cu.usbmodemB", "/x/ttyOther", "/x/cu.usbmodemA"};
    const SerialModemFinder f(paths, SerialModemFinder::Rule::USBMODEM);
    std::vector<std::string> out = {"stale"};
    ASSERT_TRUE(f.candidates(out));
    EXPECT_EQ(out, paths);
}

TEST(SerialModemFinder, TheSystemsCandidatesAreItsAcmDevicesInNumberOrder)
{
    const SerialModemFinder f;
    std::vector<std::string> out;
    ASSERT_TRUE(f.candidates(out));
    // A machine without such devices gives an empty list, and the loop then checks nothing.
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_TRUE(f.accepts(out[i])) << out[i];
        if (i > 0) {
            // Going from ttyACM9 to ttyACM10 passes by length, although as text ttyACM10 sorts
            // first. Names of equal length compare as text.
            EXPECT_TRUE(out[i - 1].size() < out[i].size() || out[i - 1] < out[i]);
        }
    }
}

TEST(SerialModemFinder, OnlyTheErrorsOfAGoneDeviceMeanDisconnected)
{
    for (int e : {EIO, ENXIO, ENODEV}) {
        EXPECT_TRUE(SerialModemFinder::isDisconnect(e));
        // The second argument is the caller's own code, returned unless the errno means a gone
        // device; 0 also gives it back.
        EXPECT_EQ(SerialModemFinder::mapError(e, -7), SerialModemFinder::DISCONNECTED);
    }
    for (int e : {0, EAGAIN, EBADF, EINTR, EACCES}) {
        EXPECT_FALSE(SerialModemFinder::isDisconnect(e));
        EXPECT_EQ(SerialModemFinder::mapError(e, -8), -8);
    }
}

TEST(SerialModemFinder, ATestFinderReplacesTheSystemsUntilReset)
{
    auto mine = std::make_shared<SerialModemFinder>(std::vector<std::string>{"/x/cu.usbmodem9"},
                                                    SerialModemFinder::Rule::USBMODEM);
    seam::setSerialModemFinder(mine);
    EXPECT_EQ(serialModemFinder(), mine);
    // The finder is shared by the process, so without the reset later tests would get this one.
    // The system's finder follows the TTYACM rule, as the last check shows.
    seam::resetSerialModemFinder();
    EXPECT_NE(serialModemFinder(), mine);
    EXPECT_TRUE(serialModemFinder()->accepts("/dev/ttyACM3"));
}

} // namespace
} // namespace vexil::usb
