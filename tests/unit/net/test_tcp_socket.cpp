#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qm_peer.h"
#include "qm_test.h"
#include "vorn_tcp_socket.h"

namespace {

using qm_test::loopback;

// Exactly four decimal fields from 0 to 255 pass, with no sign, space or leading zero. A lone 0 is
// a valid field, while 00 is not.
TEST(DottedQuad, Cases)
{
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"1.2.3.4", 1},
        {"0.0.0.0", 1},
        {"255.255.255.255", 1},
        {"127.0.0.1", 1},
        {"10.200.30.4", 1},
        {"256.1.1.1", 0},
        {"1.2.3.256", 0},
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"1..2.3", 0},
        {"1.2.3.4 ", 0},
        {" 1.2.3.4", 0},
        {"+1.2.3.4", 0},
        {"1.+2.3.4", 0},
        {"-1.2.3.4", 0},
        {"", 0},
        {"0001.0001.0001.1", 0},
        // Leading zeros would read as octal in other parsers.
        {"010.1.1.1", 0},
        {"1.2.3.04", 0},
        {"00.1.1.1", 0},
        {"1.2.3.4.", 0},
        {".1.2.3.4", 0},
        {"1.2.3.x", 0},
        {"0x7f.0.0.1", 0},
        {"localhost", 0},
        {"99999999999.1.1.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vorn_is_dotted_quad(c.text), c.result);
    }
    EXPECT_EQ(vorn_is_dotted_quad(nullptr), 0);
}

TEST(ResolveHost, DottedQuadAndLocalName)
{
    sockaddr_in a = {};
    // Set before the look-up to show that resolving fills in the family and address but leaves the
    // port as it was.
    a.sin_port = htons(4321);
    ASSERT_EQ(vorn_resolve_host("10.1.2.3", &a), 1);
    EXPECT_EQ(a.sin_family, AF_INET);
    // In host order the first field is the highest byte: 10, 1, 2, 3 become 0x0a, 0x01, 0x02,
    // 0x03.
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x0a010203u);
    EXPECT_EQ(ntohs(a.sin_port), 4321);
    ASSERT_EQ(vorn_resolve_host("255.255.255.255", &a), 1);
    // This address has the same bits as INADDR_NONE, which inet_addr() returns on failure, so it
    // must not be mistaken for an error here.
    EXPECT_EQ(a.sin_addr.s_addr, 0xffffffffu);
    // From the hosts file; no name server is asked.
    ASSERT_EQ(vorn_resolve_host("localhost", &a), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(ntohs(a.sin_port), 4321);
}

TEST(ResolveHost, AmbiguousNumericFormsAreRefused)
{
    const char* texts[] = {"010.1.1.1", "127.1", "0x7f000001", "2130706433", "1.2.3.04"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        qm_test::LogCapture log;
        sockaddr_in a = {};
        a.sin_addr.s_addr = htonl(0x01020304);
        EXPECT_EQ(vorn_resolve_host(t, &a), 0);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x01020304u);
        EXPECT_EQ(log.text(),
            std::string("Warning in vorn_resolve_host(), ambiguous numeric host '") + t + "' refused.\n");
    }
}

