// The processor in the client role against real servers on loopback: nginx,
// and the misbehaving test server for the framings nginx never sends.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "qm_servers.h"
#include "qm_test.h"
#include "vorn_http_processor.h"

namespace {

// Drives a vorn_http_data_processor_oline as an HTTP client over blocking loopback sockets and
// compares what its callbacks recorded with the bytes the server was given to serve. fetch() runs
// the loop: it starts a request, sends what the processor has queued, waits for input and feeds it
// back. The callbacks run inside those processor calls and write into an Exchange reached through
// user_data. The tests judge that Exchange after fetch() has returned it.
struct Exchange {
    std::vector<int> statuses; // one per complete message
    std::vector<std::string> bodies;
    // Body bytes of the message in progress. They are copied to bodies on completion, so a message
    // cut off before its end leaves its partial body here.
    std::string current;
    int closes = 0;
    bool failed = false;
    // Starts negative so that a run in which no head arrived cannot pass for a length of zero.
    int content_length = -2;
};

// Starts a fresh body and notes the declared length; for HEAD this is where the size of the
// resource shows, as no body follows.
int on_received(vorn_http_data_processor_oline* p, void* u)
{
    Exchange* x = (Exchange*)u;
    x->current.clear();
    x->content_length = p->content_length;
    return 1;
}

// Appends because a body comes in pieces: fetch() receives at most 8192 bytes at a time, so a
// 150000-byte file takes at least 19 calls to recv().
int on_data(vorn_http_data_processor_oline*, void* u, const void* d, int n)
{
    ((Exchange*)u)->current.append((const char*)d, (size_t)n);
    return 1;
}

// Pushes status and body together, so equal indexes belong to the same message. An interim 100
// gets an entry as well.
int on_complete(vorn_http_data_processor_oline* p, void* u)
{
    Exchange* x = (Exchange*)u;
    x->statuses.push_back(p->status);
    x->bodies.push_back(x->current);
    x->current.clear();
    return 1;
}

// Counts instead of setting a flag, so a close reported twice is noticed.
void on_close(vorn_http_data_processor_oline*, void* u)
{
    ((Exchange*)u)->closes++;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Send one request per path over one connection, each after the previous
// answer is complete, and read until `finals` final responses completed, the
// peer closed, or 10 s of silence.
Exchange fetch(int port, const std::vector<std::string>& paths, bool want_close, bool head = false)
{
    Exchange x;
    vorn_http_data_processor_oline p;
    // x is declared before p, so it outlives the processor whose callbacks write into it.
    p.user_data = &x;
    p.want_close = want_close;
    p.message_received_callback = on_received;
    p.content_data_received_callback = on_data;
    p.message_complete_callback = on_complete;
    p.connection_close_callback = on_close;
    int fd = connect_to(port);
    if (fd < 0) {
        x.failed = true;
        return x;
    }
    size_t sent = 0;
    // Leaves out 1xx answers: statuses {100, 200} count as one, so the loop reads on after the
    // interim answer.
    auto finals = [&x] {
        size_t n = 0;
        for (int s : x.statuses)
            n += (s < 100 || s > 199);
        return n;
    };
    for (int round = 0; round < 10000; round++) {
        // Holds at the start (0 == 0), then again only once the answer to the last request is
        // complete.
        if (sent < paths.size() && finals() == sent) {
            const char* path = paths[sent].c_str();
            if (!(head ? p.start_http_HEAD("127.0.0.1", path) : p.start_http_GET("127.0.0.1", path)))
                break;
            sent++;
        }
        char out[8192];
        int n;
        while ((n = p.get_tx_data(out, sizeof out)) > 0) {
            // The socket blocks, so a short send counts as a failure. MSG_NOSIGNAL keeps a closed
            // peer from ending the test process with SIGPIPE.
            if (send(fd, out, (size_t)n, MSG_NOSIGNAL) != n)
                x.failed = true;
        }
        // Tested after the sending loop, so what the processor does in get_tx_data() once the last
        // answer is complete still happens.
        if (finals() == paths.size() || n < 0)
            break;
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0) {
            x.failed = true;
            break;
        }
        char in[8192];
        ssize_t got = recv(fd, in, sizeof in, 0);
        if (got <= 0) {
            // The peer's end can itself end a body: "/old" completes here, while "/short" stays
            // incomplete and adds no status.
            p.finish_message();
            break;
        }
        if (p.process_received_data((const unsigned char*)in, (int)got) != 1) {
            x.failed = true;
            break;
        }
    }
    close(fd);
    return x;
}

// The same size and seed give the same bytes. Unsigned arithmetic wraps by definition where int
// would overflow; index 0 with seed 7 gives 7 >> 13 = 0, so that file begins with a NUL byte.
std::string file_bytes(int size, int seed)
{
    std::string s;
    for (int i = 0; i < size; i++)
        s += (char)(((unsigned)i * 2654435761u + (unsigned)seed) >> 13);
    return s;
}

TEST(HttpProcessorClient, FramingsOfTheTestServer)
{
    qm_test::TempDir root;
    std::string body = file_bytes(150000, 7);
    ASSERT_TRUE(qm_test::write_file(root.file("f.bin"), body));
    qm_test::FaultServer server;
    ASSERT_TRUE(server.start(root.path(), "ok",
        {"/chunked=chunked-trailers", "/old=http10", "/lf=lone-lf", "/cont=continue", "/both=cl-chunked",
            "/short=truncated", "/missing=404"}));
    struct Case {
        const char* path;
        std::vector<int> statuses;
        bool whole_body;
        int closes; // the close step runs after a framed answer, not after the peer's end
    } cases[] = {
        {"/f.bin", {200}, true, 1},
        {"/chunked", {200}, true, 1},
        {"/old", {200}, true, 0},
        {"/lf", {200}, true, 1},
        {"/cont", {100, 200}, true, 1},
        {"/both", {200}, true, 1},
        {"/short", {}, false, 0},
        {"/missing", {404}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The test server serves the file for every rule path.
        std::string path = c.path;
        ASSERT_TRUE(
            path == "/f.bin" || path == "/missing" || qm_test::write_file(root.file(path.substr(1)), body));
        Exchange x = fetch(server.port(), {path}, true);
        EXPECT_FALSE(x.failed);
        EXPECT_EQ(x.statuses, c.statuses);
        if (c.whole_body) {
            // The file is in the last entry: for "/cont" the interim 100 takes bodies[0].
            ASSERT_FALSE(x.bodies.empty());
            EXPECT_TRUE(x.bodies.back() == body) << x.bodies.back().size();
        }
        if (path == "/missing") {
            EXPECT_EQ(x.bodies, std::vector<std::string>{"not found"});
        }
        if (path == "/short") {
            EXPECT_LT(x.current.size(), body.size());
        }
        EXPECT_EQ(x.closes, c.closes);
    }
}

TEST(HttpProcessorClient, NginxKeepAliveAndHead)
{
    qm_test::TempDir root;
    std::string a = file_bytes(70000, 1);
    std::string b = file_bytes(123, 2);
    ASSERT_TRUE(qm_test::write_file(root.file("a.bin"), a));
    ASSERT_TRUE(qm_test::write_file(root.file("b b.bin"), b));
    qm_test::NginxServer nginx;
    ASSERT_TRUE(nginx.start(root.path()));

    // Two requests over one kept-alive connection, the second path encoded.
    Exchange x = fetch(nginx.port(), {"/a.bin", "/b b.bin"}, false);
    EXPECT_FALSE(x.failed);
    EXPECT_EQ(x.statuses, (std::vector<int>{200, 200}));
    ASSERT_EQ(x.bodies.size(), 2u);
    EXPECT_TRUE(x.bodies[0] == a);
    EXPECT_TRUE(x.bodies[1] == b);
    EXPECT_EQ(x.closes, 0);

    Exchange h = fetch(nginx.port(), {"/a.bin"}, true, true);
    EXPECT_FALSE(h.failed);
    EXPECT_EQ(h.statuses, std::vector<int>{200});
    // The message must complete without a body although its head declares 70000 bytes; waiting for
    // them would end in the poll timeout and set failed.
    EXPECT_EQ(h.bodies, std::vector<std::string>{""});
    EXPECT_EQ(h.content_length, (int)a.size());
    EXPECT_EQ(h.closes, 1);

    Exchange missing = fetch(nginx.port(), {"/nothing"}, true);
    EXPECT_EQ(missing.statuses, std::vector<int>{404});
    std::string log = nginx.access_log();
    // A correct body alone would not show how the space travelled; the log must have it as %20.
    EXPECT_NE(log.find("/b%20b.bin"), std::string::npos) << log;
}

} // namespace
