// The HTTP downloader against real servers on loopback: nginx for the good
// paths (bytes compared with curl's copy of the same URL), and the
// misbehaving server of tests/fixtures for every way a response can go wrong.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qm_alarm.h"
#include "qm_child.h"
#include "qm_servers.h"
#include "qm_test.h"
#include "vorn_http_downloader.h"
#include "vorn_ssl.h"

// fsync and fclose of a file that is open on `sync_fails_for` or
// `close_fails_for` fail with EIO (the file is closed all the same): the
// failures a disk gives at the end of a write, made on demand.
static std::string sync_fails_for, close_fails_for;

static bool open_on(int fd, const std::string& path)
{
    if (path.empty() || fd < 0)
        return false;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    return path == target;
}

extern "C" int fsync(int fd)
{
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (open_on(fd, sync_fails_for)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int fclose(FILE* f)
{
    static int (*real)(FILE*) = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
    bool fail = f && open_on(fileno(f), close_fails_for);
    int r = real(f);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    return r;
}

namespace {

using qm_test::FaultServer;
using qm_test::NginxServer;
using qm_test::TempDir;

using qm_test::make_body;

// Keeps every progress call as a (received, expected) pair in the order it came, so the sequence
// can be checked after the download.
struct Progress {
    std::vector<std::pair<int, int>> calls;
};

// The downloader hands user_data back untyped, so it must point at a Progress whenever this
// callback is set.
void record_progress(void* user, int received, int expected)
{
    static_cast<Progress*>(user)->calls.push_back({received, expected});
}

// The data and progress callbacks share the single user_data pointer, so what both of them record
// has to sit in one object.
struct Collected {
    std::string data;
    Progress progress;
    int refuse_after = -1; // refuse the piece that takes the total past this
};

// Returns 1 to accept a piece and 0 to refuse it. The piece is appended before the check, so data
// also holds the refused one: with refuse_after 0, a first piece of 1000 bytes is stored, 1000 is
// over 0, and the answer is 0.
int collect_data(void* user, const void* data, int len)
{
    Collected* c = static_cast<Collected*>(user);
    c->data.append(static_cast<const char*>(data), len);
    return c->refuse_after < 0 || (int)c->data.size() <= c->refuse_after;
}

// The counterpart of record_progress for tests whose user_data is a Collected; swapping the two
// would cast to the wrong type.
void collect_progress(void* user, int received, int expected)
{
    static_cast<Collected*>(user)->progress.calls.push_back({received, expected});
}

// The progress calls of one successful download of `size` bytes.
void expect_sane_progress(const Progress& p, size_t size, bool length_known)
{
    // A fatal assertion returns from this function, which keeps front() and back() below from
    // being called on an empty vector.
    ASSERT_FALSE(p.calls.empty());
    // The first report comes before any body byte is counted and the last one carries the full
    // size; in between, the count may repeat but not fall.
    EXPECT_EQ(p.calls.front().first, 0);
    EXPECT_EQ(p.calls.back().first, (int)size);
    int last = 0;
    for (const auto& c : p.calls) {
        EXPECT_GE(c.first, last);
        last = c.first;
        // The expected length must be the same in each call: the full size if the head gave one,
        // otherwise -1.
        EXPECT_EQ(c.second, length_known ? (int)size : -1);
    }
}

// Serves a 300000 byte image.bin from one folder and downloads into another, so a download can
// never overwrite its own source.
class Downloader : public ::testing::Test {
protected:
    void SetUp() override
    {
        body = make_body(300000, 7);
        ASSERT_TRUE(qm_test::write_file(dir.file("image.bin"), body));
        // Only the path is set here. Tests that care about an existing file write one themselves.
        dest = out.file("dest.bin");
    }

    // A fresh downloader with short waits, pointed at `port`.
    void connect(vorn_http_downloader& d, int port)
    {
        // The silence limit is counted in waits of this length: with 100 ms the downloader gives
        // up after 600 ms, which is the figure in the expected log lines.
        d.timeout_ms = 100;
        ASSERT_EQ(d.set_connection("127.0.0.1", port, 0), 1);
    }

    TempDir dir; // what the servers serve
    TempDir out; // where downloads go
    std::string body;
    std::string dest;
};

// What a file-mode download leaves at its destination.
enum FileState { HOLDS_BODY, UNTOUCHED, ABSENT };

// One way for the server to behave, with the result, the fate of the destination file and the log
// line that must follow. The log text is searched for as a substring, so a part of the line is
// enough.
struct FaultCase {
    const char* mode;
    int result;
    FileState file;
    const char* log; // a line the download must log; "" for none
    // False where a good response leaves the length unknown, so progress must report -1. It is
    // looked at only for cases that end in HOLDS_BODY.
    bool length_known = true;
};

// A failure before the destination is opened leaves the old file (UNTOUCHED); one after that has
// already lost the old content, so the partial file is deleted (ABSENT). That is why "silent" and
// "silent-mid-body" log the same line but differ in the file.
const FaultCase fault_cases[] = {
    {"ok", 1, HOLDS_BODY, ""},
    {"chunked-trailers", 1, HOLDS_BODY, ""},
    {"http10", 1, HOLDS_BODY, ""},
    {"lone-lf", 1, HOLDS_BODY, ""},
    {"continue", 1, HOLDS_BODY, ""},
    {"cl-chunked", 1, HOLDS_BODY, ""},
    {"truncated", 0, ABSENT, "connection closed before the response was complete.  Deleting file."},
    {"reset", 0, ABSENT, "Deleting file."},
    {"silent-mid-body", 0, ABSENT, "no data from the server for 600 ms, giving up."},
    {"silent", 0, UNTOUCHED, "no data from the server for 600 ms, giving up."},
    {"close-early", 0, UNTOUCHED, "connection closed before the response was complete."},
    // Nothing of the response came, so the file was never this download's.
    {"reset-early", 0, UNTOUCHED, "blocking read failed"},
    {"404", 0, UNTOUCHED, "download failed for file '"},
    {"cl-control", 0, UNTOUCHED, "got bad header line: Content-Length: "},
    {"te-params", 1, HOLDS_BODY, "", false},
    {"bare-cr", 1, HOLDS_BODY, "", false},
    {"no-reason", 1, HOLDS_BODY, ""},
    {"slow-body", 1, HOLDS_BODY, ""},
    // Interim responses are no progress and their number is bounded.
    {"continue-many", 0, UNTOUCHED, "too many interim responses from the server.  Aborting download."},
    {"continue-forever", 0, UNTOUCHED, "too many interim responses from the server.  Aborting download."},
    {"continue-slow", 0, UNTOUCHED, "no data from the server for 600 ms, giving up."},
};

// Joins the fixture with the table, so each test below runs once per row, with its own folders.
class DownloaderFault : public Downloader, public ::testing::WithParamInterface<FaultCase> { };

TEST_P(DownloaderFault, FileModeEndsWithTheRightFileAndResult)
{
    const FaultCase& c = GetParam();
    // The old content is what lets the checks tell an untouched file from an emptied, replaced or
    // deleted one.
    ASSERT_TRUE(qm_test::write_file(dest, "the old file"));
    FaultServer server;
    ASSERT_TRUE(server.start(dir.path(), c.mode, {}, 30));
    qm_test::LogCapture log;
    Progress progress;
    int result;
    {
        vorn_http_downloader d;
        d.download_progress_callback = record_progress;
        d.user_data = &progress;
        connect(d, server.port());
        result = d.download("127.0.0.1", "/image.bin", dest.c_str());
        // Checked while the downloader still exists: download() itself must close the file and the
        // socket, on failure as well as on success, and not leave that to the destructor.
        EXPECT_EQ(d.output, nullptr);
        EXPECT_EQ(d.socket.get_state(), VORN_TCP_UNCONNECTED);
    }
    EXPECT_EQ(result, c.result) << log.text();
    switch (c.file) {
    case HOLDS_BODY:
        EXPECT_TRUE(qm_test::read_file(dest) == body);
        // These three modes also deliver the body without a usable length, so they are ruled out
        // by name on top of the row's own flag.
        expect_sane_progress(progress, body.size(),
            c.length_known && std::string(c.mode) != "chunked-trailers" && std::string(c.mode) != "http10"
                && std::string(c.mode) != "cl-chunked");
        break;
    case UNTOUCHED:
        EXPECT_EQ(qm_test::read_file(dest), "the old file");
        break;
    case ABSENT:
        EXPECT_FALSE(qm_test::file_exists(dest));
        break;
    }
    // An empty string would be found in any log, so rows without an expected line skip the check.
    if (c.log[0]) {
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    if (c.result == 0 && std::string(c.mode) == "404") {
        EXPECT_NE(log.text().find("http data fetch failed."), std::string::npos) << log.text();
    }
}

// Without a file there is nothing to delete on failure. Pieces that came before the fault may
// already have reached the callback, so a failed run is only required to have delivered less than
// the whole body.
TEST_P(DownloaderFault, CallbackModeGetsTheBodyOnlyWhenItIsWhole)
{
    const FaultCase& c = GetParam();
    FaultServer server;
    ASSERT_TRUE(server.start(dir.path(), c.mode, {}, 30));
    Collected got;
    int result;
    {
        vorn_http_downloader d;
        d.download_data_callback = collect_data;
        d.download_progress_callback = collect_progress;
        d.user_data = &got;
        connect(d, server.port());
        // The two-argument form selects callback mode and needs download_data_callback to be set
        // beforehand.
        result = d.download("127.0.0.1", "/image.bin");
    }
    EXPECT_EQ(result, c.result);
    if (c.result) {
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 300000 byte strings.
        EXPECT_TRUE(got.data == body);
    } else {
        EXPECT_LT(got.data.size(), body.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloaderFault, ::testing::ValuesIn(fault_cases),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores in these names, so
        // "chunked-trailers" becomes chunked_trailers.
        for (const char* p = info.param.mode; *p; p++)
            name += (*p == '-') ? '_' : *p;
        return name;
    });

// Signals cut waits short; the silence limit is still time without
// progress, whatever the wait's length (also one whose limit in
// milliseconds does not fit an int).
TEST_F(Downloader, SignalsNeitherEndALiveDownloadNorStretchTheSilenceLimit)
{
    struct Case {
        const char* mode;
        int timeout_ms;
        int result;
        const char* log;
    } cases[] = {
        {"slow-body", 100, 1, ""},
        {"slow-body", INT_MAX / 4, 1, ""},
        {"slow-body", -1, 1, ""}, // waits without limit
        {"silent", 100, 0, "no data from the server for 600 ms, giving up."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.timeout_ms));
        FaultServer server;
        ASSERT_TRUE(server.start(dir.path(), c.mode, {}, 30));
        unlink(dest.c_str());
        qm_test::LogCapture log;
        int result;
        int signals;
        {
            vorn_http_downloader d;
            ASSERT_EQ(d.set_connection("127.0.0.1", server.port(), 0), 1);
            d.timeout_ms = c.timeout_ms;
            qm_test::AlarmStorm storm(5000);
            result = d.download("127.0.0.1", "/image.bin", dest.c_str());
            signals = qm_test::AlarmStorm::count();
        }
        // Far more signals than the waits the limit allows came in.
        EXPECT_GT(signals, 3 * VORN_HTTP_DOWNLOADER_IDLE_LIMIT);
        EXPECT_EQ(result, c.result) << log.text();
        if (c.result) {
            EXPECT_TRUE(qm_test::read_file(dest) == body);
        } else {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
    }
}

// A body that comes one byte per read is read to its end: a read of one
// byte is data like any other.
TEST_F(Downloader, BodyOneByteAtATime)
{
    std::string small = make_body(24, 3);
    ASSERT_TRUE(qm_test::write_file(dir.file("small.bin"), small));
    FaultServer server;
    ASSERT_TRUE(server.start(dir.path(), "bytewise"));
    Collected got;
    vorn_http_downloader d;
    d.download_data_callback = collect_data;
    d.user_data = &got;
    connect(d, server.port());
    EXPECT_EQ(d.download("127.0.0.1", "/small.bin"), 1);
    EXPECT_TRUE(got.data == small);
}

long long clock_ms(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waiting for a silent server sleeps in the waits: the silence limit of
// 600 ms passes with the thread's CPU almost idle.
TEST_F(Downloader, SilentServerIsWaitedForNotPolled)
{
    FaultServer server;
    ASSERT_TRUE(server.start(dir.path(), "silent", {}, 30));
    vorn_http_downloader d;
    connect(d, server.port());
    qm_test::LogCapture log;
    long long wall = clock_ms(CLOCK_MONOTONIC);
    long long cpu = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    EXPECT_EQ(d.download("127.0.0.1", "/image.bin", dest.c_str()), 0);
    cpu = clock_ms(CLOCK_THREAD_CPUTIME_ID) - cpu;
    wall = clock_ms(CLOCK_MONOTONIC) - wall;
    EXPECT_NE(log.text().find("no data from the server for 600 ms, giving up."), std::string::npos);
    EXPECT_GE(wall, 600);
    // A loop of zero-time looks would keep the thread busy all that time.
    EXPECT_LT(cpu * 4, wall) << cpu << " ms of CPU in " << wall << " ms";
}

// An idle limit of 0 or less allows one whole wait of timeout_ms: a healthy
// server is read as usual, a silent one is given up after that wait.
TEST_F(Downloader, IdleLimitOfZeroOrLessIsOneWait)
{
    struct {
        const char* mode;
        int idle_limit;
        int result;
    } cases[] = {
        {"ok", 0, 1},
        {"ok", -3, 1},
        {"silent", 0, 0},
        {"silent", -3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.idle_limit));
        FaultServer server;
        ASSERT_TRUE(server.start(dir.path(), c.mode, {}, 30));
        qm_test::LogCapture log;
        vorn_http_downloader d;
        connect(d, server.port());
        d.timeout_ms = 400;
        d.idle_limit = c.idle_limit;
        EXPECT_EQ(d.silence_limit_ms(), 400);
        EXPECT_EQ(d.download("127.0.0.1", "/image.bin", dest.c_str()), c.result) << log.text();
        if (c.result) {
            EXPECT_TRUE(qm_test::read_file(dest) == body);
        } else {
            EXPECT_NE(log.text().find("no data from the server for 400 ms, giving up."), std::string::npos)
                << log.text();
        }
    }
}

// A symbolic link at the destination is replaced by the downloaded file; the
// file it points to (or would create) is never written.
TEST_F(Downloader, LinkAtTheDestinationIsReplacedNotWrittenThrough)
{
    std::string victim = out.file("victim.txt");
    struct Case {
        const char* what;
        bool victim_exists;
    } cases[] = {{"link to a file", true}, {"dangling link", false}};
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // unlink removes the link itself and not its target, so the victim needs a call of its
        // own. Both must be gone, since symlink fails when the destination name exists.
        unlink(dest.c_str());
        unlink(victim.c_str());
        if (c.victim_exists) {
            ASSERT_TRUE(qm_test::write_file(victim, "precious"));
        }
        ASSERT_EQ(symlink(victim.c_str(), dest.c_str()), 0);
        vorn_http_downloader d;
        connect(d, nginx.port());
        EXPECT_EQ(d.download("127.0.0.1", "/image.bin", dest.c_str()), 1);
        struct stat st;
        // lstat looks at the name itself. stat would follow a link that was still there and report
        // the regular file behind it.
        ASSERT_EQ(lstat(dest.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(qm_test::read_file(dest) == body);
        if (c.victim_exists) {
            EXPECT_EQ(qm_test::read_file(victim), "precious");
        } else {
            // Opening a dangling link for writing would create its target, so the victim's absence
            // shows that the link was not followed.
            EXPECT_FALSE(qm_test::file_exists(victim));
        }
    }
}

// The fresh file itself: a descriptor only for a new, empty file; -1 with
// errno for what cannot be replaced or named (a folder with files in it,
// NULL, ""). Names are taken relative to the working directory, so the
// shortest name is one character.
TEST(FreshFile, OnlyANewFileGivesADescriptor)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_TRUE(qm_test::write_file(dir.file("folder/inside"), "kept"));
    ASSERT_TRUE(qm_test::write_file(dir.file("old"), "old bytes"));
    struct Case {
        const char* path;
        const char* result; // "file <size>" for a descriptor, else "-1 <errno>"
    } cases[] = {
        {"x", "file 0"},
        {"old", "file 0"},
        {"folder", "-1 EISDIR"},
        {"", "-1 ENOENT"},
        {nullptr, "-1 ENOENT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "NULL");
        qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
            if (chdir(dir.path().c_str()) != 0)
                return 1;
            errno = 0;
            int fd = vorn_create_fresh_file(c.path);
            if (fd < 0) {
                text = "-1 " + std::string(errno == EISDIR ? "EISDIR" : errno == ENOENT ? "ENOENT" : "other");
                return 0;
            }
            struct stat st;
            text = "file " + std::to_string(fstat(fd, &st) == 0 ? (long)st.st_size : -1L);
            close(fd);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text, c.result);
    }
    EXPECT_EQ(qm_test::read_file(dir.file("folder/inside")), "kept");
    EXPECT_EQ(qm_test::read_file(dir.file("old")), "");
}

TEST_F(Downloader, NginxFileMatchesCurlsCopy)
{
    // 3145745 bytes, which the extra 17 keep from being a multiple of any power-of-two buffer
    // size, so the last piece is a partial one.
    std::string big = make_body(3 * 1024 * 1024 + 17, 11);
    ASSERT_TRUE(qm_test::write_file(dir.file("big.bin"), big));
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
    std::string reference = out.file("curl.bin");
    // With -f curl exits with an error on an HTTP failure, so an error page can never become the
    // reference copy.
    ASSERT_EQ(qm_test::run("curl -sSf -o " + qm_test::shell_quote(reference) + " " + url), 0);

    Progress progress;
    vorn_http_downloader d;
    d.download_progress_callback = record_progress;
    d.user_data = &progress;
    ASSERT_EQ(d.set_connection("127.0.0.1", nginx.port(), 0), 1);
    ASSERT_EQ(d.download("127.0.0.1", "/big.bin", dest.c_str()), 1);
    EXPECT_EQ(
        qm_test::run("cmp -s " + qm_test::shell_quote(reference) + " " + qm_test::shell_quote(dest)), 0);
    EXPECT_EQ(qm_test::sha256_of_file(dest), qm_test::sha256_of_file(reference));
    // The length from the response head stays readable after the download has ended.
    EXPECT_EQ(d.expected_length, (int)big.size());
    expect_sane_progress(progress, big.size(), true);
}

// No body bytes means no progress call at all, not even the opening one with 0 that other
// downloads make. The old file must still be replaced by an empty one.
TEST_F(Downloader, EmptyBodyMakesAnEmptyFileWithoutProgress)
{
    ASSERT_TRUE(qm_test::write_file(dir.file("empty.bin"), ""));
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    // A lone-LF head with no body is complete only with the close that ends it.
    for (const char* mode : {"nginx", "lone-lf", "http10", "chunked-trailers", "continue"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(qm_test::write_file(dest, "the old file"));
        FaultServer server;
        // "nginx" is no fault mode but stands for the real server, whose port is the default; for
        // the other names the fault server is started and its port used.
        int port = nginx.port();
        if (std::string(mode) != "nginx") {
            ASSERT_TRUE(server.start(dir.path(), mode));
            port = server.port();
        }
        Progress progress;
        vorn_http_downloader d;
        d.download_progress_callback = record_progress;
        d.user_data = &progress;
        connect(d, port);
        EXPECT_EQ(d.download("127.0.0.1", "/empty.bin", dest.c_str()), 1);
        // The existence check separates an empty file from a deleted one.
        EXPECT_TRUE(qm_test::file_exists(dest));
        EXPECT_EQ(qm_test::read_file(dest), "");
        EXPECT_TRUE(progress.calls.empty());
    }
}

// nginx's own refusals: a missing file (404) and a folder named without its
// slash (a 301 to the folder); and a redirect that names no Location. Each
// logs the failure, then what the server answered and, for a redirect, where
// it pointed; the file is untouched.
TEST_F(Downloader, RefusalsLeaveTheFileAloneAndSayWhatCame)
{
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    FaultServer bare;
    ASSERT_TRUE(bare.start(dir.path(), "302-bare"));
    const std::string answered
        = "Warning in vorn_http_downloader::callback_message_received(), the server answered '";
    const struct {
        int port;
        const char* path;
        std::string facts;
    } cases[] = {
        {nginx.port(), "/missing.bin", answered + "HTTP/1.1 404 Not Found' where 200 was needed."},
        {nginx.port(), "/folder",
            answered
                + "HTTP/1.1 301 Moved Permanently' where 200 was needed; redirects are not followed, it "
                  "pointed to 'http://127.0.0.1:"
                + std::to_string(nginx.port()) + "/folder/'."},
        {bare.port(), "/image.bin",
            answered
                + "HTTP/1.1 302 Found' where 200 was needed; redirects are not followed, and it named no "
                  "Location."},
    };
    for (const auto& c : cases) {
        for (bool file_mode : {true, false}) {
            SCOPED_TRACE(std::string(c.path) + (file_mode ? " to a file" : " to a callback"));
            ASSERT_TRUE(qm_test::write_file(dest, "the old file"));
            qm_test::LogCapture log;
            Collected got;
            vorn_http_downloader d;
            connect(d, c.port);
            if (file_mode) {
                EXPECT_EQ(d.download("127.0.0.1", c.path, dest.c_str()), 0);
            } else {
                d.download_data_callback = collect_data;
                d.user_data = &got;
                EXPECT_EQ(d.download("127.0.0.1", c.path), 0);
                EXPECT_EQ(got.data, "");
            }
            EXPECT_EQ(qm_test::read_file(dest), "the old file");
            std::string failed = file_mode
                ? "Warning in vorn_http_downloader::callback_message_received(), download failed for file '"
                    + dest + "'.  Aborting download.\n"
                : "Warning in vorn_http_downloader::callback_message_received(), download failed in callback "
                  "mode.\n";
            EXPECT_NE(log.text().find(failed + c.facts + "\n"
                          + "Error in vorn_http_downloader::download(), http data fetch failed."),
                std::string::npos)
                << log.text();
        }
    }
}

TEST_F(Downloader, RequestCarriesHostEncodedPathAndClose)
{
    ASSERT_TRUE(qm_test::write_file(dir.file("a b.bin"), "x"));
    FaultServer server;
    ASSERT_TRUE(server.start(dir.path(), "ok"));
    vorn_http_downloader d;
    connect(d, server.port());
    EXPECT_EQ(d.download("updates.example", "/a b.bin", dest.c_str()), 1);
    EXPECT_EQ(qm_test::read_file(dest), "x");
    std::string req = server.requests();
    // Position 0 means the request line comes first, with the space in the path sent as %20.
    EXPECT_EQ(req.find("GET /a%20b.bin HTTP/1.1\r\n"), 0u) << req;
    // The line break on either side makes the match a whole header line, not a part of a longer
    // one.
    EXPECT_NE(req.find("\r\nHost: updates.example\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nConnection: close\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << req;
}

TEST_F(Downloader, UnresolvedHostNeverConnects)
{
    // A server on the loopback port: a connect to 0.0.0.0 would reach it.
    FaultServer server;
    ASSERT_TRUE(server.start(dir.path(), "ok"));
    qm_test::LogCapture log;
    vorn_http_downloader d;
    // The .invalid domain is reserved and never resolves. The download is tried in spite of the 0
    // returned here, and must fail at its connect step.
    EXPECT_EQ(d.set_connection("no-such-host.invalid", server.port(), 0), 0);
    EXPECT_EQ(d.download("no-such-host.invalid", "/image.bin", dest.c_str()), 0);
    EXPECT_NE(
        log.text().find("Error in vorn_http_downloader::download(), connect failed."), std::string::npos);
    EXPECT_FALSE(qm_test::file_exists(dest));
    // Stopped before its record is read, so no request can still arrive after the check.
    server.stop();
    EXPECT_EQ(server.requests(), "");
}

TEST_F(Downloader, RefusedConnectionFails)
{
    FaultServer server;
    ASSERT_TRUE(server.start(dir.path(), "ok"));
    // The port has to be read while the server runs, as it is needed after the stop.
    int port = server.port();
    server.stop(); // nothing listens there any more
    vorn_http_downloader d;
    connect(d, port);
    EXPECT_EQ(d.download("127.0.0.1", "/image.bin", dest.c_str()), 0);
    EXPECT_FALSE(qm_test::file_exists(dest));
}

// Progress is told about a piece even when the data callback turns it down, and the download then
// ends at once.
TEST_F(Downloader, RefusedDataCallbackFailsAfterTellingProgress)
{
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    qm_test::LogCapture log;
    Collected got;
    got.refuse_after = 0; // the first piece is refused
    vorn_http_downloader d;
    d.download_data_callback = collect_data;
    d.download_progress_callback = collect_progress;
    d.user_data = &got;
    connect(d, nginx.port());
    EXPECT_EQ(d.download("127.0.0.1", "/image.bin"), 0);
    EXPECT_NE(log.text().find("http data fetch failed."), std::string::npos);
    // Exactly two calls: the opening one with 0 and one for the refused piece. Its count equals
    // the size of got.data because collect_data stores the piece before refusing it.
    ASSERT_EQ(got.progress.calls.size(), 2u);
    EXPECT_EQ(got.progress.calls[0].first, 0);
    EXPECT_EQ(got.progress.calls[1].first, (int)got.data.size());
}

TEST_F(Downloader, BodyLongerThanAllowedIsRefused)
{
    // With a Content-Length the excess shows in the head, before the file is opened. The other two
    // modes give no length, so it shows only while the body arrives, when the old content is
    // already gone.
    struct {
        const char* mode;
        bool file_touched;
    } cases[] = {{"ok", false}, {"chunked-trailers", true}, {"http10", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(qm_test::write_file(dest, "the old file"));
        FaultServer server;
        ASSERT_TRUE(server.start(dir.path(), c.mode));
        vorn_http_downloader d;
        // 299999, one byte under the body's 300000, so the test sits right at the limit.
        d.max_length = (int)body.size() - 1;
        connect(d, server.port());
        EXPECT_EQ(d.download("127.0.0.1", "/image.bin", dest.c_str()), 0);
        if (c.file_touched) {
            EXPECT_FALSE(qm_test::file_exists(dest)); // emptied at the head, removed at the failure
        } else {
            EXPECT_EQ(qm_test::read_file(dest), "the old file"); // refused at the head
        }
    }
}

TEST_F(Downloader, FullDiskFailsAndRemovesTheFile)
{
    // The destination lies on a 64 KiB file system of its own, too small for
    // either body: one is larger than the file's write buffer, so a write
    // fails on the way; the other fits the buffer, so only the final flush
    // can fail. (A link to /dev/full no longer serves: a link at the
    // destination is replaced, never written through.)
    ASSERT_TRUE(qm_test::write_file(dir.file("small.bin"), make_body(100000, 5)));
    std::string full_dir = out.file("full");
    ASSERT_EQ(mkdir(full_dir.c_str(), 0700), 0);
    std::string target = full_dir + "/dest.bin";
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
        if (!qm_test::enter_private_mount_namespace() || !qm_test::mount_tmpfs(full_dir, 64))
            return 77;
        for (const char* path : {"/image.bin", "/small.bin"}) {
            vorn_http_downloader d;
            d.timeout_ms = 100;
            d.set_connection("127.0.0.1", nginx.port(), 0);
            int result = d.download("127.0.0.1", path, target.c_str());
            text += std::string(path) + " result " + std::to_string(result)
                + (qm_test::file_exists(target) ? " file left\n" : " file gone\n");
        }
        return 0;
    });
    if (r.status == 77)
        QM_SKIP_MISSING("no private mount namespace here");
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "/image.bin result 0 file gone\n/small.bin result 0 file gone\n");
}

// The end of the file's write is checked too: a failed fsync (when asked
// for) or close fails the download and removes the file.
TEST_F(Downloader, FailedSyncOrCloseFailsAndRemovesTheFile)
{
    char* real_out = realpath(out.path().c_str(), nullptr);
    ASSERT_NE(real_out, nullptr);
    std::string real_dest = std::string(real_out) + "/dest.bin";
    free(real_out);
    struct {
        const char* name;
        int sync_output;
        bool sync_fails;
        bool close_fails;
        int result;
    } cases[] = {
        {"sync fails", 1, true, false, 0},
        {"sync not asked for", 0, true, false, 1},
        {"close fails", 0, false, true, 0},
        {"both fine", 1, false, false, 1},
    };
    FaultServer server;
    ASSERT_TRUE(server.start(dir.path(), "ok"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(dest.c_str());
        qm_test::LogCapture log;
        int result;
        {
            vorn_http_downloader d;
            d.sync_output = c.sync_output;
            connect(d, server.port());
            sync_fails_for = c.sync_fails ? real_dest : "";
            close_fails_for = c.close_fails ? real_dest : "";
            result = d.download("127.0.0.1", "/image.bin", dest.c_str());
            sync_fails_for = close_fails_for = "";
        }
        EXPECT_EQ(result, c.result) << log.text();
        if (c.result) {
            EXPECT_TRUE(qm_test::read_file(dest) == body);
        } else {
            EXPECT_FALSE(qm_test::file_exists(dest));
            EXPECT_NE(log.text().find("unable to write all data to disk for file '" + dest + "'."),
                std::string::npos)
                << log.text();
        }
    }
}

TEST_F(Downloader, UnopenableDestinationAborts)
{
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path()));
    qm_test::LogCapture log;
    // The server answers properly here, so the failure comes from opening the file after a good
    // head.
    std::string bad = out.file("no/such/folder/x.bin");
    vorn_http_downloader d;
    connect(d, nginx.port());
    EXPECT_EQ(d.download("127.0.0.1", "/image.bin", bad.c_str()), 0);
    EXPECT_NE(
        log.text().find("unable to open output file '" + bad + "'.  Aborting download."), std::string::npos);
}

// TLS through nginx with an authority made now: the right certificate
// gives the same bytes as curl; a certificate for another name, or from an
// authority nobody trusts, fails the connect and touches nothing.
TEST_F(Downloader, HttpsVerifiesChainAndHostName)
{
    TempDir good, wrong_name, untrusted;
    ASSERT_TRUE(qm_test::make_test_certificates(good.path(), {"localhost"}));
    // The first authority's certificate and key are copied in before the certificates are made
    // there, so that only the host name is wrong for wrong_name. The untrusted folder gets no copy
    // and so has an authority of its own.
    ASSERT_EQ(
        qm_test::run("cp " + qm_test::shell_quote(good.file("ca.pem")) + " "
            + qm_test::shell_quote(good.file("ca.key")) + " " + qm_test::shell_quote(wrong_name.path())),
        0);
    ASSERT_TRUE(qm_test::make_test_certificates(wrong_name.path(), {"other.example"}));
    ASSERT_TRUE(qm_test::make_test_certificates(untrusted.path(), {"localhost"}));
    // Only this authority is added, and it is added before init_ssl() sets up TLS.
    vorn_ssl_add_verify_file(good.file("ca.pem").c_str());
    ASSERT_EQ(init_ssl(), 1);

    NginxServer nginx;
    ASSERT_TRUE(nginx.start(dir.path(), good.path()));
    std::string reference = out.file("curl.bin");
    ASSERT_EQ(qm_test::run("curl -sSf --cacert " + qm_test::shell_quote(good.file("ca.pem")) + " -o "
                  + qm_test::shell_quote(reference) + " https://localhost:" + std::to_string(nginx.tls_port())
                  + "/image.bin"),
        0);
    {
        vorn_http_downloader d;
        d.timeout_ms = 2000;
        // The last argument turns TLS on. connect() always passes 0 there and sets a 100 ms wait,
        // so this test makes its own calls.
        ASSERT_EQ(d.set_connection("localhost", nginx.tls_port(), 1), 1);
        EXPECT_EQ(d.download("localhost", "/image.bin", dest.c_str()), 1);
        EXPECT_EQ(
            qm_test::run("cmp -s " + qm_test::shell_quote(reference) + " " + qm_test::shell_quote(dest)), 0);
    }
    for (const TempDir* certs : {&wrong_name, &untrusted}) {
        SCOPED_TRACE(certs->path());
        NginxServer bad;
        ASSERT_TRUE(bad.start(dir.path(), certs->path()));
        std::string target = out.file("bad.bin");
        qm_test::LogCapture log;
        vorn_http_downloader d;
        d.timeout_ms = 2000;
        // This succeeds even with a bad certificate, since nothing is connected yet; the
        // verification failure appears in download().
        ASSERT_EQ(d.set_connection("localhost", bad.tls_port(), 1), 1);
        EXPECT_EQ(d.download("localhost", "/image.bin", target.c_str()), 0);
        EXPECT_NE(
            log.text().find("Error in vorn_http_downloader::download(), connect failed."), std::string::npos);
        EXPECT_FALSE(qm_test::file_exists(target));
        // An empty access log shows that no request was sent over the rejected connection.
        EXPECT_EQ(bad.access_log(), "");
    }
}

// A server that sends more after its complete response: the response is
// the download, and a second head in the same block must neither reopen
// (and so empty) the finished file nor add to the body.
TEST_F(Downloader, BytesAfterTheResponseChangeNothing)
{
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const char* after[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    };
    // The three extras fail in different ways if they are parsed: a zero length would empty the
    // file, a length of 3 would put abc in it, and a chunked one would bring in a body of unknown
    // length.
    for (const char* extra : after) {
        SCOPED_TRACE(extra);
        qm_test::Process peer;
        // The peer waits for the request and then sends both responses together, so the extra
        // bytes can arrive in the same read as the wanted ones. It is used for both downloads
        // below.
        int port = qm_test::start_tcp_peer(peer, {"close", "--wait-input", "--send", first + extra});
        ASSERT_GT(port, 0);
        {
            ASSERT_TRUE(qm_test::write_file(dest, "the old file"));
            vorn_http_downloader d;
            connect(d, port);
            EXPECT_EQ(d.download("127.0.0.1", "/x", dest.c_str()), 1);
            EXPECT_EQ(qm_test::read_file(dest), "hello");
        }
        {
            Collected got;
            vorn_http_downloader d;
            d.download_data_callback = collect_data;
            d.download_progress_callback = collect_progress;
            d.user_data = &got;
            connect(d, port);
            EXPECT_EQ(d.download("127.0.0.1", "/x"), 1);
            EXPECT_EQ(got.data, "hello");
            ASSERT_FALSE(got.progress.calls.empty());
            // Bytes taken from the second response would show here as a count other than 5, or as
            // a changed expected length.
            EXPECT_EQ(got.progress.calls.back(), std::make_pair(5, 5));
        }
    }
}

// A close inside the response head: only a head that reached its empty
// line counts, with CR LF or lone LF line ends alike.
TEST_F(Downloader, CloseInsideTheHeadFails)
{
    // The row ending in a single line break after Content-Length: 0 fails although no body is due,
    // because the empty line never came. The HTTP/1.0 row has no length and is completed by the
    // close.
    struct {
        const char* sent;
        int result;
    } cases[] = {
        {"HTTP/1.1 200 OK", 0},
        {"HTTP/1.1 200 OK\r\n", 0},
        {"HTTP/1.1 200 OK\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 0},
        {"HTTP/1.1 200 OK\nContent-Length: 0\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\nContent-Length: 0\n\n", 1},
        {"HTTP/1.0 200 OK\n\n", 1},
    };
    for (const auto& c : cases) {
        // PrintToString escapes CR and LF, so rows that differ only in their line ends can be told
        // apart in the output.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.sent)));
        qm_test::Process peer;
        int port = qm_test::start_tcp_peer(peer, {"close", "--wait-input", "--send", c.sent});
        ASSERT_GT(port, 0);
        ASSERT_TRUE(qm_test::write_file(dest, "the old file"));
        vorn_http_downloader d;
        connect(d, port);
        EXPECT_EQ(d.download("127.0.0.1", "/x", dest.c_str()), c.result);
        // The destination is opened only once the head is complete, so an accepted empty response
        // leaves an empty file and a cut head leaves the old content.
        if (c.result)
            EXPECT_EQ(qm_test::read_file(dest), "");
        else
            EXPECT_EQ(qm_test::read_file(dest), "the old file");
    }
}

// Misuse is caught before any network work: no connection is set up for these downloaders, and the
// logged line must name the bad argument.
TEST(DownloaderMisuse, RefusedCallsLogAndFail)
{
    int dummy = 0;
    struct {
        const char* host;
        const char* path;
        // A null name is a case of its own, passed to the three-argument form, so the two-argument
        // form needs this separate mark.
        const char* name; // "-": the two-argument form
        bool callback;
        const char* log;
    } cases[] = {
        {nullptr, "/x", "f", false, "Error in vorn_http_downloader::download(), NULL host."},
        {"h", nullptr, "f", false, "Error in vorn_http_downloader::download(), NULL path."},
        {"h", "/x", nullptr, false, "Error in vorn_http_downloader::download(), NULL destination file name."},
        {"h", "/x", "f", true,
            "Error in vorn_http_downloader::download(), attempt to do file based download after setting data "
            "callback."},
        {"h", "/x", "-", false,
            "Error in vorn_http_downloader::download(), NULL destination file name and NULL download data "
            "callback."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        qm_test::LogCapture log;
        vorn_http_downloader d;
        if (c.callback) {
            d.download_data_callback = collect_data;
            // collect_data would cast this pointer to a Collected, which an int is not. That does
            // no harm only because the call is refused before any data arrives.
            d.user_data = &dummy;
        }
        // The null name is swapped for an empty string before the comparison, because a
        // std::string must not be built from a null pointer.
        int r = std::string(c.name ? c.name : "") == "-" ? d.download(c.host, c.path)
                                                         : d.download(c.host, c.path, c.name);
        EXPECT_EQ(r, 0);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    qm_test::LogCapture log;
    vorn_http_downloader d;
    EXPECT_EQ(d.set_connection(nullptr, 80, 0), 0);
    EXPECT_NE(log.text().find("Error in vorn_http_downloader::set_connection(), NULL host name."),
        std::string::npos);
}

} // namespace
