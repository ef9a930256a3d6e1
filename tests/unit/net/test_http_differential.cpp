// The receiving side against Debian's http-parser on one corpus of requests
// and responses, each fed whole and byte by byte: the same verdict, the same
// messages and the same body bytes. Where the processor deliberately
// differs, the case says why.
#include <gtest/gtest.h>

#include <http_parser.h>

#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_http_processor.h"

namespace {

// What one run produced. The callbacks push to `statuses` and `bodies` together, once per
// completed message, so entry i of both belongs to the same message.
struct Outcome {
    bool ok = true;
    std::vector<int> statuses; // per complete message (0 for a request)
    std::vector<std::string> bodies;
    // Collects body bytes until the message completes, then moves into `bodies`. It takes no part
    // in comparison or printing, so the bytes of a message that never completes do not show in the
    // outcome.
    std::string current;

    // Gives text such as "ok [200:hello]" or, for two messages, "ok [200:a] [404:bc]". The `ours`
    // strings of the corpus are compared with this text letter by letter, so a change of format
    // has to be made there too.
    std::string describe() const
    {
        std::string s = ok ? "ok" : "error";
        for (size_t i = 0; i < bodies.size(); i++)
            s += " [" + std::to_string(statuses[i]) + ":" + bodies[i] + "]";
        return s;
    }
    // Messages completed before an error still count: two runs that both fail are equal just when
    // they delivered the same messages first.
    bool operator==(const Outcome& o) const
    {
        return ok == o.ok && statuses == o.statuses && bodies == o.bodies;
    }
    bool operator!=(const Outcome& o) const { return !(*this == o); }
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as Outcome. Without it a failed comparison would print raw bytes.
void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << o.describe();
}

// One row of the corpus, filled by position. A new field therefore goes last and needs a default,
// as `ours` has, or the rows below would all have to change.
struct Case {
    const char* name;
    bool response;
    std::string input;
    bool head_response;  // a response to HEAD
    bool until_close;    // the input ends with the end of the connection
    const char* differs; // why the processor's verdict is not http-parser's, or nullptr
    // With `differs`: the processor's own outcome where both verdicts are the
    // same and the messages or bodies differ; nullptr when the verdicts differ.
    const char* ours = nullptr;
};

// ---- the processor

struct ProcessorRun {
    // Couples a processor with the outcome its callbacks fill. The record holds a pointer to this
    // object from the constructor on, so the object must not be copied or moved afterwards.
    vorn_http_data_processor_oline p;
    Outcome out;

