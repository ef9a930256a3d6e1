/*
 * Checks the tagged record format in both directions, and a second reader that takes name and text
 * pairs. The tests turn tables of plain Rec values into linked lists with build(), write them to
 * memory with written(), read text through the Read and Named wrappers, and compare lists by the
 * one-line form that describe() gives. A record's tags run in the order E, A, S, L, and a tag that
 * doesn't come later than the one before it starts a new record; most of the tables turn on that
 * rule. Lists from build() belong to the test that made them, while Read and Named free their own.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_log.h"
#include "vorn_tagged_records.h"

namespace {

using qm_test::LogCapture;

// One expected record as plain data, so that tables can be written as literals. The four numbers
// go to e_values and the texts to a_text, s_text and l_text. NULL means the record has no such
// text, which is different from an empty one.
struct Rec {
    int e[4];
    const char* a;
    const char* s;
    const char* l;
};

// Makes a list with one node per entry, in the same order, since each node goes on at the end. The
// caller owns the result and must pass it to free_extra_desc_list().
extra_desc* build(const std::vector<Rec>& recs)
{
    extra_desc* list = NULL;
    for (const Rec& r : recs) {
        extra_desc* d = alloc_extra_desc();
        // Copies the four numbers as one block, so e_values must hold at least four ints.
        memcpy(d->e_values, r.e, sizeof r.e);
        d->a_text = safe_strdup(r.a);
        d->s_text = safe_strdup(r.s);
        d->l_text = safe_strdup(r.l);
        append_extra_desc(&list, d);
    }
    return list;
}

// Quotes a text that is there and gives a bare - for a missing one, so that missing, empty ("")
// and a text that is itself a dash ("-" in quotes) all look different in a failed comparison.
std::string show(const char* t)
{
    return t ? "\"" + std::string(t) + "\"" : "-";
}

// Flattens a list to one string, a bracket per record: numbers 1 2 0 0 with only an s text of x
// give [1 2 0 0 a=- s="x" l=-]. Records follow each other with nothing between them, and an empty
// list gives an empty string. Texts are not escaped, so a newline in one shows up as it is.
std::string describe(const extra_desc* list)
{
    std::string out;
    for (const extra_desc* r = list; r; r = r->next) {
        // Room enough: four ints of at most 11 characters, the bracket, three blanks and the
        // terminator come to 49 bytes.
        char e[80];
        snprintf(e, sizeof e, "[%d %d %d %d", r->e_values[0], r->e_values[1], r->e_values[2], r->e_values[3]);
        out += e + std::string(" a=") + show(r->a_text) + " s=" + show(r->s_text) + " l=" + show(r->l_text)
            + "]";
    }
    return out;
}

// Returns exactly the bytes the writer produces, with no file on disk. The stream allocates the
// memory behind data, and it has to be freed here once it is copied.
std::string written(const extra_desc* list)
{
    char* data = NULL;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    fput_extra_list(f, list);
    // data and size are only brought up to date by a flush or a close, so the stream must be
    // closed before they are used.
    fclose(f);
    std::string out(data, size);
    free(data);
    return out;
}

// Reads a text as if it were a file and holds the result until the end of the scope. All reading
// happens in the constructor, so the text may be a temporary, and a LogCapture has to exist before
// the Read to see its messages. count starts at -1, a value no test expects.
struct Read {
    extra_desc* list = NULL;
    int count = -1;
    explicit Read(const std::string& text)
    {
        // The size given here marks the end of the file. The cast only drops const: the stream is
        // opened for reading and doesn't write to the text.
        FILE* f = fmemopen((void*)text.data(), text.size(), "r");
        count = fget_extra_list(f, &list);
        fclose(f);
    }
    ~Read() { free_extra_desc_list(&list); }
};

// Trailing zeros of the numbers are left out, but zeros before a nonzero number stay to keep its
// position: 5 0 7 0 becomes "5 0 7", and 0 0 0 9 stays whole. An all-zero "#E 0" is written only
// where the record would otherwise have no line at all or would run into the one before it.
TEST(TaggedRecords, WrittenForm)
{
    struct Case {
        std::vector<Rec> recs;
        const char* text;
    } cases[] = {
        {{{{5, 0, 7, 0}, NULL, NULL, NULL}}, "#E 5 0 7\n#end\n"},
        {{{{0, 0, 0, 0}, NULL, NULL, NULL}}, "#E 0\n#end\n"},
        {{{{0, 0, 0, 9}, NULL, NULL, NULL}}, "#E 0 0 0 9\n#end\n"},
        {{{{0, 4, 0, 0}, NULL, NULL, NULL}}, "#E 0 4\n#end\n"},
        {{{{-3, 0, 0, 0}, NULL, NULL, NULL}}, "#E -3\n#end\n"},
        {{{{0, 0, 0, 0}, NULL, "name", NULL}}, "#S name\n#end\n"},
        {{{{1, 2, 3, 4}, "a b", "s", "long\ntext"}}, "#E 1 2 3 4\n#A a b\n#S s\n#L long\ntext;\n#end\n"},
        {{}, "#end\n"},
        // A list of plain strings needs no "#E" lines: each "#S" starts a record.
        {{{{0}, NULL, "one", NULL}, {{0}, NULL, "two", NULL}}, "#S one\n#S two\n#end\n"},
        // An "#S" after an "#A"-only record would join it: the "#E" line keeps them apart.
        {{{{0}, "x", NULL, NULL}, {{0}, NULL, "y", NULL}}, "#A x\n#E 0\n#S y\n#end\n"},
        {{{{0}, NULL, "x", NULL}, {{0}, NULL, NULL, "y"}}, "#S x\n#E 0\n#L y;\n#end\n"},
        {{{{3}, NULL, NULL, NULL}, {{0}, "x", NULL, NULL}}, "#E 3\n#E 0\n#A x\n#end\n"},
        // Going back in the order starts a record by itself.
        {{{{0}, NULL, NULL, "x"}, {{0}, "y", NULL, NULL}}, "#L x;\n#A y\n#end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        extra_desc* list = build(c.recs);
        EXPECT_EQ(written(list), c.text);
        free_extra_desc_list(&list);
    }
}

// Every pair of record shapes, written and read back, gives the same
// records: never two merged into one, never one split.
TEST(TaggedRecords, RoundTripKeepsRecordsApart)
{
    // The last three shapes are about the texts themselves: empty ones must not come back as
    // missing, leading blanks must survive, and text that looks like a tag must stay text.
    std::vector<Rec> shapes = {
        {{0}, NULL, NULL, NULL},
        {{7, 0, 0, -1}, NULL, NULL, NULL},
        {{0}, "alpha", NULL, NULL},
        {{0}, NULL, "beta gamma", NULL},
        {{0}, NULL, NULL, "two\nlines"},
        {{0}, "a", "s", NULL},
        {{0}, NULL, "s", "l"},
        {{0}, "a", NULL, "l"},
        {{2, 3, 0, 0}, NULL, "s", NULL},
        {{0}, "", "", ""},
        {{0}, "  leading blanks", NULL, NULL},
        {{0}, "#A not a tag", "#E 5", "#L x"},
    };
    for (const Rec& first : shapes) {
        for (const Rec& second : shapes) {
            // A third record puts the second one between two neighbours. shapes[0] has neither
            // numbers nor texts, so it exists only through its "#E 0" line; shapes[3] has only an
            // s text, which would slip into a preceding record that ends in numbers or an a text.
            // Together this makes 12 * 12 * 2 = 288 lists.
            for (const Rec& third : {shapes[0], shapes[3]}) {
                extra_desc* list = build({first, second, third});
                std::string text = written(list);
                SCOPED_TRACE(text);
                Read back(text);
                EXPECT_EQ(back.count, 3);
                EXPECT_EQ(describe(back.list), describe(list));
                free_extra_desc_list(&list);
            }
        }
    }
}

// A newline would end an "#A" or "#S" text early and a semicolon would end an "#L" text, so they
// are replaced by a blank and a comma. Each character is replaced by itself, which is why "\r\n"
// leaves two blanks, but a text is warned about once however many it held.
TEST(TaggedRecords, TextsTheFormatCannotHoldAreWrittenAsStandIns)
{
    LogCapture log;
    extra_desc* list = build({{{0}, "a\nb", "c\r\nd", "e;f"}, {{0}, NULL, "next", NULL}});
    std::string text = written(list);
    EXPECT_EQ(text, "#A a b\n#S c  d\n#L e,f;\n#S next\n#end\n");
    EXPECT_EQ(log.text(),
        "Warning in fput_extra_list(), '#A' text held a character the format cannot store; "
        "written as a stand-in.\n"
        "Warning in fput_extra_list(), '#S' text held a character the format cannot store; "
        "written as a stand-in.\n"
        "Warning in fput_extra_list(), '#L' text held a character the format cannot store; "
        "written as a stand-in.\n");
    Read back(text);
    EXPECT_EQ(back.count, 2);
    free_extra_desc_list(&list);
}

// The rows without comments show the grouping by tag order, that numbers after the fourth are
// dropped, and that "#end" is known in any mix of cases and needs no newline after it. A tag with
// nothing behind it gives an empty text, not a missing one.
TEST(TaggedRecords, ReadGroupsTagsInOrder)
{
    struct Case {
        const char* text;
        int count;
        const char* records;
    } cases[] = {
        {"#E 1\n#A x\n#E 2\n#end\n", 2, "[1 0 0 0 a=\"x\" s=- l=-][2 0 0 0 a=- s=- l=-]"},
        {"#A x\n#A y\n#end\n", 2, "[0 0 0 0 a=\"x\" s=- l=-][0 0 0 0 a=\"y\" s=- l=-]"},
        {"#S x\n#A y\n#end\n", 2, "[0 0 0 0 a=- s=\"x\" l=-][0 0 0 0 a=\"y\" s=- l=-]"},
        {"#E 1 2 3 4 5 6\n#A a\n#S s\n#L l\nl;\n#end\n", 1, "[1 2 3 4 a=\"a\" s=\"s\" l=\"l\nl\"]"},
        {"#L x;\n#L y;\n", 2, "[0 0 0 0 a=- s=- l=\"x\"][0 0 0 0 a=- s=- l=\"y\"]"},
        {"#END\n#S never\n", 0, ""},
        {"#eNd\n", 0, ""},
        {"#end", 0, ""},
        {"no tags at all\n", 0, ""},
        {"", 0, ""},
        // Only the first letter counts; text outside tags is skipped.
        {"junk #Extra 9\n#Sname kept\n#end\n", 1, "[9 0 0 0 a=- s=\"kept\" l=-]"},
        // A file that ends early keeps what it read.
        {"#S a\n#S b", 2, "[0 0 0 0 a=- s=\"a\" l=-][0 0 0 0 a=- s=\"b\" l=-]"},
        {"#S a\n#A", 2, "[0 0 0 0 a=- s=\"a\" l=-][0 0 0 0 a=\"\" s=- l=-]"},
        {"#L unterminated\nlong", 1, "[0 0 0 0 a=- s=- l=\"unterminated\nlong\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Read r(c.text);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(describe(r.list), c.records);
    }
}

// Tag letters are case-sensitive although "#end" is not: "#e 1" is invalid. In the second row the
// numbers and the a text form one record, so the count is 1 and not 2. A # followed by a blank is
// reported with an empty name.
TEST(TaggedRecords, InvalidTagStopsReadingAndKeepsWhatWasRead)
{
    struct Case {
        const char* text;
        const char* tag;
        int count;
        const char* records; // what the list holds afterwards
    } cases[] = {
        {"#S a\n#E 1\n#X bad\n#S after\n#end\n", "X", 2, "[0 0 0 0 a=- s=\"a\" l=-][1 0 0 0 a=- s=- l=-]"},
        {"#E 2\n#A one\n#Q two;\n#S three\n#L four;\n#end\n", "Q", 1, "[2 0 0 0 a=\"one\" s=- l=-]"},
        {"#e 1\n", "e", 0, ""},
        {"#S a\n# \n", "", 1, "[0 0 0 0 a=- s=\"a\" l=-]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        Read r(c.text);
        EXPECT_EQ(r.count, c.count);
        // The list is walked as well, so that a returned count that disagrees with the number of
        // nodes is noticed.
        int n = 0;
        for (extra_desc* d = r.list; d; d = d->next)
            n++;
        EXPECT_EQ(n, c.count);
        // Nothing after the invalid tag reaches the list.
        EXPECT_EQ(describe(r.list), c.records);
        EXPECT_EQ(
            log.text(), std::string("Error in fget_extra_list(), invalid tag '") + c.tag + "' found.\n");
    }
}

// The reader is given a list that already holds records. They must be gone afterwards, not kept in
// front of the new ones, even when the new text holds no record.
TEST(TaggedRecords, ReadingReplacesTheList)
{
    extra_desc* list = build({{{1}, "old", NULL, NULL}, {{2}, "old", NULL, NULL}});
    std::string text = "#S new\n#end\n";
    FILE* f = fmemopen((void*)text.data(), text.size(), "r");
    EXPECT_EQ(fget_extra_list(f, &list), 1);
    fclose(f);
    EXPECT_EQ(describe(list), "[0 0 0 0 a=- s=\"new\" l=-]");
    std::string none = "nothing";
    f = fmemopen((void*)none.data(), none.size(), "r");
    EXPECT_EQ(fget_extra_list(f, &list), 0);
    fclose(f);
    EXPECT_EQ(list, nullptr);
    // A file that could not be opened reads as no records, and the list
    // held before is freed all the same; without a list nothing is read.
    list = build({{{1}, "old", NULL, NULL}});
    EXPECT_EQ(fget_extra_list(NULL, &list), 0);
    EXPECT_EQ(list, nullptr);
    std::string some = "#S a\n#end\n";
    f = fmemopen((void*)some.data(), some.size(), "r");
    EXPECT_EQ(fget_extra_list(f, NULL), 0);
    EXPECT_EQ(ftell(f), 0L) << "read without a list to fill";
    fclose(f);
}

// Both texts are cut to 16383 characters. The "#S" and the "#L" after it form one record and the
// last "#S" starts another, hence a count of 2.
TEST(TaggedRecords, OverlongTextIsCutAndTheNextRecordStillRead)
{
    LogCapture log;
    std::string big(20000, 'x');
    Read r("#S " + big + "\n#L " + big + ";\n#S next\n#end\n");
    // Has to stop the test on failure, because the lines below follow list and list->next.
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(strlen(r.list->s_text), 16383u);
    EXPECT_EQ(strlen(r.list->l_text), 16383u);
    EXPECT_STREQ(r.list->next->s_text, "next");
    EXPECT_NE(log.text().find("Warning in fget_line(), string overflow."), std::string::npos);
    EXPECT_NE(log.text().find("Warning in fget_long(), string overflow."), std::string::npos);
}

// Goes through fopen() in place of memory streams. The long text ends in a newline of its own,
// which must come back and not be taken for part of the line end after it.
TEST(TaggedRecords, RoundTripThroughARealFile)
{
    qm_test::TempDir dir;
    std::string path = dir.file("records.txt");
    extra_desc* list
        = build({{{1, 2, 0, 0}, NULL, "cert.pem", NULL}, {{0}, NULL, "key.pem", "multi\nline\n"}});
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fput_extra_list(f, list);
    fclose(f);
    extra_desc* back = NULL;
    f = fopen(path.c_str(), "r");
    EXPECT_EQ(fget_extra_list(f, &back), 2);
    fclose(f);
    EXPECT_EQ(describe(back), describe(list));
    free_extra_desc_list(&list);
    free_extra_desc_list(&back);
}

// The counterpart of Read for fget_named_text_list(): it reads in the constructor and frees the
// list at the end of the scope.
struct Named {
    extra_desc* list = NULL;
    explicit Named(const std::string& text)
    {
        FILE* f = fmemopen((void*)text.data(), text.size(), "r");
        fget_named_text_list(f, &list);
        fclose(f);
    }
    ~Named() { free_extra_desc_list(&list); }
};

// The whole line after the # becomes s_text, leading blanks included, and the text below it
// becomes l_text; the numbers stay 0 and a_text stays missing. A single ~ at the end of a line
// closes the text, while one inside a line or a doubled one at its end is kept. A text cut off by
// the end of the file is kept too.
TEST(NamedTextList, PairsUpToEndOrEndOfFile)
{
    struct Case {
        const char* text;
        const char* records;
    } cases[] = {
        {"#greeting\nHello ~Rthere~~\nfriend~\n#farewell\nBye~\n#END\n#after\nx~\n",
            "[0 0 0 0 a=- s=\"greeting\" l=\"Hello ~Rthere~~\nfriend\"][0 0 0 0 a=- s=\"farewell\" "
            "l=\"Bye\"]"},
        {"#one\nfirst~\n#two\nsecond",
            "[0 0 0 0 a=- s=\"one\" l=\"first\"][0 0 0 0 a=- s=\"two\" l=\"second\"]"},
        {"#end\n#x\ny~\n", ""},
        {"no names here", ""},
        {"#  spaced name\ntext~\n", "[0 0 0 0 a=- s=\"  spaced name\" l=\"text\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Named n(c.text);
        EXPECT_EQ(describe(n.list), c.records);
    }
}

// Even a file that ends at once empties the list it was given.
TEST(NamedTextList, ReadingReplacesTheList)
{
    extra_desc* list = build({{{1}, "old", NULL, NULL}});
    std::string text = "#END\n";
    FILE* f = fmemopen((void*)text.data(), text.size(), "r");
    fget_named_text_list(f, &list);
    fclose(f);
    EXPECT_EQ(list, nullptr);
}

} // namespace
