#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>

#include <functional>
#include <string>
#include <thread>

#include "qm_test.h"
#include "vorn_debug_logfile.h"
#include "vorn_log.h"
#include "vorn_text_buffer.h"

namespace {

using qm_test::LogCapture;
using qm_test::read_file;
using qm_test::TempDir;

// Run `body` in a child whose standard output goes to `out_path`, so tests of
// the fallbacks start from the untouched, constant-initialised log state.
int in_child(const std::string& out_path, const std::function<int()>& body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DebugLogfile, FirstMessageWithoutNamesGoesToStdout)
{
    TempDir dir;
    std::string out = dir.file("stdout.txt");
    int rc = in_child(out, [] {
        if (vorn_client_debug_logfile_is_open())
            return 10;
        vorn_log("hello", VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
        if (!vorn_client_debug_logfile_is_open())
            return 11;
        if (vorn_client_get_debug_logfile_name() != nullptr)
            return 12;
        // The log is open now: a later name is refused, output stays put.
        vorn_client_set_debug_logfile_name("/nonexistent/x.txt");
        vorn_log("again", VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out),
        "hello\nError in vorn_client_set_debug_logfile_name(), logfile already open.\nagain\n");
}

TEST(DebugLogfile, AutoOpenNameCreatesFileUnderTmp)
{
    TempDir dir;
    std::string base = "qm_autoopen_test_" + std::to_string(getpid()) + ".txt";
    std::string path = "/tmp/" + base;
    unlink(path.c_str());
    int rc = in_child(dir.file("stdout.txt"), [&] {
        umask(022);
        vorn_client_set_autoopen_debug_logfile_name(base.c_str());
        vorn_client_debug_printf("n=%d\n", 42);
        return vorn_client_debug_logfile_is_open() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(path), "n=42\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(dir.file("stdout.txt")), "");
    unlink(path.c_str());
}

TEST(DebugLogfile, AutoOpenRefusesPlantedSymlink)
{
    TempDir dir;
    std::string base = "qm_autoopen_link_" + std::to_string(getpid()) + ".txt";
    std::string path = "/tmp/" + base;
    std::string target = dir.file("target.txt");
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    int rc = in_child(dir.file("stdout.txt"), [&] {
        vorn_client_set_autoopen_debug_logfile_name(base.c_str());
        vorn_client_debug_printf("secret\n");
        return vorn_client_debug_logfile_failed() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(qm_test::file_exists(target));
    unlink(path.c_str());
}

TEST(DebugLogfile, FailedOpenLatchesUntilANameIsSet)
{
    TempDir dir;
    std::string good = dir.file("good.txt");
    std::string later = dir.file("later");
    std::string in_later = later + "/log.txt";
    int rc = in_child(dir.file("stdout.txt"), [&] {
        vorn_client_set_debug_logfile_name(in_later.c_str());
        vorn_client_debug_printf("lost\n");
        if (!vorn_client_debug_logfile_failed() || vorn_client_debug_logfile_is_open())
            return 1;
        // The folder exists now, but no further open is attempted.
        if (mkdir(later.c_str(), 0700) != 0)
            return 3;
        vorn_client_debug_printf("lost too\n");
        if (vorn_client_debug_logfile_is_open())
            return 4;
        vorn_client_set_debug_logfile_name(good.c_str());
        if (vorn_client_debug_logfile_failed())
            return 2;
        vorn_client_debug_printf("kept\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(qm_test::file_exists(in_later)) << "the open was retried after it had failed";
    EXPECT_EQ(read_file(good), "kept\n");
    EXPECT_EQ(read_file(dir.file("stdout.txt")), "");
}

TEST(DebugLogfile, ExistingLogIsAppendedTo)
{
    TempDir dir;
    std::string path = dir.file("log.txt");
    ASSERT_TRUE(qm_test::write_file(path, "from the last run\n"));
    int rc = in_child(dir.file("stdout.txt"), [&] {
        vorn_client_set_debug_logfile_name(path.c_str());
        vorn_client_debug_printf("this run\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(path), "from the last run\nthis run\n");
}

// An auto-open name too long for the path buffer is never opened cut
// short: the open fails and latches. With the log already open it is
// refused like any other reopen, and the open log is not marked failed.
TEST(DebugLogfile, AutoOpenNameTooLongForTheBuffer)
{
    TempDir dir;
    std::string out = dir.file("stdout.txt");
    const std::string name(VORN_TEXT_BUFFER_SIZE, 'n');
    int rc = in_child(out, [&] {
        vorn_client_set_autoopen_debug_logfile_name(name.c_str());
        vorn_client_debug_printf("lost\n");
        if (vorn_client_debug_logfile_is_open() || !vorn_client_debug_logfile_failed())
            return 1;
        if (vorn_client_get_debug_logfile_name() != nullptr)
            return 2;
        vorn_client_set_autoopen_debug_logfile_name(nullptr);
        vorn_client_debug_printf("on stdout\n");
        vorn_client_autoopen_debug_logfile(name.c_str());
        if (!vorn_client_debug_logfile_is_open())
            return 3;
        if (vorn_client_debug_logfile_failed())
            return 4;
        vorn_client_debug_printf("still\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out),
        "on stdout\nError in vorn_client_try_open_debug_logfile(), logfile already open.\nstill\n");
}

TEST(DebugLogfile, DescriptorZeroCountsAsOpenAndIsCloseOnExec)
{
    TempDir dir;
    std::string path = dir.file("log.txt");
    const std::string too_long(VORN_TEXT_BUFFER_SIZE, 'n');
    int rc = in_child(dir.file("stdout.txt"), [&] {
        close(0);
        vorn_client_set_debug_logfile_name(path.c_str());
        vorn_client_debug_printf("on zero\n");
        if (vorn_client_debug_logfile.fd != 0 || !vorn_client_debug_logfile_is_open())
            return 1;
        int flags = fcntl(vorn_client_debug_logfile.fd, F_GETFD);
        if (!(flags & FD_CLOEXEC))
            return 2;
        // Open on descriptor 0 like on any other: the lazy open leaves it
        // alone, and reopening is refused as misuse.
        if (vorn_client_get_debug_logfile_name() == nullptr || vorn_client_debug_logfile_failed())
            return 3;
        vorn_client_try_open_debug_logfile();
        vorn_client_autoopen_debug_logfile(too_long.c_str());
        // Neither name can be changed while the log is open on 0.
        vorn_client_set_debug_logfile_name("other.txt");
        vorn_client_set_autoopen_debug_logfile_name("other");
        if (vorn_client_debug_logfile.fd != 0 || vorn_client_debug_logfile_failed())
            return 4;
        vorn_client_debug_printf("still on zero\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(path),
        "on zero\n"
        "Error in vorn_client_try_open_debug_logfile(), logfile already open.\n"
        "Error in vorn_client_try_open_debug_logfile(), logfile already open.\n"
        "Error in vorn_client_set_debug_logfile_name(), logfile already open.\n"
        "Error in vorn_client_set_autoopen_debug_logfile_name(), logfile already open.\n"
        "still on zero\n");
}

// Without a standard output to duplicate, the open fails and latches like a
// failed file open: a standard output that turns up later is not used.
TEST(DebugLogfile, StdoutThatCannotBeDuplicatedLatches)
{
    TempDir dir;
    std::string out = dir.file("stdout.txt");
    int rc = in_child(out, [&] {
        close(1);
        vorn_client_debug_printf("lost\n");
        if (vorn_client_debug_logfile_is_open() || !vorn_client_debug_logfile_failed())
            return 1;
        if (open(out.c_str(), O_WRONLY | O_APPEND) != 1)
            return 2;
        vorn_client_debug_printf("lost too\n");
        if (vorn_client_debug_logfile_is_open())
            return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out), "");
}

TEST(DebugLogfile, CloseTwiceReportsMisuse)
{
    TempDir dir;
    std::string out = dir.file("stdout.txt");
    int rc = in_child(out, [] {
        vorn_client_debug_printf("x\n"); // opens stdout
        vorn_client_debug_logfile_close();
        if (vorn_client_debug_logfile_is_open())
            return 1;
        vorn_client_debug_logfile_close(); // reported on a freshly opened stdout
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out), "x\nError in vorn_client_debug_logfile_close(), no logfile open.\n");
}

TEST(DebugLogfile, LongMessageIsCut)
{
    LogCapture log;
    std::string big(20000, 'm');
    vorn_client_debug_printf("%s", big.c_str());
    EXPECT_EQ(log.text(), std::string(10239, 'm'));
}

TEST(DebugLogfile, VerboseOpenMessagesAtLevelThree)
{
    TempDir dir;
    std::string path = dir.file("log.txt");
    int rc = in_child(dir.file("stdout.txt"), [&] {
        vorn_log_level = 3;
        vorn_client_set_debug_logfile_name(path.c_str());
        vorn_client_debug_printf("first\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(path), "vorn_client_try_open_debug_logfile() opened logfile '" + path + "'\nfirst\n");

    // Without a name the log is standard output, and says so.
    rc = in_child(dir.file("stdout.txt"), [&] {
        vorn_log_level = 3;
        vorn_client_debug_printf("first\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(
        read_file(dir.file("stdout.txt")), "vorn_client_try_open_debug_logfile() - using STDOUT.\nfirst\n");
}

// Something that is not a plain file at the log's path (a named pipe with
// or without a reader) never blocks the first message and never receives
// the log: the open fails and latches as any failed open does. Under
// "/tmp/" the same holds for a pipe and for a file another user owns.
TEST(DebugLogfile, OnlyARegularFileOfOursBecomesTheLog)
{
    struct Case {
        const char* what;
        bool under_tmp;
        bool reader; // a reader holds the pipe open, so a plain open succeeds
        bool foreign;
    } cases[] = {
        {"pipe", false, false, false},
        {"pipe with a reader", false, true, false},
        {"pipe under /tmp", true, false, false},
        {"pipe with a reader under /tmp", true, true, false},
        {"file of another user under /tmp", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string base = "qm_log_special_" + std::to_string(getpid()) + ".txt";
        std::string path = c.under_tmp ? "/tmp/" + base : dir.file("log.txt");
        unlink(path.c_str());
        int reader = -1;
        if (c.foreign) {
            ASSERT_TRUE(qm_test::write_file(path, "theirs\n"));
            if (chown(path.c_str(), 65534, 65534) != 0 || geteuid() == 65534) {
                unlink(path.c_str());
                QM_SKIP_MISSING("cannot give a file to another user here");
            }
        } else {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            if (c.reader) {
                reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                ASSERT_GE(reader, 0);
            }
        }
        int rc = in_child(dir.file("stdout.txt"), [&] {
            alarm(10); // a blocked open ends the child instead of the test
            if (c.under_tmp)
                vorn_client_set_autoopen_debug_logfile_name(base.c_str());
            else
                vorn_client_set_debug_logfile_name(path.c_str());
            vorn_client_debug_printf("secret\n");
            if (vorn_client_debug_logfile_is_open())
                return 1;
            if (!vorn_client_debug_logfile_failed())
                return 2;
            vorn_client_debug_printf("secret too\n");
            return vorn_client_debug_logfile_is_open() ? 3 : 0;
        });
        EXPECT_EQ(rc, 0);
        if (reader >= 0) {
            char buf[64];
            EXPECT_LE(read(reader, buf, sizeof buf), 0) << "the pipe received the log";
            close(reader);
        }
        if (c.foreign) {
            EXPECT_EQ(read_file(path), "theirs\n");
        }
        EXPECT_EQ(read_file(dir.file("stdout.txt")), "");
        unlink(path.c_str());
    }
}

// How many descriptors of this process are open on `path`.
int descriptors_on(const std::string& path)
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent* e = readdir(d)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, (size_t)len) == path)
            n++;
    }
    closedir(d);
    return n;
}

// Two threads whose first messages race each other open the log once and
// lose no line.
TEST(DebugLogfile, ThreadsRacingTheFirstMessageOpenItOnce)
{
    TempDir dir;
    std::string path = dir.file("log.txt");
    const int lines = 2000;
    int rc = in_child(dir.file("stdout.txt"), [&] {
        vorn_client_set_debug_logfile_name(path.c_str());
        auto burst = [&] {
            for (int i = 0; i < lines; i++)
                vorn_client_debug_printf("line\n");
        };
        std::thread a(burst);
        std::thread b(burst);
        a.join();
        b.join();
        return descriptors_on(path) == 1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    std::string text = read_file(path);
    EXPECT_EQ(text.size(), (size_t)(2 * lines) * 5);
}

TEST(SignalSafeLogfile, NumberFormats)
{
    struct {
        int value;
        const char* text;
    } ints[] = {{0, "0"}, {-5, "-5"}, {7, "7"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"}};
    for (auto& c : ints) {
        char buf[12];
        vorn_signal_safe_format_int(buf, c.value);
        EXPECT_STREQ(buf, c.text);
    }
    struct {
        uint64_t value;
        const char* text;
    } hexes[] = {{0, "0x0"}, {255, "0xff"}, {0x10, "0x10"}, {UINT64_MAX, "0xffffffffffffffff"}};
    for (auto& c : hexes) {
        char buf[19];
        EXPECT_STREQ(vorn_signal_safe_format_hex(buf, c.value), c.text);
    }
}

TEST(SignalSafeLogfile, WritesAndNullText)
{
    TempDir dir;
    vorn_signal_safe_logfile f;
    ASSERT_EQ(f.open_append(dir.file("s.txt").c_str()), 1);
    EXPECT_EQ(f.write(nullptr), 1);
    EXPECT_EQ(f.write_int(-5), 1);
    EXPECT_EQ(f.write_hex(255), 1);
    EXPECT_EQ(f.write(" end"), 1);
    f.close();
    EXPECT_EQ(f.fd, -1);
    EXPECT_EQ(read_file(dir.file("s.txt")), "(null)-50xff end");
}

TEST(SignalSafeLogfile, NestingLimit)
{
    LogCapture log;
    const std::string limiter = "Error in vorn_signal_safe_logfile::write(), recursion limiter triggered.\n";
    TempDir dir;
    vorn_signal_safe_logfile f;
    ASSERT_EQ(f.open_append(dir.file("n.txt").c_str()), 1);
    f.depth() = 23; // the next write is the 24th level
    EXPECT_EQ(f.write("a"), 1);
    EXPECT_EQ(log.text(), "");
    f.depth() = 24; // the 25th still writes (and reports the limiter)
    EXPECT_EQ(f.write("b"), 1);
    EXPECT_EQ(log.text(), limiter);
    f.depth() = 25; // the 26th is refused
    EXPECT_EQ(f.write("c"), 0);
    EXPECT_EQ(f.depth(), 25);
    f.depth() = 0; // at rest again
    EXPECT_EQ(read_file(dir.file("n.txt")), "ab");
    EXPECT_EQ(log.text(), limiter) << "reported again past the limit";
}

// The nesting counter belongs to each thread: bursts of writes from two
// threads at once leave it at rest, and the log still writes afterwards
// instead of taking every message for a runaway recursion.
TEST(SignalSafeLogfile, NestingCountIsKeptPerThread)
{
    TempDir dir;
    vorn_signal_safe_logfile f;
    ASSERT_EQ(f.open_append("/dev/null"), 1);
    const int writes = 200000;
    int rest[2] = {-1, -1};
    auto burst = [&](int which) {
        for (int i = 0; i < writes; i++)
            f.write("x");
        rest[which] = f.depth();
    };
    std::thread a(burst, 0);
    std::thread b(burst, 1);
    a.join();
    b.join();
    EXPECT_EQ(rest[0], 0);
    EXPECT_EQ(rest[1], 0);
    EXPECT_EQ(f.depth(), 0);
    ASSERT_EQ(f.open_append(dir.file("after.txt").c_str()), 1);
    EXPECT_EQ(f.write("still"), 1);
    EXPECT_EQ(read_file(dir.file("after.txt")), "still");
}

TEST(SignalSafeLogfile, FailureReportedOncePerRun)
{
    LogCapture log;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    close(pipefd[0]);
    signal(SIGPIPE, SIG_IGN);
    vorn_signal_safe_logfile f;
    f.fd = pipefd[1]; // writes fail with EPIPE
    EXPECT_EQ(f.write("x"), 0);
    EXPECT_EQ(f.write_failed, 1);
    EXPECT_EQ(f.write("y"), 0);
    const std::string once = "Error in vorn_signal_safe_logfile::write(), write failed.\n";
    EXPECT_EQ(log.text(), once);

    // A successful write re-arms the report.
    TempDir dir;
    f.close();
    ASSERT_EQ(f.open_append(dir.file("ok.txt").c_str()), 1);
    EXPECT_EQ(f.write("ok"), 1);
    EXPECT_EQ(f.write_failed, 0);
    f.close();
    ASSERT_EQ(pipe(pipefd), 0);
    close(pipefd[0]);
    f.fd = pipefd[1];
    EXPECT_EQ(f.write("z"), 0);
    EXPECT_EQ(log.text(), once + once);
}

// Everything a pipe delivers until its writers are gone; closes `fd`.
std::string drain_and_close(int fd)
{
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    close(fd);
    return got;
}

TEST(SignalSafeLogfile, LargeWriteToPipeIsComplete)
{
    // A pipe takes a large write in pieces; every byte must arrive.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::string big(200000, 'p');
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        vorn_signal_safe_logfile f;
        f.fd = pipefd[1];
        _exit(f.write(big.c_str()) == 1 ? 0 : 1);
    }
    close(pipefd[1]);
    std::string got = drain_and_close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got.size(), big.size());
}

// Written to by the child's signal handler once the interrupted call is over.
int interrupt_notify_fd = -1;

// A write interrupted by a signal before any byte went out is retried, not
// reported as failed: the child blocks in write(2) on a full pipe, gets a
// signal whose handler does not restart calls, and must still deliver all.
TEST(SignalSafeLogfile, InterruptedWriteIsRetried)
{
    int pipefd[2], notify[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(pipe(notify), 0);
    const int capacity = fcntl(pipefd[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string filler(capacity, 'f');
    const std::string text(1000, 't');
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        close(notify[0]);
        interrupt_notify_fd = notify[1];
        struct sigaction sa = {};
        sa.sa_handler = [](int) {
            char c = 'i';
            if (write(interrupt_notify_fd, &c, 1) < 0)
                _exit(3);
        };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the blocked write returns EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        if (write(pipefd[1], filler.data(), filler.size()) != (ssize_t)filler.size())
            _exit(2);
        vorn_signal_safe_logfile f;
        f.fd = pipefd[1];
        _exit(f.write(text.c_str()) == 1 ? 0 : 1);
    }
    close(pipefd[1]);
    close(notify[1]);
    // Wait (bounded) until the child sits in write(2), number 1 on x86_64,
    // then interrupt it and wait for its handler before draining the pipe.
    const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
    bool blocked = false;
    for (int i = 0; i < 10000 && !blocked; i++) {
        blocked = read_file(syscall_file).rfind("1 ", 0) == 0;
        if (!blocked)
            usleep(1000);
    }
    if (blocked) {
        kill(pid, SIGUSR1);
        char c;
        blocked = read(notify[0], &c, 1) == 1;
    }
    close(notify[0]);
    std::string got = drain_and_close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!blocked)
        GTEST_SKIP() << "cannot see the child's system call";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, filler + text);
}

} // namespace
