// The HTTP processor record: construction, resets, codes, credentials and
// the close step that receiving and sending share.
#include "vorn_http_processor.h"

#include <stdlib.h>
#include <string.h>

#include "vorn_log.h"
#include "vorn_words.h"

namespace {

// length must equal strlen(text), and family must be 5 or 12 to match the skip values in
// parse_content_type. For "text/html" these are 9 and 5, which leaves the 4 bytes "html" to
// compare.
struct content_type_entry {
    int code;
    const char* text;
    int length;
    int family; // length of its "text/" or "application/" start
};

// In the order parse_content_type compares them.
const content_type_entry content_types[] = {
    {VORN_HTTP_CONTENT_TEXT_PLAIN, "text/plain", 10, 5},
    {VORN_HTTP_CONTENT_TEXT_HTML, "text/html", 9, 5},
    {VORN_HTTP_CONTENT_FORM_URLENCODED, "application/x-www-form-urlencoded", 33, 12},
    {VORN_HTTP_CONTENT_XML, "application/xml", 15, 12},
    {VORN_HTTP_CONTENT_RSS_XML, "application/rss+xml", 19, 12},
    {VORN_HTTP_CONTENT_JSON, "application/json", 16, 12},
    {VORN_HTTP_CONTENT_OCTET_STREAM, "application/octet-stream", 24, 12},
};

// Leaves the list NULL, so a second call on the same list frees nothing.
void free_cookie_list(vorn_http_cookie** list)
{
    vorn_http_cookie* c = *list;
    while (c) {
        // The link is read before free(), because the record may not be touched afterwards.
        vorn_http_cookie* next = c->next;
        free(c);
        c = next;
    }
    *list = NULL;
}

// Move every record of *list to the front of *spare.
void spare_cookie_list(vorn_http_cookie** list, vorn_http_cookie** spare)
{
    // Records are pushed one at a time, so their order turns round: A, B moved onto a spare list S
    // gives B, A, S. Nothing is allocated or freed.
    vorn_http_cookie* c = *list;
    while (c) {
        vorn_http_cookie* next = c->next;
        c->next = *spare;
        *spare = c;
        c = next;
    }
    *list = NULL;
}

// Bounded copy that always keeps the NUL; 1 when all of src fitted.
int copy_cut(char* dest, int size, const char* src)
{
    // NULL is stored as an empty string and counts as fitted.
    if (!src)
        src = "";
    // A result equal to size means no NUL was found within the room available. With size 4, "abc"
    // gives 3 and fits, while "abcd" gives 4 and is cut to "abc".
    int n = (int)strnlen(src, (size_t)size);
    int fitted = n < size;
    if (!fitted)
        n = size - 1;
    memcpy(dest, src, (size_t)n);
    dest[n] = 0;
    return fitted;
}

// "1.0" or "1.1" as a whole first word: its code; -1 for anything else.
int plain_version_code(const char* rest)
{
    // The tests run left to right and stop at the first mismatch, so a short string is never read
    // past its NUL.
    if (rest[0] != '1' || rest[1] != '.' || (rest[2] != '0' && rest[2] != '1'))
        return -1;
    if (rest[3] != 0 && !vorn_is_word_separator((unsigned char)rest[3]))
        return -1;
    return rest[2] == '0' ? VORN_HTTP_VERSION_1_0 : VORN_HTTP_VERSION_1_1;
}

} // namespace

// Returns static text that the caller must not free; a code without a table entry gets the
// fallback name.
const char* vorn_http_content_type_name(int code)
{
    for (const content_type_entry& e : content_types) {
        if (e.code == code)
            return e.text;
    }
    return "binary/unknown";
}

