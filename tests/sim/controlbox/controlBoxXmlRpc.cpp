/*
 * Serves one ControlBoxSim through two listeners, an HTTP one for calls and a raw TCP one for bulk
 * data. serveHttp() reads a request and has respond() log it, look for a scripted reply and
 * otherwise turn the method into a command line for the box, whose answer is wrapped as XML.
 * serveData() greets its client and then polls the box, so a call on the HTTP side starts a
 * transfer on the data side only through the state of m_box. m_mutex guards the scripted replies
 * and the recorded observations, which tests use while the servers run.
 */
#include "controlbox/controlBoxXmlRpc.h"

#include "common/simIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace vexil::sim {

namespace {

constexpr int POLL_MS = 20;
// Bounds the reading of head and body together, not each of them.
constexpr int REQUEST_MS = 5000;
// 1048576 bytes, applied to the buffer while the head is incomplete and then to the announced body
// length.
constexpr std::size_t REQUEST_MAX = 1 << 20;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An empty result means either that a delimiter was not found or that nothing stood between the
// two; callers can't tell these apart.
std::string between(const std::string& s, const std::string& open, const std::string& close, std::size_t from = 0)
{
    const std::size_t a = s.find(open, from);
    if (a == std::string::npos)
        return std::string();
    const std::size_t b = s.find(close, a + open.size());
    return b == std::string::npos ? std::string() : s.substr(a + open.size(), b - a - open.size());
}

// The integer parameters in their order.
std::vector<long long> intParams(const std::string& body)
{
    std::vector<long long> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t i4 = body.find("<i4>", at);
        const std::size_t in = body.find("<int>", at);
        // npos is the largest size_t, so the minimum is the nearer tag, or the only one left, and
        // is npos only when both searches failed.
        const std::size_t p = std::min(i4, in);
        if (p == std::string::npos)
            return out;
        const std::size_t start = body.find('>', p) + 1;
        // atoll stops at the closing tag, so the number needs no cutting out; text that is no
        // number counts as 0.
        out.push_back(std::atoll(body.c_str() + start));
        // Going on behind the opening tag keeps the same parameter from being found again.
        at = start;
    }
}

// The name must be given in lower case, since it is looked up in a lowered copy; the value is cut
// from the original head and keeps its case. The leading CR LF in the search ties the match to the
// start of a header line.
std::string headerValue(const std::string& head, const std::string& name)
{
    const std::string l = lower(head);
    const std::size_t p = l.find("\r\n" + name + ":");
    if (p == std::string::npos)
        return std::string();
    // Skips the CR LF, the name and the colon.
    std::size_t a = p + 2 + name.size() + 1;
    while (a < head.size() && head[a] == ' ')
        ++a;
    const std::size_t e = head.find("\r\n", a);
    return head.substr(a, e == std::string::npos ? std::string::npos : e - a);
}

// The value goes in unescaped, so it must be a complete value element, as intValue(),
// stringValue() and arrayValue() build it.
std::string success(const std::string& value)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><params><param>" + value +
           "</param></params></methodResponse>\r\n";
}

std::string faultResponse(int code, const std::string& text)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><fault><value><struct>"
           "<member><name>faultCode</name><value><int>" +
           std::to_string(code) + "</int></value></member><member><name>faultString</name>" +
           ControlBoxXmlRpc::stringValue(text) + "</member></struct></value></fault></methodResponse>\r\n";
}

} // namespace

ControlBoxXmlRpc::ControlBoxXmlRpc(ControlBoxSim& box) : ControlBoxXmlRpc(box, Options()) {}

ControlBoxXmlRpc::ControlBoxXmlRpc(ControlBoxSim& box, const Options& options) : m_box(box), m_options(options) {}

ControlBoxXmlRpc::~ControlBoxXmlRpc() { stop(); }

void ControlBoxXmlRpc::start()
{
    m_http.start({m_options.lifetimeMs, 0, m_options.httpPort}, [this](int fd) { serveHttp(fd); }, 16);
    m_data.start({m_options.lifetimeMs, 0, m_options.dataPort}, [this](int fd) { serveData(fd); });
}

void ControlBoxXmlRpc::stop()
{
    m_http.stop();
    m_data.stop();
}

// Either stop request ends the other side's work as well.
bool ControlBoxXmlRpc::expired() const { return m_http.expired() || m_data.expired(); }

std::string ControlBoxXmlRpc::intValue(long long v) { return "<value><i4>" + std::to_string(v) + "</i4></value>"; }