TEST(ResolveHost, UnresolvableNameLeavesAddressAlone)
{
    // In a network namespace of its own the look-up fails without asking
    // any name server outside this machine.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            _exit(77);
        sockaddr_in a = {};
        a.sin_addr.s_addr = htonl(0x01020304);
        int r = vorn_resolve_host("no-such-host.invalid", &a);
        _exit(r == 0 && ntohl(a.sin_addr.s_addr) == 0x01020304u ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        QM_SKIP_MISSING("no network namespace available");
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(TcpSocket, UnconnectedReadsAndWrites)
{
    vorn_tcp_socket s;
    char buf[8];
    // The four calls run in order while the table is being built. The loop reads the error fields
    // afterwards, through pointers, and so sees what the last read and the last write left there.
    struct {
        const char* what;
        int result;
        int* field;
    } cases[] = {
        {"nonblocking_read", s.nonblocking_read(buf, 8), &s.read_error},
        {"timed_read", s.timed_read(buf, 8, 10), &s.read_error},
        {"nonblocking_write", s.nonblocking_write("x", 1), &s.write_error},
        {"timed_write", s.timed_write("x", 1, 10), &s.write_error},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(*c.field, VORN_NET_ERR_NOT_CONNECTED);
    }
    EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
    EXPECT_EQ(s.poll_connect(), -1);
    EXPECT_EQ(s.write_error, VORN_NET_ERR_NOT_CONNECTED);
    EXPECT_EQ(s.get_state(), VORN_TCP_UNCONNECTED);
}

// A connection to a listener of the test's own, accepted on the other side.
struct Connected {
    int port = 0;
    int lfd;
    // -1 means there is no peer to close. A test that closes it early must set this back to -1, or
    // the destructor would close the number again.
    int peer = -1;
    vorn_tcp_socket s;
    Connected()
    {
        lfd = qm_test::listen_loopback(8, &port);
        sockaddr_in a = loopback();
        EXPECT_EQ(s.timed_connect(&a, port, 5000), 1);
        // Can follow the finished connect in the same thread, since the connection already waits
        // in the listen queue.
        peer = accept(lfd, nullptr, nullptr);
    }
    ~Connected()
    {
        // Needed before s is destroyed, because a socket that is still connected logs an error in
        // its destructor.
        s.close();
        if (peer >= 0)
            close(peer);
        close(lfd);
    }
};

TEST(TcpSocket, ConnectExchangeAndOrderlyEnd)
{
    Connected c;
    ASSERT_EQ(c.s.state, VORN_TCP_CONNECTED);
    // The port is passed apart from the address, and the socket's own copy must hold it in network
    // byte order.
    EXPECT_EQ(ntohs(c.s.address.sin_port), c.port);
    EXPECT_EQ(c.s.address.sin_family, AF_INET);
    EXPECT_NE(fcntl(c.s.socket.fd, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(c.s.timed_write("ping", 4, 1000), 4);
    char buf[16];
    ASSERT_EQ(read(c.peer, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // Nothing there: 0 ms only looks, and the connection stays.
    EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 0), 0);
    // A result of 0 does not mean the end of the stream here. read_error tells why nothing came,
    // and the state stays connected.
    EXPECT_EQ(c.s.nonblocking_read(buf, sizeof buf), 0);
    EXPECT_EQ(c.s.read_error, VORN_NET_ERR_WOULD_BLOCK);
    EXPECT_EQ(c.s.state, VORN_TCP_CONNECTED);
    // A null buffer or a zero length answers 0 and does no harm to the connection.
    EXPECT_EQ(c.s.timed_read(nullptr, 4, 0), 0);
    EXPECT_EQ(c.s.timed_read(buf, 0, 0), 0);
    EXPECT_EQ(c.s.nonblocking_write(nullptr, 4), 0);

    ASSERT_EQ(write(c.peer, "pong", 4), 4);
    EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 5000), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    close(c.peer);
    c.peer = -1;
    // The orderly end is reported as -1, as 0 already stands for nothing to read. A read_error of
    // 0 sets it apart from a real failure.
    EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 5000), -1);
    EXPECT_EQ(c.s.read_error, 0);
    EXPECT_EQ(c.s.state, VORN_TCP_UNCONNECTED);
    EXPECT_EQ(c.s.socket.fd, -1);
}

TEST(TcpSocket, ConnectStateErrors)
{
    int port;
    int lfd = qm_test::listen_loopback(8, &port);
    sockaddr_in a = loopback();
    vorn_tcp_socket s;
    // Answers 0 while the connect is under way and a positive value when it is done at once. Both
    // can happen on loopback, so the checks for the connecting state run only in the first case.
    int r = s.start_nonblocking_connect(&a, port);
    ASSERT_GE(r, 0);
    if (r == 0) {
        // Kept to show that a second start is refused without replacing the descriptor of the
        // first.
        int fd = s.socket.fd;
        EXPECT_EQ(s.start_nonblocking_connect(&a, port), -1);
        EXPECT_EQ(s.write_error, VORN_NET_ERR_IN_PROGRESS);
        EXPECT_EQ(s.state, VORN_TCP_CONNECTING);
        EXPECT_EQ(s.socket.fd, fd);
        // Waits up to 500 times 10 ms, about 5 seconds. Nothing else in the loop moves the connect
        // on, so get_state() itself must notice that it has finished.
        for (int i = 0; i < 500 && s.get_state() == VORN_TCP_CONNECTING; i++)
            usleep(10000);
    }
    EXPECT_EQ(s.state, VORN_TCP_CONNECTED);
    EXPECT_EQ(s.start_nonblocking_connect(&a, port), -1);
    EXPECT_EQ(s.write_error, VORN_NET_ERR_IS_CONNECTED);
    EXPECT_EQ(s.poll_connect(), -1);
    EXPECT_EQ(s.write_error, VORN_NET_ERR_IS_CONNECTED);

    // Only while unconnected may TLS be switched.
    {
        qm_test::LogCapture log;
        EXPECT_EQ(s.enable_ssl(), 0);
        EXPECT_EQ(s.disable_ssl(), 0);
        EXPECT_EQ(log.text(),
            "Error in vorn_tcp_socket::enable_ssl(), socket not in unconnected state.\n"
            "Error in vorn_tcp_socket::disable_ssl(), socket not in unconnected state.\n");
    }
    EXPECT_EQ(s.ssl_enabled, 0);
    s.close();
    // Asking for the setting that is already in force is a success and not an error.
    EXPECT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.ssl_enabled, 1);
    EXPECT_EQ(s.disable_ssl(), 1);
    EXPECT_EQ(s.ssl_enabled, 0);

    // A port outside 0..65535 is refused before anything is made.
    EXPECT_EQ(s.start_nonblocking_connect(&a, 65536 + port), -1);
    // Cut to 16 bits, 65536 + port would be the listener's own port and the connect would succeed.
    // The range must therefore be checked on the full int.
    EXPECT_EQ(s.write_error, VORN_NET_ERR_BAD_ARGUMENT);
    EXPECT_EQ(s.socket.fd, -1);

    // Connect again after close.
    EXPECT_EQ(s.timed_connect(&a, port, 5000), 1);
    s.close();
    close(lfd);
}

