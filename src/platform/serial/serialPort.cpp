/*
 * Opens, configures, reads and writes tty devices, and keeps the list of ports present in step
 * with the system. A port's descriptor and settings sit in one mutex-guarded Impl; setters change
 * it and then push the whole set to the device. Reading is driven by a watch on the main run loop,
 * which calls onReadable(), and from there bytes or an error go to the delegate. The manager
 * compares a fresh scan with its list, retires ports that vanished, makes objects for new ones and
 * tells the observers. Callbacks run with the port and list mutexes released, so they may call
 * back into the port or the list.
 */
#include "platform/serial/serialPort.h"

#include "platform/foundation/runLoop.h"
#include "platform/foundation/system.h"
#include "platform/foundation/timer.h"
#include "platform/serial/serialPortList.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// Answers B0 for a rate outside the table, which setBaudRate() takes as a refusal. For example
// 9600 gives B9600, while 14400 matches no row and gives B0.
speed_t speedOf(int baud)
{
    static const struct {
        int baud;
        speed_t speed;
    } table[] = {{300, B300},       {1200, B1200},     {2400, B2400},     {4800, B4800},
                 {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                 {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& e : table)
        if (e.baud == baud)
            return e.speed;
    return B0;
}

} // namespace

struct SerialPort::Impl {
    mutable std::mutex mutex; // fd and settings
    int fd = -1;
    // 0 means that no watch exists; startWatching() and stopWatching() both test for it.
    int watchId = 0; // the main loop's watch of fd; touched on the main thread only
    int baud = 115200;
    int stopBits = 1;
    Parity parity = Parity::None;
    bool rtsCts = false;
    bool rts = false;
    bool dtr = false;
    // Atomic, because delegate() reads it without the mutex just before a callback. The port does
    // not own the object.
    std::atomic<SerialPortDelegate*> delegate{nullptr};
};

SerialPort::SerialPort(std::string path, std::string name, int vendor, int product)
    : m_path(std::move(path)), m_name(std::move(name)), m_vendor(vendor), m_product(product),
      m_impl(std::make_unique<Impl>())
{
}

SerialPort::~SerialPort()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (m_impl->fd >= 0)
        ::close(m_impl->fd);
}

// Both ids must be known. On false the caller's variables keep their values, which rescan() relies
// on when it presets them to -1.
bool SerialPort::usbVendorProduct(int& vendor, int& product) const
{
    if (m_vendor < 0 || m_product < 0)
        return false;
    vendor = m_vendor;
    product = m_product;
    return true;
}

// The inner block ends the lock before applySettings() runs, because that method takes the same
// non-recursive mutex and would deadlock otherwise. A change that answers false leaves the device
// untouched.
void SerialPort::changeSettings(const std::function<bool(Impl&)>& change)
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (!change(*m_impl))
            return;
    }
    applySettings();
}

void SerialPort::setBaudRate(int baud)
{
    changeSettings([baud](Impl& s) {
        // An unknown rate is dropped without notice and the former one stays, so s.baud always has
        // a row in the table when applySettings() looks it up.
        if (speedOf(baud) == B0)
            return false;
        s.baud = baud;
        return true;
    });
}

int SerialPort::baudRate() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->baud;
}

void SerialPort::setStopBits(int bits)
{
    changeSettings([bits](Impl& s) {
        // Any count other than 2 becomes 1.
        s.stopBits = bits == 2 ? 2 : 1;
        return true;
    });
}

void SerialPort::setParity(Parity parity)
{
    changeSettings([parity](Impl& s) {
        s.parity = parity;
        return true;
    });
}

void SerialPort::setFlowControl(bool rtsCts)
{
    changeSettings([rtsCts](Impl& s) {
        s.rtsCts = rtsCts;
        return true;
    });
}

void SerialPort::setRTS(bool on)
{
    changeSettings([on](Impl& s) {
        s.rts = on;
        return true;
    });
}

void SerialPort::setDTR(bool on)
{
    changeSettings([on](Impl& s) {
        s.dtr = on;
        return true;
    });
}