vorn_http_data_processor_oline::vorn_http_data_processor_oline()
{
    line.clear();
    first_line.clear();
    tx_queue.init(-1);
    user_data = NULL;
    connection_close_callback = NULL;
    message_received_callback = NULL;
    message_complete_callback = NULL;
    content_data_received_callback = NULL;
    content_body_get_tx_data_callback = NULL;
    auth_user[0] = 0;
    auth_password[0] = 0;
    cookie_prefix[0] = 0;
    // The four list heads must be NULL before reset() runs, since it walks and frees each of them.
    received_cookies = NULL;
    send_cookies = NULL;
    head_cookies = NULL;
    spare_cookies = NULL;
    reset();
}

vorn_http_data_processor_oline::~vorn_http_data_processor_oline()
{
    free_cookie_list(&received_cookies);
    free_cookie_list(&send_cookies);
    free_cookie_list(&head_cookies);
    free_cookie_list(&spare_cookies);
    tx_queue.clear();
}

// Returns the record to its starting state but keeps the callbacks, user_data, the credentials and
// cookie_prefix, so an owner sets those once. Flags such as client_mode and force_http_1_0 are
// cleared and must be set again after it.
void vorn_http_data_processor_oline::reset()
{
    send_expect_100 = 0;
    force_http_1_0 = 0;
    allow_chunked = 0;
    dead = 0;
    finish_when_drained = 0;
    client_mode = 0;
    tx_remaining = 0;
    close_after_response = 0;
    close_after_exchange = 0;
    want_close = 0;
    tx_chunked = 0;
    in_body = 0;
    body_received = 0;
    memset(sent_method, 0, sizeof sent_method);
    line.clear();
    line_complete = 0;
    last_byte = 0;
    line_overflow = 0;
    line_bad_byte = 0;
    head_bytes = 0;
    tx_waiting = 0;
    // Has to come before the lists are freed, because it moves the head cookies onto the spare
    // list.
    reset_message();
    first_line.clear();
    free_cookie_list(&received_cookies);
    free_cookie_list(&send_cookies);
    free_cookie_list(&head_cookies);
    free_cookie_list(&spare_cookies);
    tx_queue.clear();
}

void vorn_http_data_processor_oline::reset_message()
{
    rx_chunked = 0;
    chunk_state = 0;
    chunk_left = 0;
    version_word[0] = 0;
    version = VORN_HTTP_VERSION_OTHER;
    expect_continue = 0;
    transfer_encoding[0] = 0;
    content_type_text[0] = 0;
    content_type = 0;
    content_length = -1;
    status = 0;
    reason[0] = 0;
    location[0] = 0;
    request_method[0] = 0;
    host[0] = 0;
    path[0] = 0;
    query[0] = 0;
    head_open = 0;
    first_line.clear();
    head_bytes = 0;
    spare_cookie_list(&head_cookies, &spare_cookies);
}

// Hands the head's cookies over as the received ones, after the previous set has gone to the spare
// list. head_cookies is then set to NULL so that each record stays on one list and is freed once.
void vorn_http_data_processor_oline::take_head_cookies()
{
    spare_cookie_list(&received_cookies, &spare_cookies);
    received_cookies = head_cookies;
    head_cookies = NULL;
}

// A value that is too long is still stored in its cut form, so the result has to be checked; 0
// means at least one of the two was cut. NULL clears that credential.
int vorn_http_data_processor_oline::set_basic_auth(const char* user, const char* password)
{
    auth_user[0] = 0;
    auth_password[0] = 0;
    int result = 1;
    if (!copy_cut(auth_user, (int)sizeof auth_user, user)) {
        vorn_log("Error in vorn_http_data_processor_oline::set_basic_auth(), user name too long.",
            VORN_LOG_FAILURE, VORN_LOG_SRC_HTTP);
        result = 0;
    }
    if (!copy_cut(auth_password, (int)sizeof auth_password, password))
        result = 0;
    return result;
}