std::string ControlBoxXmlRpc::stringValue(const std::string& s)
{
    // Escaping into a second string, character by character, keeps the ampersands of inserted
    // entities from being escaped again.
    std::string e;
    for (char c : s) {
        switch (c) {
        case '&': e += "&amp;"; break;
        case '<': e += "&lt;"; break;
        case '>': e += "&gt;"; break;
        default: e += c;
        }
    }
    return "<value><string>" + e + "</string></value>";
}

std::string ControlBoxXmlRpc::arrayValue(const std::vector<std::string>& values)
{
    std::string s = "<value><array><data>";
    for (const std::string& v : values)
        s += v;
    return s + "</data></array></value>";
}

// ---- script and observations

void ControlBoxXmlRpc::setReply(const std::string& method, const MethodReply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_set[method] = r;
}

void ControlBoxXmlRpc::pushReply(const std::string& method, const MethodReply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_once[method].push_back(r);
}

void ControlBoxXmlRpc::clearReply(const std::string& method)
{
    // Drops the lasting reply and the queued ones, so the method goes to the box again; the
    // recorded calls stay.
    std::lock_guard<std::mutex> l(m_mutex);
    m_set.erase(method);
    m_once.erase(method);
}

std::vector<std::string> ControlBoxXmlRpc::calls() const
{
    // The copy is made under the lock, so a test can read it while further requests are being
    // recorded.
    std::lock_guard<std::mutex> l(m_mutex);
    return m_calls;
}

int ControlBoxXmlRpc::count(const std::string& method) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [&](const std::string& c) {
        // The parenthesis belongs to the comparison: without it "getImagingParam" would also count
        // the calls of "getImagingParams".
        return c.compare(0, method.size() + 1, method + "(") == 0;
    }));
}

std::string ControlBoxXmlRpc::userAgent() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_userAgent;
}

std::string ControlBoxXmlRpc::errors() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_errors;
}

void ControlBoxXmlRpc::setDataGreeting(DataGreeting g, const std::string& raw)
{
    m_greetings.set(g, raw);
}

void ControlBoxXmlRpc::pushDataGreeting(DataGreeting g, const std::string& raw)
{
    m_greetings.push(g, raw);
}

// ---- HTTP

void ControlBoxXmlRpc::serveHttp(int fd)
{
    if (m_box.faults().silentHandshake || silenced()) {
        holdSilent(fd, [this] { return expired(); });
        return;
    }
    const long long deadline = io::nowMs() + REQUEST_MS;
    auto stop = [&] { return expired() || io::nowMs() >= deadline; };
    std::string buf;
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (stop() || buf.size() > REQUEST_MAX || io::receiveSome(fd, buf, POLL_MS) < 0)
            return;
    }
    // Keeps the CR LF of the last header but not the blank line; body bytes that came along stay
    // in buf.
    const std::string head = buf.substr(0, headEnd + 2);
    // A client that sends this header may hold its body back until the interim response arrives.
    if (lower(headerValue(head, "expect")) == "100-continue")
        io::sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, stop, POLL_MS);
    // Without the header atoll gets an empty string and the length is 0, which leaves the body and
    // the method name empty.
    const std::size_t length = static_cast<std::size_t>(std::atoll(headerValue(head, "content-length").c_str()));
    while (buf.size() < headEnd + 4 + length) {
        if (stop() || length > REQUEST_MAX || io::receiveSome(fd, buf, POLL_MS) < 0)
            return;
    }
    const std::string body = buf.substr(headEnd + 4, length);
    const std::string method = between(body, "<methodName>", "</methodName>");
    {
        // The block ends before respond(), which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> l(m_mutex);
        m_userAgent = headerValue(head, "user-agent");
        // A bad request is only noted here; it still goes through respond() and gets whatever that
        // returns.
        if (head.compare(0, 11, "POST /RPC2 ") != 0 || method.empty())
            m_errors += "not a call: " + head.substr(0, head.find("\r\n")) + "\n";
    }
    // Tells two empty responses apart: with silent set the connection is held open, without it the
    // connection ends at once.
    bool silent = false;
    const std::string response = respond(method, intParams(body), silent);
    if (silent) {
        // Taken, never answered: held until the client gives up.
        std::string ignored;
        while (!expired() && io::receiveSome(fd, ignored, POLL_MS) >= 0) {
        }
        return;
    }
    if (response.empty())
        return; // the link is dropped
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(response.size()) + "\r\nConnection: close\r\n\r\n" + response;
    io::sendAll(fd, reply.data(), reply.size(), [this] { return expired(); }, POLL_MS);
}

