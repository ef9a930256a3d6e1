// The server's file list fetched from real servers: nginx serving lists made
// by tests/fixtures/qm_make_list.sh (sha256sum, real gzip and zlib), and the
// misbehaving server for every framing of the body.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pelu_remote_list.h"
#include "qm_child.h"
#include "qm_servers.h"
#include "qm_test.h"

namespace {

using qm_test::FaultServer;
using qm_test::NginxServer;
using qm_test::TempDir;

struct Record {
    std::string hash;
    int size;
    std::string name;
    bool operator==(const Record& o) const { return hash == o.hash && size == o.size && name == o.name; }
};

std::vector<Record> records_of(const http_fetch_remote_manifest_data& list)
{
    std::vector<Record> out;
    for (pelu_manifest_entry* e = list.records; e; e = e->next)
        out.push_back({e->hash ? e->hash : "", e->size, e->name ? e->name : ""});
    return out;
}

std::string hash_of(int i)
{
    char h[65];
    snprintf(h, sizeof h, "%064x", i * 7919 + 1);
    return h;
}

// The manifest line of record i.
std::string line_of(int i, const std::string& name)
{
    char buf[200];
    snprintf(buf, sizeof buf, "%s %10d ", hash_of(i).c_str(), 1000 + i);
    return buf + name;
}

class RemoteList : public ::testing::Test {
protected:
    // Compress `text` into root/name with the real gzip (or zlib via Python).
    void write_list(const std::string& name, const std::string& text, const std::string& form = "gzip")
    {
        std::string plain = dir.file(name + ".txt");
        ASSERT_TRUE(qm_test::write_file(plain, text));
        std::string cmd = form == "gzip"
            ? "gzip -n -c "
            : "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], "
              "\"rb\").read()))' ";
        ASSERT_EQ(
            qm_test::run(cmd + qm_test::shell_quote(plain) + " > " + qm_test::shell_quote(dir.file(name))),
            0);
    }

    int fetch(int port, const char* path, http_fetch_remote_manifest_data& list)
    {
        list.timeout_ms = 200;
        return list.fetch("127.0.0.1", port, 0, path);
    }

    TempDir dir;
};

TEST_F(RemoteList, GzipAndZlibListsOfRealFilesGiveTheSameRecords)
{
    ASSERT_TRUE(qm_test::write_file(dir.file("client-1.0"), std::string(5000, 'a')));
    ASSERT_TRUE(qm_test::write_file(dir.file("client beta 2.0"), "b"));
    ASSERT_EQ(qm_test::run("mkdir -p " + qm_test::shell_quote(dir.file("sub"))), 0);
    ASSERT_TRUE(qm_test::write_file(dir.file("sub/data.txt"), ""));
    std::vector<std::string> names = {"client-1.0", "client beta 2.0", "sub/data.txt"};
    ASSERT_TRUE(qm_test::make_file_list(dir.path(), names, dir.file("list.gz"), "gzip"));
    ASSERT_TRUE(qm_test::make_file_list(dir.path(), names, dir.file("list.z"), "zlib"));
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));

    std::vector<Record> expected;
    for (const std::string& n : names)
        expected.push_back(
            {qm_test::sha256_of_file(dir.file(n)), (int)qm_test::read_file(dir.file(n)).size(), n});
    for (const char* path : {"/list.gz", "/list.z"}) {
        SCOPED_TRACE(path);
        http_fetch_remote_manifest_data list;
        EXPECT_EQ(fetch(nginx.port(), path, list), 3);
        EXPECT_EQ(list.record_count, 3);
        EXPECT_TRUE(records_of(list) == expected);
    }
}

// Every framing of the body gives every record, the last one included
// whether or not it ends with LF.
TEST_F(RemoteList, EveryFramingKeepsTheLastLine)
{
    std::string text
        = "# a comment\n" + line_of(1, "one") + "\n\n" + line_of(2, "two words") + "\n" + line_of(3, "last");
    write_list("with-lf.gz", text + "\n");
    write_list("without-lf.gz", text);
    std::vector<Record> expected
        = {{hash_of(1), 1001, "one"}, {hash_of(2), 1002, "two words"}, {hash_of(3), 1003, "last"}};
    for (const char* mode : {"ok", "chunked-trailers", "http10", "lone-lf", "continue", "cl-chunked"}) {
        FaultServer server;
        ASSERT_TRUE(server.start(dir.path(), mode));
        for (const char* path : {"/with-lf.gz", "/without-lf.gz"}) {
            SCOPED_TRACE(std::string(mode) + " " + path);
            http_fetch_remote_manifest_data list;
            EXPECT_EQ(fetch(server.port(), path, list), 3);
            EXPECT_TRUE(records_of(list) == expected);
        }
    }
}

