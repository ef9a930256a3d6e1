#include "vorn_tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "vorn_log.h"
#include "vorn_ssl.h"
#include "vorn_text_buffer.h"

// ---------------------------------------------------------------------------
// Waits

enum {
    TCP_WAIT_TIMEOUT = 0,
    TCP_WAIT_READY = 1,
    TCP_WAIT_EXCEPTION = 2
    // a negative value is the vorn_net_error of a failed wait
};

// One poll(2) over `fd` for `want` (POLLIN or POLLOUT) and urgent data, the
// conditions a select over the wanted set and the exception set reports.
// Error and hang-up count as ready: the following call reports the reason.
static int tcp_wait(int fd, short want, int milliseconds)
{
    // The order of the tests below decides the result when several bits are set: an invalid
    // descriptor comes first, then urgent data, and readiness last. A descriptor that is both
    // readable and has urgent data therefore reports TCP_WAIT_EXCEPTION.
    pollfd p;
    p.fd = fd;
    p.events = (short)(want | POLLPRI);
    p.revents = 0;
    int r = vorn_network_poll(&p, 1, milliseconds);
    if (r < 0)
        return r;
    if (r == 0)
        return TCP_WAIT_TIMEOUT;
    if (p.revents & POLLNVAL)
        return VORN_NET_ERR_BAD_ARGUMENT;
    if (p.revents & POLLPRI)
        return TCP_WAIT_EXCEPTION;
    if (p.revents & (want | POLLERR | POLLHUP))
        return TCP_WAIT_READY;
    // Reached when poll() reported something other than the conditions tested above; the caller
    // treats it as nothing ready.
    return TCP_WAIT_TIMEOUT;
}

