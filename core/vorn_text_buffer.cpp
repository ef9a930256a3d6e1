/*
 * Both appends keep the text terminated within its fixed array; append records a cut in length,
 * append_char does not.
 */
#include "vorn_text_buffer.h"

void vorn_text_buffer::append(const char* s)
{
    if (length == VORN_TEXT_BUFFER_OVERFLOW) {
        text[VORN_TEXT_BUFFER_SIZE - 1] = 0;
        return;
    }
    if (!s)
        s = "(null)";
    int i = length;
    for (;;) {
        // With 5998 characters held, appending "abc" stores 'a' and 'b', then the terminator
        // replaces 'b' and the length becomes 6000.
        if (i >= VORN_TEXT_BUFFER_SIZE) {
            text[VORN_TEXT_BUFFER_SIZE - 1] = 0;
            length = VORN_TEXT_BUFFER_OVERFLOW;
            return;
        }
        text[i] = *s;
        if (*s == 0) {
            length = i;
            return;
        }
        i++;
        s++;
    }
}

void vorn_text_buffer::append_char(int c)
{
    if (length > VORN_TEXT_BUFFER_SIZE - 2)
        return;
    text[length] = (char)c;
    length++;
    text[length] = 0;
}
