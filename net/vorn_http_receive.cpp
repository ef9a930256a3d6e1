// The receiving half of the HTTP processor: line splitting, first lines and
// header lines, body framing by length, by chunks or to the end of the
// connection, and the callbacks in order.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_http_processor.h"
#include "vorn_log.h"
#include "vorn_words.h"

namespace {

void log_line(const char* start, const char* text, const char* end, int type)
{
    vorn_text_buffer msg;
    msg.clear();
    msg.append(start);
    msg.append(text);
    if (end)
        msg.append(end);
    vorn_log(msg.text, type, VORN_LOG_SRC_HTTP);
}

const char* const bad_header_line
    = "Warning in vorn_http_data_processor_oline::header_line_parse(), got bad header line: ";

// The start of the next word at or after p (blanks skipped), NULL at the end.
const char* word_at(const char* p)
{
    while (p && (*p == ' ' || *p == '\t'))
        p++;
    return (p && *p) ? p : NULL;
}

// The start of the word after the one at p, NULL when there is none.
const char* word_after(const char* p)
{
    while (*p && *p != ' ' && *p != '\t')
        p++;
    return word_at(p);
}

// Copy the first word of `text` (at most size - 1 bytes) into dest.
void copy_word(char* dest, int size, const char* text)
{
    int n = 0;
    if (text) {
        while (n < size - 1 && text[n] && text[n] != ' ' && text[n] != '\t' && text[n] != '\n') {
            dest[n] = text[n];
            n++;
        }
    }
    dest[n] = 0;
}

// Copy a whole text cut to the field.
void copy_cut(char* dest, int size, const char* text, int len)
{
    if (len > size - 1)
        len = size - 1;
    memcpy(dest, text, (size_t)len);
    dest[len] = 0;
}

int is_blank(int c)
{
    return c == ' ' || c == '\t';
}

int is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Content-Length: len digits only, fitting an int. 1 and *out, else 0.
int parse_length(const char* value, int len, int* out)
{
    if (len <= 0)
        return 0;
    long long v = 0;
    for (int i = 0; i < len; i++) {
        if (!is_digit(value[i]))
            return 0;
        v = v * 10 + (value[i] - '0');
        if (v > INT_MAX)
            return 0;
    }
    *out = (int)v;
    return 1;
}

// A chunk size line: leading blanks, an optional "0x", hex digits, then
// nothing, blanks, or a ';' extension. 1 and *out, else 0.
int parse_chunk_size(const char* text, int* out)
{
    const char* p = text;
    while (is_blank(*p))
        p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && vorn_hex_digit_value(p[2]) >= 0)
        p += 2;
    if (vorn_hex_digit_value(*p) < 0)
        return 0;
    long long v = 0;
    for (int d; (d = vorn_hex_digit_value(*p)) >= 0; p++) {
        v = v * 16 + d;
        if (v > INT_MAX)
            return 0;
    }
    while (is_blank(*p))
        p++;
    if (*p && *p != ';')
        return 0;
    *out = (int)v;
    return 1;
}

// The name of the last coding in a Transfer-Encoding value. The list's
// elements are separated by commas (blanks also part names, as they always
// did); a ';' starts a coding's parameters, which run to the next comma
// outside a quoted string. The name's length (0 when the value names no
// coding), its start in *name.
int last_coding_name(const char* value, const char** name)
{
    int len = 0;
    const char* p = value;
    for (;;) {
        while (is_blank(*p) || *p == ',')
            p++;
        if (!*p)
            break;
        if (*p == ';') {
            int quoted = 0;
            while (*p && (quoted || *p != ',')) {
                if (quoted && *p == '\\' && p[1])
                    p++;
                else if (*p == '"')
                    quoted = !quoted;
                p++;
            }
            continue;
        }
        const char* start = p;
        while (*p && *p != ',' && *p != ';' && !is_blank(*p))
            p++;
        *name = start;
        len = (int)(p - start);
    }
    return len;
}

int has_word(const char* text, const char* word)
{
    for (const char* p = word_at(text); p; p = word_after(p)) {
        if (arg_equal(p, word))
            return 1;
    }
    return 0;
}

