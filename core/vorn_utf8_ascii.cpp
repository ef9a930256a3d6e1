/*
 * Turns UTF-8 into ASCII one code point at a time. Each step decodes a sequence to a number and
 * maps it by range: printable ASCII passes through, control codes go through a small switch, and
 * the rest is looked up in a sorted table, with a full stop where the table has nothing. The two
 * converters run the same loop and differ in where the result goes, a text buffer or a bounded
 * array. The tables are constant and no state is carried from one call to the next.
 */
#include "vorn_utf8_ascii.h"

#include <stddef.h>

// NUL, plain ASCII and lead bytes all fail this test, which is what stops the decoder inside a
// truncated sequence without consuming the byte that follows.
static int is_continuation(unsigned char b)
{
    return b >= 0x80 && b <= 0xBF;
}

// The lead byte decides how many value bits it holds and how many bytes should follow. For C3 A9
// it gives 3 and one more byte, and (3 << 6) | 0x29 is 0xE9. `value` must not be NULL.
const char* vorn_utf8_decode(const char* p, int* value)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    unsigned char b0 = s[0];
    int v;
    int more; // continuation bytes the lead byte asks for
    if (b0 == 0x00)
        return nullptr;
    if (b0 <= 0x7F) {
        *value = b0;
        return p + 1;
    }
    if (b0 <= 0xBF) { // a stray continuation byte
        *value = b0 & 0x3F;
        return p + 1;
    }
    if (b0 <= 0xDF) {
        v = b0 & 0x1F;
        more = 1;
    } else if (b0 <= 0xEF) {
        v = b0 & 0x0F;
        more = 2;
    } else if (b0 <= 0xF7) {
        v = b0 & 0x07;
        more = 3;
    } else {
        *value = 0x2E;
        // F8 to FF are not accepted as lead bytes: each becomes one full stop, and the bytes after
        // it are decoded afresh.
        return p + 1;
    }
    int used = 1;
    // A NUL is not a continuation byte, so the end is never stepped over.
    while (more > 0 && is_continuation(s[used])) {
        // Six bits are added per byte: E2 82 AC grows from 2 to 0x82 to 0x20AC. The longest form
        // gathers 21 bits, so the int cannot overflow.
        v = (v << 6) | (s[used] & 0x3F);
        used++;
        more--;
    }
    *value = v;
    return p + used;
}

// The 0 for "write nothing" cannot clash with a real result, since no case returns a NUL
// character.
char vorn_ascii_control(int code)
{
    switch (code) {
    case 9:
    case 10:
    case 13:
        return (char)code;
    case 17:
        return '-';
    case 18:
    case 19:
        return '"';
    case 20:
    case 21:
        return '\'';
    default:
        return 0;
    }
}

// The replacement table, sixteen code points a row: row `base` holds
// U+base0 to U+baseF, and 0 marks a code point without an entry. Rows are
// sorted by base; blocks that are not listed have no entries.
struct replacement_row {
    // The code point shifted right by four; the low four bits that drop out are the column in
    // `text`.
    unsigned short base;
    const char* text[16];
};

