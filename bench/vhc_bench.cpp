// The control box's bulk transfer of an 8 MB frame over the loopback socket against a plain recv
// loop that writes the same acknowledgement lines, for the current link and the older one (its
// acknowledgements every 109500 bytes); the same frame over the fake USB bus (the worker's hand-off
// per transfer) against the same transfers handed one by one to a plain consumer thread (its floor,
// judged) and against direct transfers on the caller's thread (a yardstick); a 0x3FF000-byte
// gain-map part in acknowledged blocks over the USB modem (a pty) against a raw read loop on the same
// kind of pty that answers each block the same way; the XML-RPC link's data channel (its data-server
// loop's look and receive) against a plain recv loop of the same frame, from the connect to the last
// byte; and the transposed delivery against cv::transpose. The fixed 500 ms pause after a transfer is
// scaled to 0; senders and payloads are made outside the timed part.
#include "loopbackSender.h"

#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/fakeUsbBus.h"
#include "platform/usb/serialModemFinder.h"
#include "platform/usb/serialModemFinderTestSeam.h"
#include "platform/usb/usbBackendTestSeam.h"
#include "vhc/VhcCommEth.h"
#include "vhc/VhcCommUSB.h"
#include "vhc/VhcCommXMLRPC.h"
#include "vhc/VhcStreamEth.h"
#include "vhc/VhcStreamEthTestSeam.h"
#include "vhc/VhcStreamLibUsb.h"
#include "vhc/orig/OrigVhcCommObj.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"
#include "vhc/vhcSleepTestSeam.h"

#include "benchUtil.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vexil::Sptr;
using vexil::vhc::StreamFactory;
using vexil::vhc::VhcCommEth;

const int FRAME = 2300 * 1800 * 2;

const std::string& frame()
{
    static const std::string s = [] {
        std::string p(FRAME, '\0');
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<char>(i * 131 + (i >> 11));
        return p;
    }();
    return s;
}

std::string blkReply(int n)
{
    char line[32];
    std::snprintf(line, sizeof line, "BLK-DAT %09d\r", n);
    return line;
}