int name_is(const char* name, int len, const char* wanted)
{
    return (int)strlen(wanted) == len && vorn_ascii_case_equal(name, wanted, len);
}

// The line is a Content-Length or Transfer-Encoding header line.
int names_framing_header(const char* text)
{
    const char* colon = strchr(text, ':');
    if (!colon)
        return 0;
    int len = (int)(colon - text);
    return name_is(text, len, "Content-Length") || name_is(text, len, "Transfer-Encoding");
}

// Which of eight bytes, loaded in memory order, is the first one whose high
// bit is set in `marks` (not 0); -1 where that cannot be told from the word.
// The word tests here mark the first byte that meets them exactly, as a
// borrow runs only towards the bytes after it in a little-endian word.
inline int first_marked_byte(uint64_t marks)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_ctzll(marks) >> 3;
#else
    (void)marks;
    return -1;
#endif
}

// The index of the first ':', blank or TAB among the len bytes of text, or
// len; eight bytes at a time while none is among them.
int name_end(const char* text, int len)
{
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t highs = 0x8080808080808080ull;
    int i = 0;
    while (len - i >= 8) {
        uint64_t w;
        memcpy(&w, text + i, 8);
        uint64_t x = w ^ (ones * ':');
        uint64_t hit = (x - ones) & ~x;
        x = w ^ (ones * ' ');
        hit |= (x - ones) & ~x;
        x = w ^ (ones * '\t');
        hit |= (x - ones) & ~x;
        if (hit & highs) {
            int k = first_marked_byte(hit & highs);
            if (k < 0)
                break;
            return i + k;
        }
        i += 8;
    }
    while (i < len && text[i] != ':' && text[i] != ' ' && text[i] != '\t')
        i++;
    return i;
}

// The header lines the processor acts on; any other is ignored.
enum header_kinds {
    HEADER_OTHER,
    HEADER_CONTENT_LENGTH,
    HEADER_CONTENT_TYPE,
    HEADER_CONNECTION,
    HEADER_EXPECT,
    HEADER_TRANSFER_ENCODING,
    HEADER_HOST,
    HEADER_COOKIE,
    HEADER_LOCATION
};

// Which header a name of `len` bytes is: the length and the first byte pick
// the one candidate, which is then compared without regard to case.
int header_kind(const char* name, int len)
{
    const char* wanted = NULL;
    int kind = HEADER_OTHER;
    int first = name[0] | 0x20;
    switch (len) {
    case 4:
        wanted = "Host";
        kind = HEADER_HOST;
        break;
    case 6:
        if (first == 'e') {
            wanted = "Expect";
            kind = HEADER_EXPECT;
        } else {
            wanted = "Cookie";
            kind = HEADER_COOKIE;
        }
        break;
    case 8:
        wanted = "Location";
        kind = HEADER_LOCATION;
        break;
    case 10:
        wanted = "Connection";
        kind = HEADER_CONNECTION;
        break;
    case 12:
        wanted = "Content-Type";
        kind = HEADER_CONTENT_TYPE;
        break;
    case 14:
        wanted = "Content-Length";
        kind = HEADER_CONTENT_LENGTH;
        break;
    case 17:
        wanted = "Transfer-Encoding";
        kind = HEADER_TRANSFER_ENCODING;
        break;
    default:
        return HEADER_OTHER;
    }
    if (first != (wanted[0] | 0x20) || !vorn_ascii_case_equal(name, wanted, len))
        return HEADER_OTHER;
    return kind;
}

// first_line becomes a copy of text, as clear() and append() would make it.
void set_first_line(vorn_text_buffer* first_line, const char* text)
{
    size_t n = strlen(text);
    if (n < (size_t)VORN_TEXT_BUFFER_SIZE) {
        memcpy(first_line->text, text, n + 1);
        first_line->length = (int)n;
        return;
    }
    first_line->clear();
    first_line->append(text);
}

int is_informational(int status)
{
    return status >= 100 && status <= 199;
}

