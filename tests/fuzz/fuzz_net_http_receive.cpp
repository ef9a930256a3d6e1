// libFuzzer target: the HTTP processor's receiving side in both roles.
//
// Input: one control byte, then the bytes of the connection. The control
// byte picks the role (bit 0: client), whether the client sent HEAD (bit 1),
// and the size of the pieces the bytes are fed in (bits 2-7, 0 = whole).
// The callbacks check what the processor promises: body pieces are never
// empty and never run past a declared length, and a message completes only
// after its head was received.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vorn_http_processor.h"
#include "vorn_log.h"

namespace {

struct state {
    int heads;
    int completes;
    long long body_in_message;
};

void check(bool ok)
{
    if (!ok)
        abort();
}

int on_received(vorn_http_data_processor_oline*, void* u)
{
    state* s = (state*)u;
    s->heads++;
    s->body_in_message = 0;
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
    volatile unsigned char sum = 0;
    for (int i = 0; i < len; i++)
        sum += ((const unsigned char*)data)[i];
    (void)sum;
    return 1;
}

int on_complete(vorn_http_data_processor_oline* p, void* u)
{
    state* s = (state*)u;
    s->completes++;
    check(s->completes <= s->heads);
    // A server answers every request; the answer must always build or refuse cleanly.
    if (!p->client_mode)
        p->send_response(200, VORN_HTTP_CONTENT_TEXT_PLAIN, 0, "OK");
    return 1;
}

int on_tx(vorn_http_data_processor_oline*, void*, char*, int)
{
    return -1;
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
    state s = {0, 0, 0};
    vorn_http_data_processor_oline p;
    p.user_data = &s;
    p.message_received_callback = on_received;
    p.content_data_received_callback = on_data;
    p.message_complete_callback = on_complete;
    p.content_body_get_tx_data_callback = on_tx;
    p.set_cookie_prefix((control & 4) ? "app_" : NULL);
    if (control & 1)
        p.client_mode = 1;
    if (control & 2)
        strcpy(p.sent_method, "HEAD");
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
    check(
        strlen(p.host) < sizeof p.host && strlen(p.path) < sizeof p.path && strlen(p.query) < sizeof p.query);
    return 0;
}