void require(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// ---- socket: the box greets, acknowledges the request and sends the frame

int receiveOurs(benchmark::State* st, std::vector<char>& buf)
{
    bench::Sender sender("CON-NCT\r\n" + blkReply(FRAME) + frame());
    vexil::vhc::seam::setEthPort(sender.port());
    VhcCommEth comm(Sptr<StreamFactory>(new vexil::vhc::StreamFactoryEth), VhcCommEth::COMMODE_SOCKET);
    require(comm.initSession("127.0.0.1", 5000) == 1, "no session");
    int got = 0;
    if (st)
        st->ResumeTiming();
    const int rc = comm.receiveBulkData(buf.data(), FRAME, &got, 5000);
    if (st)
        st->PauseTiming();
    require(rc == 1 && got == FRAME, "transfer failed");
    return got;
}

int sendLine(int fd, const char* name, int count)
{
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%s %09d\r", name, count);
    return static_cast<int>(::send(fd, line, static_cast<size_t>(n), MSG_NOSIGNAL));
}

// The older link's command set over its own socket stream.
int receiveObj(benchmark::State* st, std::vector<char>& buf)
{
    bench::Sender sender("CON-NCT\r\n" + blkReply(FRAME) + frame());
    vexil::vhc::orig::seam::setSocketPort(sender.port());
    vexil::vhc::orig::VhcCommObj comm(0);
    require(comm.initSession("127.0.0.1", 5000) == 1, "no session");
    int got = 0;
    if (st)
        st->ResumeTiming();
    const int rc = comm.receiveBulkData(buf.data(), FRAME, &got, 5000);
    if (st)
        st->PauseTiming();
    require(rc == 1 && got == FRAME, "transfer failed");
    comm.closeSession();
    return got;
}

// The same exchange with plain calls: request, reply, data in 219000-byte reads, the same
// acknowledgement lines (after more than ackStep new bytes).
int receiveRef(benchmark::State* st, std::vector<char>& buf, int ackStep = 100000)
{
    bench::Sender sender("CON-NCT\r\n" + blkReply(FRAME) + frame());
    const int fd = bench::connectLoopback(sender.port());
    char greet[9];
    require(::recv(fd, greet, sizeof greet, MSG_WAITALL) == 9, "no greeting");
    if (st)
        st->ResumeTiming();
    sendLine(fd, "BLK_DAT", FRAME);
    char reply[20];
    int have = 0;
    while (have < 18) {
        const ssize_t n = ::recv(fd, reply + have, sizeof reply - have, 0);
        require(n > 0, "no reply");
        have += static_cast<int>(n);
    }
    int got = have - 18;
    std::memcpy(buf.data(), reply + 18, static_cast<size_t>(got));
    int acked = 0;
    while (got < FRAME) {
        const ssize_t n = ::recv(fd, buf.data() + got, static_cast<size_t>(std::min(219000, FRAME - got)), 0);
        require(n > 0, "recv failed");
        got += static_cast<int>(n);
        if (got >= FRAME) {
            sendLine(fd, "ACK_END", got);
        } else if (got - acked > ackStep) {
            sendLine(fd, "ACK_BLK", got);
            acked = got;
        }
    }
    if (st)
        st->PauseTiming();
    ::close(fd);
    return got;
}

// One frame a round; the receive function runs the clock only from the end of its set-up to the frame's end.
template <typename Receive>
void timeReceives(benchmark::State& state, Receive receive)
{
    std::vector<char> buf(FRAME);
    for (auto _ : state) {
        state.PauseTiming();
        benchmark::DoNotOptimize(receive(&state, buf));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(FRAME));
}

void ReceiveBulkData8MB_Ours(benchmark::State& state)
{
    timeReceives(state, [](benchmark::State* st, std::vector<char>& buf) { return receiveOurs(st, buf); });
}

void ReceiveBulkData8MB_Ref(benchmark::State& state)
{
    timeReceives(state, [](benchmark::State* st, std::vector<char>& buf) { return receiveRef(st, buf); });
}

void ObjBulkData8MB_Ours(benchmark::State& state)
{
    timeReceives(state, [](benchmark::State* st, std::vector<char>& buf) { return receiveObj(st, buf); });
}

void ObjBulkData8MB_Ref(benchmark::State& state)
{
    timeReceives(state, [](benchmark::State* st, std::vector<char>& buf) { return receiveRef(st, buf, vexil::vhc::orig::VhcCommObj::ACK_STEP); });
}

// ---- XML-RPC data channel: the box sends the frame on the plain TCP connection, which the link's
// data-server loop reads (a look for pending data, then a receive of what has arrived) until the
// frame is in; timed from the connect to the last byte, as the plain recv loop of the same bytes.

class XmlRpcData : public vexil::vhc::VhcCommXMLRPC {
public:
    using VhcCommXMLRPC::setDataSocket;
};

int receiveXmlRpc(benchmark::State* st, std::vector<char>& buf)
{
    bench::Sender sender(frame());
    XmlRpcData comm;
    if (st)
        st->ResumeTiming();
    comm.setDataSocket(bench::connectLoopback(sender.port()));
    int got = 0;
    while (got < FRAME) {
        bool pending = false;
        if (comm.checkIfDataToReceive(&pending) != 1)
            break;
        if (!pending)
            continue;
        int n = 0;
        if (comm.receiveBulkData(buf.data() + got, FRAME - got, &n, 5000) != 1 || n <= 0)
            break;
        got += n;
    }
    comm.closeImageTransferPipeLine();
    if (st)
        st->PauseTiming();
    require(got == FRAME, "XML-RPC data channel transfer failed");
    return got;
}

int receiveXmlRpcRaw(benchmark::State* st, std::vector<char>& buf)
{
    bench::Sender sender(frame());
    if (st)
        st->ResumeTiming();
    const int got = bench::receiveRaw(sender.port(), buf.data(), FRAME);
    if (st)
        st->PauseTiming();
    require(got == FRAME, "raw transfer failed");
    return got;
}

void XmlRpcDataChannel8MB_Ours(benchmark::State& state)
{
    timeReceives(state, [](benchmark::State* st, std::vector<char>& buf) { return receiveXmlRpc(st, buf); });
}

void XmlRpcDataChannel8MB_RawRecv(benchmark::State& state)
{
    timeReceives(state, [](benchmark::State* st, std::vector<char>& buf) { return receiveXmlRpcRaw(st, buf); });
}

// ---- fake USB bus: the box answers "BLK_DAT" with its reply and the frame

// The box on a fake bus of its own; prepared is the frame its next "BLK_DAT" queues.
struct UsbBox {
    UsbBox()
    {
        bus = std::make_shared<vexil::sim::FakeUsbBus>();
        dev = bus->plug(0x1E3B, 0x0D95);
        dev->setOutHandler([this](const std::string& bytes) {
            if (bytes.compare(0, 7, "GET_STS") == 0)
                dev->queueIn("GET-STS 8\r");
            else if (bytes.compare(0, 7, "BLK_DAT") == 0) {
                dev->queueIn(blkReply(FRAME));
                dev->queueIn(std::move(prepared));
            }
        });
    }
    ~UsbBox() { dev->setOutHandler(nullptr); }

    std::shared_ptr<vexil::sim::FakeUsbBus> bus;
    std::shared_ptr<vexil::sim::FakeUsbDevice> dev;
    std::string prepared;
};

// The link over the box's bus, as a capture opens it.
struct UsbRig : UsbBox {
    UsbRig()
    {
        vexil::usb::seam::setBackend(bus);
        comm.reset(new VhcCommEth(Sptr<StreamFactory>(new vexil::vhc::StreamFactoryUsb), VhcCommEth::COMMODE_LIBUSB));
        require(comm->initSession("", 5000) == 1, "no USB session");
    }
    ~UsbRig()
    {
        comm.reset();
        vexil::usb::seam::resetBackend();
    }

    std::unique_ptr<VhcCommEth> comm;
};

void UsbBulkHandOff8MB_Ours(benchmark::State& state)
{
    UsbRig rig;
    std::vector<char> buf(FRAME);
    for (auto _ : state) {
        state.PauseTiming();
        rig.prepared = frame();
        state.ResumeTiming();
        int got = 0;
        require(rig.comm->receiveBulkData(buf.data(), FRAME, &got, 5000) == 1 && got == FRAME, "USB transfer");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(FRAME));
}

// The floor of the hand-off: a consumer thread that runs each bulk transfer handed to it, the plain
// way (one mutex, a condition variable each way, each side woken after the other's unlock, the
// caller waiting for the result).
class PlainUsbWorker {
public:
    explicit PlainUsbWorker(UsbBox& box) : m_bus(*box.bus)
    {
        std::vector<vexil::usb::UsbDeviceEntry> list;
        m_bus.listDevices(list);
        require(m_bus.open(list.at(0).device, m_handle) == 0 && m_bus.claimInterface(*m_handle, 0) == 0, "open");
        m_thread = std::thread([this] { run(); });
    }
    ~PlainUsbWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_one();
        m_thread.join();
        m_bus.releaseInterface(*m_handle, 0);
        m_bus.close(m_handle);
    }

    // One transfer on the consumer thread: its code, with the bytes moved in transferred.
    int transfer(unsigned char endpoint, char* data, int length, int* transferred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_endpoint = endpoint;
        m_data = reinterpret_cast<unsigned char*>(data);
        m_length = length;
        m_pending = true;
        lock.unlock();
        m_work.notify_one();
        lock.lock();
        m_done.wait(lock, [this] { return !m_pending; });
        *transferred = m_transferred;
        return m_rc;
    }

    int write(const char* text, int length)
    {
        int t = 0;
        return transfer(0x02, const_cast<char*>(text), length, &t) == 0 ? t : -1;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [this] { return m_pending || m_stop; });
            if (m_stop)
                return;
            lock.unlock();
            int t = 0;
            const int rc = m_bus.bulkTransfer(*m_handle, m_endpoint, m_data, m_length, &t, 5000);
            lock.lock();
            m_rc = rc;
            m_transferred = t;
            m_pending = false;
            lock.unlock();
            m_done.notify_one();
            lock.lock();
        }
    }

    vexil::sim::FakeUsbBus& m_bus;
    std::shared_ptr<vexil::usb::UsbHandle> m_handle;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    bool m_pending = false;
    bool m_stop = false;
    unsigned char m_endpoint = 0;
    unsigned char* m_data = nullptr;
    int m_length = 0;
    int m_transferred = 0;
    int m_rc = 0;
    std::thread m_thread;
};

