/*
 * Pins down how command words are compared, abbreviated, searched in lists, stepped over, parsed
 * as numbers and copied. Most tests are tables of FlagCase rows handed to check_flags; tests that
 * need an offset, an output value or a log have their own row type and loop. The rows fix the
 * details that callers can trip over: which bytes end a word, where letter case counts, and what
 * NULL or empty text gives. The later tests cover the limit on word length and the messages that
 * are logged, read back through LogCapture.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>

#include "qm_test.h"
#include "vorn_words.h"

namespace {

using qm_test::LogCapture;

// One row of a table: what is printed when got and want differ. The call under test stands in the
// initializer of got, so the calls of a table run in row order before the first one is checked.
struct FlagCase {
    const char* what;
    int got;
    int want;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void check_flags(const FlagCase* cases, size_t count)
{
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << cases[i].what;
}

TEST(Words, FirstWordComparison)
{
    // Only the first word of either text counts, and it ends at a blank, a TAB or a LF. Leading
    // blanks are not skipped: " x" starts with an empty word and so equals "". NULL equals
    // nothing, not even an empty text.
    const FlagCase cases[] = {
        {"HELLO world = hello", arg_equal("HELLO world", "hello"), 1},
        {"hello != hell", arg_equal("hello", "hell"), 0},
        {"hell != hello", arg_equal("hell", "hello"), 0},
        {"empty = empty", arg_equal("", ""), 1},
        {"' x' = ''", arg_equal(" x", ""), 1},
        {"Foo bar = foo", arg_equal("Foo bar", "foo"), 1},
        {"-H = -h --help", arg_equal("-H", "-h --help"), 1},
        {"foo != foobar", arg_equal("foo", "foobar"), 0},
        {"TAB ends a word", arg_equal("key\tvalue", "KEY"), 1},
        {"LF ends a word", arg_equal("key\nvalue", "key value"), 1},
        {"CR is a word byte", arg_equal("abc\r", "abc"), 0},
        // Only A..Z fold: neighbours of the letters and high bytes do not.
        {"@ != `", arg_equal("@", "`"), 0},
        {"[ != {", arg_equal("[", "{"), 0},
        {"high bytes unchanged", arg_equal("\xC4", "\xE4"), 0},
        {"high bytes equal", arg_equal("\xC4x", "\xC4X"), 1},
        {"NULL first", arg_equal(nullptr, "a"), 0},
        {"NULL second", arg_equal("a", nullptr), 0},
    };
    check_flags(cases, sizeof cases / sizeof cases[0]);
}

TEST(Words, Abbreviations)
{
    // A match returns the number of characters matched, not just 1, and 0 means no match. The
    // minimum of arg_abbrev_min is waived when the whole keyword is given: "a" against "a b" with
    // minimum 2 gives 1, and "all" against "all" with minimum 5 gives 3, but "a" against "all"
    // with minimum 2 gives 0. An empty word abbreviates nothing.
    const FlagCase cases[] = {
        {"Sec / seconds,", arg_abbrev("Sec", "seconds,"), 3},
        {"seconds, / seconds,", arg_abbrev("seconds,", "seconds,"), 8},
        {"secs / seconds,", arg_abbrev("secs", "seconds,"), 0},
        {"empty word", arg_abbrev("", "seconds"), 0},
        {"empty keyword", arg_abbrev("s", ""), 0},
        {"NULL word", arg_abbrev(nullptr, "s"), 0},
        {"NULL keyword", arg_abbrev("s", nullptr), 0},
        {"only the first word counts", arg_abbrev("se cond", "seconds"), 2},
        {"keyword ends first", arg_abbrev("seconds", "sec"), 0},
        {"keyword word ends first", arg_abbrev("secx", "sec x"), 0},
        {"a / all, min 2", arg_abbrev_min("a", "all", 2), 0},
        {"a / a b, min 2", arg_abbrev_min("a", "a b", 2), 1},
        {"al / all, min 2", arg_abbrev_min("al", "all", 2), 2},
        {"a / all, min 1", arg_abbrev_min("a", "all", 1), 1},
        {"all / all, min 5", arg_abbrev_min("all", "all", 5), 3},
        {"x / all, min 0", arg_abbrev_min("x", "all", 0), 0},
    };
    check_flags(cases, sizeof cases / sizeof cases[0]);
}

TEST(Words, ListSearches)
{
    // The order of arguments differs between these functions: arg_in_list and
    // arg_abbrev_min_in_list take the word first, while list_has_arg, list_has_args,
    // arg_abbrev_in_list and args_abbrev_in_list take the list first. Both are plain text, so the
    // compiler does not notice a swap. NULL words differ as well: args_abbrev_in_list returns 1
    // for them, list_has_args returns 0.
    const FlagCase cases[] = {
        {"--HELP in -h --help", arg_in_list("--HELP", "-h --help"), 1},
        {"-h in -h --help", arg_in_list("-h", "-h --help"), 1},
        {"-x not in -h --help", arg_in_list("-x", "-h --help"), 0},
        {"--he not equal", arg_in_list("--he", "-h --help"), 0},
        {"NULL list", arg_in_list("-h", nullptr), 0},
        {"NULL word", arg_in_list(nullptr, "-h"), 0},
        {"second name", arg_is_in_list("-B extra", "-b --beta"), 1},
        {"first real word of a blank-led list", arg_in_list("a", "  a b"), 1},
        {"empty list has no words", arg_in_list("", ""), 0},
        {"list_has_arg", list_has_arg("get put post", "PUT"), 1},
        {"list_has_arg miss", list_has_arg("get put post", "pu"), 0},
        {"list_has_arg NULL", list_has_arg(nullptr, "x"), 0},
        {"list_has_args all", list_has_args("a b c", "c a"), 1},
        {"list_has_args one missing", list_has_args("a b c", "c d a"), 0},
        {"list_has_args NULL words", list_has_args("a b c", nullptr), 0},
        {"list_has_args NULL list", list_has_args(nullptr, "a"), 0},
        {"abbrev in list", arg_abbrev_in_list("north south", "So"), 1},
        {"abbrev not in list", arg_abbrev_in_list("north south", "sx"), 0},
        {"abbrev NULL list", arg_abbrev_in_list(nullptr, "s"), 0},
        {"abbrev NULL word", arg_abbrev_in_list("s", nullptr), 0},
        {"abbrev core", arg_abbrev_in_list_core("north south", "nor"), 1},
        {"args abbrev all", args_abbrev_in_list("north south east", "s e n"), 1},
        {"args abbrev one missing", args_abbrev_in_list("north south east", "s w"), 0},
        {"args abbrev NULL words", args_abbrev_in_list("north", nullptr), 1},
        {"args abbrev NULL list", args_abbrev_in_list(nullptr, "n"), 0},
        {"abbrev min in list", arg_abbrev_min_in_list("a", "all a b", 2), 1},
        {"abbrev min not in list", arg_abbrev_min_in_list("a", "all any", 2), 0},
        {"abbrev min long enough", arg_abbrev_min_in_list("an", "all any", 2), 1},
        {"abbrev min NULL word", arg_abbrev_min_in_list(nullptr, "a", 1), 0},
        {"abbrev min NULL list", arg_abbrev_min_in_list("a", nullptr, 1), 0},
    };
    check_flags(cases, sizeof cases / sizeof cases[0]);
}

TEST(Words, TextWordAbbreviations)
{
    // The text comes first and the words to look for second; each of them has to begin some word
    // of the text, in whatever order. Punctuation before a word is passed over, so "sh" finds
    // "(shiny)". With no words to look for nothing can be missing, so an empty string gives 1, yet
    // NULL gives 0.
    const FlagCase cases[] = {
        {"red sh", args_abbrev_text_words("a (shiny) ~Rred sword", "red sh"), 1},
        {"red x", args_abbrev_text_words("a (shiny) ~Rred sword", "red x"), 0},
        // "~R" is one code, so "Rred" is not a word of the text.
        {"code letter not a word start", args_abbrev_text_words("a ~Rred sword", "rr"), 0},
        {"lone tilde skipped", args_abbrev_text_words("~~x ~1y", "x 1"), 1},
        {"words found in any order", args_abbrev_text_words("a long blade", "bl lo"), 1},
        {"empty words", args_abbrev_text_words("a", ""), 1},
        {"empty text", args_abbrev_text_words("", "a"), 0},
        {"punctuation only", args_abbrev_text_words("(( ))", "a"), 0},
        {"NULL text", args_abbrev_text_words(nullptr, "a"), 0},
        {"NULL words", args_abbrev_text_words("a", nullptr), 0},
    };
    check_flags(cases, sizeof cases / sizeof cases[0]);
}

TEST(Words, OptionWords)
{
    // The word must start with a dash and have something after it, while the dash of the option
    // may be left out. Beyond that the word may be cut short, but letter case counts, unlike in
    // arg_abbrev. One dash at most is made up for: "--force" does not match "force", and "-x" does
    // not match "--x". A blank ends the word here, a TAB does not.
    const FlagCase cases[] = {
        {"-fo / force", option_equal("-fo", "force"), 1},
        {"-fo / -force", option_equal("-fo", "-force"), 1},
        {"-force / force", option_equal("-force", "force"), 1},
        {"-force / -force", option_equal("-force", "-force"), 1},
        {"--force / force", option_equal("--force", "force"), 0},
        {"-Force / -force", option_equal("-Force", "-force"), 0},
        {"- alone", option_equal("-", "-force"), 0},
        {"- alone, no dash", option_equal("-", "force"), 0},
        {"-forcex", option_equal("-forcex", "-force"), 0},
        {"--x / -x", option_equal("--x", "-x"), 0},
        {"-x / --x", option_equal("-x", "--x"), 0},
        {"--he / --help", option_equal("--he", "--help"), 1},
        {"no dash in word", option_equal("force", "-force"), 0},
        {"no dash in word or option", option_equal("force", "force"), 0},
        {"blank ends the word", option_equal("-fo rest", "-force"), 1},
        {"TAB is a word byte", option_equal("-fo\t", "-force"), 0},
        {"NULL word", option_equal(nullptr, "-f"), 0},
        {"NULL option", option_equal("-f", nullptr), 0},
    };
    check_flags(cases, sizeof cases / sizeof cases[0]);
}

TEST(Words, WildcardMatch)
{
    // A star stands for any run of characters, also an empty one, and the pieces between stars
    // must be found in order without sharing characters. For "ab*b" the text "ab" is used up by
    // the first piece, so the last b has nothing left and the match fails; "abb" has one b more
    // and matches. The last piece is tied to the end of the text: "abcabc" matches "a*c", "abcabd"
    // does not.
    const FlagCase cases[] = {
        {"abcabc a*c", wildcard_match("abcabc", "a*c"), 1},
        {"abcabd a*c", wildcard_match("abcabd", "a*c"), 0},
        {"empty *", wildcard_match("", "*"), 1},
        {"text *", wildcard_match("anything at all", "*"), 1},
        {"ab ab*b", wildcard_match("ab", "ab*b"), 0},
        {"abb ab*b", wildcard_match("abb", "ab*b"), 1},
        {"no star equal", wildcard_match("abc", "abc"), 1},
        {"no star longer text", wildcard_match("abcd", "abc"), 0},
        {"no star shorter text", wildcard_match("ab", "abc"), 0},
        {"empty empty", wildcard_match("", ""), 1},
        {"pieces in order", wildcard_match("xAyBz", "x*A*B*z"), 1},
        {"pieces out of order", wildcard_match("xByAz", "x*A*B*z"), 0},
        {"runs of stars", wildcard_match("abc", "a***c"), 1},
        {"trailing star", wildcard_match("abc", "ab*"), 1},
        {"leading star", wildcard_match("abc", "*bc"), 1},
        {"leading star miss", wildcard_match("abd", "*bc"), 0},
        {"last piece overlaps middle", wildcard_match("aXa", "*a*a"), 1},
        {"last piece needs room", wildcard_match("a", "*a*a"), 0},
        {"case significant", wildcard_match("ABC", "a*"), 0},
        {"? is literal", wildcard_match("abc", "a?c"), 0},
        {"NULL text", wildcard_match(nullptr, "*"), 0},
        {"NULL pattern", wildcard_match("", nullptr), 0},
    };
    check_flags(cases, sizeof cases / sizeof cases[0]);
}

// Word stepping: the offset of the result in the text, or -1 for NULL.
TEST(Words, WordStepping)
{
    struct Case {
        const char* what;
        // The declared type picks the const char* form of the stepping functions; the writable
        // form is tested separately below. In the first row the second word starts after two
        // blanks, "one", a blank, a TAB and a blank, at 2 + 3 + 3 = 8. next_arg crosses a LF, but
        // next_arg_eol stops there with NULL and does not treat a TAB as a separator. last_arg
        // returns the start of the text, not NULL, when there is no later word.
        const char* (*step)(const char*);
        const char* text;
        int offset;
    } cases[] = {
        {"next_arg over blanks and TAB", next_arg, "  one \t two", 8},
        {"next_arg trailing blanks", next_arg, "one   ", -1},
        {"next_arg single", next_arg, "one", -1},
        {"next_arg empty", next_arg, "", -1},
        {"next_arg separators only", next_arg, " \t\n", -1},
        {"next_arg across LF", next_arg, "one\ntwo", 4},
        {"next_arg CR is a word byte", next_arg, "one\r two", 5},
        {"next_arg_eol stops at LF", next_arg_eol, "one\ntwo", -1},
        {"next_arg_eol TAB is a word byte", next_arg_eol, "a\tb c", 4},
        {"next_arg_eol LF after blanks", next_arg_eol, "one  \ntwo", -1},
        {"next_arg_eol leading LF", next_arg_eol, "\none two", -1},
        {"next_arg_eol leading blanks", next_arg_eol, "  one two", 6},
        {"last_arg single", last_arg, "single", 0},
        {"last_arg trailing blank", last_arg, "a b c ", 4},
        {"last_arg empty", last_arg, "", 0},
        {"last_arg over lines", last_arg, "a\nb\tc", 4},
    };
    for (const Case& c : cases) {
        const char* r = c.step(c.text);
        // NULL becomes -1 so that it can't be mistaken for offset 0, which last_arg does return.
        int offset = r ? (int)(r - c.text) : -1;
        EXPECT_EQ(offset, c.offset) << c.what;
    }
}

TEST(Words, WritableTextStepsToWritablePointer)
{
    // An array rather than a pointer to a literal, because the test writes through the pointer
    // that next_arg returns.
    char text[] = "key value";
    char* value = next_arg(text);
    ASSERT_EQ(value, text + 4);
    value[0] = 'V';
    EXPECT_STREQ(text, "key Value");
}

TEST(Words, NullTextStepsAreLoggedAsVerbose)
{
    {
        // The argument is the log level: at 3 the messages about NULL are recorded, at 2 the same
        // call stays silent. The casts choose the const char* form, which a bare nullptr would
        // leave open.
        LogCapture log(3);
        EXPECT_EQ(next_arg((const char*)nullptr), nullptr);
        EXPECT_EQ(next_arg_eol((const char*)nullptr), nullptr);
        EXPECT_EQ(last_arg((const char*)nullptr), nullptr);
        EXPECT_EQ(log.text(),
            "Error in next_arg(), NULL pointer passed in.\n"
            "Error in next_arg_eol(), NULL pointer passed in.\n"
            "Error in last_arg(), NULL pointer passed in.\n");
    }
    {
        LogCapture log(2);
        EXPECT_EQ(next_arg((const char*)nullptr), nullptr);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(Words, ParseInt)
{
    // Digits are read up to the first other byte, and numbers out of range are moved to the
    // nearest bound, so 2147483648 gives INT_MAX. A lone "+" is accepted as 0 while a lone "-" is
    // refused, and a leading blank or TAB is refused too.
    struct Case {
        const char* text;
        int result;
        int value; // when accepted
    } cases[] = {
        {"+", 1, 0},
        {"+x", 1, 0},
        {"+5", 1, 5},
        {"-", 0, 0},
        {"-x", 0, 0},
        {" 5", 0, 0},
        {"\t5", 0, 0},
        {"", 0, 0},
        {"x5", 0, 0},
        {"-7x", 1, -7},
        {"12abc", 1, 12},
        {"0", 1, 0},
        {"007", 1, 7},
        {"2147483647", 1, INT_MAX},
        {"-2147483648", 1, INT_MIN},
        {"2147483648", 1, INT_MAX},
        {"-2147483649", 1, INT_MIN},
        {"99999999999", 1, INT_MAX},
        {"-99999999999", 1, INT_MIN},
        // Beyond 64 bits as well: still the nearest bound.
        {"99999999999999999999999999", 1, INT_MAX},
        {"-99999999999999999999999999", 1, INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        int value = 12345;
        EXPECT_EQ(parse_int(c.text, &value), c.result);
        // A refused text must leave value as it was, hence the odd start value.
        EXPECT_EQ(value, c.result ? c.value : 12345);
        // The output pointer may be NULL when a caller just wants to know whether the text is a
        // number.
        EXPECT_EQ(parse_int(c.text, nullptr), c.result);
    }
    EXPECT_EQ(parse_int(nullptr, nullptr), 0);
}

// The scan limit: a 399-byte word still matches, a 400-byte one never does.
TEST(Words, FourHundredByteWordLimit)
{
    // Two lengths on either side of the limit, so that an error of one shows up.
    for (int length : {398, 399, 400, 401}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const int fits = length < 400;
        std::string word(length, 'w');
        // The upper-case copy makes the same calls check that letters are folded over the full
        // length of the word.
        std::string upper(length, 'W');
        std::string list = "x " + word + " y";
        EXPECT_EQ(arg_equal(word.c_str(), upper.c_str()), fits);
        EXPECT_EQ(arg_equal((word + " tail").c_str(), word.c_str()), fits);
        // The keyword is four characters longer than the word, so this is a true abbreviation and
        // the result is the length of the word, 399 at most.
        EXPECT_EQ(arg_abbrev(word.c_str(), (upper + "more").c_str()), fits ? length : 0);
        // A minimum of 1000 could not be met by this word; it matches because it equals the whole
        // keyword.
        EXPECT_EQ(arg_abbrev_min(word.c_str(), upper.c_str(), 1000), fits ? length : 0);
        EXPECT_EQ(arg_in_list(word.c_str(), list.c_str()), fits);
        EXPECT_EQ(list_has_arg(list.c_str(), word.c_str()), fits);
        EXPECT_EQ(arg_abbrev_in_list(list.c_str(), word.c_str()), fits);
    }
    // Unbounded operations see the whole text.
    std::string big(5000, 'z');
    // Ten z, a star and a last z: the match has to reach the end of all 5000 characters.
    EXPECT_EQ(wildcard_match(big.c_str(), (big.substr(0, 10) + "*z").c_str()), 1);
    EXPECT_EQ(option_equal(("-" + big).c_str(), big.c_str()), 1);
}

TEST(Words, SafeStrcpyCopiesWhatFits)
{
    // size counts the NUL, so "abc" fits into 4 and "abcd" does not. A text that is too long is
    // still copied as far as it fits and terminated; the result 0 and a log line report the cut.
    struct Case {
        const char* src;
        int size;
        int result;
        const char* dest;
    } cases[] = {
        {"abcdef", 4, 0, "abc"},
        {"abc", 4, 1, "abc"},
        {"abcd", 4, 0, "abc"},
        {"", 1, 1, ""},
        {"a", 1, 0, ""},
        {"abc", 100, 1, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.size));
        LogCapture log;
        // Larger than the biggest size in the table (100), so that dest[c.size] is a real byte to
        // check.
        char dest[128];
        memset(dest, 'Q', sizeof dest);
        EXPECT_EQ(safe_strcpy(dest, c.src, c.size), c.result);
        EXPECT_STREQ(dest, c.dest);
        // Nothing is written past the given size.
        EXPECT_EQ(dest[c.size], 'Q');
        std::string expected = c.result
            ? ""
            : std::string("Error in safe_strcpy(), src overflow. String was: ->") + c.src + "<-\n";
        EXPECT_EQ(log.text(), expected);
    }
}

TEST(Words, SafeStrcpyRefusesBadArguments)
{
    LogCapture log;
    char dest[8] = "keep";
    // The destination is checked before the source. A NULL dest or a size below 1 leaves memory
    // alone, whereas a NULL src with a usable dest empties it, so the caller does not go on with
    // old text.
    EXPECT_EQ(safe_strcpy(nullptr, "a", 8), 0);
    EXPECT_EQ(safe_strcpy(dest, "a", 0), 0);
    EXPECT_EQ(safe_strcpy(dest, "a", -5), 0);
    EXPECT_STREQ(dest, "keep");
    EXPECT_EQ(safe_strcpy(dest, nullptr, 8), 0);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(log.text(),
        "Error in safe_strcpy(), NULL dest.\n"
        "Error in safe_strcpy(), dest too short.\n"
        "Error in safe_strcpy(), dest too short.\n"
        "Error in safe_strcpy(), NULL src.\n");
}

TEST(Words, SafeStrcpyOverflowMessageIsCutAtTheBuffer)
{
    LogCapture log;
    std::string src(8000, 's');
    char dest[16];
    EXPECT_EQ(safe_strcpy(dest, src.c_str(), sizeof dest), 0);
    EXPECT_EQ(std::string(dest), std::string(15, 's'));
    std::string full = "Error in safe_strcpy(), src overflow. String was: ->" + src + "<-";
    // The message is cut to 5999 characters before its line feed is added, so the closing "<-" is
    // lost.
    EXPECT_EQ(log.text(), full.substr(0, 5999) + "\n");
}

} // namespace
