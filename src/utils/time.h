#pragma once
// Local time stamps with microsecond resolution, elapsed-time helpers and the library's sleep.
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace vexil::utils {

// A local wall-clock stamp that may be null.
//
// Stamps read from the clock also keep a monotonic reading: differences between two such stamps
// use it, so a clock change (daylight saving, NTP step) cannot stretch or cut a time-out. Stamps
// built from a ptime or from text have no monotonic reading and use the wall-clock difference.
class Time {
public:
    // Tag for "the current time": Time t(Time::now); t = Time::now; t.laterMs(Time::now).
    // Called as Time::now() it returns the current stamp.
    struct TimeNow {
        Time operator()() const;
    };
    static constexpr TimeNow now{};

    Time();
    Time(const boost::posix_time::ptime& pt); // NOLINT: stamps convert from ptime on purpose
    Time(TimeNow);                            // NOLINT: Time::now passes wherever a stamp is meant
    Time(const Time& other);
    virtual ~Time();

    Time& operator=(const Time& other);
    Time& operator=(const boost::posix_time::ptime& pt);
    Time& operator=(TimeNow);

    void setNow();
    static Time makeNow();

    bool isNull() const;
    void reset();
    // Null when the time is null.
    const boost::posix_time::ptime* posixTime() const;

    // Calendar fields; -1 when null.
    int year() const;
    int month() const;
    int day() const;
    int hrs() const;
    int min() const;
    int sec() const;

    // this - earlier, clamped to the int range. Throw std::runtime_error when either side is null.
    int laterUs(const Time& earlier) const;
    int laterMs(const Time& earlier) const;
    // Current time - this: the time elapsed since this stamp.
    int laterUs(TimeNow) const;
    int laterMs(TimeNow) const;

    // Current time - since.
    static int elapsedSinceUs(const Time& since);
    static int elapsedSinceMs(const Time& since);
    // Current time - this.
    int elapsedSinceMs() const;

private:
    int64_t diffUs(const Time& earlier) const;

    boost::posix_time::ptime m_pt; // not_a_date_time when null
    int64_t m_monoUs;              // steady-clock reading, valid when m_hasMono
    bool m_hasMono;
};

// "" for a null time, else "YYYYMMDDThhmmss" plus ".ffffff" when the microseconds are not zero.
std::string toIsoString(const Time& t);
// Parses that form; the parser's exception passes to the caller. Never returns a null time.
Time fromIsoStr(const std::string& text);

// Blocks the caller; an interruption point for boost threads.
void sleepMs(int ms);

// "hh:mm:ss", or "<d> days, hh:mm:ss" from one day on.
std::string formatTime(long long ms);

} // namespace vexil::utils
