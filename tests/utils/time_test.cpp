/*
 * Covers the Time wrapper around a Boost ptime that may also be null, together with the sleep and
 * text helpers beside it. A null Time answers -1 for its fields and gives empty text, but throws
 * as soon as a difference is asked for. Differences come back as int in milliseconds or
 * microseconds, truncated and clamped. Tests that read the clock compare against bounds taken
 * around the calls, while the others work from a fixed stamp.
 */
#include "utils/time.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <initializer_list>
#include <stdexcept>
#include <string>

using vexil::utils::Time;
namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

// The fraction .123456 is there to show where microseconds are kept and where they are dropped.
const pt::ptime kStamp(gr::date(2026, 12, 15), pt::hours(10) + pt::minutes(30) + pt::microseconds(123456));

// Runs f and returns the runtime_error text it throws ("" when it does not throw).
template <typename F>
std::string errorOf(F f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        // Only runtime_error is caught; an exception of another type leaves the helper and fails
        // the test.
        return e.what();
    }
    return "";
}

TEST(Time, NullHasNoFieldsAndNoText)
{
    const Time t;
    EXPECT_TRUE(t.isNull());
    EXPECT_EQ(nullptr, t.posixTime());
    EXPECT_EQ(-1, t.year());
    EXPECT_EQ(-1, t.month());
    EXPECT_EQ(-1, t.day());
    EXPECT_EQ(-1, t.hrs());
    EXPECT_EQ(-1, t.min());
    EXPECT_EQ(-1, t.sec());
    EXPECT_EQ("", vexil::utils::toIsoString(t));
    // Special ptime values have no calendar either.
    EXPECT_TRUE(Time(pt::ptime(pt::pos_infin)).isNull());
    // Infinity and not_a_date_time both collapse into the null state, so isNull() is the one test
    // a caller needs before using the fields.
    EXPECT_TRUE(Time(pt::ptime(pt::not_a_date_time)).isNull());
}

TEST(Time, CalendarFieldsDropFractions)
{
    // 10:30:00.123456 plus 59 seconds is 10:30:59.123456, and sec() gives 59.
    const Time t(kStamp + pt::seconds(59));
    EXPECT_EQ(2026, t.year());
    EXPECT_EQ(12, t.month());
    EXPECT_EQ(15, t.day());
    EXPECT_EQ(10, t.hrs());
    EXPECT_EQ(30, t.min());
    EXPECT_EQ(59, t.sec());
}

TEST(Time, CopiesAndAssignmentsCarryNullness)
{
    Time set(kStamp);
    const Time null;
    Time target(kStamp);
    target = null;
    EXPECT_TRUE(target.isNull());
    EXPECT_TRUE(Time(null).isNull());

    Time empty;
    empty = set;
    ASSERT_FALSE(empty.isNull());
    EXPECT_EQ(kStamp, *empty.posixTime());
    set.reset(); // deep copy: the copy keeps its value
    EXPECT_EQ(kStamp, *empty.posixTime());

    // Self-assignment must not drop the held value before it has been copied.
    Time& self = empty;
    empty = self;
    EXPECT_EQ(kStamp, *empty.posixTime());

    empty = pt::ptime(pt::not_a_date_time);
    EXPECT_TRUE(empty.isNull());
}

TEST(Time, NowFormsHoldTheCurrentTime)
{
    // The two clock readings enclose the five ways to take the current time. The bounds are
    // inclusive because consecutive readings may be equal.
    const pt::ptime before = pt::microsec_clock::local_time();
    const Time a(Time::now);
    Time b;
    b = Time::now;
    const Time c = Time::now();
    Time d;
    d.setNow();
    const Time e = Time::makeNow();
    const pt::ptime after = pt::microsec_clock::local_time();
    for (const Time* t : std::initializer_list<const Time*>{&a, &b, &c, &d, &e}) {
        ASSERT_FALSE(t->isNull());
        EXPECT_LE(before, *t->posixTime());
        EXPECT_GE(after, *t->posixTime());
    }
}

TEST(Time, DifferencesTruncateTowardZero)
{
    const Time early(kStamp);
    // 1500 microseconds are 1 ms forwards and -1 ms backwards; rounding down would give -2.
    const Time late(kStamp + pt::microseconds(1500));
    EXPECT_EQ(1, late.laterMs(early));
    EXPECT_EQ(-1, early.laterMs(late));
    EXPECT_EQ(1500, late.laterUs(early));
    EXPECT_EQ(-1500, early.laterUs(late));
}

TEST(Time, DifferencesClampToIntRange)
{
    // Thirty days are 2,592,000,000 ms, more than INT_MAX (2,147,483,647), so the result has to
    // stop at the limit instead of wrapping to the other sign.
    const Time monthAgo(pt::microsec_clock::local_time() - pt::hours(24 * 30));
    const Time monthAhead(pt::microsec_clock::local_time() + pt::hours(24 * 30));
    EXPECT_EQ(INT_MAX, Time::elapsedSinceMs(monthAgo));
    EXPECT_EQ(INT_MAX, monthAgo.laterMs(Time::now));
    EXPECT_EQ(INT_MAX, monthAgo.elapsedSinceMs());
    EXPECT_EQ(INT_MIN, Time::elapsedSinceMs(monthAhead));
    // In microseconds the limit comes much sooner: 3000 seconds are already 3,000,000,000.
    EXPECT_EQ(INT_MAX, Time(kStamp + pt::seconds(3000)).laterUs(Time(kStamp)));
}