void clear_received_line(vorn_http_data_processor_oline* r)
{
    r->line.clear();
    r->line_complete = 0;
    r->line_overflow = 0;
    r->line_bad_byte = 0;
}

} // namespace

namespace {

// The first index from i on (at most len) whose byte is a control byte (below
// 0x20, so also TAB, CR and LF) or DEL; eight bytes at a time while they are
// all plain.
inline int skip_plain_bytes(const unsigned char* data, int i, int len)
{
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t highs = 0x8080808080808080ull;
    while (len - i >= 8) {
        uint64_t w;
        memcpy(&w, data + i, 8);
        uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        uint64_t del = w ^ (ones * 0x7f);
        del = (del - ones) & ~del & highs;
        if (below_space | del) {
            int k = first_marked_byte(below_space | del);
            if (k < 0)
                break;
            return i + k;
        }
        i += 8;
    }
    while (i < len && data[i] >= 0x20 && data[i] != 0x7f)
        i++;
    return i;
}

// A client keeps a bare CR as a byte of its line (while the line has room),
// which makes the line unreadable.
void keep_bare_cr(vorn_http_data_processor_oline* r)
{
    r->line_bad_byte = 1;
    if (r->line.length < VORN_TEXT_BUFFER_SIZE - 1) {
        r->line.text[r->line.length++] = '\r';
        r->line.text[r->line.length] = 0;
    } else {
        r->line_overflow = 1;
    }
}

} // namespace

int vorn_http_data_processor_oline::split_line(const unsigned char* data, int len)
{
    int p = last_byte;
    int i = 0;
    while (i < len) {
        int c = data[i];
        if (p == '\r') {
            if (c == '\n') {
                last_byte = 0;
                line_complete = 1;
                return i + 1;
            }
            // A bare CR ends no line: a peer in front of us may not end one
            // there either, and the two would disagree on where the head or
            // a chunk line ends. A server refuses the line at once; a client
            // keeps the CR as a byte of the line, which makes it unreadable.
            if (!client_mode) {
                last_byte = 0;
                line_complete = 1;
                line_bad_byte = 1;
                return i;
            }
            keep_bare_cr(this);
            p = 0;
            continue;
        }
        if (c == '\n') {
            // A lone LF ends the line at once; the byte after it is the
            // first of what follows, even a CR (the first byte of a body,
            // say), so nothing waits for that byte.
            last_byte = 0;
            line_complete = 1;
            return i + 1;
        }
        if (c == '\r') {
            p = c;
            i++;
            continue;
        }
        // A run of line bytes up to the next CR or LF, found a word at a time,
        // and copied at once while the line has room.
        int end = i;
        int first_control = -1; // the first control byte other than TAB
        for (;;) {
            end = skip_plain_bytes(data, end, len);
            if (end >= len)
                break;
            int b = data[end];
            if (b == '\n' || b == '\r')
                break;
            if (b != '\t' && first_control < 0)
                first_control = end;
            end++;
        }
        int room = (VORN_TEXT_BUFFER_SIZE - 1) - line.length;
        if (room < 0)
            room = 0;
        int stored = end - i < room ? end - i : room;
        // Only the bytes kept are looked at; a cut line says so itself.
        if (first_control >= 0 && first_control < i + stored)
            line_bad_byte = 1;
        memcpy(line.text + line.length, data + i, (size_t)stored);
        line.length += stored;
        line.text[line.length] = 0;
        if (stored < end - i)
            line_overflow = 1;
        p = data[end - 1];
        i = end;
        // The usual end, CR LF within the block, taken at once.
        if (len - i >= 2 && data[i] == '\r' && data[i + 1] == '\n') {
            last_byte = 0;
            line_complete = 1;
            return i + 2;
        }
    }
    last_byte = p;
    return len;
}

