// The TCP socket without TLS against the Python peer: silent, closing,
// resetting, late and echoing peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "qm_peer.h"
#include "vorn_tcp_socket.h"

// The socket's waits are poll calls: counted while `counting_polls` is set.
static int polls_seen = 0;
static bool counting_polls = false;

extern "C" int poll(struct pollfd* fds, nfds_t count, int milliseconds)
{
    static int (*real)(struct pollfd*, nfds_t, int)
        = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    if (counting_polls)
        polls_seen++;
    return real(fds, count, milliseconds);
}

namespace {

using qm_test::loopback;

// The waits that one call makes; its result in *result.
template <class Call> int waits_of(Call call, int* result)
{
    polls_seen = 0;
    counting_polls = true;
    *result = call();
    counting_polls = false;
    return polls_seen;
}

// Wait (bounded) until the kernel holds `bytes` bytes for the socket.
bool kernel_holds(vorn_tcp_socket& s, int bytes)
{
    for (int i = 0; i < 5000; i++) {
        int n = 0;
        if (ioctl(s.socket.fd, FIONREAD, &n) == 0 && n >= bytes)
            return true;
        usleep(1000);
    }
    return false;
}

// Runs a plain vorn_tcp_socket against a peer process that stays silent, closes, resets, sends
// urgent data, echoes or collects, and checks results, error fields and state. PeerConnection
// starts the peer and connects to it within 5 s. Peers started with --wait-input hold still until
// the test writes a single "!", so their action cannot race with the connect. Throughout, a read
// result of 0 means that nothing came within the limit, and -1 that the connection is over, with
// read_error telling an orderly end (0) from a loss.
struct PeerConnection {
    qm_test::Process peer;
    vorn_tcp_socket s;
    // A constructor cannot use the ASSERT macros, which return from the function, so each test
    // asserts this flag before it touches the socket.
    bool connected = false;
    explicit PeerConnection(const std::vector<std::string>& args)
    {
        int port = qm_test::start_tcp_peer(peer, args);
        EXPECT_GT(port, 0);
        if (port <= 0)
            return;
        sockaddr_in a = loopback();
        connected = s.timed_connect(&a, port, 5000) == 1;
        EXPECT_TRUE(connected) << s.write_error;
    }
    // Closes the socket before the members are destroyed; peer, declared first, goes last.
    ~PeerConnection() { s.close(); }
};

TEST(TcpPeer, SilentPeerBoundedWaits)
{
    PeerConnection c({"silent"});
    ASSERT_TRUE(c.connected);
    char buf[16];
    // A limit of 0 polls once without waiting. Running out of time is not an error and must leave
    // the connection up.
    EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 0), 0);
    EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 200), 0);
    EXPECT_EQ(c.s.state, VORN_TCP_CONNECTED);
    EXPECT_EQ(c.s.timed_write("anyone?", 7, 200), 7);
    EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 200), 0);
    EXPECT_EQ(c.s.state, VORN_TCP_CONNECTED);
}

// A read that fills the buffer leaves the next one to read before it waits:
// more is likely there. A short read, or one that found nothing, waits
// first the next time.
TEST(TcpPeer, ReadsWaitOnlyAfterAShortRead)
{
    PeerConnection c({"hold", "--wait-input", "--send", std::string(10000, 'b')});
    ASSERT_TRUE(c.connected);
    ASSERT_EQ(c.s.timed_write("!", 1, 1000), 1);
    ASSERT_TRUE(kernel_holds(c.s, 10000));
    struct {
        int size;
        int milliseconds;
        int result;
        int waits;
    } steps[] = {
        {4096, 1000, 4096, 1}, // nothing known yet: wait
        {4096, 1000, 4096, 0}, // after a full read: read first
        {4096, 1000, 1808, 0},
        {4096, 0, 0, 1}, // after a short read: wait first
        {4096, 0, 0, 1},
    };
    char buf[4096];
    for (const auto& k : steps) {
        SCOPED_TRACE(&k - steps);
        int r = 0;
        EXPECT_EQ(waits_of([&] { return c.s.timed_read(buf, k.size, k.milliseconds); }, &r), k.waits);
        EXPECT_EQ(r, k.result);
    }
}

