// vorn_http_data_processor_oline: the HTTP/1.x message processor of one
// connection, for either role.
//
// The record owns no socket. Its owner hands it every received byte with
// process_received_data() and takes every byte to send with get_tx_data().
// As a client it builds requests (start_http_GET, start_http_POST,
// start_http_HEAD) and reads responses; as a server it reads requests and
// builds responses (send_response and the fixed responses). It reports through
// five callbacks, each called with the record first and user_data second; the
// int-returning ones answer nonzero to go on.
//
// Every text lives inline in a fixed array and is cut to keep its NUL. The
// record owns both cookie lists and the buffers of its output queue; the
// callbacks and user_data belong to the owner. One thread at a time.
#ifndef VORN_HTTP_PROCESSOR_H
#define VORN_HTTP_PROCESSOR_H

#include "vorn_data_queue.h"
#include "vorn_text_buffer.h"

// Codes of `version`: the version of the last received message.
enum vorn_http_version {
    VORN_HTTP_VERSION_BELOW_1_0 = 0, // "HTTP/" with a number below 1.0
    VORN_HTTP_VERSION_1_0 = 10,      // "HTTP/1.0"
    VORN_HTTP_VERSION_1_1 = 11,      // "HTTP/1.1"
    VORN_HTTP_VERSION_OTHER = 20     // anything else, and before any message
};

// Codes of `content_type` and of the content-type argument of the builders.
enum vorn_http_content_type {
    VORN_HTTP_CONTENT_TEXT_PLAIN = 1,
    VORN_HTTP_CONTENT_TEXT_HTML = 2,
    VORN_HTTP_CONTENT_FORM_URLENCODED = 10,
    VORN_HTTP_CONTENT_XML = 11,
    VORN_HTTP_CONTENT_RSS_XML = 12,
    VORN_HTTP_CONTENT_JSON = 13,
    VORN_HTTP_CONTENT_OCTET_STREAM = 14,
    VORN_HTTP_CONTENT_UNKNOWN = 99 // a received type none of the above
};

// Values of `chunk_state` while a chunked body is read; 0 outside one.
enum {
    VORN_HTTP_CHUNK_SIZE = 1,   // the size line of the next chunk
    VORN_HTTP_CHUNK_DATA = 2,   // the data of the current chunk
    VORN_HTTP_CHUNK_END = 3,    // the empty line after a chunk's data
    VORN_HTTP_CHUNK_TRAILER = 4 // trailer lines after the last chunk, up to the empty line
};

// Limits of what a received message may hold.
enum {
    VORN_HTTP_MAX_HEAD_BYTES = 65536,    // a head (or a chunked body's trailer), line ends included
    VORN_HTTP_MAX_RECEIVED_COOKIES = 64, // cookies kept from the heads of one received message
    VORN_HTTP_TX_BLOCK = 8192            // the most body bytes asked of the tx callback at once
};

// 1 when the first n bytes of a and b are equal, ASCII letters compared
// without regard to case (whatever the locale). A mismatch ends the
// comparison, so a shorter text is read no further than its NUL as long as b
// holds no NUL within n.
inline int vorn_ascii_case_equal(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; i++) {
        int x = (unsigned char)a[i];
        int y = (unsigned char)b[i];
        if (x != y) {
            if (x >= 'A' && x <= 'Z')
                x += 'a' - 'A';
            if (y >= 'A' && y <= 'Z')
                y += 'a' - 'A';
            if (x != y)
                return 0;
        }
    }
    return 1;
}

// The text of a content-type code; codes without a type give "binary/unknown".
// Never NULL.
const char* vorn_http_content_type_name(int code);

// One cookie. Records are allocated one at a time and owned by the list that
// holds them (a processor's received_cookies or send_cookies).
struct vorn_http_cookie {
    vorn_http_cookie* next; // next record of the list, NULL at the end
    int secure;             // 1: the Set-Cookie line carries "; Secure"
    int max_age;            // lifetime in seconds (Max-Age)
    char key[64];           // the name without the prefix
    char domain[64];        // the Domain attribute
    char value[256];

    // Bounded setters: NULL empties the field and gives 1; a text that fits is
    // copied, 1. A text too long for the field, or one holding a CR or LF
    // (it would end the header line), is refused: 0, logged, field unchanged.
    int set_key(const char* text);
    int set_domain(const char* text);
    int set_value(const char* text);
};

class vorn_http_data_processor_oline;

typedef void (*vorn_http_close_callback)(vorn_http_data_processor_oline* record, void* user_data);
typedef int (*vorn_http_message_callback)(vorn_http_data_processor_oline* record, void* user_data);
typedef int (*vorn_http_data_callback)(
    vorn_http_data_processor_oline* record, void* user_data, const void* data, int len);
typedef int (*vorn_http_tx_data_callback)(
    vorn_http_data_processor_oline* record, void* user_data, char* buf, int max);

