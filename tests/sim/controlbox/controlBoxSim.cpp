/*
 * Plays the box's side of the command protocol without any transport of its own. A transport
 * passes each received line to handle(), which records it, looks for a scripted reply and
 * otherwise lets build() compute the answer and move the imaging state. Bulk data comes from
 * bulkAnswer(), reached by a "BLK_DAT" line or by startBulk(), and the transport closes the loop
 * with bulkEnded(), which decides when the image counts as delivered. Tests and transport threads
 * share all members under one non-recursive mutex, so a method that holds it must not call another
 * that locks.
 */
#include "controlbox/controlBoxSim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vexil::sim {

namespace {

// Zero-pads to at least nine digits, so 219000 becomes "000219000"; a longer number keeps all its
// digits.
std::string padded(unsigned long long v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%09llu", v);
    return buf;
}

// Splits words by shifting, so the low byte goes first whatever the host's byte order: 0x1234
// gives 34 12.
std::string le16(const std::vector<std::uint16_t>& words)
{
    std::string out;
    out.reserve(words.size() * 2);
    for (std::uint16_t w : words) {
        out += static_cast<char>(w & 0xFF);
        out += static_cast<char>(w >> 8);
    }
    return out;
}

} // namespace

std::string ControlBoxSim::Answer::line() const
{
    // A raw text replaces name and values but still gets the line end; an empty raw falls back to
    // the built reply. Name "GET-STS" with values "4" gives "GET-STS 4" and CR.
    std::string l = raw.empty() ? (values.empty() ? name : name + " " + values) : raw;
    l += lfcr ? "\n\r" : "\r";
    return l;
}

// Gives the box an image from the start: 64 x 48 pixels of two bytes, 6144 bytes row by row.
ControlBoxSim::ControlBoxSim() { setTestImage(64, 48, false); }

// Takes no lock, so count() and argsOf() can call it while they hold the mutex.
std::string ControlBoxSim::commandName(const std::string& line)
{
    const std::size_t sp = line.find(' ');
    return sp == std::string::npos ? line : line.substr(0, sp);
}

// ---- script

void ControlBoxSim::setState(int state)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_state = state;
    // Drops a completion still waiting for a status poll; otherwise the next GET_STS could turn a
    // newly set 4 or 5 into 6.
    m_doneAfterReport = false;
}

int ControlBoxSim::state() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_state;
}

void ControlBoxSim::pushStatus(int state)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // Queued values only replace what GET_STS answers; the real state and the reported flag stay
    // as they are.
    m_status.push_back(state);
}

void ControlBoxSim::setVersion(const std::string& text)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_version = text;
}

void ControlBoxSim::setFpgaVersion(const std::string& hex)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_fpga = hex;
}

void ControlBoxSim::setSensorParams(char type, unsigned a, unsigned b, const std::string& ident)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_type = type;
    m_a = a;
    m_b = b;
    m_ident = ident;
}

void ControlBoxSim::setMetaCal(const std::string& text)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_metaCal = text;
}

void ControlBoxSim::setGainMap(const std::vector<std::uint16_t>& words)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_gainMap = words;
}

void ControlBoxSim::setImageBytes(const std::string& bytes)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_image = bytes;
}

namespace {

std::string patternBytes(int width, int height, bool columnMajor, int capture)
{
    std::vector<std::uint16_t> px(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // For x = 1, y = 2 in a 64 x 48 image the pixel lands at 1 * 48 + 2 = 50 by columns,
            // or 2 * 64 + 1 = 129 by rows. The cast comes before the product so that it is
            // computed in size_t.
            const std::size_t i = columnMajor ? static_cast<std::size_t>(x) * height + y
                                              : static_cast<std::size_t>(y) * width + x;
            px[i] = controlboxSimPixel(x, y, capture);
        }
    return le16(px);
}

} // namespace

