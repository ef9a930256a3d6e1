#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "qm_test.h"
#include "vorn_time_text.h"

namespace {

// Dates are compared in UTC with the C locale's names.
class TimeText : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        setenv("LC_ALL", "C", 1);
        // Must follow the change of TZ, as it makes the C library take up the new value.
        tzset();
    }
};

std::string long_date(time_t t)
{
    vorn_text_buffer b;
    b.clear();
    vorn_format_long_date(t, &b);
    return b.text;
}

// What the date command says for the same instant, with the ordinal day.
std::string date_command(time_t t, const char* suffix)
{
    std::string cmd = "TZ=UTC LC_ALL=C date -d @" + std::to_string((long long)t);
    // Asks for the day without padding, so that the ordinal can be joined to it. The parts are
    // fetched separately because date has no ordinals: "Tuesday, March " + "3" + "rd" + ", " +
    // "2015 at 07:05:09 pm".
    std::string day = qm_test::run_output(cmd + " +%-d");
    while (!day.empty() && day.back() == '\n')
        day.pop_back();
    std::string head = qm_test::run_output(cmd + " '+%A, %B '");
    std::string tail = qm_test::run_output(cmd + " '+%Y at %I:%M:%S %P'");
    // Removes the newline that date prints; the blank in front of it has to stay.
    head.pop_back();
    tail.pop_back();
    return head + day + suffix + ", " + tail;
}

// The days cover each ending, including 11 to 13, which take th although they end in 1, 2 and 3.
TEST_F(TimeText, LongDateMatchesDateCommandWithOrdinals)
{
    struct {
        int day;
        const char* suffix;
    } cases[] = {{1, "st"}, {2, "nd"}, {3, "rd"}, {4, "th"}, {11, "th"}, {12, "th"}, {13, "th"}, {21, "st"},
        {22, "nd"}, {23, "rd"}, {31, "st"}};
    for (auto& c : cases) {
        struct tm tm = {};
        tm.tm_year = 2015 - 1900;
        tm.tm_mon = 2; // March
        tm.tm_mday = c.day;
        tm.tm_hour = 19;
        tm.tm_min = 5;
        tm.tm_sec = 9;
        // Reads the fields as UTC, to match the zone set in SetUp().
        time_t t = timegm(&tm);
        SCOPED_TRACE(c.day);
        EXPECT_EQ(long_date(t), date_command(t, c.suffix));
    }
}

TEST_F(TimeText, LongDateMorningWithoutLeadingZeroInDay)
{
    struct tm tm = {};
    tm.tm_year = 2015 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    EXPECT_EQ(long_date(timegm(&tm)), "Thursday, March 5th, 2015 at 09:05:07 am");
    tm.tm_mday = 3;
    tm.tm_hour = 19;
    tm.tm_sec = 9;
    EXPECT_EQ(long_date(timegm(&tm)), "Tuesday, March 3rd, 2015 at 07:05:09 pm");
}

// The x shows that the buffer is left as it was, neither cleared nor added to.
TEST_F(TimeText, LongDateOfUnconvertibleTimeAppendsNothing)
{
    vorn_text_buffer b;
    b.clear();
    b.append("x");
    // Far beyond any year a broken-down time can hold.
    vorn_format_long_date((time_t)INT64_MAX, &b);
    EXPECT_STREQ(b.text, "x");
}

// The year is cut to its third and fourth characters, so 2015 gives 15, 199 gives 9 and 99 gives
// nothing. Input that ends early yields the parts found so far, and an unknown month puts a remark
// where its number would be.
TEST(MmDdYy, Table)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Tuesday, March 3rd, 2015 at 07:05:09 pm", "03/03/15"},
        {"Mon, december 21st, 2015", "12/21/15"},
        {"Mon, May", "05/"},
        {"Mon, Smarch 3rd, 2015", "Some really weird month, tell Marvek/03/15"},
        {"Mon,", ""},
        {"Mon, May 7", "05/07/"},
        {"Mon, May 17th, 99", "05/17/"},
        {"Mon, May 17th, 199", "05/17/9"},
    };
    for (auto& c : cases) {
        vorn_text_buffer b;
        b.clear();
        vorn_long_date_to_mmddyy(c.in, &b);
        EXPECT_STREQ(b.text, c.out) << c.in;
    }
    vorn_text_buffer b;
    b.clear();
    vorn_long_date_to_mmddyy(nullptr, &b);
    EXPECT_STREQ(b.text, "");
}

