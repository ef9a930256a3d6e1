#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_http_processor.h"

namespace {

// A processor with callbacks that write what happens into `events`:
// "R<status>" head received, body bytes as "D<bytes>", "C" complete and "X"
// close step.
struct Peer {
    vorn_http_data_processor_oline p;
    std::string events;
    std::string body;
    // Holds no statuses and no body bytes, so it is the same however the input is cut. A whole
    // "hello" is one D event and a split one is five, which makes `events` useless for that
    // comparison.
    std::string calls; // events without the body pieces
    int received = 0;
    int completed = 0;
    int closed = 0;
    // Set to 1, it makes the message_received callback return 0, the way an owner turns a message
    // down.
    int refuse_received = 0;

    // The record keeps a pointer to this Peer as user_data, so a Peer must not be copied or moved
    // after construction. Without client_mode the record acts as a server.
    explicit Peer(bool client)
    {
        p.user_data = this;
        p.message_received_callback = [](vorn_http_data_processor_oline* r, void* u) {
            Peer* self = (Peer*)u;
            self->received++;
            self->events += "R" + std::to_string(r->status);
            self->calls += "R";
            return self->refuse_received ? 0 : 1;
        };
        p.message_complete_callback = [](vorn_http_data_processor_oline*, void* u) {
            Peer* self = (Peer*)u;
            self->completed++;
            self->events += "C";
            self->calls += "C";
            return 1;
        };
        p.content_data_received_callback
            = [](vorn_http_data_processor_oline*, void* u, const void* d, int n) {
                  Peer* self = (Peer*)u;
                  // The processor must not report an empty piece; a message without a body shows
                  // up as R and C with nothing between.
                  EXPECT_GT(n, 0);
                  self->body.append((const char*)d, n);
                  self->events += "D" + std::string((const char*)d, n);
                  return 1;
              };
        p.connection_close_callback = [](vorn_http_data_processor_oline*, void* u) {
            Peer* self = (Peer*)u;
            self->closed++;
            self->events += "X";
            self->calls += "X";
        };
        if (client)
            p.client_mode = 1;
    }

