// The sending half of the HTTP processor: request and response builders, the
// body pump and the drain of the output queue.
#include <stdio.h>
#include <string.h>

#include "vorn_base64.h"
#include "vorn_http_processor.h"
#include "vorn_log.h"
#include "vorn_words.h"

namespace {

// Null counts as having no line end, so the optional texts of the response builders can be passed
// to this check without a test of their own.
int has_line_end(const char* text)
{
    return text && strpbrk(text, "\r\n") != NULL;
}

// A text bound for a header line must not end that line early.
int refuse_line_end(const char* operation, const char* text)
{
    if (!has_line_end(text))
        return 0;
    vorn_log_three("Error in vorn_http_data_processor_oline::", operation,
        "(), refused a header text that holds a CR or LF.", VORN_LOG_FAILURE, VORN_LOG_SRC_HTTP);
    return 1;
}

// The flags that composing a head may change, kept so that a head that is
// refused after composing leaves the record as it was.
struct head_flags {
    int tx_chunked;
    int close_after_response;
    int close_after_exchange;
    int want_close;
};

// Must be called before add_common_headers() and before want_close is set for a message, since the
// copy is what restore_flags() puts back when queue_head() refuses the head.
head_flags save_flags(const vorn_http_data_processor_oline* r)
{
    return {r->tx_chunked, r->close_after_response, r->close_after_exchange, r->want_close};
}

void restore_flags(vorn_http_data_processor_oline* r, const head_flags& f)
{
    r->tx_chunked = f.tx_chunked;
    r->close_after_response = f.close_after_response;
    r->close_after_exchange = f.close_after_exchange;
    r->want_close = f.want_close;
}

// Queue a composed head. A head that filled the text buffer may have been
// cut, and a cut head is never sent: 0, logged, nothing queued.
int queue_head(vorn_http_data_processor_oline* r, vorn_text_buffer* text, const char* operation)
{
    if (text->is_full()) {
        vorn_log_three("Error in vorn_http_data_processor_oline::", operation, "(), message head too long.",
            VORN_LOG_FAILURE, VORN_LOG_SRC_HTTP);
        return 0;
    }
    r->tx_queue.append_text(text->text);
    return 1;
}

// The format must take exactly one int. The result is cut at 63 characters, which a short header
// line with a full-range int does not reach.
void append_int(vorn_text_buffer* text, const char* format, int value)
{
    char buf[64];
    snprintf(buf, sizeof buf, format, value);
    text->append(buf);
}

int is_head_request(const char* method)
{
    return arg_equal(method, "HEAD");
}

} // namespace

// Returns 1 when no new message may start. Each builder calls this first. Only the unfinished body
// is logged; a dead connection or one marked to close after the exchange is refused silently.
int vorn_http_data_processor_oline::check_previous_message(const char* operation)
{
    if (close_after_exchange)
        return 1;
    if (dead)
        return 1;
    // Declared bytes still owed, or a chunked body whose last chunk is not
    // out yet: a new head would land inside the body.
    if (tx_remaining > 0 || (tx_remaining < 0 && tx_chunked)) {
        report_unfinished_message(operation);
        return 1;
    }
    return 0;
}

void vorn_http_data_processor_oline::report_unfinished_message(const char* operation)
{
    vorn_log_three("Error in vorn_http_data_processor_oline, attempt to '", operation,
        "' without completing previous message.", VORN_LOG_FAILURE, VORN_LOG_SRC_HTTP);
}