TEST(TcpSocket, RefusedConnect)
{
    int port;
    int bound = qm_test::refusing_port(&port);
    ASSERT_GE(bound, 0);
    sockaddr_in a = loopback();
    {
        vorn_tcp_socket s;
        int r = s.start_nonblocking_connect(&a, port);
        // The refusal may come at once or during a later poll, and the test accepts both.
        if (r == 0) {
            // Refused later: the poll reads the pending error.
            for (int i = 0; i < 500 && r == 0; i++) {
                r = s.poll_connect();
                if (r == 0)
                    usleep(10000);
            }
            EXPECT_EQ(r, -1);
        } else {
            // A refusal at once is returned as the error code itself, whereas poll_connect()
            // answers -1 and leaves the code in write_error. After either path write_error holds
            // the same code.
            EXPECT_EQ(r, VORN_NET_ERR_CONNECTION_REFUSED);
        }
        EXPECT_EQ(s.write_error, VORN_NET_ERR_CONNECTION_REFUSED);
        EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
        EXPECT_EQ(s.socket.fd, -1);
    }
    {
        // Never reported as connected, whether refused at once or later.
        vorn_tcp_socket s;
        // The refusal must end the wait with its own error and not as a timeout after 5 seconds.
        EXPECT_EQ(s.timed_connect(&a, port, 5000), -1);
        EXPECT_EQ(s.write_error, VORN_NET_ERR_CONNECTION_REFUSED);
        EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
        EXPECT_EQ(s.socket.fd, -1);
    }
    close(bound);
}

