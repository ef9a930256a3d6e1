// vorn_text_buffer: the fixed-capacity text in which paths and messages are
// built. A plain value with no constructor: call clear() before use.
//
// A text append that does not fit keeps the first 5999 characters and sets
// length to VORN_TEXT_BUFFER_OVERFLOW; a character append stops silently at
// 5999 characters. A buffer of 5999 or more characters counts as full.
#ifndef VORN_TEXT_BUFFER_H
#define VORN_TEXT_BUFFER_H

enum {
    VORN_TEXT_BUFFER_SIZE = 6000,
    VORN_TEXT_BUFFER_OVERFLOW = 6000 // the length after a cut text append
};

struct vorn_text_buffer {
    char text[VORN_TEXT_BUFFER_SIZE];
    int length; // 0..5999, or VORN_TEXT_BUFFER_OVERFLOW

    // Empty the buffer.
    void clear()
    {
        length = 0;
        text[0] = 0;
    }
    // Append a NUL-terminated text; NULL appends "(null)".
    void append(const char* s);
    // Append one byte (NUL included) while fewer than 5999 are held.
    void append_char(int c);
    // 1 when 5999 or more characters are held, or an append was cut.
    int is_full() const { return length >= VORN_TEXT_BUFFER_SIZE - 1; }
    int overflowed() const { return length == VORN_TEXT_BUFFER_OVERFLOW; }
};

#endif
