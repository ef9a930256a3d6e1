#include "pelu_remote_list.h"

#include <stdio.h>
#include <string.h>

#include "vorn_http_downloader.h"
#include "vorn_log.h"

namespace {

void log_failure(const char* text)
{
    vorn_log(text, VORN_LOG_FAILURE, VORN_LOG_SRC_UPDATER);
}

// A stream with no input and zlib's own allocator, ready for inflateInit2.
void clear_stream(z_stream* s)
{
    memset(s, 0, sizeof *s);
    s->zalloc = Z_NULL;
    s->zfree = Z_NULL;
    s->opaque = Z_NULL;
    s->next_in = Z_NULL;
    s->avail_in = 0;
}

} // namespace

http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
    : records(NULL)
    , tail(&records)
    , record_count(0)
    , user_data(NULL)
    , progress_callback(NULL)
    , stream_open(0)
    , stream_ended(0)
    , failed(0)
    , timeout_ms(VORN_HTTP_DOWNLOADER_TIMEOUT_MS)
    , inflated(0)
{
    line.clear();
    clear_stream(&stream);
}

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data()
{
    end_inflate();
    free_records();
}

void http_fetch_remote_manifest_data::free_records()
{
    while (records) {
        pelu_manifest_entry* e = records;
        records = e->next;
        e->release();
        delete e;
    }
    tail = &records;
    record_count = 0;
}

int http_fetch_remote_manifest_data::reset()
{
    end_inflate();
    free_records();
    line.clear();
    stream_ended = 0;
    failed = 0;
    inflated = 0;
    clear_stream(&stream);
    if (inflateInit2(&stream, PELU_LIST_WINDOW_BITS) != Z_OK)
        return 0;
    stream_open = 1;
    return 1;
}

int http_fetch_remote_manifest_data::end_inflate()
{
    if (!stream_open)
        return Z_OK;
    stream_open = 0;
    return inflateEnd(&stream);
}

int http_fetch_remote_manifest_data::fetch(const char* host, int port, int use_ssl, const char* path)
{
    if (!reset())
        return -1;
    int ok;
    {
        vorn_http_downloader downloader;
        downloader.download_data_callback = download_data_callback;
        downloader.download_progress_callback = download_progress_callback;
        downloader.user_data = this;
        downloader.timeout_ms = timeout_ms;
        downloader.set_connection(host, port, use_ssl);
        ok = downloader.download(host, path);
    }
    end_inflate();
    if (ok && !failed && !stream_ended) {
        log_failure(
            "Error in http_fetch_remote_manifest_data::fetch(), the list ended before its compressed stream "
            "did.");
        ok = 0;
    }
    if (!ok || failed) {
        free_records();
        return -1;
    }
    return record_count;
}

int http_fetch_remote_manifest_data::download_data_callback(void* user_data, const void* data, int length)
{
    http_fetch_remote_manifest_data* self = static_cast<http_fetch_remote_manifest_data*>(user_data);
    if (self->failed || !self->stream_open)
        return 0;
    // Bytes after the end of the compressed stream are accepted and ignored.
    if (self->stream_ended)
        return 1;
    self->stream.next_in = (Bytef*)data;
    self->stream.avail_in = (uInt)length;
    unsigned char out[PELU_LIST_INFLATE_BLOCK];
    for (;;) {
        self->stream.next_out = out;
        self->stream.avail_out = sizeof out;
        int r = inflate(&self->stream, Z_NO_FLUSH);
        if (r == Z_BUF_ERROR)
            return 1;
        if (r != Z_OK && r != Z_STREAM_END) {
            log_failure(
                "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?");
            self->failed = 1;
            return 0;
        }
        int produced = (int)(sizeof out - self->stream.avail_out);
        self->inflated += produced;
        if (self->inflated > PELU_LIST_MAX_INFLATED) {
            char text[256];
            snprintf(text, sizeof text,
                "Error in http_fetch_remote_manifest_data::download_data_callback(), the list inflates to "
                "more "
                "than %d bytes, refused.",
                (int)PELU_LIST_MAX_INFLATED);
            log_failure(text);
            self->free_records();
            self->failed = 1;
            return 0;
        }
        if (produced > 0 && !self->add_inflated_data((const char*)out, produced)) {
            self->failed = 1;
            return 0;
        }
        if (r == Z_STREAM_END) {
            // The end of the stream ends the last line, with or without its LF.
            self->stream_ended = 1;
            if (self->line.length > 0 && !self->finish_line()) {
                self->failed = 1;
                return 0;
            }
            return 1;
        }
        if (self->stream.avail_in == 0 && self->stream.avail_out != 0)
            return 1;
    }
}

void http_fetch_remote_manifest_data::download_progress_callback(void* user_data, int received, int total)
{
    http_fetch_remote_manifest_data* self = static_cast<http_fetch_remote_manifest_data*>(user_data);
    if (self->progress_callback)
        self->progress_callback(self->user_data, received, total);
}

// Parse the assembled line, link its record, empty the line.
int http_fetch_remote_manifest_data::finish_line()
{
    // A CR LF line end leaves its CR behind: it belongs to the line end.
    if (line.length > 0 && line.length < VORN_TEXT_BUFFER_OVERFLOW && line.text[line.length - 1] == '\r')
        line.text[--line.length] = 0;
    pelu_manifest_entry* entry = NULL;
    int ok = pelu_parse_manifest_line("downloaded data", line.text, &entry);
    line.clear();
    if (!ok) {
        free_records();
        return 0;
    }
    if (entry && record_count >= PELU_LIST_MAX_RECORDS) {
        entry->release();
        delete entry;
        char text[256];
        snprintf(text, sizeof text,
            "Error in http_fetch_remote_manifest_data::add_inflated_data(), the list holds more than %d "
            "records, refused.",
            (int)PELU_LIST_MAX_RECORDS);
        log_failure(text);
        free_records();
        return 0;
    }
    if (entry) {
        entry->next = NULL;
        *tail = entry;
        tail = &entry->next;
        record_count++;
    }
    return 1;
}

int http_fetch_remote_manifest_data::add_inflated_data(const char* text, int length)
{
    for (int i = 0; i < length; i++) {
        if (text[i] == '\n') {
            if (!finish_line())
                return 0;
        } else {
            line.append_char((unsigned char)text[i]);
        }
    }
    return 1;
}