// Writes the framing and connection lines and sets the flags that fill_content_body() and
// get_tx_data() later act on. A negative length means unknown. The caller adds the empty line that
// ends the head.
void vorn_http_data_processor_oline::add_common_headers(vorn_text_buffer* text, int is_request, int length)
{
    // Cleared first so that a chunked message sent earlier on this connection does not lend its
    // coding to the next one.
    tx_chunked = 0;
    if (length == 0) {
        text->append("Content-Length: 0\r\n");
    } else if (allow_chunked && version > VORN_HTTP_VERSION_1_0 && !force_http_1_0) {
        tx_chunked = 1;
        text->append("Transfer-Encoding: chunked\r\n");
    } else if (length > 0) {
        append_int(text, "Content-Length: %d\r\n", length);
    }
    int old_peer = version <= VORN_HTTP_VERSION_1_0;
    if (is_request) {
        if (auth_user[0] || auth_password[0]) {
            // Each array's size already counts a terminator, so the sum has room for both texts,
            // the colon and the final null.
            char pair[sizeof auth_user + sizeof auth_password + 1];
            snprintf(pair, sizeof pair, "%s:%s", auth_user, auth_password);
            text->append("Authorization: Basic ");
            vorn_base64_encode_string(text, pair);
            text->append("\r\n");
            memset(pair, 0, sizeof pair);
        }
        text->append("Accept-Encoding: identity\r\n");
        if (send_expect_100)
            text->append("Expect: 100-continue\r\n");
        // A request sets close_after_exchange, because the response must still arrive before the
        // connection ends. From then on check_previous_message() refuses further messages.
        if (want_close || old_peer || force_http_1_0) {
            text->append("Connection: close\r\n");
            close_after_exchange = 1;
        }
    } else if (want_close || old_peer || force_http_1_0 || length < 0) {
        text->append("Connection: close\r\n");
        close_after_response = 1;
    }
}

// Shared body of the three request builders.
static int start_request(vorn_http_data_processor_oline* r, const char* method, const char* operation,
    const char* host, const char* path, int encode_path, int content_type, int length)
{
    if (r->check_previous_message(operation))
        return 0;
    if (!path || !*path)
        path = "/";
    // An encoded path needs no check, because the loop below turns CR and LF into %0d and %0a. A
    // path that is sent as given must be checked here.
    if (refuse_line_end(operation, host) || (!encode_path && refuse_line_end(operation, path)))
        return 0;
    // The chunked condition repeats the one in add_common_headers(). The two must stay in step, or
    // a request could pass here and still get no framing line.
    if (length < 0 && !(r->allow_chunked && r->version > VORN_HTTP_VERSION_1_0 && !r->force_http_1_0)) {
        // Without a length or chunked coding a request body has no end the
        // peer could find.
        vorn_log_three("Error in vorn_http_data_processor_oline::", operation,
            "(), body of unknown length needs chunked coding.", VORN_LOG_FAILURE, VORN_LOG_SRC_HTTP);
        return 0;
    }
    head_flags saved = save_flags(r);
    vorn_text_buffer head;
    head.clear();
    head.append(method);
    head.append(" ");
    if (encode_path) {
        // Reads bytes as unsigned so that 0xe9 becomes "%e9" and is not sign-extended. A space
        // becomes "%20", while a percent sign passes unchanged, so a path that is already encoded
        // is not encoded twice.
        for (const unsigned char* p = (const unsigned char*)path; *p; p++) {
            if (*p >= 0x21 && *p <= 0x7e) {
                head.append_char(*p);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "%%%02x", *p);
                head.append(hex);
            }
        }
    } else {
        head.append(path);
    }
    head.append(" ");
    head.append(r->version_text());
    head.append("\r\n");
    head.append("Host: ");
    head.append(host);
    head.append("\r\n");
    // GET and HEAD pass -1 to leave this line out.
    if (content_type >= 0) {
        head.append("Content-Type: ");
        head.append(vorn_http_content_type_name(content_type));
        head.append("; charset=utf-8\r\n");
    }
    r->add_common_headers(&head, 1, length);
    head.append("\r\n");
    if (!queue_head(r, &head, operation)) {
        restore_flags(r, saved);
        return 0;
    }
    // Recorded only after the head is queued, so a refused request leaves the previous method and
    // mode in place.
    memset(r->sent_method, 0, sizeof r->sent_method);
    snprintf(r->sent_method, sizeof r->sent_method, "%s", method);
    r->client_mode = 1;
    return 1;
}

