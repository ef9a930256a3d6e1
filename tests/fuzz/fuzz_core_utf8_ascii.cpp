// Any bytes through both converters: the output is printable ASCII (with
// TAB, LF, CR), within its bounds, and the input is never read past its end.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_text_buffer.h"
#include "vorn_utf8_ascii.h"

static void check_printable(const char* s, int n)
{
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r'))
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 20000)
        return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;

    static vorn_text_buffer b;
    b.clear();
    vorn_utf8_to_ascii_append(text, &b);
    int n = (int)strlen(b.text);
    if (n > 5999 || (b.length != n && b.length != VORN_TEXT_BUFFER_OVERFLOW))
        abort();
    check_printable(b.text, n);

    int room = size > 0 ? data[0] % 40 : 7;
    char* dest = static_cast<char*>(malloc(room > 0 ? room : 1));
    int stored = vorn_utf8_to_ascii(text, dest, room);
    if (room > 0) {
        if (stored < 0 || stored > room - 1 || (int)strlen(dest) != stored)
            abort();
        check_printable(dest, stored);
    } else if (stored != 0) {
        abort();
    }
    free(dest);
    free(text);
    return 0;
}