// One byte is data like any other: it comes back at once, after one wait,
// and not only at the end of the time limit, also into a buffer of one.
TEST(TcpPeer, OneByteIsReadAtOnce)
{
    PeerConnection c({"echo"});
    ASSERT_TRUE(c.connected);
    ASSERT_EQ(c.s.timed_write("1", 1, 1000), 1);
    char buf[16];
    int r = 0;
    EXPECT_EQ(waits_of([&] { return c.s.timed_read(buf, sizeof buf, 5000); }, &r), 1);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(buf[0], '1');
    ASSERT_EQ(c.s.timed_write("2", 1, 1000), 1);
    EXPECT_EQ(c.s.timed_read(buf, 1, 5000), 1);
    EXPECT_EQ(buf[0], '2');
}

// Reading into nothing, or writing nothing, returns 0 without any wait,
// whatever the limit.
TEST(TcpPeer, NothingToReadOrWriteReturnsAtOnce)
{
    PeerConnection c({"silent"});
    ASSERT_TRUE(c.connected);
    char buf[8];
    struct {
        const char* what;
        void* read_into;
        const char* write_from;
        int size;
    } cases[] = {
        {"read of 0 bytes", buf, nullptr, 0},
        {"read of -1 bytes", buf, nullptr, -1},
        {"read into NULL", nullptr, nullptr, 8},
        {"write of 0 bytes", nullptr, "x", 0},
        {"write of -1 bytes", nullptr, "x", -1},
        {"write from NULL", nullptr, nullptr, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        bool is_read = std::string(k.what).compare(0, 4, "read") == 0;
        int r = -2;
        int waits = waits_of(
            [&] {
                return is_read ? c.s.timed_read(k.read_into, k.size, 3000)
                               : c.s.timed_write(k.write_from, k.size, 3000);
            },
            &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(waits, 0);
        EXPECT_EQ(c.s.state, VORN_TCP_CONNECTED);
    }
}

TEST(TcpPeer, EndsOfTheConnection)
{
    struct Case {
        std::vector<std::string> args;
        std::string data;
        int read_error;
    } cases[] = {
        {{"close", "--wait-input", "--send", "bye now"}, "bye now", 0},
        {{"close", "--wait-input"}, "", 0},
        {{"reset", "--wait-input"}, "", VORN_NET_ERR_CONNECTION_RESET},
        // No limit: waits for the late peer.
        {{"delayed", "--wait-input", "--delay", "0.3", "--send", "late"}, "late", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0]);
        PeerConnection c(k.args);
        ASSERT_TRUE(c.connected);
        // A peer that waits for input acts only once connected.
        ASSERT_EQ(c.s.timed_write("!", 1, 1000), 1);
        std::string got;
        char buf[64];
        int n = 0;
        // A result of 0 does not end the loop, as the data and the end may come in separate reads;
        // the bound of 100 keeps a faulty socket from looping forever.
        for (int i = 0; i < 100; i++) {
            n = c.s.timed_read(buf, sizeof buf, -1);
            if (n < 0)
                break;
            got.append(buf, n);
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(got, k.data);
        EXPECT_EQ(c.s.read_error, k.read_error);
        EXPECT_EQ(c.s.state, VORN_TCP_UNCONNECTED);
        // The read that meets the end also releases the descriptor, without a call to close().
        EXPECT_EQ(c.s.socket.fd, -1);
        // Reading on after the end: not connected, nothing closed twice.
        EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 10), -1);
        EXPECT_EQ(c.s.read_error, VORN_NET_ERR_NOT_CONNECTED);
    }
}