// Writes the complete set of settings, not just the changed one. On a closed port it does nothing;
// the values wait in Impl until open() calls it again.
void SerialPort::applySettings()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const Impl& s = *m_impl;
    if (s.fd < 0)
        return;
    termios t{};
    if (::tcgetattr(s.fd, &t) != 0)
        return;
    ::cfmakeraw(&t);
    // CLOCAL ignores the carrier line, so a device that does not raise it can still be used; CREAD
    // turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    // The flags read back may still hold an earlier configuration, so they are cleared before the
    // wanted ones are set. Without this, going from two stop bits to one would have no effect.
    t.c_cflag &= ~(CSTOPB | PARENB | PARODD | CRTSCTS);
    if (s.stopBits == 2)
        t.c_cflag |= CSTOPB;
    // PARENB alone means even parity; PARODD turns it into odd.
    if (s.parity != Parity::None)
        t.c_cflag |= PARENB | (s.parity == Parity::Odd ? PARODD : 0);
    if (s.rtsCts)
        t.c_cflag |= CRTSCTS;
    // VMIN 1: an empty non-blocking read answers EAGAIN; 0 then means the line hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speedOf(s.baud));
    ::cfsetospeed(&t, speedOf(s.baud));
    ::tcsetattr(s.fd, TCSANOW, &t);
    // Ptys have no modem lines: the requests fail there and change nothing.
    int rts = TIOCM_RTS, dtr = TIOCM_DTR;
    ::ioctl(s.fd, s.rts ? TIOCMBIS : TIOCMBIC, &rts);
    ::ioctl(s.fd, s.dtr ? TIOCMBIS : TIOCMBIC, &dtr);
}

bool SerialPort::open()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // Opening an open port succeeds and keeps the descriptor and its watch.
        if (m_impl->fd >= 0)
            return true;
        // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK is what
        // lets onReadable() read until EAGAIN and sendData() keep its own time limit.
        const int fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        m_impl->fd = fd;
    }
    applySettings();
    // The task holds a weak reference, so a port dropped before the main thread gets to it is
    // neither kept alive nor touched.
    std::weak_ptr<SerialPort> weak = weak_from_this();
    RunLoop::runOnMain([weak] {
        if (auto self = weak.lock())
            self->startWatching();
    });
    return true;
}

// Main thread only, as it touches watchId. It is called after open() and again when a new main
// loop begins, so it has to cope with a port that is closed or already watched.
void SerialPort::startWatching()
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        fd = m_impl->fd;
    }
    // The port may have been closed between open() and this task; a second watch on the same
    // descriptor would deliver twice and lose the first id.
    if (fd < 0 || m_impl->watchId)
        return;
    std::weak_ptr<SerialPort> weak = weak_from_this();
    m_impl->watchId = RunLoop::main().addFd(fd, RunLoop::FdRead, [weak](int, unsigned) {
        if (auto s = weak.lock())
            s->onReadable();
    });
}

void SerialPort::mainLoopEnded()
{
    m_impl->watchId = 0; // the watch went with the loop
}

void SerialPort::stopWatching()
{
    if (m_impl->watchId) {
        RunLoop::main().removeFd(m_impl->watchId);
        m_impl->watchId = 0;
    }
}

// Must run on the main thread while a loop exists, because of watchId. A repeated call finds no
// watch and no descriptor and changes nothing.
void SerialPort::closeNow()
{
    // The watch goes before the descriptor, so that no notifier looks at a closed (or reused) one.
    stopWatching();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (m_impl->fd >= 0)
        ::close(m_impl->fd);
    m_impl->fd = -1;
}

void SerialPort::close()
{
    std::weak_ptr<SerialPort> weak = weak_from_this();
    // Closes at once on the main thread, when there is no loop to post to, or when no shared_ptr
    // owns the port and a task could not hold a weak reference. Otherwise the close is posted, and
    // isOpen() may still answer true after close() returns.
    if (RunLoop::isMainThread() || !RunLoop::available() || weak.expired()) {
        closeNow();
        return;
    }
    RunLoop::main().post([weak] {
        if (auto s = weak.lock())
            s->closeNow();
    });
}