int vorn_http_data_processor_oline::parse_request_line(const char* text)
{
    set_first_line(&first_line, text);
    copy_word(request_method, (int)sizeof request_method, text);
    const char* target = next_arg(text);
    const char* version_at = target ? next_arg(target) : NULL;
    if (!target || !version_at)
        return 0;
    while (*target == '/')
        target++;
    // The target's word ends where the separators before the version word
    // begin (the target may have been nothing but slashes).
    const char* t_end = version_at;
    while (t_end > target && vorn_is_word_separator((unsigned char)t_end[-1]))
        t_end--;
    int t_len = t_end > target ? (int)(t_end - target) : 0;
    const char* q = (const char*)memchr(target, '?', (size_t)t_len);
    if (q) {
        int q_len = t_len - (int)(q - target) - 1;
        // A target part that does not fit its field is refused, not cut.
        if (q_len > (int)sizeof query - 1)
            return 0;
        if (q_len > 0)
            copy_cut(query, (int)sizeof query, q + 1, q_len);
        t_len = (int)(q - target);
    }
    const char* scheme_end = NULL;
    const char* t_stop = target + t_len;
    for (const char* c = target; c + 2 < t_stop; c++) {
        c = (const char*)memchr(c, ':', (size_t)(t_stop - 2 - c));
        if (!c)
            break;
        if (c[1] == '/' && c[2] == '/') {
            scheme_end = c + 3;
            break;
        }
    }
    if (scheme_end && scheme_end < target + t_len) {
        const char* end = target + t_len;
        const char* slash = (const char*)memchr(scheme_end, '/', (size_t)(end - scheme_end));
        const char* host_end = slash ? slash : end;
        if (host_end - scheme_end > (int)sizeof host - 1)
            return 0;
        copy_cut(host, (int)sizeof host, scheme_end, (int)(host_end - scheme_end));
        if (slash && end - slash - 1 > 0) {
            if (end - slash - 1 > (int)sizeof path - 1)
                return 0;
            copy_cut(path, (int)sizeof path, slash + 1, (int)(end - slash - 1));
        }
    } else {
        if (t_len > (int)sizeof path - 1)
            return 0;
        copy_cut(path, (int)sizeof path, target, t_len);
    }
    copy_word(version_word, (int)sizeof version_word, version_at);
    version = try_extract_http_version_number(version_word);
    return 1;
}

int vorn_http_data_processor_oline::parse_status_line(const char* text)
{
    set_first_line(&first_line, text);
    copy_word(version_word, (int)sizeof version_word, text);
    version = try_extract_http_version_number(version_word);
    const char* code = next_arg(text);
    if (!code)
        return 0;
    // Exactly three digits, the first of them a class (1xx to 5xx, and the
    // higher ones a client takes for errors): 000 to 099 are no status.
    if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])
        || !(code[3] == 0 || is_blank(code[3]) || code[3] == '\n'))
        return 0;
    int value = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (value < 100)
        return 0;
    status = value;
    // The reason phrase is optional ("HTTP/1.1 301", "HTTP/1.1 200 "): a
    // client has no use for it, so a missing one leaves `reason` empty.
    const char* rest = next_arg(code);
    if (rest)
        copy_cut(reason, (int)sizeof reason, rest, (int)strlen(rest));
    return 1;
}

int vorn_http_data_processor_oline::header_line_parse(const char* text)
{
    if (!text)
        text = "";
    return parse_head_line(text, (int)strlen(text));
}