static int64_t tcp_now_ms()
{
    timespec ts;
    // The monotonic clock keeps running evenly when the system time is set, so a deadline neither
    // jumps ahead nor stalls.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A time budget: negative means no limit.
struct tcp_deadline {
    int64_t end;
    int unlimited;

    // Fixes the end point once, so that several waits in a row share one budget. The sum is made
    // in 64 bits and cannot overflow for a large int time-out.
    explicit tcp_deadline(int milliseconds)
        : end(tcp_now_ms() + (milliseconds < 0 ? 0 : milliseconds))
        , unlimited(milliseconds < 0)
    {
    }
    // Milliseconds left (0 when spent), or -1 without a limit.
    int left() const
    {
        // The -1 is passed on to poll() as "no limit". It also means that a caller's test for
        // left() == 0 does not fire on an unlimited wait.
        if (unlimited)
            return -1;
        int64_t l = end - tcp_now_ms();
        // With a budget of 500 ms and 180 ms gone this gives 320. What is left is at most the int
        // that was passed in, so the cast fits.
        return l > 0 ? (int)l : 0;
    }
};

// ---------------------------------------------------------------------------
// A socket BIO that sends with MSG_NOSIGNAL, so a TLS write to a peer that
// went away fails instead of raising SIGPIPE.

static int tcp_bio_fd(BIO* b)
{
    // The descriptor number itself is stored in the BIO's data pointer, so nothing is allocated
    // for it and nothing has to be freed.
    return (int)(intptr_t)BIO_get_data(b);
}

static int tcp_bio_write(BIO* b, const char* data, int length)
{
    // Flags left from an earlier call would make a hard error look like one worth retrying.
    BIO_clear_retry_flags(b);
    ssize_t r = send(tcp_bio_fd(b), data, length < 0 ? 0 : (size_t)length, MSG_NOSIGNAL);
    // The retry flag is how the TLS library learns that the socket was merely full or the call
    // interrupted: SSL_get_error() then reports SSL_ERROR_WANT_WRITE instead of a failure.
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        BIO_set_retry_write(b);
    return (int)r;
}

static int tcp_bio_read(BIO* b, char* buffer, int size)
{
    BIO_clear_retry_flags(b);
    ssize_t r = recv(tcp_bio_fd(b), buffer, size < 0 ? 0 : (size_t)size, 0);
    // The same signal for reading, seen by callers as SSL_ERROR_WANT_READ. A result of 0 sets no
    // flag, because it is the end of the stream and another try would bring nothing.
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        BIO_set_retry_read(b);
    return (int)r;
}

static int tcp_bio_puts(BIO* b, const char* text)
{
    return tcp_bio_write(b, text, (int)strlen(text));
}

static long tcp_bio_ctrl(BIO* b, int command, long number, void* pointer)
{
    (void)number;
    switch (command) {
    // Nothing is buffered here, so a flush has no work to do, but it must report success: the
    // handshake flushes its messages and would stop on a 0.
    case BIO_CTRL_FLUSH:
        return 1;
    // Answers the library's query for the descriptor, both through the pointer, when there is one,
    // and as the result.
    case BIO_C_GET_FD:
        if (pointer)
            *(int*)pointer = tcp_bio_fd(b);
        return tcp_bio_fd(b);
    default:
        return 0;
    }
}

static int tcp_bio_create(BIO* b)
{
    // Starts with -1 because 0 is a valid descriptor. ssl_try_connect() stores the real number
    // before the BIO is attached.
    BIO_set_data(b, (void*)(intptr_t)-1);
    // The library refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

static int tcp_bio_destroy(BIO* b)
{
    // The descriptor belongs to the vorn_tcp_socket, which closes it.
    BIO_set_data(b, (void*)(intptr_t)-1);
    return 1;
}

static BIO_METHOD* tcp_bio_method()
{
    // Built once, on the first call; C++ guarantees that concurrent first calls wait for the one
    // doing the work. A null result is kept as well, so after a failed allocation later TLS
    // connects fail at the BIO step.
    static BIO_METHOD* method = [] {
        // The descriptor type bit lets the library find this BIO when it is asked for the
        // connection's descriptor.
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vorn tcp socket");
        if (m) {
            BIO_meth_set_write(m, tcp_bio_write);
            BIO_meth_set_read(m, tcp_bio_read);
            BIO_meth_set_puts(m, tcp_bio_puts);
            BIO_meth_set_ctrl(m, tcp_bio_ctrl);
            BIO_meth_set_create(m, tcp_bio_create);
            BIO_meth_set_destroy(m, tcp_bio_destroy);
        }
        return m;
    }();
    return method;
}

// ---------------------------------------------------------------------------

static void tcp_log(const char* text, int type)
{
    vorn_log(text, type, VORN_LOG_SRC_NETWORK);
}

// Watches what the server sends during a handshake: the first record
// header, and the version its hello names.
static void tcp_ssl_message(
    int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl, void* arg)
{
    (void)version;
    (void)ssl;
    vorn_tcp_socket* s = (vorn_tcp_socket*)arg;
    const unsigned char* b = (const unsigned char*)buf;
    if (write_p || !s || !b)
        return;
    if (content_type == SSL3_RT_HEADER && s->peer_first_count == 0 && len >= sizeof s->peer_first_bytes) {
        memcpy(s->peer_first_bytes, b, sizeof s->peer_first_bytes);
        s->peer_first_count = (int)sizeof s->peer_first_bytes;
    } else if (content_type == SSL3_RT_HANDSHAKE && len >= 6 && b[0] == SSL3_MT_SERVER_HELLO
        && s->peer_hello_version == 0)
        s->peer_hello_version = b[4] << 8 | b[5];
}

// "TLS 1.2" and the like for a protocol version number.
static void tcp_version_name(int version, char* out, size_t size)
{
    switch (version) {
    case SSL3_VERSION:
        snprintf(out, size, "SSL 3.0");
        break;
    case TLS1_VERSION:
    case TLS1_1_VERSION:
    case TLS1_2_VERSION:
    case TLS1_3_VERSION:
        snprintf(out, size, "TLS 1.%d", (version & 0xff) - 1);
        break;
    default:
        snprintf(out, size, "version 0x%04x", (unsigned)version & 0xffff);
        break;
    }
}

// Append the TLS library's queued errors, oldest first and joined by "; ",
// to `out`; the queue is emptied. The oldest code, or 0 when there was none.
static unsigned long tcp_take_ssl_errors(vorn_text_buffer* out)
{
    unsigned long first = 0, e;
    while ((e = ERR_get_error()) != 0) {
        if (first)
            out->append("; ");
        else
            first = e;
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        out->append(text);
    }
    return first;
}

// The verbose line of vorn_log_ssl_error() for an error already taken off
// the queue.
static void tcp_log_ssl_error_code(unsigned long error, int code)
{
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    char message[1024];
    snprintf(message, sizeof message, "%s - err code %d.", text, code);
    vorn_log(message, VORN_LOG_VERBOSE, VORN_LOG_SRC_NETWORK);
}

vorn_tcp_socket::vorn_tcp_socket()
    : ssl(nullptr)
    , ssl_enabled(0)
    , address()
    , state(VORN_TCP_UNCONNECTED)
    , read_error(0)
    , write_error(0)
    , verify_host(nullptr)
    , read_full(0)
    , peer_hello_version(0)
    , peer_first_bytes()
    , peer_first_count(0)
{
    socket.init();
}

vorn_tcp_socket::~vorn_tcp_socket()
{
    // The owner is expected to call close() beforehand. A descriptor still open here is logged and
    // then closed, so it does not leak.
    if (socket.fd != -1) {
        tcp_log("Error in ~vorn_tcp_socket(), socket not closed.", VORN_LOG_FAILURE);
        socket.close();
    }
    if (ssl) {
        // Frees the BIO along with the TLS object, which took ownership of it in SSL_set_bio().
        SSL_free(ssl);
        ssl = nullptr;
    }
    safe_free(&verify_host);
}

// The common exit for a dead connection. It returns -1 so that callers can write "return drop()",
// and it leaves the error fields alone, so the code has to be stored there. The TLS object
// survives until the next TLS connect, disable_ssl() or the destructor.
int vorn_tcp_socket::drop()
{
    read_full = 0;
    state = VORN_TCP_UNCONNECTED;
    socket.close();
    return -1;
}

int vorn_tcp_socket::enable_ssl()
{
    // The flag is consulted when the TCP connect completes, so changing it during a connection
    // attempt would switch protocols midway.
    if (state != VORN_TCP_UNCONNECTED) {
        tcp_log("Error in vorn_tcp_socket::enable_ssl(), socket not in unconnected state.", VORN_LOG_FAILURE);
        return 0;
    }
    ssl_enabled = 1;
    return 1;
}

int vorn_tcp_socket::disable_ssl()
{
    if (state != VORN_TCP_UNCONNECTED) {
        tcp_log(
            "Error in vorn_tcp_socket::disable_ssl(), socket not in unconnected state.", VORN_LOG_FAILURE);
        return 0;
    }
    ssl_enabled = 0;
    // A TLS object left from an earlier connection has to go: reads and writes choose their path
    // by this pointer, not by ssl_enabled, and would otherwise send a plain connection's data
    // through it.
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    return 1;
}

// ssl_try_connect() reads this name while setting up the handshake, so it has to be set before the
// connect, and a change made later counts from the next connection on.
void vorn_tcp_socket::set_verify_host(const char* host)
{
    safe_free(&verify_host);
    verify_host = safe_strdup(host);
}

// Returns 1 when the connection is complete, 0 while it is under way and a negative value on
// failure. That value is -1 or, when connect() itself fails, the mapped code, so callers should
// test for less than zero.
int vorn_tcp_socket::start_nonblocking_connect(const sockaddr_in* addr, int port)
{
    // A running attempt or a live connection is refused without being disturbed; just write_error
    // changes.
    if (state == VORN_TCP_CONNECTING || state == VORN_TCP_SSL_CONNECTING) {
        write_error = VORN_NET_ERR_IN_PROGRESS;
        return -1;
    }
    if (state == VORN_TCP_CONNECTED) {
        write_error = VORN_NET_ERR_IS_CONNECTED;
        return -1;
    }
    if (!addr || port < 0 || port > 65535) {
        write_error = VORN_NET_ERR_BAD_ARGUMENT;
        return -1;
    }
    if (socket.fd != -1) {
        tcp_log(
            "Error in vorn_tcp_socket::start_nonblocking_connect(), socket not closed.", VORN_LOG_FAILURE);
        socket.close();
    }
    // create() tells no more than yes or no, so one code stands for whatever reason the system
    // had.
    if (!socket.create(AF_INET, SOCK_STREAM, 0)) {
        tcp_log("Error in vorn_tcp_socket::start_nonblocking_connect(), unable to create new socket?",
            VORN_LOG_CRITICAL);
        write_error = VORN_NET_ERR_NO_DESCRIPTORS;
        return -1;
    }
    // Set before connecting because ssl_try_connect() accepts no other state, and a connect that
    // succeeds at once goes straight there.
    state = VORN_TCP_CONNECTING;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr = addr->sin_addr;
    // The port comes from the argument in host byte order; the one inside addr is ignored. Port
    // 443 (0x01BB) is stored as the bytes 01 BB.
    address.sin_port = htons((uint16_t)port);

    // Has to precede connect(), which would otherwise hold the caller until the peer answers or
    // the system gives up.
    socket.set_nonblocking();
    int r = socket.connect((const sockaddr*)&address, (int)sizeof address);
    if (r == 0 || r == VORN_NET_ERR_IS_CONNECTED) {
        write_error = 0;
        return ssl_try_connect(0);
    }
    if (vorn_net_error_is_transient(r) || r == VORN_NET_ERR_ALREADY) {
        // The code explains why the result is 0, usually VORN_NET_ERR_IN_PROGRESS; it is no
        // failure, and it is cleared once the TCP connect succeeds.
        write_error = r;
        return 0;
    }
    write_error = r;
    drop();
    return r;
}

// Once the descriptor reports writable: the outcome of the TCP connect. 0
// when it succeeded; else write_error takes its code and the connection is
// dropped (-1).
int vorn_tcp_socket::check_connect_error()
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the outcome can be collected just once per attempt.
    if (getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        write_error = vorn_net_error_from_errno();
        return drop();
    }
    if (err != 0) {
        // The mapping function works on errno, so the fetched value is put there first. A refused
        // connect, for example, becomes ECONNREFUSED and then VORN_NET_ERR_CONNECTION_REFUSED
        // (-40).
        errno = err;
        write_error = vorn_net_error_from_errno();
        // The connection is about to be dropped, so a code that tells callers to keep waiting must
        // not remain.
        if (vorn_net_error_is_transient(write_error))
            write_error = VORN_NET_ERR_CONNECTION_RESET;
        return drop();
    }
    return 0;
}

int vorn_tcp_socket::timed_connect(const sockaddr_in* addr, int port, int milliseconds)
{
    tcp_deadline limit(milliseconds);
    int r = start_nonblocking_connect(addr, port);
    if (r == 1)
        return 1;
    if (r < 0)
        return -1;
    if (state == VORN_TCP_SSL_CONNECTING)
        return ssl_finish_handshake(limit.left(), milliseconds);

    for (;;) {
        int w = tcp_wait(socket.fd, POLLOUT, limit.left());
        if (w == TCP_WAIT_READY)
            break;
        if (w == TCP_WAIT_TIMEOUT) {
            write_error = VORN_NET_ERR_TIMEOUT;
            return drop();
        }
        if (w == TCP_WAIT_EXCEPTION) {
            write_error = VORN_NET_ERR_CONNECTION_RESET;
            return drop();
        }
        write_error = w;
        if (!vorn_net_error_is_transient(w))
            return drop();
        // An interrupted wait waits again for what is left of the time.
        if (!limit.unlimited && limit.left() == 0) {
            write_error = VORN_NET_ERR_TIMEOUT;
            return drop();
        }
    }
    if (check_connect_error() < 0)
        return -1;
    write_error = 0;
    r = ssl_try_connect(0);
    if (r == 0 && state == VORN_TCP_SSL_CONNECTING)
        r = ssl_finish_handshake(limit.left(), milliseconds);
    return r == 1 ? 1 : -1;
}

// Moves a pending connect on by one step without waiting: 1 when connected, 0 when there is more
// to do, -1 on failure. Called repeatedly, it goes from the TCP connect into the TLS handshake by
// itself. On a socket that is already connected it returns -1 with VORN_NET_ERR_IS_CONNECTED, so
// stop calling after a 1.
int vorn_tcp_socket::poll_connect()
{
    switch (state) {
    case VORN_TCP_CONNECTED:
        write_error = VORN_NET_ERR_IS_CONNECTED;
        return -1;
    case VORN_TCP_SSL_CONNECTING:
        return ssl_retry_connect();
    case VORN_TCP_CONNECTING:
        break;
    default:
        write_error = VORN_NET_ERR_NOT_CONNECTED;
        return -1;
    }
    int w = tcp_wait(socket.fd, POLLOUT, 0);
    if (w == TCP_WAIT_TIMEOUT)
        return 0;
    if (w == TCP_WAIT_EXCEPTION) {
        write_error = VORN_NET_ERR_CONNECTION_RESET;
        return drop();
    }
    if (w < 0) {
        write_error = w;
        if (vorn_net_error_is_transient(w))
            return 0;
        return drop();
    }
    if (check_connect_error() < 0)
        return -1;
    write_error = 0;
    return ssl_try_connect(0);
}

int vorn_tcp_socket::get_state()
{
    // Asking for the state can change it: this may complete the connect, begin the TLS handshake
    // or drop the socket. A handshake already begun is not advanced here; that takes
    // poll_connect().
    if (state == VORN_TCP_CONNECTING)
        poll_connect();
    return state;
}

int vorn_tcp_socket::ssl_try_connect(int blocking)
{
    if (!ssl_enabled) {
        state = VORN_TCP_CONNECTED;
        return 1;
    }
    const char* failure = nullptr;
    char message[1024];
    BIO* bio = nullptr;
    if (state != VORN_TCP_CONNECTING) {
        failure = "Error in vorn_tcp_socket::ssl_try_connect(), socket not in connecting state.";
        goto error_end;
    }
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    ERR_clear_error();
    ssl = vorn_ssl_context ? SSL_new(vorn_ssl_context) : nullptr;
    if (!ssl) {
        if (!vorn_ssl_context)
            tcp_log("Error in vorn_tcp_socket::ssl_try_connect(), TLS is not started (init_ssl).",
                VORN_LOG_FAILURE);
        vorn_log_ssl_error(this, 0);
        write_error = VORN_NET_ERR_CONNECTION_RESET;
        return drop();
    }
    // Writes may complete in part, as on a plain socket, and a retried write
    // may come from another buffer holding the same bytes.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    peer_hello_version = 0;
    peer_first_count = 0;
    SSL_set_msg_callback(ssl, tcp_ssl_message);
    SSL_set_msg_callback_arg(ssl, this);
    if (!SSL_set_cipher_list(ssl, vorn_ssl_cipher_list)) {
        failure = "Error in vorn_tcp_socket::ssl_try_connect(), unable to set cipher list?";
        goto error_end;
    }

    // The server must prove it is the host we meant: chain and name.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (!verify_host || !*verify_host) {
        failure
            = "Error in vorn_tcp_socket::ssl_try_connect(), no host name to verify the server certificate "
              "against.";
        goto error_end;
    }
    {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        int set;
        if (vorn_is_dotted_quad(verify_host))
            set = X509_VERIFY_PARAM_set1_ip_asc(param, verify_host);
        else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            set = X509_VERIFY_PARAM_set1_host(param, verify_host, 0);
            // The name also selects the server's certificate (SNI); an
            // address literal is never sent as a name.
            if (set == 1 && SSL_set_tlsext_host_name(ssl, verify_host) != 1) {
                snprintf(message, sizeof message,
                    "Error in vorn_tcp_socket::ssl_try_connect(), unable to send server name '%s'.",
                    verify_host);
                failure = message;
                goto error_end;
            }
        }
        if (set != 1) {
            snprintf(message, sizeof message,
                "Error in vorn_tcp_socket::ssl_try_connect(), unable to set host name '%s' to verify.",
                verify_host);
            failure = message;
            goto error_end;
        }
    }

    bio = tcp_bio_method() ? BIO_new(tcp_bio_method()) : nullptr;
    if (!bio) {
        failure = "Error in vorn_tcp_socket::ssl_try_connect(), set_fd failed?";
        goto error_end;
    }
    BIO_set_data(bio, (void*)(intptr_t)socket.fd);
    SSL_set_bio(ssl, bio, bio);

    state = VORN_TCP_SSL_CONNECTING;
    if (!blocking)
        return ssl_retry_connect();
    return ssl_finish_handshake(-1, -1);