int vorn_http_data_processor_oline::start_http_GET(const char* host, const char* path)
{
    return start_request(this, "GET", "start_http_GET", host, path, 1, -1, 0);
}

int vorn_http_data_processor_oline::start_http_HEAD(const char* host, const char* path)
{
    return start_request(this, "HEAD", "start_http_HEAD", host, path, 0, -1, 0);
}

// A negative length announces a body of unknown size, which needs chunked coding. A negative
// content type falls back to type 0, so a POST always carries a Content-Type line.
int vorn_http_data_processor_oline::start_http_POST(
    const char* host, const char* path, int content_type, int length)
{
    if (length < 0)
        length = -1;
    if (content_type < 0)
        content_type = 0;
    if (!start_request(this, "POST", "start_http_POST", host, path, 0, content_type, length))
        return 0;
    // Set only once the head is queued, so that body bytes follow it. A 0 returned by
    // fill_content_body() therefore does not mean that nothing was queued.
    tx_remaining = length;
    return fill_content_body();
}

int vorn_http_data_processor_oline::send_response(int code, int content_type, int length, const char* reason)
{
    if (check_previous_message("send_response") || refuse_line_end("send_response", reason))
        return 0;
    if (length < 0)
        length = -1;
    head_flags saved = save_flags(this);
    vorn_text_buffer head;
    head.clear();
    head.append(version_text());
    append_int(&head, " %d ", code);
    head.append(reason);
    head.append("\r\n");
    head.append("Content-Type: ");
    head.append(vorn_http_content_type_name(content_type));
    head.append("; charset=utf-8\r\n");
    add_common_headers(&head, 0, length);
    write_cookie_lines(&head);
    head.append("\r\n");
    if (!queue_head(this, &head, "send_response")) {
        restore_flags(this, saved);
        return 0;
    }
    // The answer to a HEAD request keeps the framing lines of the full response but carries no
    // body, so nothing is left to pump and the callback is not asked.
    tx_remaining = is_head_request(request_method) ? 0 : length;
    return fill_content_body();
}

// Shared body of the fixed responses: status line, an optional extra line,
// the common lines for an empty body.
static int send_fixed(vorn_http_data_processor_oline* r, const char* operation, const char* status_text,
    const char* reason, const char* extra_name, const char* extra_value, int close)
{
    if (r->check_previous_message(operation) || refuse_line_end(operation, reason)
        || refuse_line_end(operation, extra_value))
        return 0;
    head_flags saved = save_flags(r);
    vorn_text_buffer head;
    head.clear();
    head.append(r->version_text());
    head.append(status_text);
    if (reason)
        head.append(reason);
    head.append("\r\n");
    if (extra_name) {
        head.append(extra_name);
        head.append(extra_value);
        head.append("\r\n");
    }
    // Set after the flags were saved, so a refused head also takes this request to close back.
    // add_common_headers() reads it to write the Connection line.
    if (close)
        r->want_close = 1;
    r->add_common_headers(&head, 0, 0);
    head.append("\r\n");
    if (!queue_head(r, &head, operation)) {
        restore_flags(r, saved);
        return 0;
    }
    return 1;
}

static const char* default_reason(const char* reason, const char* fallback)
{
    return (reason && *reason) ? reason : fallback;
}

int vorn_http_data_processor_oline::send_response_301(const char* location)
{
    return send_fixed(this, "send_response_301", " 301 Moved Permanently", NULL,
        "Location: ", location ? location : "(null)", 0);
}

int vorn_http_data_processor_oline::send_response_400(const char* reason)
{
    // The only fixed response that asks for the connection to close; the others leave that to the
    // flags and version already in force.
    return send_fixed(
        this, "send_response_400", " 400 ", default_reason(reason, "Bad request"), NULL, NULL, 1);
}

int vorn_http_data_processor_oline::send_response_413(const char* reason)
{
    return send_fixed(
        this, "send_response_413", " 413 ", default_reason(reason, "Content Body Too Large"), NULL, NULL, 0);
}

