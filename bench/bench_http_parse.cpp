// layer: net
// Parse throughput of the HTTP processor's receiving side against Debian's
// http-parser on the same pipelined corpora: responses, requests, responses
// with large bodies (by length and in 64 KiB chunks) and requests with many
// short header lines.
// The *_side_by_side runs time both in the same loop and report the ratio
// (processor time / http-parser time; below 1 means the processor is faster).
#include <benchmark/benchmark.h>

#include <http_parser.h>

#include <chrono>
#include <string>

#include "vorn_http_processor.h"
#include "vorn_log.h"

namespace {

// 200 responses back to back: every third one (67 in all) is chunked, the others give a
// Content-Length, so both ways of ending a body alternate within one connection.
std::string response_corpus()
{
    std::string s;
    for (int i = 0; i < 200; i++) {
        // Sizes run from 100 to at most 2099 bytes: 100 for i = 0, 137 for i = 1, 320 for i = 60
        // (2220 % 2000 + 100). They must stay above 64, because the chunked branch cuts off 64
        // bytes first and a remainder of 0 would be written as the closing chunk.
        std::string body(100 + (i * 37) % 2000, (char)('a' + i % 26));
        if (i % 3 == 0) {
            s += "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/plain\r\nTransfer-Encoding: "
                 "chunked\r\n"
                 "Cache-Control: no-cache\r\n\r\n";
            // Chunk sizes are hexadecimal: 40 is 64 bytes. The 100-byte body of i = 0 goes out as
            // chunks 40 and 24 (36 bytes), then the empty chunk that ends it.
            s += "40\r\n" + body.substr(0, 64) + "\r\n";
            char size[16];
            snprintf(size, sizeof size, "%x", (unsigned)(body.size() - 64));
            s += std::string(size) + "\r\n" + body.substr(64) + "\r\n0\r\n\r\n";
        } else {
            s += "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: application/octet-stream\r\nDate: Mon, "
                 "21 Dec "
                 "2026 12:00:00 GMT\r\nETag: \"abc\"\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
    }
    return s;
}

// 200 pipelined requests: 50 POSTs with 200 bytes of body each and 150 GETs without one, so a full
// parse counts 10000 body bytes.
std::string request_corpus()
{
    std::string s;
    for (int i = 0; i < 200; i++) {
        if (i % 4 == 0) {
            std::string body(200, 'x');
            s += "POST /api/v1/items?id=" + std::to_string(i)
                + " HTTP/1.1\r\nHost: example.test\r\nUser-Agent: bench\r\nContent-Type: "
                  "application/json\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\n\r\n" + body;
        } else {
            s += "GET /static/file" + std::to_string(i)
                + ".png?v=2 HTTP/1.1\r\nHost: example.test\r\nUser-Agent: bench\r\nAccept: "
                  "*/*\r\nAccept-Encoding: "
                  "identity\r\nCookie: sid=abcdef; theme=dark\r\n\r\n";
        }
    }
    return s;
}

// Two responses with large bodies: 1 MiB by Content-Length, and 1 MiB in
// chunks of 64 KiB.
std::string large_body_corpus()
{
    std::string body(1 << 20, 'b');
    for (size_t i = 0; i < body.size(); i += 4096)
        body[i] = (char)('a' + (i / 4096) % 26);
    std::string s
        = "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    s += "HTTP/1.1 200 OK\r\nServer: bench\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 1 MiB divides into exactly 16 pieces of 65536 bytes, which is 10000 in hexadecimal. The size
    // line is fixed text, so a body length that is not a multiple of 65536 would make the last
    // chunk's size wrong.
    for (size_t pos = 0; pos < body.size(); pos += 65536)
        s += "10000\r\n" + body.substr(pos, 65536) + "\r\n";
    s += "0\r\n\r\n";
    return s;
}

// Requests with many short header lines each.
std::string many_headers_corpus()
{
    std::string s;
    for (int i = 0; i < 100; i++) {
        s += "GET /item/" + std::to_string(i) + " HTTP/1.1\r\nHost: example.test\r\n";
        // Values are a single digit, (h * 7 + i) % 10: for h = 3 in request 5 that is 26 % 10, so
        // the line reads "X-H3: v6".
        for (int h = 0; h < 40; h++)
            s += "X-H" + std::to_string(h) + ": v" + std::to_string((h * 7 + i) % 10) + "\r\n";
        s += "\r\n";
    }
    return s;
}

int ok_head(vorn_http_data_processor_oline*, void*)
{
    return 1;
}

// `u` is the processor's user_data, which run_processor points at its own byte total.
int ok_data(vorn_http_data_processor_oline*, void* u, const void*, int len)
{
    *(long long*)u += len;
    return 1;
}

// Parse the corpus once with a fresh processor; the body bytes seen.
long long run_processor(const std::string& corpus, bool responses)
{
    long long body = 0;
    vorn_http_data_processor_oline p;
    p.user_data = &body;
    // The processor takes responses in client mode and requests otherwise; this must agree with
    // the corpus, as must the type given to http_parser_init below.
    p.client_mode = responses ? 1 : 0;
    p.message_received_callback = ok_head;
    p.message_complete_callback = ok_head;
    p.content_data_received_callback = ok_data;
    const unsigned char* d = (const unsigned char*)corpus.data();
    char out[8192];
    // Pieces of 8192 bytes cut messages at arbitrary places, so parsing state has to carry over
    // from call to call. run_http_parser uses the same piece size; change both together or the
    // comparison is no longer even.
    for (size_t pos = 0; pos < corpus.size(); pos += 8192) {
        size_t n = std::min<size_t>(8192, corpus.size() - pos);
        // A refused piece ends the program, so that a parse which stopped early cannot be reported
        // as a fast one.
        if (p.process_received_data(d + pos, (int)n) != 1)
            abort();
        // Output the processor has ready is taken and dropped after each piece, so this draining
        // is part of the measured time.
        while (p.get_tx_data(out, sizeof out) > 0) { }
    }
    return body;
}

// Must return 0: any other value makes http_parser_execute stop with an error, and the caller then
// aborts.
int on_body(http_parser* hp, const char*, size_t len)
{
    *(long long*)hp->data += (long long)len;
    return 0;
}

// The counterpart of run_processor. Only on_body is set; http-parser skips callbacks that are
// NULL, so heads and message ends cost it no calls.
long long run_http_parser(const std::string& corpus, bool responses)
{
    long long body = 0;
    http_parser hp;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_body = on_body;
    http_parser_init(&hp, responses ? HTTP_RESPONSE : HTTP_REQUEST);
    hp.data = &body;
    for (size_t pos = 0; pos < corpus.size(); pos += 8192) {
        size_t n = std::min<size_t>(8192, corpus.size() - pos);
        // http-parser reports an error by consuming fewer bytes than it was given.
        if (http_parser_execute(&hp, &settings, corpus.data() + pos, n) != n)
            abort();
    }
    return body;
}

enum corpus_id { RESPONSES, REQUESTS, LARGE_BODIES, MANY_HEADERS };

// The first call builds all four corpora, whichever id it asks for, and they live until exit, so
// the references stay valid. The benchmarks call this before their timed loops, which keeps the
// building out of the results.
const std::string& corpus_for(int id)
{
    static const std::string r = response_corpus();
    static const std::string q = request_corpus();
    static const std::string l = large_body_corpus();
    static const std::string m = many_headers_corpus();
    switch (id) {
    case RESPONSES:
        return r;
    case REQUESTS:
        return q;
    case LARGE_BODIES:
        return l;
    // MANY_HEADERS, and also any id without a case of its own.
    default:
        return m;
    }
}

bool is_responses(int id)
{
    return id == RESPONSES || id == LARGE_BODIES;
}

void BM_processor(benchmark::State& state, int id)
{
    vorn_log_disable();
    const std::string& c = corpus_for(id);
    for (auto _ : state)
        benchmark::DoNotOptimize(run_processor(c, is_responses(id)));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.size());
}

void BM_http_parser(benchmark::State& state, int id)
{
    const std::string& c = corpus_for(id);
    for (auto _ : state)
        benchmark::DoNotOptimize(run_http_parser(c, is_responses(id)));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.size());
}