error_end:
    tcp_log(failure, VORN_LOG_FAILURE);
    write_error = VORN_NET_ERR_CONNECTION_RESET;
    return drop();
}

// Drive the handshake to its end within `milliseconds` (negative: no
// limit): 1 connected; -1 failed (state kept as ssl_retry_connect leaves
// it) or out of time (-41, dropped, and logged with `budget`, the
// connect's whole time limit).
int vorn_tcp_socket::ssl_finish_handshake(int milliseconds, int budget)
{
    tcp_deadline limit(milliseconds);
    for (;;) {
        int r = ssl_retry_connect();
        if (r != 0)
            return r;
        short want = SSL_want_write(ssl) ? POLLOUT : POLLIN;
        int left = limit.left();
        int w = left == 0 ? TCP_WAIT_TIMEOUT : tcp_wait(socket.fd, want, left);
        if (w == TCP_WAIT_TIMEOUT) {
            char message[1024];
            snprintf(message, sizeof message,
                "Warning in vorn_tcp_socket::timed_connect(), TLS handshake with %s timed out after %d ms.",
                verify_host ? verify_host : "(null)", budget);
            tcp_log(message, VORN_LOG_PROTOCOL);
            write_error = VORN_NET_ERR_TIMEOUT;
            return drop();
        }
        if (w == TCP_WAIT_EXCEPTION) {
            write_error = VORN_NET_ERR_CONNECTION_RESET;
            return drop();
        }
        if (w < 0 && !vorn_net_error_is_transient(w)) {
            write_error = w;
            return drop();
        }
    }
}