// The link's transfers through the plain consumer: the "BLK_DAT" line, its reply in one packet, the
// frame in blocks of USB_FIRST_BLOCK then USB_NEXT_BLOCK bytes (whole packets; the rest below a
// packet into a packet of scratch) and the "ACK_END" line.
int plainHandOff(PlainUsbWorker& w, std::vector<char>& buf)
{
    char line[32];
    const int n = std::snprintf(line, sizeof line, "BLK_DAT %09d\r", FRAME);
    require(w.write(line, n) == n, "BLK_DAT");
    char scratch[512];
    int t = 0;
    int v = 0;
    require(w.transfer(0x81, scratch, sizeof scratch, &t) == 0 && t > 14 && t < 20 &&
                (scratch[t] = '\0', std::sscanf(scratch, "BLK-DAT %d", &v) == 1) && v == FRAME,
            "BLK-DAT");
    int got = 0;
    bool first = true;
    while (got < FRAME) {
        int ask = std::min(first ? VhcCommEth::USB_FIRST_BLOCK : VhcCommEth::USB_NEXT_BLOCK, FRAME - got);
        first = false;
        char* dst = ask < 512 ? scratch : buf.data() + got;
        ask = ask < 512 ? 512 : ask - ask % 512;
        const int rc = w.transfer(0x81, dst, ask, &t);
        require(rc == 0 && t > 0, "plain transfer");
        if (dst == scratch)
            std::memcpy(buf.data() + got, scratch, static_cast<size_t>(std::min(t, FRAME - got)));
        got += std::min(t, FRAME - got);
    }
    const int m = std::snprintf(line, sizeof line, "ACK_END %09d\r", got);
    require(w.write(line, m) == m, "ACK_END");
    return got;
}

