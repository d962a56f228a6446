/*
 * Pairs a wall-clock stamp for display with a steady-clock reading for measuring. setNow() is the
 * one place that sets both; construction or assignment from a ptime drops the steady reading, and
 * reset() drops both. The elapsed-time calls all end in diffUs(), which picks the clock, and then
 * clamp its 64-bit result to int. The free functions convert stamps to and from ISO text, sleep,
 * and format durations.
 */
#include "utils/time.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>

namespace vexil::utils {

namespace pt = boost::posix_time;

namespace {

// The clock's starting point is arbitrary, so a reading has meaning only as a difference to
// another one from the same run.
int64_t monotonicUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An int of microseconds holds about 35 minutes and one of milliseconds about 24 days; longer
// spans stick at the limit instead of wrapping to a negative value.
int clampInt(int64_t v)
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

Time Time::TimeNow::operator()() const
{
    return Time::makeNow();
}

Time::Time() : m_monoUs(0), m_hasMono(false) {}

// Special values (not-a-date-time, infinities) count as null: they have no calendar fields.
Time::Time(const pt::ptime& p) : m_pt(p.is_special() ? pt::ptime() : p), m_monoUs(0), m_hasMono(false) {}

Time::Time(TimeNow) : m_monoUs(0), m_hasMono(false)
{
    setNow();
}

Time::Time(const Time& other) = default;

Time::~Time() = default;

Time& Time::operator=(const Time& other) = default;

Time& Time::operator=(const pt::ptime& p)
{
    m_pt = p.is_special() ? pt::ptime() : p;
    // The old steady reading belongs to the previous stamp; keeping it would make diffUs() ignore
    // the newly assigned time.
    m_monoUs = 0;
    m_hasMono = false;
    return *this;
}

Time& Time::operator=(TimeNow)
{
    setNow();
    return *this;
}

void Time::setNow()
{
    m_pt = pt::microsec_clock::local_time();
    m_monoUs = monotonicUs();
    m_hasMono = true;
}

Time Time::makeNow()
{
    Time t;
    t.setNow();
    return t;
}

bool Time::isNull() const
{
    return m_pt.is_not_a_date_time();
}

void Time::reset()
{
    m_pt = pt::ptime();
    m_monoUs = 0;
    m_hasMono = false;
}

// The pointer refers to this object's own member: it ends with the object, and later assignments
// change what it points to.
const pt::ptime* Time::posixTime() const
{
    return isNull() ? nullptr : &m_pt;
}

int Time::year() const { return isNull() ? -1 : static_cast<int>(m_pt.date().year()); }
int Time::month() const { return isNull() ? -1 : static_cast<int>(m_pt.date().month()); }
int Time::day() const { return isNull() ? -1 : static_cast<int>(m_pt.date().day()); }
int Time::hrs() const { return isNull() ? -1 : static_cast<int>(m_pt.time_of_day().hours()); }
int Time::min() const { return isNull() ? -1 : static_cast<int>(m_pt.time_of_day().minutes()); }
int Time::sec() const { return isNull() ? -1 : static_cast<int>(m_pt.time_of_day().seconds()); }

int64_t Time::diffUs(const Time& earlier) const
{
    if (isNull())
        throw std::runtime_error("This time NULL, cannot calculate difference");
    if (earlier.isNull())
        throw std::runtime_error("Earlier time NULL, cannot calculate difference");
    // Both read from this process's clock: immune to wall-clock steps.
    if (m_hasMono && earlier.m_hasMono)
        return m_monoUs - earlier.m_monoUs;
    // Taken as soon as one side lacks a steady reading, so a clock change between the two stamps
    // shows up in the result.
    return (m_pt - earlier.m_pt).total_microseconds();
}

int Time::laterUs(const Time& earlier) const
{
    return clampInt(diffUs(earlier));
}

int Time::laterMs(const Time& earlier) const
{
    // Dividing before clamping keeps the longer range: one hour is 3,600,000,000 us and gives
    // 3,600,000 ms, while clamping first would give 2,147,483. Fractions are cut towards zero.
    return clampInt(diffUs(earlier) / 1000);
}

int Time::laterUs(TimeNow) const
{
    return makeNow().laterUs(*this);
}

int Time::laterMs(TimeNow) const
{
    return makeNow().laterMs(*this);
}

int Time::elapsedSinceUs(const Time& since)
{
    // A null stamp throws here as well, since laterUs() goes through diffUs().
    return makeNow().laterUs(since);
}

int Time::elapsedSinceMs(const Time& since)
{
    return makeNow().laterMs(since);
}

int Time::elapsedSinceMs() const
{
    return elapsedSinceMs(*this);
}

std::string toIsoString(const Time& t)
{
    const pt::ptime* p = t.posixTime();
    return p ? pt::to_iso_string(*p) : std::string();
}

Time fromIsoStr(const std::string& text)
{
    const pt::ptime p = pt::from_iso_string(text);
    // The parser also accepts "not-a-date-time" and the infinities; no caller wants a null result.
    if (p.is_special())
        throw std::invalid_argument("Not a time stamp: " + text);
    // The result has no steady reading, so differences with it use the wall clock.
    return Time(p);
}

void sleepMs(int ms)
{
    // Zero and negative values return before the interruption point is reached.
    if (ms <= 0)
        return;
    boost::this_thread::sleep(pt::milliseconds(ms));
}

// Parts of a second are dropped: 93,784,000 ms is 93,784 s and prints as "1 days, 02:03:04", while
// -999 prints as "-00:00:00".
std::string formatTime(long long ms)
{
    const char* sign = "";
    unsigned long long s = 0;
    if (ms < 0) {
        sign = "-";
        // Negating in unsigned arithmetic also works for the smallest long long, whose positive
        // counterpart does not fit the signed type.
        s = (0ULL - static_cast<unsigned long long>(ms)) / 1000;
    } else {
        s = static_cast<unsigned long long>(ms) / 1000;
    }
    const unsigned long long days = s / 86400;
    const unsigned hours = static_cast<unsigned>(s % 86400 / 3600);
    const unsigned mins = static_cast<unsigned>(s % 3600 / 60);
    const unsigned secs = static_cast<unsigned>(s % 60);
    char buf[64];
    if (days > 0)
        std::snprintf(buf, sizeof(buf), "%s%llu days, %02u:%02u:%02u", sign, days, hours, mins, secs);
    else
        std::snprintf(buf, sizeof(buf), "%s%02u:%02u:%02u", sign, hours, mins, secs);
    return buf;
}

} // namespace vexil::utils
