// Any text through both decoders and any bytes through the encoder: nothing
// is written past the array or the buffer, the decoders agree, and what is
// encoded decodes back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_base64.h"
#include "vorn_text_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8000)
        return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;

    // Decode into an array exactly as large as asked for, so the sanitizer
    // sees any write past it.
    int room = size > 0 ? data[0] % 64 : 0;
    char* out = static_cast<char*>(malloc(room > 0 ? room : 1));
    int stored = vorn_base64_decode(out, room, text);
    if (stored < 0 || stored > room)
        abort();

    static vorn_text_buffer b;
    b.clear();
    int fits = vorn_base64_decode_append(&b, text);
    if (b.length > 5999 || b.text[b.length] != 0 || fits != (b.length < 5999))
        abort();
    // Whatever the array took is the start of what the buffer took.
    if (stored > 0 && (stored > b.length || memcmp(out, b.text, stored) != 0))
        abort();

    // Round trip of the raw bytes.
    int length = (int)(size < 4000 ? size : 4000);
    static vorn_text_buffer enc;
    enc.clear();
    if (!vorn_base64_encode(&enc, data, length) && length > 0 && (length + 2) / 3 * 4 < 5999)
        abort();
    if (enc.length == (length + 2) / 3 * 4) {
        char* back = static_cast<char*>(malloc(length + 1));
        int n = vorn_base64_decode(back, length + 1, enc.text);
        if (length > 0 && (n != length || memcmp(back, data, length) != 0))
            abort();
        free(back);
    }

    free(out);
    free(text);
    return 0;
}
