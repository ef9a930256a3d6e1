// libFuzzer target: the HTTP processor's receiving side in both roles.
//
// Input: one control byte, then the bytes of the connection. The control
// byte picks the role (bit 0: client), whether the client sent HEAD (bit 1),
// and the size of the pieces the bytes are fed in (bits 2-7, 0 = whole).
// The callbacks check what the processor promises: body pieces are never
// empty and never run past a declared length, and a message completes only
// after its head was received.
//
// The same bytes are then fed twice more without taking the output in
// between, once whole and once in pieces (of the control byte's size, or one
// byte at a time when it says whole): both runs must reach the same verdict
// and make the same calls with the same head fields and the same body bytes.
// A last run feeds the same pieces and drains the output after each, as an
// event loop does, and stops at the close step as an owner closing its
// socket would: the close never comes inside a head that is still arriving
// (only a refused one), and the calls before it are those of the first
// calls of the run in pieces.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vorn_http_processor.h"
#include "vorn_log.h"

namespace {

struct state {
    int heads;
    int completes;
    long long body_in_message;
    std::string calls;   // what the callbacks saw, in order
    std::string pending; // body bytes not yet written into `calls`
    int closes;          // close steps so far
    size_t before_close; // length of `calls` at the first close step
};

void check(bool ok)
{
    if (!ok)
        abort();
}

// Body bytes go into the record of calls as one run between other calls, so
// the way they were cut does not show.
void flush_body(state* s)
{
    if (s->pending.empty())
        return;
    s->calls += "D" + std::to_string(s->pending.size()) + ":" + s->pending;
    s->pending.clear();
}

int on_received(vorn_http_data_processor_oline* p, void* u)
{
    state* s = (state*)u;
    s->heads++;
    s->body_in_message = 0;
    flush_body(s);
    s->calls += "R" + std::to_string(p->status) + "|" + p->reason + "|" + p->request_method + "|" + p->path
        + "|" + p->query + "|" + p->host + "|" + std::to_string(p->version) + "|"
        + std::to_string(p->content_length) + "|" + std::to_string(p->rx_chunked) + "|"
        + std::to_string(p->content_type) + "|" + std::to_string(p->expect_continue) + "|"
        + p->first_line.text + "|";
    for (vorn_http_cookie* c = p->received_cookies; c; c = c->next)
        s->calls += std::string(c->key) + "=" + c->value + ";";
    return 1;
}

int on_data(vorn_http_data_processor_oline* p, void* u, const void* data, int len)
{
    state* s = (state*)u;
    check(len > 0 && data != NULL);
    check(p->in_body);
    s->body_in_message += len;
    if (!p->rx_chunked && p->content_length >= 0)
        check(s->body_in_message <= p->content_length);
    if (p->rx_chunked)
        check(p->chunk_left >= len);
    // Touch every byte, so a bad pointer shows.
    s->pending.append((const char*)data, (size_t)len);
    return 1;
}

int on_complete(vorn_http_data_processor_oline* p, void* u)
{
    state* s = (state*)u;
    s->completes++;
    check(s->completes <= s->heads);
    flush_body(s);
    s->calls += "C";
    // A server answers every request; the answer must always build or refuse cleanly.
    if (!p->client_mode)
        p->send_response(200, VORN_HTTP_CONTENT_TEXT_PLAIN, 0, "OK");
    return 1;
}

void on_close(vorn_http_data_processor_oline* p, void* u)
{
    state* s = (state*)u;
    // Never in the middle of a received head or body, unless it was refused.
    check(!p->in_body || p->dead);
    check(!p->head_open || p->finish_when_drained);
    flush_body(s);
    if (s->closes++ == 0)
        s->before_close = s->calls.size();
    s->calls += "X";
}

int on_tx(vorn_http_data_processor_oline*, void*, char*, int)
{
    return -1;
}

void set_up(vorn_http_data_processor_oline* p, state* s, int control)
{
    p->user_data = s;
    p->message_received_callback = on_received;
    p->content_data_received_callback = on_data;
    p->message_complete_callback = on_complete;
    p->connection_close_callback = on_close;
    p->content_body_get_tx_data_callback = on_tx;
    p->set_cookie_prefix((control & 4) ? "app_" : NULL);
    if (control & 1)
        p->client_mode = 1;
    if (control & 2)
        strcpy(p->sent_method, "HEAD");
}

// Feed the bytes in pieces, without taking the output in between or, with
// `drain`, taking all of it after each piece and stopping at the first close
// step. The record of calls ends with the verdict (the first result other
// than 1, or 1) and what the end of the connection completed; with `drain`
// it ends at the close step.
std::string feed_in_pieces(const uint8_t* data, size_t size, size_t piece, int control, bool drain)
{
    state s = {0, 0, 0, std::string(), std::string(), 0, 0};
    int verdict = 1;
    {
        vorn_http_data_processor_oline p;
        set_up(&p, &s, control);
        char out[4096];
        for (size_t pos = 0; pos < size; pos += piece) {
            size_t n = size - pos < piece ? size - pos : piece;
            verdict = p.process_received_data(data + pos, (int)n);
            if (drain) {
                while (s.closes == 0 && p.get_tx_data(out, sizeof out) > 0) { }
            }
            if (verdict != 1 || (drain && s.closes > 0))
                break;
        }
        if (drain && s.closes > 0)
            return s.calls.substr(0, s.before_close);
        p.finish_message();
        flush_body(&s);
        s.calls += " verdict " + std::to_string(verdict) + " dead " + std::to_string(p.dead);
    }
    return s.calls;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vorn_log_disable();
    if (size < 1)
        return 0;
    int control = data[0];
    data++;
    size--;
    state s = {0, 0, 0, std::string(), std::string(), 0, 0};
    {
        vorn_http_data_processor_oline p;
        set_up(&p, &s, control);
        size_t piece = (size_t)(control >> 2);
        if (piece == 0)
            piece = size ? size : 1;
        char out[4096];
        for (size_t pos = 0; pos < size; pos += piece) {
            size_t n = size - pos < piece ? size - pos : piece;
            int r = p.process_received_data(data + pos, (int)n);
            check(r >= -1 && r <= 1);
            while (p.get_tx_data(out, sizeof out) > 0) { }
            if (r != 1)
                break;
        }
        p.finish_message();
        check(p.line.length >= 0 && p.line.length < VORN_TEXT_BUFFER_SIZE);
        check(strlen(p.host) < sizeof p.host && strlen(p.path) < sizeof p.path
            && strlen(p.query) < sizeof p.query);
    }

    if (size == 0)
        return 0;
    size_t cut = (size_t)(control >> 2);
    if (cut == 0)
        cut = 1;
    std::string whole = feed_in_pieces(data, size, size, control, false);
    std::string pieces = feed_in_pieces(data, size, cut, control, false);
    check(whole == pieces);
    std::string drained = feed_in_pieces(data, size, cut, control, true);
    check(drained == pieces || pieces.compare(0, drained.size(), drained) == 0);
    return 0;
}