int vorn_http_data_processor_oline::parse_head_line(const char* text, int len)
{
    if (!head_open) {
        reset_message();
        head_open = 1;
        if (vorn_ascii_case_equal(text, "HTTP/", 5)) {
            if (!parse_status_line(text)) {
                log_line("Warning in vorn_http_data_processor_oline::header_line_parse(), failed to parse "
                         "response "
                         "line '",
                    text, "'.", VORN_LOG_FORMAT);
                return 1;
            }
            return 0;
        }
        return parse_request_line(text) ? 0 : 1;
    }

    // A continuation line (obsolete folding) belongs to no header we accept.
    if (is_blank(text[0])) {
        log_line(bad_header_line, text, NULL, VORN_LOG_FORMAT);
        return 2;
    }
    // The name runs to the first colon and holds no blank.
    int name_len = name_end(text, len);
    if (name_len == len || text[name_len] != ':' || name_len == 0) {
        log_line(bad_header_line, text, NULL, VORN_LOG_FORMAT);
        return 2;
    }
    const char* colon = text + name_len;
    int kind = header_kind(text, name_len);
    if (kind == HEADER_OTHER)
        return 0;
    // The value: after the colon and optional blanks, without trailing blanks.
    const char* v = colon + 1;
    while (is_blank(*v))
        v++;
    int v_len = len - (int)(v - text);
    while (v_len > 0 && is_blank(v[v_len - 1]))
        v_len--;
    int has_value = v_len > 0;

    // Length, type and host are read where they stand; the other values are
    // worked on in a copy of their own.
    if (kind == HEADER_CONTENT_LENGTH) {
        int n = 0;
        if (!parse_length(v, v_len, &n) || (content_length >= 0 && content_length != n)) {
            log_line(
                "Warning in vorn_http_data_processor_oline::header_line_parse(), got bad content length, "
                "line: ",
                text, NULL, VORN_LOG_FORMAT);
            return 1;
        }
        content_length = n;
        return 0;
    }
    if (kind == HEADER_CONTENT_TYPE) {
        if (!has_value) {
            log_line(
                "Warning in vorn_http_data_processor_oline::header_line_parse(), got bad content type line: ",
                text, NULL, VORN_LOG_FORMAT);
            return 2;
        }
        // The type's name is never longer than the field keeps, so the kept
        // text names the same type as the whole value.
        copy_cut(content_type_text, (int)sizeof content_type_text, v, v_len);
        content_type = parse_content_type(content_type_text);
        return 0;
    }
    if (kind == HEADER_HOST) {
        if (!has_value) {
            log_line("Warning in vorn_http_data_processor_oline::header_line_parse(), got empty host line '",
                text, "'.", VORN_LOG_PROTOCOL);
            return 2;
        }
        if (v_len > (int)sizeof host - 1)
            return 2;
        if (host[0] && ((int)strlen(host) != v_len || memcmp(host, v, (size_t)v_len) != 0))
            return 2;
        copy_cut(host, (int)sizeof host, v, v_len);
        return 0;
    }
    // Kept only to be reported: the processor follows no redirect.
    if (kind == HEADER_LOCATION) {
        copy_cut(location, (int)sizeof location, v, v_len);
        return 0;
    }
    if (kind == HEADER_COOKIE) {
        if (!has_value) {
            parse_cookie_header_into(&head_cookies, NULL);
        } else if (v[v_len] == 0) {
            parse_cookie_header_into(&head_cookies, v);
        } else {
            char value[VORN_TEXT_BUFFER_SIZE];
            copy_cut(value, (int)sizeof value, v, v_len);
            parse_cookie_header_into(&head_cookies, value);
        }
        return 0;
    }
    char value[VORN_TEXT_BUFFER_SIZE];
    copy_cut(value, (int)sizeof value, v, v_len);
    if (kind == HEADER_CONNECTION) {
        if (!has_value) {
            log_line(
                "Warning in vorn_http_data_processor_oline::header_line_parse(), got bad Connection: line: ",
                text, NULL, VORN_LOG_FORMAT);
            return 2;
        }
        for (char* p = value; *p; p++) {
            if (*p == ';' || *p == ',')
                *p = ' ';
        }
        for (const char* w = word_at(value); w; w = word_after(w)) {
            if (arg_equal(w, "close")) {
                if (status <= 0) {
                    close_after_response = 1;
                    want_close = 1;
                } else {
                    close_after_exchange = 1;
                }
            } else if (!arg_equal(w, "te") && !arg_equal(w, "keep-alive")) {
                log_line("Warning in vorn_http_data_processor_oline::header_line_parse(), got questionable "
                         "Connection: line: ",
                    text, NULL, VORN_LOG_PROTOCOL);
            }
        }
        return 0;
    }
    if (kind == HEADER_EXPECT) {
        for (const char* w = word_at(value); w; w = word_after(w)) {
            char word[VORN_TEXT_BUFFER_SIZE];
            copy_word(word, (int)sizeof word, w);
            char* semi = strchr(word, ';');
            if (semi)
                *semi = 0;
            if (word[0] && arg_equal(word, "100-continue")) {
                expect_continue = 1;
                return 0;
            }
        }
        log_line("Warning in vorn_http_data_processor_oline::header_line_parse(), got bad Expect: line: ",
            text, NULL, VORN_LOG_FORMAT);
        return 2;
    }
    if (kind == HEADER_TRANSFER_ENCODING) {
        int have = (int)strlen(transfer_encoding);
        int need = have + (have ? 1 : 0) + (int)strlen(value);
        // An HTTP/1.0 request cannot carry a transfer coding.
        int old_request = !client_mode && status <= 0 && version <= VORN_HTTP_VERSION_1_0;
        int too_long = has_value && need > (int)sizeof transfer_encoding - 1;
        if (!has_value || too_long || old_request) {
            log_line(
                "Warning in vorn_http_data_processor_oline::header_line_parse(), got bad transfer encoding "
                "line: ",
                text, NULL, VORN_LOG_FORMAT);
            // Codings that cannot be kept whole leave the framing unknown.
            return too_long ? 1 : 2;
        }
        // Several lines make one list; the last coding is the one that frames.
        if (have)
            transfer_encoding[have++] = ' ';
        memcpy(transfer_encoding + have, value, strlen(value) + 1);
        for (char* p = transfer_encoding; *p; p++) {
            if (*p == ',' || *p == ';' || *p == '\t')
                *p = ' ';
        }
        // A line of empty list elements only names no coding and changes nothing.
        const char* final_name = NULL;
        int final_len = last_coding_name(value, &final_name);
        if (final_len > 0) {
            rx_chunked = name_is(final_name, final_len, "chunked");
            chunk_state = rx_chunked ? VORN_HTTP_CHUNK_SIZE : 0;
        }
        return 0;
    }
    return 0;
}

