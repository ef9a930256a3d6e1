// vorn_line_reader: readers that take one field at a time from a stdio
// stream into a caller's character array, and writers and readers of
// numbered rows of numbers.
//
// The stream is the caller's (opened, positioned and closed by it). A text
// reader keeps at most size-1 characters, always NUL-terminates and returns
// the number of characters stored plus one, or 0 at end of file where said.
// A size of 0 or less, or a NULL stream or buffer, is refused: 0, logged,
// and neither the stream nor the buffer is touched. The readers never fail
// on odd input; they cut, and most drop the rest of an over-long field so
// that the stream stays on the next field.
#ifndef VORN_LINE_READER_H
#define VORN_LINE_READER_H

#include <stdio.h>

enum {
    VORN_BLOCK_VALUES = 12,      // values a number block holds
    VORN_ROW_VALUES = 10,        // values written on one numbered row
    VORN_PREFIX_LINE_SIZE = 2048 // line buffer of fget_line_prefix_of
};

// The rest of the current line, ended by LF, CR, NUL or end of file (the
// terminator is consumed). The rest of an over-long line is dropped and a
// warning logged; a text that fills the buffer is always warned about.
// 0 at end of file with `buffer` untouched. A CR LF end yields an empty
// line at the next call.
int fget_line(FILE* stream, char* buffer, int size);

// Skip to the next '#', then the tag word after it, ended (and consumed) by
// blank, TAB, LF, CR or end of file. An over-long tag is cut and warned
// about. 0 when no '#' is found.
int fget_tag(FILE* stream, char* buffer, int size);

// Skip to the next '#', then the rest of that line. At the limit the
// character just read is dropped and the rest of the line stays. 0 when no
// '#' is found.
int fget_hash_line(FILE* stream, char* buffer, int size);

// Text up to ';' or NUL, across line ends; the terminator and one more
// character are consumed. An over-long text is cut, the rest dropped,
// and warned about. 0 at end of file.
int fget_long(FILE* stream, char* buffer, int size);

// Skip one character, then text up to ';' (not stored); one more character
// is consumed after the text. At end of file the text is empty (1).
int fget_semicolon_string(FILE* stream, char* buffer, int size);

// Text up to a '~' that is not followed by 'A'..'Z' or '~'; that '~' and the
// character after it are consumed. "~R" pairs and "~~" stay in the text.
// At most size-2 characters are stored; a size of 3 or less gives the empty
// text without reading.
int fget_tilde_string(FILE* stream, char* buffer, int size);

// 1 when `prefix` is a case-sensitive prefix of `text` (equal texts and an
// empty prefix included); 0 otherwise or when either is NULL.
int text_prefix_of(const char* text, const char* prefix);

// Read one line (fget_line, 2048 bytes) and answer text_prefix_of(line,
// prefix). The line is consumed in any case.
int fget_line_prefix_of(FILE* stream, const char* prefix);

// Up to 12 numbers from the current line into `values`; how many were read.
// Missing positions are set to 0. An LF or CR where a number would start
// ends the block; after 12 numbers the rest of the line is dropped. Numbers
// beyond the int range are clamped to the nearest bound.
int fget_block(FILE* stream, int values[VORN_BLOCK_VALUES]);
int fget_dblock(FILE* stream, double values[VORN_BLOCK_VALUES]);

// Write `count` values as rows of ten: `prefix` and the row number, then
// " %d" for each value, then a line feed; an empty line ends the block
// (also when `count` is 0 or less). Char values are written signed.
void fput_int_rows(FILE* stream, const char* prefix, const int* values, int count);
void fput_char_rows(FILE* stream, const char* prefix, const char* values, int count);

// Read the rest of the current line as one row back into `values` of
// `count` entries; the row number is the decimal value at the start of
// `row_text`. 1 when the row lies inside the array (its missing numbers
// stored as 0); 0 otherwise, with nothing stored. The line is consumed in
// any case. A char array receives the low byte of each value.
int fget_int_row(FILE* stream, const char* row_text, int* values, int count);
int fget_char_row(FILE* stream, const char* row_text, char* values, int count);

#endif