int vorn_tcp_socket::ssl_retry_connect()
{
    if (!ssl) {
        tcp_log("Error in vorn_tcp_socket::ssl_retry_connect(), NULL ssl context?", VORN_LOG_FAILURE);
        write_error = VORN_NET_ERR_CONNECTION_RESET;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(ssl);
    int saved_errno = errno;
    if (r > 0) {
        X509* cert = SSL_get1_peer_certificate(ssl);
        if (cert) {
            X509_free(cert);
            // Watching what the server sends was for this handshake only.
            SSL_set_msg_callback(ssl, nullptr);
            state = VORN_TCP_CONNECTED;
            return 1;
        }
        tcp_log("SSL connect failed in vorn_tcp_socket::ssl_retry_connect().", VORN_LOG_PROTOCOL);
        tcp_log("Warning in vorn_tcp_socket::ssl_retry_connect(), the server presented no certificate.",
            VORN_LOG_PROTOCOL);
        write_error = VORN_NET_ERR_CONNECTION_RESET;
        return -1;
    }
    int e = SSL_get_error(ssl, r);
    if (r < 0 && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE))
        return 0;
    int verbose = 0;
    if (r == 0)
        tcp_log("Warning in vorn_tcp_socket::ssl_retry_connect(), SSL connect failed due to protocol issue.",
            VORN_LOG_PROTOCOL);
    else if (e == SSL_ERROR_ZERO_RETURN)
        tcp_log("Controlled ssl close in vorn_tcp_socket::ssl_retry_connect(), bailing.", VORN_LOG_PROTOCOL);
    else {
        tcp_log("SSL connect failed in vorn_tcp_socket::ssl_retry_connect().", VORN_LOG_PROTOCOL);
        verbose = 1;
    }
    log_tls_failure("ssl_retry_connect", 1, e, saved_errno, verbose);
    write_error = VORN_NET_ERR_CONNECTION_RESET;
    return -1;
}

