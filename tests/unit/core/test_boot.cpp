/*
 * Checks how program images and a browser are started, by running a small recorder program in
 * their place and comparing the text it writes with the arguments, session state and environment
 * it should have received. The exec and fork tests build an argument array, start an image,
 * collect the child and then look at its exit status, the image's mode and the captured log. The
 * browser tests share a fixture that puts the recorder alone on the search path. The recorder
 * learns where to write from QM_RECORD_FILE, so that variable has to be set before the start. A
 * separate group checks image files without starting them.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qm_test.h"
#include "vorn_boot.h"
#include "vorn_log.h"

namespace {

using qm_test::LogCapture;
using qm_test::TempDir;

// The helper program that writes down how it was started.
std::string recorder()
{
    return qm_test::binary_dir() + "/programs/qm_record_argv";
}

// A copy of the recorder at `path` with mode 0644, so that a boot has to
// make it executable.
void install_recorder(const std::string& path)
{
    // A failed ASSERT in this helper returns from the helper only, so the calling test carries on
    // and fails later at its own checks.
    ASSERT_TRUE(qm_test::write_file(path, qm_test::read_file(recorder())));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so 0700 compares
// directly. A path that cannot be examined gives -1, which no real mode can equal.
int file_mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// Reap one child, waiting at most about 20 seconds. Its pid, or -1.
pid_t reap_child(int* status)
{
    // 2000 rounds of 10 ms make the 20 seconds. With WNOHANG, waitpid gives 0 while a child is
    // still running, so a nonzero value is either a collected pid or -1 because there is no child
    // to wait for.
    for (int i = 0; i < 2000; i++) {
        pid_t pid = waitpid(-1, status, WNOHANG);
        if (pid != 0)
            return pid;
        usleep(10000);
    }
    return -1;
}

// Wait up to about 20 seconds for a file to appear.
bool wait_for_file(const std::string& path)
{
    for (int i = 0; i < 2000; i++) {
        if (qm_test::file_exists(path))
            return true;
        usleep(10000);
    }
    return false;
}

// Owns the argument strings together with the pointer array that exec-style calls take. The
// pointers lead into `items`, so the object must outlive the call and the strings must not be
// changed or moved once it is built.
struct Argv {
    std::vector<std::string> items;
    std::vector<char*> pointers;
    explicit Argv(std::vector<std::string> list)
        : items(std::move(list))
    {
        for (std::string& s : items)
            pointers.push_back(&s[0]);
        // The null entry marks the end of the array; exec gets no separate count.
        pointers.push_back(nullptr);
    }
    char* const* get() { return pointers.data(); }
};

// Builds the text the recorder should write. For client_args, 0 and "inherited value" it starts
// with "argc=3" and "argv[0]=client_1.098.bin" and ends with "session_leader=0" and "env=inherited
// value", one item to a line.
std::string expected_record(const std::vector<std::string>& args, int session_leader, const std::string& env)
{
    std::string s = "argc=" + std::to_string(args.size()) + "\n";
    for (size_t i = 0; i < args.size(); i++)
        s += "argv[" + std::to_string(i) + "]=" + args[i] + "\n";
    s += "session_leader=" + std::to_string(session_leader) + "\n";
    s += "env=" + env + "\n";
    return s;
}

const std::vector<std::string> client_args = {"client_1.098.bin", "-l", "1.098-gtk-rc4"};

TEST(BootExec, ReplacesTheProcessWithExactArguments)
{
    TempDir dir;
    std::string image = dir.file("client_1.098.bin");
    std::string record = dir.file("record.txt");
    std::string out = dir.file("stdout.txt");
    install_recorder(image);
    // Set up before the fork because the boot line is logged in the child but read from the
    // parent's capture at the end.
    LogCapture log(3);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("QM_RECORD_FILE", record.c_str(), 1);
        setenv("QM_RECORD_ENV", "inherited value", 1);
        // Output still buffered at the boot must not be lost.
        FILE* f = freopen(out.c_str(), "w", stdout);
        if (!f)
            _exit(40);
        // Full buffering keeps the 20 characters printed next in process memory. A successful exec
        // discards that memory, so they reach stdout.txt only if the boot call flushes first.
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        printf("buffered before boot");
        Argv argv(client_args);
        vorn_boot_exec(image.c_str(), argv.get());
        // Reached only if the boot call returned. 41 is told apart from 40 for the failed freopen,
        // and _exit keeps the child from running the test program's own exit handlers.
        _exit(41);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Session leader is 0 because the image takes over the forked child, which stays in the
    // parent's session.
    EXPECT_EQ(qm_test::read_file(record), expected_record(client_args, 0, "inherited value"));
    EXPECT_EQ(file_mode(image), 0700);
    EXPECT_EQ(qm_test::read_file(out), "buffered before boot");
    EXPECT_EQ(log.text(), "vorn_boot_exec() - trying to boot image '" + image + "'\n");
}

TEST(BootExec, FailuresAreLoggedAndReturn)
{
    TempDir dir;
    std::string missing = dir.file("missing.bin");
    std::string text = dir.file("not_a_program.bin");
    // 200 bytes of 'x' match no executable format, so exec fails with 8 (ENOEXEC). The chmod
    // before it has succeeded by then, which is why this case expects mode 0700 while the missing
    // file stops at chmod with 2 (ENOENT).
    ASSERT_TRUE(qm_test::write_file(text, std::string(200, 'x')));
    ASSERT_EQ(chmod(text.c_str(), 0644), 0);
    struct Case {
        std::string path;
        std::string message;
        int mode;
    } cases[] = {
        {missing,
            "Error in vorn_boot_exec(), chmod failed.  Return code -1, error code 2. Filename: " + missing,
            -1},
        {text, "Error in vorn_boot_exec(), exec failed.  Return code -1, error code 8. Filename: " + text,
            0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        Argv argv(client_args);
        // Called in the test process itself: a successful exec here would replace the whole test
        // run.
        vorn_boot_exec(c.path.c_str(), argv.get());
        EXPECT_EQ(log.text(), c.message + "\n");
        EXPECT_EQ(file_mode(c.path), c.mode);
    }
}

TEST(ForkExec, StartsADetachedChildInItsOwnSession)
{
    TempDir dir;
    std::string image = dir.file("client_1.099.bin");
    std::string record = dir.file("record.txt");
    install_recorder(image);
    setenv("QM_RECORD_FILE", record.c_str(), 1);
    setenv("QM_RECORD_ENV", "from the parent", 1);
    // Spaces, quotes, a semicolon and an empty last argument would be split, interpreted or
    // dropped by a shell, so an exact record shows that the arguments went straight to exec.
    std::vector<std::string> args = {"client", "two words", "'quoted'; rm -rf /", ""};
    Argv argv(args);
    LogCapture log(3);
    EXPECT_EQ(vorn_fork_exec(image.c_str(), argv.get()), 1);
    // The child got its copy of the environment at the fork, so removing the variables here cannot
    // affect it.
    unsetenv("QM_RECORD_FILE");
    unsetenv("QM_RECORD_ENV");
    int status = 0;
    ASSERT_GT(reap_child(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(wait_for_file(record));
    EXPECT_EQ(qm_test::read_file(record), expected_record(args, 1, "from the parent"));
    EXPECT_EQ(file_mode(image), 0700);
    EXPECT_EQ(log.text(), "vorn_fork_exec() - trying to run image '" + image + "'\n");
}

TEST(ForkExec, ChildThatCannotExecLogsAndExitsWithOne)
{
    TempDir dir;
    std::string text = dir.file("not_a_program.bin");
    ASSERT_TRUE(qm_test::write_file(text, std::string(200, 'x')));
    struct Case {
        int level;
        bool logged;
    } cases[] = {{1, true}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // The previous round leaves the file at 0700, so the mode is put back to make the 0700
        // check below mean something again.
        ASSERT_EQ(chmod(text.c_str(), 0644), 0);
        LogCapture log(c.level);
        Argv argv(client_args);
        // The result is 1 even though exec fails, since it reports only that a child was started.
        // The failure shows up in the child's exit status of 1 and, from level 1 upwards, in the
        // log.
        EXPECT_EQ(vorn_fork_exec(text.c_str(), argv.get()), 1);
        int status = 0;
        ASSERT_GT(reap_child(&status), 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(file_mode(text), 0700);
        EXPECT_EQ(log.text(),
            c.logged ? "Error in vorn_fork_exec(), exec failed.  Return code -1, error code 8. Filename: "
                    + text + "\n"
                     : "");
    }
}

TEST(ForkExec, MissingImageStartsNothing)
{
    TempDir dir;
    std::string missing = dir.file("missing.bin");
    LogCapture log;
    Argv argv(client_args);
    EXPECT_EQ(vorn_fork_exec(missing.c_str(), argv.get()), 0);
    EXPECT_EQ(log.text(),
        "Error in vorn_fork_exec(), chmod failed.  Return code -1, error code 2. Filename: " + missing
            + "\n");
    int status;
    // A child that was still running would give 0 here and a finished one its pid; -1 means there
    // is none.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1); // no child exists
}

TEST(IsBootFileBad, ChecksOpenKindAndSize)
{
    TempDir dir;
    ASSERT_TRUE(qm_test::write_file(dir.file("99"), std::string(99, 'x')));
    ASSERT_TRUE(qm_test::write_file(dir.file("100"), std::string(100, 'x')));
    ASSERT_TRUE(qm_test::write_file(dir.file("empty"), ""));
    ASSERT_EQ(symlink(dir.file("100").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    // A plain read-only open of a FIFO without a writer blocks, so a check that opened it that way
    // would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        int bad;
        std::string message; // after "vorn_is_boot_file_bad() - "
    } cases[] = {
        {"missing", 1, "cannot open image file '" + dir.file("missing") + "'."},
        {"99", 1, "image '" + dir.file("99") + "' is too small to be valid."},
        {"empty", 1, "image '" + dir.file("empty") + "' is too small to be valid."},
        {"100", 0, ""},
        {"link", 0, ""},
        {"folder", 1, "image '" + dir.file("folder") + "' is not a regular file."},
        {"fifo", 1, "image '" + dir.file("fifo") + "' is not a regular file."},
    };
    // The size limit lies between 99 (bad) and 100 (good). The link is judged by the 100-byte file
    // it leads to, and accepted files must log nothing even at level 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(3);
        EXPECT_EQ(vorn_is_boot_file_bad(dir.file(c.name).c_str()), c.bad);
        EXPECT_EQ(log.text(), c.message.empty() ? "" : "vorn_is_boot_file_bad() - " + c.message + "\n");
    }
}

// A fake browser: the recorder as "firefox" in a folder that is the whole
// search path.
class HttpFork : public testing::Test {
protected:
    void SetUp() override
    {
        const char* path = getenv("PATH");
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        saved_path_ = path ? path : "";
        ASSERT_EQ(mkdir(bin_.c_str(), 0700), 0);
        ASSERT_EQ(symlink(recorder().c_str(), (bin_ + "/firefox").c_str()), 0);
        setenv("PATH", bin_.c_str(), 1);
        setenv("QM_RECORD_FILE", record_.c_str(), 1);
        unsetenv("QM_RECORD_ENV");
    }
    void TearDown() override
    {
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("QM_RECORD_FILE");
        unsetenv("QM_RECORD_EXIT");
        unsetenv("QM_RECORD_SIGNAL");
    }
    // Must stay declared before bin_ and record_: members are initialised in declaration order and
    // both paths are derived from it.
    TempDir dir_;
    std::string bin_ = dir_.file("bin");
    std::string record_ = dir_.file("record.txt");
    std::string saved_path_;
};

TEST_F(HttpFork, PassesTheAddressAsOneArgument)
{
    const char* addresses[] = {
        "https://example.invalid/news",
        "http://example.invalid/a b\"c'd;e$(f)`g`|h&i",
        "HTTP://example.invalid/",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        // Without this, the record of the previous address could satisfy the check if the browser
        // was not started.
        unlink(record_.c_str());
        LogCapture log;
        EXPECT_EQ(vorn_http_fork(address), 1);
        // The record is read at once, without polling, so the call must not return before the
        // browser has ended.
        EXPECT_EQ(qm_test::read_file(record_), expected_record({"firefox", address}, 0, "(unset)"));
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(HttpFork, ResultFollowsHowTheBrowserEnded)
{
    struct Case {
        const char* exit_code;
        bool killed;
        int result;
    } cases[] = {{"0", false, 1}, {"3", false, 1}, {"0", true, 0}};
    // An ordinary exit counts as success whatever its code, so 3 still gives 1; only the end by a
    // signal gives 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.exit_code << (c.killed ? " killed" : ""));
        setenv("QM_RECORD_EXIT", c.exit_code, 1);
        if (c.killed)
            setenv("QM_RECORD_SIGNAL", "1", 1);
        else
            unsetenv("QM_RECORD_SIGNAL");
        EXPECT_EQ(vorn_http_fork("http://example.invalid/"), c.result);
    }
}

TEST_F(HttpFork, RefusesAddressesThatAreNotWebAddresses)
{
    // The first two would look like options to the browser. "http:/x" lacks a slash, and the
    // leading space shows that the scheme has to start at the first character.
    const char* addresses[] = {"--new-instance", "-remote", "file:///etc/passwd", "javascript:alert(1)", "",
        "http:/x", " http://example.invalid/"};
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        LogCapture log;
        EXPECT_EQ(vorn_http_fork(address), 0);
        EXPECT_FALSE(qm_test::file_exists(record_));
        EXPECT_EQ(log.text(),
            std::string("vorn_http_fork() - refused address '") + address
                + "', it must begin with http:// or https://.\n");
    }
    LogCapture log;
    EXPECT_EQ(vorn_http_fork(nullptr), 0);
    EXPECT_NE(log.text().find("refused address '(null)'"), std::string::npos);
}

TEST_F(HttpFork, NoBrowserOnTheSearchPath)
{
    // This folder holds bin/ but no firefox of its own, so the lookup fails. The call still
    // returns 1 and the problem appears only in the log.
    setenv("PATH", dir_.path().c_str(), 1);
    LogCapture log;
    EXPECT_EQ(vorn_http_fork("http://example.invalid/"), 1);
    EXPECT_EQ(log.text(), "vorn_http_fork() - no firefox on the search path.\n");
}

TEST_F(HttpFork, ChildCollectedElsewhereCountsAsEnded)
{
    struct sigaction ignore = {}, saved;
    // With SIGCHLD ignored the system discards ended children itself, so waitpid waits for the
    // browser and then fails with ECHILD. How it ended is unknown, and the expected result is 1
    // with nothing logged.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
    LogCapture log;
    EXPECT_EQ(vorn_http_fork("http://example.invalid/"), 1);
    // The setting belongs to the whole process; left in place, it would take the exit statuses
    // away from later tests.
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(qm_test::file_exists(record_));
}

} // namespace