// clang-format off
static const replacement_row replacement_rows[] = {
    {0x008, {"EU", " ", ",", "f", ",,", "...", ".", ".", "^", "%.", "S", "<", "OE", " ", "Z", " "}},
    {0x009, {" ", "'", "'", "\"", "\"", "*", "-", "-", "~", "TM", "S", ">", "oe", " ", "z", "Y"}},
    {0x00A, {" ", "i", "c", "L", "$", "YEN", "|", "S", "-", "(C)", "a", "<<", "!", " ", "(R)", "-"}},
    {0x00B, {".", "+-", "^2", "^3", "'", "u", "P", ".", ",", "^1", ".", ">>", "1/4", "1/2", "3/4", "?"}},
    {0x00C, {"A", "A", "A", "A", "Ae", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I"}},
    {0x00D, {"D", "N", "O", "O", "O", "O", "Oe", "x", "O", "U", "U", "U", "Ue", "Y", "P", "ss"}},
    {0x00E, {"a", "a", "a", "a", "ae", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i"}},
    {0x00F, {"o", "n", "o", "o", "o", "o", "oe", "/", "o", "u", "u", "u", "ue", "y", "p", "y"}},
    {0x010, {"A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d"}},
    {0x011, {"D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g"}},
    {0x012, {"G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i"}},
    {0x013, {"I", "i", "IJ", "ij", "J", "j", "K", "k", "K", "L", "l", "L", "l", "L", "l", "L"}},
    {0x014, {"l", "L", "l", "N", "n", "N", "n", "N", "n", "n", "N", "n", "O", "o", "O", "o"}},
    {0x015, {"O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s"}},
    {0x016, {"S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u"}},
    {0x017, {"U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "f"}},
    {0x018, {"b", "B", "b", "b", "b", "b", "C", "C", "c", "D", "D", "d", "d", "g", "E", "e"}},
    {0x019, {"e", "F", "f", "G", "V", "hj", "l", "I", "K", "k", "l", "la", "m", "N", "n", "O-"}},
    {0x01A, {"O", "o", "Q", "q", "P", "p", "R", "S", "s", "E", 0, "t", "T", "t", "T", "U"}},
    {0x01B, {"u", "U", "V", "Y", "y", "Z", "z", "3", "3", "3", "3", "2", "5", "5", "ts", "v"}},
    {0x01C, {"|", "||", 0, "!", "DZ", "Dz", "dz", "LJ", "Lj", "lj", "NJ", "Nj", "nj", "A", "a", "I"}},
    {0x01D, {"i", "O", "o", "U", "u", "U", "u", "U", "u", "U", "u", "U", "u", "e", "A", "a"}},
    {0x01E, {"A", "a", "AE", "ae", "G", "g", "G", "g", "K", "k", "O", "o", "O", "o", "3", "3"}},
    {0x01F, {"j", "DZ", "Dz", "dz", "G", "g", "Hu", "Y", "N", "n", "A", "a", "AE", "ae", "O/", "o/"}},
    {0x020, {"A", "a", "A", "a", "E", "e", "E", "e", "I", "i", "I", "i", "O", "o", "O", "o"}},
    {0x021, {"R", "r", "R", "r", "U", "u", "U", "u", "S", "s", "T", "t", "3", "3", "H", "h"}},
    {0x022, {"n", "d", "8", "8", "Z", "z", "A", "a", "E", "e", "O", "o", "O", "o", "O", "o"}},
    {0x023, {"O", "o", "Y", "y", "l", "n", "t", "j", "db", "qp", "A", "C", "c", "L", "T", "s"}},
    {0x02B, {"h", "h", "j", "r", "r", 0, "r", "w", "y", "'", "\"", "'", "'", "'", ")", "("}},
    {0x02C, {"?", "?", "<", ">", "^", "^", "^", "^", "'", "-", "'", "'", ".", "_", ",", ","}},
    {0x02D, {":", "*", ")", "(", "*", "*", "+", "-", "^", "*", "*", ",", "~", "\"", "~", "x"}},
    {0x02E, {"Y", "l", "s", "x", "?", 0, 0, 0, 0, 0, 0, 0, 0, "=", "\"", 0}},
    {0x02F, {"^", "<", ">", "*", "'", "\"", "\"", "~", ":", 0, 0, 0, 0, 0, 0, 0}},
    {0x030, {"'", "'", "^", "~", "-", "-", "^", ".", "..", ")", "*", "\"", "^", "'", "\"", "\""}},
    {0x031, {"^", "^", "'", "'", "'", "'", ",", ",", 0, 0, 0, "'", ",", 0, 0, "+"}},
    {0x032, {"_", 0, 0, ".", "..", ".", ",", ",", ",", ",", 0, 0, 0, 0, 0, 0}},
    {0x033, {"~", "_", "_", "=", "~", "-", "-", "/", "/", ",", 0, 0, 0, "*", 0, "="}},
    {0x034, {"'", "'", "~", "'", 0, 0, 0, "=", "\"", 0, "~", "~", "~", 0, ".", " "}},
    {0x035, {">", "(", 0, "x", "<", ">", ">", ")", "*", "*", "(inf)", 0, 0, 0, "-", "_"}},
    {0x037, {0, 0, 0, 0, "'", ",", 0, 0, 0, 0, 0, 0, 0, 0, ";", 0}},
    {0x038, {0, 0, 0, 0, "'", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x04D, {"A", "a", "A", "a", "AE", "ae", "E", "e", 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x04E, {0, 0, 0, 0, 0, 0, "O", "o", 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x201, {"-", "-", "-", "-", "-", "-", "||", "=", "'", "'", ",", "'", "\"", "\"", "\"", "\""}},
    {0x202, {".", ".", "*", 0, ".", "..", "...", ".", 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x203, {"%.", 0, "'", "\"", "\"", "'", "\"", "\"", 0, "<", ">", 0, "!!", "?", "-", 0}},
    {0x204, {0, "/", 0, 0, "/", 0, 0, "??", "?!", "!?", 0, 0, 0, 0, "*", ";"}},
    {0x205, {0, 0, "%", "~", 0, "*", "\"", 0, 0, 0, ":", 0, 0, 0, 0, 0}},
    {0x20A, {0, 0, 0, 0, "L", 0, 0, 0, 0, 0, 0, 0, "EU", 0, 0, 0}},
    {0x212, {0, 0, "TM", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};
// clang-format on

enum { REPLACEMENT_ROWS = (int)(sizeof replacement_rows / sizeof replacement_rows[0]) };

const char* vorn_ascii_replacement(int code)
{
    // These limits are the table's own: its first row starts at U+0080 and its last entry is
    // U+2122. A row or entry beyond them is found only if this test is widened too.
    if (code < 0x80 || code > 0x2122)
        return nullptr;
    int base = code >> 4;
    int lo = 0;
    int hi = REPLACEMENT_ROWS - 1;
    // Binary search, so a row added out of order would make lookups miss. U+20AC has base 0x20A
    // and column 12, which holds "EU"; U+2120 lands in a listed row but on a 0, which comes back
    // as NULL.
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int row_base = replacement_rows[mid].base;
        if (row_base == base)
            return replacement_rows[mid].text[code & 0x0F];
        if (row_base < base)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

// What one decoded value becomes: either a single character in *single
// (0 for nothing) with NULL returned, or a replacement text.
static const char* transliterate(int value, char* single)
{
    if (value >= 0x20 && value <= 0x7E) {
        *single = (char)value;
        return nullptr;
    }
    if (value < 0x20 || value == 0x7F) {
        *single = vorn_ascii_control(value);
        return nullptr;
    }
    // Values from 0x80 up get here. The outcome is either the table's text or a single full stop
    // for the whole code point, however many bytes encoded it.
    const char* text = vorn_ascii_replacement(value);
    *single = text ? 0 : '.';
    return text;
}

void vorn_utf8_to_ascii_append(const char* utf8, vorn_text_buffer* out)
{
    if (!utf8 || !out)
        return;
    const char* p = utf8;
    int value;
    // The loop has two ends: NULL at the real terminator, and a decoded 0, which the pair C0 80 or
    // a lone 80 byte yields. Nothing after such a value is converted.
    while ((p = vorn_utf8_decode(p, &value)) != nullptr && value != 0) {
        char single;
        const char* text = transliterate(value, &single);
        if (text)
            out->append(text);
        else if (single)
            out->append_char(single);
    }
}

int vorn_utf8_to_ascii(const char* utf8, char* dest, int size)
{
    if (!dest || size <= 0)
        return 0;
    int limit = size - 1;
    int stored = 0;
    const char* p = utf8;
    int value;
    // The NULL test comes first because p starts as the caller's pointer, and the room test
    // precedes decoding, so nothing more is decoded once dest is full.
    while (p && stored < limit && (p = vorn_utf8_decode(p, &value)) != nullptr && value != 0) {
        char single;
        const char* text = transliterate(value, &single);
        if (text) {
            // Room is tested again for each character: with one place left, "EU" is stored as "E".
            while (*text && stored < limit)
                dest[stored++] = *text++;
        } else if (single) {
            dest[stored++] = single;
        }
    }
    // `stored` never exceeds size - 1, so the NUL has its place even when the text was cut; a size
    // of 1 gives an empty string.
    dest[stored] = 0;
    return stored;
}