void vorn_tcp_socket::log_tls_failure(
    const char* method, int in_handshake, int e, int saved_errno, int verbose)
{
    vorn_text_buffer queued;
    queued.clear();
    unsigned long first = tcp_take_ssl_errors(&queued);
    if (verbose)
        tcp_log_ssl_error_code(first, e);
    const char* host = verify_host ? verify_host : "(null)";
    char message[1024];
    long verdict = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verdict != X509_V_OK) {
        snprintf(message, sizeof message,
            "Warning in vorn_tcp_socket::%s(), server certificate refused%s: %s.", method,
            in_handshake ? "" : " in a renegotiation", X509_verify_cert_error_string(verdict));
        tcp_log(message, VORN_LOG_PROTOCOL);
        return;
    }
    // What the server did, as far as it shows: an old protocol, or an answer
    // that is no TLS at all (a plain-text server on the port).
    char detail[256];
    detail[0] = 0;
    if (in_handshake && peer_hello_version > 0 && peer_hello_version < TLS1_2_VERSION) {
        char name[32];
        tcp_version_name(peer_hello_version, name, sizeof name);
        snprintf(
            detail, sizeof detail, "the server offered %s, below TLS 1.2, the lowest version allowed", name);
    } else if (in_handshake && peer_first_count > 0
        && (peer_first_bytes[0] < SSL3_RT_CHANGE_CIPHER_SPEC || peer_first_bytes[0] > SSL3_RT_APPLICATION_DATA
            || peer_first_bytes[1] != SSL3_VERSION_MAJOR)) {
        char begins[sizeof peer_first_bytes + 1];
        for (int i = 0; i < peer_first_count; i++) {
            unsigned char c = peer_first_bytes[i];
            begins[i] = c >= 0x20 && c < 0x7f && c != '"' ? (char)c : '.';
        }
        begins[peer_first_count] = 0;
        snprintf(detail, sizeof detail, "the server's answer is not TLS, it begins \"%s\"", begins);
    } else if (in_handshake && ERR_GET_LIB(first) == ERR_LIB_SSL
        && ERR_GET_REASON(first) == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
        // A server that reads the versions a client lists and finds none it
        // speaks refuses them all at once.
        snprintf(detail, sizeof detail, "the server speaks no version from TLS 1.2 on");
    }
    const char* cause = queued.text;
    if (queued.length == 0) {
        if (e == SSL_ERROR_SYSCALL && saved_errno != 0)
            cause = strerror(saved_errno);
        else if (e == SSL_ERROR_ZERO_RETURN)
            cause = "the server closed the connection with close_notify";
        else
            cause = "the server closed the connection";
    }
    vorn_text_buffer t;
    t.clear();
    t.append("Warning in vorn_tcp_socket::");
    t.append(method);
    t.append(in_handshake ? "(), TLS handshake with " : "(), TLS connection with ");
    t.append(host);
    t.append(" failed: ");
    if (detail[0]) {
        t.append(detail);
        t.append(" (");
    }
    t.append(cause);
    t.append(detail[0] ? ")." : ".");
    tcp_log(t.text, VORN_LOG_PROTOCOL);
}

