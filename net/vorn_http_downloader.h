// vorn_http_downloader: one blocking HTTP GET of one path from one host.
//
// The body goes either to a file (file mode) or, block by block, to a data
// callback (callback mode, whenever download_data_callback is set). It joins
// the TCP socket (vorn_tcp_socket.h) and the HTTP processor
// (vorn_http_processor.h): connect, let the processor build the request,
// write it out, feed every block read back into the processor.
//
// A download succeeds only when a 200 response was received whole: a framed
// body (Content-Length or chunked) completed, or a body without framing that
// the server ended with an orderly close. Interim 1xx responses are passed
// over, at most VORN_HTTP_DOWNLOADER_MAX_INTERIM of them. A connection that
// ends before or inside a framed body, a reset, a refused head or body piece,
// a malformed response, or a server that makes no progress for the silence
// limit all fail it. The silence limit is `idle_limit` x `timeout_ms`
// milliseconds on a monotonic clock, counted from the request (receiving) or
// from the last byte taken (sending); while receiving, only body bytes of the
// final response are progress, so neither interim responses nor a trickled
// head hold a download open. Signals that cut a wait short change nothing. In file mode the destination file
// is replaced by a new, empty file (vorn_create_fresh_file) only when the 200
// head arrives, and a failed download removes the file it had made; a
// download that never got that far leaves the file as it was. The file is
// written in pieces of VORN_HTTP_DOWNLOADER_FILE_BUFFER bytes; every write,
// the flush, the fsync (with sync_output) and the close are checked, and a
// failure of any fails the download.
//
// Use: construct on the stack; for callback mode set the callbacks and
// user_data; set_connection(); one download(); destroy. One thread.
#ifndef VORN_HTTP_DOWNLOADER_H
#define VORN_HTTP_DOWNLOADER_H

#include <netinet/in.h>
#include <stdio.h>

#include "vorn_tcp_socket.h"
#include "vorn_text_buffer.h"

class vorn_http_data_processor_oline;

// Put a new, empty regular file at `path` and open it for writing: whatever
// stands there first is removed (a symbolic link itself, never what it
// points to), then the file is created exclusively and without following a
// link, so no other file is ever written through it. The descriptor
// (close-on-exec), or -1 with errno set: nothing could be removed or created
// there (a folder, a file put back in between, no permission).
int vorn_create_fresh_file(const char* path);

// Receives one piece of the body; nonzero lets the download go on.
typedef int (*vorn_download_data_callback)(void* user_data, const void* data, int len);
// Progress in body bytes; expected is the Content-Length, -1 without one.
typedef void (*vorn_download_progress_callback)(void* user_data, int received, int expected);

enum {
    VORN_HTTP_DOWNLOADER_BLOCK = 8192,        // bytes per read and per write
    VORN_HTTP_DOWNLOADER_TIMEOUT_MS = 5000,   // each wait: connect, read, write
    VORN_HTTP_DOWNLOADER_IDLE_LIMIT = 6,      // waits without progress before giving up
    VORN_HTTP_DOWNLOADER_MAX_INTERIM = 16,    // interim (1xx) responses taken per request
    VORN_HTTP_DOWNLOADER_FILE_BUFFER = 262144 // file mode: bytes gathered per write to the file
};

class vorn_http_downloader {
public:
    int use_ssl;                            // 1: connect with TLS, verifying the host's certificate
    int port;                               // TCP port
    struct sockaddr_in address;             // resolved by set_connection()
    vorn_text_buffer destination_file_name; // file mode target; length 0 = none
    FILE* output;                           // the destination while it is open, else NULL
    int expected_length;                    // Content-Length of the response, -1 without one
    int received_length;                    // body bytes passed on so far
    vorn_tcp_socket socket;                 // the connection
    vorn_download_data_callback download_data_callback;         // callback mode when set
    vorn_download_progress_callback download_progress_callback; // optional
    void* user_data;                                            // first argument of both callbacks

    // Limits, written by the owner before download().
    int timeout_ms; // each wait, VORN_HTTP_DOWNLOADER_TIMEOUT_MS at first; negative: no limit
    int idle_limit; // silence limit in waits of timeout_ms (6); 0 or less: one wait
    int max_length; // most body bytes accepted; -1 (the default) = no limit
    // File mode, optional: told each body piece once the file has taken it,
    // with user_data; 0 fails the download as a refused piece does.
    vorn_download_data_callback file_data_callback;
    int sync_output; // file mode: flush and fsync the file before closing it (0 by default)

    // What the last download saw.
    int address_valid;     // set_connection() resolved its host
    int status;            // status of the final response head, 0 before one
    int body_started;      // a 200 head was accepted (file mode: the file is open)
    int body_to_close;     // the accepted body has no framing: it ends with the connection
    int message_done;      // the 200 response completed
    int output_opened;     // this download created or emptied the destination file
    int output_failed;     // writing or closing the destination failed
    int discard_body;      // internal: body bytes are dropped (see download())
    int interim_responses; // interim (1xx) response heads received

    // Everything empty, NULL or zero; expected_length -1.
    vorn_http_downloader();
    // Closes an open destination and destroys the socket.
    ~vorn_http_downloader();
    vorn_http_downloader(const vorn_http_downloader&) = delete;
    vorn_http_downloader& operator=(const vorn_http_downloader&) = delete;

    // Store port and TLS choice and resolve `host` (IPv4) at once. 1 when it
    // resolved; 0 otherwise (also for NULL), and download() then fails at
    // the connect without trying any address.
    int set_connection(const char* host, int port, int use_ssl);
    // GET `path` from the connection set before; `host` goes into the Host
    // header and is the name the TLS certificate must match. Callback mode,
    // or file mode with destination_file_name already set. 1 success, 0
    // failure (logged). The socket is closed on every return.
    int download(const char* host, const char* path);
    // File mode: the body goes to `destination`. Refused (0) while a data
    // callback is set.
    int download(const char* host, const char* path, const char* destination);

    // The processor's callbacks; user_data is the downloader.
    static void callback_connection_close(vorn_http_data_processor_oline* p, void* user_data);
    static int callback_message_received(vorn_http_data_processor_oline* p, void* user_data);
    static int callback_content_data_received(
        vorn_http_data_processor_oline* p, void* user_data, const void* data, int len);
    static int callback_message_complete(vorn_http_data_processor_oline* p, void* user_data);
    static int callback_content_body_get_tx_data(
        vorn_http_data_processor_oline* p, void* user_data, char* buf, int max);

    // The silence limit in milliseconds (idle_limit x timeout_ms, without
    // overflow; timeout_ms when idle_limit is 0 or less); -1 when timeout_ms
    // is negative (no limit).
    long long silence_limit_ms() const;

private:
    char* output_buffer; // the destination's stdio buffer while it is open
    int open_output();
    int close_output();
    void discard_output();
    int fail();
};

#endif
