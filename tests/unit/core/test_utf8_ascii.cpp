/*
 * Checks the conversion of UTF-8 text to plain ASCII, from its smallest step up to the whole. The
 * decoder comes first, on complete and broken sequences, then the map of control codes and the
 * table of replacements, and last the two converters: one appends to a text buffer, the other
 * fills an array of a given size. Broken input has exact expected results, so a change in how the
 * decoder treats a stray or cut byte shows up in the converter tests too. The replacement table is
 * compared with a fixture list, and the two have to change together.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>

#include "qm_test.h"
#include "vorn_text_buffer.h"
#include "vorn_utf8_ascii.h"

namespace {

// Runs the appending converter on an empty buffer. The clear() has to come first, since the
// converter adds to what the buffer already holds.
std::string to_ascii(const std::string& utf8)
{
    vorn_text_buffer b;
    b.clear();
    vorn_utf8_to_ascii_append(utf8.c_str(), &b);
    return b.text;
}

// Builds the UTF-8 bytes of a code, so that the table test can feed the converter real sequences.
// Each byte after the lead takes six bits: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
// Surrogates and codes above 0x10FFFF get no special treatment.
std::string encode(int code)
{
    std::string s;
    if (code < 0x80) {
        s += (char)code;
    } else if (code < 0x800) {
        s += (char)(0xC0 | (code >> 6));
        s += (char)(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        s += (char)(0xE0 | (code >> 12));
        s += (char)(0x80 | ((code >> 6) & 0x3F));
        s += (char)(0x80 | (code & 0x3F));
    } else {
        s += (char)(0xF0 | (code >> 18));
        s += (char)(0x80 | ((code >> 12) & 0x3F));
        s += (char)(0x80 | ((code >> 6) & 0x3F));
        s += (char)(0x80 | (code & 0x3F));
    }
    return s;
}

TEST(Utf8Decode, SequencesAndBrokenSequences)
{
    // value and length are what the decoder must report for the first sequence in bytes. A cut
    // sequence yields the bits gathered so far: E2 82 gives 2 << 6 | 2 = 0x82 in two bytes, and F0
    // 9F 98 gives 0x1F << 6 | 0x18 = 0x7D8 in three. The lead bytes F8 and FF yield 0x2E, the full
    // stop, and take one byte.
    struct Case {
        const char* bytes;
        int value;
        int length;
    } cases[] = {
        {"A", 0x41, 1},
        {"\x7F", 0x7F, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4},
        {"\xC0\x80", 0, 2}, // overlong forms are not checked
        {"\xA9", 0x29, 1},  // a stray continuation byte keeps its six bits
        {"\x80", 0, 1},
        {"\xE9x", 9, 1}, // a Latin-1 byte: cut after the lead
        {"\xC3", 3, 1},  // cut by the end of the text
        {"\xE2\x82", 0x82, 2},
        {"\xE2\x82x", 0x82, 2},
        {"\xF0\x9F\x98", 0x7D8, 3},
        {"\xF0\x9F\x98\x80\x80", 0x1F600, 4}, // a fifth byte starts the next sequence
        {"\xF8\x80", 0x2E, 1},
        {"\xFF", 0x2E, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        // No row expects -1, so a decoder that leaves value unset is noticed.
        int value = -1;
        const char* next = vorn_utf8_decode(c.bytes, &value);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(next - c.bytes, c.length);
    }
    int value = 12345;
    // At the end of the text the decoder returns NULL and leaves value as it was.
    EXPECT_EQ(vorn_utf8_decode("", &value), nullptr);
    EXPECT_EQ(value, 12345);
}

TEST(Utf8Decode, NeverStepsOverTheEnd)
{
    // Each text is cut right after a lead byte or inside a sequence: the
    // decoder must stop at the NUL, and the next call must see it.
    const char* texts[] = {"\xC3", "\xE2", "\xE2\x82", "\xF0", "\xF0\x9F", "\xF0\x9F\x98"};
    for (const char* t : texts) {
        size_t n = strlen(t);
        char* copy = static_cast<char*>(malloc(n + 1)); // exact size, for the sanitizer
        memcpy(copy, t, n + 1);
        int value;
        const char* next = vorn_utf8_decode(copy, &value);
        ASSERT_NE(next, nullptr);
        // copy + n is the NUL itself: the step may reach it but not pass it.
        EXPECT_EQ(next, copy + n);
        EXPECT_EQ(vorn_utf8_decode(next, &value), nullptr);
        free(copy);
    }
}

TEST(AsciiControl, MapOfControlCodes)
{
    // Tab, line feed and carriage return stay, codes 17 to 21 become a dash or quotes, and the
    // rest map to 0, which the converter treats as a character to drop.
    for (int code = 0; code < 0x20; code++) {
        SCOPED_TRACE(code);
        char expected = 0;
        if (code == 9 || code == 10 || code == 13)
            expected = (char)code;
        else if (code == 17)
            expected = '-';
        else if (code == 18 || code == 19)
            expected = '"';
        else if (code == 20 || code == 21)
            expected = '\'';
        EXPECT_EQ(vorn_ascii_control(code), expected);
    }
    EXPECT_EQ(vorn_ascii_control(0x7F), 0);
}

// The whole table, against the list kept beside the tests.
TEST(AsciiReplacement, MatchesTheListForEveryCodePoint)
{
    std::map<int, std::string> expected;
    std::istringstream in(
        qm_test::read_file(qm_test::source_dir() + "/fixtures/utf8_ascii_replacements.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // The code stands in hexadecimal before the tab, and the replacement is the rest of the
        // line, blanks included. A code listed twice would overwrite its first entry and make the
        // count below too small.
        expected[(int)strtol(line.substr(0, tab).c_str(), nullptr, 16)] = line.substr(tab + 1);
    }
    ASSERT_EQ(expected.size(), 643u);
    int lengths[6] = {0};
    // Starts below zero to cover an invalid code and ends at 0x1FFFFF, the most a four-byte
    // sequence can carry with three bits in the lead and eighteen after it.
    for (int code = -1; code <= 0x1FFFFF; code++) {
        const char* got = vorn_ascii_replacement(code);
        auto it = expected.find(code);
        if (it == expected.end()) {
            if (got)
                ADD_FAILURE() << std::hex << code << " has an entry: " << got;
            continue;
        }
        ASSERT_NE(got, nullptr) << std::hex << code;
        EXPECT_EQ(it->second, got) << std::hex << code;
        size_t n = strlen(got);
        // These two checks have to stop the test on failure, because n indexes lengths, which has
        // slots 0 to 5.
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, 5u);
        lengths[n]++;
        for (const char* p = got; *p; p++)
            EXPECT_TRUE(*p >= 0x20 && *p <= 0x7E) << std::hex << code;
        // And through the converter from real UTF-8.
        EXPECT_EQ(to_ascii(encode(code)), it->second) << std::hex << code;
    }
    // The four counts add up to the 643 entries (570 + 64 + 8 + 1), so no replacement is four
    // characters long.
    EXPECT_EQ(lengths[1], 570);
    EXPECT_EQ(lengths[2], 64);
    EXPECT_EQ(lengths[3], 8);
    EXPECT_EQ(lengths[5], 1);
}

TEST(Utf8ToAscii, Transliterates)
{
    // A decoded value of 0 ends the conversion, which is why the b is lost after 80, C0 80 and the
    // cut E0. Other broken bytes become whatever their bits stand for: E9 before x gives 9, a tab,
    // and A9 gives 0x29, the closing parenthesis. A code with no replacement becomes a full stop.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Quill Moor 1.098 ~!@#", "Quill Moor 1.098 ~!@#"},
        {"a\tb\nc\rd", "a\tb\nc\rd"},
        {"a\x07"
         "b\x1b"
         "c\x7f"
         "d",
            "abcd"},
        {"\x11\x12\x13\x14\x15", "-\"\"''"},
        {"caf\xC3\xA9", "cafe"},
        {"\xC3\xA4", "ae"},
        {"Stra\xC3\x9F"
         "e",
            "Strasse"},
        {"\xC5\x92uvre", "OEuvre"},
        {"5 \xE2\x82\xAC", "5 EU"},
        {"\xC2\x80", "EU"},
        {"wait\xE2\x80\xA6", "wait..."},
        {"Moor\xE2\x84\xA2", "MoorTM"},
        {"\xC2\xBD", "1/2"},
        {"\xCD\x9A", "(inf)"},
        {"\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x94 dash", "\"quoted\" - dash"},
        {"\xE4\xB8\xAD", "."},
        {"\xF0\x9F\x98\x80!", ".!"},
        {"\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF", "........"},
        {"\xA9", ")"},
        {"\xE9x", "\tx"},
        {"a\x80"
         "b",
            "a"},
        {"a\xC0\x80"
         "b",
            "a"},
        {"a\xE0"
         "b",
            "a"},
        {"a\xF0", "a"},
        {"a\xD1", "a-"}, // a cut lead keeps its five bits: 0x11
        {"\xE2\x82x", ",x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(to_ascii(c.in), c.out);
        char dest[64];
        memset(dest, '#', sizeof dest);
        // The result counts the characters written, without the NUL.
        EXPECT_EQ(vorn_utf8_to_ascii(c.in, dest, sizeof dest), (int)strlen(c.out));
        EXPECT_STREQ(dest, c.out);
    }
}

TEST(Utf8ToAscii, ArrayIsCutAtItsSize)
{
    // size includes the NUL, so size 3 holds the two characters of "ae" and the b is lost. A
    // replacement may be cut in the middle, as "(inf)" to "(in", and a dropped control code takes
    // up no room.
    struct Case {
        const char* in;
        int size;
        const char* out;
    } cases[] = {
        {"\xC3\xA4"
         "b",
            4, "aeb"},
        {"\xC3\xA4"
         "b",
            3, "ae"},
        {"\xC3\xA4"
         "b",
            2, "a"},
        {"\xC3\x9F", 2, "s"},
        {"\xC3\x9F", 1, ""},
        {"\xCD\x9A", 4, "(in"},
        {"abcdef", 4, "abc"},
        {"a\x07\x07\x07"
         "bc",
            3, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(c.in)) << " size " << c.size);
        char dest[16];
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(vorn_utf8_to_ascii(c.in, dest, c.size), (int)strlen(c.out));
        EXPECT_STREQ(dest, c.out);
        EXPECT_EQ(dest[c.size], '#'); // nothing written past the size
    }
    char dest[4] = "xyz";
    // A size of zero or less leaves dest untouched, while a NULL text with a usable size empties
    // it.
    EXPECT_EQ(vorn_utf8_to_ascii("abc", dest, 0), 0);
    EXPECT_EQ(vorn_utf8_to_ascii("abc", dest, -5), 0);
    EXPECT_STREQ(dest, "xyz");
    EXPECT_EQ(vorn_utf8_to_ascii("abc", nullptr, 10), 0);
    EXPECT_EQ(vorn_utf8_to_ascii(nullptr, dest, 4), 0);
    EXPECT_STREQ(dest, "");
}

TEST(Utf8ToAscii, TextBufferLimits)
{
    // held is how many characters fill the buffer before the conversion. The text keeps at most
    // 5999 characters, and a length of 6000 marks a replacement that did not fit. With 5997 held,
    // two characters of "(inf)" fit and the tail is "(i"; a single character that does not fit is
    // dropped and the length stays 5999.
    struct Case {
        int held;
        const char* in;
        int length;
        const char* tail; // the last characters of the buffer
    } cases[] = {
        {5998, "xy", 5999, "#x"},           // a single character while 5998 or fewer are held
        {5998, "\xC3\xA4", 6000, "#a"},     // a replacement is cut and sets the overflow value
        {5999, "\xC3\xA9", 6000, "##"},     // even a one-character replacement
        {5999, "\xE4\xB8\xAD", 5999, "##"}, // the full stop of a missing entry is a single character
        {5997, "\xCD\x9A", 6000, "(i"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << " " << testing::PrintToString(std::string(c.in)));
        vorn_text_buffer b;
        b.clear();
        for (int i = 0; i < c.held; i++)
            b.append_char('#');
        vorn_utf8_to_ascii_append(c.in, &b);
        EXPECT_EQ(b.length, c.length);
        size_t n = strlen(b.text);
        ASSERT_GE(n, 2u);
        // The tail tells what was written last: where nothing fitted it is still two fillers.
        EXPECT_STREQ(b.text + n - 2, c.tail);
        EXPECT_LE(n, 5999u);
    }
}

} // namespace
