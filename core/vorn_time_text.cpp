/*
 * Turns times and durations into English text and back. The long date is assembled from strftime
 * output around a day number with an ordinal suffix, and the MM/DD/YY conversion reads that layout
 * back word by word, relying on weekday, month, day and year coming in that order. Durations go
 * both ways through one constant table of units: the formatter walks it from the largest unit
 * down, the parser searches it from the smallest up.
 */
#include "vorn_time_text.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vorn_words.h"

namespace {

// The year is 365.24 days of 86400 seconds, and the month a twelfth of it. A row without a format
// is understood when typed but passed over when printing, so "2 weeks" is read as 1209600 and
// printed as "14 days".
struct duration_unit {
    const char* keyword; // what the parser accepts abbreviations of
    int seconds;
    const char* format; // NULL: never printed
    int quarter;        // a quarter of the unit, for rounding the last one
};

// In the order the formatter prints them.
const duration_unit units[] = {
    {"years,", 31556736, "%d years", 7889184},
    {"months,", 2629728, "%d months", 657432},
    {"weeks,", 604800, nullptr, 0},
    {"days,", 86400, "%d days", 21600},
    {"hours,", 3600, "%d hours", 900},
    {"minutes,", 60, "%d minutes", 15},
    {"seconds,", 1, nullptr, 0},
};
const int unit_count = (int)(sizeof units / sizeof units[0]);

const char* const month_names[] = {"January", "February", "March", "April", "May", "June", "July", "August",
    "September", "October", "November", "December"};

int is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Length of the word at `w` (up to a separator or the end).
int word_length(const char* w)
{
    int n = 0;
    while (w[n] && !is_separator(w[n]))
        n++;
    return n;
}

} // namespace

void vorn_format_long_date(time_t t, vorn_text_buffer* buffer)
{
    struct tm local;
    if (!localtime_r(&t, &local))
        return;
    char part[256];
    if (strftime(part, sizeof part, "%A, %B ", &local) == 0)
        return;
    buffer->append(part);

    char day[8];
    snprintf(day, sizeof day, "%02d", local.tm_mday);
    buffer->append(day[0] == '0' ? day + 1 : day);
    const char* suffix = "th";
    // The teens keep "th" because their first digit is 1; "01", "21" and "31" take "st" from the
    // second digit. This relies on the two-digit form made by %02d above.
    if (day[0] != '1') {
        switch (day[1]) {
        case '1':
            suffix = "st";
            break;
        case '2':
            suffix = "nd";
            break;
        case '3':
            suffix = "rd";
            break;
        default:
            break;
        }
    }
    buffer->append(suffix);
    buffer->append(", ");
    if (strftime(part, sizeof part, "%Y at %I:%M:%S %P", &local) > 0)
        buffer->append(part);
}

void vorn_long_date_to_mmddyy(const char* text, vorn_text_buffer* buffer)
{
    if (!text)
        return;
    // The first word is the weekday and is stepped over. "Tuesday, March 3rd, 2015" becomes
    // "03/03/15".
    const char* month = next_arg(text);
    if (!month)
        return;
    int found = 0;
    for (int i = 0; i < 12; i++) {
        if (arg_equal(month, month_names[i])) {
            char mm[4];
            snprintf(mm, sizeof mm, "%02d", i + 1);
            buffer->append(mm);
            found = 1;
            break;
        }
    }
    // An unknown month puts this message in its place and the day and year still follow; a missing
    // day or year ends the output after a slash.
    if (!found)
        buffer->append("Some really weird month, tell Marvek");
    buffer->append("/");

    const char* day = next_arg(month);
    if (!day)
        return;
    // "13th," has a digit in second place and is copied as 13; "3rd," has a letter there and gets
    // a leading 0.
    if (word_length(day) >= 2 && day[1] >= '0' && day[1] <= '9') {
        buffer->append_char(day[0]);
        buffer->append_char(day[1]);
    } else {
        buffer->append_char('0');
        buffer->append_char(day[0]);
    }
    buffer->append("/");

    const char* year = next_arg(day);
    if (!year)
        return;
    // The last two digits of a four-digit year; a shorter word gives what
    // it has from its third character on, never more.
    int n = word_length(year);
    for (int i = 2; i < 4 && i < n; i++)
        buffer->append_char(year[i]);
}

int vorn_parse_duration(const char* text, int* seconds, vorn_text_buffer* buffer)
{
    if (seconds)
        *seconds = 0;
    if (!text) {
        buffer->append("You must specify a time string.");
        return 0;
    }
    // 64-bit sums, held within +-2^62 so that no input can overflow them.
    const int64_t bound = (int64_t)1 << 62;
    int64_t total = 0;
    const char* word = text;
    while (word) {
        int n = 0;
        if (!parse_int(word, &n)) {
            buffer->append("Invalid time specified.  Format should be similar to:\n"
                           "3 years, 2 months, 16 days, 7 hours, 4 minutes");
            return 0;
        }
        const char* unit_word = next_arg(word);
        if (!unit_word) {
            buffer->append("Invalid time specified.  Don't know if you means hours, minutes, etc.");
            return 0;
        }
        const duration_unit* unit = nullptr;
        // Searching backwards from seconds, the first match wins: "m" is minutes, and months need
        // at least "mo". The comma ending each keyword lets a typed "days," match as well as
        // "days".
        for (int i = unit_count - 1; i >= 0 && !unit; i--) {
            if (arg_abbrev(unit_word, units[i].keyword))
                unit = &units[i];
        }
        if (!unit) {
            buffer->append("What time period would you like?  I can handle seconds, minutes,\n"
                           "hour, days, weeks, months, and years.");
            return 0;
        }
        // An int times at most 31556736 stays below 2^56, so one product added to a sum within the
        // bound still fits in 64 bits before the clamp.
        total += (int64_t)n * unit->seconds;
        if (total > bound)
            total = bound;
        if (total < -bound)
            total = -bound;
        word = next_arg(unit_word);
        while (word && arg_equal(word, "and"))
            word = next_arg(word);
    }
    // Only the sum is judged, so "1 hours -30 minutes" passes as 1800, and 0 is accepted.
    if (total < 0 || total > INT_MAX) {
        buffer->append("Sorry, you may only specify positive time periods.");
        return 0;
    }
    if (seconds)
        *seconds = (int)total;
    return 1;
}

void vorn_format_duration(vorn_text_buffer* buffer, int seconds, int max_units)
{
    int64_t left = seconds;
    int units_left = max_units < 1 ? 1 : max_units;
    int printed = 0;
    char part[64];
    for (int i = 0; i < unit_count && units_left > 0; i++) {
        const duration_unit& u = units[i];
        if (!u.format)
            continue;
        // Rounding applies once a single unit is left. With two units, 3645 seconds leaves 45
        // after the hour, and (45 + 15) / 60 gives "1 minutes"; 3644 gives 0 minutes here and ends
        // as "1 hours, 44 seconds".
        int64_t count = units_left == 1 ? (left + u.quarter) / u.seconds : left / u.seconds;
        if (count > 0) {
            if (printed)
                buffer->append(", ");
            snprintf(part, sizeof part, u.format, (int)count);
            buffer->append(part);
            printed = 1;
            units_left--;
        }
        left -= count * u.seconds;
    }
    // Zero seconds prints nothing in the loop, so the test of `printed` is what yields "0
    // seconds".
    if (units_left > 0 && (left > 0 || !printed)) {
        if (printed)
            buffer->append(", ");
        snprintf(part, sizeof part, "%d seconds", (int)left);
        buffer->append(part);
    }
}