void ControlBoxSim::setTestImage(int width, int height, bool columnMajor)
{
    // No lock here, because setImageBytes() takes it. A pattern set by setPatternImage() still
    // wins over these bytes.
    setImageBytes(patternBytes(width, height, columnMajor, 0));
}

void ControlBoxSim::setPatternImage(int width, int height, bool columnMajor)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // A width above 0 makes bulkAnswer() generate each frame anew; 0 goes back to the stored image
    // bytes. The capture count runs on either way.
    m_patternW = width;
    m_patternH = height;
    m_patternColumns = columnMajor;
}

int ControlBoxSim::captures() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_captures;
}

void ControlBoxSim::setFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_faults = faults;
}

Faults ControlBoxSim::faults() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_faults;
}

void ControlBoxSim::setImagingParams(int first, unsigned second)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_iprFirst = first;
    m_iprSecond = second;
}

void ControlBoxSim::setRegVal(const std::string& text)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_regVal = text;
}

void ControlBoxSim::setLogText(const std::string& text)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_logText = text;
}

void ControlBoxSim::pushBulkPayload(const std::string& bytes)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_payloads.push_back(bytes);
}

void ControlBoxSim::pushBulkPlan(const BulkPlan& plan)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_plans.push_back(plan);
}

void ControlBoxSim::pushReply(const std::string& cmd, const Reply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_once[cmd].push_back(r);
}

void ControlBoxSim::setReply(const std::string& cmd, const Reply& r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_set[cmd] = r;
}

void ControlBoxSim::fire()
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_state = 4;
    // The exposure is a new one, so polls answered before it must not count as having reported it.
    m_xferReported = false;
}

// ---- observations

std::vector<std::string> ControlBoxSim::commands() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_commands;
}

int ControlBoxSim::count(const std::string& name) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    // Compares whole names, and counts commands that got a scripted silence or close too, since
    // handle() records before it looks at the script.
    return static_cast<int>(std::count_if(m_commands.begin(), m_commands.end(),
                                          [&](const std::string& c) { return commandName(c) == name; }));
}

std::vector<std::string> ControlBoxSim::argsOf(const std::string& name) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    std::vector<std::string> out;
    for (const std::string& c : m_commands)
        if (commandName(c) == name)
            out.push_back(c.size() > name.size() ? c.substr(name.size() + 1) : std::string());
    return out;
}

std::string ControlBoxSim::regText() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_regText;
}

std::string ControlBoxSim::errors() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_errors;
}

void ControlBoxSim::addError(const std::string& e)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_errors += e + "\n";
}

// ---- serving

ControlBoxSim::Answer ControlBoxSim::handle(const std::string& line)
{
    const std::string name = commandName(line);
    const std::string args = line.size() > name.size() ? line.substr(name.size() + 1) : std::string();
    Reply scripted;
    bool haveScripted = false;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_commands.push_back(line);
        // One-shot replies are used up first, in order; the lasting one applies once their queue
        // is empty.
        auto once = m_once.find(name);
        if (once != m_once.end() && !once->second.empty()) {
            scripted = once->second.front();
            once->second.pop_front();
            haveScripted = true;
        } else if (m_set.count(name)) {
            scripted = m_set[name];
            haveScripted = true;
        }
    }
    // Silence and close return before build(), so the command has no effect on the box: a silenced
    // STR_IMG leaves the state where it was. The other kinds run build() first and then alter its
    // answer.
    if (haveScripted && scripted.kind == Reply::SILENT) {
        Answer a;
        a.silent = true;
        return a;
    }
    if (haveScripted && scripted.kind == Reply::CLOSE) {
        Answer a;
        a.close = true;
        return a;
    }
    // The lock scope above must have ended here, because build() locks the mutex itself.
    Answer a = build(name, args, line);
    if (!haveScripted)
        return a;
    switch (scripted.kind) {
    case Reply::RAW:
        a.raw = scripted.text;
        // Lets a raw text answer even a command that build() leaves silent, such as CLS_SES.
        a.silent = false;
        a.data.clear();
        a.bulk = false;
        break;
    case Reply::STRAY:
        a.stray = scripted.text;
        a.strayGapMs = scripted.delayMs;
        break;
    case Reply::LF_CR: a.lfcr = true; break;
    case Reply::WRONG_ECHO: {
        // Reads the argument as hex and flips its lowest bit, so the echo is sure to differ: "1A"
        // is answered with "1B", and no argument with "01".
        const unsigned v = static_cast<unsigned>(std::strtoul(args.c_str(), nullptr, 16));
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02X", (v ^ 1u) & 0xFF);
        a.values = buf;
        break;
    }
    case Reply::DELAY: a.delayMs = scripted.delayMs; break;
    default: break;
    }
    return a;
}

