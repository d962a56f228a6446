/*
 * Implements the USB interface on libusb and picks the backend the process uses. One
 * reference-counted context is shared by the backend, the devices it lists and the handles opened
 * from them, so libusb_exit runs when the last of these lets go. Callers go through init(),
 * listDevices(), open(), claimInterface() and bulkTransfer(), then close() and exit(). exit()
 * lowers the user count but keeps the context; releaseIdle() drops it. A backend's own lock guards
 * its context and count, a global one the choice of backend.
 */
#include "platform/usb/usbBackend.h"
#include "platform/usb/usbBackendTestSeam.h"
#include "platform/usb/simulatorSwitch.h"

#include <libusb.h>

#include <mutex>
#include <string>

namespace vexil::usb {

namespace {

// One libusb context; devices and handles keep it alive until the last of them is gone.
struct Context {
    // Null until libusb_init succeeds; the destructor relies on that to skip libusb_exit after a
    // failed start.
    libusb_context* ctx = nullptr;
    ~Context()
    {
        if (ctx)
            libusb_exit(ctx);
    }
};

class LibusbDevice : public UsbDevice {
public:
    // Takes a reference of its own, because listDevices() drops the list's references when it
    // frees the list.
    LibusbDevice(std::shared_ptr<Context> ctx, libusb_device* dev) : m_ctx(std::move(ctx)), m_dev(libusb_ref_device(dev)) {}
    // The unref runs in the body, before the member m_ctx is released, so the device goes before
    // its context.
    ~LibusbDevice() override { libusb_unref_device(m_dev); }
    libusb_device* dev() const { return m_dev; }
    const std::shared_ptr<Context>& ctx() const { return m_ctx; }

private:
    std::shared_ptr<Context> m_ctx;
    libusb_device* m_dev;
};

class LibusbHandle : public UsbHandle {
public:
    LibusbHandle(std::shared_ptr<Context> ctx, libusb_device_handle* h) : m_ctx(std::move(ctx)), m_handle(h) {}
    ~LibusbHandle() override
    {
        if (m_handle)
            libusb_close(m_handle);
    }
    libusb_device_handle* handle() const { return m_handle; }

private:
    std::shared_ptr<Context> m_ctx;
    libusb_device_handle* m_handle;
};

class LibusbBackend : public UsbBackend {
public:
    // The context outlives its last user: starting and ending libusb costs a thread and a bus scan, and a
    // device inquiry probes the bus again and again. Listing still needs a user (an init() not yet
    // paired with its exit()).
    int init() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_ctx) {
            auto c = std::make_shared<Context>();
            const int rc = libusb_init(&c->ctx);
            if (rc != 0) {
                c->ctx = nullptr;
                return rc;
            }
            // libusb writes its messages to stderr; the library keeps its own log.
            libusb_set_option(c->ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
            m_ctx = std::move(c);
        }
        // Counted for a reused context too: two init() calls need two exit() calls to bring the
        // count back to 0.
        ++m_users;
        return 0;
    }

    void exit() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A surplus exit() leaves the count at 0; at -1 the next init() would only reach 0 and
        // listing would still fail.
        if (m_users > 0)
            --m_users;
    }

