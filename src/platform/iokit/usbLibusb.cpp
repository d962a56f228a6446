// The libusb-1.0 backend: hot-plug (or one enumeration) and libusb's event descriptors on the
// run loop, so transfers complete on the loop's thread.
#include "platform/iokit/usbHost.h"
#include "platform/iokit/usbHostBackends.h"

#include "platform/foundation/runLoop.h"
#include "platform/foundation/timer.h"

#include <libusb.h>
#include <poll.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace plat {

namespace {

// Translates libusb's return codes into the kUsb* results of the interface. Codes without a
// counterpart, such as access or pipe errors, become kUsbError.
int mapStatus(int s)
{
    switch (s) {
    case LIBUSB_SUCCESS: return kUsbOk;
    case LIBUSB_ERROR_NO_DEVICE: return kUsbGone;
    case LIBUSB_ERROR_TIMEOUT: return kUsbTimeout;
    case LIBUSB_ERROR_BUSY: return kUsbBusy;
    default: return kUsbError;
    }
}

// Declared early because the two classes refer to each other; LibusbDevice members that call into
// the host are defined after LibusbHost.
class LibusbHost;

// One physical device. It holds its own libusb reference, so the raw pointer stays valid while
// callers keep the object, even after removal. Once detached, m_dev is null and the object only
// answers from its cached descriptor or returns errors.
class LibusbDevice : public UsbDevice {
public:
    LibusbDevice(LibusbHost* host, libusb_device* dev) : m_host(host), m_dev(libusb_ref_device(dev))
    {
        // The descriptor is cached so that the vendor and product ids can still be read after the
        // device has gone.
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(dev, &d);
        m_desc = d;
    }
    ~LibusbDevice() override { detach(); }
    // Ends every use of libusb for this device; the host calls it before libusb_exit.
    void detach()
    {
        // A null m_dev marks a device already detached, so the host and the destructor may both
        // call this.
        if (!m_dev)
            return;
        // Must come first: close() uses m_host to run libusb events and needs the device reference
        // still held.
        close();
        libusb_unref_device(m_dev);
        m_dev = nullptr;
        m_host = nullptr;
    }
    libusb_device* raw() const { return m_dev; }
    int vendorId() const override { return m_desc.idVendor; }
    int productId() const override { return m_desc.idProduct; }

    bool serialString(std::string& out) override
    {
        if (!m_dev)
            return false;
        libusb_device_handle* h = m_handle;
        bool temp = false;
        // A device that is not open gets a temporary handle just for this read, so the caller's
        // open state does not change.
        if (!h) {
            if (libusb_open(m_dev, &h) != 0)
                return false;
            temp = true;
        }
        unsigned char buf[512] = {};
        // A string index of 0 means the device has no serial number, which is reported as a
        // failure.
        const int n = m_desc.iSerialNumber
                          ? libusb_get_string_descriptor(h, m_desc.iSerialNumber, 0x0409, buf, sizeof buf)
                          : -1;
        if (temp)
            libusb_close(h);
        if (n < 2)
            return false;
        // The first two bytes are the descriptor's length and type; 16-bit characters follow, low
        // byte first. With n = 10 the loop takes bytes 2, 4, 6 and 8, giving four characters. With
        // n = 2 the string is empty but the call succeeds.
        out.clear();
        for (int k = 0; k < (n - 1) / 2 && 2 + 2 * k < n; ++k)
            out.push_back(static_cast<char>(buf[2 + 2 * k]));
        return true;
    }

    int open() override
    {
        if (!m_dev)
            return kUsbGone;
        // Opening twice is harmless: the existing handle is kept rather than overwritten and
        // leaked.
        if (m_handle)
            return kUsbOk;
        return mapStatus(libusb_open(m_dev, &m_handle));
    }
    void close() override;
    bool isOpen() const override { return m_handle != nullptr; }

