// Tagged text-file records: extra_desc lists (vorn_pool.h) written to and
// read from text files as tagged lines.
//
// A list file holds, per record, up to four lines in this order, each
// optional: "#E" and the record's numbers (trailing zeros left out), "#A "
// and a_text, "#S " and s_text, "#L " and l_text up to ';' (may span lines);
// "#end" closes the list. A tag that repeats a kind or goes back in that
// order starts the next record, and "#E" always does.
//
// A named-text file holds pairs of a line "#" + name and a text ended by a
// '~' that is not followed by 'A'..'Z' or another '~'; a line "#END" (any
// case) or the end of the file closes the list.
//
// The stream is the caller's. No locks: lists and the record pool are used
// by one thread at a time.
#ifndef VORN_TAGGED_RECORDS_H
#define VORN_TAGGED_RECORDS_H

#include <stdio.h>

#include "vorn_pool.h"

enum { VORN_TAGGED_TEXT_SIZE = 16384 }; // field buffer of the readers

// Write `list` in the tagged format, then "#end\n". A NULL list writes only
// "#end\n". The "#E" line is left out of a record whose numbers are all 0
// and which has a text, unless its first text tag would then be read as
// part of the record before it. A line end in an "#A" or "#S" text, or a
// ';' in an "#L" text, cannot be stored: it is written as a blank (',' for
// ';') with a warning, so the file's records stay intact.
void fput_extra_list(FILE* stream, const extra_desc* list);

// Replace *list with the records read from `stream`, up to "#end" (any
// case) or the end of the file. Returns the number of records read. A tag
// whose first letter is not E, A, S or L ends reading with an error; the
// records read before it stay in the list and are counted. Texts longer
// than 16383 characters are cut (with the field readers' warnings).
int fget_extra_list(FILE* stream, extra_desc** list);

// Replace *list with the named texts read from `stream`: one record per
// pair, the name in s_text, the text in l_text, numbers 0, a_text NULL.
void fget_named_text_list(FILE* stream, extra_desc** list);

#endif