int vorn_http_data_processor_oline::message_has_body()
{
    if (status > 0) {
        if (is_informational(status) || status == 204 || status == 304
            || ((sent_method[0] | 0x20) == 'h' && arg_equal(sent_method, "HEAD")))
            return 0;
    }
    if (rx_chunked)
        return 1;
    if (version > VORN_HTTP_VERSION_1_0 && transfer_encoding[0] && !has_word(transfer_encoding, "identity"))
        return 1;
    if (content_length > 0)
        return 1;
    if (content_length == 0)
        return 0;
    return status > 0 ? 1 : 0;
}

int vorn_http_data_processor_oline::handle_headers_complete()
{
    if (status <= 0 && version > VORN_HTTP_VERSION_1_0 && !force_http_1_0
        && (expect_continue
            || ((request_method[0] | 0x20) == 'p' && arg_in_list(request_method, "PUT POST")))) {
        if (!send_response_100())
            return 0;
    }
    if (!message_received_callback)
        return 0;
    return message_received_callback(this, user_data);
}

void vorn_http_data_processor_oline::finish_message()
{
    if (dead)
        return;
    // Only a body that runs to the end of the connection ends here; a body
    // cut short of its declared length is not complete.
    if (in_body && !rx_chunked && content_length < 0 && body_received > 0) {
        in_body = 0;
        if (message_complete_callback)
            message_complete_callback(this, user_data);
        head_open = 0;
    }
}