    int setFirstConfiguration() override
    {
        if (!m_handle)
            return kUsbNotOpen;
        if (m_desc.bNumConfigurations < 1)
            return kUsbNoConfiguration;
        libusb_config_descriptor* cfg = nullptr;
        if (libusb_get_config_descriptor(m_dev, 0, &cfg) != 0 || !cfg)
            return kUsbNoConfiguration;
        // The value is copied out because the descriptor is freed on the next line.
        const int value = cfg->bConfigurationValue;
        libusb_free_config_descriptor(cfg);
        // Setting the configuration that is already active would make libusb issue a lightweight
        // device reset, so that case returns early.
        int current = -1;
        if (libusb_get_configuration(m_handle, &current) == 0 && current == value)
            return kUsbOk;
        return mapStatus(libusb_set_configuration(m_handle, value));
    }

    // Claims interface 0 of the active configuration and records its endpoints, which define the
    // pipe numbers for submit(). It needs open() first, and a configuration must be active.
    int claimFirstInterface() override
    {
        if (!m_handle)
            return kUsbNotOpen;
        libusb_config_descriptor* cfg = nullptr;
        if (libusb_get_active_config_descriptor(m_dev, &cfg) != 0 || !cfg)
            return kUsbNoConfiguration;
        if (cfg->bNumInterfaces < 1 || cfg->interface[0].num_altsetting < 1) {
            libusb_free_config_descriptor(cfg);
            return kUsbNoInterface;
        }
        const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
        // alt points into cfg, so the interface number and endpoint addresses must be copied
        // before cfg is freed.
        m_iface = alt.bInterfaceNumber;
        m_endpoints.clear();
        for (int i = 0; i < alt.bNumEndpoints; ++i)
            m_endpoints.push_back(alt.endpoint[i].bEndpointAddress);
        libusb_free_config_descriptor(cfg);
        // Lets libusb unbind a kernel driver at the claim and rebind it at the release. The result
        // is ignored, as platforms without this support can still try the claim.
        libusb_set_auto_detach_kernel_driver(m_handle, 1);
        const int rc = libusb_claim_interface(m_handle, m_iface);
        // submit() checks this flag, so endpoints recorded before a failed claim are not used.
        m_claimed = rc == 0;
        return mapStatus(rc);
    }

    int writeBulk(int pipe, const void* data, size_t len, Completion done) override
    {
        return submit(pipe, false, data, nullptr, len, std::move(done));
    }
    int readBulk(int pipe, void* buf, size_t len, Completion done) override
    {
        return submit(pipe, true, nullptr, buf, len, std::move(done));
    }
    int controlIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint16_t len) override
    {
        if (!m_handle)
            return kUsbNotOpen;
        // Blocks for up to 1000 ms. libusb handles events while it waits, so bulk completions may
        // run before this returns.
        const int n = libusb_control_transfer(m_handle, 0xC0, request, value, index,
                                              static_cast<unsigned char*>(data), len, 1000);
        // Non-negative values are byte counts and pass through unchanged; only negative ones are
        // error codes.
        return n < 0 ? mapStatus(n) : n;
    }
    int controlOut(uint8_t request, uint16_t value, uint16_t index, const void* data, uint16_t len) override
    {
        if (!m_handle)
            return kUsbNotOpen;
        // libusb takes a non-const buffer, so the data is copied rather than cast. A null data
        // pointer sends a request with no data stage, whatever len says.
        std::vector<unsigned char> copy(static_cast<const unsigned char*>(data),
                                        static_cast<const unsigned char*>(data) + (data ? len : 0));
        const int n = libusb_control_transfer(m_handle, 0x40, request, value, index, copy.data(),
                                              static_cast<uint16_t>(copy.size()), 1000);
        return n < 0 ? mapStatus(n) : n;
    }

private:
    // State of one bulk transfer, allocated in submit() and owned by the transfer until
    // completed() deletes it.
    struct Pending {
        LibusbDevice* owner;
        // libusb works on this buffer and not on the caller's, so write data may be discarded
        // after submit(), and a cancelled read cannot write into memory the caller has released.
        std::vector<unsigned char> buf;
        // The caller's buffer for a read, null for a write.
        void* dest;
        Completion done;
        // Set by close(). From then on completed() must not touch owner or dest, since either may
        // be gone.
        bool cancelled = false;
    };

