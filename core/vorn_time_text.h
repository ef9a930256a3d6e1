// Human-readable dates and durations: a long date with an English ordinal
// day, its MM/DD/YY form, and durations typed by a user ("3 years, 2 months
// and 16 days") to seconds and back.
//
// All output is appended to the caller's vorn_text_buffer, which is never
// cleared first; a full buffer cuts the text.
#ifndef VORN_TIME_TEXT_H
#define VORN_TIME_TEXT_H

#include <time.h>

#include "vorn_text_buffer.h"

// Append `t` in local time as "Tuesday, March 3rd, 2015 at 07:05:09 pm".
// A time the C library cannot convert appends nothing.
void vorn_format_long_date(time_t t, vorn_text_buffer* buffer);

// Append "MM/DD/YY" read from a long date text (NULL appends nothing).
void vorn_long_date_to_mmddyy(const char* text, vorn_text_buffer* buffer);

// Read a duration into *seconds (may be NULL; set to 0 first). 1 on
// success; 0 with a message for the user appended to `buffer`. Totals
// outside 0..INT_MAX are refused as not positive.
int vorn_parse_duration(const char* text, int* seconds, vorn_text_buffer* buffer);

// Append `seconds` in at most `max_units` units (below 1 counts as 1), the
// last one rounded up from three quarters: "1 hours, 1 minutes".
void vorn_format_duration(vorn_text_buffer* buffer, int seconds, int max_units);

#endif