namespace {

// The message just ended: callbacks, then the close step when one is due.
// -1 dead, 0 dead inside the callback, 1 go on.
int complete_message(vorn_http_data_processor_oline* r)
{
    r->head_open = 0;
    r->in_body = 0;
    r->chunk_state = 0;
    if (!r->call_message_complete()) {
        r->dead = 1;
        return -1;
    }
    if (r->dead)
        return 0;
    if (r->close_after_exchange && !is_informational(r->status))
        r->close_connection();
    return 1;
}

// Body steps, the same whether process_received_piece or the block loop of
// process_received_data takes them: the bytes taken, 0 when the record
// turned dead in a callback, -1 on a failure.

// Data of the current chunk.
inline int take_chunk_data(vorn_http_data_processor_oline* r, const unsigned char* data, int len)
{
    if (!r->content_data_received_callback) {
        r->dead = 1;
        return -1;
    }
    int n = len < r->chunk_left ? len : r->chunk_left;
    if (!r->content_data_received_callback(r, r->user_data, data, n)) {
        r->dead = 1;
        return -1;
    }
    if (r->dead)
        return 0;
    r->chunk_left -= n;
    if (r->chunk_left == 0)
        r->chunk_state = VORN_HTTP_CHUNK_END;
    return n;
}

// A body framed by its length or by the end of the connection.
inline int take_plain_body(vorn_http_data_processor_oline* r, const unsigned char* data, int len)
{
    if (!r->content_data_received_callback) {
        r->dead = 1;
        return -1;
    }
    int n = len;
    if (r->content_length >= 0 && r->content_length - r->body_received < n)
        n = r->content_length - r->body_received;
    if (!r->content_data_received_callback(r, r->user_data, data, n)) {
        r->dead = 1;
        return -1;
    }
    if (r->dead)
        return 0;
    r->body_received = (r->body_received > INT_MAX - n) ? INT_MAX : r->body_received + n;
    if (r->content_length >= 0 && r->body_received >= r->content_length) {
        int done = complete_message(r);
        if (done <= 0)
            return done;
    }
    return n;
}

// A server refuses a request head: 400, then drain and close.
int refuse_request(vorn_http_data_processor_oline* r)
{
    if (!r->send_response_400("Bad Request")) {
        r->dead = 1;
        return -1;
    }
    r->close_after_response = 1;
    r->finish_when_drained = 1;
    return 0;
}

// Framing rules a server enforces once the head is complete; 1 when the head
// is acceptable.
int request_framing_ok(const vorn_http_data_processor_oline* r)
{
    if (!r->transfer_encoding[0])
        return 1;
    // Only chunked coding gives a request body an end; a length beside it is
    // ambiguous.
    return r->rx_chunked && r->content_length < 0;
}

// A response whose final coding is not chunked: its body has no end but
// the close.
int coded_until_close(vorn_http_data_processor_oline* r)
{
    return !r->rx_chunked && r->version > VORN_HTTP_VERSION_1_0 && r->transfer_encoding[0]
        && !has_word(r->transfer_encoding, "identity");
}

} // namespace