class vorn_http_data_processor_oline {
public:
    // Configuration, written by the owner.
    int send_expect_100; // requests carry "Expect: 100-continue"
    int force_http_1_0;  // speak HTTP/1.0: no chunked output, "Connection: close" on everything, no 100
    int allow_chunked;   // outgoing bodies may use chunked coding

    // Connection state.
    int dead;                 // finished or broken: receiving and sending give -1
    int finish_when_drained;  // received bytes are swallowed; dead once the output is empty
    int client_mode;          // 1 once a request was built: incoming messages must be responses
    int tx_remaining;         // outgoing body bytes still owed: -1 not declared, 0 none or done
    int close_after_response; // run the close step once the output is empty and no head or body is being read
    int close_after_exchange; // run the close step after the current incoming message; refuse new ones
    int want_close;           // outgoing messages carry "Connection: close"
    int tx_chunked;           // the outgoing body uses chunked coding
    int rx_chunked;           // the incoming body uses chunked coding
    int chunk_state;          // VORN_HTTP_CHUNK_*, 0 outside a chunked body
    int chunk_left;           // bytes of the current chunk still to come
    int in_body;              // an incoming body is being read
    int body_received;        // bytes of a non-chunked incoming body so far (held at INT_MAX beyond)
    char sent_method[32];     // method of the last request built ("GET", "POST", "HEAD")

    // Line assembly.
    vorn_text_buffer line; // the incoming line, without its line end
    int line_complete;     // `line` holds a whole line
    int last_byte;         // the last byte the splitter looked at; 0 right after a line end

    // The received head, read by the owner after message_received_callback.
    char version_word[32];       // version text of the last first line ("HTTP/1.1")
    int version;                 // vorn_http_version of the last received message
    int expect_continue;         // the head had "Expect: 100-continue"
    char transfer_encoding[256]; // Transfer-Encoding value(s), commas and semicolons as blanks
    char content_type_text[64];  // Content-Type value as it came
    int content_type;            // its vorn_http_content_type
    int status;                  // status code of a response; 0 for a request
    char reason[256];            // reason phrase of a response
    char location[256];          // Location value of a response (a redirect's target), cut to 255
    char request_method[32];     // method of a request
    char host[256];              // host of a request: from an absolute target or the Host header
    char path[256];              // request path without leading slashes and without the query
    char query[256];             // the text after the first '?' of the request target
    int content_length;          // Content-Length of the message; -1 when it had none
    int head_open;               // the first line was seen, the empty line not yet
    vorn_text_buffer first_line; // the whole first line of the last received message

    // The owner's hooks.
    void* user_data;
    vorn_http_close_callback connection_close_callback;           // the owner must close the connection
    vorn_http_message_callback message_received_callback;         // a head is complete
    vorn_http_message_callback message_complete_callback;         // a message is complete
    vorn_http_data_callback content_data_received_callback;       // a piece of incoming body
    vorn_http_tx_data_callback content_body_get_tx_data_callback; // count, 0 nothing now, -1 end, < -1 error

    // Basic authorization of requests; see set_basic_auth().
    char auth_user[64];
    char auth_password[64];

    // Cookies of the server role.
    //
    // received_cookies holds the cookies of the last received head that was
    // complete. It is replaced when the next head is complete, just before
    // that message's message_received_callback: only then are its records
    // freed (or kept for the cookies of a later head). So the records, and the
    // values get_received_cookie() points to, stay valid until the next
    // message_received_callback, until the record is updated or removed, or
    // until reset() or the destructor, whatever else the block fed with them
    // holds.
    char cookie_prefix[32];             // put before every name sent, required on every name received
    vorn_http_cookie* received_cookies; // from the "Cookie:" headers of the last complete head
    vorn_http_cookie* send_cookies;     // written as "Set-Cookie:" lines into every send_response
    vorn_http_cookie* head_cookies;     // from the "Cookie:" headers of the head being read
    vorn_http_cookie* spare_cookies;    // records of earlier heads, kept for the cookies of later ones

    vorn_socket_data_queue tx_queue; // bytes waiting to be sent, no buffer limit

    // Framing guards of the receiving side.
    int head_bytes;    // bytes of the current head or trailer so far
    int line_overflow; // the current line lost bytes beyond 5999
    int line_bad_byte; // the current line holds a NUL or another control byte

    // Guard of the sending side.
    int tx_waiting; // the tx callback answered "nothing now": the outgoing body has not ended

    // Builds an empty server-role record with no callbacks.
    vorn_http_data_processor_oline();
    // Frees both cookie lists and returns the queue's buffers to the pool.
    ~vorn_http_data_processor_oline();
    vorn_http_data_processor_oline(const vorn_http_data_processor_oline&) = delete;
    vorn_http_data_processor_oline& operator=(const vorn_http_data_processor_oline&) = delete;

    // Every field back to its initial value except user_data, the callbacks,
    // the credentials and cookie_prefix; the cookie lists are freed and the
    // queue's buffers go back to the pool.
    void reset();
    // Per-message reset of the received head's fields; frees head_cookies
    // (received_cookies stays until the next head is complete).
    void reset_message();