    // Called by libusb from its event handling, normally via handleEvents() on the run loop. It
    // frees both the transfer and its Pending record on either path.
    static void LIBUSB_CALL completed(libusb_transfer* t)
    {
        auto* p = static_cast<Pending*>(t->user_data);
        if (!p->cancelled) {
            p->owner->m_pending.erase(t);
            const int rc = t->status == LIBUSB_TRANSFER_COMPLETED ? kUsbOk
                           : t->status == LIBUSB_TRANSFER_NO_DEVICE ? kUsbGone
                           : t->status == LIBUSB_TRANSFER_TIMED_OUT ? kUsbTimeout
                                                                    : kUsbError;
            const size_t n = static_cast<size_t>(t->actual_length);
            // Only a successful read reaches the caller's buffer. On an error the byte count is
            // still passed on, but the data is not copied.
            if (p->dest && rc == kUsbOk)
                std::memcpy(p->dest, p->buf.data(), n);
            // The callback is moved out and everything freed before it runs, because it may close
            // or destroy the device or submit another transfer. Nothing of this object may be used
            // after the call.
            Completion done = std::move(p->done);
            delete p;
            libusb_free_transfer(t);
            if (done)
                done(rc, n);
            return;
        }
        delete p;
        libusb_free_transfer(t);
    }

    int submit(int pipe, bool in, const void* src, void* dest, size_t len, Completion done);

    // Null after detach().
    LibusbHost* m_host;
    libusb_device* m_dev;
    libusb_device_descriptor m_desc{};
    libusb_device_handle* m_handle = nullptr;
    int m_iface = 0;
    bool m_claimed = false;
    // Endpoint addresses in descriptor order; pipe n is element n - 1.
    std::vector<uint8_t> m_endpoints;
    // Transfers submitted and neither completed nor cancelled. close() walks this set to cancel
    // them.
    std::set<libusb_transfer*> m_pending;
};

// Owns the libusb context and connects it to one run loop. File descriptor watches, and a timer
// where needed, drive handleEvents(); arrivals and removals end up in arrived() and left(), which
// keep m_devices in step and call the user's callbacks.
class LibusbHost : public UsbHost {
public:
    // Binds to the run loop of the constructing thread; later events and callbacks are delivered
    // there.
    LibusbHost(const UsbMatch& match, Callback added, Callback removed)
        : m_match(match), m_added(std::move(added)), m_removed(std::move(removed)), m_loop(&RunLoop::current())
    {
    }
    ~LibusbHost() override
    {
        if (m_hotplug)
            libusb_hotplug_deregister_callback(m_ctx, m_handle);
        // Devices go first, while the context and its event handling still work, because closing
        // one may have to collect cancelled transfers.
        m_devices.clear();
        // Callers may still hold devices, including ones removed earlier. Detaching them drops
        // their handles and references before libusb_exit and leaves the objects inert.
        for (auto& w : m_all)
            if (auto d = w.lock())
                d->detach();
        if (m_timer)
            m_timer->invalidate();
        for (auto& w : m_watches)
            m_loop->removeFd(w.second);
        // Null when libusb_init failed. The notifiers are cleared so that libusb_exit does not
        // call back into a host being destroyed.
        if (m_ctx) {
            libusb_set_pollfd_notifiers(m_ctx, nullptr, nullptr, nullptr);
            libusb_exit(m_ctx);
        }
    }

