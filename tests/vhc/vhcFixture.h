#pragma once
// Shared by the control-box tests: a captured process log, the fixed waits scaled down, and every
// seam of the control-box code restored after each test.
#include "platform/usb/serialModemFinderTestSeam.h"
#include "platform/usb/usbBackendTestSeam.h"
#include "support/LogCapture.h"
#include "vhc/VhcCommXMLRPCTestSeam.h"
#include "vhc/VhcStreamEthTestSeam.h"
#include "vhc/vhcSleepTestSeam.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace vexil::test {

class VhcTest : public LoggedEnvTest {
protected:
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        vhc::seam::setTimeScale(0.01);
        // libcurl would send the XML-RPC calls to 127.0.0.1 through a proxy named in the environment.
        ::setenv("NO_PROXY", "*", 1);
        ::unsetenv("http_proxy");
        ::unsetenv("all_proxy");
        ::unsetenv("ALL_PROXY");
    }
    void TearDown() override
    {
        vhc::seam::resetTimeScale();
        vhc::seam::resetEthPort();
        vhc::seam::resetResolver();
        vhc::seam::resetConnectTarget();
        vhc::seam::resetXmlRpcPort();
        vhc::seam::resetXmlRpcDataPort();
        usb::seam::resetBackend();
        usb::seam::resetSerialModemFinder();
        LoggedEnvTest::TearDown();
    }
};

inline long long steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// True once the simulated box has read the command n times, within about two seconds: the box reads
// the library's last lines after the call has returned.
template <class Box>
bool waitForCommand(const Box& box, const std::string& name, int n = 1)
{
    for (int i = 0; i < 200 && box.count(name) < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return box.count(name) >= n;
}

} // namespace vexil::test
