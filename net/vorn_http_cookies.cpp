// Cookies of the HTTP processor's server role: the bounded cookie record, the
// two lists, the "Cookie:" parser and the "Set-Cookie:" writer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_http_processor.h"
#include "vorn_log.h"
#include "vorn_words.h"

namespace {

// Shared body of the bounded setters. `show_text` puts the refused text into
// the log line; values are never shown.
int set_bounded(char* field, int size, const char* text, const char* who, int show_text)
{
    // NULL empties the field and counts as success; expire_cookie and add_received_cookie rely on
    // this for the parts they leave out.
    if (!text) {
        field[0] = 0;
        return 1;
    }
    // One pass over at most `size` bytes: the length, and whether a CR or LF
    // comes before the NUL.
    int n = 0;
    int line_end = 0;
    while (n < size && text[n]) {
        line_end |= text[n] == '\r' || text[n] == '\n';
        n++;
    }
    // Reaching size means no NUL was found in time. An 8-byte field takes 7 characters plus the
    // NUL copied below; 8 characters are refused.
    int too_long = n >= size;
    if (!too_long && !line_end) {
        memcpy(field, text, (size_t)n + 1);
        return 1;
    }
    // A refused text leaves the field with its earlier content; nothing is cut to fit. Line ends
    // are refused because these fields are written into a header line, which a CR or LF would
    // break in two.
    vorn_text_buffer msg;
    msg.clear();
    msg.append("Error in ");
    msg.append(who);
    msg.append(" - incoming string");
    if (show_text) {
        msg.append(" '");
        msg.append(text);
        msg.append("'");
    }
    msg.append(too_long ? " too long." : " holds a line end.");
    vorn_log(msg.text, VORN_LOG_FAILURE, VORN_LOG_SRC_HTTP);
    return 0;
}

// Returns the first record whose key arg_equal accepts, or NULL. The pointer refers to the record
// in the list, so callers can change it in place.
vorn_http_cookie* find_cookie(vorn_http_cookie* list, const char* key)
{
    for (vorn_http_cookie* c = list; c; c = c->next) {
        if (arg_equal(c->key, key))
            return c;
    }
    return NULL;
}

int count_cookies(const vorn_http_cookie* list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

// set_cookie_in_list with a result: 1 when a record of the key now exists.
// A new record comes from *spare when that holds one.
int store_cookie(vorn_http_cookie** list, const char* key, const char* value, const char* domain, int max_age,
    int secure, vorn_http_cookie** spare = NULL)
{
    // A known key is updated where it stands, which keeps one record per key. A new key goes to
    // the front, so the list runs from newest to oldest.
    vorn_http_cookie* c = find_cookie(*list, key);
    if (!c) {
        if (spare && *spare) {
            // Emptied as a new record is: the setters below fill the rest.
            c = *spare;
            *spare = c->next;
            c->next = NULL;
            c->secure = 0;
            c->max_age = 0;
            c->key[0] = 0;
            c->domain[0] = 0;
            c->value[0] = 0;
        } else {
            // Zeroed memory gives the same empty state that a recycled record is reset to above.
            c = (vorn_http_cookie*)calloc(1, sizeof *c);
        }
        if (!c) {
            vorn_log("Error in vorn_http_data_processor_oline::set_cookie_in_list(), out of memory.",
                VORN_LOG_CRITICAL, VORN_LOG_SRC_HTTP);
            return 0;
        }
        // The key is set before the record is linked, so a refused key leaves the list unchanged.
        // The record is freed even when it came from *spare; it does not go back there.
        if (!c->set_key(key)) {
            free(c);
            return 0;
        }
        c->next = *list;
        *list = c;
    }
    // The results of these two setters are not used: a refused value or domain keeps the field's
    // earlier content, empty in a new record, and the call still returns 1.
    c->set_value(value);
    c->set_domain(domain);
    c->max_age = max_age;
    c->secure = secure;
    return 1;
}

} // namespace

int vorn_http_cookie::set_key(const char* text)
{
    return set_bounded(key, (int)sizeof key, text, "vorn_http_cookie::set_key()", 1);
}

int vorn_http_cookie::set_domain(const char* text)
{
    return set_bounded(domain, (int)sizeof domain, text, "vorn_http_cookie::set_domain()", 1);
}

int vorn_http_cookie::set_value(const char* text)
{
    return set_bounded(value, (int)sizeof value, text, "vorn_http_cookie::set_value()", 0);
}

// The prefix is shared by both directions: write_cookie_lines puts it before each key, and
// parse_cookie_header_into strips it, so stored keys do not carry it.
int vorn_http_data_processor_oline::set_cookie_prefix(const char* text)
{
    return set_bounded(
        cookie_prefix, (int)sizeof cookie_prefix, text, "vorn_http_cookie::set_cookie_prefix()", 1);
}

void vorn_http_data_processor_oline::set_cookie_in_list(
    vorn_http_cookie** list, const char* key, const char* value, const char* domain, int max_age, int secure)
{
    if (list)
        store_cookie(list, key, value, domain, max_age, secure);
}

void vorn_http_data_processor_oline::add_cookie(
    const char* key, const char* value, const char* domain, int max_age, int secure)
{
    set_cookie_in_list(&send_cookies, key, value, domain, max_age, secure);
}

// Leaves a record with an empty value and Max-Age 0 in send_cookies, so a Set-Cookie line still
// goes out and tells the browser to delete its copy. Browsers match cookies by domain as well, so
// pass the domain the cookie was set with.
void vorn_http_data_processor_oline::expire_cookie(const char* key, const char* domain)
{
    set_cookie_in_list(&send_cookies, key, NULL, domain, 0, 0);
}

void vorn_http_data_processor_oline::add_received_cookie(const char* key, const char* value)
{
    // The key is stored as given: the prefix is neither checked nor stripped here, and the limit
    // on received cookies applies only in the parser.
    set_cookie_in_list(&received_cookies, key, value, NULL, 0, 0);
}

const char* vorn_http_data_processor_oline::get_cookie(const char* key) const
{
    // The result points into the record itself, so a later add_cookie or expire_cookie of the same
    // key changes the text behind it.
    vorn_http_cookie* c = find_cookie(send_cookies, key);
    return c ? c->value : NULL;
}

const char* vorn_http_data_processor_oline::get_received_cookie(const char* key) const
{
    vorn_http_cookie* c = find_cookie(received_cookies, key);
    return c ? c->value : NULL;
}

void vorn_http_data_processor_oline::remove_received_cookie(const char* key)
{
    // slot addresses the link that leads to the current record, so the first record and a later
    // one are unlinked in the same way. One removal is enough, as store_cookie keeps keys unique.
    for (vorn_http_cookie** slot = &received_cookies; *slot; slot = &(*slot)->next) {
        if (arg_equal((*slot)->key, key)) {
            vorn_http_cookie* gone = *slot;
            *slot = gone->next;
            free(gone);
            return;
        }
    }
}

int vorn_http_data_processor_oline::parse_cookie_header(const char* text)
{
    return parse_cookie_header_into(&received_cookies, text);
}

int vorn_http_data_processor_oline::parse_cookie_header_into(vorn_http_cookie** list, const char* text)
{
    if (!list || !text || !*text)
        return 0;
    int stored = 0;
    int prefix_len = (int)strlen(cookie_prefix);
    char name[VORN_TEXT_BUFFER_SIZE];
    char value[VORN_TEXT_BUFFER_SIZE];
    const char* p = text;
    while (*p) {
        int n = 0;
        int v = 0;
        int in_value = 0;
        // A space ends a cookie just as a semicolon does. Only the first '=' separates name from
        // value: "k=a=b" gives k with the value "a=b", and a bare "k" gives k with an empty value.
        for (; *p && *p != ' ' && *p != ';'; p++) {
            if (!in_value && *p == '=') {
                in_value = 1;
            } else if (in_value) {
                // Bytes beyond the local buffer are dropped while p still advances, so an overlong
                // cookie does not disturb the parsing of the next one.
                if (v < VORN_TEXT_BUFFER_SIZE - 1)
                    value[v++] = *p;
            } else if (n < VORN_TEXT_BUFFER_SIZE - 1) {
                name[n++] = *p;
            }
        }
        name[n] = 0;
        value[v] = 0;
        // This step also guarantees progress: on a text starting with ';' the loop above consumes
        // nothing, and only this skip moves p.
        while (*p == ';' || *p == ' ')
            p++;
        if (n == 0 && !in_value)
            continue; // separators before the first cookie
        if (prefix_len > 0 && !arg_abbrev(cookie_prefix, name))
            continue;
        // With the prefix "ab_", the name "ab_id" is stored as "id". The offset is capped at the
        // name's length, so a name shorter than the prefix gives an empty key, not a pointer past
        // its NUL.
        const char* key = name + (prefix_len <= n ? prefix_len : n);
        // A message brings at most so many cookies; later new names are dropped.
        if (!find_cookie(*list, key) && count_cookies(*list) >= VORN_HTTP_MAX_RECEIVED_COOKIES)
            continue;
        // Updates count as well: "a=1; a=2" returns 2 but leaves one record with the value 2. A
        // key that set_key refuses adds 0.
        stored += store_cookie(list, key, value, NULL, 0, 0, &spare_cookies);
    }
    return stored;
}

// Appends to text without clearing it, so the lines can follow headers already there. Cookies
// appear in list order, the newest key first.
void vorn_http_data_processor_oline::write_cookie_lines(vorn_text_buffer* text)
{
    if (!text)
        return;
    for (vorn_http_cookie* c = send_cookies; c; c = c->next) {
        // Each line is put together separately and then appended. Prefix "p_", key "id", value
        // "7", domain "d", max_age 60 and secure 1 give "Set-Cookie: p_id=7; Domain=d; Path=/;
        // Max-Age=60; HttpOnly; Secure" and a CR LF.
        vorn_text_buffer one;
        char age[48];
        one.clear();
        one.append("Set-Cookie: ");
        one.append(cookie_prefix);
        one.append(c->key);
        one.append("=");
        one.append(c->value);
        one.append(";");
        one.append(" Domain=");
        one.append(c->domain);
        one.append(";");
        one.append(" Path=/;");
        snprintf(age, sizeof age, " Max-Age=%d;", c->max_age);
        one.append(age);
        one.append(" HttpOnly");
        if (c->secure)
            one.append("; Secure");
        one.append("\r\n");
        text->append(one.text);
    }
}