bool SerialPort::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->fd >= 0;
}

// Holds the port's mutex for the whole write, so blocks from different threads do not mix, but
// other calls on the port may wait up to a second. False can also mean that the first part of the
// block went out. An empty block on an open port succeeds.
bool SerialPort::sendData(const void* data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (m_impl->fd < 0 || (!data && size))
        return false;
    const auto* p = static_cast<const unsigned char*>(data);
    // One deadline for the whole block, not for each wait: if the first wait takes 700 ms, about
    // 300 ms remain for the rest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (size) {
        const ssize_t n = ::write(m_impl->fd, p, size);
        // A tty may take part of the block. Of 4096 bytes with 1000 accepted, p moves on by 1000
        // and 3096 remain for the next pass.
        if (n > 0) {
            p += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The cast cuts off fractions, so less than a millisecond left counts as expired and
            // poll() is never given 0 or a negative timeout, which would mean an endless wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd pfd{m_impl->fd, POLLOUT, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()));
            continue;
        }
        return false;
    }
    return true;
}

void SerialPort::setDelegate(SerialPortDelegate* delegate)
{
    m_impl->delegate = delegate;
}

SerialPortDelegate* SerialPort::delegate() const
{
    return m_impl->delegate.load();
}

// Drains the descriptor until it reports EAGAIN. The mutex is held for the read alone and released
// before the delegate is called, so the delegate may send, change settings or close from inside
// the callback.
void SerialPort::onReadable()
{
    auto keep = shared_from_this(); // a delegate may drop the last other reference
    for (;;) {
        // Reused on each pass, so a delegate must copy what it wants to keep. Data comes in pieces
        // of at most 1024 bytes: 2500 waiting bytes can arrive as 1024, 1024 and 452, with no
        // regard to message borders.
        unsigned char buf[1024];
        ssize_t n;
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            // Checked on each pass, because the delegate may have closed the port during the
            // previous one.
            if (m_impl->fd < 0)
                return;
            n = ::read(m_impl->fd, buf, sizeof buf);
        }
        if (n > 0) {
            if (SerialPortDelegate* d = delegate())
                d->serialPortDidReceiveData(*this, buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of the device (a pty whose other side closed, an unplugged adapter): stop reading,
        // and let the port list find out whether the port is gone.
        const std::string error = n == 0 ? std::string("end of file") : std::string(std::strerror(errno));
        // Closed before the delegate hears of it, so isOpen() is false in the callback and a dead
        // line cannot keep waking the loop.
        closeNow();
        if (SerialPortDelegate* d = delegate())
            d->serialPortDidEncounterError(*this, error);
        // Posted instead of called, so that the scan does not run inside this read callback.
        RunLoop::main().post([] { SerialPortManager::shared().rescan(); });
        return;
    }
}

void SerialPort::removedFromSystem()
{
    close();
    if (SerialPortDelegate* d = delegate())
        d->serialPortWasRemovedFromSystem(*this);
}

// ---- manager

SerialPortManager& SerialPortManager::shared()
{
    // The static's initializer runs once even with several threads calling, so the loop observers
    // are registered a single time.
    static SerialPortManager* manager = [] {
        auto* m = new SerialPortManager; // lives for the process
        // A main run loop that ends takes the polling timer and the ports' watches with it; the
        // next one takes both up again, so that open ports keep delivering.
        RunLoop::observeMainLoop([m] { m->mainLoopBegun(); }, [m] { m->mainLoopEnded(); });
        return m;
    }();
    // Tried on every call, because the main loop may not have existed at the earlier ones; once
    // polling is on it returns early.
    manager->startPolling();
    return *manager;
}

void SerialPortManager::mainLoopBegun()
{
    startPolling();
    // Closed ports are in the list too; startWatching() returns at once for them.
    for (const auto& p : availablePorts())
        p->startWatching();
}

void SerialPortManager::mainLoopEnded()
{
    std::vector<SerialPortPtr> ports;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared so that the next startPolling() makes a new timer on the next loop.
        m_polling = false;
        ports = m_ports;
    }
    for (const auto& p : ports)
        p->mainLoopEnded();
}