TEST(TcpSocket, ConnectTimesOut)
{
    // A listener whose queue is full leaves further connects unanswered.
    int port;
    int lfd = qm_test::listen_loopback(0, &port);
    sockaddr_in a = loopback();
    a.sin_port = htons(port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        // Non-blocking, so that a filler left unanswered does not hold up the test. The results of
        // these connects do not matter; they are there to fill the queue.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, (sockaddr*)&a, sizeof a);
        fillers.push_back(fd);
    }
    vorn_tcp_socket s;
    // The queue is full, so nothing answers and the 300 ms limit ends the attempt.
    EXPECT_EQ(s.timed_connect(&a, port, 300), -1);
    EXPECT_EQ(s.write_error, VORN_NET_ERR_TIMEOUT);
    // A timeout also gives up the half-made connection and closes its descriptor.
    EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
    EXPECT_EQ(s.socket.fd, -1);
    for (int fd : fillers)
        close(fd);
    close(lfd);
}

// Empty but necessary: the default action of SIGUSR1 would end the process, and an ignored signal
// would not interrupt the wait.
void on_signal(int)
{
}

TEST(TcpSocket, InterruptedWaitReturnsZero)
{
    Connected c;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    // Keep signalling until the reader has seen one; the wait has no limit.
    std::atomic<bool> done(false);
    std::thread poker([&] {
        while (!done.load()) {
            pthread_kill(self, SIGUSR1);
            usleep(20000);
        }
    });
    char buf[8];
    int r = c.s.timed_read(buf, sizeof buf, -1);
    done.store(true);
    poker.join();
    signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c.s.read_error, VORN_NET_ERR_INTERRUPTED);
    EXPECT_EQ(c.s.state, VORN_TCP_CONNECTED);
}

TEST(TcpSocket, DescriptorsAboveSelectLimit)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Leaves room above FD_SETSIZE for the last filler and for the descriptors that Connected
    // opens after it.
    if (rl.rlim_cur < (rlim_t)FD_SETSIZE + 64)
        GTEST_SKIP() << "descriptor limit too low";
    std::vector<int> fillers;
    // The kernel hands out the lowest free number, so filling up to FD_SETSIZE + 8 pushes the next
    // sockets above the limit of select. With FD_SETSIZE at 1024 the last filler is 1032.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE + 8)
            break;
    }
    {
        Connected c;
        ASSERT_EQ(c.s.state, VORN_TCP_CONNECTED);
        EXPECT_GE(c.s.socket.fd, FD_SETSIZE);
        EXPECT_EQ(c.s.timed_write("hi", 2, 1000), 2);
        char buf[4];
        ASSERT_EQ(read(c.peer, buf, 2), 2);
        ASSERT_EQ(write(c.peer, "yo", 2), 2);
        EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 5000), 2);
        // Nothing is left to read, so the 10 ms run out and the answer is 0, also for a descriptor
        // this high.
        EXPECT_EQ(c.s.timed_read(buf, sizeof buf, 10), 0);
    }
    for (int fd : fillers)
        close(fd);
}

TEST(TcpSocket, DestroyingAConnectedSocketLogsAndCloses)
{
    int port;
    int lfd = qm_test::listen_loopback(8, &port);
    sockaddr_in a = loopback();
    int fd;
    qm_test::LogCapture log;
    {
        vorn_tcp_socket s;
        // Sets a name, clears it and sets another, to exercise replacing the stored name. TLS is
        // off, so it has no influence on the connect.
        s.set_verify_host("example.test");
        s.set_verify_host(nullptr);
        s.set_verify_host("second.test");
        ASSERT_EQ(s.timed_connect(&a, port, 5000), 1);
        fd = s.socket.fd;
    }
    EXPECT_EQ(log.text(), "Error in ~vorn_tcp_socket(), socket not closed.\n");
    // Asked by number after the socket is gone: -1 shows that the destructor closed the descriptor
    // as well as logging the error.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    close(lfd);
}