int vorn_http_data_processor_oline::parse_content_type(const char* value)
{
    if (!value)
        return VORN_HTTP_CONTENT_UNKNOWN;
    // The type is the leading run up to ';', TAB, blank or the end, read as a
    // first word (so a line feed ends it too). Every known type starts with
    // "text/" or "application/": that part is compared once, then the rest
    // of each candidate, which must be followed by the end of the run.
    int skip;
    // Setting bit 0x20 folds ASCII upper case to lower, so 'T' (0x54) becomes 't' (0x74). This
    // only picks the family; the full prefix is compared below.
    if ((value[0] | 0x20) == 't')
        skip = 5;
    else if ((value[0] | 0x20) == 'a')
        skip = 12;
    else
        return VORN_HTTP_CONTENT_UNKNOWN;
    const char* family = skip == 5 ? "text/" : "application/";
    if (!vorn_ascii_case_equal(value, family, skip))
        return VORN_HTTP_CONTENT_UNKNOWN;
    for (const content_type_entry& e : content_types) {
        if (e.family != skip)
            continue;
        if (!vorn_ascii_case_equal(value + skip, e.text + skip, e.length - skip))
            continue;
        // All e.length bytes have matched by now, so this index is at most the terminating NUL.
        // "text/html; charset=utf-8" has ';' at index 9 and is accepted, while "application/jsonp"
        // has 'p' at index 16 and ends as unknown.
        char after = value[e.length];
        if (after == 0 || after == ';' || after == '\t' || after == ' ' || after == '\n')
            return e.code;
    }
    return VORN_HTTP_CONTENT_UNKNOWN;
}

// Tries the exact spellings first and falls back to reading a number, which serves only to tell
// versions below 1.0 from the rest. "HTTP/0.9" gives the below-1.0 code and "HTTP/2" gives OTHER.
int vorn_http_data_processor_oline::try_extract_http_version_number(const char* text)
{
    if (!text || !vorn_ascii_case_equal(text, "HTTP/", 5)) {
        vorn_log_three(
            "Warning in vorn_http_data_processor_oline::try_extract_http_version_number(), got bad http "
            "version '",
            text, "'.", VORN_LOG_FORMAT, VORN_LOG_SRC_HTTP);
        return VORN_HTTP_VERSION_OTHER;
    }
    const char* rest = text + 5;
    int plain = plain_version_code(rest);
    if (plain >= 0)
        return plain;
    if (arg_equal(rest, "1.0"))
        return VORN_HTTP_VERSION_1_0;
    if (arg_equal(rest, "1.1"))
        return VORN_HTTP_VERSION_1_1;
    char* end = NULL;
    double v = strtod(rest, &end);
    // end equals rest when no number could be read; zero and negative values are turned away as
    // well.
    if (end == rest || v <= 0)
        return VORN_HTTP_VERSION_OTHER;
    // The small margin makes a value just under 1, such as 0.9999999, count as 1, so it falls
    // through to OTHER.
    if (v + 0.000001 < 1)
        return VORN_HTTP_VERSION_BELOW_1_0;
    return VORN_HTTP_VERSION_OTHER;
}

const char* vorn_http_data_processor_oline::version_text() const
{
    // Depends on force_http_1_0 alone, not on the version field.
    return force_http_1_0 ? "HTTP/1.0" : "HTTP/1.1";
}

// The callback runs first and still sees the close flags as they were. The record is written to
// after it returns, so the callback must not destroy the processor.
void vorn_http_data_processor_oline::close_connection()
{
    if (connection_close_callback)
        connection_close_callback(this, user_data);
    close_after_response = 0;
    close_after_exchange = 0;
    want_close = 0;
    head_open = 0;
}

// Without a callback the result is 0, which a callback may also return, so the caller cannot tell
// the two cases apart.
int vorn_http_data_processor_oline::call_content_data_received(const void* data, int len)
{
    if (!content_data_received_callback)
        return 0;
    return content_data_received_callback(this, user_data, data, len);
}

// A missing callback gives 0 here too; otherwise the callback's own result is passed through
// unchanged.
int vorn_http_data_processor_oline::call_message_complete()
{
    if (!message_complete_callback)
        return 0;
    return message_complete_callback(this, user_data);
}