    // Passes the text as one block. The length comes from the string object, so NUL bytes inside
    // reach the parser. An empty string would give -1, because a length of 0 is refused.
    int feed(const std::string& s)
    {
        return p.process_received_data((const unsigned char*)s.data(), (int)s.size());
    }
    // Feed one byte at a time; the last result, or the first failure.
    int feed_bytes(const std::string& s)
    {
        // An empty input runs no turn of the loop and returns this 1. Otherwise the first result
        // other than 1 ends the loop, so the bytes after a failure are not fed.
        int r = 1;
        for (char c : s) {
            r = p.process_received_data((const unsigned char*)&c, 1);
            if (r != 1)
                return r;
        }
        return r;
    }
    std::string drain()
    {
        std::string out;
        char buf[512];
        int n;
        // Takes the queued output in pieces of up to 512 bytes until nothing is left. After a
        // refused request head this has a side effect: once the last byte is out, the close step
        // runs and the record is dead.
        while ((n = p.get_tx_data(buf, sizeof buf)) > 0)
            out.append(buf, n);
        return out;
    }
};

// The same response delivered in different cuts gives the same calls.
TEST(HttpReceive, ResponsesFramedAlike)
{
    // Reading the events: "R200DhelDloC" is a head with status 200, two body pieces and the end of
    // the message, one D per chunk as the block arrives whole. A 204 has no body even with a
    // length of 7, an interim 100 counts as a message of its own, and "until close" has no C
    // because nothing in the stream ends that body.
    struct Case {
        const char* name;
        std::string input;
        std::string events;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "R200DhelloC"},
        {"length no blank", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", "R200DhelloC"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "R200DhelloC"},
        {"chunked two",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
            "R200DhelDloC"},
        {"chunked final", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            "R200DhiC"},
        {"chunked beats length",
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: "
            "chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            "R200DhiC"},
        {"trailers dropped",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-Other: "
            "2\r\n\r\n",
            "R200DhiC"},
        {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;a=b\r\nhi\r\n0\r\n\r\n",
            "R200DhiC"},
        {"escaped quote in a parameter",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip;x=\"a\\\"b\", chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            "R200DhiC"},
        {"empty coding list changes nothing",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: , "
            ",\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            "R200DhiC"},
        {"chunked with parameter",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;x=1\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "R200DhiC"},
        {"final coding with parameters",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip;level=1, chunked ; "
            "q=\"a,b\"\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            "R200DhiC"},
        {"no body 204", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", "R204C"},
        {"no body 304", "HTTP/1.1 304 Not Modified\r\n\r\n", "R304C"},
        {"interim", "HTTP/1.1 100 continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
            "R100CR200DzC"},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "R200C"},
        {"two in a row",
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nbc",
            "R200DaCR201DbcC"},
        {"lone LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "R200DhiC"},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nabc", "R200Dabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer whole(true);
        EXPECT_EQ(whole.feed(c.input), 1);
        EXPECT_EQ(whole.events, c.events);
        Peer bytes(true);
        EXPECT_EQ(bytes.feed_bytes(c.input), 1);
        // Byte by byte, body pieces arrive one at a time.
        EXPECT_EQ(bytes.calls, whole.calls);
        // The pieces differ between the two runs, but joined together they must give the same
        // bytes.
        EXPECT_EQ(bytes.body, whole.body);
        EXPECT_EQ(bytes.completed, whole.completed);
        EXPECT_EQ(bytes.received, whole.received);
        EXPECT_FALSE(bytes.p.dead);
    }
}

// The empty line that ends a head ends at its LF: a message without a body
// whose lines end in lone LFs is complete with its last byte, in both roles,
// instead of waiting for a byte the peer may never send.
TEST(HttpReceive, LoneLineEndCompletesTheHeadAtOnce)
{
    struct Case {
        bool client;
        const char* input;
        const char* events;
    } cases[] = {
        {true, "HTTP/1.1 200 OK\nContent-Length: 0\n\n", "R200C"},
        {false, "GET /a HTTP/1.1\nHost: x\n\n", "R0C"},
        {false, "POST /a HTTP/1.1\nTransfer-Encoding: chunked\n\n2\nhi\n0\n\n", "R0DhiC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Peer whole(c.client);
        EXPECT_EQ(whole.feed(c.input), 1);
        EXPECT_EQ(whole.events, c.events);
        // The head must be closed already, with no byte left to wait for.
        EXPECT_EQ(whole.p.head_open, 0);
        Peer bytes(c.client);
        EXPECT_EQ(bytes.feed_bytes(c.input), 1);
        EXPECT_EQ(bytes.calls, whole.calls);
        EXPECT_EQ(bytes.body, whole.body);
    }
}

TEST(HttpReceive, ChunkSizeLines)
{
    // The accepted spellings all mean ten, the length of the data below. "0x" is refused as it has
    // no digit after the prefix. The two large values do not fit in 32 bits: "100000000" is 2 to
    // the 32nd, which cut to 32 bits would be 0 and look like the last chunk.
    struct Case {
        const char* size;
        bool ok;
    } cases[] = {
        {"a", true},
        {"A", true},
        {"0x0a", true},
        {"a;ext=1", true},
        {"a ;ext", true},
        {" a", true},
        {"0000a", true},
        {"", false},
        {"zz", false},
        {"-a", false},
        {"+a", false},
        {"a zz", false},
        {"0x", false},
        {"7fffffffff", false},
        {"100000000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Peer peer(true);
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string in = head + c.size + "\r\n0123456789\r\n0\r\n\r\n";
        int r = peer.feed(in);
        if (c.ok) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(peer.body, "0123456789");
            EXPECT_EQ(peer.completed, 1);
        } else {
            // The head was valid and has been reported by now, so the failure shows as a dead
            // connection without a completed message.
            EXPECT_EQ(r, -1);
            EXPECT_EQ(peer.completed, 0);
            EXPECT_EQ(peer.p.dead, 1);
        }
    }
}

TEST(HttpReceive, ChunkSizeSplitBetweenCrAndLf)
{
    Peer c(true);
    // The block ends between the CR and the LF of the size line. The line so far has to be kept
    // until the next block, and the LF that opens that block must finish this line and not count
    // as an empty one.
    EXPECT_EQ(c.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r"), 1);
    EXPECT_EQ(c.feed("\nhello\r\n0\r\n\r\n"), 1);
    EXPECT_EQ(c.events, "R200DhelloC");
}

TEST(HttpReceive, NonEmptyLineAfterChunkDataFails)
{
    Peer c(true);
    // After the two bytes of the chunk only an empty line may follow. The X means size and data do
    // not match, so the place where the next chunk starts can no longer be trusted.
    EXPECT_EQ(c.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiX\r\n0\r\n\r\n"), -1);
    EXPECT_EQ(c.p.dead, 1);
    // A dead record takes nothing more and keeps returning -1.
    EXPECT_EQ(c.feed("more"), -1);
}

TEST(HttpReceive, OverlongChunkSizeLineIsNotCut)
{
    // 5999 zeros survive a cut line; the size must not read as the last chunk.
    Peer c(true);
    // The size line is 6001 digits long with the 5 at its end. Cut to 5999 bytes it would read as
    // 0, ending the body at once and leaving "hello" to be read as the next message.
    std::string in
        = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(6000, '0') + "5\r\nhello";
    EXPECT_EQ(c.feed(in), -1);
    EXPECT_EQ(c.completed, 0);
}

// A client keeps the first 5999 bytes of a long header line, but a length
// or coding line that lost its end would frame the body wrongly.
TEST(HttpReceive, OverlongFramingLineKillsClient)
{
    struct Case {
        const char* name;
        std::string lines;
        int result;
    } cases[] = {
        {"length", "Content-Length: " + std::string(6000, '0') + "5\r\n", -1},
        {"coding", "Transfer-Encoding: " + std::string(6000, ' ') + "chunked\r\n", -1},
        {"other header", "Content-Length: 5\r\nX-Long: " + std::string(6000, 'x') + "\r\n", 1},
        // 5999 bytes are kept whole.
        {"length of 5999 bytes", "Content-Length: " + std::string(5982, '0') + "5\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_test::LogCapture log;
        Peer peer(true);
        EXPECT_EQ(peer.feed("HTTP/1.1 200 OK\r\n" + c.lines + "\r\nhello"), c.result);
        EXPECT_EQ(peer.completed, c.result > 0 ? 1 : 0);
        EXPECT_EQ(peer.body, c.result > 0 ? "hello" : "");
    }
}

// A long line fed in small blocks keeps its first 5999 bytes and never more.
TEST(HttpReceive, LongLineInSmallBlocksStaysInItsBuffer)
{
    for (bool client : {true, false}) {
        SCOPED_TRACE(client ? "client" : "server");
        Peer peer(client);
        ASSERT_EQ(peer.feed(client ? "HTTP/1.1 200 OK\r\n" : "GET / HTTP/1.1\r\n"), 1);
        std::string line = "X-Long: " + std::string(40000, 'x');
        for (size_t at = 0; at < line.size(); at += 13) {
            ASSERT_EQ(peer.feed(line.substr(at, 13)), 1) << at;
            ASSERT_LE(peer.p.line.length, 5999) << at;
            ASSERT_EQ(peer.p.line_complete, 0);
        }
        EXPECT_EQ(peer.p.line.text[5999], 0);
        EXPECT_EQ(std::string(peer.p.line.text), line.substr(0, 5999));
        EXPECT_EQ(peer.p.line_overflow, 1);
        // A client ignores the cut line; a server refuses it.
        EXPECT_EQ(peer.feed("\r\nContent-Length: 0\r\n\r\n"), client ? 1 : 0);
        EXPECT_EQ(peer.completed, client ? 1 : 0);
    }
}

// The size and end lines of a chunked body are no head: many small chunks
// never reach the head limit.
TEST(HttpReceive, ManySmallChunksAreNoHead)
{
    std::string in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20000; i++)
        in += "1\r\nx\r\n";
    in += "0\r\n\r\n";
    ASSERT_GT(in.size(), (size_t)VORN_HTTP_MAX_HEAD_BYTES);
    Peer c(true);
    EXPECT_EQ(c.feed(in), 1);
    EXPECT_EQ(c.body, std::string(20000, 'x'));
    EXPECT_EQ(c.completed, 1);
}

TEST(HttpReceive, CloseAfterExchangeRunsOnceAfterComplete)
{
    Peer c(true);
    c.p.close_after_exchange = 1;
    // An interim response does not end the exchange. The flag has to wait for the final response,
    // or the connection would close before the answer arrived.
    EXPECT_EQ(c.feed("HTTP/1.1 100 continue\r\n\r\n"), 1);
    EXPECT_EQ(c.closed, 0);
    EXPECT_EQ(c.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), 1);
    EXPECT_EQ(c.events, "R100CR200DhelloCX");
    // The close step clears the flag, so a later message on this record does not trigger it again.
    EXPECT_EQ(c.p.close_after_exchange, 0);
}

TEST(HttpReceive, ResponseConnectionCloseSetsCloseAfterExchange)
{
    Peer c(true);
    qm_test::LogCapture log;
    // The header is a list: "close" counts at any place in it, here behind "keep-alive". The close
    // step follows the completed message, so the body is still delivered.
    c.feed("HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(c.events, "R200DxCX");
    EXPECT_EQ(log.text(), "");
    Peer d(true);
    d.feed("HTTP/1.1 200 OK\r\nConnection: upgrade\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(d.events, "R200C");
    // The log is still empty when the second peer starts, so this message comes from "upgrade",
    // which is reported but does not close the connection.
    EXPECT_NE(log.text().find("got questionable Connection: line: Connection: upgrade"), std::string::npos);
}

TEST(HttpReceive, UntilCloseBodyCompletedByFinishMessage)
{
    Peer c(true);
    // Neither a length nor a coding is given, so the body runs to the end of the connection, and
    // only the owner can report that end, by calling finish_message.
    c.feed("HTTP/1.1 200 OK\r\n\r\nab");
    c.feed("cd");
    EXPECT_EQ(c.body, "abcd");
    EXPECT_EQ(c.completed, 0);
    c.p.finish_message();
    EXPECT_EQ(c.completed, 1);
    // A second call finds no open body and must not report the message again.
    c.p.finish_message();
    EXPECT_EQ(c.completed, 1);

    Peer none(true);
    // With no body byte after the head, finish_message reports no completion.
    none.feed("HTTP/1.1 200 OK\r\n\r\n");
    none.p.finish_message();
    EXPECT_EQ(none.completed, 0);

    // A body cut short of its declared length is no complete message.
    Peer cut(true);
    // Three of ten bytes have arrived. Completing here would pass a truncated body off as a whole
    // one.
    cut.feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    cut.p.finish_message();
    EXPECT_EQ(cut.completed, 0);
    Peer cut_chunked(true);
    cut_chunked.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
    cut_chunked.p.finish_message();
    EXPECT_EQ(cut_chunked.completed, 0);
}

TEST(HttpReceive, HeadResponseHasNoBody)
{
    Peer c(true);
    // Normally this field tells which request the response answers. Without it the client would
    // wait for the 100 bytes that Content-Length announces.
    strcpy(c.p.sent_method, "HEAD");
    EXPECT_EQ(c.feed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), 1);
    EXPECT_EQ(c.events, "R200C");
}

// Client-side first lines and heads that kill the connection, and header
// lines that are only ignored.
TEST(HttpReceive, ClientVerdicts)
{
    struct Case {
        const char* name;
        std::string input;
        int result;
        const char* events;
    } cases[] = {
        {"no reason", "HTTP/1.1 301\r\nContent-Length: 0\r\n\r\n", 1, "R301C"},
        {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", 1, "R200C"},
        {"zero status", "HTTP/1.1 0 OK\r\n\r\n", -1, ""},
        {"four digits", "HTTP/1.1 2000 OK\r\n\r\n", -1, ""},
        {"letter among digits", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
        {"letter first", "HTTP/1.1 x00 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
        {"status below 100", "HTTP/1.1 001 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
        {"status 099", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
        {"two digits", "HTTP/1.1 20 OK\r\n\r\n", -1, ""},
        {"trailing text", "HTTP/1.1 200x OK\r\n\r\n", -1, ""},
        {"request line", "GET / HTTP/1.1\r\n\r\n", -1, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -1, ""},
        {"text length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", -1, ""},
        {"length with text", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", -1, ""},
        {"length sign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", -1, ""},
        {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", -1, ""},
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", -1, ""},
        {"zero then five", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello", -1, ""},
        {"same lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nz", 1, "R200DzC"},
        {"length trailing blank", "HTTP/1.1 200 OK\r\nContent-Length: 1 \r\n\r\nz", 1, "R200DzC"},
        {"bad type ignored", "HTTP/1.1 200 OK\r\nContent-Type:\r\nContent-Length: 0\r\n\r\n", 1, "R200C"},
        {"fold ignored", "HTTP/1.1 200 OK\r\n folded\r\nContent-Length: 0\r\n\r\n", 1, "R200C"},
        {"blank before colon ignored", "HTTP/1.1 200 OK\r\nContent-Length : 9\r\nContent-Length: 0\r\n\r\n",
            1, "R200C"},
        {"name without colon ignored", "HTTP/1.1 200 OK\r\nContent-Length 9\r\nContent-Length: 0\r\n\r\n", 1,
            "R200C"},
        {"one-byte header line", "HTTP/1.1 200 OK\r\nA\r\nContent-Length: 1\r\n\r\nz", 1, "R200DzC"},
        // Same length and first letter as a known name, but another name.
        {"length look-alike", "HTTP/1.1 200 OK\r\nContent-Lengtx: 9\r\nContent-Length: 1\r\n\r\nz", 1,
            "R200DzC"},
        {"connection look-alike", "HTTP/1.1 200 OK\r\nConnexion_: close\r\nContent-Length: 0\r\n\r\n", 1,
            "R200C"},
        {"gzip frames to close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nab", 1, "R200Dab"},
        // 255 bytes of codings fill the field; one more cannot be kept.
        {"codings that just fit",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + std::string(247, 'x')
                + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            1, "R200DhiC"},
        {"codings one byte too long",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + std::string(248, 'x')
                + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            -1, ""},
        {"codings too long to keep",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + std::string(250, 'x')
                + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            -1, ""},
        {"gzip beats length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nab", 1,
            "R200Dab"},
        {"gzip beats zero length",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\nab", 1, "R200Dab"},
        {"control byte in length", "HTTP/1.1 200 OK\r\nContent-Length: 5\x01\r\n\r\nhelloEXTRA", -1, ""},
        {"nul in coding",
            std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\0\r\nContent-Length: 2\r\n\r\nhi", 69),
            -1, ""},
        {"control byte in coding name",
            "HTTP/1.1 200 OK\r\ntransfer-encoding: \x7f"
            "chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            -1, ""},
        {"comma in a quoted parameter",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip;x=\"a, chunked;y=1\"\r\n\r\nab", 1, "R200Dab"},
        {"control byte in a header as long as a length line",
            "HTTP/1.1 200 OK\r\nX-Content-Note: a\x01\r\nContent-Length: 1\r\n\r\nz", 1, "R200DzC"},
        {"coding parameter after chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;x=1, gzip\r\n\r\nab", 1, "R200Dab"},
        {"identity keeps length",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nab", 1, "R200DaC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_test::LogCapture log;
        Peer peer(true);
        EXPECT_EQ(peer.feed(c.input), c.result);
        EXPECT_EQ(peer.events, c.events);
        if (c.result < 0) {
            EXPECT_EQ(peer.p.dead, 1);
        }
    }
}

TEST(HttpReceive, HeadFieldsOfResponse)
{
    Peer c(true);
    // The input stops after the head, so the fields are read while the three body bytes are still
    // due.
    c.feed(
        "HTTP/1.0 404 Not Found here\r\nContent-Type: Text/HTML; charset=utf-8\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(c.p.status, 404);
    EXPECT_STREQ(c.p.reason, "Not Found here");
    EXPECT_EQ(c.p.version, 10);
    EXPECT_STREQ(c.p.version_word, "HTTP/1.0");
    EXPECT_EQ(c.p.content_type, VORN_HTTP_CONTENT_TEXT_HTML);
    // The text keeps its case and parameters, while content_type above holds just the code of the
    // bare type.
    EXPECT_STREQ(c.p.content_type_text, "Text/HTML; charset=utf-8");
    EXPECT_EQ(c.p.content_length, 3);
    EXPECT_STREQ(c.p.first_line.text, "HTTP/1.0 404 Not Found here");
}

TEST(HttpReceive, RequestLineFields)
{
    struct Case {
        const char* line;
        const char* method;
        const char* host;
        const char* path;
        const char* query;
        int version;
    } cases[] = {
        {"GET /index.html?a=1 HTTP/1.0", "GET", "", "index.html", "a=1", 10},
        {"GET http://h/a/b HTTP/1.1", "GET", "h", "a/b", "", 11},
        {"GET http://h HTTP/1.1", "GET", "h", "", "", 11},
        {"GET //x//y? HTTP/1.1", "GET", "", "x//y", "", 11},
        {"POST / HTTP/1.1", "POST", "", "", "", 11},
        {"GET /a?b?c HTTP/0.9", "GET", "", "a", "b?c", 0},
        // A colon without "//" after it makes no absolute target.
        {"GET /a:/bc/d HTTP/1.1", "GET", "", "a:/bc/d", "", 11},
        {"GET /x:y/z HTTP/1.1", "GET", "", "x:y/z", "", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        vorn_http_data_processor_oline p;
        EXPECT_EQ(p.header_line_parse(c.line), 0);
        EXPECT_STREQ(p.request_method, c.method);
        EXPECT_STREQ(p.host, c.host);
        EXPECT_STREQ(p.path, c.path);
        EXPECT_STREQ(p.query, c.query);
        EXPECT_EQ(p.version, c.version);
        EXPECT_EQ(p.status, 0);
    }
}

// Server side: what a request head gets. A refused head is answered with a
// 400 and "Connection: close", the connection drains and dies.
TEST(HttpReceive, ServerVerdicts)
{
    struct Case {
        const char* name;
        std::string input;
        bool bad;
    } cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
        {"absolute same host", "GET http://h/a?b=c HTTP/1.1\r\nHost: h\r\n\r\n", false},
        {"absolute other host", "GET http://h/a?b=c HTTP/1.1\r\nHost: other\r\n\r\n", true},
        {"two words", "GET /\r\n\r\n", true},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", true},
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
            true},
        {"gzip only", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", true},
        {"coding in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"fold", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", true},
        {"no colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", true},
        // The name is looked for within the line alone, not in what a longer
        // line before it left in the buffer.
        {"no colon after a longer line", "GET / HTTP/1.1\r\nX-A: 1\r\nXY\r\n\r\n", true},
        {"empty name", "GET / HTTP/1.1\r\n:a: 1\r\n\r\n", true},
        {"blank in name", "GET / HTTP/1.1\r\nX A: 1\r\n\r\n", true},
        {"nul byte", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), true},
        {"control byte",
            "GET / HTTP/1.1\r\nX-A: a\x01"
            "b\r\n\r\n",
            true},
        {"tab is fine", "GET / HTTP/1.1\r\nX-A:\ta\tb\r\n\r\n", false},
        {"lone LF is fine", "GET / HTTP/1.1\nHost: h\n\nX", false},
        {"chunked with parameter",
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked;x=1\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false},
        {"bare CR ends first line", "GET / HTTP/1.1\rHost: h\r\n\r\n", true},
        {"bare CR ends header", "GET / HTTP/1.1\r\nX-A: 1\rContent-Length: 0\r\n\r\n", true},
        {"bare CR ends head", "GET / HTTP/1.1\r\nHost: h\r\n\rX", true},
        {"LF CR ends header", "GET / HTTP/1.1\r\nX-A: 1\n\rContent-Length: 0\r\n\r\n", true},
        {"long target", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", true},
        {"long query", "GET /?" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", true},
        {"long line", "GET / HTTP/1.1\r\nX-A: " + std::string(7000, 'a') + "\r\n\r\n", true},
        {"huge head",
            "GET / HTTP/1.1\r\n" +
                [] {
                    std::string s;
                    for (int i = 0; i < 200; i++)
                        s += "X-Filler-" + std::to_string(i) + ": " + std::string(400, 'f') + "\r\n";
                    return s;
                }()
                + "\r\n",
            true},
        {"bad expect", "GET / HTTP/1.1\r\nExpect: something\r\n\r\n", true},
        {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", true},
        // The host field keeps 255 bytes; a longer host is refused, not cut.
        {"host of 255",
            "GET http://" + std::string(255, 'h') + "/a HTTP/1.1\r\nHost: " + std::string(255, 'h')
                + "\r\n\r\n",
            false},
        {"absolute host of 256", "GET http://" + std::string(256, 'h') + "/a HTTP/1.1\r\n\r\n", true},
        {"Host of 256", "GET / HTTP/1.1\r\nHost: " + std::string(256, 'h') + "\r\n\r\n", true},
        {"line of 5999 bytes", "GET / HTTP/1.1\r\nX-A: " + std::string(5994, 'a') + "\r\n\r\n", false},
        {"line of 6000 bytes", "GET / HTTP/1.1\r\nX-A: " + std::string(5995, 'a') + "\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_test::LogCapture log;
        Peer s(false);
        int r = s.feed(c.input);
        if (!c.bad) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(s.received, 1);
            EXPECT_EQ(s.completed, 1);
            continue;
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(s.received, 0);
        EXPECT_EQ(s.feed("more bytes"), 1);
        std::string out = s.drain();
        EXPECT_EQ(out, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(s.closed, 1);
        EXPECT_EQ(s.p.dead, 1);
        EXPECT_EQ(s.feed("x"), -1);
    }
}

TEST(HttpReceive, ServerGivenResponseDiesAtEndOfHead)
{
    Peer s(false);
    // The status line alone does not fail; the verdict waits for the empty line that ends the
    // head.
    EXPECT_EQ(s.feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"), 1);
    EXPECT_EQ(s.feed("\r\n"), -1);
    EXPECT_EQ(s.p.dead, 1);
    EXPECT_EQ(s.received, 0);
    // No 400 is queued, since the other side sent a response and is not waiting for an answer.
    EXPECT_EQ(s.drain(), "");
}

TEST(HttpReceive, ServerSends100BeforeReceived)
{
    // A POST or PUT gets the interim answer even without an Expect header, a GET just when it asks
    // for it. HTTP/1.0 has no interim responses, so neither a 1.0 request nor a record forced to
    // 1.0 may produce one.
    struct Case {
        const char* name;
        const char* input;
        bool force_1_0;
        bool expect_100;
    } cases[] = {
        {"post 1.1", "POST /u HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", false, true},
        {"put 1.1", "PUT /u HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", false, true},
        {"expect get", "GET /u HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false, true},
        {"post 1.0", "POST /u HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", false, false},
        {"forced 1.0", "POST /u HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", true, false},
        {"get 1.1", "GET /u HTTP/1.1\r\n\r\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer s(false);
        s.p.force_http_1_0 = c.force_1_0;
        std::string seen_at_received;
        // Replaces the Peer's callback to empty the queue at the very moment the request is
        // reported. What is found there was queued earlier, which is the order under test: a
        // client holding back its body needs the 100 before the body can arrive.
        s.p.message_received_callback = [](vorn_http_data_processor_oline* r, void* u) {
            Peer* self = (Peer*)u;
            self->received++;
            self->events = self->drain();
            (void)r;
            return 1;
        };
        EXPECT_EQ(s.feed(c.input), 1);
        EXPECT_EQ(s.received, 1);
        if (c.expect_100) {
            // A search backwards from position 0 can match only at the start, so the interim
            // response has to be the first output. Body and completion events may follow it in the
            // same string.
            EXPECT_EQ(s.events.rfind("HTTP/1.1 100 continue\r\n", 0), 0u) << s.events;
        } else {
            EXPECT_EQ(s.events.find("100 continue"), std::string::npos) << s.events;
        }
    }
}

TEST(HttpReceive, ServerChunkedRequestBodyAndTrailer)
{
    Peer s(false);
    // Both requests arrive in one block. The trailer line has to be consumed with the first one,
    // or "X-T: 1" would be taken for the first line of the second.
    EXPECT_EQ(s.feed("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"
                     "GET /next HTTP/1.1\r\n\r\n"),
        1);
    EXPECT_EQ(s.body, "abc");
    EXPECT_EQ(s.received, 2);
    EXPECT_EQ(s.completed, 2);
    // The record describes the latest head, so the fields of the first request are gone by now.
    EXPECT_STREQ(s.p.path, "next");
}

// Chunk lines of a request end in CR LF or a lone LF; a bare CR is a
// malformed body.
TEST(HttpReceive, ServerChunkLinesEndProperly)
{
    const std::string head = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The head has been accepted in these rows, so a malformed body gives -1 at once and not the 0
    // of a refused head. The X in "lone LF" shows that the message is complete before the next
    // byte is looked at.
    struct Case {
        const char* name;
        std::string body;
        int result;
    } cases[] = {
        {"crlf", "3\r\nabc\r\n0\r\n\r\n", 1},
        {"lone LF", "3\nabc\n0\nX-T: 1\n\nX", 1},
        {"bare CR after size", "3\rabc\r\n0\r\n\r\n", -1},
        {"bare CR after data", "3\r\nabc\r0\r\n\r\n", -1},
        {"bare CR in trailer", "3\r\nabc\r\n0\r\nX-T: 1\rY: 2\r\n\r\n", -1},
        {"bare CR ends trailer", "3\r\nabc\r\n0\r\n\rX", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer s(false);
        EXPECT_EQ(s.feed(head + c.body), c.result);
        EXPECT_EQ(s.completed, c.result > 0 ? 1 : 0);
    }
}

// A request head that arrives in pieces after "Connection: close", with
// the output drained between them as an event loop does: the close waits
// for the whole request and its response.
TEST(HttpReceive, ServerCloseWaitsForTheRestOfTheHead)
{
    Peer s(false);
    s.p.message_complete_callback = [](vorn_http_data_processor_oline* r, void* u) {
        ((Peer*)u)->events += "C";
        return r->send_response(200, VORN_HTTP_CONTENT_TEXT_PLAIN, 0, "OK");
    };
    EXPECT_EQ(s.feed("GET /a HTTP/1.1\r\nConnection: close\r\n"), 1);
    EXPECT_EQ(s.drain(), "");
    EXPECT_EQ(s.closed, 0);
    EXPECT_EQ(s.feed("Host: x\r\n\r\n"), 1);
    EXPECT_EQ(s.events, "R0C");
    EXPECT_STREQ(s.p.host, "x");
    std::string out = s.drain();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(s.closed, 1);
}

TEST(HttpReceive, RequestConnectionCloseWantsClose)
{
    Peer s(false);
    s.feed("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(s.p.want_close, 1);
    EXPECT_EQ(s.p.close_after_response, 1);
    // The close waits for the response. Closing on receipt would leave the request without an
    // answer.
    EXPECT_EQ(s.closed, 0);
}

TEST(HttpReceive, CallbackRefusalKillsConnection)
{
    Peer c(true);
    // A 0 from the owner ends the connection before the body byte is delivered, although the
    // message itself is well formed.
    c.refuse_received = 1;
    EXPECT_EQ(c.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"), -1);
    EXPECT_EQ(c.p.dead, 1);

    // No content callback: a body cannot be delivered.
    Peer d(true);
    d.p.content_data_received_callback = NULL;
    EXPECT_EQ(d.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"), -1);
    EXPECT_EQ(d.p.dead, 1);
}

TEST(HttpReceive, DeadInsideCallbackStopsAtOnce)
{
    Peer c(true);
    c.p.content_data_received_callback = [](vorn_http_data_processor_oline* r, void* u, const void*, int) {
        ((Peer*)u)->events += "D";
        // The callback returns 1 but marks the record dead. The processor has to look at the flag
        // again after the call: the four bytes are the whole body, yet no C may follow.
        r->dead = 1;
        return 1;
    };
    EXPECT_EQ(c.feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"), -1);
    EXPECT_EQ(c.events, "R200D");
}

TEST(HttpReceive, ReceivedCookiesBelongToOneMessage)
{
    Peer s(false);
    s.feed("GET / HTTP/1.1\r\nCookie: a=1; b=2\r\n\r\n");
    EXPECT_STREQ(s.p.get_received_cookie("a"), "1");
    // The second head replaces the list as a whole, so a cookie the client no longer sends is not
    // carried over.
    s.feed("GET / HTTP/1.1\r\nCookie: c=3\r\n\r\n");
    EXPECT_EQ(s.p.get_received_cookie("a"), nullptr);
    EXPECT_STREQ(s.p.get_received_cookie("c"), "3");

    Peer many(false);
    std::string cookies;
    for (int i = 0; i < 200; i++)
        cookies += "k" + std::to_string(i) + "=v; ";
    // The 200 cookies take 1490 bytes, well within one header line, so it is the limit on records
    // that cuts them off. The limit holds for the whole head: a second Cookie line cannot add to a
    // full list.
    many.feed("GET / HTTP/1.1\r\nCookie: " + cookies + "\r\nCookie: late=1\r\n\r\n");
    int n = 0;
    for (vorn_http_cookie* c = many.p.received_cookies; c; c = c->next)
        n++;
    EXPECT_EQ(n, VORN_HTTP_MAX_RECEIVED_COOKIES);
    EXPECT_EQ(many.p.get_received_cookie("late"), nullptr);
}

// The cookies of a request, and the pointers into them, stay until the next
// request's head is complete: a block that also brings the first lines of
// the next request leaves them alone.
TEST(HttpReceive, ReceivedCookiesLiveUntilNextHeadIsComplete)
{
    Peer s(false);
    const char* kept = nullptr;
    // From here user_data is no longer a Peer, so the Peer's callbacks that can run in this test
    // have to be replaced, or they would read the wrong type. The two replaced below are enough,
    // since these requests bring no body and no close.
    s.p.user_data = &kept;
    s.p.message_received_callback = [](vorn_http_data_processor_oline* r, void* u) {
        const char** k = (const char**)u;
        // Takes the pointer at the first message only, so that the call for the second one leaves
        // it alone.
        if (!*k)
            *k = r->get_received_cookie("a");
        return 1;
    };
    s.p.message_complete_callback = [](vorn_http_data_processor_oline*, void*) { return 1; };
    // The block holds one whole request and the second one up to its Cookie line, without the
    // empty line. The new cookie has been read by then but must not be visible yet.
    EXPECT_EQ(s.feed("GET /1 HTTP/1.1\r\nCookie: a=1; b=2\r\n\r\nGET /2 HTTP/1.1\r\nCookie: c=3\r\n"), 1);
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept, "1");
    EXPECT_STREQ(s.p.get_received_cookie("b"), "2");
    EXPECT_EQ(s.p.get_received_cookie("c"), nullptr);
    // The second head completes: its cookies replace the first one's.
    EXPECT_EQ(s.feed("\r\n"), 1);
    // The pointer in `kept` is not used past this point, as the records of the first request have
    // been replaced.
    EXPECT_EQ(s.p.get_received_cookie("a"), nullptr);
    EXPECT_STREQ(s.p.get_received_cookie("c"), "3");

    // A refused head brings no cookies.
    Peer bad(false);
    bad.feed("GET / HTTP/1.1\r\nCookie: a=1\r\n\r\n");
    EXPECT_EQ(bad.feed("GET / HTTP/1.1\r\nCookie: z=9\r\nbroken\r\n\r\n"), 0);
    // The Cookie line stands before the broken one and has already been read when the head is
    // refused. Cookies therefore may not enter the visible list line by line.
    EXPECT_EQ(bad.p.get_received_cookie("z"), nullptr);
    EXPECT_STREQ(bad.p.get_received_cookie("a"), "1");
}

TEST(HttpReceive, LengthNotPositiveIsRefused)
{
    vorn_http_data_processor_oline p;
    unsigned char b = 'x';
    EXPECT_EQ(p.process_received_data(&b, 0), -1);
    EXPECT_EQ(p.process_received_data(&b, -3), -1);
    EXPECT_EQ(p.process_received_data(nullptr, 1), -1);
    // One step of nothing is refused the same way.
    EXPECT_EQ(p.process_received_piece(&b, 0), -1);
    EXPECT_EQ(p.process_received_piece(&b, -3), -1);
    EXPECT_EQ(p.process_received_piece(nullptr, 1), -1);
    EXPECT_EQ(p.dead, 0);
    p.dead = 1;
    EXPECT_EQ(p.process_received_piece(&b, 1), -1);
}

TEST(HttpReceive, SplitLineEndings)
{
    // `taken` counts the line end: "ab\r\ncd" takes 4 bytes and "ab\n\rcd" 3, as the CR there
    // belongs to what follows. "ab\r" is taken but not complete, because the next byte may be the
    // LF of the same line end. Followed by another byte, a CR ends the line; this holds for the
    // server role, which a new record has.
    struct Case {
        std::string in;
        int taken;
        int complete;
        const char* line;
    } cases[] = {
        {"ab\r\ncd", 4, 1, "ab"},
        {"ab\n\rcd", 3, 1, "ab"},
        {"ab\ncd", 3, 1, "ab"},
        {"ab\rcd", 3, 1, "ab"},
        {"ab\n\ncd", 3, 1, "ab"},
        {"ab\r\rcd", 3, 1, "ab"},
        {"ab\n", 3, 1, "ab"},
        {"ab\r", 3, 0, "ab"},
        {"abc", 3, 0, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // A new record per row, since a line without an end stays in the record and the next call
        // would add to it.
        vorn_http_data_processor_oline p;
        EXPECT_EQ(p.split_line((const unsigned char*)c.in.data(), (int)c.in.size()), c.taken);
        EXPECT_EQ(p.line_complete, c.complete);
        EXPECT_STREQ(p.line.text, c.line);
    }
}

// A client never ends a line at a bare CR: the CR is a byte of the line, which
// it makes unreadable. A first line or a framing header holding one kills the
// record; another header line holding one is ignored whole, so nothing after
// the CR is read as a header of its own.
TEST(HttpReceive, ClientBareCrEndsNoLine)
{
    // In "in header hides the next" the swallowed length leaves the body running to the close, so
    // the text of a second response arrives as body bytes. In "before the empty line" the head is
    // still open when the input ends: nothing fails and nothing is reported. The rows about chunks
    // keep R200 in their events because the head was valid and the failure comes later.
    struct Case {
        const char* name;
        std::string input;
        int result;
        std::string events;
    } cases[] = {
        {"in status line", "HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n", -1, ""},
        {"in header hides the next",
            "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 0\r\n\r\nHTTP/1.1 204 No\r\n\r\n", 1,
            "R200DHTTP/1.1 204 No\r\n\r\n"},
        {"in length", "HTTP/1.1 200 OK\r\nContent-Length: 2\rX\r\n\r\nhi", -1, ""},
        {"before the empty line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\rhi", 1, ""},
        {"after a lone LF", "HTTP/1.1 200 OK\n\rContent-Length: 2\n\r\n\rhi", 1, "R200D\rhi"},
        {"after chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\rhi\r\n0\r\n\r\n", -1,
            "R200"},
        {"after chunk data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r0\r\n\r\n", -1,
            "R200Dhi"},
        {"in trailer",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\rY: 2\r\n\r\n", 1,
            "R200DhiC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_test::LogCapture log;
        Peer whole(true);
        EXPECT_EQ(whole.feed(c.input), c.result);
        EXPECT_EQ(whole.events, c.events);
        Peer bytes(true);
        EXPECT_EQ(bytes.feed_bytes(c.input), c.result);
        EXPECT_EQ(bytes.calls, whole.calls);
        EXPECT_EQ(bytes.body, whole.body);
    }
}

// A line ended by a lone LF ends there: a CR after it is the first byte of
// what follows, which for the empty line of a head or a chunk size line is
// body data.
TEST(HttpReceive, LoneLfLineEndsBeforeBodyCr)
{
    // In "response chunked" the size 2 covers the bytes CR and LF, and the LF after them ends the
    // chunk. Taking that CR as part of the size line would shift the data by one byte. The X at
    // the end of the chunked rows opens the next head and must not become part of the body.
    struct Case {
        const char* name;
        bool client;
        std::string input;
        std::string body;
    } cases[] = {
        {"request by length", false, "POST / HTTP/1.1\nContent-Length: 2\n\n\r\n", "\r\n"},
        {"request chunked", false, "POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n3\n\rab\n0\n\nX", "\rab"},
        {"response by length", true, "HTTP/1.1 200 OK\nContent-Length: 2\n\n\r\n", "\r\n"},
        {"response chunked", true, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\n\r\n\n0\n\nX", "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer whole(c.client);
        EXPECT_EQ(whole.feed(c.input), 1);
        EXPECT_EQ(whole.body, c.body);
        EXPECT_EQ(whole.completed, 1);
        // Here the LF arrives in a block of its own, so the line has to end without knowing what
        // comes next, and the CR in the next block must still count as data.
        Peer bytes(c.client);
        EXPECT_EQ(bytes.feed_bytes(c.input), 1);
        EXPECT_EQ(bytes.body, c.body);
        EXPECT_EQ(bytes.completed, 1);
    }
}

// The reason phrase is optional; without one it is empty.
TEST(HttpReceive, StatusLineWithoutReason)
{
    // A blank or a tab after the status is accepted with nothing behind it, and so is a line that
    // ends right after the three digits.
    struct Case {
        const char* line;
        int status;
    } cases[] = {
        {"HTTP/1.1 301", 301},
        {"HTTP/1.1 200 ", 200},
        {"HTTP/1.0 404\t", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Peer peer(true);
        // The one body byte shows that the headers after such a line are still read and frame the
        // message.
        EXPECT_EQ(peer.feed(std::string(c.line) + "\r\nContent-Length: 1\r\n\r\nz"), 1);
        EXPECT_EQ(peer.p.status, c.status);
        EXPECT_STREQ(peer.p.reason, "");
        EXPECT_EQ(peer.body, "z");
        EXPECT_EQ(peer.completed, 1);
    }
}

} // namespace