int vorn_tcp_socket::nonblocking_read(void* buffer, int size)
{
    if (state != VORN_TCP_CONNECTED) {
        read_error = VORN_NET_ERR_NOT_CONNECTED;
        return -1;
    }
    if (!buffer || size <= 0)
        return 0;
    if (ssl) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_read(ssl, buffer, size);
        if (r > 0)
            return r;
        int saved_errno = errno;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return 0;
        if (e == SSL_ERROR_ZERO_RETURN) {
            read_error = 0;
            return drop();
        }
        // An end of stream without close_notify may cut a message short:
        // it is never taken for an orderly end.
        unsigned long queued = ERR_peek_error();
        int unterminated = (e == SSL_ERROR_SYSCALL && saved_errno == 0 && queued == 0)
            || (e == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        if (unterminated)
            tcp_log("Warning in vorn_tcp_socket::nonblocking_read(), TLS stream ended without close_notify.",
                VORN_LOG_PROTOCOL);
        tcp_log("Unexpected ssl close in vorn_tcp_socket::nonblocking_read().", VORN_LOG_VERBOSE);
        read_error = VORN_NET_ERR_CONNECTION_RESET;
        if (unterminated)
            vorn_log_ssl_error(this, e);
        else
            log_tls_failure("nonblocking_read", 0, e, saved_errno, 1);
        return drop();
    }
    int r = socket.read(buffer, size);
    if (r > 0)
        return r;
    if (r == 0) {
        read_error = 0;
        return drop();
    }
    read_error = r;
    if (vorn_net_error_is_transient(r))
        return 0;
    return drop();
}