    ProcessorRun(const Case& c)
    {
        p.user_data = this;
        if (c.response)
            p.client_mode = 1;
        // Stands for a HEAD request sent earlier on this connection. The client needs it to know
        // that a Content-Length of 100 describes a body that will not come; otherwise it would
        // wait for those bytes.
        if (c.head_response)
            strcpy(p.sent_method, "HEAD");
        // Starts each message with an empty body. The callbacks return 1 to go on; a 0 from here
        // would kill the connection.
        p.message_received_callback = [](vorn_http_data_processor_oline*, void* u) {
            ((ProcessorRun*)u)->out.current.clear();
            return 1;
        };
        // Runs once per piece, not once per body, so the pieces are appended. Fed byte by byte,
        // "hello" arrives in five calls.
        p.content_data_received_callback
            = [](vorn_http_data_processor_oline*, void* u, const void* d, int n) {
                  ((ProcessorRun*)u)->out.current.append((const char*)d, (size_t)n);
                  return 1;
              };
        // The status is read from the record at this moment, before the head of a following
        // message can overwrite it. For a request it is 0, the value the other side records for
        // requests as well.
        p.message_complete_callback = [](vorn_http_data_processor_oline* r, void* u) {
            Outcome& o = ((ProcessorRun*)u)->out;
            o.statuses.push_back(r->status);
            o.bodies.push_back(o.current);
            o.current.clear();
            return 1;
        };
    }
};

// Feeds the input in blocks of `piece` bytes and turns the result into a verdict. The piece must
// not be 0 for a non-empty input, or the loop would not advance.
Outcome run_processor(const Case& c, size_t piece)
{
    // Takes up the messages that the malformed rows cause, for as long as this run lasts.
    qm_test::LogCapture quiet;
    ProcessorRun run(c);
    for (size_t pos = 0; pos < c.input.size(); pos += piece) {
        // The last block may be shorter: 10 bytes in pieces of 7 go in as 7 and 3.
        size_t n = std::min(piece, c.input.size() - pos);
        int r = run.p.process_received_data((const unsigned char*)c.input.data() + pos, (int)n);
        // Both failure results count as an error: 0, which a server returns for a request head it
        // answers with 400, and -1 for a dead connection. The rest of the input is not fed, just
        // as the http-parser run stops at its first error.
        if (r != 1) {
            run.out.ok = false;
            return run.out;
        }
    }
    // Reports the end of the connection. For a body that has no length and no chunks this is what
    // completes the message, so it has to come before the checks on half-read messages.
    if (c.until_close)
        run.p.finish_message();
    // A message left half read is no verdict of success.
    if (run.p.head_open || (run.p.in_body && !c.until_close))
        run.out.ok = false;
    return run.out;
}

// ---- http-parser

struct ParserRun {
    // The counterpart of ProcessorRun for http-parser. The parser's data pointer leads the
    // callbacks back to this struct, which therefore has to stay in place during the run.
    http_parser parser;
    http_parser_settings settings;
    Outcome out;
    bool head_response;
};

// Mirrors run_processor step by step, with the same cuts, the same stop at the first error and the
// same moment for recording a message, so that a difference in outcome comes from the parsers and
// not from the harness.
Outcome run_http_parser(const Case& c, size_t piece)
{
    ParserRun run;
    run.head_response = c.head_response;
    http_parser_init(&run.parser, c.response ? HTTP_RESPONSE : HTTP_REQUEST);
    run.parser.data = &run;
    // Clears all the callback pointers, so it has to run before the assignments below; those not
    // assigned stay null and are skipped.
    http_parser_settings_init(&run.settings);
    // A return of 1 tells http-parser that no body follows whatever the headers say, which is how
    // it learns of a response to HEAD. 0 lets the headers decide.
    run.settings.on_headers_complete = [](http_parser* hp) {
        ParserRun* r = (ParserRun*)hp->data;
        r->out.current.clear();
        return r->head_response ? 1 : 0;
    };
    run.settings.on_body = [](http_parser* hp, const char* at, size_t len) {
        ((ParserRun*)hp->data)->out.current.append(at, len);
        // Here 0 means go on and another value is an error, the reverse of the processor's
        // callbacks.
        return 0;
    };
    run.settings.on_message_complete = [](http_parser* hp) {
        Outcome& o = ((ParserRun*)hp->data)->out;
        // http-parser gives no meaningful status for a request, so a fixed 0 is stored to match
        // what the processor's record holds.
        o.statuses.push_back(hp->type == HTTP_RESPONSE ? (int)hp->status_code : 0);
        o.bodies.push_back(o.current);
        o.current.clear();
        return 0;
    };
    for (size_t pos = 0; pos < c.input.size(); pos += piece) {
        size_t n = std::min(piece, c.input.size() - pos);
        size_t took = http_parser_execute(&run.parser, &run.settings, c.input.data() + pos, n);
        // The count is checked beside the error code because http-parser can return early without
        // an error, as it does when a message switches the connection to another protocol. The
        // unread rest would otherwise go unnoticed.
        if (HTTP_PARSER_ERRNO(&run.parser) != HPE_OK || took != n) {
            run.out.ok = false;
            return run.out;
        }
    }
    if (c.until_close) {
        // A call with length 0 is http-parser's signal for the end of the stream. It completes a
        // body that runs to the close and sets an error if the stream ends in the middle of
        // something else.
        http_parser_execute(&run.parser, &run.settings, NULL, 0);
        if (HTTP_PARSER_ERRNO(&run.parser) != HPE_OK)
            run.out.ok = false;
    }
    return run.out;
}

// Builds header lines that are ordinary one by one and too large together. With 250 lines of 400
// filler bytes the block is 103,890 bytes, while the longest line has 416, so it is the size of
// the head that gets refused and not a long line.
std::string many_headers(int count, int size)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += "X-Filler-" + std::to_string(i) + ": " + std::string(size, 'f') + "\r\n";
    return s;
}

