// The processor in the server role, driven by real curl over loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qm_test.h"

namespace {

// tests/programs/http_processor_server, started for one test: it serves
// until its standard input closes.
class ProcessorServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        std::string exe = qm_test::binary_dir() + "/programs/http_processor_server";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(exe.c_str(), exe.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string got;
        pollfd pfd = {out[0], POLLIN, 0};
        while (got.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
            char b[64];
            ssize_t n = read(out[0], b, sizeof b);
            if (n <= 0)
                break;
            got.append(b, (size_t)n);
        }
        close(out[0]);
        ASSERT_EQ(sscanf(got.c_str(), "port %d", &port_), 1) << got;
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }

    void TearDown() override
    {
        if (stdin_ >= 0)
            close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++)
                usleep(50000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }

    // Run curl with `args` (already quoted); what it printed on standard output.
    std::string curl(const std::string& args, const std::string& stderr_file = "/dev/null")
    {
        return qm_test::run_output(
            "curl -s --noproxy '*' --max-time 20 " + args + " 2>'" + stderr_file + "'");
    }
    std::string url(const std::string& path) { return "'" + base_ + path + "'"; }

    qm_test::TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    std::string base_;
};

TEST_F(ProcessorServer, GetHeadAndVersions)
{
    std::string host = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* name;
        std::string args;
        std::string out;
    } cases[] = {
        {"get with query", url("/echo?a=1&b=two"),
            "method=GET path=echo query=a=1&b=two host=" + host + " version=11 body=0\n"},
        {"leading slashes", url("//echo"),
            "method=GET path=echo query= host=" + host + " version=11 body=0\n"},
        {"http 1.0", "--http1.0 " + url("/echo?x"),
            "method=GET path=echo query=x host=" + host + " version=10 body=0\n"},
        {"head", "-I " + url("/echo?q"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                + std::to_string(
                    std::string("method=HEAD path=echo query=q host=" + host + " version=11 body=0\n").size())
                + "\r\n\r\n"},
        {"not found", "-w '%{http_code}' " + url("/nothing"), "no such page\n404"},
        {"redirect followed", "-L " + url("/redirect"),
            "method=GET path=echo query= host=" + host + " version=11 body=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(curl(c.args), c.out);
    }
}

// A 1.0 request gets "Connection: close" and the server ends the connection.
TEST_F(ProcessorServer, Http10ClosesConnection)
{
    std::string err = dir_.file("err.txt");
    curl("-v --http1.0 " + url("/echo"), err);
    std::string log = qm_test::read_file(err);
    EXPECT_NE(log.find("< Connection: close"), std::string::npos) << log;
    EXPECT_EQ(log.find("left intact"), std::string::npos) << log;
}

TEST_F(ProcessorServer, TwoUrlsOverOneConnection)
{
    std::string out = curl("-w 'connects=%{num_connects}\\n' " + url("/echo?1") + " " + url("/echo?2"));
    std::string host = "127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(out,
        "method=GET path=echo query=1 host=" + host
            + " version=11 body=0\nconnects=1\n"
              "method=GET path=echo query=2 host="
            + host + " version=11 body=0\nconnects=0\n");
}

