/*
 * Plays a USB bus in memory. Bus calls find the device through its handle and pass on to it, and
 * the device guards its queue and logs with its own mutex. IN transfers drain a queue of timed
 * items and sleep on a condition variable while nothing is due; OUT transfers are logged and given
 * to the handler, which can queue the reply for a later IN transfer. Where both locks are held,
 * the bus's is taken before the device's.
 */
#include "controlbox/fakeUsbBus.h"

#include "common/simIo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace vexil::sim {

namespace {

// Shares ownership of the device, so an open handle keeps it valid even after the bus is gone.
class FakeUsbHandle : public usb::UsbHandle {
public:
    explicit FakeUsbHandle(std::shared_ptr<FakeUsbDevice> d) : dev(std::move(d)) {}
    std::shared_ptr<FakeUsbDevice> dev;
};

} // namespace

// ---- device

void FakeUsbDevice::setOutHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_outHandler = std::move(handler);
}

void FakeUsbDevice::queueIn(const std::string& bytes, int delayMs, int tag)
{
    queueIn(std::string(bytes), delayMs, tag);
}

void FakeUsbDevice::queueIn(std::string&& bytes, int delayMs, int tag)
{
    // No item is made for an empty message, so it cannot stand for a zero-length packet that ends
    // a transfer.
    if (bytes.empty())
        return;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        Item it;
        it.bytes = std::move(bytes);
        // An absolute time, with a negative delay taken as 0. The queue keeps its order whatever
        // the times: an item due at once, queued behind one due in 100 ms, also waits those 100
        // ms.
        it.readyAt = io::nowMs() + std::max(delayMs, 0);
        it.tag = tag;
        m_in.push_back(std::move(it));
    }
    m_cv.notify_all();
}

void FakeUsbDevice::queueUnplug(int delayMs)
{
    {
        std::lock_guard<std::mutex> l(m_mutex);
        Item it;
        it.readyAt = io::nowMs() + std::max(delayMs, 0);
        it.unplug = true;
        m_in.push_back(std::move(it));
    }
    m_cv.notify_all();
}

std::size_t FakeUsbDevice::dropIn(int tag)
{
    std::lock_guard<std::mutex> l(m_mutex);
    std::size_t dropped = 0;
    for (auto it = m_in.begin(); it != m_in.end();) {
        if (it->tag == tag) {
            // Bytes already handed out do not count: a 1300-byte message sent up to pos 1024 adds
            // 276.
            dropped += it->bytes.size() - it->pos;
            it = m_in.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

std::size_t FakeUsbDevice::queuedIn() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    std::size_t n = 0;
    for (const Item& it : m_in)
        n += it.bytes.size() - it.pos;
    return n;
}

void FakeUsbDevice::unplug()
{
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // Queued items stay, but transferIn looks at this flag before the queue, so they no longer
        // go out.
        m_plugged = false;
    }
    m_cv.notify_all();
}

bool FakeUsbDevice::plugged() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_plugged;
}

std::vector<int> FakeUsbDevice::inRequests() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_inRequests;
}

std::string FakeUsbDevice::outBytes() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_out;
}

bool FakeUsbDevice::claimed() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_claimed;
}

void FakeUsbDevice::setClaimed(bool c)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_claimed = c;
}

void FakeUsbDevice::wake() { m_cv.notify_all(); }

int FakeUsbDevice::transferIn(unsigned char* data, int length, int* transferred, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> l(m_mutex);
    m_inRequests.push_back(length);
    const long long deadline = timeoutMs ? io::nowMs() + timeoutMs : std::numeric_limits<long long>::max();
    std::size_t got = 0;
    const std::size_t len = length > 0 ? static_cast<std::size_t>(length) : 0;
    auto done = [&](int rc) {
        *transferred = static_cast<int>(got);
        return rc;
    };
    for (;;) {
        // Tested again after each wait, so an unplug in the middle of a transfer is reported along
        // with the bytes received until then.
        if (!m_plugged)
            return done(usb::ERROR_NO_DEVICE);
        if (got == len)
            return done(usb::SUCCESS);
        const long long now = io::nowMs();
        if (!m_in.empty() && m_in.front().readyAt <= now && m_in.front().unplug) {
            m_in.pop_front();
            m_plugged = false;
            m_cv.notify_all();
            return done(usb::ERROR_NO_DEVICE);
        }
        if (!m_in.empty() && m_in.front().readyAt <= now) {
            Item& it = m_in.front();
            const std::size_t avail = it.bytes.size() - it.pos;
            const std::size_t room = len - got;
            if (avail <= room) {
                std::memcpy(data + got, it.bytes.data() + it.pos, avail);
                got += avail;
                m_in.pop_front();
                // pos moves in whole packets, so this remainder is that of the full message. 1300
                // bytes end with a packet of 276 and finish the transfer; 1024 bytes end on a full
                // packet, and the transfer goes on to the next item or its time-out.
                if (avail % PACKET != 0)
                    return done(usb::SUCCESS); // a short packet ends the transfer
                continue;
            }
            // A message is split at packet borders only. With length 1000 and 1300 bytes queued,
            // the first pass takes 512; the 488 bytes of room left hold no whole packet, so the
            // transfer ends in overflow with 512 transferred and 788 still queued.
            const std::size_t take = room - room % PACKET;
            if (take == 0)
                return done(usb::ERROR_OVERFLOW); // the next packet does not fit
            std::memcpy(data + got, it.bytes.data() + it.pos, take);
            it.pos += take;
            got += take;
            continue;
        }
        // Comes after the queue checks, so data that is ready wins over a deadline that has
        // passed.
        if (now >= deadline)
            return done(usb::ERROR_TIMEOUT);
        long long until = deadline;
        if (!m_in.empty())
            until = std::min(until, m_in.front().readyAt);
        // Sleeps until the front item is due or the deadline, at most 1 second at a time, and
        // releases the lock meanwhile so that queueIn and unplug can get in. A wake-up just
        // repeats the checks above.
        m_cv.wait_for(l, std::chrono::milliseconds(std::max<long long>(1, std::min<long long>(until - now, 1000))));
    }
}