    // Store the Basic credentials (NULL counts as ""), each cut to 63
    // characters. 1 when both fitted, else 0 with the cut values kept. A cut
    // user name is reported without its text; nothing secret is ever logged.
    int set_basic_auth(const char* user, const char* password);

    // The vorn_http_content_type of a Content-Type value.
    static int parse_content_type(const char* value);
    // The vorn_http_version of a version text ("HTTP/1.1" gives 11).
    static int try_extract_http_version_number(const char* text);
    // "HTTP/1.0" when force_http_1_0 is set, else "HTTP/1.1".
    const char* version_text() const;

    // The close step: calls connection_close_callback, then clears
    // close_after_response, close_after_exchange, want_close and head_open.
    void close_connection();
    // The callbacks' results, or 0 when they are not set.
    int call_content_data_received(const void* data, int len);
    int call_message_complete();

    // Receiving (vorn_http_receive.cpp).

    // Take a block of received bytes. 1: all taken; 0: the record is finishing
    // (stop reading, keep sending); -1: len not positive or the connection
    // failed (the record is dead).
    int process_received_data(const unsigned char* data, int len);
    // One step of the receiving state machine: bytes taken (0 allowed), or -1.
    int process_received_piece(const unsigned char* data, int len);
    // Move bytes into `line` up to a line end; the count taken.
    int split_line(const unsigned char* data, int len);
    // 0 taken or ignored; 1 unusable first line, bad Content-Length, or codings too long
    // to keep; 2 bad header line.
    int header_line_parse(const char* text);
    // The same for a line of len bytes without a NUL among them (the NUL
    // after them is read as the end).
    int parse_head_line(const char* text, int len);
    // 1, or 0 when the line is no usable request line.
    int parse_request_line(const char* text);
    // 1, or 0 when the line is no usable status line (a status of three
    // digits, 100 or more, is needed).
    int parse_status_line(const char* text);
    // 1 when a body follows the head just read.
    int message_has_body();
    // Nonzero to go on; 0 refuses the message.
    int handle_headers_complete();
    // The connection has ended: completes a body read until the end.
    void finish_message();

    // Sending (vorn_http_send.cpp). Every builder refuses (0, nothing queued)
    // while a previous outgoing body is owed or the connection is ending, and
    // when a text for a header line holds a CR or LF or the head would not fit.

    int start_http_GET(const char* host, const char* path);
    int start_http_HEAD(const char* host, const char* path);
    // 0 when refused, else fill_content_body()'s result. A length of -1
    // declares none: refused unless chunked coding can be used.
    int start_http_POST(const char* host, const char* path, int content_type, int length);
    // 0 when refused, else fill_content_body()'s result.
    int send_response(int code, int content_type, int length, const char* reason);
    int send_response_301(const char* location);
    int send_response_400(const char* reason);
    int send_response_413(const char* reason);
    int send_response_415(const char* reason);
    int send_response_501();
    int send_response_100();
    // Append the length line and the request or response lines.
    void add_common_headers(vorn_text_buffer* text, int is_request, int length);
    // Pull the outgoing body from the tx callback into the queue: 1 when it
    // went as far as the callback allowed, 0 on an error.
    int fill_content_body();
    // Bytes to send into buf: the count, 0 nothing now, -1 when max is not
    // positive, the record is dead or the body failed. With the queue empty
    // it runs the close step for close_after_response, but not while a
    // received head or body is still coming.
    int get_tx_data(char* buf, int max);
    // Nonzero when a new message must not start now.
    int check_previous_message(const char* operation);
    void report_unfinished_message(const char* operation);

    // Cookies (vorn_http_cookies.cpp).

    // 1 stored (NULL empties), 0 refused: 32 characters or more, or a CR or LF.
    int set_cookie_prefix(const char* text);
    // Add or update the record of `key` in *list (new records go to the
    // front). A key that set_key refuses leaves no record behind.
    void set_cookie_in_list(vorn_http_cookie** list, const char* key, const char* value, const char* domain,
        int max_age, int secure);
    void add_cookie(const char* key, const char* value, const char* domain, int max_age, int secure);
    // The next response tells the client to drop the cookie (Max-Age 0).
    void expire_cookie(const char* key, const char* domain);
    void add_received_cookie(const char* key, const char* value);
    // Value text of the matching record, or NULL; valid until that record
    // changes or goes.
    const char* get_cookie(const char* key) const;
    const char* get_received_cookie(const char* key) const;
    void remove_received_cookie(const char* key);
    // Store the cookies of a "Cookie:" value in received_cookies; the number
    // stored.
    int parse_cookie_header(const char* text);
    // The same into *list (the receiving side collects a head's cookies in
    // head_cookies).
    int parse_cookie_header_into(vorn_http_cookie** list, const char* text);
    // A received head is complete: its cookies become received_cookies and
    // the previous ones are freed.
    void take_head_cookies();
    // Append one "Set-Cookie:" line per record of send_cookies.
    void write_cookie_lines(vorn_text_buffer* text);
};

#endif
