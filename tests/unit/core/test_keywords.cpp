/*
 * Checks the parsing of keywords in command text: taking one word out, stripping options, removing
 * a set of words, and toggling words in a heap-allocated list. Results are written to a buffer of
 * the caller's, but some functions return the input pointer itself or null, so several tests
 * compare addresses rather than text. The list tests hand over a pointer's address, because each
 * call may replace or delete the string.
 */
#include <gtest/gtest.h>

#include <string>

#include "qm_test.h"
#include "vorn_keywords.h"
#include "vorn_log.h"

namespace {

TEST(Keywords, ExtractTable)
{
    // In these rows flag 1 matches the first word, 2 the last, and 4 one in the middle; 9 adds to
    // 1 that the text may abbreviate the keyword, so "dr" matches "drop". The reverse does not
    // hold: keyword "dr" misses "drop". Cutting a middle word leaves one blank in its place, while
    // spacing elsewhere is kept. A null rest means the buffer is not checked.
    struct {
        const char* text;
        const char* keyword;
        int flags;
        int found;
        const char* rest;
    } cases[] = {
        {"-force drop sword", "-force", 1, 1, "drop sword"},
        {"--force drop sword", "-force", 1, 1, "drop sword"},
        {"drop sword force", "force", 2, 1, "drop sword"},
        {"drop sword force  ", "force", 2, 1, "drop sword"},
        // The cut takes TABs before the last word as well as blanks.
        {"drop sword\tforce", "force", 2, 1, "drop sword"},
        {"drop\tsword \t force\t", "force", 2, 1, "drop\tsword"},
        {"drop  the\tsword", "the", 4, 1, "drop sword"},
        {"drop  the\tsword", "x", 4, 0, nullptr},
        {"get all -force now", "-force", 4, 1, "get all now"},
        {"get all -force now  later", "-force", 4, 1, "get all now  later"},
        {"force", "force", 2, 1, ""},
        {"drop sword", "drop", 2, 0, nullptr},
        {"drop sword", "dr", 1, 0, nullptr},
        {"drop sword", "drop", 9, 1, "sword"},
        {"dr sword", "drop", 9, 1, "sword"},
    };
    for (auto& c : cases) {
        vorn_text_buffer b;
        int found = extract_keyword_into(c.text, &b, c.keyword, c.flags);
        SCOPED_TRACE(std::string(c.text) + " / " + c.keyword);
        EXPECT_EQ(found, c.found);
        if (c.rest) {
            EXPECT_STREQ(b.text, c.rest);
            EXPECT_EQ(b.length, (int)strlen(c.rest));
        }
    }
    vorn_text_buffer b;
    EXPECT_EQ(extract_keyword_into(nullptr, &b, "x", 4), 0);
    EXPECT_EQ(extract_keyword_into("x", &b, nullptr, 4), 0);
    // Cleared so that the length of 0 at the end speaks for the two extract_keyword calls alone.
    b.clear();
    EXPECT_EQ(extract_keyword(nullptr, &b, "x", 7), 0);
    EXPECT_EQ(extract_keyword("x", &b, nullptr, 7), 0);
    EXPECT_EQ(b.length, 0);
}

TEST(Keywords, StripOption)
{
    vorn_text_buffer b;
    // Starts at a value that is neither 0 nor 1, so the first check proves that it was written.
    int found = -1;
    EXPECT_STREQ(strip_option("delete -f file", &b, "-force", &found), "delete file");
    EXPECT_EQ(found, 1);
    // When the option was the whole text, the result is null although found is 1. A caller must
    // look at found to tell this from empty input.
    EXPECT_EQ(strip_option("-fo", &b, "-force", &found), nullptr);
    EXPECT_EQ(found, 1);
    const char* text = "delete - file";
    // Without a match the input pointer itself comes back, not a copy in the buffer.
    EXPECT_EQ(strip_option(text, &b, "-force", &found), text); // '-' alone abbreviates nothing
    EXPECT_EQ(found, 0);
    EXPECT_EQ(strip_option(text, &b, nullptr, &found), text);
    EXPECT_EQ(strip_option("", &b, "-force", &found), nullptr);
    EXPECT_EQ(strip_option(nullptr, &b, "-force", nullptr), nullptr);
}

TEST(Keywords, StripForceOption)
{
    vorn_text_buffer b;
    int found = 0;
    // Unlike strip_option, this returns an empty string, not null, when nothing else is left.
    const char* r = strip_force_option("force", &b, &found);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    EXPECT_EQ(found, 1);
    // As the last word it needs no dash, and case is ignored.
    EXPECT_STREQ(strip_force_option("quit FORCE", &b, &found), "quit");
    EXPECT_STREQ(strip_force_option("quit --force now", &b, &found), "quit now");
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(strip_force_option("quit now", &b, &found), "quit now");
    EXPECT_EQ(found, 0);
}

TEST(Keywords, StripKeywords)
{
    struct {
        const char* text;
        const char* keywords;
        const char* out;
    } cases[] = {
        {"a b a c A", "a c", "b"},
        {"a b", "", "a b"},
        {"a b", "  ", "a b"},
        {"", "a", ""},
        {" a b", "a", " a b"}, // a leading separator makes the first word empty
        {"x", nullptr, "x"},
        {nullptr, "q", "(null)"},
        {"aa aa aa", " aa ", ""},
    };
    for (auto& c : cases) {
        vorn_text_buffer b;
        b.clear();
        strip_keywords(c.text, &b, c.keywords);
        // Every occurrence goes, whatever its case: "a b a c A" without "a c" leaves "b". A null
        // text comes out as the word "(null)".
        EXPECT_STREQ(b.text, c.out) << (c.text ? c.text : "NULL") << " / "
                                    << (c.keywords ? c.keywords : "NULL");
    }
}

TEST(Keywords, ToggleList)
{
    char* list = nullptr;
    EXPECT_STREQ(add_remove_keyword_line("Foo", &list), "Keyword added.");
    EXPECT_STREQ(list, "Foo");
    // Only the first word of the line is used, and a new keyword goes to the front of the list.
    EXPECT_STREQ(add_remove_keyword_line("bar extra", &list), "Keyword added.");
    EXPECT_STREQ(list, "bar Foo");
    EXPECT_STREQ(add_remove_keyword_line("FOO", &list), "Keyword removed.");
    EXPECT_STREQ(list, "bar");
    // The word "null", in either case, is a command that deletes the whole list and so cannot be
    // toggled as a keyword.
    EXPECT_STREQ(add_remove_keyword_line("null", &list), "List deleted.");
    EXPECT_EQ(list, nullptr);
    EXPECT_STREQ(add_remove_keyword_line("NULL", &list), "List is already empty.");

    EXPECT_STREQ(add_remove_keyword_line("only", &list), "Keyword added.");
    EXPECT_STREQ(add_remove_keyword_line("ONLY", &list), "Keyword removed.");
    EXPECT_EQ(list, nullptr); // not an empty string

    // The list must be a heap string, since the call replaces it. Both copies of "a" go in one
    // toggle.
    list = safe_strdup("a b a c");
    EXPECT_STREQ(add_remove_keyword_line("a", &list), "Keyword removed.");
    EXPECT_STREQ(list, "b c");
    safe_free(&list);
}

TEST(Keywords, AddThatDoesNotFitLeavesListAlone)
{
    std::string big(5995, 'k');
    char* list = safe_strdup(big.c_str());
    // The joined list would need 5995 + 1 + 7 = 6003 characters. It is refused as a whole, not cut
    // short, and the old text stays.
    EXPECT_STREQ(add_remove_keyword_line("another", &list), "Keyword list is full.");
    EXPECT_TRUE(std::string(list) == big);
    safe_free(&list);
    std::string huge(7000, 'h');
    // A single word can be too long even for an empty list. The null check after this relies on
    // safe_free having reset the pointer.
    EXPECT_STREQ(add_remove_keyword_line(huge.c_str(), &list), "Keyword list is full.");
    EXPECT_EQ(list, nullptr);
}

TEST(Keywords, NullArgumentsAreLoggedMisuse)
{
    qm_test::LogCapture log;
    char* list = nullptr;
    EXPECT_EQ(add_remove_keyword_line(nullptr, &list), nullptr);
    EXPECT_EQ(add_remove_keyword_line("x", nullptr), nullptr);
    // Either null argument gives the same message, and the result is null instead of a reply text.
    EXPECT_EQ(log.text(),
        "Error in add_remove_keyword_line(), null dest?\n"
        "Error in add_remove_keyword_line(), null dest?\n");
}

} // namespace