TEST(TcpSocket, TlsWithoutStartedContextFails)
{
    // init_ssl() has not run in this process.
    int port;
    int lfd = qm_test::listen_loopback(8, &port);
    sockaddr_in a = loopback();
    vorn_tcp_socket s;
    s.enable_ssl();
    s.set_verify_host("localhost");
    qm_test::LogCapture log;
    // The listener takes the TCP connection, so the failure comes from the TLS step that follows
    // it. It must undo the connection and not leave it open without TLS.
    EXPECT_EQ(s.timed_connect(&a, port, 5000), -1);
    EXPECT_EQ(s.write_error, VORN_NET_ERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
    EXPECT_NE(
        log.text().find("Error in vorn_tcp_socket::ssl_try_connect(), TLS is not started (init_ssl).\n"),
        std::string::npos);
    close(lfd);
}

TEST(TcpSocket, HandshakeStepsOutOfOrder)
{
    qm_test::LogCapture log;
    vorn_tcp_socket s;
    // No TLS object yet.
    EXPECT_EQ(s.ssl_retry_connect(), -1);
    // Retrying a handshake that was never begun is reported as a connection reset, with a line in
    // the log.
    EXPECT_EQ(s.write_error, VORN_NET_ERR_CONNECTION_RESET);
    // Without TLS a completed connect is simply connected.
    EXPECT_EQ(s.ssl_try_connect(0), 1);
    EXPECT_EQ(s.state, VORN_TCP_CONNECTED);
    // Returns the socket to unconnected, without which enable_ssl() would be refused.
    s.close();
    // With TLS only a connecting socket may start a handshake.
    s.enable_ssl();
    // No TLS context has been started either, but the log names the state: the socket's state is
    // checked before the context.
    EXPECT_EQ(s.ssl_try_connect(0), -1);
    EXPECT_EQ(s.write_error, VORN_NET_ERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
    EXPECT_EQ(log.text(),
        "Error in vorn_tcp_socket::ssl_retry_connect(), NULL ssl context?\n"
        "Error in vorn_tcp_socket::ssl_try_connect(), socket not in connecting state.\n");
}

// Every text of four dot-separated fields is a dotted quad exactly when
// inet_pton takes it and prints it back the same way.
TEST(DottedQuad, AgreesWithCanonicalForm)
{
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const char alphabet[] = "0123456789.. x+";
    int quads = 0;
    for (int i = 0; i < 20000; i++) {
        std::string t;
        // About half the texts start as four numbers and lie close to valid; the rest are random
        // characters. Numbers go up to 299, so fields just over 255 occur often.
        if (rng() % 2) {
            // Four numbers, then perhaps one byte inserted or removed.
            for (int f = 0; f < 4; f++)
                t += (f ? "." : "") + std::to_string(rng() % 300);
            // Can equal the length, which means inserting at the very end.
            int pos = (int)(rng() % (t.size() + 1));
            switch (rng() % 4) {
            case 0:
                // The - 1 leaves out the terminating zero of the alphabet, which would cut the
                // text short in c_str().
                t.insert(t.begin() + pos, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            case 1:
                // At the end there is no character to remove, and the text stays as it is.
                if (pos < (int)t.size())
                    t.erase(t.begin() + pos);
                break;
            default:
                break;
            }
        } else {
            int len = 1 + (int)(rng() % 16);
            for (int k = 0; k < len; k++)
                t += alphabet[rng() % (sizeof alphabet - 1)];
        }
        in_addr a;
        char back[INET_ADDRSTRLEN] = "";
        // Printing the parsed address back and comparing rejects every spelling that inet_ntop()
        // would not itself produce.
        bool canonical = inet_pton(AF_INET, t.c_str(), &a) == 1 && inet_ntop(AF_INET, &a, back, sizeof back)
            && t == back;
        ASSERT_EQ(vorn_is_dotted_quad(t.c_str()), canonical ? 1 : 0) << t;
        quads += canonical;
    }
    // Guards against a run that compares little but rejected texts. About 5000 texts stay
    // unaltered, and some 53 percent of those have all four fields below 256, which gives roughly
    // 2650 valid ones.
    EXPECT_GT(quads, 2000);
}

} // namespace
