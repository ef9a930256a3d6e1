// vorn_tcp_socket: the library's client connection, one IPv4 TCP connection
// with optional TLS, driven without threads through a non-blocking
// descriptor and poll(2) waits with millisecond time-outs.
//
// Results: a count, 0 when nothing can be done now, or -1 with the reason
// left as a vorn_net_error in read_error or write_error (0 in read_error
// after an orderly end). Every TLS failure is VORN_NET_ERR_CONNECTION_RESET.
//
// TLS connections are made from the process-wide context (vorn_ssl.h) and
// always verify the server: its certificate must chain to the context's
// trust store and match the expected host (set_verify_host), which is also
// sent as the server name. There is no unverified mode. A TLS peer that ends
// the stream without a close_notify is a failure, not an orderly end. Every
// TLS failure is logged with its reason on a protocol line (the verdict on
// the certificate, the old version a server offered, an answer that is not
// TLS, the TLS library's errors, or the handshake's time-out), so that it
// shows at the level the caller's failure line shows at.
//
// Descriptors are close-on-exec and writes never raise SIGPIPE. A socket is
// used by one thread at a time.
#ifndef VORN_TCP_SOCKET_H
#define VORN_TCP_SOCKET_H

#include <netinet/in.h>
#include <openssl/types.h>

#include "vorn_net_socket.h"

// Connection states; exactly one bit is set.
enum vorn_tcp_state {
    VORN_TCP_UNCONNECTED = 1,
    VORN_TCP_CONNECTING = 2,
    VORN_TCP_SSL_CONNECTING = 4,
    VORN_TCP_CONNECTED = 8
};

class vorn_tcp_socket {
public:
    SSL* ssl; // TLS object of the current or last TLS connection, or NULL
    int ssl_enabled;
    vorn_network_socket socket;
    sockaddr_in address; // peer of the last connect
    int state;           // a vorn_tcp_state
    int read_error;      // vorn_net_error of the last failed read; 0 after an orderly end
    int write_error;     // vorn_net_error of the last failed write or connect step
    char* verify_host;   // owned; the host the TLS server's certificate must match
    int read_full;       // the last timed read filled its buffer: more is likely waiting
    // What the server sent in the current TLS handshake, so that a failure
    // can say why: the version of its hello (0 until one came) and the first
    // bytes it sent (a record header, or what a server that speaks no TLS
    // answered).
    int peer_hello_version;
    unsigned char peer_first_bytes[5];
    int peer_first_count;

    vorn_tcp_socket();
    // An open descriptor is logged and closed; the TLS object and the
    // expected host are released.
    ~vorn_tcp_socket();
    vorn_tcp_socket(const vorn_tcp_socket&) = delete;
    vorn_tcp_socket& operator=(const vorn_tcp_socket&) = delete;

    // Use TLS for the following connections. Only while unconnected (else
    // logged, 0); 1 otherwise.
    int enable_ssl();
    // Plain connections from now on; releases the TLS object. Only while
    // unconnected (else logged, 0); 1 otherwise.
    int disable_ssl();
    // Replace the expected host with a copy of `host`; NULL clears it. A TLS
    // connect without an expected host is refused.
    void set_verify_host(const char* host);

    // Start connecting to the IPv4 address of `addr` at `port`: 1 connected,
    // 0 under way (finish with poll_connect or get_state), negative failure
    // (-1 for a refusal of the call itself, else the connect's code).
    int start_nonblocking_connect(const sockaddr_in* addr, int port);
    // Connect, TLS handshake included, within `milliseconds` (negative: no
    // limit): 1 connected, -1 failure (write_error: -41 when time ran out,
    // the connect's own code such as -40 when it was refused, -21 for TLS).
    int timed_connect(const sockaddr_in* addr, int port, int milliseconds);
    // One look without waiting at a connect under way: 1 connected, 0 not
    // yet, -1 failure.
    int poll_connect();
    // The state, after one poll_connect while connecting.
    int get_state();
    // Begin TLS on a TCP connection that just completed (or only mark it
    // connected without TLS). With `blocking` the handshake is driven to its
    // end, however long it takes; without, one step is made. 1 connected,
    // 0 handshake under way, -1 failure.
    int ssl_try_connect(int blocking);
    // One handshake step: 1 connected, 0 wants to wait, -1 failure (the
    // state stays VORN_TCP_SSL_CONNECTING until close).
    int ssl_retry_connect();

    // Bytes read; 0 nothing now; -1 connection over (read_error 0: an
    // orderly end).
    int nonblocking_read(void* buffer, int size);
    // Bytes written; 0 would block; -1 connection over.
    int nonblocking_write(const void* data, int length);
    // As nonblocking_read after waiting up to `milliseconds` for data (0:
    // only look; negative: no limit). A time-out or an interrupted wait
    // gives 0. While the stream keeps the reader busy (the last timed read
    // filled its buffer, or TLS holds decrypted bytes) the read comes first
    // and the wait only when it would block; the results are those of the
    // wait-first order. A read that stops short (the kernel's queue drained,
    // or urgent data reached) makes the next call wait first, so urgent
    // data is still seen by the wait and ends the connection.
    int timed_read(void* buffer, int size, int milliseconds);
    // As nonblocking_write after waiting up to `milliseconds` for room.
    int timed_write(const void* data, int length, int milliseconds);
    // Unconnected with the descriptor closed; no TLS close message is sent.
    // The TLS object stays until the next handshake, disable_ssl or the
    // destructor.
    void close();

private:
    int drop();
    // Wait up to `milliseconds` for `want` (POLLIN/POLLOUT) on the socket:
    // 1 when ready; 0 on a time-out or a passing failure; -1 with the
    // connection dropped. A failure's code goes to *error.
    int wait_ready(short want, int milliseconds, int* error);
    int check_connect_error();
    int ssl_finish_handshake(int milliseconds, int budget);
    // Log why TLS failed, as one protocol line from `method`: the verdict on
    // the server's certificate, the version it offered, an answer that is
    // not TLS, or the TLS library's queued errors (taken off the queue).
    // `in_handshake` tells the first handshake from a failure later on (a
    // renegotiation included); `e` and `saved_errno` are what the failed TLS
    // call left. With `verbose` the oldest queued error is first logged as
    // vorn_log_ssl_error() does.
    void log_tls_failure(const char* method, int in_handshake, int e, int saved_errno, int verbose);
};

// 1 when `text` is exactly an IPv4 address in dotted-quad form: four
// decimal fields of 0..255 without leading zeros, nothing else.
int vorn_is_dotted_quad(const char* text);
// Put the IPv4 address of `host` into `addr` (family AF_INET, port
// untouched): 1, or 0 with `addr` unchanged when the host cannot be
// resolved. A numeric text in any other form than a strict dotted quad
// ("010.1.1.1", "127.1", "0x7f000001") is refused, not guessed at.
int vorn_resolve_host(const char* host, sockaddr_in* addr);
// Log the TLS library's oldest queued error with `code` (verbose).
void vorn_log_ssl_error(vorn_tcp_socket* socket, int code);

#endif
