// links: qm_net
// A small HTTP server built on vorn_http_data_processor_oline, for tests that
// drive it with a real client. It listens on 127.0.0.1 at a free port, prints
// "port N" on standard output, and serves until its standard input closes
// (or 120 s pass). One processor per connection.
//
// Handlers (by request path):
//   echo          text: method, path, query, host, version, body size
//   upload        the request body, unchanged
//   chunked       a body of unknown length in chunked coding
//   cookie/set    query "name=value": sets that cookie (prefix "qm_")
//   cookie/expire query "name": tells the client to drop that cookie
//   cookie/show   the received cookies, one "key=value" line each
//   redirect      301 to /echo
//   other         404
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>

#include "vorn_http_processor.h"

namespace {

// Sizes the connection table and, with two more places for standard input and the listener, the
// poll arrays. A client that finds no free slot is accepted and closed at once.
enum { MAX_CONNECTIONS = 32 };

// One slot of the table in main. An fd of -1 marks it free; otherwise p is a processor that the
// slot owns until drop() deletes it.
struct connection {
    int fd = -1;
    // Set when the processor returns 0 for received data. The socket then leaves the poll set, but
    // main goes on sending its answer.
    int stop_reading = 0;
    // A request to close, acted on by pump_out() once the processor has nothing left to send.
    int close_now = 0;
    vorn_http_data_processor_oline* p = nullptr;
    std::string body;     // request body received so far
    std::string response; // response body being sent
    size_t response_pos = 0;
};

int on_received(vorn_http_data_processor_oline*, void* u)
{
    ((connection*)u)->body.clear();
    return 1;
}

// Caps a body at 16 MiB (16777216 bytes): a piece that would pass the limit is refused with 0 and
// not stored, while one that reaches it exactly is kept.
int on_data(vorn_http_data_processor_oline*, void* u, const void* data, int len)
{
    connection* c = (connection*)u;
    if (c->body.size() + (size_t)len > (16u << 20))
        return 0;
    c->body.append((const char*)data, (size_t)len);
    return 1;
}

// Hands out the next piece of the response from response_pos on. It returns the number of bytes
// copied, or -1 once all are out, which is how a body of unknown length finds its end.
int on_tx(vorn_http_data_processor_oline*, void* u, char* buf, int max)
{
    connection* c = (connection*)u;
    if (c->response_pos >= c->response.size())
        return -1;
    size_t n = c->response.size() - c->response_pos;
    if (n > (size_t)max)
        n = (size_t)max;
    // A chunked answer goes out in small pieces, so it has several chunks.
    if (c->p->tx_chunked && n > 7)
        n = 7;
    memcpy(buf, c->response.data() + c->response_pos, n);
    c->response_pos += n;
    return (int)n;
}

// Leaves just a mark, since the processor calling this is the very object that drop() would
// delete.
void on_close(vorn_http_data_processor_oline*, void* u)
{
    ((connection*)u)->close_now = 1;
}

// Keeps its own copy of the body, because on_tx() reads it after this call has returned. A chunked
// answer passes -1 as its length, and allow_chunked is put back to 0 so that later answers on the
// connection are not affected.
int respond(connection* c, int code, const char* reason, const std::string& body, int chunked)
{
    c->response = body;
    c->response_pos = 0;
    c->p->allow_chunked = chunked;
    int r = c->p->send_response(code, VORN_HTTP_CONTENT_TEXT_PLAIN, chunked ? -1 : (int)body.size(), reason);
    c->p->allow_chunked = 0;
    return r;
}

int on_complete(vorn_http_data_processor_oline* p, void* u)
{
    connection* c = (connection*)u;
    std::string path = p->path;
    if (path == "echo") {
        std::string text = std::string("method=") + p->request_method + " path=" + p->path
            + " query=" + p->query + " host=" + p->host + " version=" + std::to_string(p->version)
            + " body=" + std::to_string(c->body.size()) + "\n";
        return respond(c, 200, "OK", text, 0);
    }
    if (path == "upload")
        return respond(c, 200, "OK", c->body, 0);
    if (path == "chunked") {
        std::string text;
        // Each line is 7 bytes, the same as the piece size in on_tx(), so the 70 bytes go out as
        // ten pieces when the buffer has room.
        for (int i = 0; i < 10; i++)
            text += "line " + std::to_string(i) + "\n";
        return respond(c, 200, "OK", text, 1);
    }
    if (path == "cookie/set") {
        std::string q = p->query;
        // Splits at the first "=", so "a=b=c" sets cookie a to "b=c". A query without "=" gets a
        // 400.
        size_t eq = q.find('=');
        if (eq == std::string::npos)
            return respond(c, 400, "Bad", "", 0);
        p->add_cookie(q.substr(0, eq).c_str(), q.substr(eq + 1).c_str(), "127.0.0.1", 3600, 0);
        return respond(c, 200, "OK", "set\n", 0);
    }
    if (path == "cookie/expire") {
        p->expire_cookie(p->query, "127.0.0.1");
        return respond(c, 200, "OK", "expired\n", 0);
    }
    if (path == "cookie/show") {
        std::string text;
        // Each cookie is put in front of the text so far, so the lines come out in the reverse of
        // the list's order.
        for (vorn_http_cookie* k = p->received_cookies; k; k = k->next)
            text = std::string(k->key) + "=" + k->value + "\n" + text;
        return respond(c, 200, "OK", text, 0);
    }
    if (path == "redirect")
        return p->send_response_301("/echo");
    return respond(c, 404, "Not Found", "no such page\n", 0);
}

// Frees the slot for a later start(). Both fields are reset because fd tells main whether the slot
// is in use, and p must not be left pointing at the deleted processor.
void drop(connection* c)
{
    if (c->fd >= 0)
        close(c->fd);
    delete c->p;
    c->p = nullptr;
    c->fd = -1;
}

// Slots are reused, so all state of the previous connection is reset before the new processor is
// tied to this one through user_data.
void start(connection* c, int fd)
{
    c->fd = fd;
    c->stop_reading = 0;
    c->close_now = 0;
    c->body.clear();
    c->response.clear();
    c->response_pos = 0;
    c->p = new vorn_http_data_processor_oline();
    c->p->user_data = c;
    c->p->message_received_callback = on_received;
    c->p->content_data_received_callback = on_data;
    c->p->message_complete_callback = on_complete;
    c->p->content_body_get_tx_data_callback = on_tx;
    c->p->connection_close_callback = on_close;
    c->p->set_cookie_prefix("qm_");
}

// Send whatever the processor has; 0 when the connection is finished.
int pump_out(connection* c)
{
    char buf[8192];
    for (;;) {
        int n = c->p->get_tx_data(buf, sizeof buf);
        if (n < 0)
            return 0;
        // The close mark is looked at only when the processor has no more output, so an answer
        // already queued goes out before the connection ends.
        if (n == 0)
            return c->close_now ? 0 : 1;
        int off = 0;
        // send() may take part of the data, so the rest is offered again; an interrupted call is
        // simply repeated.
        while (off < n) {
            ssize_t w = send(c->fd, buf + off, (size_t)(n - off), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return 0;
            off += (int)w;
        }
    }
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname() below reads the choice back into addr
    // for printing.
    addr.sin_port = 0;
    socklen_t alen = sizeof addr;
    if (lfd < 0 || bind(lfd, (sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 16) != 0
        || getsockname(lfd, (sockaddr*)&addr, &alen) != 0) {
        perror("http_processor_server");
        return 1;
    }
    printf("port %d\n", ntohs(addr.sin_port));
    // Into a pipe, stdout is buffered in blocks, so without the flush a test waiting for the port
    // would not see the line.
    fflush(stdout);

    static connection conns[MAX_CONNECTIONS];
    time_t deadline = time(NULL) + 120;
    while (time(NULL) < deadline) {
        pollfd fds[MAX_CONNECTIONS + 2];
        int idx[MAX_CONNECTIONS + 2];
        int n = 0;
        // Every poll entry has a tag in idx: -1 for standard input, -2 for the listener, otherwise
        // the slot number. The listener comes before the connections, so a slot freed in a pass is
        // not refilled until the next one.
        fds[n] = {0, POLLIN, 0};
        idx[n++] = -1;
        fds[n] = {lfd, POLLIN, 0};
        idx[n++] = -2;
        for (int i = 0; i < MAX_CONNECTIONS; i++) {
            if (conns[i].fd >= 0 && !conns[i].stop_reading) {
                fds[n] = {conns[i].fd, POLLIN, 0};
                idx[n++] = i;
            }
        }
        // The one second timeout lets the loop check its deadline while idle. After an interrupted
        // poll the revents are still the zeros set above, so the pass handles nothing.
        if (poll(fds, (nfds_t)n, 1000) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < n; k++) {
            if (!fds[k].revents)
                continue;
            if (idx[k] == -1) {
                char b[64];
                // End of input is the signal to stop; bytes that do arrive are read and ignored.
                if (read(0, b, sizeof b) <= 0)
                    return 0;
            } else if (idx[k] == -2) {
                int fd = accept(lfd, NULL, NULL);
                if (fd < 0)
                    continue;
                int slot = -1;
                for (int i = 0; i < MAX_CONNECTIONS && slot < 0; i++) {
                    if (conns[i].fd < 0)
                        slot = i;
                }
                if (slot < 0) {
                    close(fd);
                    continue;
                }
                start(&conns[slot], fd);
            } else {
                connection* c = &conns[idx[k]];
                char buf[4096];
                ssize_t got = recv(c->fd, buf, sizeof buf, 0);
                if (got <= 0) {
                    // The peer has closed or the read failed. The processor is told that no more
                    // data will come, what it still has to say is sent, and the slot is dropped
                    // whatever the outcome.
                    c->p->finish_message();
                    pump_out(c);
                    drop(c);
                    continue;
                }
                int r = c->p->process_received_data((const unsigned char*)buf, (int)got);
                if (r == 0)
                    c->stop_reading = 1;
                // pump_out() stands first so that pending output is sent even when the processor
                // reported an error with a negative result.
                if (!pump_out(c) || r < 0)
                    drop(c);
            }
        }
        // A connection that stopped reading still drains its answer.
        for (int i = 0; i < MAX_CONNECTIONS; i++) {
            // These sockets are no longer polled, so this check, made on each pass, is what
            // finishes and frees them.
            if (conns[i].fd >= 0 && conns[i].stop_reading && !pump_out(&conns[i]))
                drop(&conns[i]);
        }
    }
    return 0;
}
