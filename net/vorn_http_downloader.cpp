#include "vorn_http_downloader.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vorn_http_processor.h"
#include "vorn_log.h"

namespace {

void log_misuse(const char* text)
{
    vorn_log(text, VORN_LOG_MISUSE, VORN_LOG_SRC_DOWNLOADER);
}

void log_failure(const char* text)
{
    vorn_log(text, VORN_LOG_FAILURE, VORN_LOG_SRC_DOWNLOADER);
}

// "<head>'<name>'<tail>" as one failure line.
void log_failure_named(const char* head, const char* name, const char* tail)
{
    vorn_text_buffer t;
    t.clear();
    t.append(head);
    t.append("'");
    t.append(name);
    t.append("'");
    t.append(tail);
    log_failure(t.text);
}

// The facts of a final answer other than 200, after the line that says the
// download failed: its status line (the first 160 characters) and, for a
// redirect, where it pointed, as no redirect is followed.
void log_refused_answer(const vorn_http_data_processor_oline* p)
{
    char status_line[161];
    size_t n = strnlen(p->first_line.text, sizeof status_line);
    int cut = n == sizeof status_line;
    if (cut)
        n--;
    memcpy(status_line, p->first_line.text, n);
    status_line[n] = 0;
    vorn_text_buffer t;
    t.clear();
    t.append("Warning in vorn_http_downloader::callback_message_received(), the server answered '");
    t.append(status_line);
    t.append(cut ? "...'" : "'");
    t.append(" where 200 was needed");
    if (p->status >= 300 && p->status <= 399) {
        if (p->location[0]) {
            t.append("; redirects are not followed, it pointed to '");
            t.append(p->location);
            t.append("'");
        } else {
            t.append("; redirects are not followed, and it named no Location");
        }
    }
    t.append(".");
    log_failure(t.text);
}

vorn_http_downloader* self(void* user_data)
{
    return static_cast<vorn_http_downloader*>(user_data);
}

// Milliseconds on a clock that only moves forward.
long long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// How long the next wait may take: timeout_ms, but no further than the end
// of the silence allowed since `since` (never negative: at least a look).
int wait_ms(const vorn_http_downloader* d, long long since)
{
    long long limit = d->silence_limit_ms();
    if (limit < 0)
        return d->timeout_ms;
    long long left = since + limit - monotonic_ms();
    if (left <= 0)
        return 0;
    return left < d->timeout_ms ? (int)left : d->timeout_ms;
}

// The silence since `since` has reached the limit.
int silence_over(const vorn_http_downloader* d, long long since)
{
    long long limit = d->silence_limit_ms();
    return limit >= 0 && monotonic_ms() - since >= limit;
}

} // namespace

