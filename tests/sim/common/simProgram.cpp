/*
 * Reads a simulator's command line into serve settings and faults, and keeps the program going
 * from the terminal. Options are declared first, then parse() stores the given values, checks them
 * and fills m_serve; has(), value() and number() look them up. Bad input ends the process in
 * usage(). runUntilDone() then watches standard input and the simulator's own state.
 */
#include "common/simProgram.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace vexil::sim {

ProgramArgs::ProgramArgs(std::string program, std::string about)
    : m_program(std::move(program)), m_about(std::move(about))
{
    // Declared in the constructor, so these head the help text and a program can redeclare one
    // afterwards.
    declareCommon();
}

void ProgramArgs::declareCommon()
{
    option("port", "N", "listen on 127.0.0.1:N (default: a port the kernel picks)");
    option("lifetime", "SECONDS", "end by itself after that time", "600");
    option("connections", "N", "end by itself after that many connections", "100");
    option("silent-after", "BYTES", "fall silent after that many bytes of a capture's stream, mid-packet");
    flag("ignore-stop", "take a stop request without an answer and stream on");
    option("cut-after", "BYTES", "close the connection after that many bytes of a capture's stream");
    option("garbage-after", "BYTES", "send noise from that byte of a capture's stream on");
    flag("silent-handshake", "accept connections and never answer");
    flag("refuse-login", "refuse every login");
    option("pause-every", "KIB", "pause a capture's stream after every KIB kibibytes (with --pause-ms)");
    option("pause-ms", "MS", "length of those pauses");
}

ProgramArgs& ProgramArgs::flag(const std::string& name, const std::string& help)
{
    // A name declared again keeps its place in the help while its text and default are replaced.
    if (!m_decl.count(name))
        m_order.push_back(name);
    m_decl[name] = Decl{"", help, ""};
    return *this;
}

ProgramArgs& ProgramArgs::option(const std::string& name, const std::string& meta, const std::string& help,
                                 const std::string& fallback)
{
    if (!m_decl.count(name))
        m_order.push_back(name);
    m_decl[name] = Decl{meta, help, fallback};
    return *this;
}

ProgramArgs& ProgramArgs::positional(const std::string& synopsis)
{
    m_positional = synopsis;
    return *this;
}

ProgramArgs& ProgramArgs::refuse(const std::vector<std::string>& names, const std::string& why)
{
    // Has to be called before parse(), which rejects these names as it meets them.
    for (const std::string& name : names)
        m_refused[name] = why;
    return *this;
}

void ProgramArgs::refuseGiven(const std::vector<std::string>& names, const std::string& why) const
{
    // Useful only after parse(), because has() looks at the values given.
    for (const std::string& name : names)
        if (has(name))
            usage(2, "--" + name + " does not apply: " + why);
}

void ProgramArgs::usage(int status, const std::string& error) const
{
    std::ostream& out = status == 0 ? std::cout : std::cerr;
    if (!error.empty())
        out << m_program << ": " << error << "\n";
    out << "usage: " << m_program << " [options]" << (m_positional.empty() ? "" : " " + m_positional) << "\n"
        << m_about << "\n";
    for (const std::string& name : m_order) {
        // Options this program refuses are left out of its help.
        if (m_refused.count(name))
            continue;
        const Decl& d = m_decl.at(name);
        std::string head = "  --" + name + (d.meta.empty() ? "" : " " + d.meta);
        // Help text starts at column 28: "  --lifetime SECONDS" has 20 characters and gets 8
        // spaces. A head of 28 or more puts its help on the next line.
        if (head.size() < 28)
            head.resize(28, ' ');
        else
            head += "\n" + std::string(28, ' ');
        out << head << d.help << (d.fallback.empty() ? "" : " (default " + d.fallback + ")") << "\n";
    }
    out.flush();
    // Callers rely on this not returning; parse() dereferences d right after its check for an
    // unknown option.
    std::exit(status);
}

