// Toolkit strings into printable ASCII: no display is needed.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "qm_test.h"
#include "qm_wx_test.h"
#include "vorn_frame.h"

namespace {

class WxStringText : public qm_test::ToolkitTest { };

// Both converters must give the same text. One character may become several, as the ellipsis
// becomes three dots; one without an entry becomes a single dot. The control bytes 7 and 27
// vanish, while tab and newline stay.
TEST_F(WxStringText, TransliteratedIntoATextBufferAndAnArray)
{
    struct Case {
        const char* what;
        wxString text;
        const char* ascii;
    } cases[] = {
        {"plain", wxString("-b --beta"), "-b --beta"},
        {"empty", wxString(), ""},
        {"accents", wxString::FromUTF8("/home/Ren\xC3\xA9/G\xC3\xA4rten"), "/home/Rene/Gaerten"},
        {"euro and ellipsis", wxString::FromUTF8("\xE2\x82\xAC 5\xE2\x80\xA6"), "EU 5..."},
        {"no replacement", wxString::FromUTF8("\xE4\xB8\xAD\xF0\x9F\x98\x80!"), "..!"},
        {"controls",
            wxString::FromUTF8("a\tb\x07"
                               "c\x1b"
                               "d\n"),
            "a\tbcd\n"},
        {"ampersand", wxString("Tom & Jerry"), "Tom & Jerry"},
        // An unpaired surrogate goes through as a character without an entry.
        {"lone surrogate", wxString(wxUniChar(0xD800)) + "ab", ".ab"},
        // Beyond U+10FFFF the strict converter refuses the text: nothing at
        // all, and no toolkit assertion.
        {"refused by the converter", wxString("ab") + wxString(wxUniChar(0x110000)), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_text_buffer out;
        out.clear();
        // The bracket shows that the text is appended to what the buffer holds, and that a refused
        // text leaves this in place.
        out.append("[");
        wx_string_to_text(c.text, &out);
        EXPECT_EQ(std::string(out.text), std::string("[") + c.ascii);

        char dest[64];
        memset(dest, 'x', sizeof dest);
        // The result counts the characters stored, without the final zero.
        EXPECT_EQ(wx_string_to_chars(c.text, dest, sizeof dest), (int)strlen(c.ascii));
        EXPECT_STREQ(dest, c.ascii);
    }
}

TEST_F(WxStringText, ArrayIsCutAtItsSize)
{
    // The literal is split because b is a hex digit and would be taken into the escape before it.
    // The text becomes "aeb", which needs 4 bytes with its terminator; size 2 cuts between the two
    // letters that stand for one character.
    wxString text = wxString::FromUTF8("\xC3\xA4"
                                       "b");
    struct Case {
        int size;
        const char* stored;
    } cases[] = {{4, "aeb"}, {3, "ae"}, {2, "a"}, {1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char dest[8];
        // The fill makes a write just behind the given size visible; the largest size, 4, leaves
        // room for that check in the 8 bytes.
        memset(dest, 'x', sizeof dest);
        EXPECT_EQ(wx_string_to_chars(text, dest, c.size), (int)strlen(c.stored));
        EXPECT_STREQ(dest, c.stored);
        EXPECT_EQ(dest[c.size], 'x') << "wrote past the array";
    }
    // With size 0 there is no room even for the terminator, so nothing may be written.
    char untouched = 'x';
    EXPECT_EQ(wx_string_to_chars(text, &untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(wx_string_to_chars(text, nullptr, 8), 0);
}

} // namespace

namespace {

TEST(ToolkitAsserts, GoToTheDebugLogAndAreCounted)
{
    qm_test::LogCapture log(1);
    // The routing has to be in place before the first assertion is raised.
    vorn_route_toolkit_asserts();
    // The counter may already stand above 0, so the checks use the difference.
    int before = vorn_toolkit_assert_count();
    wxFAIL_MSG("probe of the routing");
    EXPECT_EQ(vorn_toolkit_assert_count(), before + 1);
    EXPECT_NE(log.text().find("Toolkit assertion failed: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("probe of the routing"), std::string::npos) << log.text();
    // And the strict converter's own assertion is never reached.
    wxString refused = wxString(wxUniChar(0x7FFFFFFF));
    char dest[8];
    EXPECT_EQ(wx_string_to_chars(refused, dest, sizeof dest), 0);
    EXPECT_EQ(vorn_toolkit_assert_count(), before + 1);
}

} // namespace
