// The Ethernet box's answer to the parameter query ("geti": version, kV, mA, exposure time, mode and
// LEDs) through CVhWenda2eth::queryBox, on the device's own link connected to a peer on loopback that
// sends the input and then ends the connection.
//
// Input: byte 0 the size of the reply buffer asked for (1..300; the device asks 256), the rest what the
// box sends.
#include "legacy/vhdev/VhWenda2eth.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "common/simIo.h"
#include "fuzzSocket.h"

namespace {

// Sends the input, ends its side and reads until the link closes.
void box(int listenFd, const std::string& input)
{
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0)
        return;
    fuzz::sendAllAndEnd(fd, input.data(), input.size());
    char sink[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
}

class Device : public vexil::CVhWenda2eth {
public:
    using Query = vexil::CVhWenda2eth::Query;
    bool connectTo(int port)
    {
        const std::string url = "127.0.0.1:" + std::to_string(port) + "/intra";
        // A reconnection: the link without the handshake of a first connect.
        return m_loader.ReConnect(url.c_str(), vexil::CVhWenda2ethLoader::KIND_INTRA_BOX) == VEXIL_OK;
    }
    bool query(int replyBytes, Query& q) { return queryBox(q, replyBytes); }
    void hangUp() { m_loader.Close(false); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    struct Listener {
        int fd = -1;
        int port = 0;
    };
    static const Listener listener = [] {
        vexil::vhdev::WendaTiming t;
        t.replyLimitMs = 200;
        t.connectLimitMs = 2000;
        t.flushUs = 1000;
        t.settleMs = 0;
        vexil::vhdev::seam::setWendaTiming(t);
        Listener l;
        l.fd = vexil::sim::io::listenLoopback(l.port);
        return l;
    }();
    const int replyBytes = 1 + data[0] % 300;
    std::thread peer(box, listener.fd, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    {
        Device d;
        if (!d.connectTo(listener.port))
            __builtin_trap(); // the peer would wait for it forever
        Device::Query q;
        const bool answered = d.query(replyBytes, q);
        if (answered != q.valid)
            __builtin_trap();
        d.hangUp();
    }
    peer.join();
    return 0;
}
