#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_xml_reader.h"
#include "vorn_xml_writer.h"

namespace {

using qm_test::LogCapture;
using qm_test::TempDir;

// A writer into a real file; text() closes the file and returns what it holds.
class Out {
public:
    Out()
        : path_(dir_.file("out.xml"))
    {
        // The path is built from dir_ in the initializer list, so dir_ has to stay declared before
        // path_.
        f_ = fopen(path_.c_str(), "wb");
        w_ = new vorn_xml_file_writer(f_);
    }
    ~Out()
    {
        // The writer goes first, while the stream may still be open; it does not close the stream
        // itself, so that is done here unless text() already did.
        delete w_;
        if (f_)
            fclose(f_);
    }
    vorn_xml_file_writer& w() { return *w_; }
    const std::string& path() const { return path_; }
    std::string text()
    {
        // Closing flushes buffered output, without which the read below could miss bytes. Clearing
        // f_ makes a second call harmless and keeps the destructor from closing twice. The writer
        // still holds the old handle, so nothing may be written afterwards.
        if (f_) {
            fclose(f_);
            f_ = nullptr;
        }
        return qm_test::read_file(path_);
    }

private:
    TempDir dir_;
    std::string path_;
    FILE* f_ = nullptr;
    vorn_xml_file_writer* w_ = nullptr;
};

const char* const kHeader = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

TEST(XmlWriter, SmallDocument)
{
    LogCapture log;
    Out o;
    // 44 is the byte count of kHeader, its newline included.
    EXPECT_EQ(o.w().write_header(), 44);
    // The flag 1 ends the line after the opening tag; 0 on the next call keeps the text on the
    // same line as its tag.
    o.w().write_tag("config", 1, nullptr);
    o.w().write_tag("level", 0, nullptr);
    o.w().write_string("3");
    // The result is not the length of the closing line: the tag and newline written here take 9
    // bytes, yet the result is 2.
    EXPECT_EQ(o.w().end_tag("level", 0), 2);
    EXPECT_EQ(o.w().end_tag("config", 1), 2);
    EXPECT_EQ(o.w().write_newline(), 1);
    EXPECT_EQ(o.w().depth, 0);
    EXPECT_EQ(o.w().tag_stack, nullptr);
    EXPECT_EQ(o.text(), std::string(kHeader) + "<config>\n  <level>3</level>\n</config>\n\n");
    EXPECT_EQ(log.text(), "");
}

TEST(XmlWriter, PiecesOfOutput)
{
    struct Case {
        const char* what;
        void (*write)(vorn_xml_writer&);
        std::string output;
        int depth;
    } cases[] = {
        {"escaping", [](vorn_xml_writer& w) { w.write_string("a<b & c>"); }, "a&lt;b &amp; c&gt;", 0},
        {"other bytes unchanged", [](vorn_xml_writer& w) { w.write_string("'\" \xe9\xa0\xff"); },
            "'\" \xe9\xa0\xff", 0},
        {"escaped names",
            [](vorn_xml_writer& w) {
                w.write_tag("a&b", 0, nullptr);
                w.end_tag("a&b", 0);
            },
            "<a&amp;b></a&amp;b>\n", 0},
        {"attributes as given",
            [](vorn_xml_writer& w) {
                w.depth = 1;
                w.write_tag("item", 0, "id=\"3\" x=\"&amp;\"");
            },
            "  <item id=\"3\" x=\"&amp;\">", 2},
        {"newline flag",
            [](vorn_xml_writer& w) {
                w.write_tag("a", 1, nullptr);
                w.write_tag("b", 1, nullptr);
            },
            "<a>\n  <b>\n", 2},
        {"empty tag",
            [](vorn_xml_writer& w) {
                w.depth = 1;
                w.write_empty_tag("flag", nullptr);
            },
            "  <flag />\n", 1},
        {"empty tag with attributes", [](vorn_xml_writer& w) { w.write_empty_tag("f<", "k=\"v\""); },
            "<f&lt; k=\"v\" />\n", 0},
        {"closing indent at depth 0",
            [](vorn_xml_writer& w) {
                w.write_tag("a", 1, nullptr);
                w.end_tag(nullptr, 1);
            },
            "<a>\n</a>\n", 0},
        {"closing indent at depth 1",
            [](vorn_xml_writer& w) {
                w.write_tag("a", 1, nullptr);
                w.write_tag("b", 1, nullptr);
                w.end_tag(nullptr, 1);
            },
            "<a>\n  <b>\n  </b>\n", 1},
        {"closing without indent follows the text",
            [](vorn_xml_writer& w) {
                w.write_tag("a", 1, nullptr);
                w.write_tag("b", 0, nullptr);
                w.write_string("x");
                w.end_tag(nullptr, 0);
            },
            "<a>\n  <b>x</b>\n", 1},
        {"indent",
            [](vorn_xml_writer& w) {
                w.depth = 3;
                w.write_indent();
                w.depth = -2;
                w.write_indent();
            },
            "      ", -2},
        {"cdata of nothing", [](vorn_xml_writer& w) { w.write_cdata((const unsigned char*)"", 0); },
            "<![CDATA[\n]]>\n", 0},
        {"cdata of one byte", [](vorn_xml_writer& w) { w.write_cdata((const unsigned char*)"\xab", 1); },
            "<![CDATA[\nab\n]]>\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Out o;
        c.write(o.w());
        EXPECT_EQ(o.w().depth, c.depth);
        EXPECT_EQ(o.text(), c.output);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(XmlWriter, CdataLines)
{
    // A full line holds 32 bytes as 64 hex digits. These lengths sit around that edge and need 1,
    // 1, 2, 2 and 3 lines; a full last line must not be followed by an empty one.
    for (int length : {31, 32, 33, 64, 65}) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> data(length);
        std::string digits;
        for (int i = 0; i < length; i++) {
            // The cast keeps the low 8 bits: i = 0 gives 05, i = 1 gives 2a, and i = 7 gives 264,
            // stored as 08. Small values check the leading zero.
            data[i] = (unsigned char)(i * 37 + 5);
            char pair[3];
            snprintf(pair, sizeof pair, "%02x", data[i]);
            digits += pair;
        }
        std::string expected = "<![CDATA[\n";
        // substr shortens the last piece by itself: 33 bytes make 66 digits, split into 64 and 2.
        for (size_t i = 0; i < digits.size(); i += 64)
            expected += digits.substr(i, 64) + "\n";
        expected += "]]>\n";
        Out o;
        o.w().write_cdata(data.data(), length);
        EXPECT_EQ(o.text(), expected);
    }
}

TEST(XmlWriter, ClosingWithNoElementOpen)
{
    LogCapture log;
    Out o;
    // With an empty stack the given name is ignored and a fixed placeholder is written, but depth
    // still falls below zero.
    EXPECT_EQ(o.w().end_tag("x", 1), 2);
    EXPECT_EQ(o.w().depth, -1);
    o.w().write_tag("a", 0, nullptr);
    EXPECT_EQ(o.w().depth, 0);
    // This close logs nothing although depth is back at 0: the stack, not depth, decides whether
    // an element is open.
    o.w().end_tag(nullptr, 0);
    EXPECT_EQ(o.text(), "</_BOGUS_ENDING_TAG_>\n<a></a>\n");
    EXPECT_EQ(log.text(), "Error in vorn_xml_writer::end_tag(), tag stack empty.\n\n");
}

TEST(XmlWriter, ClosingTheWrongElement)
{
    LogCapture log;
    Out o;
    o.w().write_tag("open", 0, nullptr);
    // The stack wins over the argument: the element really open is closed, with a warning. The
    // next element starts unindented, which shows that depth returned to 0.
    o.w().end_tag("other", 0);
    o.w().write_tag("second", 0, nullptr);
    o.w().end_tag(nullptr, 0);
    EXPECT_EQ(o.text(), "<open></open>\n<second></second>\n");
    EXPECT_EQ(log.text(), "Warning in vorn_xml_writer::end_tag(), tried to close wrong tag.\n\n");
}

TEST(XmlWriter, MisuseIsLoggedAndWritesNothing)
{
    LogCapture log;
    Out o;
    o.w().write_string(nullptr);
    // The null name is refused before depth or the stack changes, so no matching end_tag is due.
    o.w().write_tag(nullptr, 1, "a=\"1\"");
    EXPECT_EQ(o.w().depth, 0);
    EXPECT_EQ(o.w().tag_stack, nullptr);
    EXPECT_EQ(o.text(), "");
    EXPECT_EQ(log.text(),
        "Error in vorn_xml_writer::write_string(), NULL data.\n\n"
        "Error in vorn_xml_writer::write_tag(), NULL tag.\n\n");
}

// Output errors come back through the results for the caller to check.
TEST(XmlWriter, FailingStreamsReportThroughResults)
{
    TempDir dir;
    // The file must exist before it can be opened for reading only; writes to such a stream then
    // fail.
    qm_test::write_file(dir.file("ro"), "");
    FILE* f = fopen(dir.file("ro").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    {
        // The inner scope destroys the writer before its stream is closed.
        vorn_xml_file_writer w(f);
        EXPECT_LT(w.write_header(), 0);
        EXPECT_LT(w.write_newline(), 0);
        w.write_tag("a", 0, nullptr);
        EXPECT_LT(w.end_tag(nullptr, 0), 0);
    }
    fclose(f);

    LogCapture log;
    vorn_xml_file_writer w(nullptr);
    EXPECT_EQ(log.text(), "Error in vorn_xml_file_writer::vorn_xml_file_writer(), NULL file handle.\n\n");
    EXPECT_EQ(w.write_header(), -1);
}

// A name too long for the stack could not be closed by the same name: the
// element is refused, with everything inside it, and the rest stays well
// formed.
TEST(XmlWriter, OverLongNameIsRefused)
{
    LogCapture log;
    Out o;
    // 999 characters is the longest name accepted and 1000 the first refused, so the two strings
    // pin both sides of the limit.
    std::string longname(1000, 'n');
    std::string fits(999, 'f');
    o.w().write_header();
    o.w().write_tag("root", 1, nullptr);
    o.w().write_tag(longname.c_str(), 1, nullptr);
    // The refused element still counts as a level, so that its end_tag brings depth back to 1.
    EXPECT_EQ(o.w().depth, 2);
    o.w().write_tag("inner", 0, nullptr);
    o.w().write_string("hidden");
    o.w().end_tag("inner", 0);
    o.w().write_empty_tag("hidden", nullptr);
    o.w().write_cdata((const unsigned char*)"x", 1);
    // Zero tells a dropped close apart from a written one, which gives 2, and from a stream error,
    // which is negative.
    EXPECT_EQ(o.w().end_tag(longname.c_str(), 1), 0);
    o.w().write_tag(fits.c_str(), 0, nullptr);
    o.w().write_string("kept");
    o.w().end_tag(fits.c_str(), 0);
    o.w().end_tag("root", 1);
    EXPECT_EQ(o.w().depth, 0);
    std::string text = o.text();
    EXPECT_EQ(text, std::string(kHeader) + "<root>\n  <" + fits + ">kept</" + fits + ">\n</root>\n");
    // One message covers the whole dropped element; the calls inside it add none.
    EXPECT_EQ(log.text(), "Error in vorn_xml_writer::write_tag(), tag name too long, element dropped.\n\n");
    EXPECT_EQ(qm_test::run("xmllint --noout '" + o.path() + "' 2>&1"), 0);
}

TEST(XmlWriter, DestroyedWithElementsOpenWritesNothingMore)
{
    TempDir dir;
    FILE* f = fopen(dir.file("x").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    vorn_xml_file_writer* w = new vorn_xml_file_writer(f);
    w->write_tag("a", 0, nullptr);
    w->write_tag("b", 0, nullptr);
    // Elements left open are not closed by the destructor. Out relies on this, since its writer
    // may be deleted after the stream is closed.
    delete w;
    fclose(f);
    EXPECT_EQ(qm_test::read_file(dir.file("x")), "<a>  <b>");
}

// What the writer writes, real parsers accept: xmllint, and Python's
// ElementTree reads back the same elements, attributes and texts.
TEST(XmlWriter, RealParsersReadTheOutput)
{
    Out o;
    vorn_xml_writer& w = o.w();
    w.write_header();
    w.write_tag("launcher_config", 1, nullptr);
    w.write_tag("launcher_version", 0, nullptr);
    w.write_string("1.0 <beta> & \"more\"");
    w.end_tag(nullptr, 0);
    w.write_tag("list", 1, "kind=\"names\"");
    for (const char* name : {"a", "b&c", "d>e"}) {
        w.write_tag("item", 0, nullptr);
        w.write_string(name);
        w.end_tag("item", 0);
    }
    w.write_empty_tag("flag", "on=\"1\"");
    w.end_tag("list", 1);
    w.write_tag("blob", 1, nullptr);
    // The bytes go out as hex digits, so values such as 01, which XML 1.0 does not allow as a
    // character, can still be carried.
    w.write_cdata((const unsigned char*)"\x01\xff", 2);
    w.end_tag("blob", 1);
    w.write_tag("empty", 0, nullptr);
    w.end_tag("empty", 0);
    w.end_tag("launcher_config", 1);
    w.write_newline();
    std::string path = o.path();
    // Called only to close the file, so that the programs below see all of it.
    o.text();

    EXPECT_EQ(qm_test::run("xmllint --noout '" + path + "' 2>&1"), 0);
    // Prints one line per element, with a dot for each level, the stripped text and the sorted
    // attributes. Stripping removes the line breaks around the hex digits and the layout
    // whitespace inside parents.
    const char* script = "import sys, xml.etree.ElementTree as ET\n"
                         "def show(e, d):\n"
                         "    t = (e.text or '').strip()\n"
                         "    a = ' '.join('%s=%s' % kv for kv in sorted(e.attrib.items()))\n"
                         "    print('%s%s [%s] {%s}' % ('.' * d, e.tag, t, a))\n"
                         "    for c in e: show(c, d + 1)\n"
                         "show(ET.parse(sys.argv[1]).getroot(), 0)\n";
    TempDir dir;
    qm_test::write_file(dir.file("show.py"), script);
    std::string shown = qm_test::run_output("python3 '" + dir.file("show.py") + "' '" + path + "'");
    EXPECT_EQ(shown,
        "launcher_config [] {}\n"
        ".launcher_version [1.0 <beta> & \"more\"] {}\n"
        ".list [] {kind=names}\n"
        "..item [a] {}\n"
        "..item [b&c] {}\n"
        "..item [d>e] {}\n"
        "..flag [] {on=1}\n"
        ".blob [01ff] {}\n"
        ".empty [] {}\n");
}

// The reader reads back what the writer wrote of texts and names.
TEST(XmlWriter, ReaderReadsTheWriterBack)
{
    // The text with an entity in it must come back literally, so escaping and unescaping have to
    // happen exactly once each. The empty text must still be read as data.
    const char* texts[] = {"plain", "a < b", "x & y > z", "&amp; stays text", "", "12"};
    Out o;
    o.w().write_header();
    o.w().write_tag("root", 1, nullptr);
    for (const char* t : texts) {
        // This name is no valid XML name even when escaped, so it is tried only with the project's
        // own reader.
        o.w().write_tag("v<1>", 0, nullptr);
        o.w().write_string(t);
        o.w().end_tag(nullptr, 0);
    }
    o.w().end_tag(nullptr, 1);
    std::string path = o.path();
    o.text();

    LogCapture log;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char line[1000];
    // The header line is taken off the stream first, and the check gets it without its newline.
    // The reader then starts at the root tag.
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    line[strcspn(line, "\n")] = 0;
    EXPECT_EQ(vorn_xml_reader::check_xml_header_string(line), 1);
    vorn_xml_file_reader r(f);
    char buf[1000];
    ASSERT_EQ(r.read_tag(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "root");
    for (const char* t : texts) {
        ASSERT_EQ(r.read_tag(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "v<1>");
        ASSERT_EQ(r.read_data(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, t);
    }
    // After the last text the remaining closing tags are consumed: no further element is found and
    // the reader's stack is empty.
    EXPECT_EQ(r.read_tag(buf, sizeof buf), 0);
    EXPECT_EQ(r.tag_stack, nullptr);
    EXPECT_EQ(log.text(), "");
    fclose(f);
}

// Write one element of `name` holding `text` inside a root, and read it
// back: what the reader gave, or why it did not.
struct RoundTrip {
    bool refused = false; // the writer logged an error
    std::string name, text, problem;
};

RoundTrip round_trip(const std::string& name, const std::string& text)
{
    RoundTrip t;
    Out o;
    {
        LogCapture log;
        o.w().write_header();
        o.w().write_tag("root", 1, nullptr);
        o.w().write_tag(name.c_str(), 0, nullptr);
        o.w().write_string(text.c_str());
        o.w().end_tag(nullptr, 0);
        o.w().end_tag(nullptr, 1);
        t.refused = log.text().find("Error in vorn_xml_writer") != std::string::npos;
    }
    std::string path = o.path();
    o.text();
    LogCapture log;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        t.problem = "no file";
        return t;
    }
    char line[1000];
    if (!fgets(line, sizeof line, f))
        line[0] = 0;
    line[strcspn(line, "\n")] = 0;
    {
        vorn_xml_file_reader r(f);
        std::vector<char> buf(1000);
        if (!vorn_xml_reader::check_xml_header_string(line))
            t.problem = "header";
        else if (!r.read_tag(buf.data(), 1000) || strcmp(buf.data(), "root") != 0)
            t.problem = "root";
        else if (!r.read_tag(buf.data(), 1000))
            t.problem = "no element";
        else {
            t.name = buf.data();
            if (!r.read_data(buf.data(), 1000))
                t.problem = "text not read";
            else
                t.text = buf.data();
            if (r.read_tag(buf.data(), 1000) || r.tag_stack)
                t.problem += " out of step";
        }
    }
    fclose(f);
    return t;
}

// Every name and text the writer accepts reads back as the same bytes; all
// else it refuses: no byte value, no length near the reader's limit, no
// name the reader would take for something else.
TEST(XmlWriter, WhatItWritesReadsBackOrIsRefused)
{
    struct Case {
        std::string name, text;
    };
    std::vector<Case> cases;
    for (int b = 1; b < 256; b++) {
        cases.push_back({"v", std::string("a") + (char)b + "z"});
        cases.push_back({std::string("n") + (char)b, "1"});
    }
    for (const char* name : {"/lead", "!x", "?x", "x/", "", " a", "a b", "a&b<c>"})
        cases.push_back({name, "1"});
    cases.push_back({"v", std::string(999, 'x')});
    cases.push_back({"v", std::string(1000, 'x')});
    cases.push_back({"v", std::string(999, '<')});
    cases.push_back({"v", std::string(997, '<') + "<&"});
    cases.push_back({"v", std::string(998, 'x') + "&&"});
    cases.push_back({std::string(999, 'n'), "1"});
    cases.push_back({std::string(333, '<'), "1"});
    for (const Case& c : cases) {
        SCOPED_TRACE("name '" + c.name.substr(0, 20) + "' (" + std::to_string(c.name.size()) + "), text '"
            + c.text.substr(0, 20) + "' (" + std::to_string(c.text.size()) + ")");
        RoundTrip t = round_trip(c.name, c.text);
        if (t.refused)
            continue;
        EXPECT_EQ(t.problem, "");
        EXPECT_EQ(t.name, c.name);
        EXPECT_EQ(t.text, c.text);
    }
    // What stays: printable ISO-8859-1 and the reader's full length.
    for (int b : {0x20, 0x7e, 0xa0, 0xe9, 0xff})
        EXPECT_FALSE(round_trip("v", std::string("a") + (char)b + "z").refused) << b;
    EXPECT_FALSE(round_trip("v", std::string(999, '<')).refused);
}

// An element of a document for the round trip below: empty, holding a
// text, or holding the children listed.
struct Element {
    std::string name;
    const char* attributes; // NULL for none
    std::string text;
    bool empty;
    std::vector<Element> children;
};

Element text_element(const std::string& name, const char* attributes, const std::string& text)
{
    return Element{name, attributes, text, false, {}};
}

Element empty_element(const std::string& name, const char* attributes)
{
    return Element{name, attributes, "", true, {}};
}

Element nest(int levels, const Element& inner)
{
    Element e = inner;
    for (int i = 0; i < levels; i++)
        e = Element{"e", nullptr, "", false, {e}};
    return e;
}

// Write `e`; note in `kept` which elements the writer took, in order.
void write_element(vorn_xml_writer& w, const Element& e, std::vector<bool>& kept)
{
    w.failed = 0;
    if (e.empty) {
        w.write_empty_tag(e.name.c_str(), e.attributes);
        kept.push_back(!w.failed);
        return;
    }
    w.write_tag(e.name.c_str(), e.children.empty() ? 0 : 1, e.attributes);
    kept.push_back(!w.failed);
    if (e.children.empty())
        w.write_string(e.text.c_str());
    for (const Element& c : e.children)
        write_element(w, c, kept);
    w.end_tag(e.name.c_str(), e.children.empty() ? 0 : 1);
}

// The elements within `e`.
size_t count_inside(const Element& e)
{
    size_t n = 0;
    for (const Element& c : e.children)
        n += 1 + count_inside(c);
    return n;
}

// Read back what write_element kept of `e`: "" when the reader gave exactly
// that, else what differed.
std::string read_element(vorn_xml_reader& r, const Element& e, const std::vector<bool>& kept, size_t& at)
{
    if (!kept[at++]) {
        // Dropped with everything inside it.
        at += count_inside(e);
        return "";
    }
    std::vector<char> buf(1000);
    std::string tag = e.attributes ? e.name + " " + e.attributes : e.name;
    if (r.read_tag(buf.data(), 1000) != 1 || buf.data() != tag)
        return "tag '" + std::string(buf.data()).substr(0, 20) + "' for '" + tag.substr(0, 20) + "'";
    if (e.empty)
        return "";
    if (e.children.empty()) {
        if (r.read_data(buf.data(), 1000) != 1 || buf.data() != e.text)
            return "text '" + std::string(buf.data()) + "' for '" + e.text + "'";
        return "";
    }
    for (const Element& c : e.children) {
        std::string problem = read_element(r, c, kept, at);
        if (!problem.empty())
            return problem;
    }
    if (r.read_tag(buf.data(), 1000) != 0 || r.failed)
        return "closing tag of '" + tag.substr(0, 20) + "'";
    return "";
}

// Whatever the writer takes, the reader gives back as it was written; what
// it would not give back, the writer refuses (`failed` set) with all it
// holds, and the document stays well formed.
TEST(XmlWriter, RoundTripOfTagsAtTheEdges)
{
    const std::string n999(999, 'n');
    struct Case {
        const char* what;
        Element element;
        bool taken;
    } cases[] = {
        {"empty element, name of 999", empty_element(n999, nullptr), true},
        {"empty element, name and attributes of 999", empty_element(std::string(990, 'n'), "a=\"1234\""),
            true},
        {"empty element, name and attributes of 1000", empty_element(std::string(991, 'n'), "a=\"1234\""),
            false},
        {"element, name of 999", text_element(n999, nullptr, "x"), true},
        {"attribute holding &amp;", text_element("v", "a=\"x &amp; y\"", "1"), true},
        {"attribute holding &lt;", empty_element("v", "a='&lt;' b=\"&gt;\""), true},
        {"attribute holding '/' and blanks", empty_element("v", "a=\" / \" b='/'"), true},
        {"'&' outside a value", text_element("v", "a&amp;b=\"1\"", "1"), false},
        {"quote left open", text_element("v", "a=\"1", "1"), false},
        {"'>' in a value", text_element("v", "a=\">\"", "1"), false},
        {"name ending in a blank", text_element("v ", nullptr, "1"), false},
        {"empty element, name ending in a blank", empty_element("v ", nullptr), false},
        {"name holding a quote", text_element("v\"", nullptr, "1"), false},
        {"empty attribute string", text_element("v", "", "1"), false},
        {"empty element, empty attribute string", empty_element("v", ""), false},
        {"attributes ending in a blank", empty_element("v", "a=\"1\" "), false},
        // With the root: 64 elements open at once, then 65.
        {"64 elements open", nest(62, text_element("v", nullptr, "deep")), true},
        {"65 elements open", nest(63, text_element("v", nullptr, "deep")), false},
        {"65 elements open, the last holding more", nest(63, nest(3, text_element("v", nullptr, "deep"))),
            false},
        {"empty element inside 64 open", nest(63, empty_element("v", nullptr)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Out o;
        std::vector<bool> kept;
        {
            LogCapture log;
            o.w().write_header();
            o.w().write_tag("root", 1, nullptr);
            write_element(o.w(), Element{"first", nullptr, "1", false, {}}, kept);
            write_element(o.w(), c.element, kept);
            write_element(o.w(), Element{"last", nullptr, "2", false, {}}, kept);
            o.w().end_tag("root", 1);
        }
        bool all_kept = std::find(kept.begin(), kept.end(), false) == kept.end();
        EXPECT_EQ(all_kept, c.taken);
        EXPECT_TRUE(kept.front() && kept.back());
        std::string path = o.path();
        o.text();
        EXPECT_EQ(qm_test::run("xmllint --noout '" + path + "' 2>/dev/null"), 0);

        LogCapture log;
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char line[1000];
        ASSERT_NE(fgets(line, sizeof line, f), nullptr);
        {
            vorn_xml_file_reader r(f);
            char buf[1000];
            ASSERT_EQ(r.read_tag(buf, sizeof buf), 1);
            size_t at = 0;
            EXPECT_EQ(read_element(r, Element{"first", nullptr, "1", false, {}}, kept, at), "");
            EXPECT_EQ(read_element(r, c.element, kept, at), "");
            EXPECT_EQ(read_element(r, Element{"last", nullptr, "2", false, {}}, kept, at), "");
            EXPECT_EQ(r.read_tag(buf, sizeof buf), 0);
            EXPECT_EQ(r.tag_stack, nullptr);
            EXPECT_EQ(r.failed, 0);
        }
        fclose(f);
        EXPECT_EQ(log.text(), "");
    }
}

// A refusal reaches the caller: write_string's result and `failed`.
TEST(XmlWriter, RefusalsAreNotedForTheCaller)
{
    LogCapture log;
    Out o;
    EXPECT_EQ(o.w().write_string("fine"), 1);
    EXPECT_EQ(o.w().failed, 0);
    EXPECT_EQ(o.w().write_string("line\nend"), 0);
    EXPECT_EQ(o.w().failed, 1);
    Out n;
    n.w().write_tag("/lead", 0, nullptr);
    n.w().write_string("x");
    n.w().end_tag(nullptr, 0);
    EXPECT_EQ(n.w().failed, 1);
    EXPECT_EQ(n.w().depth, 0);
    EXPECT_EQ(n.text(), "");
    Out e;
    EXPECT_EQ(e.w().write_empty_tag("ok", "a=\"1\""), 4);
    EXPECT_EQ(e.w().write_empty_tag("x/", nullptr), 0);
    EXPECT_EQ(e.w().write_empty_tag("x", "a=\">\""), 0);
    EXPECT_EQ(e.w().failed, 1);
    EXPECT_EQ(e.text(), "<ok a=\"1\" />\n");

    Out z;
    EXPECT_EQ(z.w().write_string(nullptr), 0);
    EXPECT_EQ(z.w().failed, 1);

    // The reader takes a tag of up to 999 characters, name and attributes
    // together; one that would read back as an empty element is no element.
    struct Tag {
        std::string name;
        const char* attributes;
        bool refused;
    } tags[] = {
        {std::string(999, 'n'), nullptr, false},
        {std::string(1000, 'n'), nullptr, true},
        {std::string(997, 'n'), "a", false},
        {std::string(998, 'n'), "a", true},
        {"x", "a=\"1\" /", true},
        {"x", "a=\"/\"", false},
    };
    for (const Tag& t : tags) {
        SCOPED_TRACE(std::to_string(t.name.size()) + " " + (t.attributes ? t.attributes : "-"));
        Out o;
        EXPECT_EQ(o.w().write_empty_tag(t.name.c_str(), t.attributes) == 0, t.refused);
        o.w().write_tag(t.name.c_str(), 0, t.attributes);
        o.w().end_tag(nullptr, 0);
        EXPECT_EQ(o.w().failed, t.refused ? 1 : 0);
        EXPECT_EQ(o.text().empty(), t.refused);
    }
}

// The declared encoding is the one both sides use: a real parser decodes
// the high bytes the writer passes as the ISO-8859-1 characters they are.
TEST(XmlWriter, HighBytesAreTheDeclaredEncodingsCharacters)
{
    std::string text;
    for (int b = 0xa0; b <= 0xff; b++)
        text += (char)b;
    Out o;
    o.w().write_header();
    o.w().write_tag("v", 0, nullptr);
    EXPECT_EQ(o.w().write_string(text.c_str()), 1);
    o.w().end_tag(nullptr, 0);
    std::string path = o.path();
    o.text();
    std::string shown = qm_test::run_output(
        "python3 -c \"import sys, xml.etree.ElementTree as ET\n"
        "print(' '.join('%x' % ord(c) for c in ET.parse(sys.argv[1]).getroot().text))\" '"
        + path + "'");
    std::string expected;
    for (int b = 0xa0; b <= 0xff; b++) {
        char hex[8];
        snprintf(hex, sizeof hex, b == 0xa0 ? "%x" : " %x", b);
        expected += hex;
    }
    EXPECT_EQ(shown, expected + "\n");
}

} // namespace