// The hand-off's floor: the same transfers (lengths and bytes, compared in check()), each handed to a
// consumer thread and waited for as the link's worker does; what the link adds to it is its line
// framing, its stop checks and its transfer slices.
void UsbBulkHandOff8MB_PlainWorker(benchmark::State& state)
{
    UsbBox box;
    PlainUsbWorker w(box);
    std::vector<char> buf(FRAME);
    for (auto _ : state) {
        state.PauseTiming();
        box.prepared = frame();
        state.ResumeTiming();
        benchmark::DoNotOptimize(plainHandOff(w, buf));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(FRAME));
}

// The same blocks straight from the fake bus on the caller's thread: no worker, no line protocol.
int directTransfers(vexil::sim::FakeUsbBus& bus, vexil::sim::FakeUsbDevice& dev, std::vector<char>& buf)
{
    std::vector<vexil::usb::UsbDeviceEntry> list;
    bus.listDevices(list);
    std::shared_ptr<vexil::usb::UsbHandle> h;
    require(bus.open(list.at(0).device, h) == 0, "open");
    int got = 0;
    bool first = true;
    (void)dev;
    while (got < FRAME) {
        int ask = std::min(first ? VhcCommEth::USB_FIRST_BLOCK : VhcCommEth::USB_NEXT_BLOCK, FRAME - got);
        first = false;
        ask = ask >= 512 ? ask - ask % 512 : 512;
        int t = 0;
        char scratch[512];
        char* dst = ask == 512 && FRAME - got < 512 ? scratch : buf.data() + got;
        const int rc = bus.bulkTransfer(*h, 0x81, reinterpret_cast<unsigned char*>(dst), ask, &t, 5000);
        require(rc == 0 || (rc == vexil::usb::ERROR_TIMEOUT && t > 0), "direct transfer");
        if (dst == scratch)
            std::memcpy(buf.data() + got, scratch, static_cast<size_t>(std::min(t, FRAME - got)));
        got += std::min(t, FRAME - got);
    }
    bus.close(h);
    return got;
}