void SerialPortManager::startPolling()
{
    if (!RunLoop::available())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_polling)
            return;
        // Set before the task is handed over, so a second caller cannot start a second timer. The
        // lock ends here because rescan() takes m_mutex itself.
        m_polling = true;
    }
    RunLoop::runOnMain([this] {
        Timer::scheduled(1.0, true, [this](Timer&) { rescan(); }, Mode::Common);
        // The timer first fires after a second; this fills the list without that wait.
        rescan();
    });
}

std::vector<SerialPortPtr> SerialPortManager::availablePorts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ports;
}

int SerialPortManager::addObserver(Event event, Observer fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int id = m_nextId++;
    // The function is held by shared_ptr, so the copy of the entries that rescan() makes keeps it
    // alive even if it is removed while being called. Such an observer can still get that one last
    // call.
    m_observers.push_back({id, event, std::make_shared<Observer>(std::move(fn))});
    return id;
}

void SerialPortManager::removeObserver(int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(), [id](const Entry& e) { return e.id == id; }),
                      m_observers.end());
}

void SerialPortManager::rescan()
{
    // Held to the end, callbacks included, so two scans cannot report their changes interleaved.
    // An observer or delegate called from here must not call rescan() itself, since this mutex is
    // not recursive.
    std::lock_guard<std::mutex> scanLock(m_scanMutex);
    const char* virtualDir = simulatorSwitch("PLAT_SERIAL_VIRTUAL", "the serial port list");
    const std::vector<serial::PortEntry> entries = virtualDir
                                                       ? serial::listVirtualPorts(virtualDir)
                                                       : serial::listSysfsPorts("/sys/class/tty", "/dev");
    std::vector<SerialPortPtr> added, removed;
    std::vector<Entry> observers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A port is the same when path, name and both ids agree. Another adapter that appears
        // under the same path between two scans therefore counts as one port removed and one
        // added.
        auto same = [](const SerialPortPtr& p, const serial::PortEntry& e) {
            int v = -1, pr = -1;
            p->usbVendorProduct(v, pr);
            return p->path() == e.path && p->name() == e.name && v == e.vendor && pr == e.product;
        };
        // Ports still present keep their object, so open ones and their delegates carry on. With
        // ttyUSB0 listed and ttyUSB0 and ttyACM0 found, kept takes over the old ttyUSB0 object,
        // and a new ttyACM0 goes into both kept and added.
        std::vector<SerialPortPtr> kept;
        for (const auto& p : m_ports) {
            const bool present =
                std::any_of(entries.begin(), entries.end(), [&](const serial::PortEntry& e) { return same(p, e); });
            (present ? kept : removed).push_back(p);
        }
        for (const auto& e : entries) {
            if (std::none_of(kept.begin(), kept.end(), [&](const SerialPortPtr& p) { return same(p, e); })) {
                auto p = std::make_shared<SerialPort>(e.path, e.name, e.vendor, e.product);
                kept.push_back(p);
                added.push_back(p);
            }
        }
        m_ports = kept;
        observers = m_observers;
    }
    // The list is already updated and m_mutex free here, so a callback that asks for
    // availablePorts() gets the new state. The vector keeps the removed ports alive until the
    // observers have seen them.
    for (const auto& p : removed)
        p->removedFromSystem();
    auto tell = [&](Event ev, const std::vector<SerialPortPtr>& ports) {
        if (ports.empty())
            return;
        for (const auto& o : observers)
            if (o.event == ev)
                (*o.fn)(ports);
    };
    // Removals come first, so a replaced device is reported as gone before its successor appears.
    tell(Event::Disconnected, removed);
    tell(Event::Connected, added);
}

} // namespace plat
