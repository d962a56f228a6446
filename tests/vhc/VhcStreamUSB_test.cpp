/*
 * Runs VhcStreamUSB on pseudo-terminals, so that line settings, waits and disconnects come from a
 * real terminal driver. The finder seam supplies the candidate paths; init goes through them,
 * sends GET_STS and keeps a modem that answers, which is why the candidates must be set first. The
 * stream holds its descriptor from init until destruction, with open and close leaving it alone,
 * and puts the line's settings back when it gives a modem up. The later tests cover the fixed wait
 * of a read, the stop request, an unplugged box and a line that no longer drains.
 */
#include "vhc/VhcStreamUSB.h"

#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "platform/usb/serialModemFinder.h"
#include "vhc/vhcSleep.h"
#include "vhcFixture.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace vexil::vhc {
namespace {

using sim::ControlBoxPty;
using sim::ControlBoxSim;
using test::steadyMs;
using usb::SerialModemFinder;

// Two boxes on ptys, each behind a link in the test folder; the finder lists the given links with
// the rule of the box's original platform ("usbmodem" in the path).
class VhcStreamUSBTest : public test::VhcTest {
protected:
    void SetUp() override
    {
        VhcTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without both
        // ptys.
        ASSERT_TRUE(ptyA.plug());
        ASSERT_TRUE(ptyB.plug());
    }

    void useCandidates(const std::vector<std::string>& paths)
    {
        usb::seam::setSerialModemFinder(
            std::make_shared<SerialModemFinder>(paths, SerialModemFinder::Rule::USBMODEM));
    }

    // Reads the settings through the pty's own slave descriptor. They belong to the terminal and
    // not to a descriptor, so changes made by the stream show up here, even after it has closed
    // its own.
    static termios attrs(int fd)
    {
        termios t{};
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        return t;
    }

    ControlBoxSim boxA;
    ControlBoxSim boxB;
    // The ptys are initialised from the boxes, so the boxes must stay declared before them.
    ControlBoxPty ptyA{boxA};
    ControlBoxPty ptyB{boxB};
};

TEST_F(VhcStreamUSBTest, InitOpensTheModemThatAnswersAndRestoresItsLineOnDestruction)
{
    const std::string modem = file("cu.usbmodemT1");
    const std::string other = file("ttyOther");
    ASSERT_TRUE(ptyA.linkAs(modem));
    ASSERT_TRUE(ptyB.linkAs(other));
    // The path that breaks the rule comes first, so the search has to pass it over to reach the
    // modem.
    useCandidates({other, modem});
    const termios before = attrs(ptyA.slaveFd());
    ASSERT_TRUE(before.c_lflag & ICANON); // a fresh pty: canonical, with echo

    {
        VhcStreamUSB s;
        ASSERT_EQ(s.init(0), 0);
        EXPECT_EQ(s.devicePath(), modem);
        EXPECT_TRUE(cap->contains("Found Dallow device, path: " + modem + ", fd = " + std::to_string(s.fd())));
        EXPECT_EQ(boxA.commands(), std::vector<std::string>{"GET_STS"});
        EXPECT_TRUE(boxB.commands().empty()) << "a path without \"usbmodem\" is never opened";

        // Raw bytes, reads that return what arrived or nothing after 0.4 s; the speed untouched.
        const termios t = attrs(ptyA.slaveFd());
        EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ISIG | ICANON | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON), 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cc[VMIN], 0);
        // VTIME counts tenths of a second, and with VMIN at 0 a read returns once that time is up,
        // even with nothing.
        EXPECT_EQ(t.c_cc[VTIME], 4);
        EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));

        EXPECT_EQ(s.open(0), 0);
        // On this stream close reports success and keeps the line open; only destruction releases
        // it.
        EXPECT_EQ(s.close(), 0);
        EXPECT_TRUE(s.isOpen());
        EXPECT_EQ(s.getError(1), 0);
        EXPECT_STREQ(s.getErrText(17), "SERIAL/USB COMMUNICATION ERROR ");
    }
    // The inner block has ended, so these are the settings left behind by the destructor.
    const termios after = attrs(ptyA.slaveFd());
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_TRUE(cap->contains("VhcStream Dtor closed fd = "));
}

