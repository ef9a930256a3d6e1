/*
 * Puts the POSIX calls for waiting, connecting, transferring and accepting behind plain int
 * results. Two result styles live side by side: select, poll, connect, read, write and accept hand
 * back a mapped negative code on failure, while create, bind, listen and the option setters answer
 * a bare 1 or 0. The mapping reads errno, so it has to run straight after the failing call. The
 * descriptor is the one piece of state, with -1 standing for closed; close() and shutdown() test
 * for it, the other methods pass it to the kernel as it is.
 */
#include "vorn_net_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "vorn_log.h"

int vorn_net_error_from_errno()
{
    // Taken into a local once, so the tests below all judge the same value.
    int e = errno;
    if (e == EAGAIN)
        return VORN_NET_ERR_WOULD_BLOCK;
    // Values outside 0..115 take the same answer as the switch's default, so a case added for a
    // larger errno would not be reached unless this bound moves too.
    if (e < 0 || e > 115)
        return VORN_NET_ERR_UNKNOWN;
    switch (e) {
    case 0:
        return VORN_NET_ERR_NO_ERROR;
    case EBADF:
    case EINVAL:
    case EBADFD:
    case ENOTSOCK:
        return VORN_NET_ERR_BAD_ARGUMENT;
    case EFAULT:
        return VORN_NET_ERR_BAD_ADDRESS;
    case ENFILE:
    case EMFILE:
        return VORN_NET_ERR_NO_DESCRIPTORS;
    case ENOMEM:
    case ENOBUFS:
        return VORN_NET_ERR_NO_MEMORY;
    case EMSGSIZE:
        return VORN_NET_ERR_TOO_BIG;
    case EADDRINUSE:
        return VORN_NET_ERR_ADDRESS_IN_USE;
    case EPIPE:
    case ESHUTDOWN:
        return VORN_NET_ERR_BROKEN_PIPE;
    case ECONNABORTED:
    case ECONNRESET:
        return VORN_NET_ERR_CONNECTION_RESET;
    case EHOSTDOWN:
        return VORN_NET_ERR_HOST_DOWN;
    case EHOSTUNREACH:
        return VORN_NET_ERR_HOST_UNREACHABLE;
    case ENETDOWN:
        return VORN_NET_ERR_NETWORK_DOWN;
    case ENETUNREACH:
        return VORN_NET_ERR_NETWORK_UNREACHABLE;
    case ENETRESET:
        return VORN_NET_ERR_NETWORK_RESET;
    // Shares the code of EAGAIN, so vorn_net_error_is_transient() counts it as a reason to try
    // again.
    case ERESTART:
        return VORN_NET_ERR_WOULD_BLOCK;
    case EINPROGRESS:
        return VORN_NET_ERR_IN_PROGRESS;
    case EINTR:
        return VORN_NET_ERR_INTERRUPTED;
    case ECONNREFUSED:
        return VORN_NET_ERR_CONNECTION_REFUSED;
    case ETIMEDOUT:
        return VORN_NET_ERR_TIMEOUT;
    case EALREADY:
        return VORN_NET_ERR_ALREADY;
    case EISCONN:
        return VORN_NET_ERR_IS_CONNECTED;
    case ENOTCONN:
        return VORN_NET_ERR_NOT_CONNECTED;
    default:
        return VORN_NET_ERR_UNKNOWN;
    }
}

const char* vorn_net_error_name(int code)
{
    // Indexed by code + 44: slot 0 is -44, slot 42 is -2.
    static const char* const names[43] = {
        "is not connected",                       // -44
        "already is connected",                   // -43
        "already done",                           // -42
        "timeout",                                // -41
        "connection refused",                     // -40
        "unknown error",                          // -39
        "unknown error",                          // -38
        "unknown error",                          // -37
        "unknown error",                          // -36
        "unknown error",                          // -35
        "unknown error",                          // -34
        "unknown error",                          // -33
        "interrupted",                            // -32
        "in progress",                            // -31
        "would block",                            // -30
        "unknown error",                          // -29
        "unknown error",                          // -28
        "unknown error",                          // -27
        "network was reset",                      // -26
        "network unreachable",                    // -25
        "network down",                           // -24
        "remote host unreachable",                // -23
        "remote host down",                       // -22
        "connection aborted/reset",               // -21
        "broken network pipe",                    // -20
        "unknown error",                          // -19
        "unknown error",                          // -18
        "unknown error",                          // -17
        "address in use",                         // -16
        "data too big for operation",             // -15
        "oom or buffer space",                    // -14
        "out of file descriptors",                // -13
        "address/segmentation fault",             // -12
        "bad function argument",                  // -11
        "network socket subsystem uninitialized", // -10
        "unknown error",                          // -9
        "unknown error",                          // -8
        "unknown error",                          // -7
        "unknown error",                          // -6
        "unknown error",                          // -5
        "unknown error",                          // -4
        "unknown error",                          // -3
        "no error",                               // -2
    };
    // This range check keeps the index within the 43 slots. VORN_NET_ERR_UNKNOWN (-1) lies just
    // outside it and gets its text here, not from the table.
    if (code < -44 || code > -2)
        return "unknown error";
    // For example -30 gives slot 14, "would block", and -2 gives slot 42, the last one. A new code
    // below -44 needs the table, the offset and the range check changed together.
    return names[code + 44];
}