void ProgramArgs::parse(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
            usage(0);
        // A single dash makes a word, not an option. "--port=5000" is looked up as the name
        // "port=5000" and is refused as unknown, since values come as the next argument.
        if (a.compare(0, 2, "--") != 0) {
            m_words.push_back(a);
            continue;
        }
        const std::string name = a.substr(2);
        auto d = m_decl.find(name);
        if (d == m_decl.end())
            usage(2, "unknown option " + a);
        const auto refused = m_refused.find(name);
        if (refused != m_refused.end())
            usage(2, a + " does not apply: " + refused->second);
        // An empty meta marks a flag, stored as "1" for has() to find.
        if (d->second.meta.empty()) {
            m_values[name] = "1";
            continue;
        }
        if (i + 1 >= argc)
            usage(2, a + " needs a value");
        // The next argument is taken whatever it looks like, even if it starts with dashes. When
        // an option is repeated the last value wins.
        m_values[name] = argv[++i];
    }
    if (m_positional.empty() && !m_words.empty())
        usage(2, "unexpected " + m_words.front());

    m_serve.port = static_cast<int>(number("port", 0, 65535));
    // Seconds become milliseconds in long long before the cast; the largest, 86400 s, gives
    // 86400000 and fits an int.
    m_serve.lifetimeMs = static_cast<int>(number("lifetime", 1, 24 * 3600) * 1000);
    m_serve.maxConnections = static_cast<int>(number("connections", 1, 1000000));
    Faults& f = m_serve.faults;
    // Absence has to be -1, because 0 is a real setting: silent from the first byte on.
    f.silentAfter = has("silent-after") ? number("silent-after", 0, 1LL << 40) : -1;
    f.cutAfter = has("cut-after") ? number("cut-after", 0, 1LL << 40) : -1;
    f.garbageAfter = has("garbage-after") ? number("garbage-after", 0, 1LL << 40) : -1;
    f.ignoreStop = has("ignore-stop");
    f.silentHandshake = has("silent-handshake");
    f.refuseLogin = has("refuse-login");
    // Either of these two left at 0 turns the pauses off, as StreamFaults wants both above 0.
    f.pauseEveryKiB = static_cast<int>(number("pause-every", 0, 1 << 20));
    f.pauseMs = static_cast<int>(number("pause-ms", 0, 600000));
}

bool ProgramArgs::has(const std::string& name) const { return m_values.count(name) > 0; }

std::string ProgramArgs::value(const std::string& name) const
{
    // The given value comes first, then the declared default, then an empty string for an
    // undeclared name.
    auto v = m_values.find(name);
    if (v != m_values.end())
        return v->second;
    auto d = m_decl.find(name);
    return d == m_decl.end() ? std::string() : d->second.fallback;
}

long long ProgramArgs::number(const std::string& name, long long lo, long long hi) const
{
    const std::string text = value(name);
    // No text means the lower bound, or 0 if that is negative; an unset port thus becomes 0 and
    // the kernel picks.
    if (text.empty())
        return lo < 0 ? 0 : lo;
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an older error would
    // look like a bad number.
    errno = 0;
    // Base 0 also reads hexadecimal and octal: "0x10" is 16 and "010" is 8. Trailing text, as in
    // "10k", is refused below.
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || !end || *end != 0 || v < lo || v > hi)
        usage(2, "--" + name + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

bool tryStart(const std::function<void()>& start)
{
    try {
        start();
        return true;
    } catch (const std::exception& e) {
        // The message goes to standard error and the caller picks the exit code. Exceptions not
        // derived from std::exception pass through.
        std::cerr << e.what() << std::endl;
        return false;
    }
}

void printConfigLine(const std::string& file, const std::string& line)
{
    std::cout << "Line of " << file << ": " << line << std::endl;
}

void printNote(const std::string& text) { std::cout << text << std::endl; }

int runUntilDone(const std::function<bool()>& running, const std::function<bool(const std::string&)>& command)
{
    // A host that went away while we write must not end us by a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::string pending;
    for (;;) {
        if (!running())
            return 0;
        pollfd p{0, POLLIN, 0};
        // Waits at most 100 ms, so a simulator that ends by itself is noticed without any input.
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            return 0;
        if (r <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(0, buf, sizeof buf);
        // End of input finishes the program just as a line would.
        if (n <= 0)
            return 0;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read may hold several lines or part of one; the unfinished rest stays in pending for
        // the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // With no command handler the first complete line, even an empty one, ends the loop.
            // With one, it goes on while the handler returns true.
            if (!command || !command(line))
                return 0;
        }
    }
}

} // namespace vexil::sim
