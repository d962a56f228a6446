/*
 * Answers a line protocol over TCP. For each accepted connection the loop's callback resets the
 * login state and runs serve(), which cuts lines out of a buffer, records them and hands them to
 * onLine(); that has answerFor() choose a reply, waits its delay and sends it. Scripted replies,
 * login state and the log of lines are shared with the test's own calls under m_mutex, which is
 * held while a reply is chosen but not while it is delayed or sent.
 */
#include "common/textProtocolSim.h"

#include "common/simIo.h"

#include "utils/strings.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace vexil::sim {

namespace {
constexpr std::size_t LINE_MAX = 65536;
} // namespace

TextProtocolSim::TextProtocolSim() : TextProtocolSim(Options()) {}

TextProtocolSim::TextProtocolSim(const Options& options)
    : m_options(options), m_challenge("0123456789abcdef0123456789ABCDEF")
{
}

TextProtocolSim::~TextProtocolSim() { stop(); }

void TextProtocolSim::start()
{
    m_loop.start({m_options.lifetimeMs, m_options.maxConnections, m_options.port}, [this](int fd) {
        // Replies go out at once, not held for an acknowledgement (a unit answers small writes promptly).
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            // Login holds for one connection only, while scripted replies and the received lines
            // carry over to the next.
            m_awaitDigest = false;
            m_loggedIn = false;
            onConnect();
        }
        // Outside the block above, since serve() takes m_mutex itself and a std::mutex locked
        // twice by one thread deadlocks.
        serve(fd);
    });
}

void TextProtocolSim::stop()
{
    m_loop.stop();
}

void TextProtocolSim::setPassword(const std::string& pw)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_password = pw;
}

void TextProtocolSim::setChallenge(const std::string& c)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_challenge = c;
}

void TextProtocolSim::set(const std::string& cmd, const Reply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_set[cmd] = r;
}

void TextProtocolSim::push(const std::string& cmd, const Reply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_once[cmd].push_back(r);
}

std::vector<std::string> TextProtocolSim::received() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_received;
}

// Compares the first words of the recorded lines, so a login digest counts under its own text and
// not under auth.
int TextProtocolSim::count(const std::string& cmd) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return static_cast<int>(
        std::count_if(m_received.begin(), m_received.end(), [&](const std::string& s) { return firstWord(s) == cmd; }));
}

std::string TextProtocolSim::errors() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_errors;
}

void TextProtocolSim::addError(const std::string& e)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_errors += e + "\n";
}

void TextProtocolSim::addReceived(const std::string& line)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_received.push_back(line);
}

// The length counts the 3 header bytes: a 5-byte payload gives 00 08. It has 16 bits, so a payload
// may have 65532 bytes at most.
std::string TextProtocolSim::record(int type, const std::string& payload)
{
    std::string r(1, static_cast<char>(type));
    r += be16(static_cast<unsigned>(payload.size() + 3));
    return r + payload;
}

std::string TextProtocolSim::be16(unsigned v)
{
    std::string s(2, '\0');
    s[0] = static_cast<char>((v >> 8) & 0xFF);
    s[1] = static_cast<char>(v & 0xFF);
    return s;
}

std::string TextProtocolSim::md5Hex(const std::string& s)
{
    unsigned char d[16];
    vexil::utils::MD5Calc(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()), d);
    char hex[33] = {0};
    vexil::utils::MD5Print(d, hex, sizeof hex);
    return hex;
}

std::string TextProtocolSim::firstWord(const std::string& line)
{
    const std::size_t sp = line.find(' ');
    return sp == std::string::npos ? line : line.substr(0, sp);
}

bool TextProtocolSim::ending() const
{
    return m_loop.expired();
}

bool TextProtocolSim::pause(int ms) const
{
    return io::pause(ms, [this] { return ending(); });
}

bool TextProtocolSim::beforeLine(int, std::string&) { return true; }

// Takes one line off the front of buf; what follows it stays there, so commands sent together are
// answered in order without another read. beforeLine() runs on each round and can see the same
// unfinished bytes again.
bool TextProtocolSim::nextLine(int fd, std::string& buf, std::string& line)
{
    for (;;) {
        if (ending() || !beforeLine(fd, buf))
            return false;
        const std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            line = buf.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            buf.erase(0, nl + 1);
            return true;
        }
        if (buf.size() > LINE_MAX) {
            addError("line too long");
            return false;
        }
        if (io::receiveSome(fd, buf, POLL_MS) < 0)
            return false;
    }
}

