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
    , member_lead(0)
    , rest_ignored(0)
{
    line.clear();
    clear_stream(&stream);
    memset(&gzip_header, 0, sizeof gzip_header);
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
    member_lead = 0;
    rest_ignored = 0;
    clear_stream(&stream);
    if (inflateInit2(&stream, PELU_LIST_WINDOW_BITS) != Z_OK)
        return 0;
    stream_open = 1;
    // Tells a gzip stream (done 1 once its header is read) from a zlib one
    // (done -1); no name, comment or extra field is kept.
    memset(&gzip_header, 0, sizeof gzip_header);
    inflateGetHeader(&stream, &gzip_header);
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
    if (ok && !failed && (!stream_ended || (member_lead != 0 && !rest_ignored))) {
        log_failure(
            "Error in http_fetch_remote_manifest_data::fetch(), the list ended before its compressed stream "
            "did.");
        ok = 0;
    }
    // The end of the list ends its last line, with or without its LF.
    if (ok && !failed && line.length > 0 && !finish_line())
        failed = 1;
    if (!ok || failed) {
        free_records();
        return -1;
    }
    return record_count;
}

int http_fetch_remote_manifest_data::inflate_member(const unsigned char* data, size_t length, size_t* used)
{
    stream.next_in = (Bytef*)data;
    stream.avail_in = (uInt)length;
    unsigned char out[PELU_LIST_INFLATE_BLOCK];
    for (;;) {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        int r = inflate(&stream, Z_NO_FLUSH);
        if (r == Z_BUF_ERROR) {
            *used = length - stream.avail_in;
            return 1;
        }
        if (r != Z_OK && r != Z_STREAM_END) {
            log_failure(
                "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?");
            failed = 1;
            return 0;
        }
        int produced = (int)(sizeof out - stream.avail_out);
        inflated += produced;
        if (inflated > PELU_LIST_MAX_INFLATED) {
            char text[256];
            snprintf(text, sizeof text,
                "Error in http_fetch_remote_manifest_data::download_data_callback(), the list inflates to "
                "more "
                "than %d bytes, refused.",
                (int)PELU_LIST_MAX_INFLATED);
            log_failure(text);
            free_records();
            failed = 1;
            return 0;
        }
        if (produced > 0 && !add_inflated_data((const char*)out, produced)) {
            failed = 1;
            return 0;
        }
        if (r == Z_STREAM_END) {
            stream_ended = 1;
            *used = length - stream.avail_in;
            return 1;
        }
        if (stream.avail_in == 0 && stream.avail_out != 0) {
            *used = length;
            return 1;
        }
    }
}

int http_fetch_remote_manifest_data::start_member()
{
    if (inflateReset(&stream) != Z_OK) {
        failed = 1;
        return 0;
    }
    memset(&gzip_header, 0, sizeof gzip_header);
    inflateGetHeader(&stream, &gzip_header);
    stream_ended = 0;
    member_lead = 0;
    // The magic bytes that announced the member are its first bytes.
    static const unsigned char magic[2] = {0x1f, 0x8b};
    size_t used = 0;
    return inflate_member(magic, sizeof magic, &used);
}

int http_fetch_remote_manifest_data::download_data_callback(void* user_data, const void* data, int length)
{
    http_fetch_remote_manifest_data* self = static_cast<http_fetch_remote_manifest_data*>(user_data);
    if (self->failed || !self->stream_open)
        return 0;
    const unsigned char* in = (const unsigned char*)data;
    size_t left = length > 0 ? (size_t)length : 0;
    while (left > 0 && !self->rest_ignored) {
        if (!self->stream_ended) {
            size_t used = 0;
            if (!self->inflate_member(in, left, &used))
                return 0;
            if (used == 0 && !self->stream_ended)
                return 1; // zlib could take nothing more of this block
            in += used;
            left -= used;
            continue;
        }
        // After the end of a gzip member another one may follow, as gzip
        // writes them one after the other (gzip -dc reads them all): it
        // begins with the magic bytes 1f 8b. Anything else there is ignored.
        unsigned char want = self->member_lead == 0 ? 0x1f : 0x8b;
        if (self->gzip_header.done != 1 || in[0] != want) {
            vorn_log("Warning in http_fetch_remote_manifest_data::download_data_callback(), bytes after the "
                     "list's last gzip member ignored.",
                VORN_LOG_SUSPECT, VORN_LOG_SRC_UPDATER);
            self->rest_ignored = 1;
            break;
        }
        in++;
        left--;
        if (++self->member_lead == 2 && !self->start_member())
            return 0;
    }
    return 1;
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