    int listDevices(std::vector<UsbDeviceEntry>& out) override
    {
        out.clear();
        // This copy holds the context for the whole listing, even if another thread calls exit()
        // and releaseIdle() meanwhile.
        const std::shared_ptr<Context> ctx = context();
        if (!ctx)
            return ERROR_OTHER;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx->ctx, &list);
        if (n < 0)
            return static_cast<int>(n);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d;
            if (libusb_get_device_descriptor(list[i], &d) != 0)
                continue;
            UsbDeviceEntry e;
            e.device = std::make_shared<LibusbDevice>(ctx, list[i]);
            e.vendor = d.idVendor;
            e.product = d.idProduct;
            out.push_back(std::move(e));
        }
        // The 1 also drops the list's reference to each device; those in out live on through their
        // LibusbDevice.
        libusb_free_device_list(list, 1);
        return static_cast<int>(out.size());
    }

    int open(const std::shared_ptr<UsbDevice>& device, std::shared_ptr<UsbHandle>& handle) override
    {
        handle.reset();
        // A null pointer and a device of another backend both give null here.
        auto* d = dynamic_cast<LibusbDevice*>(device.get());
        if (!d)
            return ERROR_INVALID_PARAM;
        libusb_device_handle* h = nullptr;
        const int rc = libusb_open(d->dev(), &h);
        if (rc != 0)
            return rc;
        if (!h)
            return ERROR_OTHER;
        handle = std::make_shared<LibusbHandle>(d->ctx(), h);
        return 0;
    }

    void close(std::shared_ptr<UsbHandle>& handle) override { handle.reset(); }

    int claimInterface(UsbHandle& handle, int interfaceNumber) override
    {
        auto* h = dynamic_cast<LibusbHandle*>(&handle);
        return h ? libusb_claim_interface(h->handle(), interfaceNumber) : ERROR_INVALID_PARAM;
    }

    int releaseInterface(UsbHandle& handle, int interfaceNumber) override
    {
        auto* h = dynamic_cast<LibusbHandle*>(&handle);
        return h ? libusb_release_interface(h->handle(), interfaceNumber) : ERROR_INVALID_PARAM;
    }

    int bulkTransfer(UsbHandle& handle, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                     unsigned timeoutMs) override
    {
        auto* h = dynamic_cast<LibusbHandle*>(&handle);
        if (transferred)
            *transferred = 0;
        if (!h)
            return ERROR_INVALID_PARAM;
        return libusb_bulk_transfer(h->handle(), endpoint, data, length, transferred, timeoutMs);
    }

    int configSummary(const std::shared_ptr<UsbDevice>& device, UsbConfigSummary& out) override
    {
        out = UsbConfigSummary();
        auto* d = dynamic_cast<LibusbDevice*>(device.get());
        if (!d)
            return ERROR_INVALID_PARAM;
        libusb_device_descriptor desc;
        int rc = libusb_get_device_descriptor(d->dev(), &desc);
        if (rc != 0)
            return rc;
        // The device fields are filled before the configuration is read, so out keeps them even
        // when that read fails and its code is returned.
        out.numConfigurations = desc.bNumConfigurations;
        out.deviceClass = desc.bDeviceClass;
        out.vendor = desc.idVendor;
        out.product = desc.idProduct;
        libusb_config_descriptor* cfg = nullptr;
        rc = libusb_get_config_descriptor(d->dev(), 0, &cfg);
        if (rc != 0)
            return rc;
        for (int i = 0; i < cfg->bNumInterfaces; ++i) {
            const libusb_interface& itf = cfg->interface[i];
            std::vector<UsbAltSettingInfo> alts;
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& id = itf.altsetting[a];
                UsbAltSettingInfo info;
                info.interfaceNumber = id.bInterfaceNumber;
                for (int e = 0; e < id.bNumEndpoints; ++e)
                    info.endpoints.push_back({id.endpoint[e].bEndpointAddress, id.endpoint[e].wMaxPacketSize});
                alts.push_back(std::move(info));
            }
            out.interfaces.push_back(std::move(alts));
        }
        libusb_free_config_descriptor(cfg);
        return 0;
    }

    void releaseIdle() override
    {
        std::shared_ptr<Context> idle;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Moving leaves m_ctx null, so the next init() starts a new context. While a user is
            // counted, nothing is taken.
            if (m_users == 0)
                idle = std::move(m_ctx);
        }
        // Devices or handles still held keep the context until they go; libusb_exit runs outside
        // the lock, as it joins libusb's event thread.
    }

private:
    std::shared_ptr<Context> context()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After the last exit() m_ctx may still hold a context, but it is not handed out, and
        // listDevices() returns ERROR_OTHER.
        return m_users > 0 ? m_ctx : nullptr;
    }

    std::mutex m_mutex;
    std::shared_ptr<Context> m_ctx;
    int m_users = 0;
};

std::mutex g_backendMutex;
std::shared_ptr<UsbBackend> g_installed; // a test's backend
std::shared_ptr<UsbBackend> g_libusb;
std::shared_ptr<UsbBackend> g_loop; // of g_loopPath
std::string g_loopPath;

} // namespace

std::shared_ptr<UsbBackend> makeLibusbBackend() { return std::make_shared<LibusbBackend>(); }

// An installed backend comes first, then the loop socket, then libusb. The switch is read again on
// each call that finds no installed backend, so a change of the environment applies to the next
// call.
std::shared_ptr<UsbBackend> backend()
{
    std::lock_guard<std::mutex> lock(g_backendMutex);
    if (g_installed)
        return g_installed;
    if (const char* loop = simulatorSwitch("PLAT_USB_LOOP", "the control box's USB link")) {
        // The same path keeps sharing one backend and its user count. A change from /run/a to
        // /run/b replaces g_loop, while callers still holding the former backend keep it alive.
        if (!g_loop || g_loopPath != loop) {
            g_loopPath = loop;
            g_loop = makeLoopBackend(g_loopPath);
        }
        return g_loop;
    }
    if (!g_libusb)
        g_libusb = makeLibusbBackend();
    return g_libusb;
}

// Copies the pointer under the lock and calls outside it, so that ending libusb does not hold up
// backend(). Without a libusb backend there is nothing to do, and none is made for it.
void releaseIdle()
{
    std::shared_ptr<UsbBackend> libusb;
    {
        std::lock_guard<std::mutex> lock(g_backendMutex);
        libusb = g_libusb;
    }
    if (libusb)
        libusb->releaseIdle();
}

namespace seam {

// Swaps the pointer only: whoever already got a backend from backend() goes on using that one.
void setBackend(std::shared_ptr<UsbBackend> b)
{
    std::lock_guard<std::mutex> lock(g_backendMutex);
    g_installed = std::move(b);
}

void resetBackend() { setBackend(nullptr); }

} // namespace seam

} // namespace vexil::usb