int vorn_tcp_socket::nonblocking_write(const void* data, int length)
{
    if (state != VORN_TCP_CONNECTED) {
        write_error = VORN_NET_ERR_NOT_CONNECTED;
        return -1;
    }
    if (!data || length <= 0)
        return 0;
    if (ssl) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_write(ssl, data, length);
        if (r > 0)
            return r;
        int saved_errno = errno;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return 0;
        if (e == SSL_ERROR_ZERO_RETURN) {
            write_error = 0;
            tcp_log("Clean SSL shutdown in vorn_tcp_socket::nonblocking_write().", VORN_LOG_VERBOSE);
        } else {
            write_error = VORN_NET_ERR_CONNECTION_RESET;
            tcp_log("Unexpected ssl close in vorn_tcp_socket::nonblocking_write().", VORN_LOG_VERBOSE);
            log_tls_failure("nonblocking_write", 0, e, saved_errno, 0);
        }
        return drop();
    }
    int r = socket.write(data, length);
    if (r >= 0)
        return r;
    write_error = r;
    if (vorn_net_error_is_transient(r))
        return 0;
    return drop();
}

// Returns 1 when ready, 0 when the time ran out or the wait was interrupted, and -1 after dropping
// the socket. The caller passes the field for its own direction as error; a plain time-out leaves
// it unchanged.
int vorn_tcp_socket::wait_ready(short want, int milliseconds, int* error)
{
    int w = tcp_wait(socket.fd, want, milliseconds);
    if (w == TCP_WAIT_TIMEOUT)
        return 0;
    // Urgent data is not supported on these connections and ends them, even if ordinary data is
    // waiting too.
    if (w == TCP_WAIT_EXCEPTION) {
        *error = VORN_NET_ERR_CONNECTION_RESET;
        return drop();
    }
    if (w < 0) {
        *error = w;
        if (vorn_net_error_is_transient(w))
            return 0;
        return drop();
    }
    return 1;
}