int vorn_http_data_processor_oline::process_received_piece(const unsigned char* data, int len)
{
    if (len <= 0 || !data || dead)
        return -1;
    if (finish_when_drained)
        return len;

    if (in_body && rx_chunked && chunk_state == VORN_HTTP_CHUNK_DATA)
        return take_chunk_data(this, data, len);
    if (in_body && !rx_chunked)
        return take_plain_body(this, data, len);

    // Line mode: a head, or the lines of a chunked body. The header lines of
    // one head are taken in one step, as far as the block goes.
    int total = 0;
    for (;;) {
        int taken = split_line(data, len);
        int counted = head_open || (in_body && chunk_state == VORN_HTTP_CHUNK_TRAILER);
        if (counted) {
            head_bytes = (head_bytes > INT_MAX - taken) ? INT_MAX : head_bytes + taken;
            if (head_bytes > VORN_HTTP_MAX_HEAD_BYTES) {
                clear_received_line(this);
                if (in_body || client_mode) {
                    dead = 1;
                    return -1;
                }
                return refuse_request(this);
            }
        }
        if (!line_complete)
            return total + taken;

        if (in_body && rx_chunked) {
            int result = taken;
            int size = 0;
            switch (chunk_state) {
            case VORN_HTTP_CHUNK_SIZE:
                if (line.length == 0 || line_overflow || line_bad_byte
                    || !parse_chunk_size(line.text, &size)) {
                    dead = 1;
                    result = -1;
                } else if (size > 0) {
                    chunk_left = size;
                    chunk_state = VORN_HTTP_CHUNK_DATA;
                } else {
                    chunk_state = VORN_HTTP_CHUNK_TRAILER;
                    head_bytes = 0;
                }
                break;
            case VORN_HTTP_CHUNK_END:
                if (line.length != 0 || line_bad_byte) {
                    dead = 1;
                    result = -1;
                } else {
                    chunk_state = VORN_HTTP_CHUNK_SIZE;
                }
                break;
            case VORN_HTTP_CHUNK_TRAILER:
                // Trailer fields are read and dropped; the empty line ends the message.
                if (line_bad_byte && !client_mode) {
                    dead = 1;
                    result = -1;
                } else if (line.length == 0 && !line_overflow) {
                    clear_received_line(this);
                    int r = complete_message(this);
                    return r <= 0 ? r : total + taken;
                }
                break;
            default:
                dead = 1;
                result = -1;
                break;
            }
            clear_received_line(this);
            return result < 0 ? result : total + result;
        }

        if (line.length > 0 || line_overflow || line_bad_byte) {
            int parsed;
            if (line_bad_byte || (line_overflow && !client_mode)) {
                // A control byte, or a line too long to keep whole. A client
                // ignores such a header line, but not a length or coding line:
                // without it the body would be framed by another header or read
                // to the close.
                if (head_open)
                    log_line(bad_header_line, line.text, NULL, VORN_LOG_FORMAT);
                parsed = head_open ? (names_framing_header(line.text) ? 1 : 2) : 1;
                if (!head_open) {
                    reset_message();
                    head_open = 1;
                }
            } else if (line_overflow && head_open && names_framing_header(line.text)) {
                // Cut, a length or coding line would frame the body wrongly.
                log_line(bad_header_line, line.text, NULL, VORN_LOG_FORMAT);
                parsed = 1;
            } else {
                parsed = parse_head_line(line.text, line.length);
            }
            clear_received_line(this);
            if (client_mode) {
                if (parsed == 1) {
                    dead = 1;
                    return -1;
                }
            } else if (parsed != 0) {
                return refuse_request(this);
            }
            // On to the next line of the head.
            total += taken;
            data += taken;
            len -= taken;
            if (len <= 0)
                return total;
            continue;
        }

        // The empty line.
        clear_received_line(this);
        if (!head_open)
            return total + taken;
        if (client_mode ? status <= 0 : status > 0) {
            dead = 1;
            return -1;
        }
        if (!client_mode && !request_framing_ok(this))
            return refuse_request(this);
        // The chunks frame a chunked body, and a response body of another final
        // coding runs to the close; a length beside either is ignored.
        if (rx_chunked || (client_mode && coded_until_close(this)))
            content_length = -1;
        int body = message_has_body();
        if (body) {
            in_body = 1;
            body_received = 0;
        }
        take_head_cookies();
        if (!handle_headers_complete()) {
            dead = 1;
            return -1;
        }
        if (dead)
            return 0;
        if (body) {
            head_open = 0;
            return total + taken;
        }
        int r = complete_message(this);
        return r <= 0 ? r : total + taken;
    }
}

int vorn_http_data_processor_oline::process_received_data(const unsigned char* data, int len)
{
    if (len <= 0 || !data)
        return -1;
    int pos = 0;
    int idle = 0;
    while (pos < len) {
        // Body bytes go to their step directly; everything else through
        // process_received_piece, which would make the same choice.
        int r;
        if (in_body && !dead && !finish_when_drained && !rx_chunked)
            r = take_plain_body(this, data + pos, len - pos);
        else if (in_body && !dead && !finish_when_drained && chunk_state == VORN_HTTP_CHUNK_DATA)
            r = take_chunk_data(this, data + pos, len - pos);
        else
            r = process_received_piece(data + pos, len - pos);
        if (r < 0)
            return -1;
        if (r > 0) {
            pos += r;
            idle = 0;
            continue;
        }
        if (finish_when_drained)
            return 0;
        // A step that takes nothing finishes a line that ended with the
        // previous byte; the next one always moves on.
        if (++idle > 2) {
            dead = 1;
            return -1;
        }
    }
    return 1;
}
