#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_http_processor.h"

namespace {

// A processor whose outgoing body comes from `body` in pieces of at most
// `piece` bytes (0: "nothing now" once, then the rest).
struct Sender {
    vorn_http_data_processor_oline p;
    std::string body;
    size_t pos = 0;
    int piece = 1 << 20;
    int asked = 0;
    std::vector<int> maxes; // what each call of the callback was allowed
    int closed = 0;
    int fail = 0;

    Sender()
    {
        p.user_data = this;
        p.content_body_get_tx_data_callback
            = [](vorn_http_data_processor_oline*, void* u, char* buf, int max) {
                  Sender* s = (Sender*)u;
                  s->asked++;
                  s->maxes.push_back(max);
                  if (s->fail)
                      return -2;
                  if (s->pos >= s->body.size())
                      return -1;
                  int n = (int)std::min<size_t>(s->body.size() - s->pos, (size_t)std::min(max, s->piece));
                  memcpy(buf, s->body.data() + s->pos, n);
                  s->pos += n;
                  return n;
              };
        p.connection_close_callback
            = [](vorn_http_data_processor_oline*, void* u) { ((Sender*)u)->closed++; };
    }
    std::string drain()
    {
        std::string out;
        char buf[333];
        int n;
        while ((n = p.get_tx_data(buf, sizeof buf)) > 0)
            out.append(buf, n);
        return out;
    }
};

TEST(HttpSend, DownloaderGet)
{
    Sender s;
    s.p.want_close = 1;
    EXPECT_EQ(s.p.start_http_GET("example.test", "/files/a b\xe9%20.gz"), 1);
    EXPECT_EQ(s.drain(),
        "GET /files/a%20b%e9%20.gz HTTP/1.1\r\n"
        "Host: example.test\r\n"
        "Content-Length: 0\r\n"
        "Accept-Encoding: identity\r\n"
        "Connection: close\r\n"
        "\r\n");
    EXPECT_EQ(s.p.close_after_exchange, 1);
    EXPECT_EQ(s.p.client_mode, 1);
    EXPECT_STREQ(s.p.sent_method, "GET");
}

TEST(HttpSend, RequestLines)
{
    struct Case {
        const char* name;
        int method; // 0 GET, 1 HEAD
        const char* path;
        int force_1_0;
        const char* first;
        bool close;
    } cases[] = {
        {"null path", 0, nullptr, 0, "GET / HTTP/1.1\r\n", false},
        {"empty path", 0, "", 0, "GET / HTTP/1.1\r\n", false},
        {"head keeps blank", 1, "/a b", 0, "HEAD /a b HTTP/1.1\r\n", false},
        {"forced 1.0", 0, "/x", 1, "GET /x HTTP/1.0\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        s.p.force_http_1_0 = c.force_1_0;
        EXPECT_EQ(c.method ? s.p.start_http_HEAD("h", c.path) : s.p.start_http_GET("h", c.path), 1);
        std::string out = s.drain();
        EXPECT_EQ(out.rfind(c.first, 0), 0u) << out;
        EXPECT_EQ(out.find("Connection: close\r\n") != std::string::npos, c.close) << out;
        EXPECT_EQ(s.p.close_after_exchange, c.close ? 1 : 0);
    }
}

TEST(HttpSend, RefusedWhileExchangeEnds)
{
    qm_test::LogCapture log;
    Sender s;
    s.p.want_close = 1;
    ASSERT_EQ(s.p.start_http_GET("h", "/"), 1);
    s.drain();
    EXPECT_EQ(s.p.start_http_GET("h", "/"), 0);
    EXPECT_EQ(s.p.send_response(200, 1, 0, "OK"), 0);
    EXPECT_EQ(s.p.send_response_400(nullptr), 0);
    EXPECT_EQ(s.p.send_response_501(), 0);
    EXPECT_EQ(s.drain(), "");
    EXPECT_EQ(log.text(), "");
}

TEST(HttpSend, PostBodies)
{
    const std::string big = qm_test::make_body(20000, 3);
    const std::string almost = qm_test::make_body(8191, 4);
    struct Case {
        const char* name;
        int allow_chunked;
        int length;
        std::string body;
        int piece;
        std::string framing; // the length line
        std::string sent_body;
        // What the callback may give at each call: the bytes still owed up
        // to 8191, else a whole block of 8192.
        std::vector<int> maxes;
    } cases[] = {
        {"empty", 0, 0, "", 100, "Content-Length: 0\r\n", "", {}},
        {"length", 0, 10, "0123456789", 100, "Content-Length: 10\r\n", "0123456789", {10}},
        {"length in pieces", 0, 10, "0123456789", 3, "Content-Length: 10\r\n", "0123456789", {10, 7, 4, 1}},
        {"length below a block", 0, 8191, almost, 1 << 20, "Content-Length: 8191\r\n", almost, {8191}},
        {"length of blocks", 0, 20000, big, 1 << 20, "Content-Length: 20000\r\n", big, {8192, 8192, 3616}},
        {"chunked", 1, 10, "0123456789", 100, "Transfer-Encoding: chunked\r\n",
            "a\r\n0123456789\r\n0\r\n\r\n", {10}},
        {"chunked undeclared", 1, -1, "abc", 2, "Transfer-Encoding: chunked\r\n",
            "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", {8192, 8192, 8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        s.p.allow_chunked = c.allow_chunked;
        s.body = c.body;
        s.piece = c.piece;
        EXPECT_EQ(s.p.start_http_POST("h", "/up", VORN_HTTP_CONTENT_JSON, c.length), 1);
        std::string out = s.drain();
        std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: application/json; charset=utf-8\r\n"
            + c.framing + "Accept-Encoding: identity\r\n\r\n";
        EXPECT_EQ(out, head + c.sent_body);
        EXPECT_EQ(s.maxes, c.maxes);
        EXPECT_EQ(s.p.tx_remaining, 0);
    }
}

// A request body with no length and no chunked coding could not be framed.
TEST(HttpSend, PostOfUnknownLengthNeedsChunked)
{
    qm_test::LogCapture log;
    Sender s;
    EXPECT_EQ(s.p.start_http_POST("h", "/", 1, -1), 0);
    EXPECT_EQ(s.drain(), "");
    EXPECT_EQ(s.p.client_mode, 0);
    EXPECT_NE(log.text().find("start_http_POST(), body of unknown length needs chunked coding."),
        std::string::npos);
}

TEST(HttpSend, BodyErrors)
{
    qm_test::LogCapture log;
    {
        Sender s;
        s.p.content_body_get_tx_data_callback = nullptr;
        EXPECT_EQ(s.p.start_http_POST("h", "/", 1, 5), 0);
        EXPECT_EQ(s.p.get_tx_data((char*)"", 0), -1);
        char buf[16];
        EXPECT_EQ(s.p.get_tx_data(buf, sizeof buf), -1);
        EXPECT_NE(log.text().find("Error in vorn_http_data_processor_oline::fill_content_body(), tx callback "
                                  "function was NULL."),
            std::string::npos);
    }
    {
        Sender s;
        s.fail = 1;
        EXPECT_EQ(s.p.start_http_POST("h", "/", 1, 5), 0);
    }
    for (const char* early : {"abc", "abcd"}) {
        // The declared body ends early, by two bytes or by the last one.
        SCOPED_TRACE(early);
        Sender s;
        s.body = early;
        EXPECT_EQ(s.p.start_http_POST("h", "/", 1, 5), 0);
    }
    {
        // A callback that claims more than it was allowed to give.
        Sender s;
        s.p.content_body_get_tx_data_callback
            = [](vorn_http_data_processor_oline*, void*, char*, int max) { return max + 1; };
        EXPECT_EQ(s.p.start_http_POST("h", "/", 1, 5), 0);
    }
}

TEST(HttpSend, SecondMessageWhileBodyOwed)
{
    qm_test::LogCapture log;
    Sender s;
    s.body = "12345";
    s.piece = 0; // nothing yet
    s.p.content_body_get_tx_data_callback
        = [](vorn_http_data_processor_oline*, void*, char*, int) { return 0; };
    EXPECT_EQ(s.p.send_response(200, 1, 5, "OK"), 1);
    EXPECT_EQ(s.p.tx_remaining, 5);
    EXPECT_EQ(s.p.send_response(200, 1, 5, "OK"), 0);
    EXPECT_EQ(log.text(),
        "Error in vorn_http_data_processor_oline, attempt to 'send_response' without completing previous "
        "message.\n");
}

// A chunked body of unknown length is unfinished until its last chunk; a head
// queued before that would corrupt it. A plain body of unknown length ends
// with the connection and blocks nothing.
TEST(HttpSend, UnfinishedChunkedBodyBlocksNextMessage)
{
    qm_test::LogCapture log;
    Sender s;
    s.p.version = 11;
    s.p.allow_chunked = 1;
    s.body = "abc";
    s.piece = 0;
    s.p.content_body_get_tx_data_callback = [](vorn_http_data_processor_oline*, void* u, char* buf, int) {
        Sender* self = (Sender*)u;
        if (self->piece == 0)
            return 0;
        if (self->pos >= self->body.size())
            return -1;
        memcpy(buf, self->body.data(), self->body.size());
        self->pos = self->body.size();
        return (int)self->body.size();
    };
    ASSERT_EQ(s.p.send_response(200, 1, -1, "OK"), 1);
    EXPECT_EQ(s.p.send_response(200, 1, 0, "OK"), 0);
    EXPECT_NE(log.text().find("attempt to 'send_response' without completing previous message."),
        std::string::npos);
    s.piece = 100;
    std::string out = s.drain();
    EXPECT_NE(out.find("3\r\nabc\r\n0\r\n\r\n"), std::string::npos) << out;
    EXPECT_EQ(s.p.tx_remaining, 0);

    Sender plain;
    plain.p.version = 11;
    plain.body = "abc";
    ASSERT_EQ(plain.p.send_response(200, 1, -1, "OK"), 1);
    EXPECT_EQ(plain.p.tx_remaining, -1);
    EXPECT_EQ(plain.p.send_response_501(), 1);
}

TEST(HttpSend, Responses)
{
    struct Case {
        const char* name;
        int version;
        int allow_chunked;
        int length;
        const char* request_method;
        std::string body;
        std::string expect;
        int close_after;
        int asked;
    } cases[] = {
        {"plain", 11, 0, 3, "GET", "abc",
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nabc", 0,
            1},
        {"to 1.0", 10, 1, 3, "GET", "abc",
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: "
            "close\r\n\r\nabc",
            1, 1},
        {"unknown length", 11, 0, -1, "GET", "abcd",
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nabcd", 1,
            2},
        {"chunked", 11, 1, -1, "GET", "abcd",
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: "
            "chunked\r\nConnection: "
            "close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
            1, 2},
        {"head", 11, 0, 10, "HEAD", "0123456789",
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        s.p.version = c.version;
        s.p.allow_chunked = c.allow_chunked;
        strcpy(s.p.request_method, c.request_method);
        s.body = c.body;
        EXPECT_EQ(s.p.send_response(200, VORN_HTTP_CONTENT_TEXT_PLAIN, c.length, "OK"), 1);
        EXPECT_EQ(s.drain(), c.expect);
        EXPECT_EQ(s.closed, c.close_after);
        EXPECT_GE(s.asked, c.asked);
        if (c.asked == 0) {
            EXPECT_EQ(s.asked, 0);
        }
    }
}

TEST(HttpSend, FixedResponses)
{
    struct Case {
        const char* name;
        int (*send)(vorn_http_data_processor_oline*);
        std::string expect;
    } cases[] = {
        {"400", [](vorn_http_data_processor_oline* p) { return p->send_response_400(nullptr); },
            "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"400 empty", [](vorn_http_data_processor_oline* p) { return p->send_response_400(""); },
            "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"413", [](vorn_http_data_processor_oline* p) { return p->send_response_413(nullptr); },
            "HTTP/1.1 413 Content Body Too Large\r\nContent-Length: 0\r\n\r\n"},
        {"415", [](vorn_http_data_processor_oline* p) { return p->send_response_415("Nope"); },
            "HTTP/1.1 415 Nope\r\nContent-Length: 0\r\n\r\n"},
        {"501", [](vorn_http_data_processor_oline* p) { return p->send_response_501(); },
            "HTTP/1.1 501 Unimplemented\r\nContent-Length: 0\r\n\r\n"},
        {"100", [](vorn_http_data_processor_oline* p) { return p->send_response_100(); },
            "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n"},
        {"301", [](vorn_http_data_processor_oline* p) { return p->send_response_301("/new"); },
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        s.p.version = 11;
        s.p.add_cookie("a", "1", "", 5, 0); // fixed responses carry no cookies
        EXPECT_EQ(c.send(&s.p), 1);
        EXPECT_EQ(s.drain(), c.expect);
    }
}

// Text that would end a header line early is refused, never sent.
TEST(HttpSend, LineEndsInHeaderTextRefused)
{
    struct Case {
        const char* name;
        int (*send)(vorn_http_data_processor_oline*);
    } cases[] = {
        {"get host", [](vorn_http_data_processor_oline* p) { return p->start_http_GET("h\r\nX: 1", "/"); }},
        {"head path", [](vorn_http_data_processor_oline* p) { return p->start_http_HEAD("h", "/a\nX: 1"); }},
        {"post path",
            [](vorn_http_data_processor_oline* p) { return p->start_http_POST("h", "/a\rb", 1, 0); }},
        {"reason",
            [](vorn_http_data_processor_oline* p) { return p->send_response(200, 1, 0, "OK\r\nX: 1"); }},
        {"location",
            [](vorn_http_data_processor_oline* p) { return p->send_response_301("/a\r\nSet-Cookie: x"); }},
        {"400 reason", [](vorn_http_data_processor_oline* p) { return p->send_response_400("x\ny"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_test::LogCapture log;
        Sender s;
        EXPECT_EQ(c.send(&s.p), 0);
        EXPECT_EQ(s.drain(), "");
        EXPECT_NE(log.text().find("refused a header text that holds a CR or LF"), std::string::npos);
    }
    // A GET path is percent-encoded, so its line ends cannot escape.
    Sender s;
    EXPECT_EQ(s.p.start_http_GET("h", "/a\r\nb"), 1);
    EXPECT_EQ(s.drain().rfind("GET /a%0d%0ab HTTP/1.1\r\n", 0), 0u);
}

TEST(HttpSend, HeadTooLongIsNeverCut)
{
    qm_test::LogCapture log;
    Sender s;
    std::string host(5990, 'h');
    EXPECT_EQ(s.p.start_http_GET(host.c_str(), "/"), 0);
    EXPECT_EQ(s.drain(), "");
    EXPECT_EQ(s.p.client_mode, 0);
    EXPECT_EQ(s.p.close_after_exchange, 0);
    EXPECT_NE(log.text().find("message head too long"), std::string::npos);
}

TEST(HttpSend, Authorization)
{
    struct Case {
        const char* user;
        const char* password;
        const char* line;
    } cases[] = {
        {"a", "", "Authorization: Basic YTo=\r\n"},
        {"Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Sender s;
        s.p.set_basic_auth(c.user, c.password);
        s.p.send_expect_100 = 1;
        s.p.start_http_GET("h", "/");
        std::string out = s.drain();
        if (c.line) {
            EXPECT_NE(out.find(std::string("Content-Length: 0\r\n") + c.line
                          + "Accept-Encoding: identity\r\nExpect: 100-continue\r\n\r\n"),
                std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out.find("Authorization"), std::string::npos);
        }
    }
}

TEST(HttpSend, DrainEdges)
{
    Sender s;
    char buf[8];
    EXPECT_EQ(s.p.get_tx_data(buf, 0), -1);
    EXPECT_EQ(s.p.get_tx_data(buf, sizeof buf), 0);
    s.p.close_after_response = 1;
    EXPECT_EQ(s.p.get_tx_data(buf, sizeof buf), 0);
    EXPECT_EQ(s.closed, 1);
    EXPECT_EQ(s.p.get_tx_data(buf, sizeof buf), 0);
    EXPECT_EQ(s.closed, 1);
    s.p.finish_when_drained = 1;
    EXPECT_EQ(s.p.get_tx_data(buf, sizeof buf), 0);
    EXPECT_EQ(s.p.dead, 1);
    EXPECT_EQ(s.p.get_tx_data(buf, sizeof buf), -1);
}

// A body whose callback has nothing for now is unfinished: the close step
// waits for its end, so the peer never takes a cut body for a whole one.
TEST(HttpSend, CloseWaitsForBodyThatHasNothingYet)
{
    struct Case {
        const char* name;
        int allow_chunked;
        int length;
        const char* tail;
    } cases[] = {
        {"declared", 0, 3, "\r\n\r\nabc"},
        {"until close", 0, -1, "\r\n\r\nabc"},
        {"chunked", 1, -1, "\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        s.p.version = 11;
        s.p.want_close = 1;
        s.p.allow_chunked = c.allow_chunked;
        s.body = "abc";
        s.piece = 0;
        s.p.content_body_get_tx_data_callback = [](vorn_http_data_processor_oline*, void* u, char* buf, int) {
            Sender* self = (Sender*)u;
            self->asked++;
            if (self->piece == 0)
                return 0;
            if (self->pos >= self->body.size())
                return -1;
            memcpy(buf, self->body.data(), self->body.size());
            self->pos = self->body.size();
            return (int)self->body.size();
        };
        ASSERT_EQ(s.p.send_response(200, 1, c.length, "OK"), 1);
        std::string out = s.drain();
        EXPECT_EQ(s.drain(), "");
        EXPECT_EQ(s.closed, 0);
        EXPECT_EQ(s.p.close_after_response, 1);
        s.piece = 100;
        out += s.drain();
        EXPECT_EQ(out.substr(out.size() - strlen(c.tail)), c.tail) << out;
        EXPECT_EQ(s.closed, 1);
    }
}

TEST(HttpSend, LargeBodyGoesThroughTheQueue)
{
    Sender s;
    for (int i = 0; i < 100000; i++)
        s.body += (char)('a' + i % 26);
    s.piece = 5000;
    EXPECT_EQ(s.p.send_response(200, 14, (int)s.body.size(), "OK"), 1);
    std::string out = s.drain();
    EXPECT_EQ(out.substr(out.size() - s.body.size()), s.body);
}

} // namespace
