// The reconstruction link's receive side: a stream from a peer on loopback, cut into messages (garbage
// and implausible headers skipped), decoded and handled by the receive thread of an initialised link,
// which configures the stack, stores layers, runs the layer workers, grows the preview and decodes the
// unit's metadata. Each input is one connection that the peer closes after the input.
//
// Every input initialises a link, and the link's init allocates and clears its 2500 x 1274 preview
// (19 MB with its accumulator): under ASan, faulting those pages in takes most of an input's time,
// about 0.2 to 0.35 s on a quiet machine. An input that delivers layers has them preprocessed by the
// layer workers as well: a capture of the seed corpus takes 0.8 to 1.5 s on a busy machine.
// fuzz-options: -timeout=5
#include "sensor/reco/reco.h"
#include "sensor/reco/recoTestSeam.h"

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

// Reads what the link sends during init (MSG_INIT, MSG_PATIENTID without patient, MSG_SET_LAYER_PARAMS),
// then sends the input, ends the stream and reads until the link closes.
void peer(int listenFd, const std::string& input)
{
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0)
        return;
    char sink[4096];
    std::size_t got = 0;
    pollfd p{fd, POLLIN, 0};
    while (got < 8 + 32 + 56 && ::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    fuzz::sendAllAndEnd(fd, input.data(), input.size());
    while (::poll(&p, 1, 2000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vexil::sensor::reco;
    if (size > 200000)
        return 0;
    struct Listener {
        int fd = -1;
        int port = 0;
    };
    static const Listener listener = [] {
        seam::RecoTiming t;
        t.recvIdleMs = 20;
        seam::setRecoTiming(t);
        Listener l;
        l.fd = vexil::sim::io::listenLoopback(l.port);
        return l;
    }();
    const int listenFd = listener.fd;
    const int port = listener.port;

    std::thread server(peer, listenFd, std::string(reinterpret_cast<const char*>(data), size));
    {
        Reco reco(vexil::tcp::Url("127.0.0.1", port));
        if (reco.connect(0) != 1)
            __builtin_trap(); // the peer would wait for it forever
        if (reco.init(LAYER_MODE_MULTI, true) == 1) {
            // The peer closes after the input: the receive thread ends by itself, and everything it did
            // with the input is checked only after its end (a thread that never ends is a finding: the
            // input then runs into the fuzzer's time limit).
            reco.recvWorkerForTest().join();
            const int layers = static_cast<int>(reco.frameStack().layers.size());
            if (layers > vexil::sensor::kMaxStudyRecords)
                __builtin_trap();
            if (reco.getPreview().getValueCopy().image.h() > kMaxPreviewHeight)
                __builtin_trap();
        }
        reco.disconnect();
    }
    server.join();
    return 0;
}