int vorn_http_data_processor_oline::send_response_415(const char* reason)
{
    return send_fixed(this, "send_response_415", " 415 ",
        default_reason(reason, "Content Body in Unsupported Format"), NULL, NULL, 0);
}

int vorn_http_data_processor_oline::send_response_501()
{
    return send_fixed(this, "send_response_501", " 501 Unimplemented", NULL, NULL, NULL, 0);
}

int vorn_http_data_processor_oline::send_response_100()
{
    return send_fixed(this, "send_response_100", " 100 continue", NULL, NULL, NULL, 0);
}

// A chunk of size zero followed by an empty line ends a chunked body. Without it the peer would
// keep waiting for more chunks.
static void queue_last_chunk(vorn_http_data_processor_oline* r)
{
    r->tx_queue.append_text("0\r\n");
    r->tx_queue.append_text("\r\n");
}

// Pulls body bytes from the callback into the queue until the source pauses, ends or fails.
// tx_remaining holds the bytes still owed, or -1 for an unknown length. Returns 0 on failure and 1
// otherwise, including when the source has nothing yet.
int vorn_http_data_processor_oline::fill_content_body()
{
    tx_waiting = 0;
    if (tx_remaining == 0)
        return 1;
    if (!content_body_get_tx_data_callback) {
        vorn_log(
            "Error in vorn_http_data_processor_oline::fill_content_body(), tx callback function was NULL.",
            VORN_LOG_FAILURE, VORN_LOG_SRC_HTTP);
        return 0;
    }
    char buf[VORN_HTTP_TX_BLOCK];
    for (;;) {
        // The callback is never asked for more than is owed: with 10 bytes left and a larger
        // block, max is 10. Since n may not exceed max, the subtraction below cannot take
        // tx_remaining past zero into the unknown-length range.
        int max
            = (tx_remaining >= 1 && tx_remaining < VORN_HTTP_TX_BLOCK) ? tx_remaining : VORN_HTTP_TX_BLOCK;
        int n = content_body_get_tx_data_callback(this, user_data, buf, max);
        if (n < -1 || n > max)
            return 0;
        // Zero means no bytes yet, not the end. tx_waiting keeps get_tx_data() from closing, and
        // its next call asks the callback again.
        if (n == 0) {
            tx_waiting = 1;
            return 1;
        }
        // The source has ended. A chunked body may end early, since its head named no length.
        // Otherwise an end before the declared length is a failure, and only a body of unknown
        // length may stop here.
        if (n == -1) {
            if (tx_chunked) {
                queue_last_chunk(this);
                tx_remaining = 0;
                return 1;
            }
            return tx_remaining <= 0 ? 1 : 0;
        }
        // The size line is hexadecimal: 26 bytes go out as "1a", CR LF, the bytes, then CR LF.
        if (tx_chunked) {
            char size_line[32];
            snprintf(size_line, sizeof size_line, "%x%s", (unsigned)n, "\r\n");
            tx_queue.append_text(size_line);
            tx_queue.append(buf, n);
            tx_queue.append_text("\r\n");
        } else {
            tx_queue.append(buf, n);
        }
        if (tx_remaining > 0) {
            tx_remaining -= n;
            if (tx_remaining == 0) {
                if (tx_chunked)
                    queue_last_chunk(this);
                return 1;
            }
        }
    }
}

int vorn_http_data_processor_oline::get_tx_data(char* buf, int max)
{
    if (max <= 0 || !buf || dead)
        return -1;
    if (tx_remaining != 0 && !fill_content_body())
        return -1;
    // An outgoing body that waits for more bytes is unfinished: closing now
    // would cut it, and a body that runs to the close would look complete.
    // Nor may the close come while a received head is still open: the
    // request that asked for it has not all arrived yet (a refused head is
    // over already).
    int empty = tx_queue.is_empty();
    if (in_body || (head_open && !finish_when_drained) || !empty || tx_waiting)
        return empty ? 0 : tx_queue.read_block(buf, max);
    if (close_after_response)
        close_connection();
    if (finish_when_drained)
        dead = 1;
    return 0;
}
