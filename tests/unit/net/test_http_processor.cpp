/*
 * Checks the parts of the HTTP processor that need no traffic: the state of a new record, the
 * tables for versions and content types, the limits on credentials, the close step and reset. The
 * tests call the methods directly and read the record's public fields, with log output captured
 * where a message, or the lack of one, is part of the result. Together they fix what the receiving
 * and sending code can rely on: the values that mean "not set", what a callback that was not set
 * returns, and which settings outlive a reset.
 */
#include <gtest/gtest.h>

#include <string>

#include "qm_test.h"
#include "vorn_http_processor.h"

namespace {

TEST(HttpProcessor, FreshRecord)
{
    vorn_http_data_processor_oline p;
    EXPECT_EQ(p.version, VORN_HTTP_VERSION_OTHER);
    // -1 stands for no declared length, to be told apart from 0, which is a declared empty body.
    EXPECT_EQ(p.content_length, -1);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.client_mode, 0);
    EXPECT_EQ(p.dead, 0);
    EXPECT_EQ(p.received_cookies, nullptr);
    EXPECT_EQ(p.send_cookies, nullptr);
    EXPECT_TRUE(p.tx_queue.is_empty());
    EXPECT_STREQ(p.version_text(), "HTTP/1.1");
    p.force_http_1_0 = 1;
    EXPECT_STREQ(p.version_text(), "HTTP/1.0");
}

TEST(HttpProcessor, VersionNumbers)
{
    // A known version becomes major times ten plus minor, but 0.9 becomes 0, and what cannot be
    // read becomes 20, the same code as 2.0. "HTTP/1.10" must not pass for 1.1, so a longer minor
    // number also gives 20. A warning is due just where the text does not start with HTTP/, in
    // either case, or is null.
    struct Case {
        const char* text;
        int code;
        bool warned;
    } cases[] = {
        {"HTTP/1.0", 10, false},
        {"HTTP/1.1", 11, false},
        {"http/1.1", 11, false},
        {"HTTP/0.9", 0, false},
        {"HTTP/2.0", 20, false},
        {"HTTP/2", 20, false},
        {"HTTP/1.10", 20, false},
        {"HTTP/", 20, false},
        {"HTTP/x", 20, false},
        {"HTTP/-1", 20, false},
        {"ICY/1.0", 20, true},
        {nullptr, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        qm_test::LogCapture log;
        EXPECT_EQ(vorn_http_data_processor_oline::try_extract_http_version_number(c.text), c.code);
        std::string logged = log.text();
        if (c.warned) {
            std::string want
                = std::string("Warning in vorn_http_data_processor_oline::try_extract_http_version_"
                              "number(), got bad http version '")
                + (c.text ? c.text : "(null)") + "'.\n";
            // Compares the whole log, so a second message would fail the test too.
            EXPECT_EQ(logged, want);
        } else {
            EXPECT_EQ(logged, "");
        }
    }
}

TEST(HttpProcessor, ContentTypes)
{
    // Codes without a name of their own, negative ones included, give "binary/unknown" and not a
    // null pointer.
    struct Name {
        int code;
        const char* text;
    } names[] = {
        {1, "text/plain"},
        {2, "text/html"},
        {3, "binary/unknown"},
        {0, "binary/unknown"},
        {10, "application/x-www-form-urlencoded"},
        {14, "application/octet-stream"},
        {15, "binary/unknown"},
        {99, "binary/unknown"},
        {-1, "binary/unknown"},
    };
    for (const Name& n : names)
        EXPECT_STREQ(vorn_http_content_type_name(n.code), n.text) << n.code;

    // The type ends at a semicolon or tab and is compared whole and without regard to case:
    // "text/plain\tx" is 1, but "text/plainx" is 99, the code for an unknown type.
    struct Parse {
        const char* value;
        int code;
    } parses[] = {
        {"application/json;charset=utf-8", 13},
        {"APPLICATION/XML", 11},
        {"Text/HTML; charset=utf-8", 2},
        {"application/rss+xml", 12},
        {"text/plain\tx", 1},
        {"image/png", 99},
        {"text/plainx", 99},
        {"", 99},
        {";text/plain", 99},
    };
    for (const Parse& p : parses)
        EXPECT_EQ(vorn_http_data_processor_oline::parse_content_type(p.value), p.code) << p.value;
}

// Credentials never reach the log, whatever is cut.
TEST(HttpProcessor, BasicAuthLimits)
{
    // Each field holds 63 characters. A longer text is cut to 63 and kept, and the result 0
    // reports the cut; this differs from the cookie setters, which keep the old text. A cut user
    // name is logged, a cut password is not.
    struct Case {
        int user_len;
        int password_len;
        int result;
        bool logged;
    } cases[] = {
        {63, 63, 1, false},
        {64, 5, 0, true},
        {5, 64, 0, false},
        {0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.user_len) + "/" + std::to_string(c.password_len));
        qm_test::LogCapture log;
        vorn_http_data_processor_oline p;
        std::string user(c.user_len, 'u');
        std::string password(c.password_len, 'w');
        EXPECT_EQ(p.set_basic_auth(user.c_str(), password.c_str()), c.result);
        EXPECT_EQ(strlen(p.auth_user), (size_t)std::min(c.user_len, 63));
        EXPECT_EQ(strlen(p.auth_password), (size_t)std::min(c.password_len, 63));
        std::string logged = log.text();
        EXPECT_EQ(logged.empty(), !c.logged);
        // Three letters are enough to find even a fragment of the user name or password in the
        // message.
        EXPECT_EQ(logged.find("uuu"), std::string::npos);
        EXPECT_EQ(logged.find("www"), std::string::npos);
    }
    vorn_http_data_processor_oline p;
    p.set_basic_auth("a", "b");
    EXPECT_EQ(p.set_basic_auth(nullptr, nullptr), 1);
    EXPECT_STREQ(p.auth_user, "");
    EXPECT_STREQ(p.auth_password, "");
}

