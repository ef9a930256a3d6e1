#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_xml_reader.h"

// The replacements below pair new with malloc and delete with free on
// purpose; the compiler cannot see that the pairs stay together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// This program's allocator: plain malloc and free, and a switch that makes
// the next allocation that may fail (the nothrow form, which the reader
// uses for its element nodes) fail as when memory runs out.
static int fail_next_nothrow_new = 0;

// Asks for at least one byte, since malloc(0) may return NULL and would look like a lack of
// memory. This form ignores the failure switch, so strings and containers in the tests keep
// working while the switch is set.
void* operator new(std::size_t n)
{
    void* p = malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
// The switch clears itself when used, so exactly one allocation fails and the next succeeds. The
// failure is reported as nullptr, because this form must not throw.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    if (fail_next_nothrow_new) {
        fail_next_nothrow_new = 0;
        return nullptr;
    }
    return malloc(n ? n : 1);
}
// The array form does not look at the switch, so setting it does not touch nothrow arrays.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return malloc(n ? n : 1);
}
// Every form of delete has to be replaced along with new, since memory from malloc must go back
// through free.
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
// The sized forms are called when the compiler knows the size of the object; free does not need
// it.
void operator delete(void* p, std::size_t) noexcept
{
    free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    free(p);
}

namespace {

using qm_test::LogCapture;
using qm_test::TempDir;

// A reader over a real file holding `content`.
class Doc {
public:
    // Opened in binary mode, so that a carriage return or a line feed in content reaches the
    // reader unchanged on every platform.
    explicit Doc(const std::string& content)
    {
        qm_test::write_file(dir_.file("doc.xml"), content);
        f_ = fopen(dir_.file("doc.xml").c_str(), "rb");
        reader_ = new vorn_xml_file_reader(f_);
    }
    // The reader goes first, while its stream is still open, and it does not close the stream
    // itself. dir_ is destroyed after this body has run, so the file is closed before its
    // directory object goes away.
    ~Doc()
    {
        delete reader_;
        if (f_)
            fclose(f_);
    }
    vorn_xml_file_reader& r() { return *reader_; }
    // Names of the open elements, innermost first.
    std::vector<std::string> stack() const
    {
        // tag_stack points to the element opened last, and next leads outwards to its parent, so
        // the root comes last.
        std::vector<std::string> names;
        for (vorn_xml_tag_node* n = reader_->tag_stack; n; n = n->next)
            names.push_back(n->name);
        return names;
    }
    std::string tag()
    {
        char buf[1000];
        return reader_->read_tag(buf, sizeof buf) ? std::string(buf) : std::string("<none>");
    }
    // Reads what is left straight from the stream that the reader shares. This shows the exact
    // byte where the reader stopped, which works because it takes no bytes in advance. Afterwards
    // the stream is at its end, so no more tags can be read from this Doc.
    std::string rest()
    {
        std::string out;
        int c;
        while ((c = getc(f_)) != EOF)
            out += (char)c;
        return out;
    }

private:
    TempDir dir_;
    FILE* f_ = nullptr;
    vorn_xml_file_reader* reader_ = nullptr;
};

typedef std::vector<std::string> Names;

const std::string kW = "Warning in vorn_xml_reader::";

// The warning expected when a closing tag names something other than the innermost element. The
// element is popped all the same.
std::string mismatch(const std::string& closing, const std::string& open)
{
    return kW + "pop_stack_entry() - popped tag '" + closing + "' did not match expected tag '" + open
        + "'.\n";
}

TEST(XmlReader, HeaderLines)
{
    const std::string w = kW + "check_xml_header_string(), ";
    // The line needs both version and encoding, in either order, with values in double quotes. The
    // "<?xml" may be in upper case, but the names after it may not, so "Version" counts as
    // unknown. A missing "?>" is accepted, as is text after it. The checks stop at the first
    // problem, so a row has one warning at most.
    struct Case {
        const char* line;
        int result;
        std::string warning;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 1, ""},
        {"<?XML version=\"1.0\" encoding=\"ISO-8859-1\"?>", 1, ""},
        {"<?xml encoding=\"ISO-8859-1\" version=\"1.0\"?>", 1, ""},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"", 1, ""},
        {"<?xml version = \"\"encoding=\"x\" ?> trailing junk", 1, ""},
        {"<?xml version=\"1\" version=\"2\" encoding=\"e\"?>", 1, ""},
        {"<?xml version=\"1.0\"?>", 0, w + "didn't get encoding.\n"},
        {"<?xml encoding=\"ISO-8859-1\"?>", 0, w + "didn't get version.\n"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>", 0, w + "unknown tag found.\n"},
        {"<?xml version='1.0' encoding='ISO-8859-1'?>", 0,
            w + "'version' tag found, but no opening version quote.\n"},
        {"<?xml version \"1.0\"", 0, w + "'version' tag found, but no version.\n"},
        {"<?xml version=\"1.0", 0, w + "'version' tag found, but no closing version quote.\n"},
        {"<?xml version=\"1\" encoding", 0, w + "'encoding' tag found, but no encoding.\n"},
        {"<?xml version=\"1\" encoding=x", 0, w + "'encoding' tag found, but no opening encoding quote.\n"},
        {"<?xml version=\"1\" encoding=\"x", 0, w + "'encoding' tag found, but no closing encoding quote.\n"},
        {"<?xml", 0, w + "didn't get either version or encoding.\n"},
        {"<?xml   ", 0, w + "didn't get either version or encoding.\n"},
        {"<?xmlversion=\"1.0\"", 0, w + "missing opening '<?xml' tag.\n"},
        {"<config>", 0, w + "missing opening '<?xml' tag.\n"},
        {"", 0, w + "missing opening '<?xml' tag.\n"},
        {"<?xml Version=\"1.0\" encoding=\"e\"", 0, w + "unknown tag found.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        // A writable copy with its NUL, since the function takes the line as char* and a literal
        // must not be changed.
        std::vector<char> line(c.line, c.line + strlen(c.line) + 1);
        EXPECT_EQ(vorn_xml_reader::check_xml_header_string(line.data()), c.result);
        EXPECT_EQ(log.text(), c.warning);
    }
    LogCapture log;
    EXPECT_EQ(vorn_xml_reader::check_xml_header_string(nullptr), 0);
}

TEST(XmlReader, ElementTextsAndEntities)
{
    const std::string unknown = kW + "compact_string(), unknown '&' conversion found?\n";
    struct Case {
        std::string text;
        int size;
        int result;
        std::string value;
        std::string warnings;
    } cases[] = {
        {"plain", 1000, 1, "plain", ""},
        {"", 1000, 1, "", ""},
        {"a &amp; b &lt;c&gt;", 1000, 1, "a & b <c>", ""},
        // All five entities of XML and character references are decoded;
        // any other reference stands as it is.
        {"x &quot; y &apos;", 1000, 1, "x \" y '", ""},
        {"&#49;&#x32;&#000000000000000051;", 1000, 1, "123", ""},
        {"&#xe9;&#255;", 1000, 1, "\xe9\xff", ""},
        {"&#;&#x;&#1a;", 1000, 1, "&#;&#x;&#1a;", unknown + unknown + unknown},
        {"&nbsp;", 1000, 1, "&nbsp;", unknown},
        {"&LT;", 1000, 1, "&LT;", unknown},
        {"&amp;lt;", 1000, 1, "&lt;", ""},
        {"a & b", 1000, 1, "a & b", unknown},
        // A text that does not fit is refused, never cut; one whose decoded
        // form fits is read whole, however long its escaped form.
        {"abcdefgh", 5, 0, "",
            kW
                + "read_data(char[]) - text of 'e' refused: too long or holding a byte that is no "
                  "printable character.\n"},
        {"abcd", 5, 1, "abcd", ""},
        {"ab&amp;", 5, 1, "ab&", ""},
        {"&lt;&lt;&amp;&gt;", 5, 1, "<<&>", ""},
        {"&l&lt;", 5, 1, "&l<", unknown},
        {"a&", 5, 1, "a&", unknown},
        {"'quotes' \"too\"", 1000, 1, "'quotes' \"too\"", ""},
        // Printable ISO-8859-1, the declared encoding.
        {"caf\xe9 \xa0\xff", 1000, 1, "caf\xe9 \xa0\xff", ""},
        // Markup inside a text is passed over; a CDATA section is text.
        {"a<!-- c <x> -->b<?pi <y> ?>c", 1000, 1, "abc", ""},
        {"<![CDATA[<&amp;>]]>", 1000, 1, "<&amp;>", ""},
        {"<![CDATA[a]b]]c]]]>d", 1000, 1, "a]b]]c]d", ""},
        {"x>y", 1000, 1, "x>y", kW + "read_block(), got second closing bracket?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        Doc d("<e>" + c.text + "</e><next>");
        ASSERT_EQ(d.tag(), "e");
        std::vector<char> buf(c.size, 'Q');
        EXPECT_EQ(d.r().read_data(buf.data(), c.size), c.result);
        EXPECT_EQ(std::string(buf.data()), c.value);
        EXPECT_EQ(d.stack(), Names{});
        EXPECT_EQ(log.text(), c.warnings);
        EXPECT_EQ(d.tag(), "next");
    }
}

// A text holding a byte that is no printable ISO-8859-1 character is
// refused, with one warning, and its element is still consumed up to its
// closing tag: the stack stays in step and the next read_tag reads the
// element after it.
TEST(XmlReader, RefusedTextStillClosesItsElement)
{
    const std::string refused = kW
        + "read_data(char[]) - text of 'a' refused: too long or holding a byte that is "
          "no printable character.\n";
    for (const std::string& bad : std::vector<std::string>{
             "\n", "\t", "\r", "\x01", "\x1f", "\x7f", "\x80", "\x9f", std::string(1, '\0')}) {
        SCOPED_TRACE((int)(unsigned char)bad[0]);
        LogCapture log;
        Doc d("<root><a>one" + bad + "two</a><b>2</b></root><z>");
        ASSERT_EQ(d.tag(), "root");
        ASSERT_EQ(d.tag(), "a");
        char buf[100];
        EXPECT_EQ(d.r().read_data(buf, sizeof buf), 0);
        EXPECT_EQ(d.stack(), (Names{"root"}));
        EXPECT_EQ(d.tag(), "b");
        int v = 0;
        EXPECT_EQ(d.r().read_data(&v), 1);
        EXPECT_EQ(v, 2);
        EXPECT_EQ(d.tag(), "<none>");
        EXPECT_EQ(d.stack(), Names{});
        EXPECT_EQ(d.tag(), "z");
        EXPECT_EQ(log.text(), refused);
    }
    // A byte past what fits makes the text too long all the same.
    LogCapture log;
    Doc cut("<a>abcdef\n</a><z>");
    cut.tag();
    char small[4];
    EXPECT_EQ(cut.r().read_data(small, sizeof small), 0);
    EXPECT_EQ(cut.stack(), Names{});
    EXPECT_EQ(cut.tag(), "z");
}

// Where a plain text is asked for and the element holds more (a child, a
// comment, a stray '>'), the value is refused and the whole element goes,
// so that its own closing tag closes it.
TEST(XmlReader, ElementThatIsNoPlainTextIsSkippedWhole)
{
    const std::string skipped = kW + "read_data(char[]) - text of 'v' is no plain text, skipped.\n";
    struct Case {
        std::string inside;
        std::string warnings;
    } cases[] = {
        {"1<c>2</c>3", skipped},
        {"1<c/>3", skipped},
        {"1<c><d>x</d></c>", skipped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inside);
        LogCapture log;
        Doc d("<r><v>" + c.inside + "</v><n>5</n></r>");
        ASSERT_EQ(d.tag(), "r");
        ASSERT_EQ(d.tag(), "v");
        char buf[100];
        EXPECT_EQ(d.r().read_data(buf, sizeof buf), 0);
        EXPECT_EQ(d.stack(), Names{"r"});
        EXPECT_EQ(d.tag(), "n");
        EXPECT_EQ(log.text(), c.warnings);
    }
}

TEST(XmlReader, ElementNumbers)
{
    const std::string nonnumber = kW + "read_data(int) - got non-number'";
    struct Case {
        std::string text;
        int result;
        int value;
        std::string warnings;
    } cases[] = {
        {"42", 1, 42, ""},
        {"-7", 1, -7, ""},
        {"+", 1, 0, ""},
        {"12abc", 1, 12, ""},
        {"99999999999", 1, INT_MAX, ""},
        {"-99999999999", 1, INT_MIN, ""},
        {"&amp;", 0, 555, nonnumber + "&'.\n"},
        // Blanks, TABs and line ends around a number are passed over, as
        // are markup and references in it.
        {" 5", 1, 5, ""},
        {"\t\r\n 7 \n\r\t", 1, 7, ""},
        {"1" + std::string(998, ' '), 1, 1, ""},
        {"<!-- c -->3<?p x?> ", 1, 3, ""},
        {"<![CDATA[ 8 ]]>", 1, 8, ""},
        {"&#32;&#x34;2", 1, 42, ""},
        {"1 2", 1, 1, ""},
        {"- 5", 0, 555, nonnumber + "- 5'.\n"},
        {"", 0, 555, nonnumber + "'.\n"},
        {"yes", 0, 555, nonnumber + "yes'.\n"},
        {"-", 0, 555, nonnumber + "-'.\n"},
        // A text longer than 999 characters is refused, not cut; so is a
        // line end or TAB inside the number.
        {std::string(999, '1'), 1, INT_MAX, ""},
        {"1" + std::string(999, ' '), 0, 555,
            kW
                + "read_data(int) - text of 'n' refused: too long or holding a byte that is no printable "
                  "character.\n"},
        {"1\n2", 0, 555,
            kW
                + "read_data(int) - text of 'n' refused: too long or holding a byte that is no printable "
                  "character.\n"},
        {"\x01"
         "5",
            0, 555,
            kW
                + "read_data(int) - text of 'n' refused: too long or holding a byte that is no printable "
                  "character.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        Doc d("<n>" + c.text + "</n><next>");
        ASSERT_EQ(d.tag(), "n");
        int value = 555;
        EXPECT_EQ(d.r().read_data(&value), c.result);
        EXPECT_EQ(value, c.value);
        // The closing tag is consumed in either case.
        EXPECT_EQ(d.stack(), Names{});
        EXPECT_EQ(log.text(), c.warnings);
        EXPECT_EQ(d.tag(), "next");
    }
}

// Attributes are part of the tag; comments, declarations and instructions
// are passed over wherever they stand, whatever they hold; "<name/>" is an
// element without content that nothing has to close.
TEST(XmlReader, TagsMarkupAndEmptyElements)
{
    LogCapture log;
    Doc d("<item id=\"3\">x</item>"
          "<!-- note <b> -- > --><!DOCTYPE r [<!ENTITY x \"y\">]><?pi a > b?>\n<!--\tmulti\nline-->"
          "<flag/><e a=\"1\" /><s/><n/><a>1</a>"
          "<t a=\"&lt;&amp;\">");
    EXPECT_EQ(d.tag(), "item id=\"3\"");
    char buf[100];
    EXPECT_EQ(d.r().read_data(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(d.stack(), Names{});
    std::string expected;

    EXPECT_EQ(d.tag(), "flag");
    EXPECT_EQ(d.stack(), Names{});
    EXPECT_EQ(d.tag(), "e a=\"1\"");
    EXPECT_EQ(d.tag(), "s");
    // An empty element reads as an empty text, skips as nothing, and is
    // no number.
    strcpy(buf, "old");
    EXPECT_EQ(d.r().read_data(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(d.tag(), "n");
    int v = 7;
    EXPECT_EQ(d.r().read_data(&v), 0);
    EXPECT_EQ(v, 7);
    expected += kW + "read_data(int) - got non-number''.\n";
    EXPECT_EQ(d.tag(), "a");
    d.r().skip_data();
    EXPECT_EQ(d.stack(), Names{});
    // A quoted value is handed over as it stands.
    EXPECT_EQ(d.tag(), "t a=\"&lt;&amp;\"");
    EXPECT_EQ(d.tag(), "<none>");
    EXPECT_EQ(d.stack(), Names{"t a=\"&lt;&amp;\""});
    EXPECT_EQ(log.text(), expected);
}

TEST(XmlReader, ClosingTags)
{
    struct Case {
        std::string doc;
        Names opened; // in the order read
        Names after;  // the stack at the end, innermost first
        std::string warnings;
    } cases[] = {
        {"</x><a>", {"a"}, {"a"}, ""},
        {"<a><b></a>", {"a", "b"}, {"a"}, mismatch("a", "b")},
        {"<a></a>", {"a"}, {}, ""},
        {"<a></A>", {"a"}, {}, mismatch("A", "a")},
        {"<a></a ><z>", {"a", "z"}, {"z"}, ""},
        {"<a b=\"1\"></a\n\t\r><z>", {"a b=\"1\"", "z"}, {"z"}, ""},
        {"<a&amp;b></a&amp;b>", {"a&b"}, {}, ""},
        {"<a b></a c>", {"a b"}, {}, mismatch("a c", "a b")},
        {"<a><b></b></a><z>", {"a", "b", "z"}, {"z"}, ""},
        {"<a><b></b><c></c></a>", {"a", "b", "c"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        LogCapture log;
        Doc d(c.doc);
        Names opened;
        char buf[100];
        for (int i = 0; i < 20; i++) {
            if (d.r().read_tag(buf, sizeof buf))
                opened.push_back(buf);
        }
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(d.stack(), c.after);
        EXPECT_EQ(log.text(), c.warnings);
    }
    // A bad closing tag given straight to pop_stack_entry is named and pops.
    LogCapture log;
    Doc d("<a>");
    d.tag();
    char block[] = "b";
    d.r().pop_stack_entry(block);
    EXPECT_EQ(d.stack(), Names{});
    EXPECT_EQ(log.text(), kW + "pop_stack_entry() - got bad closing tag 'b'?\n" + mismatch("b", "a"));
}

TEST(XmlReader, SkipData)
{
    struct Case {
        const char* what;
        std::string doc;
        int tags_before; // read_tag calls before skip_data
        Names after;
        std::string next; // the tag read after the skip
        std::string warnings;
    } cases[] = {
        {"nested elements and text", "<a><b>1</b>text<c>2</c></a><z>", 1, {}, "z", ""},
        {"inside an outer element", "<r><a><b>1</b></a><z>", 2, {"r"}, "z", ""},
        {"comments ignored", "<a><!-- note --><b>1</b><!x></a><z>", 1, {}, "z", ""},
        {"tags inside a comment", "<a><!-- <b> </a> a-> --><?x </a>?></a><z>", 1, {}, "z", ""},
        {"any byte in skipped text", "<a>x" + std::string("\0\x01\xff", 3) + "y</a><z>", 1, {}, "z", ""},
        {"empty child", "<a><f/><g /></a><z>", 1, {}, "z", ""},
        {"stray closing bracket", "<a>x > y</a><z>", 1, {}, "z", kW + "skip_chunk(), got closing bracket?\n"},
        {"end of input", "<a><b>", 1, {"b", "a"}, "<none>", kW + "skip_data() - unable to read chunk?\n"},
        {"tags holding line ends and quoted brackets", "<a><b\n c='>'\t/><d\r\n>x</d\n></a><z>", 1, {}, "z",
            ""},
        {"end of input in a tag", "<a><b", 1, {"a"}, "<none>",
            kW + "read_block(), file corruption - got EOF before trailing bracket.\n" + kW
                + "skip_data() - unable to read block?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Doc d(c.doc);
        for (int i = 0; i < c.tags_before; i++)
            d.tag();
        d.r().skip_data();
        EXPECT_EQ(d.stack(), c.after);
        EXPECT_EQ(log.text(), c.warnings);
        log.clear();
        EXPECT_EQ(d.tag(), c.next);
    }
    LogCapture log;
    Doc d("<a>");
    d.r().skip_data();
    EXPECT_EQ(log.text(),
        "Error in vorn_xml_reader::skip_data() - you must read at least the opening tag before "
        "skipping data.\n");
}

TEST(XmlReader, HexadecimalData)
{
    const std::string noheader = kW + "read_cdata(), did not get ![CDATA[ header.\n";
    struct Case {
        const char* what;
        std::string doc;
        int size;
        std::string bytes;
        std::string warnings;
    } cases[] = {
        {"two bytes", "<blob><![CDATA[0a1B\n]]></blob><next>", 16, "\x0a\x1b", ""},
        {"odd digit dropped", "<blob><![CDATA[abc]]></blob><next>", 16, "\xab", ""},
        {"size 9 is enough", "<blob><![CDATA[00ff]]></blob><next>", 9, std::string("\x00\xff", 2), ""},
        {"size 8 never is", "<blob><![CDATA[00]]></blob><next>", 8, "", noheader},
        {"wrong header", "<blob><![cdata[00]]></blob><next>", 16, "", noheader},
        {"full buffer stops", "<blob><![CDATA[0102030405060708090a0b]]></blob><next>", 10,
            "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", kW + "skip_chunk(), got closing bracket?\n"},
        {"empty block", "<blob><![CDATA[\n]]></blob><next>", 16, "", ""},
        {"NUL before the block", std::string("<blob>\0<![CDATA[0a]]></blob><next>", 34), 16, "\x0a", ""},
        {"NUL inside the block",
            std::string("<blob><![CDATA[0a\0"
                        "1b]]></blob><next>",
                36),
            16, "\x0a\x1b", ""},
        {"NUL in the header", std::string("<blob><![CD\0TA[0a]]></blob><next>", 33), 16, "", noheader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Doc d(c.doc);
        ASSERT_EQ(d.tag(), "blob");
        std::vector<char> buf(c.size + 1, 'Q');
        int n = d.r().read_cdata(buf.data(), c.size);
        EXPECT_EQ(std::string(buf.data(), n), c.bytes);
        EXPECT_EQ(buf[c.size], 'Q');
        EXPECT_EQ(log.text(), c.warnings);
        if (c.warnings != noheader) {
            EXPECT_EQ(d.stack(), Names{});
            EXPECT_EQ(d.tag(), "next");
        }
    }
    // The end of input anywhere gives 0; an empty element holds no block,
    // and the tag after it is read as usual.
    for (const char* doc : {"<blob>", "<blob><![CDA", "<blob><![CDATA[0a1b"}) {
        SCOPED_TRACE(doc);
        LogCapture log;
        Doc eof(doc);
        eof.tag();
        char buf[16];
        EXPECT_EQ(eof.r().read_cdata(buf, sizeof buf), 0);
        EXPECT_EQ(log.text(), "");
    }
    LogCapture log;
    Doc empty("<blob/><next>");
    ASSERT_EQ(empty.tag(), "blob");
    char buf[16];
    EXPECT_EQ(empty.r().read_cdata(buf, sizeof buf), 0);
    EXPECT_EQ(log.text(), noheader);
    EXPECT_EQ(empty.tag(), "next");
}

// The bare block step: the bytes up to the next bracket, cut to the
// buffer, refused for a stored byte that is no printable character.
TEST(XmlReader, ReadBlockStep)
{
    const std::string corruption = kW + "read_block(), file corruption - got EOF before trailing bracket.\n";
    struct Case {
        std::string input;
        int tag;
        int size;
        int result;
        std::string value;
        std::string warnings;
    } cases[] = {
        {"abc>rest", 1, 10, 1, "abc", ""},
        {"a&amp;b<", 0, 10, 1, "a&b", ""},
        {"abc<", 1, 10, 1, "abc", kW + "read_block(), got second open bracket?\n"},
        {"abc>", 0, 10, 1, "abc", kW + "read_block(), got second closing bracket?\n"},
        {"abcdef>", 1, 4, 1, "abc", ""},
        {"abc>", 1, 1, 1, "", ""},
        {"abc\x01>", 1, 4, 1, "abc", ""},
        {"a\tb>", 1, 10, 0, "a\tb", ""},
        {std::string("a\0b>", 4), 1, 10, 0, "a", ""},
        {"abc", 1, 10, 0, "abc", corruption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        LogCapture log;
        Doc d(c.input);
        std::vector<char> buf(c.size, 'Q');
        EXPECT_EQ(d.r().read_block(buf.data(), c.size, c.tag), c.result);
        EXPECT_EQ(std::string(buf.data()), c.value);
        EXPECT_EQ(log.text(), c.warnings);
    }
}

TEST(XmlReader, BlocksAndBrackets)
{
    {
        // The bare skip step: up to and including the next '<'.
        LogCapture log;
        Doc d("x>y<z");
        EXPECT_EQ(d.r().skip_chunk(), 1);
        EXPECT_EQ(log.text(), kW + "skip_chunk(), got closing bracket?\n");
        EXPECT_EQ(d.r().skip_chunk(), 0);
    }
    const std::string corruption = kW + "read_block(), file corruption - got EOF before trailing bracket.\n";
    {
        LogCapture log;
        Doc d("<abc");
        EXPECT_EQ(d.tag(), "<none>");
        EXPECT_EQ(d.stack(), Names{});
        EXPECT_EQ(log.text(), corruption);
    }
    {
        LogCapture log;
        Doc d("<a<b>");
        EXPECT_EQ(d.tag(), "a");
        // "a" took the '<' of "b": the rest holds no '<' and simply ends.
        EXPECT_EQ(d.tag(), "<none>");
        EXPECT_EQ(log.text(), kW + "read_block(), got second open bracket?\n");
    }
}

// A tag the reader cannot keep whole costs only its own element: one whose
// name is too long or holds a byte that is no printable character is
// skipped with what it holds, one whose attributes are is read as its name
// alone. The document goes on after it.
TEST(XmlReader, TagsThatCannotBeKeptCostOnlyTheirElement)
{
    const std::string skipped = kW
        + "read_tag(), element name too long or holding a byte that is no printable character, element "
          "skipped.\n";
    const std::string name_alone = kW
        + "read_tag(), attributes too long or holding a byte that is no printable character, tag read as its "
          "name alone.\n";
    const std::string n999(999, 'n');
    const std::string n1000(1000, 'n');
    struct Case {
        const char* what;
        std::string inside; // within <r> ... </r><z>
        int size;           // of the caller's buffer
        Names tags;         // opening tags read, in order
        std::string warnings;
    } cases[] = {
        {"name of 1000", "<" + n1000 + " a='1'><v>1</v></" + n1000 + "><v>2</v>", 1000, {"r", "v", "z"},
            skipped},
        {"empty element of 1000", "<" + n1000 + "/><v>2</v>", 1000, {"r", "v", "z"}, skipped},
        {"name of 999", "<" + n999 + "></" + n999 + "><" + n999 + " /><v>2</v>", 1000,
            {"r", n999, n999, "v", "z"}, ""},
        {"blanks after a name of 999", "<" + n999 + std::string(5000, ' ') + "/><v>2</v>", 1000,
            {"r", n999, "v", "z"}, ""},
        {"attributes past 999", "<v a='" + std::string(2000, 'a') + "'>2</v>", 1000, {"r", "v", "z"},
            name_alone},
        {"tag of 999", "<v a='" + std::string(993, 'a') + "'>2</v>", 1000,
            {"r", "v a='" + std::string(993, 'a') + "'", "z"}, ""},
        // The reader keeps 999 characters, whatever the caller's buffer.
        {"tag of 1000", "<v a='" + std::string(994, 'a') + "'>2</v>", 2000, {"r", "v", "z"}, name_alone},
        {"name of 1000 for a larger buffer", "<" + n1000 + ">1</" + n1000 + "><v>2</v>", 2000,
            {"r", "v", "z"}, skipped},
        {"blanks past 999", "<v" + std::string(2000, ' ') + "a='1'>2</v>", 1000, {"r", "v", "z"}, name_alone},
        {"name longer than the buffer", "<abcd>1</abcd><v>2</v>", 4, {"r", "v", "z"}, skipped},
        {"attributes longer than the buffer", "<v abc='1'>2</v>", 4, {"r", "v", "z"}, name_alone},
        {"control byte in a name", "<v\x01>1</v\x01><v>2</v>", 1000, {"r", "v", "z"}, skipped},
        {"NUL in a name", std::string("<v\0w>1</v\0w><v>2</v>", 20), 1000, {"r", "v", "z"}, skipped},
        {"high control byte in a name", "<v\x85>1</v\x85><v>2</v>", 1000, {"r", "v", "z"}, skipped},
        {"control byte in an attribute", "<v a='\x01'>2</v>", 1000, {"r", "v", "z"}, name_alone},
        {"TAB and line ends in a tag are blanks", "<v\ta='1'\r\nb='2'\n>2</v\t>", 1000,
            {"r", "v a='1'  b='2'", "z"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Doc d("<r>" + c.inside + "</r><z>");
        std::vector<char> buf(c.size);
        Names tags;
        int value = 0;
        for (int i = 0; i < 20; i++) {
            if (!d.r().read_tag(buf.data(), c.size))
                continue;
            tags.push_back(buf.data());
            if (buf[0] == 'v') {
                EXPECT_EQ(d.r().read_data(&value), 1);
            }
        }
        EXPECT_EQ(tags, c.tags);
        EXPECT_EQ(value, 2);
        EXPECT_EQ(d.r().failed, 0);
        EXPECT_EQ(d.stack(), Names{"z"});
        EXPECT_EQ(log.text(), c.warnings);
    }
}

// A nesting deeper than the limit gives the document up with one message:
// every later read returns 0, and the stack holds no more than the limit.
TEST(XmlReader, DocumentItCannotFollowIsGivenUp)
{
    std::string deep;
    for (int i = 0; i < 100000; i++)
        deep += "<e>";
    struct Case {
        const char* what;
        std::string doc;
        int tags; // opening tags read before the reader gives up
        std::string message;
    } cases[] = {
        {"nesting too deep", deep, 64, kW + "read_tag(), elements nested too deep, giving up.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Doc d(c.doc);
        char buf[1000];
        int opened = 0;
        for (int i = 0; i < 200000 && d.r().read_tag(buf, sizeof buf); i++)
            opened++;
        EXPECT_EQ(opened, c.tags);
        EXPECT_LE(d.stack().size(), 64u);
        EXPECT_EQ(d.r().read_tag(buf, sizeof buf), 0);
        EXPECT_EQ(d.r().read_data(buf, sizeof buf), 0);
        EXPECT_EQ(log.text(), c.message);
    }
    {
        // A child of a text element at the depth limit.
        LogCapture log;
        std::string outer;
        for (int i = 0; i < 63; i++)
            outer += "<e>";
        Doc d(outer + "<v>1<c>2</c></v>");
        for (int i = 0; i < 64; i++)
            ASSERT_NE(d.tag(), "<none>");
        char buf[10];
        EXPECT_EQ(d.r().read_data(buf, sizeof buf), 0);
        EXPECT_EQ(d.tag(), "<none>");
        EXPECT_EQ(log.text(), kW + "read_data(), elements nested too deep, giving up.\n");
    }
    // Skipping a deep element is bounded the same way.
    LogCapture log;
    Doc d("<skip>" + deep);
    ASSERT_EQ(d.tag(), "skip");
    d.r().skip_data();
    EXPECT_EQ(d.stack().size(), 64u);
    EXPECT_EQ(log.text(), kW + "skip_data(), elements nested too deep, giving up.\n");
}

// However many faults a document holds, one reader logs the first ten
// warnings, then one line with the count of the rest.
TEST(XmlReader, WarningsAboutOneDocumentAreBounded)
{
    std::string doc;
    for (int i = 0; i < 5000; i++)
        doc += "<a></b>";
    LogCapture log;
    {
        Doc d(doc);
        char buf[100];
        int opened = 0;
        while (d.r().read_tag(buf, sizeof buf)) {
            opened++;
            d.r().skip_data();
        }
        EXPECT_EQ(opened, 5000);
    }
    std::string expected;
    for (int i = 0; i < 10; i++)
        expected += mismatch("b", "a");
    expected += "Warning in vorn_xml_reader, 4990 more warnings about this document not logged.\n";
    EXPECT_EQ(log.text(), expected);
}

// A generated document, "<a>", `count` stray '>' bytes, "</a>", handed to
// the reader a buffer at a time.
class BracketStream : public vorn_xml_reader {
public:
    explicit BracketStream(unsigned long long count)
        : count_(count)
    {
    }
    int get_char() override
    {
        char c;
        return get_block(&c, 1) == 1 ? (unsigned char)c : -1;
    }
    int get_block(char* dest, int size) override
    {
        static const char kHead[] = "<a>";
        static const char kTail[] = "</a>";
        const unsigned long long head = 3, tail_at = head + count_, end = tail_at + 4;
        int n = 0;
        while (n < size && at_ < end) {
            if (at_ < head) {
                dest[n++] = kHead[at_++];
            } else if (at_ >= tail_at) {
                dest[n++] = kTail[at_++ - tail_at];
            } else {
                unsigned long long run = tail_at - at_;
                int piece = run < (unsigned long long)(size - n) ? (int)run : size - n;
                memset(dest + n, '>', piece);
                n += piece;
                at_ += piece;
            }
        }
        return n;
    }

private:
    unsigned long long count_;
    unsigned long long at_ = 0;
};

// A document handed over in the pieces given, one a call.
class PieceStream : public vorn_xml_reader {
public:
    explicit PieceStream(std::vector<std::string> pieces)
        : pieces_(std::move(pieces))
    {
    }
    int get_char() override { return -1; }
    int get_block(char* dest, int size) override
    {
        if (next_ >= pieces_.size())
            return 0;
        const std::string& p = pieces_[next_++];
        int n = (int)p.size() < size ? (int)p.size() : size;
        memcpy(dest, p.data(), n);
        return n;
    }

private:
    std::vector<std::string> pieces_;
    size_t next_ = 0;
};

// Input taken a block at a time is read within each block: a shorter block
// after a longer one leaves nothing of the longer one to be read again.
TEST(XmlReader, BlocksOfInputAreReadWithinTheirLength)
{
    LogCapture log;
    PieceStream r({"<a>>>>", "xy", "</a", "><z>"});
    char buf[10];
    ASSERT_EQ(r.read_tag(buf, sizeof buf), 1);
    r.skip_data();
    EXPECT_EQ(r.tag_stack, nullptr);
    ASSERT_EQ(r.read_tag(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "z");
    EXPECT_EQ(log.text(),
        kW + "skip_chunk(), got closing bracket?\n" + kW + "skip_chunk(), got closing bracket?\n" + kW
            + "skip_chunk(), got closing bracket?\n");
}

// The count of warnings held back does not run over, however many there
// are: past 2^31 the one line at the end still gives it right.
TEST(XmlReader, WarningsPastTwoToTheThirtyFirstAreCounted)
{
    const unsigned long long count = (1ull << 31) + 100;
    LogCapture log;
    {
        BracketStream r(count);
        char buf[10];
        ASSERT_EQ(r.read_tag(buf, sizeof buf), 1);
        r.skip_data();
        EXPECT_EQ(r.tag_stack, nullptr);
        EXPECT_EQ(r.read_tag(buf, sizeof buf), 0);
    }
    std::string expected;
    for (int i = 0; i < 10; i++)
        expected += kW + "skip_chunk(), got closing bracket?\n";
    expected += "Warning in vorn_xml_reader, 2147483738 more warnings about this document not logged.\n";
    EXPECT_EQ(log.text(), expected);
}

TEST(XmlReader, MisuseIsRefused)
{
    LogCapture log;
    Doc d("<a>text</a>");
    char buf[10];
    // Each call has one bad argument and must return 0 with one error line, before it reads from
    // the stream. The casts of nullptr choose between the read_data for characters and the one for
    // a number.
    EXPECT_EQ(d.r().read_tag(nullptr, 10), 0);
    EXPECT_EQ(d.r().read_tag(buf, 0), 0);
    EXPECT_EQ(d.r().read_block(nullptr, 10, 1), 0);
    EXPECT_EQ(d.r().read_block(buf, -1, 1), 0);
    EXPECT_EQ(d.r().read_data((char*)nullptr, 10), 0);
    EXPECT_EQ(d.r().read_data(buf, 0), 0);
    EXPECT_EQ(d.r().read_data((int*)nullptr), 0);
    EXPECT_EQ(d.r().read_cdata(nullptr, 10), 0);
    EXPECT_EQ(d.r().read_cdata(buf, 0), 0);
    const std::string e = "Error in vorn_xml_reader::";
    EXPECT_EQ(log.text(),
        e + "read_tag(), NULL dest?\n" + e + "read_tag(), dest is too small?\n" + e
            + "read_block(), NULL dest?\n" + e + "read_block(), dest is too small?\n" + e
            + "read_data(char[]), NULL dest?\n" + e + "read_data(char[]), dest is too small?\n" + e
            + "read_data(int), NULL dest?\n" + e + "read_cdata(), NULL dest?\n" + e
            + "read_cdata(), dest is too small?\n");
    // Nothing was consumed by the refused calls.
    EXPECT_EQ(d.tag(), "a");
}

TEST(XmlReader, NullFileReaderIsAlwaysAtItsEnd)
{
    LogCapture log;
    // The constructor logs the error but still leaves a usable object, one that behaves like a
    // reader at the end of its input.
    vorn_xml_file_reader r(nullptr);
    EXPECT_EQ(log.text(), "Error in vorn_xml_file_reader::vorn_xml_file_reader(), NULL file handle.\n");
    char buf[10];
    EXPECT_EQ(r.get_char(), -1);
    EXPECT_EQ(r.read_tag(buf, sizeof buf), 0);
}

// The reader starts where the stream stands and leaves the stream open.
TEST(XmlReader, FileReaderGoesOnFromTheStreamAndLeavesItOpen)
{
    TempDir dir;
    qm_test::write_file(dir.file("c.xml"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>1</a>tail");
    FILE* f = fopen(dir.file("c.xml").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char line[1000];
    // Takes the header line from the stream first, so the reader starts with "<a>" on the second
    // line.
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    {
        // The inner block ends the life of the reader before the stream is used again. The fread
        // below would fail if the destructor had closed it.
        vorn_xml_file_reader r(f);
        char buf[10];
        EXPECT_EQ(r.read_tag(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "a");
        int v = 0;
        EXPECT_EQ(r.read_data(&v), 1);
        EXPECT_EQ(v, 1);
    }
    // Filled with zeros, and one byte less is read than it holds, so the result ends in a NUL.
    char rest[10] = {};
    // Exactly the four bytes of "tail" are left: the reader stopped right after "</a>" and had not
    // read further.
    EXPECT_EQ(fread(rest, 1, sizeof rest - 1, f), 4u);
    EXPECT_STREQ(rest, "tail");
    fclose(f);
}

// An opening tag that cannot be pushed for want of memory is a failed read,
// not an element: the stack is left as it was, so no later closing tag can
// close the parent in its place.
TEST(XmlReader, OpeningTagWithoutMemoryFailsTheRead)
{
    LogCapture log;
    Doc d("<outer><inner>5</inner></outer>");
    EXPECT_EQ(d.tag(), "outer");
    // Set directly before the read, so that the allocation that fails is the node for inner.
    fail_next_nothrow_new = 1;
    EXPECT_EQ(d.tag(), "<none>");
    // Cleared by hand in case the read made no such allocation; otherwise a later test would meet
    // the failure.
    fail_next_nothrow_new = 0;
    EXPECT_EQ(d.stack(), std::vector<std::string>({"outer"}));
    EXPECT_NE(log.text().find("Error in vorn_xml_push_tag(), out of memory."), std::string::npos)
        << log.text();
}

// A nested element whose node cannot be had while an element is skipped
// still ends only at its own closing tag: the skip consumes the whole
// element and the reader goes on after it.
TEST(XmlReader, SkipWithoutMemoryForANestedTagStillSkipsTheWholeElement)
{
    LogCapture log;
    // If the failed push of inner were not accounted for, "</inner>" would end the skip by closing
    // skip itself, and "</skip>" would then close outer. The stack and the next tag below rule
    // that out.
    Doc d("<outer><skip><inner>5</inner>more</skip><next>7</next></outer>");
    EXPECT_EQ(d.tag(), "outer");
    EXPECT_EQ(d.tag(), "skip");
    fail_next_nothrow_new = 1;
    d.r().skip_data();
    fail_next_nothrow_new = 0;
    EXPECT_EQ(d.stack(), std::vector<std::string>({"outer"}));
    EXPECT_EQ(d.tag(), "next");
    EXPECT_NE(log.text().find("Error in vorn_xml_push_tag(), out of memory."), std::string::npos)
        << log.text();
}

} // namespace