// Built on the first call and shared by reference afterwards. A row without `differs` demands
// equal outcomes; one with it demands a difference, so a row has to be changed when the two sides
// come to agree. Rows that hold a NUL pass an explicit length (28 for "nul in value"), since a
// plain literal would end at the NUL. A letter or digit right after an escape such as \x01 matters
// too: a hex digit there would become part of the escape.
const std::vector<Case>& corpus()
{
    static const std::vector<Case> cases = {
        // Responses.
        {"length", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, nullptr},
        {"length without blank", true, "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", false, false,
            nullptr},
        {"length leading zeros", true, "HTTP/1.1 200 OK\r\nContent-Length: 005\r\n\r\nhello", false, false,
            nullptr},
        {"chunked", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
            false, false, nullptr},
        {"chunked upper hex", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", false, false,
            nullptr},
        {"chunk extension", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n0\r\n\r\n", false,
            false, nullptr},
        {"trailers", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-B: "
            "2\r\n\r\n",
            false, false, nullptr},
        {"chunked final coding", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false, false,
            nullptr},
        {"no content", true, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, false, nullptr},
        {"not modified", true, "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", false, false, nullptr},
        {"interim then final", true,
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false,
            nullptr},
        {"pipelined", true,
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\nContent-Length: "
            "2\r\n\r\nbc",
            false, false, nullptr},
        {"until close 1.0", true, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", false, true,
            nullptr},
        {"until close 1.1", true, "HTTP/1.1 200 OK\r\n\r\nrest of stream", false, true, nullptr},
        {"until close other coding", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzzz", false,
            true, nullptr},
        {"other coding beside length", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcd", false, true,
            "a client reads a body of another final coding to the close and ignores the length"},
        {"head response", true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, false, nullptr},
        {"lone LF", true, "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", false, false, nullptr},
        {"folded header", true, "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 1\r\n\r\nz", false,
            false, nullptr},
        {"reason with blanks", true, "HTTP/1.1 503 Service Unavailable Now\r\nContent-Length: 0\r\n\r\n",
            false, false, nullptr},
        {"bad length sign", true, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, nullptr},
        {"bad length text", true, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", false, false, nullptr},
        {"differing lengths", true, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            false, false, nullptr},
        {"bad chunk size", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false, false,
            nullptr},
        {"junk after chunk", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiXX\r\n0\r\n\r\n", false, false,
            nullptr},
        {"four digit status", true, "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", false, false, nullptr},
        {"not a status line", true, "HTTX/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false,
            "a status line begins with HTTP/"},
        {"head too large", true, "HTTP/1.1 200 OK\r\n" + many_headers(250, 400) + "Content-Length: 0\r\n\r\n",
            false, false, nullptr},
        {"no reason phrase", true, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, false, nullptr},
        {"empty reason phrase", true, "HTTP/1.1 301 \r\nContent-Length: 1\r\n\r\nz", false, false, nullptr},
        {"chunked with parameter", true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;x=1\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false, true,
            "a coding's name ends at its parameters, so the final coding is chunked", "ok [200:hi]"},
        {"control byte in length", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\x01\r\n\r\nhelloEXTRA", false,
            true, nullptr},
        {"bare CR in status line", true, "HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n", false, false,
            "a bare CR ends no line: it is a byte of the status line, which is then unusable"},
        {"bare CR in header", true,
            "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 0\r\n\r\nHTTP/1.1 204 No\r\n\r\n", false, true,
            "a bare CR ends no line; a client ignores the header line holding it, length and all"},
        {"lone LF then CR in body", true, "HTTP/1.1 200 OK\nContent-Length: 2\n\n\r\n", false, false,
            nullptr},
        {"same length twice", true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
            false, false, "identical Content-Length values are one length"},
        {"length beside chunked", true,
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
            false, false, "a client frames by the chunks and ignores the length"},
        {"line without colon", true, "HTTP/1.1 200 OK\r\nbroken line\r\nContent-Length: 1\r\n\r\nz", false,
            false, "a client ignores a header line it cannot read"},
        {"control byte in value", true, "HTTP/1.1 200 OK\r\nX-A: a\x01z\r\nContent-Length: 1\r\n\r\nz", false,
            false, "a client ignores a header line it cannot read"},

        // Requests.
        {"get", false, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, nullptr},
        {"get with query", false, "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n", false, false, nullptr},
        {"get 1.0", false, "GET /index.html HTTP/1.0\r\n\r\n", false, false, nullptr},
        {"absolute target", false, "GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\n", false, false, nullptr},
        {"post length", false, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world", false,
            false, nullptr},
        {"post expect", false, "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
            false, false, nullptr},
        {"post chunked", false,
            "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
            false, false, nullptr},
        {"chunked trailer then get", false,
            "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: 1\r\n\r\nGET /n "
            "HTTP/1.1\r\n\r\n",
            false, false, nullptr},
        {"pipelined gets", false, "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n",
            false, false, nullptr},
        {"cookies", false, "GET / HTTP/1.1\r\nCookie: a=1; b=2\r\n\r\n", false, false, nullptr},
        {"length beside chunked", false,
            "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            false, false, nullptr},
        {"other coding", false, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", false, false,
            nullptr},
        {"bad length", false, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, false, nullptr},
        {"blank before colon", false, "GET / HTTP/1.1\r\nHost : h\r\n\r\n", false, false,
            "a server refuses a blank between a header name and its colon"},
        {"no colon", false, "GET / HTTP/1.1\r\nbroken\r\n\r\n", false, false, nullptr},
        {"nul in value", false, std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), false, false,
            nullptr},
        {"head too large", false, "GET / HTTP/1.1\r\n" + many_headers(250, 400) + "\r\n", false, false,
            nullptr},
        {"folded header", false, "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", false, false,
            "a server refuses obsolete line folding"},
        {"coding in 1.0", false, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
            false, false, "a server refuses a transfer coding in an HTTP/1.0 request"},
        {"long target", false, "GET /" + std::string(400, 'a') + " HTTP/1.1\r\n\r\n", false, false,
            "a target that does not fit the record is refused, not cut"},
        {"bare CR line end", false, "GET / HTTP/1.1\r\nX-A: 1\rHost: h\r\n\r\n", false, false, nullptr},
        {"bare CR after chunk size", false,
            "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\rabc\r\n0\r\n\r\n", false, false,
            nullptr},
        {"lone LF then CR in body", false, "POST / HTTP/1.1\nContent-Length: 2\n\n\r\n", false, false,
            nullptr},
        {"lone LF chunked, CR in data", false,
            "POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n3\n\rab\n0\n\n", false, false,
            "http-parser takes only CR LF after chunk data; a lone LF ends any line here"},
        {"chunked with parameter", false,
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked;x=1\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false, false,
            "a coding's name ends at its parameters, so the final coding is chunked"},
        {"unknown method", false, "BREW /pot HTTP/1.1\r\n\r\n", false, false,
            "any method word is accepted; the owner decides"},
    };
    return cases;
}

TEST(HttpDifferential, AgreesWithHttpParser)
{
    for (const Case& c : corpus()) {
        SCOPED_TRACE(std::string(c.response ? "response: " : "request: ") + c.name);
        // A piece as long as the input means one single block; this run is the reference for the
        // cuts below.
        Outcome whole = run_processor(c, c.input.size());
        // Whatever the cuts between blocks, the processor sees the same.
        for (size_t piece : {1, 2, 3, 7, 64, 4096}) {
            // Pieces of one byte split every CR from its LF and every number between its digits;
            // 2, 3 and 7 shift the cuts to other places. Where the piece is longer than the input,
            // as 4096 is for the short rows, the run repeats the single block.
            Outcome cut = run_processor(c, piece);
            EXPECT_EQ(whole, cut) << "pieces of " << piece;
        }
        Outcome theirs = run_http_parser(c, c.input.size());
        Outcome theirs_bytes = run_http_parser(c, 1);
        // http-parser is held to the same rule. If its own outcome depended on the cuts, comparing
        // the processor with it would prove nothing.
        EXPECT_EQ(theirs, theirs_bytes) << theirs.describe() << " / " << theirs_bytes.describe();
        if (c.differs && c.ours) {
            // For rows such as the response "chunked with parameter", where the verdicts are alike
            // and the bodies are not. The processor must give exactly "ok [200:hi]", and the
            // second check makes sure http-parser still gives something else.
            EXPECT_EQ(whole.describe(), c.ours) << c.differs;
            EXPECT_NE(whole, theirs) << "expected to differ (" << c.differs << "): " << whole.describe();
        } else if (c.differs) {
            // Without `ours`, one side has to accept the input and the other refuse it. Which one
            // does is not checked, nor are the messages: for "same length twice" the processor
            // accepts, for "folded header" in a request it refuses.
            EXPECT_NE(whole.ok, theirs.ok)
                << "expected to differ (" << c.differs << "): " << whole.describe();
        } else {
            // The strict case: the verdict, the number and order of messages, their statuses and
            // their bodies must all match.
            EXPECT_EQ(whole, theirs) << "processor " << whole.describe() << ", http-parser "
                                     << theirs.describe();
        }
    }
}

} // namespace