TEST_F(RemoteList, BrokenTransfersAndListsFailWithoutRecords)
{
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += line_of(i, "file" + std::to_string(i)) + "\n";
    write_list("list.gz", text);
    // The whole compressed stream cut in half, served with a correct length.
    std::string gz = qm_test::read_file(dir.file("list.gz"));
    ASSERT_TRUE(qm_test::write_file(dir.file("cut.gz"), gz.substr(0, gz.size() / 2)));
    ASSERT_TRUE(qm_test::write_file(dir.file("plain.txt"), text));
    write_list("bad-middle.gz", line_of(1, "a") + "\nnot a record line\n" + line_of(2, "b") + "\n");
    write_list("bad-last.gz", line_of(1, "a") + "\n" + line_of(2, "b") + "\n12345");

    struct {
        const char* mode;
        const char* path;
        const char* log;
    } cases[] = {
        {"truncated", "/list.gz", "connection closed before the response was complete."},
        {"reset", "/list.gz", "blocking read failed"},
        {"close-early", "/list.gz", "connection closed before the response was complete."},
        {"silent-mid-body", "/list.gz", "no data from the server"},
        {"404", "/list.gz", "download failed in callback mode."},
        {"ok", "/cut.gz", "the list ended before its compressed stream did."},
        {"http10", "/cut.gz", "the list ended before its compressed stream did."},
        {"ok", "/plain.txt",
            "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?"},
        {"ok", "/bad-middle.gz", "Syntax error in downloaded data - bad or missing hash field for line:"},
        {"chunked-trailers", "/bad-last.gz",
            "Syntax error in downloaded data - bad or missing hash field for line:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.path);
        FaultServer server;
        ASSERT_TRUE(server.start(dir.path(), c.mode, {}, 30));
        qm_test::LogCapture log;
        http_fetch_remote_manifest_data list;
        EXPECT_EQ(fetch(server.port(), c.path, list), -1);
        EXPECT_EQ(list.records, nullptr);
        EXPECT_EQ(list.record_count, 0);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

TEST_F(RemoteList, LinesAreCutAtLineEndsAndLength)
{
    std::string long_name(7000 - 76, 'n');
    std::string text = line_of(1, "crlf") + "\r\n" + line_of(2, "lone cr\rinside") + "\n"
        + line_of(3, long_name) + "\n" + line_of(4, "two crs\r") + "\r\n";
    write_list("list.gz", text);
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    http_fetch_remote_manifest_data list;
    ASSERT_EQ(fetch(nginx.port(), "/list.gz", list), 4);
    std::vector<Record> got = records_of(list);
    EXPECT_EQ(got[0].name, "crlf");             // the CR of CR LF belongs to the line end
    EXPECT_EQ(got[1].name, "lone cr\rinside");  // only LF ends a line
    EXPECT_EQ(got[2].name.size(), 5999u - 76u); // the line is parsed cut to 5999 characters
    EXPECT_EQ(got[3].name, "two crs\r");        // one CR is dropped, not more
}

TEST_F(RemoteList, OnlyCommentsGiveNoRecords)
{
    write_list("list.gz", "# nothing\n   # here\n\n");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    http_fetch_remote_manifest_data list;
    EXPECT_EQ(fetch(nginx.port(), "/list.gz", list), 0);
    EXPECT_EQ(list.records, nullptr);
}

struct Seen {
    std::vector<std::pair<int, int>> calls;
};

void seen_progress(void* user, int received, int total)
{
    static_cast<Seen*>(user)->calls.push_back({received, total});
}

// One block of the body inflates to far more than one pass of output: every
// line arrives once and in order. The lines cycle through 13 records of
// different lengths, so a lost or repeated stretch of output shifts the
// cycle and shows.
TEST_F(RemoteList, HugelyCompressingBlocksLoseNoLine)
{
    const int kinds = 13;
    std::vector<Record> cycle;
    for (int k = 0; k < kinds; k++)
        cycle.push_back({hash_of(k), 1000 + k, "name-" + std::string(k * 3 + 1, (char)('a' + k))});
    std::string text;
    std::vector<Record> expected;
    const int n = 8000; // some 800 kB that gzip takes below 8 kB
    for (int i = 0; i < n; i++) {
        text += line_of(i % kinds, cycle[i % kinds].name) + "\n";
        expected.push_back(cycle[i % kinds]);
    }
    text += line_of(99, "final") + "\n";
    expected.push_back({hash_of(99), 1099, "final"});
    write_list("list.gz", text);
    ASSERT_LT(qm_test::read_file(dir.file("list.gz")).size(), 8192u);
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    Seen seen;
    http_fetch_remote_manifest_data list;
    list.user_data = &seen;
    list.progress_callback = seen_progress;
    ASSERT_EQ(fetch(nginx.port(), "/list.gz", list), n + 1);
    std::vector<Record> got = records_of(list);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_TRUE(got[i] == expected[i]) << "record " << i << " is " << got[i].name;
    int complete = 0;
    for (const auto& c : seen.calls)
        complete += c.first == c.second;
    EXPECT_EQ(complete, 1);
}

// One gzip stream of `texts`, cut into pieces after each text: each piece
// is flushed so that it inflates to exactly its text, and the last one ends
// the stream. `level` 0 gives stored blocks, one byte of text per byte.
std::vector<std::string> gzip_pieces(const std::vector<std::string>& texts, int level = 9)
{
    std::vector<std::string> pieces;
    z_stream s;
    memset(&s, 0, sizeof s);
    if (deflateInit2(&s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return pieces;
    for (size_t i = 0; i < texts.size(); i++) {
        int flush = i + 1 == texts.size() ? Z_FINISH : Z_SYNC_FLUSH;
        s.next_in = (Bytef*)texts[i].data();
        s.avail_in = (uInt)texts[i].size();
        std::string piece;
        int r;
        do {
            unsigned char out[16384];
            s.next_out = out;
            s.avail_out = sizeof out;
            r = deflate(&s, flush);
            piece.append((const char*)out, sizeof out - s.avail_out);
        } while (r == Z_OK && (s.avail_out == 0 || (flush == Z_FINISH)));
        pieces.push_back(piece);
    }
    deflateEnd(&s);
    return pieces;
}

// Each piece split into pieces of one byte.
std::vector<std::string> bytewise(const std::vector<std::string>& pieces)
{
    std::vector<std::string> out;
    for (const std::string& p : pieces)
        for (char c : p)
            out.push_back(std::string(1, c));
    return out;
}

// The blocks of a body as the downloader hands them to the list, the cuts
// chosen by the test: the inflate loop keeps every byte at every cut.
TEST_F(RemoteList, BodyBlocksCutAnywhereKeepEveryRecord)
{
    // 512 lines of 128 bytes: exactly one pass of inflate output.
    std::string full_pass;
    std::vector<Record> full_records;
    for (int i = 0; i < 512; i++) {
        std::string name = "pass-" + std::string(46, 'a' + i % 26);
        full_pass += line_of(i, name) + "\n";
        full_records.push_back({hash_of(i), 1000 + i, name});
    }
    ASSERT_EQ(full_pass.size(), (size_t)PELU_LIST_INFLATE_BLOCK);
    std::string last = line_of(600, "last") + "\n";
    std::vector<Record> with_last = full_records;
    with_last.push_back({hash_of(600), 1600, "last"});
    std::string small = line_of(1, "one") + "\n" + line_of(2, "two") + "\n";
    std::vector<Record> small_records = {{hash_of(1), 1001, "one"}, {hash_of(2), 1002, "two"}};

    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        std::vector<Record> expected;
        const char* log;
    } cases[] = {
        // The first block's text fills the output space to its last byte:
        // the next pass finds nothing to do, which is no failure.
        {"a block ends as the output fills", gzip_pieces({full_pass, last}), with_last, ""},
        {"a whole list ends as the output fills", gzip_pieces({full_pass}), full_records, ""},
        // A stored block fed a byte at a time: each pass makes one byte.
        {"one byte of text per block", bytewise(gzip_pieces({small}, 0)), small_records, ""},
        // Bytes after the stream's end are ignored, also in a later block.
        {"bytes after the end in a later block", {gzip_pieces({small})[0], "not gzip at all"}, small_records,
            "Warning in http_fetch_remote_manifest_data::download_data_callback(), bytes after the list's "
            "last "
            "gzip member ignored.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.blocks.empty());
        qm_test::LogCapture log;
        http_fetch_remote_manifest_data list;
        ASSERT_EQ(list.reset(), 1);
        for (size_t i = 0; i < c.blocks.size(); i++)
            ASSERT_EQ(http_fetch_remote_manifest_data::download_data_callback(
                          &list, c.blocks[i].data(), (int)c.blocks[i].size()),
                1)
                << "block " << i << " of " << c.blocks.size() << "\n"
                << log.text();
        EXPECT_EQ(list.stream_ended, 1);
        EXPECT_EQ(list.failed, 0);
        EXPECT_TRUE(records_of(list) == c.expected) << records_of(list).size() << " records";
        EXPECT_EQ(log.text(), c.log);
    }
}

// A list of several gzip members (as `cat a.gz b.gz` makes it) is the text
// of all of them, as gzip -dc reads it, through any split of the body into
// blocks; bytes after the last member that are no member are ignored with a
// log line; a second member that is cut or broken fails the whole list.
TEST_F(RemoteList, EveryGzipMemberOfAListIsRead)
{
    write_list("a.gz", "# first member\n" + line_of(1, "one") + "\n" + line_of(2, "two") + "\n");
    write_list("empty.gz", "");
    write_list("b.gz", line_of(3, "three") + "\n");
    write_list("c.gz", line_of(4, "four") + "\n" + line_of(5, "five"));
    std::string a = qm_test::read_file(dir.file("a.gz")), empty = qm_test::read_file(dir.file("empty.gz"));
    std::string b = qm_test::read_file(dir.file("b.gz")), c = qm_test::read_file(dir.file("c.gz"));
    std::string broken = b.substr(0, 10) + std::string(b.size() - 10, '\xff');
    std::vector<Record> all = {{hash_of(1), 1001, "one"}, {hash_of(2), 1002, "two"},
        {hash_of(3), 1003, "three"}, {hash_of(4), 1004, "four"}, {hash_of(5), 1005, "five"}};
    struct Case {
        const char* name;
        std::string body;
        int result;
        const char* log;
    } cases[] = {
        {"members.gz", a + empty + b + c, 5, ""},
        {"trailing.gz", a + b + c + "not gzip", 5, "bytes after the list's last gzip member ignored."},
        {"trailing-zeros.gz", a + b + c + std::string(3, '\0'), 5,
            "bytes after the list's last gzip member ignored."},
        {"cut-magic.gz", a + b + c + "\x1f", -1, "the list ended before its compressed stream did."},
        {"cut.gz", a + b + c.substr(0, c.size() / 2), -1, "the list ended before its compressed stream did."},
        {"broken.gz", a + broken + c, -1, "ZLip inflate failed?"},
    };
    for (const Case& k : cases)
        ASSERT_TRUE(qm_test::write_file(dir.file(k.name), k.body));
    ASSERT_EQ(qm_test::run_output("gzip -dc " + qm_test::shell_quote(dir.file("members.gz"))),
        "# first member\n" + line_of(1, "one") + "\n" + line_of(2, "two") + "\n" + line_of(3, "three") + "\n"
            + line_of(4, "four") + "\n" + line_of(5, "five"));
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        qm_test::LogCapture log;
        http_fetch_remote_manifest_data list;
        EXPECT_EQ(fetch(nginx.port(), (std::string("/") + k.name).c_str(), list), k.result);
        if (k.result > 0) {
            EXPECT_TRUE(records_of(list) == all);
        } else {
            EXPECT_EQ(list.records, nullptr);
        }
        if (k.log[0]) {
            EXPECT_NE(log.text().find(k.log), std::string::npos) << log.text();
        }
    }
    // Member boundaries inside a block and across blocks of every small size.
    std::string body = a + empty + b + c + "\n";
    for (size_t block : {(size_t)1, (size_t)2, (size_t)7, (size_t)20, body.size()}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        http_fetch_remote_manifest_data list;
        ASSERT_EQ(list.reset(), 1);
        for (size_t at = 0; at < body.size(); at += block) {
            size_t n = std::min(block, body.size() - at);
            ASSERT_EQ(
                http_fetch_remote_manifest_data::download_data_callback(&list, body.data() + at, (int)n), 1);
        }
        EXPECT_EQ(list.record_count, 4); // the last line has no LF of its own: fetch() ends it
    }
}

TEST_F(RemoteList, FetchTwiceKeepsOnlyTheSecondList)
{
    write_list("a.gz", line_of(1, "a") + "\n" + line_of(2, "b") + "\n");
    write_list("b.gz", line_of(3, "c") + "\n", "zlib");
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    http_fetch_remote_manifest_data list;
    EXPECT_EQ(fetch(nginx.port(), "/a.gz", list), 2);
    EXPECT_EQ(fetch(nginx.port(), "/b.gz", list), 1);
    ASSERT_EQ(records_of(list).size(), 1u);
    EXPECT_EQ(records_of(list)[0].name, "c");
}

// Peak resident memory of this process so far, in KiB (VmHWM).
// ThreadSanitizer keeps shadow memory of several times each byte the
// program touches; the bound on the peak grows with it.
#if defined(__SANITIZE_THREAD__)
const long memory_scale = 4;
#else
const long memory_scale = 1;
#endif

long peak_kib()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

// A gzip list of `count` copies of `line` and then `tail`, written by
// Python as a stream, so that a small file inflates to a huge list without
// the text being held.
void write_repeated_list(
    const std::string& path, const std::string& line, long count, const std::string& tail = "")
{
    const char* script = "import sys, zlib\n"
                         "line = sys.argv[2].encode() + b'\\n'\n"
                         "n = int(sys.argv[3])\n"
                         "c = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
                         "per = max(1, 65536 // len(line))\n"
                         "out = open(sys.argv[1], 'wb')\n"
                         "for _ in range(n // per):\n"
                         "    out.write(c.compress(line * per))\n"
                         "out.write(c.compress(line * (n % per)))\n"
                         "out.write(c.compress(sys.argv[4].encode()))\n"
                         "out.write(c.flush())\n";
    ASSERT_EQ(
        qm_test::run("python3 -c " + qm_test::shell_quote(script) + " " + qm_test::shell_quote(path) + " "
            + qm_test::shell_quote(line) + " " + std::to_string(count) + " " + qm_test::shell_quote(tail)),
        0);
}

// A small compressed list that inflates far beyond any real one is refused
// with a log line, by its number of records or by its amount of text, and
// the fetch's memory stays within a few tens of MiB of a small list's. The
// bounds are exact: 200,000 records and 32 MiB of text are kept, one record
// or one byte more is refused. Each fetch runs in a child of its own, so its
// peak memory is its own.
TEST_F(RemoteList, ListsBeyondTheBoundsAreRefusedInBoundedMemory)
{
    const char* too_many = "the list holds more than 200000 records, refused.";
    const char* too_long = "the list inflates to more than 33554432 bytes, refused.";
    // 262,144 comment lines of 128 bytes are 32 MiB of text.
    const std::string comment = "#" + std::string(126, 'c');
    struct Case {
        const char* name;
        std::string line;
        long copies;
        std::string tail;
        int result;
        const char* log;
    } cases[] = {
        {"small.gz", line_of(1, "client-1.0"), 100, "", 100, ""},
        {"many.gz", line_of(1, "client-1.0"), 100000, "", 100000, ""},
        {"records-at-bound.gz", line_of(3, "client-1.0"), 200000, "", 200000, ""},
        {"records-one-more.gz", line_of(3, "client-1.0"), 200000, line_of(3, "x"), -1, too_many},
        {"records.gz", line_of(2, "client-1.0"), 2000000, "", -1, too_many},
        {"text-at-bound.gz", comment, 262144, "", 0, ""},
        {"text-one-more.gz", comment, 262144, "#", -1, too_long},
        {"text.gz", "# " + std::string(100, 'c'), 2000000, "", -1, too_long},
        // Made below from two members of a list each within the bounds.
        {"records-members.gz", "", 0, "", -1, too_many},
        {"text-members.gz", "", 0, "", -1, too_long},
    };
    for (const Case& c : cases)
        if (c.copies > 0)
            write_repeated_list(dir.file(c.name), c.line, c.copies, c.tail);
    EXPECT_LT(qm_test::read_file(dir.file("records.gz")).size(), 1024u * 1024u);
    // The bounds hold for the whole list, not for each gzip member of it.
    write_repeated_list(dir.file("records-part.gz"), line_of(2, "client-1.0"), 150000);
    write_repeated_list(dir.file("text-part.gz"), "# " + std::string(100, 'c'), 200000);
    ASSERT_EQ(qm_test::run("cd " + qm_test::shell_quote(dir.path())
                  + " && cat records-part.gz records-part.gz >records-members.gz"
                  + " && cat text-part.gz text-part.gz >text-members.gz"),
        0);
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));

    long small_growth = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_test::LogCapture log;
        qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
            long before = peak_kib();
            {
                http_fetch_remote_manifest_data list;
                list.timeout_ms = 5000;
                int got = list.fetch("127.0.0.1", nginx.port(), 0, (std::string("/") + c.name).c_str());
                text = std::to_string(got) + " ";
            }
            text += std::to_string(peak_kib() - before);
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        int got = atoi(r.text.c_str());
        long growth_kib = atol(r.text.c_str() + r.text.find(' ') + 1);
        EXPECT_EQ(got, c.result);
        if (c.log[0]) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        if (c.result == 100)
            small_growth = growth_kib;
        EXPECT_LT(growth_kib, small_growth + memory_scale * 64 * 1024)
            << "peak grew by " << growth_kib / 1024 << " MiB";
        printf("%s: %d records, peak memory grew by %ld KiB\n", c.name, got, growth_kib);
        fflush(stdout); // not again from the next fetch's child
    }
}

} // namespace