void BM_side_by_side(benchmark::State& state, int id)
{
    vorn_log_disable();
    const std::string& c = corpus_for(id);
    bool responses = is_responses(id);
    // An untimed run of each side checks that they agree on the body bytes. After SkipWithError
    // the loop below makes no iterations, both times stay 0, and the guards on the counters avoid
    // dividing by them.
    if (run_processor(c, responses) != run_http_parser(c, responses))
        state.SkipWithError("the two parsers saw different body sizes");
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        // Both sides run within one iteration and share the reading t1, so a slow spell of the
        // machine tends to touch both and the ratio stays steadier than one taken from separate
        // runs.
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run_processor(c, responses));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run_http_parser(c, responses));
        auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
    }
    double bytes = (double)state.iterations() * (double)c.size();
    // Megabytes here are 10^6 bytes: 10 iterations over 2000000 bytes in 0.02 s give 1000. If the
    // other side took 0.04 s, the ratio is 0.5.
    state.counters["processor_MBps"] = ours > 0 ? bytes / ours / 1e6 : 0;
    state.counters["http_parser_MBps"] = theirs > 0 ? bytes / theirs / 1e6 : 0;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

} // namespace

// The second argument becomes part of the benchmark's name, as in BM_processor/responses, and the
// third is passed on as `id`.
BENCHMARK_CAPTURE(BM_processor, responses, RESPONSES);
BENCHMARK_CAPTURE(BM_http_parser, responses, RESPONSES);
BENCHMARK_CAPTURE(BM_processor, requests, REQUESTS);
BENCHMARK_CAPTURE(BM_http_parser, requests, REQUESTS);
BENCHMARK_CAPTURE(BM_processor, large_bodies, LARGE_BODIES);
BENCHMARK_CAPTURE(BM_http_parser, large_bodies, LARGE_BODIES);
BENCHMARK_CAPTURE(BM_processor, many_headers, MANY_HEADERS);
BENCHMARK_CAPTURE(BM_http_parser, many_headers, MANY_HEADERS);
BENCHMARK_CAPTURE(BM_side_by_side, responses, RESPONSES);
BENCHMARK_CAPTURE(BM_side_by_side, requests, REQUESTS);
BENCHMARK_CAPTURE(BM_side_by_side, large_bodies, LARGE_BODIES);
BENCHMARK_CAPTURE(BM_side_by_side, many_headers, MANY_HEADERS);