void UsbBulkHandOff8MB_Direct(benchmark::State& state)
{
    auto bus = std::make_shared<vexil::sim::FakeUsbBus>();
    auto dev = bus->plug(0x1E3B, 0x0D95);
    std::vector<char> buf(FRAME);
    for (auto _ : state) {
        state.PauseTiming();
        dev->queueIn(std::string(frame()));
        state.ResumeTiming();
        benchmark::DoNotOptimize(directTransfers(*bus, *dev, buf));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(FRAME));
}

// ---- USB modem: a gain-map part in blocks, each answered before the next comes

const int PART = 0x3FF000;

// A box on a pty, reached through a link named like its modem device.
struct PtyRig {
    PtyRig()
    {
        char tmpl[] = "/tmp/vexil-bench-XXXXXX";
        require(::mkdtemp(tmpl) != nullptr, "temp dir");
        dir = tmpl;
        link = dir + "/cu.usbmodemBench";
        box.setImageBytes(frame().substr(0, PART));
        require(pty.plug() && pty.linkAs(link), "pty");
        vexil::usb::seam::setSerialModemFinder(std::make_shared<vexil::usb::SerialModemFinder>(
            std::vector<std::string>{link}, vexil::usb::SerialModemFinder::Rule::USBMODEM));
    }
    ~PtyRig()
    {
        pty.unplug();
        vexil::usb::seam::resetSerialModemFinder();
        ::unlink(link.c_str());
        ::rmdir(dir.c_str());
    }

    std::string dir;
    std::string link;
    vexil::sim::ControlBoxSim box;
    vexil::sim::ControlBoxPty pty{box};
};

// Ours: the block receive of the serial command set, from the first header on.
void partOurs(benchmark::State* st, PtyRig& rig, vexil::vhc::VhcCommUSB& comm, std::vector<char>& buf)
{
    require(comm.startImaging() == 1, "STR_IMG");
    rig.box.fire();
    bool pending = false;
    for (int i = 0; i < 50 && !pending; ++i)
        comm.checkIfDataToReceive(&pending);
    require(pending, "no first block");
    if (st)
        st->ResumeTiming();
    int got = 0;
    const int rc = comm.receiveBulkData(buf.data(), PART, &got, 0);
    if (st)
        st->PauseTiming();
    require(rc == 1 && got == PART, "modem transfer");
}