// Uploads come back byte for byte, however curl frames them.
TEST_F(ProcessorServer, Uploads)
{
    std::string data;
    for (int i = 0; i < 300000; i++)
        data += (char)(((unsigned)i * 7919u + (unsigned)i / 251u) & 0xffu);
    std::string file = dir_.file("up.bin");
    ASSERT_TRUE(qm_test::write_file(file, data));
    struct Case {
        const char* name;
        std::string args;
        const char* seen; // in curl's trace
    } cases[] = {
        {"length", "", "> Content-Length: 300000"},
        {"chunked", "-H 'Transfer-Encoding: chunked' ", "> Transfer-Encoding: chunked"},
        {"expect 100", "-H 'Expect: 100-continue' --expect100-timeout 30 ", "< HTTP/1.1 100 continue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err = dir_.file("err.txt");
        std::string out = curl("-v " + c.args + "--data-binary @'" + file + "' " + url("/upload"), err);
        EXPECT_EQ(out.size(), data.size());
        EXPECT_TRUE(out == data);
        EXPECT_NE(qm_test::read_file(err).find(c.seen), std::string::npos);
    }
    // A small body is read inside the same exchange as its head.
    EXPECT_EQ(curl("--data-binary 'x=1' " + url("/echo")),
        "method=POST path=echo query= host=127.0.0.1:" + std::to_string(port_) + " version=11 body=3\n");
}

TEST_F(ProcessorServer, ChunkedResponse)
{
    std::string err = dir_.file("err.txt");
    std::string out = curl("-v " + url("/chunked"), err);
    std::string want;
    for (int i = 0; i < 10; i++)
        want += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(out, want);
    EXPECT_NE(qm_test::read_file(err).find("< Transfer-Encoding: chunked"), std::string::npos);
}

TEST_F(ProcessorServer, Cookies)
{
    std::string jar = dir_.file("jar.txt");
    EXPECT_EQ(curl("-c '" + jar + "' " + url("/cookie/set?sid=abc")), "set\n");
    std::string saved = qm_test::read_file(jar);
    EXPECT_NE(saved.find("qm_sid\tabc"), std::string::npos) << saved;
    EXPECT_NE(saved.find("#HttpOnly_127.0.0.1"), std::string::npos) << saved;
    // The jar goes back with the prefix; the server sees the bare name.
    EXPECT_EQ(curl("-b '" + jar + "' " + url("/cookie/show")), "sid=abc\n");
    // Max-Age 0 makes curl drop the cookie from its jar.
    EXPECT_EQ(curl("-b '" + jar + "' -c '" + jar + "' " + url("/cookie/expire?sid")), "expired\n");
    EXPECT_EQ(qm_test::read_file(jar).find("qm_sid"), std::string::npos) << qm_test::read_file(jar);
    EXPECT_EQ(curl("-b '" + jar + "' " + url("/cookie/show")), "");
    // Names without the prefix are not the server's.
    EXPECT_EQ(curl("-b 'qm_a=1; other=2; QM_b=3' " + url("/cookie/show")), "a=1\nb=3\n");
}

// Malformed heads are answered with a 400 and the connection ends; curl's
// own requests never trigger that, so the head is sent raw.
TEST_F(ProcessorServer, MalformedHeadGets400)
{
    std::string req = dir_.file("req.txt");
    ASSERT_TRUE(qm_test::write_file(
        req, "GET /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"));
    // curl's telnet mode sends a file verbatim and prints what comes back.
    std::string out = qm_test::run_output("curl -s --max-time 20 --noproxy '*' telnet://127.0.0.1:"
        + std::to_string(port_) + " < '" + req + "' 2>/dev/null");
    EXPECT_EQ(out, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Heads whose lines end in a lone LF, with a body that starts with a CR:
// the LF ends the line, the CR is the body's. Sent raw, as curl's own
// requests always end lines in CR LF.
TEST_F(ProcessorServer, LoneLfRequestWithBodyStartingWithCr)
{
    struct Case {
        const char* name;
        std::string request;
        std::string body;
    } cases[] = {
        {"length", "POST /upload HTTP/1.1\nHost: a\nContent-Length: 2\nConnection: close\n\n\r\n", "\r\n"},
        // A lone LF completes its line when the next byte comes: one more LF
        // follows the empty line that ends the body.
        {"chunked",
            "POST /upload HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\nConnection: "
            "close\n\n3\n\r\nz\n0\n\n\n",
            "\r\nz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string req = dir_.file("req.txt");
        ASSERT_TRUE(qm_test::write_file(req, c.request));
        std::string out = qm_test::run_output("curl -s --max-time 20 --noproxy '*' telnet://127.0.0.1:"
            + std::to_string(port_) + " < '" + req + "' 2>/dev/null");
        std::string want = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body;
        // The interim answer comes first, then the body unchanged.
        EXPECT_EQ(out.rfind("HTTP/1.1 100 continue\r\n", 0), 0u) << out;
        size_t final_at = out.find("HTTP/1.1 200");
        ASSERT_NE(final_at, std::string::npos) << out;
        EXPECT_EQ(out.substr(final_at), want);
    }
}

} // namespace
