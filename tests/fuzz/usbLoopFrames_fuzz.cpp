// The USB layer's loop backend (src/platform/usb/usbLoop.cpp): what a simulated bus sends on its Unix
// socket - device announcements, the ready mark, bulk answers (asked for or not), departures - as the
// backend takes it while the library lists the devices, opens each and reads from it. The bus sends the input, ends its
// side and drains what the backend sends, so every wait of the backend ends.
#include "platform/usb/usbBackend.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzzFile.h"
#include "fuzzSocket.h"

namespace {

int listenAt(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof a.sun_path)
        __builtin_trap();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 2) != 0)
        __builtin_trap();
    return fd;
}

// Sends the input to the backend, ends its side and reads until the backend closes.
void bus(int listenFd, const uint8_t* data, std::size_t size)
{
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0)
        return;
    fuzz::sendAllAndEnd(fd, data, size);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    static fuzz::Folder folder;
    static const std::string path = folder.path() + "/bus";
    static const int listenFd = listenAt(path);
    std::thread server(bus, listenFd, data, size);
    {
        std::shared_ptr<vexil::usb::UsbBackend> b = vexil::usb::makeLoopBackend(path);
        if (b->init() == 0) {
            std::vector<vexil::usb::UsbDeviceEntry> devices;
            const int n = b->listDevices(devices);
            if (n != static_cast<int>(devices.size()))
                __builtin_trap();
            for (std::size_t i = 0; i < devices.size() && i < 4; ++i) {
                std::shared_ptr<vexil::usb::UsbHandle> h;
                if (b->open(devices[i].device, h) != 0 || !h)
                    continue;
                unsigned char buf[2048];
                int got = -1;
                b->bulkTransfer(*h, 0x81, buf, sizeof buf, &got, 20);
                if (got < 0 || got > static_cast<int>(sizeof buf))
                    __builtin_trap();
                b->close(h);
            }
            b->exit();
        }
    }
    server.join();
    return 0;
}