bool readFull(int fd, char* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same blocks with plain calls on a raw descriptor: header, payload, "BLK_ACK".
struct RawModem {
    explicit RawModem(const std::string& path)
    {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        require(fd >= 0, "open pty");
        termios t;
        require(::tcgetattr(fd, &t) == 0, "tcgetattr");
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 4;
        require(::tcsetattr(fd, TCSANOW, &t) == 0, "tcsetattr");
    }
    ~RawModem() { ::close(fd); }
    int fd;
};

void partRaw(benchmark::State* st, PtyRig& rig, RawModem& m, std::vector<char>& buf)
{
    char ack[12];
    require(::write(m.fd, "STR_IMG", 7) == 7 && readFull(m.fd, ack, sizeof ack), "STR_IMG");
    rig.box.fire();
    unsigned char h[10];
    require(readFull(m.fd, reinterpret_cast<char*>(h), sizeof h), "no first block");
    if (st)
        st->ResumeTiming();
    size_t got = 0;
    for (;;) {
        uint32_t len = 0;
        uint32_t seq = 0;
        std::memcpy(&len, h + 2, 4);
        std::memcpy(&seq, h + 6, 4);
        require(got + len <= static_cast<size_t>(PART) && readFull(m.fd, buf.data() + got, len), "payload");
        got += len;
        require(::write(m.fd, "BLK_ACK", 7) == 7, "BLK_ACK");
        if (seq & 0x80000000u)
            break;
        require(readFull(m.fd, reinterpret_cast<char*>(h), sizeof h), "header");
    }
    if (st)
        st->PauseTiming();
    require(got == static_cast<size_t>(PART), "raw transfer");
}

void UsbModemGainMapPart_Ours(benchmark::State& state)
{
    PtyRig rig;
    vexil::vhc::VhcCommUSB comm;
    require(comm.initSession("", 0) == 1, "no modem session");
    std::vector<char> buf(PART);
    for (auto _ : state) {
        state.PauseTiming();
        partOurs(&state, rig, comm, buf);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(PART));
}

void UsbModemGainMapPart_RawRead(benchmark::State& state)
{
    PtyRig rig;
    RawModem m(rig.link);
    std::vector<char> buf(PART);
    for (auto _ : state) {
        state.PauseTiming();
        partRaw(&state, rig, m, buf);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(PART));
}

// ---- transposed delivery of a tall sensor's image

class ReplyStream : public vexil::vhc::VhcStream {
public:
    explicit ReplyStream(std::string bytes) : m_bytes(std::move(bytes)) {}
    int init(int) override { return 0; }
    int open(int) override { return 0; }
    int close() override { return 0; }
    int read(char* b, unsigned len, unsigned) override
    {
        const size_t n = std::min<size_t>(len, m_bytes.size() - m_pos);
        std::memcpy(b, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }
    int write(const char*, unsigned len) override { return static_cast<int>(len); }
    int getError(int) override { return 0; }

private:
    std::string m_bytes;
    size_t m_pos = 0;
};

class ReplyFactory : public StreamFactory {
public:
    Sptr<vexil::vhc::VhcStream> makeStream(const char*, int) override
    {
        return Sptr<vexil::vhc::VhcStream>(new ReplyStream("GET-PAR 2 1000 1500 SN:ABCDEF 00000002 00026402\r"));
    }
};

const int TW = 1500;
const int TH = 1000;

// The link with the image size of a 1500 × 1000 sensor.
VhcCommEth& tallSensor()
{
    static VhcCommEth* comm = [] {
        auto* c = new VhcCommEth(Sptr<StreamFactory>(new ReplyFactory), VhcCommEth::COMMODE_SOCKET);
        unsigned char type;
        short w, h;
        char text[64];
        require(c->initSession("", 0) == 1 && c->getSensorParams(&type, &w, &h, text, sizeof text) == 1 && w == TW &&
                    h == TH,
                "sensor params");
        return c;
    }();
    return *comm;
}

// Column-major: TW runs of TH pixels, i.e. a TW × TH matrix whose transpose is the image.
const cv::Mat& columns()
{
    static const cv::Mat m = [] {
        cv::Mat c(TW, TH, CV_16UC1);
        for (int x = 0; x < TW; ++x)
            for (int y = 0; y < TH; ++y)
                c.at<uint16_t>(x, y) = static_cast<uint16_t>((x * 7 + y * 13) & 0xFFF);
        return c;
    }();
    return m;
}

void ImgTranspose1500x1000_Ours(benchmark::State& state)
{
    cv::Mat out(TH, TW, CV_16UC1);
    for (auto _ : state) {
        tallSensor().imgTranspose(reinterpret_cast<const char*>(columns().data), reinterpret_cast<char*>(out.data));
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(TW) * TH * 2);
}

void ImgTranspose1500x1000_OpenCVTranspose(benchmark::State& state)
{
    cv::Mat out(TH, TW, CV_16UC1);
    for (auto _ : state) {
        cv::transpose(columns(), out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(TW) * TH * 2);
}

void check()
{
    vexil::vhc::seam::setTimeScale(0);
    std::vector<char> a(FRAME), b(FRAME);
    bench::require(receiveOurs(nullptr, a) == FRAME && receiveRef(nullptr, b) == FRAME && a == b &&
                       std::memcmp(a.data(), frame().data(), FRAME) == 0,
                   "ReceiveBulkData8MB");
    std::fill(a.begin(), a.end(), 0);
    std::fill(b.begin(), b.end(), 0);
    bench::require(receiveObj(nullptr, a) == FRAME && receiveRef(nullptr, b, vexil::vhc::orig::VhcCommObj::ACK_STEP) == FRAME &&
                       a == b && std::memcmp(a.data(), frame().data(), FRAME) == 0,
                   "ObjBulkData8MB");
    {
        UsbRig rig;
        rig.prepared = frame();
        int got = 0;
        std::fill(a.begin(), a.end(), 0);
        // The link's own transfers, after those of its session's start.
        const std::string outBefore = rig.dev->outBytes();
        const std::size_t inBefore = rig.dev->inRequests().size();
        bench::require(rig.comm->receiveBulkData(a.data(), FRAME, &got, 5000) == 1 && got == FRAME, "UsbBulkHandOff8MB");
        const std::string outOurs = rig.dev->outBytes().substr(outBefore.size());
        const std::vector<int> inAll = rig.dev->inRequests();
        const std::vector<int> inOurs(inAll.begin() + static_cast<std::ptrdiff_t>(inBefore), inAll.end());
        auto bus = std::make_shared<vexil::sim::FakeUsbBus>();
        auto dev = bus->plug(0x1E3B, 0x0D95);
        dev->queueIn(std::string(frame()));
        std::fill(b.begin(), b.end(), 0);
        bench::require(directTransfers(*bus, *dev, b) == FRAME && a == b, "UsbBulkHandOff8MB");
        UsbBox box;
        box.prepared = frame();
        PlainUsbWorker w(box);
        std::fill(b.begin(), b.end(), 0);
        // The same bytes, from the same transfers.
        bench::require(plainHandOff(w, b) == FRAME && a == b && box.dev->outBytes() == outOurs &&
                           box.dev->inRequests() == inOurs,
                       "UsbBulkHandOff8MB");
    }
    {
        std::vector<char> a4(PART), b4(PART);
        {
            PtyRig rig;
            vexil::vhc::VhcCommUSB comm;
            bench::require(comm.initSession("", 0) == 1, "UsbModemGainMapPart");
            partOurs(nullptr, rig, comm, a4);
        }
        {
            PtyRig rig;
            RawModem m(rig.link);
            partRaw(nullptr, rig, m, b4);
        }
        bench::require(a4 == b4 && std::memcmp(a4.data(), frame().data(), PART) == 0, "UsbModemGainMapPart");
    }
    cv::Mat ours(TH, TW, CV_16UC1);
    cv::Mat ref;
    tallSensor().imgTranspose(reinterpret_cast<const char*>(columns().data), reinterpret_cast<char*>(ours.data));
    cv::transpose(columns(), ref);
    bench::require(cv::countNonZero(ours != ref) == 0, "ImgTranspose1500x1000");
}

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv,
                           {
                               {"ReceiveBulkData8MB_Ours", ReceiveBulkData8MB_Ours, {}},
                               {"ReceiveBulkData8MB_Ref", ReceiveBulkData8MB_Ref, {}},
                               {"ObjBulkData8MB_Ours", ObjBulkData8MB_Ours, {}},
                               {"ObjBulkData8MB_Ref", ObjBulkData8MB_Ref, {}},
                               {"XmlRpcDataChannel8MB_Ours", XmlRpcDataChannel8MB_Ours, {}},
                               {"XmlRpcDataChannel8MB_RawRecv", XmlRpcDataChannel8MB_RawRecv, {}},
                               {"UsbBulkHandOff8MB_Ours", UsbBulkHandOff8MB_Ours, {}},
                               {"UsbBulkHandOff8MB_Direct", UsbBulkHandOff8MB_Direct, {}},
                               {"UsbBulkHandOff8MB_PlainWorker", UsbBulkHandOff8MB_PlainWorker, {}},
                               {"UsbModemGainMapPart_Ours", UsbModemGainMapPart_Ours, {}},
                               {"UsbModemGainMapPart_RawRead", UsbModemGainMapPart_RawRead, {}},
                               {"ImgTranspose1500x1000_Ours", ImgTranspose1500x1000_Ours, {}},
                               {"ImgTranspose1500x1000_OpenCVTranspose", ImgTranspose1500x1000_OpenCVTranspose, {}},
                           },
                           check);
}
