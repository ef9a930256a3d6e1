/*
 * Checks the errno mapping, the error texts and the socket wrapper, mostly against real kernel
 * sockets on 127.0.0.1. Listener binds and listens, and Pair connects a client to it and accepts
 * the other side, so a test body starts with two joined ends and the destructors close them.
 * Set-up calls such as create, bind and listen answer 1 or 0, while connect, accept, read and
 * write answer a negative error code on failure. On success connect gives 0, accept gives 1, and
 * read and write give a byte count.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "qm_test.h"
#include "vorn_net_socket.h"

namespace {

// errno is the input here, since the function takes no argument. Several errno values share one
// code: EBADF, EINVAL and ENOTSOCK all give -11. Whatever has no entry, including the negative
// value -5, gives -1.
TEST(NetError, ErrnoMapping)
{
    struct Case {
        int err;
        int code;
    } cases[] = {
        {0, VORN_NET_ERR_NO_ERROR},
        {EBADF, -11},
        {EINVAL, -11},
        {EBADFD, -11},
        {ENOTSOCK, -11},
        {EFAULT, -12},
        {ENFILE, -13},
        {EMFILE, -13},
        {ENOMEM, -14},
        {ENOBUFS, -14},
        {EMSGSIZE, -15},
        {EADDRINUSE, -16},
        {EPIPE, -20},
        {ESHUTDOWN, -20},
        {ECONNABORTED, -21},
        {ECONNRESET, -21},
        {EHOSTDOWN, -22},
        {EHOSTUNREACH, -23},
        {ENETDOWN, -24},
        {ENETUNREACH, -25},
        {ENETRESET, -26},
        {EAGAIN, -30},
        {EWOULDBLOCK, -30},
        {ERESTART, -30},
        {EINPROGRESS, -31},
        {EINTR, -32},
        {ECONNREFUSED, -40},
        {ETIMEDOUT, -41},
        {EALREADY, -42},
        {EISCONN, -43},
        {ENOTCONN, -44},
        // Without an entry of their own.
        {EACCES, -1},
        {EPERM, -1},
        {ENOTSUP, -1},
        {ENOENT, -1},
        {116, -1},
        {ECANCELED, -1},
        {1000, -1},
        {-5, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // Set after SCOPED_TRACE and right before the call, because building the trace text could
        // itself change errno.
        errno = c.err;
        EXPECT_EQ(vorn_net_error_from_errno(), c.code);
    }
}

// The text "no error" belongs to -2, so 0 is an unknown code and not a success. The rows after -44
// probe the gaps between the groups, such as -17 and -29, and both ends of the int range.
TEST(NetError, Names)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {-1, "unknown error"},
        {-2, "no error"},
        {-10, "network socket subsystem uninitialized"},
        {-11, "bad function argument"},
        {-12, "address/segmentation fault"},
        {-13, "out of file descriptors"},
        {-14, "oom or buffer space"},
        {-15, "data too big for operation"},
        {-16, "address in use"},
        {-20, "broken network pipe"},
        {-21, "connection aborted/reset"},
        {-22, "remote host down"},
        {-23, "remote host unreachable"},
        {-24, "network down"},
        {-25, "network unreachable"},
        {-26, "network was reset"},
        {-30, "would block"},
        {-31, "in progress"},
        {-32, "interrupted"},
        {-40, "connection refused"},
        {-41, "timeout"},
        {-42, "already done"},
        {-43, "already is connected"},
        {-44, "is not connected"},
        {0, "unknown error"},
        {1, "unknown error"},
        {-3, "unknown error"},
        {-9, "unknown error"},
        {-17, "unknown error"},
        {-29, "unknown error"},
        {-35, "unknown error"},
        {-39, "unknown error"},
        {-45, "unknown error"},
        {-2147483647 - 1, "unknown error"},
        {2147483647, "unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(vorn_net_error_name(c.code), c.text);
    }
}

// The scan from -50 to 5 runs past both ends of the named codes, so a code wrongly counted as
// transient shows up as well as a missing one. -2, "no error", counts as transient too.
TEST(NetError, Transient)
{
    for (int code = -50; code <= 5; code++) {
        int expect = (code == -31 || code == -30 || code == -32 || code == -2) ? 1 : 0;
        EXPECT_EQ(vorn_net_error_is_transient(code), expect) << code;
    }
}

// Pass an open descriptor: on a bad one fcntl answers -1, which has every bit set, and the result
// would be 1.
int cloexec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 1 : 0;
}

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
struct Listener {
    vorn_network_socket s;
    sockaddr_in addr;
    Listener()
    {
        s.init();
        EXPECT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
        // Has to come before bind, which is where the kernel looks at this option.
        EXPECT_EQ(s.set_reuse_address(), 1);
        addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(s.bind((sockaddr*)&addr, sizeof addr), 1);
        EXPECT_EQ(s.listen(), 1);
        socklen_t len = sizeof addr;
        // addr went into bind with port 0. Reading it back puts the port the kernel picked into
        // addr, and Pair needs that port to connect.
        getsockname(s.fd, (sockaddr*)&addr, &len);
    }
    ~Listener() { s.close(); }
};

// A connected pair made through the listener: client side and accepted side.
struct Pair {
    // Declared first, so it is listening before the constructor body connects, and it is closed
    // after both ends are.
    Listener l;
    vorn_network_socket client, server;
    Pair()
    {
        client.init();
        server.init();
        EXPECT_EQ(client.create(AF_INET, SOCK_STREAM, 0), 1);
        // One thread can connect and then accept, because the kernel completes the connection in
        // the listen queue without waiting for accept.
        EXPECT_EQ(client.connect((sockaddr*)&l.addr, sizeof l.addr), 0);
        sockaddr_in peer;
        socklen_t len = sizeof peer;
        EXPECT_EQ(l.s.accept(&server, (sockaddr*)&peer, &len), 1);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    ~Pair()
    {
        client.close();
        server.close();
    }
};

// With fd at -1, close and shutdown do nothing and may be repeated. Calls that need a descriptor
// answer an error code.
TEST(NetSocket, ClosedSocket)
{
    vorn_network_socket s;
    s.init();
    EXPECT_EQ(s.fd, -1);
    s.close();
    s.shutdown();
    EXPECT_EQ(s.fd, -1);
    char buf[4];
    EXPECT_EQ(s.read(buf, 4), VORN_NET_ERR_BAD_ARGUMENT);
    EXPECT_EQ(s.write("abc", 3), VORN_NET_ERR_BAD_ARGUMENT);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    EXPECT_EQ(s.connect((sockaddr*)&a, sizeof a), VORN_NET_ERR_BAD_ARGUMENT);
}

TEST(NetSocket, CreateFailureLeavesClosed)
{
    vorn_network_socket s;
    s.init();
    // 12345 is no address family, so the kernel refuses it and fd must keep the -1 from init.
    EXPECT_EQ(s.create(12345, SOCK_STREAM, 0), 0);
    EXPECT_EQ(s.fd, -1);
}

TEST(NetSocket, ExchangeOverLoopback)
{
    Pair p;
    EXPECT_EQ(cloexec(p.client.fd), 1);
    EXPECT_EQ(cloexec(p.server.fd), 1);
    EXPECT_EQ(cloexec(p.l.s.fd), 1);
    EXPECT_EQ(p.client.set_nodelay(), 1);
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(p.client.fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_NE(v, 0);

    // An empty write answers 0 and adds nothing to the stream, so the read below still finds
    // exactly the five bytes of "hello".
    EXPECT_EQ(p.client.write("", 0), 0);
    EXPECT_EQ(p.client.write("hello", 5), 5);
    char buf[16];
    EXPECT_EQ(p.server.read(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Nothing to read on a non-blocking socket: would block.
    EXPECT_EQ(p.server.set_nonblocking(), 1);
    EXPECT_NE(fcntl(p.server.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(p.server.read(buf, sizeof buf), VORN_NET_ERR_WOULD_BLOCK);
    // Back to blocking mode, so that the last read waits for the client's end to arrive instead of
    // answering would block.
    EXPECT_EQ(p.server.set_blocking(), 1);
    EXPECT_EQ(fcntl(p.server.fd, F_GETFL) & O_NONBLOCK, 0);

    // The peer's orderly end reads as 0.
    p.client.shutdown();
    EXPECT_EQ(p.server.read(buf, sizeof buf), 0);
}

TEST(NetSocket, WriteToGonePeerFailsWithoutSignal)
{
    // SIGPIPE keeps its default action: a raised signal would end the test.
    signal(SIGPIPE, SIG_DFL);
    Pair p;
    p.server.close();
    int r = 0;
    // The first write can still succeed, as the kernel takes the bytes before the closed peer
    // answers with a reset. The loop repeats until a write fails; which of the two codes comes
    // then depends on timing.
    for (int i = 0; i < 100 && r >= 0; i++)
        r = p.client.write("data", 4);
    EXPECT_TRUE(r == VORN_NET_ERR_BROKEN_PIPE || r == VORN_NET_ERR_CONNECTION_RESET) << r;
}

TEST(NetSocket, ConnectRefused)
{
    // A bound port that does not listen refuses connections.
    vorn_network_socket bound;
    // Stays open to the end of the test: it keeps the port from being taken by others and is what
    // the second bind collides with.
    bound.init();
    ASSERT_EQ(bound.create(AF_INET, SOCK_STREAM, 0), 1);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bound.bind((sockaddr*)&a, sizeof a), 1);
    socklen_t len = sizeof a;
    getsockname(bound.fd, (sockaddr*)&a, &len);

    vorn_network_socket c;
    c.init();
    ASSERT_EQ(c.create(AF_INET, SOCK_STREAM, 0), 1);
    EXPECT_EQ(c.connect((sockaddr*)&a, sizeof a), VORN_NET_ERR_CONNECTION_REFUSED);
    c.close();

    // The same address cannot be bound twice.
    vorn_network_socket second;
    second.init();
    ASSERT_EQ(second.create(AF_INET, SOCK_STREAM, 0), 1);
    // bind reports the address in use as a plain 0, whereas connect above hands back an error
    // code.
    EXPECT_EQ(second.bind((sockaddr*)&a, sizeof a), 0);
    second.close();
    bound.close();
}

TEST(NetSocket, AcceptFailureLeavesTargetAlone)
{
    vorn_network_socket s, target;
    s.init();
    target.init();
    // A marker and not an open descriptor. It shows that a failed accept writes nothing to the
    // target, and it is why target is not closed at the end.
    target.fd = 12345;
    ASSERT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
    // Not listening: EINVAL.
    EXPECT_EQ(s.accept(&target, nullptr, nullptr), VORN_NET_ERR_BAD_ARGUMENT);
    EXPECT_EQ(target.fd, 12345);
    // Non-blocking listener with nobody waiting: would block.
    Listener l;
    l.s.set_nonblocking();
    EXPECT_EQ(l.s.accept(&target, nullptr, nullptr), VORN_NET_ERR_WOULD_BLOCK);
    EXPECT_EQ(target.fd, 12345);
    s.close();
}

TEST(NetSocket, ModeSettersLogTheirFailure)
{
    qm_test::LogCapture log;
    vorn_network_socket s;
    s.init();
    EXPECT_EQ(s.set_blocking(), 0);
    EXPECT_EQ(s.set_nonblocking(), 0);
    EXPECT_EQ(log.text(),
        "Error in vorn_network_socket::set_blocking(), setting blocking mode failed.\n"
        "Error in vorn_network_socket::set_nonblocking(), setting nonblocking mode failed.\n");
    // The option setters answer 0 on a closed socket.
    EXPECT_EQ(s.set_nodelay(), 0);
    EXPECT_EQ(s.set_reuse_address(), 0);
    EXPECT_EQ(s.listen(), 0);
}

TEST(NetWait, SelectRefusesOversizedCount)
{
    fd_set r;
    FD_ZERO(&r);
    timeval tv = {0, 0};
    // An fd_set has room for FD_SETSIZE descriptors, so a larger count would make select reach
    // beyond the set.
    EXPECT_EQ(vorn_network_select(FD_SETSIZE + 1, &r, nullptr, nullptr, &tv), VORN_NET_ERR_BAD_ARGUMENT);
    EXPECT_EQ(vorn_network_select(0, nullptr, nullptr, nullptr, &tv), 0);
}

TEST(NetWait, PollServesHighDescriptors)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    int high = FD_SETSIZE + 100;
    // The highest usable descriptor is the limit minus one. With FD_SETSIZE at 1024, high is 1124
    // and the limit must be at least 1125.
    if (rl.rlim_cur <= (rlim_t)high)
        GTEST_SKIP() << "descriptor limit too low";
    Pair p;
    // A second descriptor for the same server socket, numbered too high for an fd_set.
    ASSERT_EQ(dup2(p.server.fd, high), high);
    pollfd pfd = {high, POLLIN, 0};
    EXPECT_EQ(vorn_network_poll(&pfd, 1, 0), 0);
    p.client.write("x", 1);
    // -1 waits without limit, which ends here because the byte has already been sent.
    EXPECT_EQ(vorn_network_poll(&pfd, 1, -1), 1);
    EXPECT_NE(pfd.revents & POLLIN, 0);
    close(high);
    pollfd bad = {0, POLLIN, 0};
    // poll itself takes an unsigned count, in which -1 would become a huge number.
    EXPECT_EQ(vorn_network_poll(&bad, -1, 0), VORN_NET_ERR_BAD_ARGUMENT);
}

} // namespace