    bool start(std::string* error)
    {
        const int rc = libusb_init(&m_ctx);
        if (rc != 0) {
            m_ctx = nullptr;
            if (error)
                *error = std::string("libusb_init: ") + libusb_error_name(rc);
            return false;
        }
        // The descriptors that exist now are watched here; the notifiers below cover those libusb
        // adds or drops later.
        const libusb_pollfd** fds = libusb_get_pollfds(m_ctx);
        for (int i = 0; fds && fds[i]; ++i)
            watch(fds[i]->fd, fds[i]->events);
        libusb_free_pollfds(fds);
        libusb_set_pollfd_notifiers(m_ctx, &LibusbHost::fdAdded, &LibusbHost::fdRemoved, this);
        // Some systems cannot signal libusb's timeouts through a descriptor; there a 50 ms timer
        // polls instead.
        if (!libusb_pollfds_handle_timeouts(m_ctx))
            m_timer = Timer::scheduled(0.05, true, [this](Timer&) { handleEvents(); }, Mode::Common);
        // Registered before the enumeration below so that a device plugged in between the two is
        // not missed. One seen by both is filtered out in arrived(). Without hot-plug support only
        // the enumeration reports devices.
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            const int r = libusb_hotplug_register_callback(
                m_ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                m_match.vendor >= 0 ? m_match.vendor : LIBUSB_HOTPLUG_MATCH_ANY,
                m_match.product >= 0 ? m_match.product : LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                &LibusbHost::hotplug, this, &m_handle);
            m_hotplug = r == 0;
        }
        // Devices present now, before start returns.
        libusb_device** list = nullptr;
        // A negative count means failure: the loop is skipped and start still succeeds with no
        // devices.
        const ssize_t n = libusb_get_device_list(m_ctx, &list);
        for (ssize_t i = 0; i < n; ++i)
            arrived(list[i]);
        // Also drops the list's reference to each device; the ones kept hold their own.
        if (list)
            libusb_free_device_list(list, 1);
        return true;
    }

    // Handles whatever is ready and returns at once, since the zero timeout keeps it from blocking
    // the run loop.
    void handleEvents()
    {
        timeval zero{0, 0};
        libusb_handle_events_timeout_completed(m_ctx, &zero, nullptr);
    }

private:
    // Translates poll flags into run loop flags and stores the watch id under the descriptor, so
    // that it can be removed later.
    void watch(int fd, short events)
    {
        unsigned ev = 0;
        if (events & POLLIN)
            ev |= RunLoop::FdRead;
        if (events & POLLOUT)
            ev |= RunLoop::FdWrite;
        m_watches[fd] = m_loop->addFd(fd, ev, [this](int, unsigned) { handleEvents(); });
    }
    static void LIBUSB_CALL fdAdded(int fd, short events, void* self)
    {
        static_cast<LibusbHost*>(self)->watch(fd, events);
    }
    static void LIBUSB_CALL fdRemoved(int fd, void* self)
    {
        auto* h = static_cast<LibusbHost*>(self);
        // A descriptor that is not in the map is ignored.
        auto it = h->m_watches.find(fd);
        if (it != h->m_watches.end()) {
            h->m_loop->removeFd(it->second);
            h->m_watches.erase(it);
        }
    }
    static int LIBUSB_CALL hotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event ev, void* self)
    {
        auto* h = static_cast<LibusbHost*>(self);
        // libusb may drop its own reference once this callback returns, so one is held until the
        // posted task has run.
        libusb_ref_device(dev);
        // Outside libusb's event handling: the callbacks open devices and submit transfers.
        h->m_loop->post([h, dev, ev] {
            if (ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
                h->arrived(dev);
            else
                h->left(dev);
            libusb_unref_device(dev);
        });
        // Returning 0 keeps the callback registered; 1 would deregister it.
        return 0;
    }

    // Reached from both the enumeration and hot-plug, so a device already in the map is skipped.
    // The pointer works as a key because the stored LibusbDevice holds a reference, which stops
    // the address from being reused.
    void arrived(libusb_device* dev)
    {
        if (m_devices.count(dev))
            return;
        auto d = std::make_shared<LibusbDevice>(this, dev);
        // Needed for the enumeration, which returns every device. A device that does not match is
        // dropped here with its reference.
        if ((m_match.vendor >= 0 && d->vendorId() != m_match.vendor) ||
            (m_match.product >= 0 && d->productId() != m_match.product))
            return;
        // Recorded before the callback runs, so that the host already knows the device if the
        // callback leads back here.
        m_devices[dev] = d;
        m_all.push_back(d);
        m_added(d);
    }
    void left(libusb_device* dev)
    {
        auto it = m_devices.find(dev);
        if (it == m_devices.end())
            return;
        // This copy keeps the device alive through the callback after the map entry is gone.
        // Devices that were never reported are ignored, so removals pair with arrivals.
        auto d = it->second;
        m_devices.erase(it);
        m_removed(d);
    }

    UsbMatch m_match;
    Callback m_added, m_removed;
    RunLoop* m_loop;
    libusb_context* m_ctx = nullptr;
    // Meaningful only while m_hotplug is true.
    libusb_hotplug_callback_handle m_handle = 0;
    bool m_hotplug = false;
    std::shared_ptr<Timer> m_timer;
    // From file descriptor to run loop watch id.
    std::map<int, int> m_watches;
    // The devices currently present.
    std::map<libusb_device*, std::shared_ptr<LibusbDevice>> m_devices;
    // Devices handed out, also after removal, so the destructor can detach those still held
    // elsewhere. The pointers are weak so as not to prolong their life.
    std::vector<std::weak_ptr<LibusbDevice>> m_all;

    friend class LibusbDevice;
};

