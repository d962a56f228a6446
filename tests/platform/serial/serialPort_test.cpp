/*
 * Tests serial port discovery and use without hardware. One part builds a sysfs-like tree in a
 * temporary directory and checks the USB ids and port list read from it. The other registers a
 * pseudo-terminal as a virtual port: a rescan of the shared manager reports it to the observers,
 * the test opens it and plays the device through the master side, and removal comes back through
 * both the delegate and the observers. Because the manager is shared by the whole process, each
 * test has to leave it without observers or ports of its own.
 */
#include "platform/serial/serialPort.h"
#include "platform/serial/serialPortList.h"

#include "platform/foundation/runLoop.h"
#include "support/PlatTestEnv.h"
#include "support/PumpUntil.h"
#include "support/SysLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace plat {
namespace {

namespace fs = std::filesystem;
using vexil::test::pumpUntil;
using vexil::test::writeFile;

class SysfsTest : public vexil::test::TempDirTest {};

// A sysfs-like tree: ttys whose device sits below a USB device with ids, below one without, or
// that have no device at all.
TEST_F(SysfsTest, UsbIdsComeFromTheFirstParentThatHasBoth)
{
    const fs::path root = dir();
    const fs::path usb = root / "devices/pci0/usb1/1-2";
    fs::create_directories(usb / "1-2:1.0/ttyUSB0");
    // The ids are hexadecimal text with a line end, as read back below: "0403" must give 0x0403,
    // not 403.
    writeFile((usb / "idVendor").string(), "0403\n");
    writeFile((usb / "idProduct").string(), "6001\n");
    // An interface folder on the way up with only one of the two files does not stop the walk.
    writeFile((usb / "1-2:1.0/idVendor").string(), "ffff\n");
    const fs::path uart = root / "devices/platform/serial8250/tty/ttyS0";
    fs::create_directories(uart);
    fs::create_directories(root / "class/tty/ttyUSB0");
    fs::create_directories(root / "class/tty/ttyS0");
    fs::create_directories(root / "class/tty/tty1"); // a console: no device
    // Gets a device link below but no file in dev, so only the missing node can keep it out of the
    // list.
    fs::create_directories(root / "class/tty/ttyUSB9");
    // The link leads to the interface folder, so the search has to go up from the link's target
    // and not from the class folder. It passes 1-2:1.0, which has a vendor only, and ends at 1-2
    // with 0403 and 6001.
    fs::create_directory_symlink(usb / "1-2:1.0", root / "class/tty/ttyUSB0/device");
    fs::create_directory_symlink(uart, root / "class/tty/ttyS0/device");
    fs::create_directory_symlink(usb / "1-2:1.0", root / "class/tty/ttyUSB9/device");
    fs::create_directories(root / "dev");
    for (const char* n : {"ttyUSB0", "ttyS0", "tty1"})
        writeFile((root / "dev" / n).string(), "");

    struct Case {
        const char* name;
        bool found;
        int vendor, product;
    } cases[] = {{"ttyUSB0", true, 0x0403, 0x6001}, {"ttyS0", false, 0, 0}, {"tty1", false, 0, 0}};
    for (const auto& c : cases) {
        int v = 0, p = 0;
        // The ids are checked only when found; for the other ports just the false result counts.
        EXPECT_EQ(serial::usbIdsOf((root / "class/tty").string(), c.name, v, p), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(v, c.vendor);
            EXPECT_EQ(p, c.product);
        }
    }

    // Listed: ttys with a device and a node; ttyUSB9 has no node, tty1 no device.
    const auto ports = serial::listSysfsPorts((root / "class/tty").string(), (root / "dev").string());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, "ttyS0");
    // A port without USB ids is still listed, with -1 as its vendor.
    EXPECT_EQ(ports[0].vendor, -1);
    EXPECT_EQ(ports[1].name, "ttyUSB0");
    EXPECT_EQ(ports[1].path, (root / "dev/ttyUSB0").string());
    EXPECT_EQ(ports[1].vendor, 0x0403);
    EXPECT_EQ(ports[1].product, 0x6001);
}

// Keeps what the delegate receives for later checks, and tests two rules at the moment of the
// call: data arrives on the main thread, and a removed port is already closed when its delegate
// hears of it.
struct Recorder : SerialPortDelegate {
    std::string data;
    int removed = 0;
    std::vector<std::string> errors;
    void serialPortDidReceiveData(SerialPort&, const unsigned char* d, size_t n) override
    {
        EXPECT_TRUE(RunLoop::isMainThread());
        data.append(reinterpret_cast<const char*>(d), n);
    }
    void serialPortWasRemovedFromSystem(SerialPort& port) override
    {
        EXPECT_FALSE(port.isOpen());
        ++removed;
    }
    void serialPortDidEncounterError(SerialPort&, const std::string& e) override { errors.push_back(e); }
};

// Sets the switch to the test's own directory, collects what the manager reports and holds both
// ends of a pseudo-terminal. The slave's path is what tests register as the port; the master
// stands for the device at the other end.
class VirtualPortTest : public vexil::test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ::setenv("PLAT_SERIAL_VIRTUAL", dir().c_str(), 1);
        auto& m = SerialPortManager::shared();
        m_connected = m.addObserver(SerialPortManager::Event::Connected, [this](const std::vector<SerialPortPtr>& p) {
            connected.insert(connected.end(), p.begin(), p.end());
        });
        m_disconnected = m.addObserver(SerialPortManager::Event::Disconnected,
                                       [this](const std::vector<SerialPortPtr>& p) {
                                           disconnected.insert(disconnected.end(), p.begin(), p.end());
                                       });
        char path[PATH_MAX] = {};
        ASSERT_EQ(::openpty(&master, &slave, path, nullptr, nullptr), 0);
        tty = path;
    }
    void TearDown() override
    {
        auto& m = SerialPortManager::shared();
        // The observers capture this fixture, so they go before the last rescan, which could
        // otherwise call into it while it is being torn down.
        m.removeObserver(m_connected);
        m.removeObserver(m_disconnected);
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
        // Runs after the pty is closed and while the switch is still set, so the shared manager
        // looks at this directory once more and can drop a port left by the test.
        m.rescan();
        ::unsetenv("PLAT_SERIAL_VIRTUAL");
        TempDirTest::TearDown();
    }

    vexil::test::SysLogCapture log; // from before the switch is set
    int master = -1, slave = -1;
    std::string tty;
    std::vector<SerialPortPtr> connected, disconnected;

