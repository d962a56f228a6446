// The current unit's line-sensor link: the whole handshake (TCP connect, login-free prompt, lock,
// versions, heads, chassis, sensor enquiry, head selection, power, sensor start, status) against a
// prompt loopback unit, timed alone (wall time of one handshake; the aim is below 200 ms); and the reply
// reader on a 4 KB reply (a look at what has arrived, then a recv of the reply's part of it, never a
// byte beyond it; its log record escapes the reply only for a log open at TRACE level, which the
// benchmark's closed log is not): against one plain recv loop that reads the same reply in bulk, limit 1.5
// (the reader takes only the reply's bytes from the socket, a look and a recv where the loop has one recv).
// Both sides of each pair are checked before anything is timed.
#include "benchNet.h"

#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "legacy/vhdev/VhOrvexZyrex2ethLoader.h"
#include "xray/orvex/imagingTokens.h"

#include "benchUtil.h"

namespace {

constexpr const char* READY = "Ready.\r\n";
constexpr std::size_t REPLY_4K = 4096;

// The 4 KB reply: printable text ending in "Ready.\r\n".
const std::string& bigReply()
{
    static const std::string r = [] {
        std::string s;
        for (std::size_t i = 0; s.size() < REPLY_4K - std::strlen(READY); ++i)
            s += static_cast<char>(i % 64 == 63 ? '\n' : 'a' + static_cast<int>(i % 26));
        return s + READY;
    }();
    return r;
}

// A unit that answers every line at once, one connection after the other: the handshake's commands as
// a line-sensor unit would, "big" with the 4 KB reply.
class PromptUnit {
public:
    PromptUnit()
    {
        m_listen = bench::listenLoopback(m_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd < 0)
                    return;
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                serve(fd);
                ::close(fd);
            }
        });
    }
    ~PromptUnit()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    static std::string answer(const std::string& line)
    {
        const std::string word = line.substr(0, line.find(' '));
        std::string text;
        if (word == "zrxl")
            text = "locked\r\n";
        else if (word == "vers")
            text = "3.3.0.0\r\n";
        else if (word == "dvrs")
            text = "version ok\r\n";
        else if (word == "dtyp")
            text = std::string(vexil::xray::orvex::tokens::CHASSIS[1]) + "\r\n";
        else if (word == "conn")
            text = "PAN\r\n";
        else if (word == "init")
            text = "Zyrex2 init: OK\r\n";
        else if (word == "zrx2")
            text = "fpga:6 sn:XYZ004711\r\n";
        else if (word == "exit")
            return "bye\r\n";
        else if (word == "big")
            return bigReply();
        return text + READY;
    }
    static void serve(int fd)
    {
        std::string buf;
        char tmp[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                return;
            buf.append(tmp, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const std::string a = answer(line);
                if (::send(fd, a.data(), a.size(), MSG_NOSIGNAL) <= 0)
                    return;
            }
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

void Handshake(benchmark::State& st)
{
    PromptUnit unit;
    vexil::CVhOrvexZyrex2ethLoader link;
    link.setHead(1);
    link.skipLogDownload(true);
    const std::string url = "127.0.0.1:" + std::to_string(unit.port());
    bench::require(link.Connect(url.c_str(), vexil::CVhWenda2ethLoader::KIND_UNIT) == 1 && link.serialNo() == 4711,
                   "handshake");
    link.Close(false);
    for (auto _ : st) {
        if (link.Connect(url.c_str(), vexil::CVhWenda2ethLoader::KIND_UNIT) != 1)
            st.SkipWithError("handshake failed");
        link.Close(false);
    }
}

BENCHMARK(Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- one 4 KB reply: the link's byte reader against a bulk recv loop on the same peer

std::string readOurs(vexil::CVhOrvexZyrex2ethLoader& link, std::vector<char>& rx)
{
    std::size_t got = 0;
    if (!link.sendText("big\r\n") || link.readUntilDelimiter(rx.data(), rx.size(), READY, got, 30000) != 0)
        return std::string();
    return std::string(rx.data(), got);
}

std::string readBulk(int fd, std::vector<char>& rx)
{
    static const char request[] = "big\r\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1))
        return std::string();
    const std::size_t dlen = std::strlen(READY);
    std::size_t got = 0;
    while (got < rx.size()) {
        const ssize_t n = ::recv(fd, rx.data() + got, rx.size() - got, 0);
        if (n <= 0)
            return std::string();
        got += static_cast<std::size_t>(n);
        if (got >= dlen && std::memcmp(rx.data() + got - dlen, READY, dlen) == 0)
            return std::string(rx.data(), got);
    }
    return std::string();
}

void ReadReply4K_Ours(benchmark::State& st)
{
    PromptUnit unit;
    vexil::CVhOrvexZyrex2ethLoader link;
    const std::string url = "127.0.0.1:" + std::to_string(unit.port());
    bench::require(link.ReConnect(url.c_str(), vexil::CVhWenda2ethLoader::KIND_UNIT) == 1, "connect");
    std::vector<char> rx(2 * REPLY_4K);
    bench::require(readOurs(link, rx) == bigReply(), "ReadReply4K");
    for (auto _ : st)
        benchmark::DoNotOptimize(readOurs(link, rx).size());
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(REPLY_4K));
    link.Close(false);
}

void ReadReply4K_RawRecv(benchmark::State& st)
{
    PromptUnit unit;
    const int fd = bench::connectLoopback(unit.port());
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> rx(2 * REPLY_4K);
    bench::require(readBulk(fd, rx) == bigReply(), "ReadReply4K reference");
    for (auto _ : st)
        benchmark::DoNotOptimize(readBulk(fd, rx).size());
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(REPLY_4K));
    ::close(fd);
}

BENCHMARK(ReadReply4K_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadReply4K_RawRecv)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
