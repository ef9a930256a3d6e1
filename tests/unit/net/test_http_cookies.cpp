#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qm_test.h"
#include "vorn_http_processor.h"

namespace {

// Copies the list into a map, so the checks do not depend on list order. Two records with the same
// spelling would fold into one entry here, which is why the parser's own count is compared as
// well.
std::map<std::string, std::string> received(const vorn_http_data_processor_oline& p)
{
    std::map<std::string, std::string> out;
    for (vorn_http_cookie* c = p.received_cookies; c; c = c->next)
        out[c->key] = c->value;
    return out;
}

TEST(HttpCookies, ParseCookieHeader)
{
    using M = std::map<std::string, std::string>;
    struct Case {
        const char* prefix;
        const char* header;
        int count;
        M cookies;
    } cases[] = {
        {"", "sid=abc; theme=dark", 2, M{{"sid", "abc"}, {"theme", "dark"}}},
        {"app_", "app_sid=1; other=2", 1, M{{"sid", "1"}}},
        {"app_", "App_Sid=1", 1, M{{"Sid", "1"}}},
        {"a", "a1=v; other=2", 1, M{{"1", "v"}}},
        {"", "a=b=c", 1, M{{"a", "b=c"}}},
        {"", "flag", 1, M{{"flag", ""}}},
        {"", "A=1; a=2", 2, M{{"A", "2"}}},
        {"", "a=hello world", 2, M{{"a", "hello"}, {"world", ""}}},
        {"", "a=x\ty", 1, M{{"a", "x\ty"}}},
        {"", ";;  ; a=1;;", 1, M{{"a", "1"}}},
        {"", "", 0, M{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        vorn_http_data_processor_oline p;
        ASSERT_EQ(p.set_cookie_prefix(c.prefix), 1);
        EXPECT_EQ(p.parse_cookie_header(c.header), c.count);
        EXPECT_EQ(received(p), c.cookies);
    }
    vorn_http_data_processor_oline p;
    EXPECT_EQ(p.parse_cookie_header(nullptr), 0);
}

TEST(HttpCookies, BoundedSetters)
{
    // The getters return each field as a const char*, so one loop can drive fields of different
    // sizes.
    struct Case {
        const char* name;
        int (vorn_http_cookie::*set)(const char*);
        const char* (*field)(const vorn_http_cookie&);
        int size;
        bool shows_text;
    } cases[] = {
        {"set_key", &vorn_http_cookie::set_key,
            [](const vorn_http_cookie& k) -> const char* { return k.key; }, 64, true},
        {"set_domain", &vorn_http_cookie::set_domain,
            [](const vorn_http_cookie& k) -> const char* { return k.domain; }, 64, true},
        {"set_value", &vorn_http_cookie::set_value,
            [](const vorn_http_cookie& k) -> const char* { return k.value; }, 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_test::LogCapture log;
        vorn_http_cookie cookie{};
        // One byte of the field is kept for the terminating zero: for a size of 64, 63 characters
        // fit and 64 are refused.
        std::string fits(c.size - 1, 'f');
        std::string too_long(c.size, 'L');
        EXPECT_EQ((cookie.*c.set)(fits.c_str()), 1);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ((cookie.*c.set)(too_long.c_str()), 0);
        std::string logged = log.text();
        EXPECT_NE(logged.find(std::string("Error in vorn_http_cookie::") + c.name + "() - incoming string"),
            std::string::npos);
        EXPECT_NE(logged.find("too long."), std::string::npos);
        // The log names the rejected key or domain but must not carry a cookie's value, so a run
        // of L may show up for the first two setters and not for set_value.
        EXPECT_EQ(logged.find("LLLL") != std::string::npos, c.shows_text);
        EXPECT_EQ(c.field(cookie), fits);
        // A CR or LF would end the header line: refused, logged, and the
        // field keeps the text that fitted.
        const char* line_ends[] = {"a\r\nSet-Cookie: evil=1", "a\rb", "a\nb"};
        for (const char* text : line_ends) {
            log.clear();
            EXPECT_EQ((cookie.*c.set)(text), 0);
            EXPECT_EQ(c.field(cookie), fits);
            EXPECT_NE(log.text().find(std::string("Error in vorn_http_cookie::") + c.name + "()"),
                std::string::npos);
        }
        // Null is a way to empty the field and counts as success, unlike the refusals above.
        EXPECT_EQ((cookie.*c.set)(nullptr), 1);
        EXPECT_STREQ(c.field(cookie), "");
    }
    vorn_http_cookie cookie{};
    cookie.set_value("old");
    cookie.set_value(std::string(256, 'x').c_str());
    EXPECT_STREQ(cookie.value, "old");

    qm_test::LogCapture log;
    vorn_http_data_processor_oline p;
    EXPECT_EQ(p.set_cookie_prefix(std::string(31, 'p').c_str()), 1);
    EXPECT_EQ(p.set_cookie_prefix(std::string(32, 'q').c_str()), 0);
    EXPECT_EQ(std::string(p.cookie_prefix), std::string(31, 'p'));
    EXPECT_NE(log.text().find("Error in vorn_http_cookie::set_cookie_prefix() - incoming string 'qqqq"),
        std::string::npos);
    EXPECT_EQ(p.set_cookie_prefix(nullptr), 1);
    EXPECT_STREQ(p.cookie_prefix, "");
}

TEST(HttpCookies, RefusedKeyLeavesNoRecord)
{
    qm_test::LogCapture log;
    vorn_http_data_processor_oline p;
    p.add_cookie(std::string(64, 'k').c_str(), "v", "", 1, 0);
    EXPECT_EQ(p.send_cookies, nullptr);
    // The 70-character name does not fit, so that pair is neither stored nor counted, and parsing
    // goes on to the next pair.
    EXPECT_EQ(p.parse_cookie_header((std::string(70, 'k') + "=1; ok=2").c_str()), 1);
    EXPECT_EQ(received(p), (std::map<std::string, std::string>{{"ok", "2"}}));
}

TEST(HttpCookies, Lists)
{
    vorn_http_data_processor_oline p;
    p.add_cookie("sid", "1", "example.test", 60, 1);
    p.add_cookie("theme", "dark", "", 0, 0);
    EXPECT_STREQ(p.send_cookies->key, "theme"); // newest first
    // Names match without regard to case, so this updates the existing "sid" record where it
    // stands; "theme" remains at the head of the list.
    p.add_cookie("SID", "2", "d", 30, 0);
    EXPECT_STREQ(p.get_cookie("sid"), "2");
    EXPECT_STREQ(p.send_cookies->next->key, "sid"); // the first spelling stays
    EXPECT_EQ(p.get_cookie("none"), nullptr);

    p.add_received_cookie("a", "1");
    p.add_received_cookie("b", "2");
    p.remove_received_cookie("zzz");
    EXPECT_EQ(received(p).size(), 2u);
    p.remove_received_cookie("A");
    EXPECT_EQ(p.get_received_cookie("a"), nullptr);
    EXPECT_STREQ(p.get_received_cookie("b"), "2");
}

TEST(HttpCookies, SetCookieLines)
{
    vorn_http_data_processor_oline p;
    p.set_cookie_prefix("app_");
    p.add_cookie("sid", "abc", "", 3600, 1);
    p.add_cookie("theme", "dark", "example.test", 60, 0);
    // Expiring keeps the record in the list with an empty value and Max-Age=0, because the browser
    // has to be told to drop the cookie. The line written for it carries no Secure, although the
    // cookie was added with that flag.
    p.expire_cookie("sid", "");
    vorn_text_buffer text;
    text.clear();
    p.write_cookie_lines(&text);
    EXPECT_STREQ(text.text,
        "Set-Cookie: app_theme=dark; Domain=example.test; Path=/; Max-Age=60; HttpOnly\r\n"
        "Set-Cookie: app_sid=; Domain=; Path=/; Max-Age=0; HttpOnly\r\n");
}

// send_response carries the cookie lines after the common lines.
TEST(HttpCookies, ResponseCarriesCookies)
{
    vorn_http_data_processor_oline p;
    // No request has been received on this record, so the version is set by hand.
    p.version = 11;
    p.add_cookie("k", "v", "h", 5, 1);
    ASSERT_EQ(p.send_response(200, 1, 0, "OK"), 1);
    char buf[1024];
    int n = p.get_tx_data(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n),
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "0\r\nSet-Cookie: k=v; Domain=h; Path=/; Max-Age=5; HttpOnly; Secure\r\n\r\n");
}

} // namespace