private:
    int m_connected = 0, m_disconnected = 0;
};

// The switch never goes unnoticed: its first scan says in the log where the port list comes from.
TEST_F(VirtualPortTest, TheSwitchIsLoggedWhenItTakesEffect)
{
    auto& m = SerialPortManager::shared();
    m.rescan();
    // A second scan with the same value must not repeat the line, hence the count of 1 below.
    m.rescan();
    const std::string line = "PLAT_SERIAL_VIRTUAL=" + dir().string() + " is set";
    EXPECT_TRUE(log.waitFor(line, 2000));
    EXPECT_EQ(log.count(line), 1);
}

TEST_F(VirtualPortTest, RegisteredPtyIsListedOpenedConfiguredAndRemoved)
{
    ASSERT_TRUE(registerVirtualPort(dir().string(), "reader", tty, 0x0403, 0x6001));
    auto& m = SerialPortManager::shared();
    m.rescan();
    ASSERT_EQ(connected.size(), 1u);
    SerialPortPtr port = connected[0];
    EXPECT_EQ(port->name(), "reader");
    EXPECT_EQ(port->path(), tty);
    int v = 0, p = 0;
    ASSERT_TRUE(port->usbVendorProduct(v, p));
    EXPECT_EQ(v, 0x0403);
    EXPECT_EQ(p, 0x6001);
    // Observers hear of changes only, so the port must not be added to connected a second time.
    m.rescan(); // nothing changed: nothing reported
    EXPECT_EQ(connected.size(), 1u);
    ASSERT_EQ(m.availablePorts().size(), 1u);

    Recorder rec;
    port->setDelegate(&rec);
    // Set while the port is closed; open() has to apply it, as the terminal flags read below show.
    port->setStopBits(1);
    port->setParity(SerialPort::Parity::None);
    ASSERT_TRUE(port->open());
    termios t{};
    // The port opened the same terminal by its path, so the settings it made can be read through
    // the test's own slave descriptor.
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B115200));
    // With echo on, received bytes would be sent back to the master; with line mode on, they would
    // be held until a line end.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    // CSIZE covers several bits, so the field is compared as a whole with CS8.
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    port->setStopBits(2); // an open port takes a change at once (a pty keeps no parity)
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_cflag & CSTOPB, tcflag_t(CSTOPB));

    // Both ways, byte for byte; received data arrives on the main loop.
    const std::string out("\xAA\x01\x00\xFF", 4);
    EXPECT_TRUE(port->sendData(out.data(), out.size()));
    char buf[16] = {};
    ASSERT_EQ(::read(master, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), out);
    const std::string in("\x2A\xAA\x08\x00", 4);
    ASSERT_EQ(::write(master, in.data(), in.size()), 4);
    // Delivery needs the main loop to run, so the test pumps it until the bytes are there or 2
    // seconds have passed.
    ASSERT_TRUE(pumpUntil([&] { return rec.data.size() >= 4; }, 2000));
    EXPECT_EQ(rec.data, in);

    // Unplugged: the port is closed, its delegate told and the observers get it.
    unregisterVirtualPort(dir().string(), "reader");
    m.rescan();
    // Checked without pumping: rescan() has to tell the delegate and the observers before it
    // returns.
    EXPECT_EQ(rec.removed, 1);
    ASSERT_EQ(disconnected.size(), 1u);
    // Compares pointers: the observers get the very object reported as connected.
    EXPECT_EQ(disconnected[0], port);
    EXPECT_FALSE(port->isOpen());
    EXPECT_TRUE(m.availablePorts().empty());
    // The caller may still hold the port after removal; sending on it then fails by return value.
    EXPECT_FALSE(port->sendData(out.data(), out.size()));
}

TEST_F(VirtualPortTest, OtherSideClosingEndsReadingWithAnError)
{
    ASSERT_TRUE(registerVirtualPort(dir().string(), "reader", tty, 1, 2));
    auto& m = SerialPortManager::shared();
    m.rescan();
    ASSERT_EQ(connected.size(), 1u);
    Recorder rec;
    connected[0]->setDelegate(&rec);
    ASSERT_TRUE(connected[0]->open());
    ::close(slave);
    // Marks the descriptor as closed so that TearDown does not close the number again, which might
    // by then belong to something else.
    slave = -1;
    ::close(master);
    master = -1;
    // Reading ends by itself when the master goes: the error reaches the delegate through the
    // pumped loop, and the port is closed by then.
    ASSERT_TRUE(pumpUntil([&] { return !rec.errors.empty(); }, 2000));
    EXPECT_FALSE(connected[0]->isOpen());
    // The pty is gone with its master: the next scan drops the port.
    ASSERT_TRUE(pumpUntil([&] { return !disconnected.empty(); }, 2000));
    // The test does not call rescan() after the close, so the drop has to happen while the loop is
    // pumped. The delegate is told even though the error had already closed the port.
    EXPECT_EQ(rec.removed, 1);
}

} // namespace
} // namespace plat
