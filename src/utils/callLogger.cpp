/*
 * Writes one log record when a call starts and one when its logger is destroyed. The other
 * constructors go through the plain Config one, which sets mode 4, so nothing is written until an
 * Attrib or logMode brings a mode from 0 to 3. A start stores the mode, names and line, and the
 * destructor's return record reuses them with the last code set. The file and function names are
 * kept as bare pointers, so those strings must outlive the logger.
 */
#include "utils/callLogger.h"

#include <cstdio>
#include <exception>

#include "core/errcode.h"
#include "core/logBase.h"

namespace vexil::utils {

namespace {
const char* const kSource = "src/utils/callLogger";
}

CallLogger::CallLogger() : CallLogger(Config{4, 4, 4, LogMock::get()}) {}

CallLogger::CallLogger(const Config& cfg)
    : m_cfg(cfg), m_mode(4), m_file(""), m_func(""), m_line(0), m_code(VEXIL_OK)
{
}

CallLogger::CallLogger(const Config& cfg, const Attrib& attrib) : CallLogger(cfg) { logStart(attrib); }

CallLogger::CallLogger(const Config& cfg, const Attrib& attrib, const char* fmt, ...) : CallLogger(cfg)
{
    va_list args;
    va_start(args, fmt);
    vlogStart(attrib, fmt, args);
    va_end(args);
}

// Virtual calls from here reach CallLogger's own isCodeOk and severityOfCode, because a derived
// part is already gone by now.
CallLogger::~CallLogger()
{
    try {
        writeReturn();
    } catch (const std::exception& e) {
        // The print itself may throw, and an exception leaving a destructor would end the program,
        // so it gets its own guard.
        try {
            if (m_cfg.log)
                m_cfg.log->print(LS_ERR, "~CallLogger", kSource, 116,
                                 "Exception raised during dtor, rc: %d. msg: %s.", m_code, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            if (m_cfg.log)
                m_cfg.log->print(LS_ERR, "~CallLogger", kSource, 122, "Exception raised during dtor, rc: %d.",
                                 m_code);
        } catch (...) {
        }
    }
}

void CallLogger::writeReturn()
{
    if (!m_cfg.log)
        return;
    switch (m_mode) {
    case 1:
    case 3:
        if (isCodeOk(m_code))
            return;
        break;
    case 0:
    case 2:
        break;
    default:
        return;
    }
    // A failed code without a registered severity comes back as LS_NONE and is raised to LS_ERR,
    // so it still shows up as an error.
    LogSeverity sev = severityOfCode(m_code);
    if (sev == LS_NONE)
        sev = LS_ERR;
    if (m_extra.empty())
        m_cfg.log->print(sev, m_func, m_file, m_line, LC_FUNC, "returns: %s.", errStr(m_code));
    else
        m_cfg.log->print(sev, m_func, m_file, m_line, LC_FUNC, "returns: %s. %s", errStr(m_code), m_extra.c_str());
}

void CallLogger::logStart(const Attrib& attrib)
{
    m_mode = attrib.mode;
    m_file = attrib.file ? attrib.file : "";
    m_func = attrib.func ? attrib.func : "";
    m_line = attrib.line;
    if ((m_mode == 0 || m_mode == 1) && m_cfg.log)
        m_cfg.log->print(LS_TRACE, m_func, m_file, m_line, LC_FUNC, "called.");
}

void CallLogger::logStart(const Attrib& attrib, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlogStart(attrib, fmt, args);
    va_end(args);
}

void CallLogger::vlogStart(const Attrib& attrib, const char* fmt, va_list args)
{
    // These fields are stored before the mode check because modes 2 and 3 skip the entry record
    // but still need them for the return record.
    m_mode = attrib.mode;
    m_file = attrib.file ? attrib.file : "";
    m_func = attrib.func ? attrib.func : "";
    m_line = attrib.line;
    if ((m_mode != 0 && m_mode != 1) || !m_cfg.log)
        return;
    char text[500] = "called. ";
    // The terminator of "called. " is overwritten: the prefix takes 8 of the 500 bytes, leaving
    // 492 for the arguments and their terminator.
    const size_t used = sizeof("called. ") - 1;
    if (fmt)
        std::vsnprintf(text + used, sizeof(text) - used, fmt, args);
    m_cfg.log->print(LS_TRACE, m_func, m_file, m_line, LC_FUNC, "%s", text);
}

void CallLogger::logReturn(const char* fmt, ...)
{
    if (!fmt)
        return;
    char text[199];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    // Each successful call replaces the earlier text; a formatting error keeps it.
    if (n >= 0)
        m_extra = text;
}

void CallLogger::addOkCode(short code) { m_okCodes.push_back(code); }

void CallLogger::addCodeWithSeverity(short code, LogSeverity sev) { m_codeSeverities.emplace_back(code, sev); }

bool CallLogger::isCodeOk(short code) const
{
    if (code == VEXIL_OK)
        return true;
    for (short c : m_okCodes)
        if (c == code)
            return true;
    return false;
}

bool CallLogger::isCodeSeveritySet(short code) const
{
    for (const auto& p : m_codeSeverities)
        if (p.first == code)
            return true;
    return false;
}

LogSeverity CallLogger::severityOfCode(short code) const
{
    // The ok list wins over the severity list, so a code in both gives LS_TRACE.
    if (isCodeOk(code))
        return LS_TRACE;
    for (const auto& p : m_codeSeverities)
        if (p.first == code)
            return p.second;
    return LS_NONE;
}

} // namespace vexil::utils
