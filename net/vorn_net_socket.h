// vorn_net_socket: the thin layer over one POSIX socket descriptor and the
// library's own negative result codes.
//
// Every wrapper that can fail returns what the system call returned (zero or
// more) or the vorn_net_error mapped from errno right after the call. Only
// the two blocking-mode setters log. Descriptors made here are close-on-exec,
// and writes never raise SIGPIPE: a write to a peer that went away fails
// with VORN_NET_ERR_BROKEN_PIPE instead.
#ifndef VORN_NET_SOCKET_H
#define VORN_NET_SOCKET_H

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

// vorn_net_error: every failure code is negative. Codes without a name in
// this list (-3..-9, -17..-19, -27..-29, -33..-39) read as "unknown error".
enum {
    VORN_NET_ERR_UNKNOWN = -1,
    VORN_NET_ERR_NO_ERROR = -2,
    VORN_NET_ERR_UNINITIALIZED = -10,
    VORN_NET_ERR_BAD_ARGUMENT = -11,
    VORN_NET_ERR_BAD_ADDRESS = -12,
    VORN_NET_ERR_NO_DESCRIPTORS = -13,
    VORN_NET_ERR_NO_MEMORY = -14,
    VORN_NET_ERR_TOO_BIG = -15,
    VORN_NET_ERR_ADDRESS_IN_USE = -16,
    VORN_NET_ERR_BROKEN_PIPE = -20,
    VORN_NET_ERR_CONNECTION_RESET = -21,
    VORN_NET_ERR_HOST_DOWN = -22,
    VORN_NET_ERR_HOST_UNREACHABLE = -23,
    VORN_NET_ERR_NETWORK_DOWN = -24,
    VORN_NET_ERR_NETWORK_UNREACHABLE = -25,
    VORN_NET_ERR_NETWORK_RESET = -26,
    VORN_NET_ERR_WOULD_BLOCK = -30,
    VORN_NET_ERR_IN_PROGRESS = -31,
    VORN_NET_ERR_INTERRUPTED = -32,
    VORN_NET_ERR_CONNECTION_REFUSED = -40,
    VORN_NET_ERR_TIMEOUT = -41,
    VORN_NET_ERR_ALREADY = -42,
    VORN_NET_ERR_IS_CONNECTED = -43,
    VORN_NET_ERR_NOT_CONNECTED = -44
};

// The vorn_net_error for the current errno (0 gives VORN_NET_ERR_NO_ERROR;
// an errno without a code of its own gives VORN_NET_ERR_UNKNOWN).
int vorn_net_error_from_errno();
// The constant text of a code; "unknown error" for anything without a name,
// zero and positive numbers included.
const char* vorn_net_error_name(int code);
// 1 for a condition worth waiting out (in progress, would block,
// interrupted, no error); 0 for every other value.
int vorn_net_error_is_transient(int code);
// select(2): its result when zero or more, else the mapped code. A
// descriptor count above FD_SETSIZE is refused with
// VORN_NET_ERR_BAD_ARGUMENT instead of reading past the sets.
int vorn_network_select(
    int count, fd_set* read_set, fd_set* write_set, fd_set* except_set, struct timeval* timeout);
// poll(2) with a millisecond time-out (negative: no limit): its result when
// zero or more, else the mapped code. Serves any descriptor number.
int vorn_network_poll(struct pollfd* fds, int count, int milliseconds);
// Start-up hook of the socket layer; nothing to do on this platform.
void vorn_network_startup();

// One socket descriptor, embedded by value in its owner and never copied
// while open. A plain value: call init() before use; nothing closes the
// descriptor implicitly.
struct vorn_network_socket {
    int fd; // -1 when closed

    void init() { fd = -1; }
    // socket(2), close-on-exec; its result becomes the descriptor in every
    // case. 1 when a descriptor was made, else 0 (the descriptor is -1).
    int create(int family, int type, int protocol);
    // connect(2): 0, else the mapped code.
    int connect(const struct sockaddr* address, int length);
    // read(2): the count (0 = end of stream), else the mapped code.
    int read(void* buffer, int size);
    // send(2) without SIGPIPE: the count (0 is a valid count), else the
    // mapped code.
    int write(const void* data, int length);
    // close(2) when open (its result ignored), then fd := -1.
    void close();
    // shutdown(2) of both directions when open; result ignored.
    void shutdown();
    // TCP_NODELAY on: 1 or 0.
    int set_nodelay();
    // SO_REUSEADDR on: 1 or 0.
    int set_reuse_address();
    // bind(2): 1 or 0.
    int bind(const struct sockaddr* address, int length);
    // listen(2) with a backlog of 3: 1 or 0.
    int listen();
    // accept(2) on this socket; the new descriptor (close-on-exec) goes into
    // `client`, result 1. On failure `client` is unchanged and the result is
    // the mapped code. `address` and `length` may be NULL.
    int accept(vorn_network_socket* client, struct sockaddr* address, socklen_t* length);
    // Clear or set O_NONBLOCK: 1, or 0 after a logged failure.
    int set_blocking();
    int set_nonblocking();
};

#endif
