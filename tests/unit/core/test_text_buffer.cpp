/*
 * Checks a text buffer of fixed size that holds at most 5999 characters and a terminator.
 * Appending a text that doesn't fit keeps what fits and sets length to VORN_TEXT_BUFFER_OVERFLOW,
 * after which appends change nothing until clear(). Appending single characters stops at the limit
 * without that mark.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn_text_buffer.h"

namespace {

// Gives each test a buffer that is already cleared.
struct Fresh {
    vorn_text_buffer b;
    Fresh() { b.clear(); }
};

TEST(TextBuffer, NullAppendsNullMarker)
{
    Fresh f;
    f.b.append(nullptr);
    EXPECT_STREQ(f.b.text, "(null)");
    EXPECT_EQ(f.b.length, 6);
}

// The boundary around 5999 characters, table-driven: how many characters
// are in the buffer first, how many a text append adds, and what follows.
TEST(TextBuffer, TextAppendBoundaries)
{
    // length_after and chars_after differ only on overflow: with 5998 characters present and 2
    // added, one still fits, so the text has 5999 while length reads 6000.
    struct Case {
        int before;
        int added;
        int length_after;
        int chars_after;
    } cases[] = {
        {0, 5999, 5999, 5999},
        {0, 6000, 6000, 5999},
        {0, 10000, 6000, 5999},
        {5998, 1, 5999, 5999},
        {5998, 2, 6000, 5999},
        {5999, 0, 5999, 5999},
        {5999, 1, 6000, 5999},
        {100, 200, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("before " + std::to_string(c.before) + " added " + std::to_string(c.added));
        Fresh f;
        f.b.append(std::string(c.before, 'a').c_str());
        f.b.append(std::string(c.added, 'b').c_str());
        EXPECT_EQ(f.b.length, c.length_after);
        EXPECT_EQ((int)strlen(f.b.text), c.chars_after);
        EXPECT_EQ(f.b.is_full(), c.chars_after >= 5999 ? 1 : 0);
    }
}

TEST(TextBuffer, OverflowedBufferIgnoresLaterAppends)
{
    Fresh f;
    f.b.append(std::string(6000, 'x').c_str());
    ASSERT_EQ(f.b.length, VORN_TEXT_BUFFER_OVERFLOW);
    // A copy, since the buffer's own text is what the appends below might change.
    std::string before = f.b.text;
    f.b.append("more");
    f.b.append("");
    f.b.append_char('z');
    EXPECT_EQ(f.b.length, VORN_TEXT_BUFFER_OVERFLOW);
    EXPECT_EQ(before, f.b.text);
    EXPECT_EQ(f.b.text[5999], 0);
}

TEST(TextBuffer, CharAppendStopsSilentlyAt5999)
{
    Fresh f;
    f.b.append(std::string(5998, 'a').c_str());
    f.b.append_char('b');
    EXPECT_EQ(f.b.length, 5999);
    EXPECT_EQ(f.b.text[5998], 'b');
    f.b.append_char('c');
    EXPECT_EQ(f.b.length, 5999);
    EXPECT_EQ(f.b.text[5999], 0);
}

TEST(TextBuffer, CharAppendCountsNulBytes)
{
    Fresh f;
    f.b.append_char('a');
    f.b.append_char(0);
    f.b.append_char('b');
    EXPECT_EQ(f.b.length, 3);
    // Compared with an explicit size, because a plain C string comparison would stop at the zero
    // byte.
    EXPECT_EQ(std::string(f.b.text, 3), std::string("a\0b", 3));
}

// Starts from an overflowed buffer to show that clear() also lifts the overflow mark.
TEST(TextBuffer, ClearEmpties)
{
    Fresh f;
    f.b.append(std::string(7000, 'q').c_str());
    f.b.clear();
    EXPECT_EQ(f.b.length, 0);
    EXPECT_STREQ(f.b.text, "");
    f.b.append("ok");
    EXPECT_STREQ(f.b.text, "ok");
}

} // namespace