int FakeUsbDevice::transferOut(const unsigned char* data, int length, int* transferred)
{
    std::function<void(const std::string&)> handler;
    std::string bytes(reinterpret_cast<const char*>(data), length > 0 ? static_cast<std::size_t>(length) : 0);
    {
        std::lock_guard<std::mutex> l(m_mutex);
        *transferred = 0;
        if (!m_plugged)
            return usb::ERROR_NO_DEVICE;
        m_out += bytes;
        // Copied so that it can run after the lock is released: a handler that calls queueIn takes
        // the same non-recursive mutex and would deadlock under it.
        handler = m_outHandler;
        *transferred = length;
    }
    if (handler)
        handler(bytes);
    return usb::SUCCESS;
}

// ---- bus

FakeUsbBus::~FakeUsbBus()
{
    std::lock_guard<std::mutex> l(m_mutex);
    for (auto& d : m_devices)
        d->wake();
}

std::shared_ptr<FakeUsbDevice> FakeUsbBus::plug(uint16_t vendor, uint16_t product)
{
    auto d = std::make_shared<FakeUsbDevice>(vendor, product);
    std::lock_guard<std::mutex> l(m_mutex);
    m_devices.push_back(d);
    return d;
}

int FakeUsbBus::users() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_users;
}

int FakeUsbBus::init()
{
    std::lock_guard<std::mutex> l(m_mutex);
    ++m_users;
    return 0;
}

void FakeUsbBus::exit()
{
    std::lock_guard<std::mutex> l(m_mutex);
    --m_users;
}

int FakeUsbBus::listDevices(std::vector<usb::UsbDeviceEntry>& out)
{
    out.clear();
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_listErr != 0)
        return m_listErr;
    for (const auto& d : m_devices) {
        if (!d->plugged())
            continue;
        usb::UsbDeviceEntry e;
        e.device = d;
        e.vendor = d->vendor();
        e.product = d->product();
        out.push_back(std::move(e));
    }
    return static_cast<int>(out.size());
}

int FakeUsbBus::open(const std::shared_ptr<usb::UsbDevice>& device, std::shared_ptr<usb::UsbHandle>& handle)
{
    handle.reset();
    auto d = std::dynamic_pointer_cast<FakeUsbDevice>(device);
    if (!d)
        return usb::ERROR_INVALID_PARAM;
    if (!d->plugged())
        return usb::ERROR_NO_DEVICE;
    if (d->openErr() != 0)
        return d->openErr();
    handle = std::make_shared<FakeUsbHandle>(d);
    return 0;
}

void FakeUsbBus::close(std::shared_ptr<usb::UsbHandle>& handle) { handle.reset(); }

int FakeUsbBus::claimInterface(usb::UsbHandle& handle, int interfaceNumber)
{
    auto* h = dynamic_cast<FakeUsbHandle*>(&handle);
    // The device has a single interface, number 0, as configSummary reports.
    if (!h || interfaceNumber != 0)
        return usb::ERROR_NOT_FOUND;
    if (h->dev->claimErr() != 0)
        return h->dev->claimErr();
    h->dev->setClaimed(true);
    return 0;
}

int FakeUsbBus::releaseInterface(usb::UsbHandle& handle, int)
{
    auto* h = dynamic_cast<FakeUsbHandle*>(&handle);
    if (!h)
        return usb::ERROR_NOT_FOUND;
    h->dev->setClaimed(false);
    return 0;
}

int FakeUsbBus::bulkTransfer(usb::UsbHandle& handle, unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned timeoutMs)
{
    *transferred = 0;
    auto* h = dynamic_cast<FakeUsbHandle*>(&handle);
    if (!h)
        return usb::ERROR_INVALID_PARAM;
    // Bit 7 of an endpoint address marks the IN direction. The time-out goes to IN transfers only;
    // an OUT transfer completes when the handler returns.
    if (endpoint == 0x81)
        return h->dev->transferIn(data, length, transferred, timeoutMs);
    if (endpoint == 0x02)
        return h->dev->transferOut(data, length, transferred);
    return usb::ERROR_PIPE;
}

int FakeUsbBus::configSummary(const std::shared_ptr<usb::UsbDevice>& device, usb::UsbConfigSummary& out)
{
    out = usb::UsbConfigSummary();
    auto d = std::dynamic_pointer_cast<FakeUsbDevice>(device);
    if (!d)
        return usb::ERROR_INVALID_PARAM;
    out.numConfigurations = 1;
    out.deviceClass = 0xFF;
    out.vendor = d->vendor();
    out.product = d->product();
    usb::UsbAltSettingInfo alt;
    alt.interfaceNumber = 0;
    // The addresses must match those bulkTransfer accepts, and 512 the PACKET size that transferIn
    // cuts by.
    alt.endpoints = {{0x02, 512}, {0x81, 512}};
    out.interfaces.push_back({alt});
    return 0;
}

} // namespace vexil::sim