TEST_F(VhcStreamUSBTest, ASilentModemIsClosedAfterTheLinesWaitAndTheSearchGoesOn)
{
    boxA.setReply("GET_STS", ControlBoxSim::Reply::silence());
    const std::string silent = file("cu.usbmodemSilent");
    const std::string good = file("cu.usbmodemGood");
    ASSERT_TRUE(ptyA.linkAs(silent));
    ASSERT_TRUE(ptyB.linkAs(good));
    // Passes the rule by its name but is a regular file, so it cannot take terminal settings.
    test::writeFile(file("cu.usbmodemFile"), "not a terminal");
    const termios before = attrs(ptyA.slaveFd());

    // Three ways to fail in one search: a missing path, a file that is no terminal and a modem
    // that stays silent. Each must be passed over before init reports -6.
    useCandidates({file("cu.usbmodemMissing"), file("cu.usbmodemFile"), silent});
    {
        VhcStreamUSB s;
        const long long t0 = steadyMs();
        EXPECT_EQ(s.init(0), -6);
        const long long took = steadyMs() - t0;
        // Just under the line's wait of 400 ms, which the silent modem has to be granted in full.
        // The upper bound is loose for the sake of slow machines.
        EXPECT_GE(took, 350);
        EXPECT_LT(took, 2000);
        EXPECT_TRUE(cap->contains("USB_ERROR: read 0 bytes for GET_STS cmd at init."));
        EXPECT_EQ(s.fd(), -1);
    }
    // Closed with the line as it was.
    EXPECT_EQ(attrs(ptyA.slaveFd()).c_lflag, before.c_lflag);

    // The silent modem comes first again, so success here means that the search went on after its
    // wait.
    useCandidates({silent, good});
    VhcStreamUSB s;
    EXPECT_EQ(s.init(0), 0);
    EXPECT_EQ(s.devicePath(), good);
}

TEST_F(VhcStreamUSBTest, ReadsWaitTheLinesTimeAndReportAnUnpluggedBox)
{
    const std::string modem = file("cu.usbmodemT1");
    ASSERT_TRUE(ptyA.linkAs(modem));
    useCandidates({modem});
    VhcStreamUSB s;
    ASSERT_EQ(s.init(0), 0);

    char buf[16];
    long long t0 = steadyMs();
    EXPECT_EQ(s.read(buf, sizeof buf, 5000), 0) << "the argument is not the wait";
    EXPECT_GE(steadyMs() - t0, 350);
    // Well below the 5000 ms passed in, which shows that the line's own wait decides.
    EXPECT_LT(steadyMs() - t0, 1500);

    // A raised stop request ends the wait at once.
    StopRequest stop;
    std::atomic<int> result{1};
    // Needs no atomic: the thread writes it and the test reads it only after join.
    long long took = 0;
    std::thread t([&] {
        StopScope scope(stop);
        const long long a = steadyMs();
        result = s.read(buf, sizeof buf, 0);
        took = steadyMs() - a;
    });
    // Lets the read get into its wait before the stop is raised.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request();
    t.join();
    EXPECT_EQ(result, VhcStream::READ_STOPPED);
    // Includes the 100 ms before the request, and is still below the 400 ms a silent line takes,
    // so only the stop can have ended the read.
    EXPECT_LT(took, 250);

    ptyA.unplug();
    t0 = steadyMs();
    EXPECT_EQ(s.read(buf, sizeof buf, 0), -10);
    // Also below the line's wait: a lost box is reported at once and does not look like a read of
    // 0 bytes.
    EXPECT_LT(steadyMs() - t0, 300);
    EXPECT_TRUE(cap->contains("USB_ERROR: USB disconnected at read()"));
    // 5 is EIO on Linux.
    EXPECT_TRUE(cap->contains("USB_ERROR: read() error #5; "));
    EXPECT_EQ(s.write("GET_STS", 7), -10);
    EXPECT_TRUE(cap->contains("USB_ERROR: USB disconnected at write()"));
}

TEST_F(VhcStreamUSBTest, AStalledLineGivesUpAWriteInsteadOfBlocking)
{
    // A box that answers the probe and then never reads again.
    int master = -1;
    int slave = -1;
    char path[PATH_MAX] = {};
    ASSERT_EQ(::openpty(&master, &slave, path, nullptr, nullptr), 0);
    const std::string modem = file("cu.usbmodemStalled");
    ASSERT_EQ(::symlink(path, modem.c_str()), 0);
    useCandidates({modem});
    std::thread box([master] {
        char probe[7];
        size_t got = 0;
        // A read may return part of the command, so the loop collects all 7 bytes before it
        // answers.
        while (got < sizeof probe) {
            const ssize_t n = ::read(master, probe + got, sizeof probe - got);
            if (n <= 0)
                return;
            got += static_cast<size_t>(n);
        }
        const char ack[] = "GET_STS 0014 3";
        // The size is reduced by one to leave out the terminating zero.
        if (::write(master, ack, sizeof ack - 1) < 0)
            return;
    });
    VhcStreamUSB s;
    ASSERT_EQ(s.init(0), 0);
    // From here on nobody reads the master side, so what is written stays in the terminal's buffer
    // until that is full.
    box.join();

    StopRequest stop;
    // Raised before the writer starts, so every write in the loop runs under a stop request.
    stop.request();
    int last = 0;
    std::thread writer([&] {
        StopScope scope(stop);
        // Writes until one does not take all 7 bytes. The count only bounds the loop, at 7 million
        // bytes, in case the line never fills up.
        for (int i = 0; i < 1000000 && (last = s.write("GET_STS", 7)) == 7; ++i) {
        }
    });
    writer.join();
    EXPECT_EQ(last, -8);
    // 110 is ETIMEDOUT on Linux: the write gave up after a wait and did not fail on a lost line.
    EXPECT_TRUE(cap->contains("USB_ERROR: write() error #110; "));
    ::close(master);
    ::close(slave);
}

} // namespace
} // namespace vexil::vhc