std::string ControlBoxXmlRpc::respond(const std::string& method, const std::vector<long long>& ints, bool& silent)
{
    MethodReply scripted;
    bool haveScripted = false;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::string call = method + "(";
        for (std::size_t i = 0; i < ints.size(); ++i)
            call += (i ? "," : "") + std::to_string(ints[i]);
        // Logged before the script and the method table are consulted, so scripted and unknown
        // methods show up in calls() too, for example as "setParams(1,2,0,0)".
        m_calls.push_back(call + ")");
        auto once = m_once.find(method);
        // One-shot replies go first, in the order they were pushed; the lasting one serves once
        // the queue is empty. The reply is copied so that the lock can go before the response is
        // built.
        if (once != m_once.end() && !once->second.empty()) {
            scripted = once->second.front();
            once->second.pop_front();
            haveScripted = true;
        } else if (m_set.count(method)) {
            scripted = m_set[method];
            haveScripted = true;
        }
    }
    // A scripted reply never reaches the box, so its state doesn't change with the call.
    if (haveScripted) {
        switch (scripted.kind) {
        case MethodReply::FAULT: return faultResponse(scripted.code, scripted.text);
        case MethodReply::VALUE: return success(scripted.text);
        case MethodReply::SILENT: silent = true; return std::string();
        }
    }
    // Missing parameters become 0: "setParams" with the integers 1 and 2 gives "SET_PAR 1 2 0 0".
    auto arg = [&ints](std::size_t i) { return i < ints.size() ? std::to_string(ints[i]) : std::string("0"); };
    auto command = [&]() -> std::string {
        if (method == "getStatus")
            return "GET_STS";
        if (method == "sensor.cmd")
            return "SEN_CMD " + arg(0);
        if (method == "setParameters")
            return "SET_PAR " + arg(0) + " " + arg(1) + " " + arg(2) + " " + arg(3) + " " + arg(4) + " " + arg(5);
        if (method == "setParams")
            return "SET_PAR " + arg(0) + " " + arg(1) + " " + arg(2) + " " + arg(3);
        if (method == "setReady")
            return "SET_RDY";
        if (method == "startImaging")
            return "STR_IMG";
        if (method == "breakImaging")
            return "BRK_IMG";
        if (method == "getGainMap")
            return "GET_GMP";
        if (method == "getVersion")
            return "GET_VRS";
        if (method == "getMetaCal")
            return "GET_MET";
        if (method == "fpgaVersion")
            return "FPG_VRS";
        if (method == "getParams")
            return "GET_PAR";
        if (method == "getImagingParam" || method == "getImagingParams")
            return "GET_IPR";
        return std::string();
    }();
    if (command.empty())
        return faultResponse(-506, "Unknown method: " + method);
    // The box isn't told of an ignored stop on this path; the call is on record in m_calls only.
    if (command == "BRK_IMG" && m_box.faults().ignoreStop) {
        silent = true;
        return std::string();
    }
    const ControlBoxSim::Answer a = m_box.handle(command);
    // Empty with silent left false: serveHttp() ends the connection without a response.
    if (a.close)
        return std::string();
    if (a.silent) {
        silent = true;
        return std::string();
    }
    const std::string name = ControlBoxSim::commandName(command);
    if (name == "GET_STS" || name == "SEN_CMD")
        return success(intValue(std::atoll(a.values.c_str())));
    if (name == "GET_VRS" || name == "FPG_VRS")
        return success(arrayValue({stringValue(a.values)}));
    if (name == "GET_MET")
        return success(arrayValue({stringValue(a.data)}));
    if (name == "GET_PAR") {
        const char t = a.values.empty() ? '0' : a.values[0];
        unsigned w = 0;
        unsigned h = 0;
        int rest = 0;
        // %n stores how many characters were read after the first one. For "2 1024 768 abc" the
        // type is 2, w is 1024, h is 768 and rest is 10, so the string starts at index 11 with
        // "abc". If a number doesn't parse, rest stays 0.
        std::sscanf(a.values.c_str() + 1, " %u %u %n", &w, &h, &rest);
        // A digit gives its value, another character its code: '2' becomes 2, 'A' becomes 65.
        const int type = std::isdigit(static_cast<unsigned char>(t)) ? t - '0' : t;
        // The minimum keeps substr from throwing when the start lies beyond the end of the values.
        return success(arrayValue({intValue(type), intValue(w), intValue(h),
                                   stringValue(a.values.substr(std::min<std::size_t>(a.values.size(), 1 + rest)))}));
    }
    if (name == "GET_IPR") {
        long long f = 0;
        unsigned long long s = 0;
        std::sscanf(a.values.c_str(), "%lld %llu", &f, &s);
        // An i4 is a signed 32-bit integer, so the second number is cut to 32 bits and
        // reinterpreted: 4294967295 is sent as -1.
        return success(arrayValue({intValue(f), intValue(static_cast<int>(static_cast<unsigned>(s)))}));
    }
    return success(intValue(0));
}

