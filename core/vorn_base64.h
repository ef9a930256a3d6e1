// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/'), '=' padding
// and no line breaks, into and out of the library's text types.
//
// Encoded and decoded text is appended to a vorn_text_buffer one character at
// a time, so output past 5999 characters is dropped without marking the
// buffer overflowed; the functions that append say by their result whether
// the buffer still has room. Invalid characters are not rejected: they decode
// as six zero bits. Nothing here logs; everything is safe on any thread.
#ifndef VORN_BASE64_H
#define VORN_BASE64_H

#include "vorn_text_buffer.h"

// The alphabet character of a 6-bit value; '=' for any value outside 0..63.
char vorn_base64_encode_char(int value);

// The 6-bit value of an alphabet character; 0 for every other character.
int vorn_base64_decode_char(int character);

// Append the encoding of `length` bytes at `data` to `out`. 1 when the
// buffer holds fewer than 5999 characters afterwards, 0 otherwise (also for
// NULL `data` or `out`, which append nothing).
int vorn_base64_encode(vorn_text_buffer* out, const void* data, int length);

// vorn_base64_encode of `text` without its NUL; NULL appends nothing, gives 0.
int vorn_base64_encode_string(vorn_text_buffer* out, const char* text);

// Decode `text` up to its NUL or first '=' into `size` bytes at `out`; the
// number of bytes stored, or 0 for NULL or empty text, a text that starts
// with '=', a size below 1, or an array too small (the bytes stored so far
// are left in `out`). `out` is not NUL-terminated.
int vorn_base64_decode(char* out, int size, const char* text);

// Decode `text` and append its bytes (NUL bytes included) to `out`. 1 when
// the buffer holds fewer than 5999 characters afterwards, 0 otherwise.
int vorn_base64_decode_append(vorn_text_buffer* out, const char* text);

#endif
