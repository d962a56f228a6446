#include "platform/usb/serialModemFinder.h"
#include "platform/usb/usbBackend.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace vexil::usb {
namespace {

class SimulatorSwitch : public test::LoggedEnvTest {};

// A switch that points the control box's links at a simulator never goes unnoticed: the first use of
// each value leaves one WARN record naming it.
TEST_F(SimulatorSwitch, TakingEffectLeavesAWarningInTheLog)
{
    const auto system = backend();
    struct Case {
        const char* name;
        std::function<bool()> redirected;
    };
    const Case cases[] = {
        {"PLAT_USB_LOOP", [&] { return backend() != system; }},
        {"PLAT_SERIAL_VIRTUAL", [] { return !serialModemFinder()->accepts("/dev/ttyACM0"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value = file(std::string(c.name) + ".sim");
        ::setenv(c.name, value.c_str(), 1);
        EXPECT_TRUE(c.redirected());
        EXPECT_TRUE(c.redirected());
        ::unsetenv(c.name);
        EXPECT_FALSE(c.redirected());
        const std::string text = std::string(c.name) + "=" + value + " is set";
        EXPECT_EQ(cap->count(text), 1);
        for (const std::string& r : cap->records()) {
            if (r.find(text) != std::string::npos) {
                EXPECT_NE(r.find("WARN"), std::string::npos) << r;
            }
        }
    }
}

} // namespace
} // namespace vexil::usb
