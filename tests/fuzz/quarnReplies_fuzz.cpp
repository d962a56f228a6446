// The flat panel's answers on its link: the status, device-data and panel-size replies, the answer to
// "X-ray done", frame headers with their pixels, and the firmware upload's announcement and report.
// The input's first byte picks the exchange (and, for a frame, bytes 1 and 2 its size and number);
// the rest is what the panel sends. A socket pair stands in for the panel, which ends its side
// after sending, so no exchange waits out a timeout.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/size.h"
#include "sensor/quarn/quarnCom.h"
#include "tcp/tcpClient.h"

namespace {

using vexil::sensor::quarn::QuarnCom;

QuarnCom* linkTo(const std::string& reply, int& peer)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        __builtin_trap();
    if (::send(sv[1], reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
        __builtin_trap();
    ::shutdown(sv[1], SHUT_WR);
    peer = sv[1];
    vexil::sensor::quarn::QuarnTimeoutConfig t;
    t.initialize();
    t.msgRecvTimeoutMs = 200;
    t.frameRecvTimeoutMs = 200;
    auto* com = new QuarnCom(t);
    com->setConnectedSocket(sv[0], vexil::tcp::Url("panel", 1));
    return com;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 0x10000)
        return 0;
    const std::string reply(reinterpret_cast<const char*>(data) + 3, size - 3);
    int peer = -1;
    QuarnCom* com = linkTo(reply, peer);
    short rc = VEXIL_OK;
    switch (data[0] % 6) {
    case 0: {
        int state = 0, frames = 0;
        rc = com->enquireSensorStatus(state, frames);
        break;
    }
    case 1: {
        std::string serial, version;
        double boot = 0, current = 0;
        rc = com->enquireDevInfo(serial, version, &boot, &current);
        break;
    }
    case 2: {
        imgt::Size panel{0, 0};
        rc = com->enquirePanelSize(panel);
        if (rc == VEXIL_OK && (panel.w < 1 || panel.h < 1))
            __builtin_trap();
        break;
    }
    case 3: rc = com->sendInfoXrayIsDone(); break;
    case 4: {
        const int w = 1 + data[1] % 64, h = 1 + data[2] % 64;
        const int frameNo = data[1] ^ data[2];
        imgt::ImageT2<unsigned short> frame(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                            imgt::InitValue<unsigned short>(0, true));
        std::atomic<int> idle{0};
        rc = com->downloadFrame(frameNo, frame, idle);
        if (rc == VEXIL_OK && frame.at(static_cast<unsigned long>(w - 1), 0) != frameNo)
            __builtin_trap();
        break;
    }
    default: {
        if (com->initFirmwareUpgrade(100) == VEXIL_OK) {
            int err = 0, ms = 0;
            rc = com->verifyFirmwareUpgrade(err, ms);
            if (com->isFirmwareUpgradeRunning())
                __builtin_trap();
        }
        break;
    }
    }
    (void)rc;
    delete com;
    ::close(peer);
    return 0;
}