void TextProtocolSim::serve(int fd)
{
    const auto stop = [this] { return ending(); };
    if (m_options.faults.silentHandshake || silenced())
        return holdSilent(fd, stop);
    std::string buf;
    std::string line;
    while (nextLine(fd, buf, line)) {
        if (silenced())
            return holdSilent(fd, stop);
        std::string key;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_received.push_back(line);
            // After a challenge the next line is handled as the digest whatever it holds, even
            // when it is a command.
            key = m_awaitDigest ? "auth" : firstWord(line);
        }
        if (!onLine(fd, buf, key, line))
            return;
    }
}

bool TextProtocolSim::onLine(int fd, std::string& buf, const std::string& key, const std::string& line)
{
    // The reply is fixed before the delay: a one-shot answer is used up even when the peer leaves
    // during the wait.
    const Reply r = answerFor(key, line, fd, buf);
    // Connections are served one at a time: an answer held back for a PC that has closed the
    // connection meanwhile would hold the PC's next connection for the rest of the delay.
    if (r.delayMs > 0 && !io::pause(r.delayMs, [this, fd] { return ending() || io::peerClosed(fd); }))
        return false;
    if (!r.silent && !sendReply(fd, r))
        return false;
    return !r.close;
}

void TextProtocolSim::beforeAnswer(const std::string&, const std::string&, int, std::string&) {}

// The first match wins: a queued one-shot answer, the persistent one, the built-in login, then
// deviceReply(). beforeAnswer() comes before the lock because it may read from the socket or call
// addError(), which locks m_mutex itself.
TextProtocolSim::Reply TextProtocolSim::answerFor(const std::string& key, const std::string& line, int fd,
                                                  std::string& buf)
{
    beforeAnswer(key, line, fd, buf);
    std::lock_guard<std::mutex> l(m_mutex);
    if (key == "auth")
        m_awaitDigest = false;
    Reply r;
    auto once = m_once.find(key);
    if (once != m_once.end() && !once->second.empty()) {
        r = once->second.front();
        once->second.pop_front();
    } else if (m_set.count(key)) {
        r = m_set[key];
    } else if (key.empty()) {
        // No challenge once logged in or when no login is wanted: the default reply then sends
        // just Ready. With refuseLogin the challenge goes out even without a password.
        if ((!m_password.empty() || m_options.faults.refuseLogin) && !m_loggedIn)
            r = Reply::text("auth:" + m_challenge + "\r\n");
    } else if (key == "auth") {
        std::string upper = m_password;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        m_loggedIn = !m_options.faults.refuseLogin && line == md5Hex(m_challenge + upper);
        r = Reply::text(m_loggedIn ? "authentication ok\r\n" : "authentication fail\r\n");
    } else {
        r = deviceReply(key, line);
    }
    // Judged by the text, not by the branch, so a scripted challenge for the empty line also makes
    // the next line the digest.
    if (key.empty() && r.bytes.compare(0, 5, "auth:") == 0)
        m_awaitDigest = true;
    return r;
}

bool TextProtocolSim::sendAll(int fd, const char* p, std::size_t n)
{
    return io::sendAll(fd, p, n, [this] { return ending(); }, POLL_MS);
}

// Ready. is added first, so the part sizes cover it too: 6 bytes plus the 8 of Ready. and its line
// end, with parts 4 and 6, go out as 4, 6 and 4. A part larger than what is left is cut to fit.
bool TextProtocolSim::sendReply(int fd, const Reply& r)
{
    std::string all = r.bytes;
    if (r.ready)
        all += "Ready.\r\n";
    std::size_t off = 0;
    for (std::size_t i = 0; i < r.parts.size() && off < all.size(); ++i) {
        const std::size_t n = std::min(r.parts[i], all.size() - off);
        if (!sendAll(fd, all.data() + off, n))
            return false;
        off += n;
        if (r.gapMs > 0 && !pause(r.gapMs))
            return false;
    }
    return off >= all.size() || sendAll(fd, all.data() + off, all.size() - off);
}

} // namespace vexil::sim