int vorn_create_fresh_file(const char* path)
{
    if (!path || !path[0]) {
        errno = ENOENT;
        return -1;
    }
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

vorn_http_downloader::vorn_http_downloader()
    : use_ssl(0)
    , port(0)
    , output(NULL)
    , expected_length(-1)
    , received_length(0)
    , download_data_callback(NULL)
    , download_progress_callback(NULL)
    , user_data(NULL)
    , timeout_ms(VORN_HTTP_DOWNLOADER_TIMEOUT_MS)
    , idle_limit(VORN_HTTP_DOWNLOADER_IDLE_LIMIT)
    , max_length(-1)
    , file_data_callback(NULL)
    , sync_output(0)
    , address_valid(0)
    , status(0)
    , body_started(0)
    , body_to_close(0)
    , message_done(0)
    , output_opened(0)
    , output_failed(0)
    , discard_body(0)
    , interim_responses(0)
    , output_buffer(NULL)
{
    memset(&address, 0, sizeof address);
    destination_file_name.clear();
}

vorn_http_downloader::~vorn_http_downloader()
{
    if (output) {
        fclose(output);
        output = NULL;
    }
    free(output_buffer);
    output_buffer = NULL;
    socket.close();
}

long long vorn_http_downloader::silence_limit_ms() const
{
    if (timeout_ms < 0)
        return -1;
    // At least one whole wait: a limit of 0 would give up at the first look,
    // before any server could answer.
    return idle_limit > 0 ? (long long)idle_limit * timeout_ms : timeout_ms;
}

int vorn_http_downloader::set_connection(const char* host, int new_port, int new_use_ssl)
{
    address_valid = 0;
    if (!host) {
        log_misuse("Error in vorn_http_downloader::set_connection(), NULL host name.");
        return 0;
    }
    use_ssl = new_use_ssl;
    port = new_port;
    // A host that does not resolve leaves no address behind: download()
    // refuses to connect rather than reach 0.0.0.0.
    memset(&address, 0, sizeof address);
    address_valid = vorn_resolve_host(host, &address) ? 1 : 0;
    return address_valid;
}

int vorn_http_downloader::download(const char* host, const char* path, const char* destination)
{
    if (!host) {
        log_misuse("Error in vorn_http_downloader::download(), NULL host.");
        return 0;
    }
    if (!path) {
        log_misuse("Error in vorn_http_downloader::download(), NULL path.");
        return 0;
    }
    if (!destination) {
        log_misuse("Error in vorn_http_downloader::download(), NULL destination file name.");
        return 0;
    }
    if (download_data_callback) {
        log_misuse(
            "Error in vorn_http_downloader::download(), attempt to do file based download after setting "
            "data callback.");
        return 0;
    }
    destination_file_name.clear();
    destination_file_name.append(destination);
    return download(host, path);
}

// Replace the destination with a new file and open it with a large buffer.
// 1 when open; 0 otherwise (a file it made is removed again by a failure).
int vorn_http_downloader::open_output()
{
    int fd = vorn_create_fresh_file(destination_file_name.text);
    if (fd < 0)
        return 0;
    output_opened = 1;
    output = fdopen(fd, "wb");
    if (!output) {
        close(fd);
        return 0;
    }
    // Without a buffer of its own the file is written in stdio's small
    // default pieces.
    if (!output_buffer)
        output_buffer = (char*)malloc(VORN_HTTP_DOWNLOADER_FILE_BUFFER);
    if (output_buffer)
        setvbuf(output, output_buffer, _IOFBF, VORN_HTTP_DOWNLOADER_FILE_BUFFER);
    return 1;
}

// Close the destination when it is open. 0 when its data did not all reach
// the file (a full disk shows here, at the latest) or, with sync_output, the
// disk.
int vorn_http_downloader::close_output()
{
    if (!output)
        return 1;
    int ok = fflush(output) == 0;
    // A file that cannot be synced (not a regular file) reports EINVAL.
    if (ok && sync_output && fsync(fileno(output)) != 0 && errno != EINVAL)
        ok = 0;
    if (fclose(output) != 0)
        ok = 0;
    output = NULL;
    if (!ok) {
        output_failed = 1;
        log_failure_named(
            "Warning in vorn_http_downloader::callback_message_complete(), unable to write all data "
            "to disk for file ",
            destination_file_name.text, ".");
    }
    return ok;
}

// After a failure: a destination this download created or emptied holds no
// good data, so it goes.
void vorn_http_downloader::discard_output()
{
    if (output) {
        fclose(output);
        output = NULL;
    }
    if (output_opened && !download_data_callback && destination_file_name.length > 0) {
        unlink(destination_file_name.text);
        output_opened = 0;
    }
}

int vorn_http_downloader::fail()
{
    discard_output();
    socket.close();
    return 0;
}

int vorn_http_downloader::download(const char* host, const char* path)
{
    if (destination_file_name.length == 0 && !download_data_callback) {
        log_misuse(
            "Error in vorn_http_downloader::download(), NULL destination file name and NULL download data "
            "callback.");
        return 0;
    }
    if (!host) {
        log_misuse("Error in vorn_http_downloader::download(), NULL host.");
        return 0;
    }
    if (!path) {
        log_misuse("Error in vorn_http_downloader::download(), NULL path.");
        return 0;
    }
    expected_length = -1;
    received_length = 0;
    status = 0;
    body_started = body_to_close = message_done = 0;
    output_opened = output_failed = discard_body = 0;
    interim_responses = 0;

    if (use_ssl) {
        socket.enable_ssl();
        socket.set_verify_host(host);
    } else {
        socket.disable_ssl();
    }
    if (!address_valid || socket.timed_connect(&address, port, timeout_ms) <= 0) {
        vorn_log("Error in vorn_http_downloader::download(), connect failed.", VORN_LOG_PROTOCOL,
            VORN_LOG_SRC_DOWNLOADER);
        socket.close();
        return 0;
    }

    vorn_http_data_processor_oline processor;
    processor.user_data = this;
    processor.connection_close_callback = callback_connection_close;
    processor.message_received_callback = callback_message_received;
    processor.content_data_received_callback = callback_content_data_received;
    processor.message_complete_callback = callback_message_complete;
    processor.content_body_get_tx_data_callback = callback_content_body_get_tx_data;
    processor.want_close = 1;

    if (!processor.start_http_GET(host, path)) {
        log_failure("Error in vorn_http_downloader::download(), unable to start HTTP GET?");
        return fail();
    }

    char block[VORN_HTTP_DOWNLOADER_BLOCK];
    // When the peer last made progress.
    long long progress_at = monotonic_ms();

    // Send phase: the request goes out whole, or the download fails.
    while (socket.get_state() == VORN_TCP_CONNECTED) {
        int n = processor.get_tx_data(block, sizeof block);
        if (n == 0)
            break;
        if (n < 0) {
            log_failure("Error in vorn_http_downloader::download(), unable to build the request.");
            return fail();
        }
        int done = 0;
        while (done < n) {
            int w = socket.timed_write(block + done, n - done, wait_ms(this, progress_at));
            if (w < 0) {
                log_failure("Error in vorn_http_downloader::download(), blocking write failed.");
                return fail();
            }
            if (w == 0) {
                if (silence_over(this, progress_at)) {
                    log_failure(
                        "Error in vorn_http_downloader::download(), server does not take the request, "
                        "giving up.");
                    return fail();
                }
                continue;
            }
            progress_at = monotonic_ms();
            done += w;
        }
    }

    // Receive phase: the silence counts from the request, and only body
    // bytes of the final response restart it.
    progress_at = monotonic_ms();
    int ended_in_order = 0;
    while (socket.get_state() != VORN_TCP_UNCONNECTED) {
        int r = socket.timed_read(block, sizeof block, wait_ms(this, progress_at));
        if (r == 0) {
            if (silence_over(this, progress_at)) {
                char text[256];
                snprintf(text, sizeof text,
                    "Error in vorn_http_downloader::download(), no data from the server for %lld ms, giving "
                    "up.",
                    silence_limit_ms());
                log_failure(text);
                return fail();
            }
            continue;
        }
        if (r > 0) {
            int before = received_length;
            int p = processor.process_received_data((const unsigned char*)block, r);
            if (received_length != before)
                progress_at = monotonic_ms();
            // A completed response is final, whatever follows it in the block.
            if (message_done)
                break;
            if (p > 0)
                continue;
            log_failure("Error in vorn_http_downloader::download(), http data fetch failed.");
            return fail();
        }
        if (socket.read_error == 0) {
            // Orderly close. A head whose last line ended with a lone LF or CR
            // is complete only when another byte comes: the close supplies
            // the missing half of the line end. Body bytes it might set off
            // are not the server's and are dropped.
            if (!message_done && processor.head_open && !processor.in_body && processor.line.length == 0
                && (processor.last_byte == '\n' || processor.last_byte == '\r')) {
                unsigned char end = processor.last_byte == '\n' ? '\r' : '\n';
                discard_body = 1;
                processor.process_received_data(&end, 1);
                discard_body = 0;
            }
            if (message_done || (body_started && body_to_close && !output_failed)) {
                ended_in_order = 1;
                break;
            }
            if (output_opened)
                log_failure(
                    "Error in vorn_http_downloader::download(), connection closed before the response was "
                    "complete.  Deleting file.");
            else
                log_failure("Error in vorn_http_downloader::download(), connection closed before the "
                            "response was complete.");
            return fail();
        }
        if (download_data_callback) {
            if (received_length == expected_length)
                log_failure(
                    "Error in vorn_http_downloader::download(), blocking read failed but all data received.");
            else
                log_failure(
                    "Error in vorn_http_downloader::download(), blocking read failed, not all bytes read.");
            return fail();
        }
        if (received_length == expected_length) {
            log_failure(
                "Error in vorn_http_downloader::download(), blocking read failed but file seems ok.  Keeping "
                "file.");
            close_output();
            socket.close();
            return 0;
        }
        log_failure(
            "Error in vorn_http_downloader::download(), blocking read failed, unknown file state.  Deleting "
            "file.");
        return fail();
    }

    // The loop ended: through a completed response (the processor's close
    // step closed the socket), or an orderly close ending an unframed body.
    if (!message_done && !ended_in_order) {
        log_failure(
            "Error in vorn_http_downloader::download(), connection closed before the response was complete.");
        return fail();
    }
    if (!close_output() || output_failed)
        return fail();
    socket.close();
    return 1;
}

void vorn_http_downloader::callback_connection_close(vorn_http_data_processor_oline*, void* user_data)
{
    self(user_data)->socket.close();
}

int vorn_http_downloader::callback_message_received(vorn_http_data_processor_oline* p, void* user_data)
{
    vorn_http_downloader* d = self(user_data);
    if (d->destination_file_name.length == 0 && !d->download_data_callback) {
        log_misuse(
            "Error in vorn_http_downloader::callback_message_received(), NULL destination file name and NULL "
            "download data callback.");
        return 0;
    }
    // The response is complete: a further head in the same bytes is not
    // ours and must not reopen the finished file. Refusing it ends the
    // processing; the download stands as completed.
    if (d->message_done)
        return 0;
    // An interim response: the real one follows, but not after any number
    // of them.
    if (p->status >= 100 && p->status <= 199) {
        if (++d->interim_responses > VORN_HTTP_DOWNLOADER_MAX_INTERIM) {
            log_failure(
                "Warning in vorn_http_downloader::callback_message_received(), too many interim responses "
                "from the server.  Aborting download.");
            return 0;
        }
        return 1;
    }
    d->status = p->status;
    d->received_length = 0;
    // With chunked coding a Content-Length means nothing: the chunks frame
    // the body.
    d->expected_length = p->rx_chunked ? -1 : p->content_length;
    d->body_to_close = !p->rx_chunked && p->content_length < 0;
    if (p->status != 200) {
        if (d->download_data_callback)
            log_failure(
                "Warning in vorn_http_downloader::callback_message_received(), download failed in callback "
                "mode.");
        else
            log_failure_named(
                "Warning in vorn_http_downloader::callback_message_received(), download failed for "
                "file ",
                d->destination_file_name.text, ".  Aborting download.");
        log_refused_answer(p);
        return 0;
    }
    if (d->max_length >= 0 && d->expected_length > d->max_length) {
        log_failure_named(
            "Warning in vorn_http_downloader::callback_message_received(), response longer than "
            "allowed for ",
            d->download_data_callback ? "callback" : d->destination_file_name.text, ".  Aborting download.");
        return 0;
    }
    if (!d->download_data_callback) {
        if (!d->open_output()) {
            log_failure_named(
                "Warning in vorn_http_downloader::callback_message_received(), unable to open output "
                "file ",
                d->destination_file_name.text, ".  Aborting download.");
            return 0;
        }
        d->output_opened = 1;
    }
    d->body_started = 1;
    return 1;
}

int vorn_http_downloader::callback_content_data_received(
    vorn_http_data_processor_oline*, void* user_data, const void* data, int len)
{
    vorn_http_downloader* d = self(user_data);
    if (len <= 0)
        return 0;
    if (d->discard_body)
        return 1;
    if (len > INT_MAX - d->received_length
        || (d->max_length >= 0 && d->received_length + len > d->max_length)) {
        log_failure(
            "Warning in vorn_http_downloader::callback_content_data_received(), more data than allowed.  "
            "Bailing.");
        return 0;
    }
    if (d->received_length == 0 && d->download_progress_callback)
        d->download_progress_callback(d->user_data, 0, d->expected_length);
    if (d->download_data_callback) {
        int r = d->download_data_callback(d->user_data, data, len);
        d->received_length += len;
        if (d->download_progress_callback)
            d->download_progress_callback(d->user_data, d->received_length, d->expected_length);
        return r;
    }
    if (!d->output) {
        log_failure(
            "Warning in vorn_http_downloader::callback_content_data_received(), attempt to download data via "
            "callback, only no callback set.");
        return 0;
    }
    if (fwrite(data, 1, (size_t)len, d->output) != (size_t)len) {
        d->output_failed = 1;
        log_failure(
            "Warning in vorn_http_downloader::callback_content_data_received(), unable to write all data to "
            "disk.  Bailing.");
        return 0;
    }
    d->received_length += len;
    if (d->download_progress_callback)
        d->download_progress_callback(d->user_data, d->received_length, d->expected_length);
    if (d->file_data_callback)
        return d->file_data_callback(d->user_data, data, len);
    return 1;
}

int vorn_http_downloader::callback_message_complete(vorn_http_data_processor_oline* p, void* user_data)
{
    vorn_http_downloader* d = self(user_data);
    if (p->status >= 100 && p->status <= 199)
        return 1;
    // A framed body must have arrived whole and reached the disk.
    if (!d->close_output())
        return 0;
    if (d->expected_length >= 0 && d->received_length != d->expected_length)
        return 0;
    d->message_done = d->body_started;
    return 1;
}

int vorn_http_downloader::callback_content_body_get_tx_data(
    vorn_http_data_processor_oline*, void*, char*, int)
{
    log_misuse(
        "Error in vorn_http_downloader::callback_content_body_get_tx_data(), this callback should never be "
        "invoked.");
    return -1;
}
