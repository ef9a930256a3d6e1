/*
 * Converts bytes to base64 text and back, with one pair of functions mapping single 6-bit values
 * and the rest built on them. Encoding packs three bytes into 24 bits and cuts these into four
 * characters. Decoding shifts in six bits per character and releases a byte whenever eight are
 * waiting. The functions that append work out their result from the buffer's final length, not
 * from each append.
 */
#include "vorn_base64.h"

#include <stddef.h>

static const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char vorn_base64_encode_char(int value)
{
    if (value < 0 || value > 63)
        return '=';
    return base64_alphabet[value];
}

int vorn_base64_decode_char(int character)
{
    if (character >= 'A' && character <= 'Z')
        return character - 'A';
    if (character >= 'a' && character <= 'z')
        return character - 'a' + 26;
    if (character >= '0' && character <= '9')
        return character - '0' + 52;
    if (character == '+')
        return 62;
    if (character == '/')
        return 63;
    return 0;
}

// Exactly 5999 characters count as no room, even when the last one still fitted.
static int base64_has_room(const vorn_text_buffer* out)
{
    return out->length < VORN_TEXT_BUFFER_SIZE - 1;
}

// A zero or negative length appends nothing, and the result then only tells whether the buffer has
// room.
int vorn_base64_encode(vorn_text_buffer* out, const void* data, int length)
{
    if (!out || !data)
        return 0;
    const unsigned char* p = (const unsigned char*)data;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        // "Man" is 4D 61 6E, which splits into 19, 22, 5 and 46: "TWFu".
        unsigned long bits = ((unsigned long)p[i] << 16) | ((unsigned long)p[i + 1] << 8) | p[i + 2];
        out->append_char(vorn_base64_encode_char((int)(bits >> 18) & 63));
        out->append_char(vorn_base64_encode_char((int)(bits >> 12) & 63));
        out->append_char(vorn_base64_encode_char((int)(bits >> 6) & 63));
        out->append_char(vorn_base64_encode_char((int)bits & 63));
    }
    // One or two bytes are left, padded with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    int rest = length - i;
    if (rest == 1) {
        unsigned long bits = (unsigned long)p[i] << 16;
        out->append_char(vorn_base64_encode_char((int)(bits >> 18) & 63));
        out->append_char(vorn_base64_encode_char((int)(bits >> 12) & 63));
        out->append_char('=');
        out->append_char('=');
    } else if (rest == 2) {
        unsigned long bits = ((unsigned long)p[i] << 16) | ((unsigned long)p[i + 1] << 8);
        out->append_char(vorn_base64_encode_char((int)(bits >> 18) & 63));
        out->append_char(vorn_base64_encode_char((int)(bits >> 12) & 63));
        out->append_char(vorn_base64_encode_char((int)(bits >> 6) & 63));
        out->append_char('=');
    }
    return base64_has_room(out);
}

int vorn_base64_encode_string(vorn_text_buffer* out, const char* text)
{
    if (!text)
        return 0;
    int length = 0;
    while (text[length] && length < 0x7fffffff)
        length++;
    return vorn_base64_encode(out, text, length);
}

int vorn_base64_decode(char* out, int size, const char* text)
{
    if (!out || !text || !*text || size < 1 || *text == '=')
        return 0;
    unsigned int bits = 0;
    int bit_count = 0;
    int stored = 0;
    for (const char* p = text; *p && *p != '='; p++) {
        // Tested before the character is decoded, so any character after the array is full fails,
        // even one that would not complete a byte.
        if (stored >= size)
            return 0; // more text than the array can take
        // At most 12 bits are ever pending, so 16 are enough and the mask drops those already
        // stored.
        bits = ((bits << 6) | (unsigned int)vorn_base64_decode_char((unsigned char)*p)) & 0xffff;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out[stored++] = (char)((bits >> bit_count) & 0xff);
        }
    }
    // Bits left over are discarded: "TQ==" carries 12, of which 8 become "M".
    return stored;
}

// Unlike vorn_base64_decode, empty text is no failure here: it appends nothing and gives 1 if
// there is room.
int vorn_base64_decode_append(vorn_text_buffer* out, const char* text)
{
    if (!out || !text)
        return 0;
    unsigned int bits = 0;
    int bit_count = 0;
    for (const char* p = text; *p && *p != '='; p++) {
        bits = ((bits << 6) | (unsigned int)vorn_base64_decode_char((unsigned char)*p)) & 0xffff;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out->append_char((int)((bits >> bit_count) & 0xff));
        }
    }
    return base64_has_room(out);
}
