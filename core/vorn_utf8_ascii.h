// UTF-8 to printable ASCII: accented letters become their base letters,
// ligatures their letters, typographic marks their plain forms, anything
// else a full stop. TAB, LF and CR are kept, a few control codes get a
// printable stand-in and the rest are dropped.
//
// Lenient: broken UTF-8 is transliterated as far as it goes and the end of
// the text is never read past. Nothing here allocates or keeps state.
#ifndef VORN_UTF8_ASCII_H
#define VORN_UTF8_ASCII_H

#include "vorn_text_buffer.h"

// Decode one sequence at `p` into *value (up to 0x1FFFFF; overlong forms
// and surrogates are not checked). Returns the position after it, or NULL
// at the terminating NUL (*value untouched). A sequence cut short yields the
// bits gathered so far and stops before the byte that broke it.
const char* vorn_utf8_decode(const char* p, int* value);

// The character to write for a control code (below 0x20, or 0x7F), or 0
// to write nothing.
char vorn_ascii_control(int code);

// The ASCII replacement text (1 to 5 characters, static) of a code point
// from the fixed table, or NULL when it has none.
const char* vorn_ascii_replacement(int code);

// Append the transliteration of `utf8` to `out`; what does not fit is
// dropped under the text buffer's rules. A NULL `utf8` appends nothing.
void vorn_utf8_to_ascii_append(const char* utf8, vorn_text_buffer* out);

// Write the transliteration of `utf8` into `dest`, at most size - 1
// characters and a NUL, cutting a replacement at the limit. Returns the
// number of characters stored; 0 (nothing written) for a NULL `dest` or a
// `size` of 0 or less. A NULL `utf8` stores an empty string.
int vorn_utf8_to_ascii(const char* utf8, char* dest, int size);

#endif