ControlBoxSim::Answer ControlBoxSim::build(const std::string& name, const std::string& args, const std::string& line)
{
    Answer a;
    a.name = name;
    // The reply echoes a seven-character name with a dash in fourth place: "GET_STS" is answered
    // as "GET-STS".
    if (a.name.size() == 7 && a.name[3] == '_')
        a.name[3] = '-';
    std::lock_guard<std::mutex> l(m_mutex);
    if (name == "GET_STS") {
        int s = m_state;
        if (!m_status.empty()) {
            s = m_status.front();
            m_status.pop_front();
        } else if (s == 4 || s == 5) {
            m_xferReported = true;
            // A pushed image that went out before anyone asked: the box reports XFER once.
            if (m_doneAfterReport) {
                // The answer still carries s, read before this change: with the image already sent
                // in state 5, this poll says 5 and the next one says 6.
                m_doneAfterReport = false;
                m_state = 6;
            }
        }
        a.values = std::to_string(s);
    } else if (name == "SET_PAR") {
        m_paramsSet = true;
        // The last value asks for a dark frame, which the box takes without an exposure.
        m_darkFrame = !args.empty() && args.back() == '1';
        a.values = "OK";
    } else if (name == "SET_RDY") {
        // Without an earlier SET_PAR the command is still answered "OK", but the state does not
        // move.
        if (m_paramsSet)
            m_state = 0;
        a.values = "OK";
    } else if (name == "STR_IMG") {
        // A dark frame skips state 3 and so needs no fire().
        m_state = m_darkFrame ? 4 : 3;
        m_xferReported = false;
        a.values = "OK";
    } else if (name == "GET_VRS") {
        a.values = m_version;
    } else if (name == "FPG_VRS") {
        a.values = m_fpga;
    } else if (name == "GET_PAR") {
        a.values = std::string(1, m_type) + " " + std::to_string(m_a) + " " + std::to_string(m_b) + " " + m_ident;
    } else if (name == "GET_MET") {
        a.values = padded(m_metaCal.size());
        a.data = m_metaCal;
    } else if (name == "GET_GMP") {
        // Only arms the map; the data goes out with the next bulk transfer that has no pushed
        // payload.
        m_gainMapNext = true;
        a.values = "OK";
    } else if (name == "GET_IPR") {
        a.values = std::to_string(m_iprFirst) + " " + std::to_string(m_iprSecond);
    } else if (name == "SEN_CMD") {
        a.values = args;
    } else if (name == "NEW_REG" || name == "RES_TIM") {
        a.values = "OK";
    } else if (name == "REG_SET") {
        m_regText = args;
        a.values = "OK";
    } else if (name == "REG_VAL") {
        a.values = m_regVal;
    } else if (name == "BRK_IMG") {
        // A transfer is cut short; otherwise the box waits for its parameters again.
        if (m_state == 4 || m_state == 5)
            m_state = 6;
        else if (m_state == 0 || m_state == 3 || m_state == 6)
            m_state = 7;
        a.values = "OK";
    } else if (name == "BLK_DAT") {
        // The count is decimal despite its leading zeros, and a missing one reads as 0, which
        // gives an empty transfer. The mutex stays held through the call, as bulkAnswer() needs.
        return bulkAnswer(std::atoll(args.c_str()));
    } else if (name == "PRN_LOG" || name == "MEM_DMP") {
        // The size asked for is the last argument, whether or not others come before it.
        const std::size_t sp = args.rfind(' ');
        const long long asked = std::atoll(sp == std::string::npos ? args.c_str() : args.c_str() + sp + 1);
        std::string text = m_logText;
        if (name == "MEM_DMP") {
            text.clear();
            for (long long i = 0; i < asked; ++i)
                text += static_cast<char>('a' + i % 26);
        }
        if (asked >= 0 && static_cast<unsigned long long>(asked) < text.size())
            text.resize(static_cast<std::size_t>(asked));
        // States the size after the cut, so it matches the data sent: "box log" with 3 asked gives
        // "000000003" and "box", with 20 asked "000000007" and the whole text.
        a.values = padded(text.size());
        a.data = text;
    } else if (name == "CLS_SES" || name == "ACK_BLK" || name == "ACK_END") {
        a.silent = true;
    } else {
        // The command goes unanswered, and the test sees it through errors().
        m_errors += "unexpected command: " + line + "\n";
        a.silent = true;
    }
    return a;
}