// Callers use this to choose between keeping a connection and dropping it, so a code added here
// turns a fatal result into a retry in the connect, read and write paths.
int vorn_net_error_is_transient(int code)
{
    return code == VORN_NET_ERR_IN_PROGRESS || code == VORN_NET_ERR_WOULD_BLOCK
        || code == VORN_NET_ERR_INTERRUPTED || code == VORN_NET_ERR_NO_ERROR;
}

int vorn_network_select(
    int count, fd_set* read_set, fd_set* write_set, fd_set* except_set, struct timeval* timeout)
{
    // A count equal to FD_SETSIZE is accepted because select() takes the highest descriptor plus
    // one: with 1024 the highest descriptor looked at is 1023, the last one a set of that size
    // holds.
    if (count > FD_SETSIZE)
        return VORN_NET_ERR_BAD_ARGUMENT;
    int r = select(count, read_set, write_set, except_set, timeout);
    if (r < 0)
        return vorn_net_error_from_errno();
    return r;
}

int vorn_network_poll(struct pollfd* fds, int count, int milliseconds)
{
    // A negative count would become a huge unsigned number in the cast to nfds_t below.
    if (count < 0)
        return VORN_NET_ERR_BAD_ARGUMENT;
    // Negative time-outs are folded to -1, the value for which poll() is specified to wait without
    // limit.
    int r = poll(fds, (nfds_t)count, milliseconds < 0 ? -1 : milliseconds);
    if (r < 0)
        return vorn_net_error_from_errno();
    return r;
}

void vorn_network_startup()
{
}

// Overwrites fd without looking at it, so a descriptor still open here must be closed first or its
// number is lost.
int vorn_network_socket::create(int family, int type, int protocol)
{
    fd = socket(family, type | SOCK_CLOEXEC, protocol);
    return fd != -1 ? 1 : 0;
}

// On a nonblocking socket the usual answer is VORN_NET_ERR_IN_PROGRESS, which means the connect
// goes on in the background and its outcome has to be collected later.
int vorn_network_socket::connect(const struct sockaddr* address, int length)
{
    int r = ::connect(fd, address, (socklen_t)length);
    if (r < 0)
        return vorn_net_error_from_errno();
    return r;
}

int vorn_network_socket::read(void* buffer, int size)
{
    // A negative size is read as zero; converted directly to size_t it would permit a read far
    // beyond the buffer.
    ssize_t r = ::read(fd, buffer, size < 0 ? 0 : (size_t)size);
    if (r < 0)
        return vorn_net_error_from_errno();
    // The narrowing loses nothing: the count cannot exceed size, which is itself an int.
    return (int)r;
}

int vorn_network_socket::write(const void* data, int length)
{
    // send() is used because write() has no flags argument to hold MSG_NOSIGNAL. A negative length
    // counts as zero. The kernel may take fewer bytes than offered, so the caller has to continue
    // from the returned count.
    ssize_t r = ::send(fd, data, length < 0 ? 0 : (size_t)length, MSG_NOSIGNAL);
    if (r < 0)
        return vorn_net_error_from_errno();
    return (int)r;
}

void vorn_network_socket::close()
{
    if (fd != -1) {
        ::close(fd);
        // Makes a second close() harmless. The kernel reuses descriptor numbers, so closing the
        // old number again could hit an unrelated file or socket.
        fd = -1;
    }
}

// Ends the traffic but keeps the descriptor, so close() is still needed to release it.
void vorn_network_socket::shutdown()
{
    if (fd != -1)
        ::shutdown(fd, SHUT_RDWR);
}

// Turns off the Nagle algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
int vorn_network_socket::set_nodelay()
{
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 1 : 0;
}

// Has to come before bind() to matter, since the option is looked at when the address is claimed.
int vorn_network_socket::set_reuse_address()
{
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 1 : 0;
}

int vorn_network_socket::bind(const struct sockaddr* address, int length)
{
    return ::bind(fd, address, (socklen_t)length) == 0 ? 1 : 0;
}

int vorn_network_socket::listen()
{
    return ::listen(fd, 3) == 0 ? 1 : 0;
}

int vorn_network_socket::accept(vorn_network_socket* client, struct sockaddr* address, socklen_t* length)
{
    // On Linux the new descriptor does not inherit O_NONBLOCK from the listening one, so it starts
    // out blocking whatever mode this socket is in.
    int r = accept4(fd, address, length, SOCK_CLOEXEC);
    if (r < 0)
        return vorn_net_error_from_errno();
    // Replaces the client's fd without closing it, so the client should be in the closed state
    // when passed in.
    client->fd = r;
    return 1;
}

int vorn_network_socket::set_blocking()
{
    // The current flags are read first so that just O_NONBLOCK changes; F_SETFL replaces the whole
    // set of status flags.
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        vorn_log("Error in vorn_network_socket::set_blocking(), setting blocking mode failed.",
            VORN_LOG_FAILURE, VORN_LOG_SRC_NETWORK);
        return 0;
    }
    return 1;
}

int vorn_network_socket::set_nonblocking()
{
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        vorn_log("Error in vorn_network_socket::set_nonblocking(), setting nonblocking mode failed.",
            VORN_LOG_FAILURE, VORN_LOG_SRC_NETWORK);
        return 0;
    }
    return 1;
}
