/*
 * Runs the text readers on small temporary files and compares the row writers' output with exact
 * bytes. A typical case puts its input into a Stream, calls one reader and then checks the return
 * value, the buffer, the unread rest and the log. The unread rest matters because readers are
 * chained on one stream, so it counts which end character each of them consumes. run_cases does
 * this for the readers that share one signature; the number and row readers have loops of their
 * own.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qm_test.h"
#include "vorn_line_reader.h"

namespace {

using qm_test::LogCapture;
using qm_test::TempDir;

// A real file holding `content`, open for reading.
class Stream {
public:
    // Binary mode hands CR, LF and NUL bytes to the readers as written. A failed open leaves f_
    // null, which run_cases checks before it reads.
    explicit Stream(const std::string& content)
    {
        qm_test::write_file(dir_.file("in.txt"), content);
        f_ = fopen(dir_.file("in.txt").c_str(), "rb");
    }
    // This body runs before the members are destroyed, so the file is closed before dir_ goes.
    ~Stream()
    {
        if (f_)
            fclose(f_);
    }
    FILE* f() const { return f_; }
    // What the readers left in the stream.
    std::string rest()
    {
        // Reading starts at the current position and uses up the stream, so a second call returns
        // an empty string. f_ must not be null.
        std::string out;
        // An int, so that a byte of 0xFF is not taken for EOF.
        int c;
        while ((c = getc(f_)) != EOF)
            out += (char)c;
        return out;
    }

private:
    TempDir dir_;
    FILE* f_ = nullptr;
};

typedef int (*text_reader)(FILE*, char*, int);

// One call of a reader and what it should leave behind. In these tables a result above 0 is the
// text's length plus one: "abc" gives 4 and an empty text gives 1.
struct ReaderCase {
    const char* what;
    text_reader reader;
    // A std::string can hold a NUL byte inside the input, provided it is built with an explicit
    // length.
    std::string input;
    int size;
    int result;
    const char* text; // NULL: the buffer is left untouched
    std::string rest;
    const char* warned; // the kept text a warning names, or NULL
    const char* warning;
};

void run_cases(const ReaderCase* cases, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const ReaderCase& c = cases[i];
        SCOPED_TRACE(c.what);
        LogCapture log;
        Stream s(c.input);
        ASSERT_NE(s.f(), nullptr);
        char buffer[64];
        // The fill and the terminator make a string of 63 'Q's, so a buffer that was left
        // untouched can be compared as a string.
        memset(buffer, 'Q', sizeof buffer);
        buffer[sizeof buffer - 1] = 0;
        std::string before = buffer;
        EXPECT_EQ(c.reader(s.f(), buffer, c.size), c.result);
        if (c.text) {
            EXPECT_STREQ(buffer, c.text);
        } else {
            EXPECT_EQ(before, buffer);
        }
        // Nothing is written past the size given.
        if (c.size >= 0) {
            // With size 4 the reader may use indexes 0 to 3, so index 4 must still hold the fill.
            // Sizes must stay below 63, because the last byte is the terminator.
            EXPECT_EQ(buffer[c.size], 'Q');
        }
        EXPECT_EQ(s.rest(), c.rest);
        // A warning takes two log lines, the message and the kept text. Where none is due,
        // expected stays empty, so the comparison also checks that the reader was silent.
        std::string expected;
        if (c.warned)
            expected = std::string(c.warning) + "\n" + c.warned + "\n";
        EXPECT_EQ(log.text(), expected);
    }
}

const char* const kLineWarning = "Warning in fget_line(), string overflow.  String was:";
const char* const kTagWarning = "Warning in fget_tag(), string overflow.  String was:";
const char* const kLongWarning = "Warning in fget_long(), string overflow.  String was:";

TEST(LineReader, WholeLines)
{
    using std::string;
    // LF, CR or NUL ends a line and is consumed, so CR LF leaves its LF for the next read. The
    // warning comes as soon as size-1 characters are stored: with size 4, "abc" is kept whole and
    // still warned of, while "ab" is not. The remainder of an over-long line is dropped up to its
    // end.
    const ReaderCase cases[] = {
        {"abc LF", fget_line, "abc\n", 32, 4, "abc", "", nullptr, nullptr},
        {"lone LF", fget_line, "\nnext", 32, 1, "", "next", nullptr, nullptr},
        {"end of file", fget_line, "", 32, 0, nullptr, "", nullptr, nullptr},
        {"CR LF leaves the LF", fget_line, "abc\r\nx", 32, 4, "abc", "\nx", nullptr, nullptr},
        {"over-long line dropped", fget_line, "abcdef\nxy\n", 4, 4, "abc", "xy\n", "abc", kLineWarning},
        {"line that just fills", fget_line, "abc\nxy", 4, 4, "abc", "xy", "abc", kLineWarning},
        {"one short of full", fget_line, "ab\nxy", 4, 3, "ab", "xy", nullptr, nullptr},
        {"last line without end", fget_line, "last", 32, 5, "last", "", nullptr, nullptr},
        {"NUL ends a line", fget_line, string("a\0b\n", 4), 32, 2, "a", "b\n", nullptr, nullptr},
        {"size 1 keeps nothing", fget_line, "abc\nx", 1, 1, "", "x", "", kLineWarning},
        {"size 1, empty line", fget_line, "\nx", 1, 1, "", "x", nullptr, nullptr},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(LineReader, TagsAndHashLines)
{
    // The two readers differ at their limits. With size 4, fget_tag drops the excess "long"
    // together with the blank after it and warns, whereas fget_hash_line silently stops, having
    // consumed one character too many: 'd' is lost and "ef" stays. Without a '#', fget_tag empties
    // the buffer but fget_hash_line leaves it alone.
    const ReaderCase cases[] = {
        {"tag after junk", fget_tag, "junk #E 1 2\n", 32, 2, "E", "1 2\n", nullptr, nullptr},
        {"empty tag", fget_tag, "#\nx", 32, 1, "", "x", nullptr, nullptr},
        {"tag ended by TAB", fget_tag, "#E\tx", 32, 2, "E", "x", nullptr, nullptr},
        {"tag ended by CR", fget_tag, "#Tag\r\n", 32, 4, "Tag", "\n", nullptr, nullptr},
        {"tag at end of file", fget_tag, "#E", 32, 2, "E", "", nullptr, nullptr},
        {"no hash", fget_tag, "no hash\n", 32, 0, "", "", nullptr, nullptr},
        {"over-long tag", fget_tag, "#toolong rest", 4, 4, "too", "rest", "too", kTagWarning},
        {"hash line", fget_hash_line, "x#rest of line\nnext", 32, 13, "rest of line", "next", nullptr,
            nullptr},
        {"hash line cut", fget_hash_line, "#abcdef\nn", 4, 4, "abc", "ef\nn", nullptr, nullptr},
        {"empty hash line", fget_hash_line, "#\nn", 32, 1, "", "n", nullptr, nullptr},
        {"hash line size 1", fget_hash_line, "#abc", 1, 1, "", "abc", nullptr, nullptr},
        {"no hash line", fget_hash_line, "none", 32, 0, nullptr, "", nullptr, nullptr},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(LineReader, SemicolonAndTildeTexts)
{
    using std::string;
    // fget_long also consumes the character after its end mark, so 'c' is lost after the NUL in
    // "ab\0cd". fget_semicolon_string discards the first character unseen, which is why "xyz" with
    // size 1 leaves just "z". For fget_tilde_string a tilde before a blank, a line end or the end
    // of file closes the text, while pairs such as ~R and ~~ are kept. It stops at size-3
    // characters, but a pair begun below that limit is completed: "ab~R" has 4 with size 6.
    const ReaderCase cases[] = {
        {"long across lines", fget_long, "one\ntwo;\n#next", 32, 8, "one\ntwo", "#next", nullptr, nullptr},
        {"long empty", fget_long, ";\nx", 32, 1, "", "x", nullptr, nullptr},
        {"long at end of file", fget_long, "", 32, 0, nullptr, "", nullptr, nullptr},
        {"long ended by NUL", fget_long, string("ab\0cd", 5), 32, 3, "ab", "d", nullptr, nullptr},
        {"long without end", fget_long, "abc", 32, 4, "abc", "", nullptr, nullptr},
        {"long over-long", fget_long, "abcdef;\nz", 4, 4, "abc", "z", "abc", kLongWarning},
        {"long size 1", fget_long, "ab;\nz", 1, 1, "", "z", "", kLongWarning},
        {"long size 1 empty", fget_long, ";\nz", 1, 1, "", "z", nullptr, nullptr},
        {"semicolon", fget_semicolon_string, " name;\nz", 32, 5, "name", "z", nullptr, nullptr},
        {"semicolon at end of file", fget_semicolon_string, "", 32, 1, "", "", nullptr, nullptr},
        {"semicolon cut", fget_semicolon_string, " abcdef;", 4, 4, "abc", "ef;", nullptr, nullptr},
        {"semicolon size 1", fget_semicolon_string, "xyz", 1, 1, "", "z", nullptr, nullptr},
        {"tilde", fget_tilde_string, "red ~Rhot~~ text~\nrest", 32, 17, "red ~Rhot~~ text", "rest", nullptr,
            nullptr},
        {"tilde across lines", fget_tilde_string, "multi\nline~ x", 32, 11, "multi\nline", "x", nullptr,
            nullptr},
        {"tilde at end of file", fget_tilde_string, "abc", 32, 4, "abc", "", nullptr, nullptr},
        {"tilde ends at end of file", fget_tilde_string, "ab~", 32, 3, "ab", "", nullptr, nullptr},
        {"tilde size 3 reads nothing", fget_tilde_string, "abc~", 3, 1, "", "abc~", nullptr, nullptr},
        {"tilde stops at size-3", fget_tilde_string, "abcdefg~", 6, 4, "abc", "defg~", nullptr, nullptr},
        {"tilde pair may reach size-2", fget_tilde_string, "ab~Rcd~ ", 6, 5, "ab~R", "cd~ ", nullptr,
            nullptr},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

// A size of 0 or less, or a missing stream or buffer, touches nothing.
TEST(LineReader, UnusableArgumentsTouchNothing)
{
    text_reader readers[]
        = {fget_line, fget_tag, fget_hash_line, fget_long, fget_semicolon_string, fget_tilde_string};
    for (text_reader reader : readers) {
        // INT_MIN is included because size - 1 would overflow there.
        for (int size : {0, -1, INT_MIN}) {
            LogCapture log;
            // The text holds '#', ';', '~' and a line end, so each reader would find something to
            // consume if it read at all.
            Stream s("#tag; text~\n");
            char buffer[8] = "keep";
            EXPECT_EQ(reader(s.f(), buffer, size), 0);
            EXPECT_STREQ(buffer, "keep");
            EXPECT_EQ(s.rest(), "#tag; text~\n");
            EXPECT_NE(log.text().find("no room in buffer"), std::string::npos);
        }
        LogCapture log;
        char buffer[8] = "keep";
        EXPECT_EQ(reader(nullptr, buffer, 8), 0);
        EXPECT_STREQ(buffer, "keep");
        Stream s("#tag;\n");
        EXPECT_EQ(reader(s.f(), nullptr, 8), 0);
        EXPECT_EQ(s.rest(), "#tag;\n");
    }
}

TEST(LineReader, TagThenRestOfLine)
{
    // fget_tag consumes the blank after "E", so the line read next starts at "1 2" and eats the
    // LF. The second tag is then found directly, and the third search meets the end of file and
    // returns 0.
    Stream s("#E 1 2\n#F\n");
    char tag[16], line[16];
    EXPECT_EQ(fget_tag(s.f(), tag, sizeof tag), 2);
    EXPECT_EQ(fget_line(s.f(), line, sizeof line), 4);
    EXPECT_STREQ(line, "1 2");
    EXPECT_EQ(fget_tag(s.f(), tag, sizeof tag), 2);
    EXPECT_STREQ(tag, "F");
    EXPECT_EQ(fget_tag(s.f(), tag, sizeof tag), 0);
}

TEST(LineReader, Prefixes)
{
    struct Case {
        const char* text;
        const char* prefix;
        int result;
    } cases[] = {
        {"abc", "ab", 1},
        {"ab", "abc", 0},
        {"abc", "", 1},
        {"abc", "abc", 1},
        {"abc", "Ab", 0},
        {nullptr, "a", 0},
        {"a", nullptr, 0},
        {"", "", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_prefix_of(c.text, c.prefix), c.result)
            << (c.text ? c.text : "NULL") << " / " << (c.prefix ? c.prefix : "NULL");

    // Each call consumes one line whether or not the prefix matches, so the order of these calls
    // matters.
    Stream s("header v1\nnext\nlast\n");
    EXPECT_EQ(fget_line_prefix_of(s.f(), "header"), 1);
    EXPECT_EQ(fget_line_prefix_of(s.f(), nullptr), 0); // consumes "next"
    EXPECT_EQ(fget_line_prefix_of(s.f(), "last"), 1);
    // At end of file the line is empty.
    EXPECT_EQ(fget_line_prefix_of(s.f(), ""), 1);
    EXPECT_EQ(fget_line_prefix_of(s.f(), "x"), 0);
}

TEST(LineReader, IntegerBlocks)
{
    // The character that ends a number is consumed too, which is how the LF after "3" disappears.
    // A character that cannot start a number stays unread, but a lone sign is already gone. In the
    // twenty-character case the minus and 19 digits form the first number, which is clamped to
    // INT_MIN, and the remaining "012" is read as 12.
    struct Case {
        const char* what;
        std::string input;
        int count;
        // Positions a case does not list are zero, and the reader must store those zeros itself.
        int values[VORN_BLOCK_VALUES];
        std::string rest;
        bool eof_logged;
    } cases[] = {
        {"three numbers", "1 -2 3\nnext", 3, {1, -2, 3}, "next", false},
        {"empty line", "\nnext", 0, {}, "next", false},
        {"CR ends the block", "4\r\n", 1, {4}, "\n", false},
        // A trailing blank lets the conversion skip the line end.
        {"trailing blank joins the next line", "1 2 \n3 4\nx", 4, {1, 2, 3, 4}, "x", false},
        {"twelve and the rest dropped", "1 2 3 4 5 6 7 8 9 10 11 12 13 14\nnext", 12,
            {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "next", false},
        {"text stops the block", "5 abc\n", 1, {5}, "abc\n", false},
        {"lone sign stops the block", "5 -x\n", 1, {5}, "x\n", false},
        {"end of file", "", 0, {}, "", true},
        {"end of file after numbers", "1 2", 2, {1, 2}, "", true},
        {"clamped to the int range", "99999999999 -99999999999 2147483647 -2147483648\n", 4,
            {INT_MAX, INT_MIN, INT_MAX, INT_MIN}, "", false},
        {"beyond 64 bits", "123456789012345678901\n", 2, {INT_MAX, 1}, "", false},
        // At most 20 characters form one number.
        {"twenty characters", "-1234567890123456789012\n", 2, {INT_MIN, 12}, "", false},
        {"plus sign", "+7\n", 1, {7}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Stream s(c.input);
        int values[VORN_BLOCK_VALUES];
        // A fill that no case expects shows up any position the reader did not write.
        for (int& v : values)
            v = 777;
        EXPECT_EQ(fget_block(s.f(), values), c.count);
        for (int i = 0; i < VORN_BLOCK_VALUES; i++)
            EXPECT_EQ(values[i], c.values[i]) << "position " << i;
        EXPECT_EQ(s.rest(), c.rest);
        EXPECT_EQ(log.text(), c.eof_logged ? "Error in fget_block(), EOF encountered.\n" : "");
    }
}

TEST(LineReader, FloatingBlocks)
{
    LogCapture log;
    Stream s("1.5 -2e3 abc\n1e999 0.25\n");
    double values[VORN_BLOCK_VALUES];
    EXPECT_EQ(fget_dblock(s.f(), values), 2);
    EXPECT_EQ(values[0], 1.5);
    EXPECT_EQ(values[1], -2000.0);
    for (int i = 2; i < VORN_BLOCK_VALUES; i++)
        EXPECT_EQ(values[i], 0.0);
    // The failed conversion left "abc" in the stream. It has to be read away, or the next block
    // would stop at once with no values.
    char word[8];
    EXPECT_EQ(fget_line(s.f(), word, sizeof word), 4);
    EXPECT_EQ(fget_dblock(s.f(), values), 2);
    EXPECT_TRUE(isinf(values[0]));
    EXPECT_EQ(values[1], 0.25);
    EXPECT_EQ(fget_dblock(s.f(), values), 0);
    EXPECT_EQ(log.text(), "Error in fget_dblock(), EOF encountered.\n");
}

TEST(LineReader, RowsAreWrittenInTens)
{
    TempDir dir;
    std::string path = dir.file("rows.txt");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    int values[12];
    for (int i = 0; i < 12; i++)
        values[i] = i + 1;
    // Twelve values make a row of ten and a row of two. The empty line closes the block and is
    // written even for a count of 0.
    fput_int_rows(f, "V", values, 12);
    fput_int_rows(f, "E", values, 0);
    fput_int_rows(f, "T", values, 10);
    // This relies on a signed char: 200 becomes 200 - 256 = -56 in the output.
    const char chars[] = {-1, (char)200, 7};
    fput_char_rows(f, "C", chars, 3);
    fclose(f);
    EXPECT_EQ(qm_test::read_file(path),
        "V0 1 2 3 4 5 6 7 8 9 10\nV1 11 12\n\n"
        "\n"
        "T0 1 2 3 4 5 6 7 8 9 10\n\n"
        "C0 -1 -56 7\n\n");
}

TEST(LineReader, RowsAreReadBackInPlace)
{
    // A row starts at its number times ten, so row 1 begins at index 10. The overflow case gives
    // 214748365 * 10 = 2147483650, just above INT_MAX, and must be refused rather than wrapped.
    // With a count of 15, row 1 may fill indexes 10 to 14 only.
    struct Case {
        const char* what;
        const char* row_text;
        const char* line;
        int count;
        int result;
        int first_changed; // -1: nothing stored
        int changed;
    } cases[] = {
        {"second row", "1", "11 12\n", 12, 1, 10, 2},
        {"row past the array", "2", "11 12\n", 12, 0, -1, 0},
        {"negative row", "-1", "1 2\n", 12, 0, -1, 0},
        {"huge row", "99999999999999999999", "1 2\n", 12, 0, -1, 0},
        {"row whose start overflows int", "214748365", "1 2\n", 12, 0, -1, 0},
        {"row stops at count", "1", "1 2 3 4 5 6 7 8 9 10\n", 15, 1, 10, 5},
        {"short row stored with zeros", "0", "5\n", 12, 1, 0, 10},
        {"row text with a tail", "1x", "11\n", 12, 1, 10, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s(std::string(c.line) + "after\n");
        // Larger than any count used, so a full row written from index 10 to 19 would still land
        // inside the array and be noticed.
        int values[24];
        for (int& v : values)
            v = -9;
        EXPECT_EQ(fget_int_row(s.f(), c.row_text, values, c.count), c.result);
        for (int i = 0; i < 24; i++) {
            bool inside = c.first_changed >= 0 && i >= c.first_changed && i < c.first_changed + c.changed;
            if (!inside) {
                EXPECT_EQ(values[i], -9) << "position " << i;
            }
        }
        if (c.result) {
            EXPECT_NE(values[c.first_changed], -9);
        }
        // The row's line is consumed in any case.
        EXPECT_EQ(s.rest(), "after\n");
    }
}

// What the writers write, the readers read back: rows found by their tags.
TEST(LineReader, RowsRoundTrip)
{
    TempDir dir;
    std::string path = dir.file("rows.txt");
    int written[23];
    char chars[13];
    for (int i = 0; i < 23; i++)
        written[i] = (i * 7919) % 2001 - 1000;
    // The product runs past the char range, so the cast wraps and gives both negative and positive
    // bytes.
    for (int i = 0; i < 13; i++)
        chars[i] = (char)(i * 37 - 128);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fput_int_rows(f, "#I", written, 23);
    fput_char_rows(f, "#C", chars, 13);
    fclose(f);

    f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int ints[23] = {};
    char back[13] = {};
    char tag[16];
    int rows = 0;
    // A line such as "#I2 ..." yields the tag "I2", whose tail "2" is the row number, and leaves
    // the stream at the values. The empty lines between blocks are skipped while looking for the
    // next '#'.
    while (fget_tag(f, tag, sizeof tag)) {
        if (tag[0] == 'I')
            rows += fget_int_row(f, tag + 1, ints, 23);
        else if (tag[0] == 'C')
            rows += fget_char_row(f, tag + 1, back, 13);
    }
    fclose(f);
    // 23 ints fill rows of 10, 10 and 3; 13 chars fill rows of 10 and 3.
    EXPECT_EQ(rows, 3 + 2);
    EXPECT_EQ(memcmp(ints, written, sizeof ints), 0);
    EXPECT_EQ(memcmp(back, chars, sizeof back), 0);
}

TEST(LineReader, CharRowKeepsTheLowByte)
{
    // 300 is 256 + 44, so the low byte is 44. The count of 3 keeps the fourth slot as it was.
    Stream s("300 -1 65\n");
    char values[10];
    memset(values, 'Q', sizeof values);
    EXPECT_EQ(fget_char_row(s.f(), "0", values, 3), 1);
    EXPECT_EQ(values[0], (char)44);
    EXPECT_EQ(values[1], (char)-1);
    EXPECT_EQ(values[2], 'A');
    EXPECT_EQ(values[3], 'Q');
}

} // namespace