// Called with the mutex held.
ControlBoxSim::Answer ControlBoxSim::bulkAnswer(long long count)
{
    Answer a;
    a.name = "BLK-DAT";
    // Echoes the count asked for, not the size of the data, which may be shorter; a negative count
    // shows as zeros.
    a.values = padded(count < 0 ? 0 : static_cast<unsigned long long>(count));
    a.bulk = true;
    // Stays false for pushed payloads and the gain map, so that their end does not move the
    // imaging state.
    m_imageBulk = false;
    // A pushed payload goes first and leaves an armed gain map waiting for the transfer after it.
    if (!m_payloads.empty()) {
        a.data = m_payloads.front();
        m_payloads.pop_front();
    } else if (m_gainMapNext) {
        a.data = le16(m_gainMap);
        m_gainMapNext = false;
    } else {
        // Uses the count before it is raised, so the first frame is capture 0.
        a.data = m_patternW > 0 ? patternBytes(m_patternW, m_patternH, m_patternColumns, m_captures) : m_image;
        ++m_captures;
        a.image = true;
        m_imageBulk = true;
        if (m_state == 4)
            m_state = 5;
    }
    // A count only shortens the data; one beyond the end adds no padding.
    if (count >= 0 && static_cast<unsigned long long>(count) < a.data.size())
        a.data.resize(static_cast<std::size_t>(count));
    // Each bulk transfer takes one plan, whatever it carries; with none queued the default sends
    // everything.
    if (!m_plans.empty()) {
        a.plan = m_plans.front();
        m_plans.pop_front();
    }
    return a;
}

ControlBoxSim::Answer ControlBoxSim::startBulk(long long count)
{
    std::lock_guard<std::mutex> l(m_mutex);
    return bulkAnswer(count);
}

bool ControlBoxSim::transferReported() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_xferReported;
}

bool ControlBoxSim::gainMapPending() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_gainMapNext;
}

void ControlBoxSim::bulkEnded(std::size_t sent, std::size_t total, bool broken)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // A transfer that fell silent early, neither broken nor complete, leaves the state at 5. If
    // BRK_IMG has already moved it to 6, nothing more happens here.
    if (m_imageBulk && (broken || sent >= total) && (m_state == 4 || m_state == 5)) {
        // A real transfer lasts long enough for the PC's poll to see it; a pushed one here may not.
        if (m_xferReported)
            m_state = 6;
        else
            m_doneAfterReport = true;
    }
    // The transfer is over, so a repeated call changes nothing until another image starts.
    m_imageBulk = false;
}

} // namespace vexil::sim
