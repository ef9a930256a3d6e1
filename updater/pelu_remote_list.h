// http_fetch_remote_manifest_data: fetch the server's file list and turn it
// into pelu_manifest_entry records, in the order of the server's lines.
//
// The list is the manifest's line format (pelu_file_manifest.h) compressed
// with gzip or zlib (detected from its header). It is handled as a stream:
// each block of the response body is inflated as it arrives, the text is cut
// into lines at LF (one CR before the LF is dropped) and each line is parsed
// at once; neither the compressed nor the inflated list is ever held whole.
//
// A list of several gzip members (as `cat a.gz b.gz` makes it) is the text
// of all of them, as gzip -dc reads it; bytes after the last member (or
// after a zlib stream) that begin no member are ignored, with a log line.
//
// A fetch succeeds only when the download succeeded, the compressed stream
// (every member of it) reached its end, every line parsed and the whole list
// stayed within PELU_LIST_MAX_INFLATED bytes of text and
// PELU_LIST_MAX_RECORDS records; the last line counts even without its LF.
// Any failure drops every record.
//
// Lives on the caller's stack; one thread.
#ifndef PELU_REMOTE_LIST_H
#define PELU_REMOTE_LIST_H

#include <zlib.h>

#include "pelu_file_manifest.h"
#include "vorn_text_buffer.h"

// Told about each received block of the compressed body.
typedef void (*pelu_list_progress_callback)(void* user_data, int received, int total);

enum {
    PELU_LIST_INFLATE_BLOCK = 65536, // output space of one inflate pass
    PELU_LIST_WINDOW_BITS = 47,      // 32 KB window, gzip or zlib header detected
    // Bounds of one list, far above any real one (a few hundred lines): a
    // list that inflates to more text or holds more records is refused, so
    // that a small compressed body cannot fill the memory.
    PELU_LIST_MAX_INFLATED = 32 * 1024 * 1024,
    PELU_LIST_MAX_RECORDS = 200000
};

class http_fetch_remote_manifest_data {
public:
    vorn_text_buffer line;        // the inflated line being assembled (at most 5999 characters)
    pelu_manifest_entry* records; // the fetched records, in the server's order; owned
    pelu_manifest_entry** tail;   // where the next record is linked
    int record_count;             // records in the list
    z_stream stream;              // inflate state of one fetch
    void* user_data;              // first argument of progress_callback
    pelu_list_progress_callback progress_callback; // or NULL

    int stream_open;  // inflateInit2 succeeded and inflateEnd has not run yet
    int stream_ended; // inflate reached the end of the compressed stream (or of its last gzip member so far)
    int failed;       // a line or the stream went bad during this fetch
    int timeout_ms;   // each network wait of the download (5000 ms at first)
    long inflated;    // bytes of text inflated in this fetch
    gz_header gzip_header; // of the current member; done is 1 for gzip, -1 for zlib
    int member_lead;       // magic bytes of a next gzip member seen so far (0 or 1)
    int rest_ignored;      // bytes after the last member were no member: the rest is ignored

    // No records, empty line, no callback.
    http_fetch_remote_manifest_data();
    // Frees every record, and the inflate state when a fetch left it open.
    ~http_fetch_remote_manifest_data();
    http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data&) = delete;
    http_fetch_remote_manifest_data& operator=(const http_fetch_remote_manifest_data&) = delete;

    // GET `path` from host:port (TLS with certificate checks when use_ssl).
    // The number of records, or -1 when anything failed; the records stay
    // in `records` until the next fetch() or the destructor, and must not be
    // used after -1.
    int fetch(const char* host, int port, int use_ssl, const char* path);
    // Drop the records and the line and start a fresh inflate stream: 1, or
    // 0 when zlib refused.
    int reset();
    // inflateEnd on the stream; its result (Z_OK when it was not open).
    int end_inflate();

    // The downloader's callbacks; user_data is this object.
    static int download_data_callback(void* user_data, const void* data, int length);
    static void download_progress_callback(void* user_data, int received, int total);

    // Take inflated text: 1 when every complete line parsed, 0 at a syntax
    // error (all records are then dropped).
    int add_inflated_data(const char* text, int length);

private:
    void free_records();
    int finish_line();
    // Inflate up to `length` bytes of the current member, handing its text
    // on; stops at the member's end. *used: the bytes taken. 0 (failed set)
    // when the data or a line is bad or a bound is passed.
    int inflate_member(const unsigned char* data, size_t length, size_t* used);
    // A fresh stream for the gzip member whose magic bytes were just seen.
    int start_member();
};

#endif