TEST(ParseDuration, Table)
{
    const char* periods = "What time period would you like?  I can handle seconds, minutes,\n"
                          "hour, days, weeks, months, and years.";
    const char* positive = "Sorry, you may only specify positive time periods.";
    struct {
        const char* in;
        int ok;
        int seconds;
        const char* message;
    } cases[] = {
        {"3 years, 2 months, 16 days, 7 hours, 4 minutes", 1, 101337504, ""},
        {"1 hour and 30 min", 1, 5400, ""},
        {"5", 0, 0, "Invalid time specified.  Don't know if you means hours, minutes, etc."},
        {"5 fortnights", 0, 0, periods},
        {"1 hrs", 0, 0, periods},
        {"-5 minutes", 0, 0, positive},
        {"0 seconds", 1, 0, ""},
        {"30 seconds", 1, 30, ""},
        {"90 s", 1, 90, ""},
        {"5 minutes and", 1, 300, ""},
        {"2 d 3 mo", 1, 8061984, ""},
        {"1 m", 1, 60, ""},
        {"2 weeks", 1, 1209600, ""},
        {"68 years", 1, 2145858048, ""},
        {"69 years", 0, 0, positive},
        // A total that a 32-bit sum would wrap back into range.
        {"137 years", 0, 0, positive},
        {"2147483647 years 2147483647 years 2147483647 years", 0, 0, positive},
        {"x years", 0, 0,
            "Invalid time specified.  Format should be similar to:\n"
            "3 years, 2 months, 16 days, 7 hours, 4 minutes"},
    };
    for (auto& c : cases) {
        vorn_text_buffer b;
        b.clear();
        int seconds = -1;
        EXPECT_EQ(vorn_parse_duration(c.in, &seconds, &b), c.ok) << c.in;
        EXPECT_EQ(seconds, c.seconds) << c.in;
        EXPECT_STREQ(b.text, c.message) << c.in;
    }
    vorn_text_buffer b;
    b.clear();
    int seconds = 7;
    EXPECT_EQ(vorn_parse_duration(nullptr, &seconds, &b), 0);
    EXPECT_EQ(seconds, 0);
    EXPECT_STREQ(b.text, "You must specify a time string.");
    b.clear();
    EXPECT_EQ(vorn_parse_duration("4 hours", nullptr, &b), 1);
}

// units limits how many parts are printed; parts that are zero are skipped and don't count, so
// 172850 in 2 units is "2 days, 1 minutes". The last part allowed is rounded up from three
// quarters: 45 seconds become a minute, 44 don't, and the 50 seconds left after 2 days do. A limit
// of 0 acts like 1.
TEST(FormatDuration, Table)
{
    struct {
        int seconds;
        int units;
        const char* out;
    } cases[] = {
        {3700, 2, "1 hours, 1 minutes"},
        {3700, 3, "1 hours, 1 minutes, 40 seconds"},
        {40, 1, "40 seconds"},
        {45, 1, "1 minutes"},
        {44, 1, "44 seconds"},
        {90061, 5, "1 days, 1 hours, 1 minutes, 1 seconds"},
        {90061, 1, "1 days"},
        {172850, 2, "2 days, 1 minutes"},
        {23 * 86400, 1, "1 months"},
        {100000000, 3, "3 years, 2 months, 1 days"},
        {100000000, 9, "3 years, 2 months, 19 hours, 32 minutes, 16 seconds"},
        {0, 1, "0 seconds"},
        {0, 7, "0 seconds"},
        {-40000000, 5, "-40 seconds"},
        {3700, 0, "1 hours"},
        // Rounding the last unit must not overflow.
        {2147483647, 1, "68 years"},
        {2147483647, 9, "68 years, 18 days, 19 hours, 33 minutes, 19 seconds"},
        {-2147483647 - 1, 3, "-20 seconds"},
    };
    for (auto& c : cases) {
        vorn_text_buffer b;
        b.clear();
        vorn_format_duration(&b, c.seconds, c.units);
        EXPECT_STREQ(b.text, c.out) << c.seconds << " in " << c.units;
    }
}

} // namespace