TEST(Time, DifferenceWithNullNamesTheNullSide)
{
    const Time set(kStamp);
    const Time null;
    const std::string thisNull = "This time NULL, cannot calculate difference";
    const std::string earlierNull = "Earlier time NULL, cannot calculate difference";
    // The texts tell which operand was null, so the order of the operands matters as much as the
    // throw.
    EXPECT_EQ(thisNull, errorOf([&] { null.laterMs(set); }));
    EXPECT_EQ(thisNull, errorOf([&] { null.laterUs(null); })); // this side is tested first
    EXPECT_EQ(earlierNull, errorOf([&] { set.laterMs(null); }));
    EXPECT_EQ(earlierNull, errorOf([&] { set.laterUs(null); }));
    // The current time is the left side of the elapsed forms.
    EXPECT_EQ(earlierNull, errorOf([&] { null.laterMs(Time::now); }));
    EXPECT_EQ(earlierNull, errorOf([&] { Time::elapsedSinceMs(null); }));
    EXPECT_EQ(earlierNull, errorOf([&] { Time::elapsedSinceUs(null); }));
    EXPECT_EQ(earlierNull, errorOf([&] { null.elapsedSinceMs(); }));
}

TEST(Time, ElapsedFormsAgree)
{
    // The three forms read the clock one after the other, so each result is at least as large as
    // the one before it.
    const Time past(pt::microsec_clock::local_time() - pt::milliseconds(200));
    const int viaLater = past.laterMs(Time::now);
    const int viaStatic = Time::elapsedSinceMs(past);
    const int viaMember = past.elapsedSinceMs();
    EXPECT_GE(viaLater, 200);
    EXPECT_LE(viaLater, viaStatic);
    EXPECT_LE(viaStatic, viaMember);
    EXPECT_LT(viaMember - viaLater, 1000);
    EXPECT_GE(Time::elapsedSinceUs(past), 200000);
    EXPECT_GE(past.laterUs(Time::now), 200000);
}

TEST(Time, ClockStampsMeasureSleeps)
{
    const Time start(Time::now);
    // The steady clock judges the sleep itself, independently of the wall clock that Time reads.
    const auto t0 = std::chrono::steady_clock::now();
    vexil::utils::sleepMs(30);
    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(slept.count(), 30);
    const int ms = Time::elapsedSinceMs(start);
    EXPECT_GE(ms, 30);
    // The upper bound is wide so that a busy machine does not fail the test.
    EXPECT_LT(ms, 5000);

    // Zero and negative durations return at once; the 20 ms cover both calls together.
    const auto t1 = std::chrono::steady_clock::now();
    vexil::utils::sleepMs(0);
    vexil::utils::sleepMs(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(20));
}

TEST(Time, IsoTextRoundTrips)
{
    const Time t(kStamp);
    EXPECT_EQ("20261215T103000.123456", vexil::utils::toIsoString(t));
    const Time back = vexil::utils::fromIsoStr("20261215T103000.123456");
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(kStamp, *back.posixTime());
    EXPECT_EQ(0, back.laterUs(t));

    const Time whole(pt::ptime(gr::date(2026, 12, 15), pt::hours(10) + pt::minutes(30)));
    // Without a fraction the text ends at the seconds, and fromIsoStr accepts both lengths.
    EXPECT_EQ("20261215T103000", vexil::utils::toIsoString(whole));
    EXPECT_EQ(*whole.posixTime(), *vexil::utils::fromIsoStr("20261215T103000").posixTime());
}

TEST(Time, FromIsoStrRejectsBadText)
{
    // Month 13 and day 32 have the right shape but no calendar date. The names of special values
    // are refused too, so parsing does not return a null Time for them.
    for (const char* bad : {"", "garbage", "20261315T103000", "20261232T103000", "not-a-date-time", "+infinity"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW(vexil::utils::fromIsoStr(bad));
    }
}

TEST(Time, FormatTime)
{
    // 90061000 ms is one day, one hour, one minute and one second. LLONG_MIN has no positive
    // counterpart in long long, so its size cannot be had by plain negation; it is 1 ms larger
    // than LLONG_MAX, which vanishes when the milliseconds are cut, and both give the same digits.
    struct Case {
        long long ms;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {59999, "00:00:59"},
        {86399999, "23:59:59"},
        {86400000, "1 days, 00:00:00"},
        {90061000, "1 days, 01:01:01"},
        {-1000, "-00:00:01"},
        {LLONG_MAX, "106751991167 days, 07:12:55"},
        {LLONG_MIN, "-106751991167 days, 07:12:55"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, vexil::utils::formatTime(c.ms)) << c.ms;
}

} // namespace