// Returns what nonblocking_read() does, with 0 also standing for a time-out. One successful read
// ends the call, so it may deliver fewer bytes than asked for.
int vorn_tcp_socket::timed_read(void* buffer, int size, int milliseconds)
{
    if (state != VORN_TCP_CONNECTED) {
        read_error = VORN_NET_ERR_NOT_CONNECTED;
        return -1;
    }
    if (!buffer || size <= 0)
        return 0;
    // Bytes already decrypted inside the TLS object are served at once, and
    // so are bytes waiting in the kernel while the stream keeps the reader
    // busy: no wait before a read that finds data.
    if (ssl || read_full) {
        int before = read_error;
        int r = nonblocking_read(buffer, size);
        if (r != 0) {
            // A filled buffer suggests that more is waiting, so the next call tries the read
            // before polling. With a 4096-byte buffer, a read of 4096 sets the flag and a read of
            // 100 clears it.
            read_full = r == size;
            return r;
        }
        // Nothing there: the wait decides, as if no read had been made.
        read_error = before;
    }
    read_full = 0;
    // The budget starts after the attempt above, which does not wait.
    tcp_deadline limit(milliseconds);
    for (;;) {
        // TLS may need to send before it can read on (and the reverse for
        // writes): wait for what it asked for.
        short want = ssl && SSL_want_write(ssl) ? POLLOUT : POLLIN;
        int w = wait_ready(want, limit.left(), &read_error);
        // An interrupted wait also ends the call with 0, possibly before the time is up, so the
        // caller decides whether to go on.
        if (w != 1)
            return w;
        int r = nonblocking_read(buffer, size);
        // Readable but nothing whole yet (a TLS record still arriving): wait
        // on for what is left of the time.
        if (r != 0 || limit.left() == 0) {
            read_full = r == size;
            return r;
        }
    }
}

int vorn_tcp_socket::timed_write(const void* data, int length, int milliseconds)
{
    if (state != VORN_TCP_CONNECTED) {
        write_error = VORN_NET_ERR_NOT_CONNECTED;
        return -1;
    }
    if (!data || length <= 0)
        return 0;
    tcp_deadline limit(milliseconds);
    for (;;) {
        short want = ssl && SSL_want_read(ssl) ? POLLIN : POLLOUT;
        int w = wait_ready(want, limit.left(), &write_error);
        if (w != 1)
            return w;
        int r = nonblocking_write(data, length);
        // Returns after the first bytes are taken, which may be fewer than length; sending the
        // rest is up to the caller. A 0 with time left leads to another wait.
        if (r != 0 || limit.left() == 0)
            return r;
    }
}

// Closes without sending a TLS close_notify. The error fields keep their values, and the TLS
// object stays until it is replaced or freed.
void vorn_tcp_socket::close()
{
    read_full = 0;
    state = VORN_TCP_UNCONNECTED;
    socket.close();
}

// ---------------------------------------------------------------------------

int vorn_is_dotted_quad(const char* text)
{
    if (!text || !*text)
        return 0;
    const char* p = text;
    for (int field = 0; field < 4; field++) {
        if (field > 0) {
            if (*p != '.')
                return 0;
            p++;
        }
        int digits = 0, value = 0;
        // Stops after four digits, so value cannot overflow on a long run of them: "12345" ends
        // with value 1234 and is turned down by the digit count below.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            digits++;
            p++;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return 0;
        // "010" would read as octal elsewhere: refuse the ambiguity.
        if (digits > 1 && p[-digits] == '0')
            return 0;
    }
    return *p == 0 ? 1 : 0;
}

// Returns 1 with the IPv4 address and family filled in, or 0 with addr untouched. The port in addr
// is left alone in both cases.
int vorn_resolve_host(const char* host, sockaddr_in* addr)
{
    if (!host || !addr)
        return 0;
    // A plain address needs no lookup, so it works without a name server.
    if (vorn_is_dotted_quad(host)) {
        in_addr a;
        if (inet_pton(AF_INET, host, &a) != 1)
            return 0;
        addr->sin_addr = a;
        addr->sin_family = AF_INET;
        return 1;
    }
    // The resolver would read other numeric forms (octal or hex fields, fewer
    // than four parts) as some address: refuse them rather than guess.
    in_addr legacy;
    if (inet_aton(host, &legacy)) {
        char message[1024];
        snprintf(message, sizeof message,
            "Warning in vorn_resolve_host(), ambiguous numeric host '%s' refused.", host);
        vorn_log(message, VORN_LOG_FORMAT, VORN_LOG_SRC_NETWORK);
        return 0;
    }
    vorn_network_startup();
    addrinfo hints;
    // getaddrinfo() requires the hint fields that are not used to be zero.
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0 || !results)
        return 0;
    int ok = 0;
    // Takes the first usable IPv4 entry, in the order the resolver returned them; further
    // addresses are not kept as alternatives.
    for (addrinfo* r = results; r; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr && r->ai_addrlen >= sizeof(sockaddr_in)) {
            addr->sin_addr = ((const sockaddr_in*)r->ai_addr)->sin_addr;
            addr->sin_family = AF_INET;
            ok = 1;
            break;
        }
    }
    // The address was copied out above, so the list can be released whether or not an entry was
    // found.
    freeaddrinfo(results);
    return ok;
}

void vorn_log_ssl_error(vorn_tcp_socket* socket, int code)
{
    (void)socket;
    tcp_log_ssl_error_code(ERR_get_error(), code);
}