// Shared by both bulk directions: src is set for a write, dest for a read. If this returns an
// error, done is never called; after kUsbOk it runs once, unless close() cancels the transfer
// first.
int LibusbDevice::submit(int pipe, bool in, const void* src, void* dest, size_t len, Completion done)
{
    if (!m_handle || !m_claimed)
        return kUsbNotOpen;
    // Pipes start at 1: with endpoints 0x81 and 0x02, pipe 1 is 0x81, pipe 2 is 0x02, and 0 or 3
    // is refused.
    if (pipe < 1 || pipe > static_cast<int>(m_endpoints.size()))
        return kUsbError;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t)
        return kUsbError;
    auto* p = new Pending{this, std::vector<unsigned char>(len), dest, std::move(done)};
    if (src && len)
        std::memcpy(p->buf.data(), src, len);
    const uint8_t ep = m_endpoints[static_cast<size_t>(pipe - 1)];
    // The final 0 means no timeout, so a read stays pending until data arrives, an error occurs or
    // it is cancelled.
    libusb_fill_bulk_transfer(t, m_handle, in ? (ep | LIBUSB_ENDPOINT_IN) : ep, p->buf.data(), static_cast<int>(len),
                              &LibusbDevice::completed, p, 0);
    const int rc = libusb_submit_transfer(t);
    // A transfer that was not accepted will not reach completed(), so both allocations are
    // released here.
    if (rc != 0) {
        delete p;
        libusb_free_transfer(t);
        return mapStatus(rc);
    }
    m_pending.insert(t);
    return kUsbOk;
}

// Leaves the device reusable: open() and claimFirstInterface() may follow. Closing a device that
// is not open does nothing.
void LibusbDevice::close()
{
    if (!m_handle)
        return;
    // Cancelled transfers complete later in libusb's event handling; wait a little for them
    // so the handle is not closed under them.
    for (libusb_transfer* t : m_pending) {
        // Marked before the cancel, so that completed() takes the silent path and the caller's
        // completion does not run.
        static_cast<Pending*>(t->user_data)->cancelled = true;
        libusb_cancel_transfer(t);
    }
    const size_t pending = m_pending.size();
    // The cancelled path in completed() does not erase its entry, so the set is emptied here and
    // only the count is kept.
    m_pending.clear();
    for (int i = 0; pending && m_host && i < 20; ++i)
        m_host->handleEvents();
    // The interface must be released while the handle is still open.
    if (m_claimed)
        libusb_release_interface(m_handle, m_iface);
    m_claimed = false;
    libusb_close(m_handle);
    m_handle = nullptr;
}

} // namespace

// Returns null when libusb cannot start, with the reason in error if that is given. The callbacks
// for devices already present run inside this call, before the caller has the host pointer.
std::unique_ptr<UsbHost> startLibusbHost(const UsbMatch& match, UsbHost::Callback onAdded,
                                         UsbHost::Callback onRemoved, std::string* error)
{
    auto host = std::make_unique<LibusbHost>(match, std::move(onAdded), std::move(onRemoved));
    if (!host->start(error))
        return nullptr;
    return host;
}

} // namespace plat