// ---- data channel

void ControlBoxXmlRpc::serveData(int fd)
{
    if (m_box.faults().silentHandshake || silenced()) {
        holdSilent(fd, [this] { return expired(); });
        return;
    }
    auto [g, raw] = m_greetings.next();
    // The prompt replaces a greeting that next() has already handed out, so a one-shot greeting is
    // used up by such a connection.
    if (m_options.promptWhileIdle && m_box.state() == 7 && !m_box.gainMapPending())
        g = DataGreeting::PROMPT;
    auto stop = [this] { return expired(); };
    auto send = [&](const std::string& s) { return io::sendAll(fd, s.data(), s.size(), stop, POLL_MS); };
    std::string in;
    switch (g) {
    case DataGreeting::GREET:
        if (!send("[VHC]>"))
            return;
        break;
    case DataGreeting::GREET_THEN_CLOSE: send("[VHC]>"); return;
    case DataGreeting::SPLIT:
        if (!send("[VH") || !io::pause(m_options.splitGapMs, stop) || !send("C]>"))
            return;
        break;
    case DataGreeting::PROMPT: {
        send("VHC>");
        // The link search closes its probe.
        const long long until = io::nowMs() + 2000;
        // Waits up to two seconds for the client to close first; what it sends meanwhile is
        // ignored.
        while (!expired() && io::nowMs() < until && io::receiveSome(fd, in, POLL_MS) >= 0) {
        }
        return;
    }
    case DataGreeting::RAW:
        if (!send(raw))
            return;
        break;
    case DataGreeting::NONE: break;
    }
    while (!expired()) {
        // Checked again on each pass, so one connection can carry several transfers, and a client
        // may connect before there is anything to send.
        if (m_box.gainMapPending() || m_box.state() == 4) {
            const ControlBoxSim::Answer a = m_box.startBulk();
            const ControlBoxSim::BulkPlan& plan = a.plan;
            const std::size_t limit = plan.limit(a.data.size());
            const std::size_t chunk = std::max<std::size_t>(plan.chunkBytes, 1);
            // Faults are read afresh for each transfer and play on images only; a gain map that is
            // no image goes out under a default Faults.
            StreamFaults f(a.image ? m_box.faults() : Faults());
            std::size_t sent = 0;
            while (sent < limit) {
                const std::size_t n = std::min(chunk, limit - sent);
                StreamFaults::Next next = StreamFaults::GO;
                if (!sendStream(fd, f, a.data.data() + sent, n, stop, next)) {
                    // The hold comes before bulkEnded(), so the box hears of the broken transfer
                    // only once the silence is over.
                    if (next == StreamFaults::SILENT)
                        holdSilent(fd, stop);
                    m_box.bulkEnded(sent, a.data.size(), true);
                    return;
                }
                sent += n;
                // An interrupted pause leaves sent below limit, which ends the connection below
                // once the box has been told.
                if (plan.gapMs > 0 && sent < limit && !io::pause(plan.gapMs, stop))
                    break;
            }
            // A data channel the box drops ends its image (state 6) as a break would.
            const bool dropped = plan.kind == ControlBoxSim::BulkPlan::CLOSE_AFTER && sent < a.data.size();
            m_box.bulkEnded(sent, a.data.size(), dropped);
            if (plan.kind == ControlBoxSim::BulkPlan::CLOSE_AFTER || sent < limit)
                return;
        }
        // This wait also paces the polling of the box, up to POLL_MS a round.
        if (io::receiveSome(fd, in, POLL_MS) < 0)
            return; // the library closed its end
        // Bytes from the client have no meaning on this channel; clearing them keeps the buffer
        // from growing.
        in.clear();
    }
}

} // namespace vexil::sim