// Urgent data counts as a lost connection, also when it comes behind a
// stream that keeps the reader busy (reads that find data do not wait).
TEST(TcpPeer, UrgentDataEndsTheConnection)
{
    for (int before : {0, 100000}) {
        SCOPED_TRACE(before);
        std::string data(before, 'u');
        PeerConnection c({"urgent", "--wait-input", "--send", data});
        ASSERT_TRUE(c.connected);
        ASSERT_EQ(c.s.timed_write("!", 1, 1000), 1);
        std::string got;
        char buf[8192];
        int n = 0;
        for (int i = 0; i < 1000; i++) {
            // With a limit of 2 s, urgent data that goes unnoticed shows up as n == 0 and fails
            // the check below instead of hanging.
            n = c.s.timed_read(buf, sizeof buf, 2000);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(c.s.read_error, VORN_NET_ERR_CONNECTION_RESET);
        EXPECT_EQ(c.s.state, VORN_TCP_UNCONNECTED);
        // Bytes still unread when the connection is given up may be lost, so what arrived need
        // only be a prefix of the data.
        EXPECT_LE(got.size(), data.size());
        EXPECT_TRUE(got == data.substr(0, got.size()));
    }
}

TEST(TcpPeer, WritesToAResettingPeerFailWithoutSignal)
{
    PeerConnection c({"reset", "--wait-input"});
    ASSERT_TRUE(c.connected);
    ASSERT_EQ(c.s.timed_write("!", 1, 1000), 1);
    // Let the reset arrive before writing.
    pollfd p = {c.s.socket.fd, POLLIN, 0};
    poll(&p, 1, 5000);
    // With the default action, a SIGPIPE from any of the writes below would end the test process,
    // so getting past them is itself part of the test.
    signal(SIGPIPE, SIG_DFL);
    int r = 0;
    std::string block(4096, 'w');
    for (int i = 0; i < 500 && r >= 0; i++)
        r = c.s.timed_write(block.data(), (int)block.size(), 1000);
    EXPECT_EQ(r, -1);
    // Either error is right: the kernel reports a pending reset once, and later writes to the dead
    // connection give EPIPE.
    EXPECT_TRUE(
        c.s.write_error == VORN_NET_ERR_CONNECTION_RESET || c.s.write_error == VORN_NET_ERR_BROKEN_PIPE)
        << c.s.write_error;
    EXPECT_EQ(c.s.state, VORN_TCP_UNCONNECTED);

    // A socket shut for writing: EPIPE, reported, no signal.
    PeerConnection d({"sink"});
    ASSERT_TRUE(d.connected);
    d.s.socket.shutdown();
    EXPECT_EQ(d.s.timed_write("x", 1, 1000), -1);
    EXPECT_EQ(d.s.write_error, VORN_NET_ERR_BROKEN_PIPE);
    signal(SIGPIPE, SIG_IGN);
}

TEST(TcpPeer, EchoedBytesComeBackWhole)
{
    PeerConnection c({"echo"});
    ASSERT_TRUE(c.connected);
    std::string data(500000, 0);
    // i * 31 alone repeats every 256 bytes in the low byte; i / 13 breaks that, so a lost or
    // doubled block of 256 bytes shows.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 31 + i / 13);
    std::string back;
    size_t sent = 0;
    char buf[16384];
    for (int rounds = 0; rounds < 20000 && back.size() < data.size(); rounds++) {
        // Writing and reading take turns. Sending all 500000 bytes first could fill the buffers in
        // both directions, with the echoing peer stuck on its own writes.
        if (sent < data.size()) {
            int n
                = c.s.nonblocking_write(data.data() + sent, (int)std::min<size_t>(30000, data.size() - sent));
            ASSERT_GE(n, 0) << c.s.write_error;
            sent += (size_t)n;
        }
        // Waits just 1 ms while there is more to send, so that reading does not hold up writing,
        // and up to 5 s for the rest of the echo.
        int r = c.s.timed_read(buf, sizeof buf, sent < data.size() ? 1 : 5000);
        ASSERT_GE(r, 0) << c.s.read_error;
        back.append(buf, r);
    }
    EXPECT_TRUE(back == data) << back.size();
}

TEST(TcpPeer, CollectingPeerSeesEveryByte)
{
    qm_test::Process peer;
    int port = qm_test::start_tcp_peer(peer, {"collect"});
    ASSERT_GT(port, 0);
    vorn_tcp_socket s;
    sockaddr_in a = loopback();
    ASSERT_EQ(s.timed_connect(&a, port, 5000), 1);
    std::string msg = "line one\r\nline two\n";
    EXPECT_EQ(s.timed_write(msg.data(), (int)msg.size(), 1000), (int)msg.size());
    // Closed right after the write: bytes still queued in the kernel must reach the peer all the
    // same.
    s.close();
    std::string line = peer.wait_for_line("GOT ", 10000);
    std::string hex;
    // unsigned char keeps bytes above 0x7f from being sign-extended into more than two digits.
    // "li" becomes 6c69, so the expected line starts with "GOT 6c69".
    for (unsigned char ch : msg) {
        char two[3];
        snprintf(two, sizeof two, "%02x", ch);
        hex += two;
    }
    EXPECT_EQ(line, "GOT " + hex);
}

} // namespace