TEST(HttpProcessor, CloseStep)
{
    vorn_http_data_processor_oline p;
    p.close_after_response = p.close_after_exchange = p.want_close = p.head_open = 1;
    // No close callback is set yet, so this also shows that the step works without one and still
    // clears the four flags.
    p.close_connection();
    EXPECT_EQ(p.close_after_response + p.close_after_exchange + p.want_close + p.head_open, 0);

    int calls = 0;
    p.user_data = &calls;
    p.connection_close_callback = [](vorn_http_data_processor_oline*, void* u) { ++*(int*)u; };
    p.close_connection();
    EXPECT_EQ(calls, 1);
    // A callback that is not set counts as a refusal: 0 is what a callback returns to stop the
    // connection.
    EXPECT_EQ(p.call_message_complete(), 0);
    EXPECT_EQ(p.call_content_data_received("x", 1), 0);
}

// Reset empties the lists and the queue instead of dropping them (the
// sanitizer build reports a leak otherwise) and keeps the owner's hooks.
TEST(HttpProcessor, ResetFreesAndKeepsHooks)
{
    vorn_http_data_processor_oline p;
    int dummy = 0;
    p.user_data = &dummy;
    p.set_basic_auth("u", "p");
    p.set_cookie_prefix("app_");
    p.add_cookie("a", "1", "", 10, 0);
    p.add_received_cookie("b", "2");
    // Starting a request gives reset a queue to empty and turns the record into a client, which
    // the check on client_mode below relies on.
    p.start_http_GET("h", "/");
    p.reset();
    EXPECT_EQ(p.send_cookies, nullptr);
    EXPECT_EQ(p.received_cookies, nullptr);
    EXPECT_TRUE(p.tx_queue.is_empty());
    EXPECT_EQ(p.client_mode, 0);
    EXPECT_EQ(p.user_data, &dummy);
    // The login and the cookie prefix are settings of the owner, not state of one exchange, so
    // they survive along with user_data.
    EXPECT_STREQ(p.auth_user, "u");
    EXPECT_STREQ(p.cookie_prefix, "app_");
}

} // namespace
