#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "qm_child.h"
#include "qm_test.h"
#include "vorn_file.h"
#include "vorn_random.h"

namespace {

using qm_test::LogCapture;
using qm_test::TempDir;

// The library appends to the buffer it is given, so the buffer has to be cleared before its first
// use; the constructor does that for every test that declares one.
struct Error {
    vorn_text_buffer b;
    Error() { b.clear(); }
    std::string text() const { return b.text; }
};

using qm_test::is_dir;
using qm_test::mode_of;

// Lists a folder without "." and "..". readdir gives no fixed order, so the names are sorted to
// compare equal to a literal vector. A folder that cannot be opened gives the same empty list as
// an empty folder.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Takes its argument by value and edits that copy, so the caller's path keeps its slashes and can
// still be used to look at the disk.
std::string with_backslashes(std::string s)
{
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// Runs a block with the working directory changed, and changes it back.
struct InDir {
    std::string saved;
    explicit InDir(const std::string& dir)
    {
        char buf[4096];
        saved = getcwd(buf, sizeof buf) ? buf : "/";
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function
        // and cannot be used in a constructor or destructor.
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDir() { EXPECT_EQ(chdir(saved.c_str()), 0); }
};

// mkdir walk

TEST(RecursiveMkdir, CreatesEverythingBeforeTheLastSeparator)
{
    // What follows the last separator is never made: "a/b/c" gives a and a/b but not c, while
    // "a/b/" gives both folders because nothing follows its last separator. A doubled separator
    // counts as one.
    const struct {
        const char* path; // relative to a fresh folder, "/" written as is
        std::vector<std::string> made;
        std::vector<std::string> absent;
    } cases[] = {
        {"x/y/z.txt", {"x", "x/y"}, {"x/y/z.txt"}},
        {"a/b/", {"a", "a/b"}, {}},
        {"a//b/", {"a", "a/b"}, {}},
        {"a/b/c", {"a", "a/b"}, {"a/b/c"}},
        {"single", {}, {"single"}},
        {"deep/er/and/deeper/", {"deep", "deep/er", "deep/er/and", "deep/er/and/deeper"}, {}},
    };
    for (const auto& c : cases) {
        for (bool backslash : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.path << (backslash ? " with backslashes" : ""));
            TempDir dir;
            std::string path = dir.path() + "/" + c.path;
            // The whole path is converted, the TempDir prefix included, so the walk must accept a
            // backslash as a separator from the first character on. The checks below still use
            // slashes.
            if (backslash)
                path = with_backslashes(path);
            Error err;
            EXPECT_EQ(vorn_recursive_mkdir(path.c_str(), 0700, &err.b), 1);
            EXPECT_EQ(err.text(), "");
            for (const auto& m : c.made) {
                EXPECT_TRUE(is_dir(dir.file(m))) << m;
                // The usual umasks clear only group and other bits, so 0700 arrives on disk
                // unchanged.
                EXPECT_EQ(mode_of(dir.file(m)), 0700) << m;
            }
            for (const auto& a : c.absent)
                EXPECT_FALSE(qm_test::file_exists(dir.file(a))) << a;
        }
    }
}

TEST(RecursiveMkdir, RelativePathsAndNothingToDo)
{
    TempDir dir;
    // Declared after the TempDir and so destroyed before it: the working directory is changed back
    // before the folder's own destructor runs.
    InDir in(dir.path());
    // No component stands before a separator in any of these, so success means that nothing was
    // created, not even "name".
    for (const char* nothing : {"", "/", "\\", "name"}) {
        SCOPED_TRACE(nothing);
        EXPECT_EQ(vorn_recursive_mkdir(nothing, 0700, nullptr), 1);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    }
    EXPECT_EQ(vorn_recursive_mkdir("rel\\sub/leaf", 0700, nullptr), 1);
    EXPECT_TRUE(is_dir(dir.file("rel/sub")));
    EXPECT_FALSE(qm_test::file_exists(dir.file("rel/sub/leaf")));
    // A single entry "rel" also shows that the backslash was not taken as part of a file name,
    // which Linux would allow.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"rel"});
}

TEST(RecursiveMkdir, ExistingNamesCountAsMade)
{
    TempDir dir;
    // The mode differs from the 0700 requested below, so a walk that reset the mode of existing
    // folders would show.
    ASSERT_EQ(mkdir(dir.file("have").c_str(), 0755), 0);
    EXPECT_EQ(vorn_recursive_mkdir((dir.file("have") + "/new/").c_str(), 0700, nullptr), 1);
    EXPECT_EQ(mode_of(dir.file("have")), 0755) << "an existing folder was changed";
    EXPECT_TRUE(is_dir(dir.file("have/new")));
    // Twice is the same as once.
    EXPECT_EQ(vorn_recursive_mkdir((dir.file("have") + "/new/").c_str(), 0700, nullptr), 1);
}

TEST(RecursiveMkdir, RegularFileOnTheWayFailsBelowIt)
{
    TempDir dir;
    ASSERT_TRUE(qm_test::write_file(dir.file("plain"), "data"));
    // The file itself counts as made; the mkdir below it fails.
    Error err;
    // Text put in beforehand shows that the failing path is appended and does not replace what the
    // caller had. The path reported is the component whose mkdir failed, plain/sub, not the full
    // path that was asked for.
    err.b.append("before:");
    EXPECT_EQ(vorn_recursive_mkdir((dir.file("plain") + "/sub/more/").c_str(), 0700, &err.b), 0);
    EXPECT_EQ(err.text(), "before:" + dir.file("plain") + "/sub");
    EXPECT_EQ(qm_test::read_file(dir.file("plain")), "data");
    // Without an error text the result is the same.
    EXPECT_EQ(vorn_recursive_mkdir((dir.file("plain") + "/sub/").c_str(), 0700, nullptr), 0);
    // A file as the last component is left alone.
    EXPECT_EQ(vorn_recursive_mkdir(dir.file("plain").c_str(), 0700, nullptr), 1);
}

TEST(RecursiveMkdir, BackslashPathIsCreatedWithSlashes)
{
    TempDir dir;
    Error err;
    ASSERT_TRUE(qm_test::write_file(dir.file("f"), ""));
    EXPECT_EQ(vorn_recursive_mkdir(with_backslashes(dir.file("f") + "/x/").c_str(), 0700, &err.b), 0);
    // The input had backslashes only, yet the reported path has slashes: the error shows the
    // converted path that was handed to mkdir.
    EXPECT_EQ(err.text(), dir.file("f") + "/x");
}

TEST(RecursiveMkdir, NullPathIsLogged)
{
    LogCapture log;
    Error err;
    EXPECT_EQ(vorn_recursive_mkdir(nullptr, 0700, &err.b), 0);
    EXPECT_EQ(log.text(), "Error in vorn_recursive_mkdir(), NULL path.\n");
    EXPECT_EQ(err.text(), "");
}

TEST(RecursiveMkdir, PathTooLongForTheBufferIsRefusedWhole)
{
    TempDir dir;
    // Short components, so each mkdir alone would work: nothing may be made
    // from a cut path, and nothing at all is made.
    std::string path = dir.path() + "/";
    // Each round adds two characters, so the loop stops at 6100 or 6101, clearly past the 5999
    // that fit.
    while (path.size() < 6100)
        path += "d/";
    LogCapture log;
    Error err;
    EXPECT_EQ(vorn_recursive_mkdir(path.c_str(), 0700, &err.b), 0);
    // Checked right after the call, before file_exists and the log access can run system calls
    // that change errno.
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(qm_test::file_exists(dir.file("d")));
    EXPECT_NE(log.text().find("path too long"), std::string::npos);
    EXPECT_GT(err.b.length, 0);

    // The longest text that fits still works: 5999 characters, most of them
    // separators, so the folders made have short names.
    std::string fits = dir.path() + std::string(5999 - dir.path().size() - 4, '/') + "e/f/";
    // With a prefix of 20 characters, for example, 5975 separators are added: 20 + 5975 + 4 for
    // "e/f/" makes 5999.
    ASSERT_EQ(fits.size(), 5999u);
    EXPECT_EQ(vorn_recursive_mkdir(fits.c_str(), 0700, nullptr), 1);
    EXPECT_TRUE(is_dir(dir.file("e/f")));
    // One more leading slash makes 6000 characters. The path still names the same folders, which
    // exist by now, so only its length can cause the refusal.
    fits.insert(0, "/");
    EXPECT_EQ(vorn_recursive_mkdir(fits.c_str(), 0700, nullptr), 0);
}

// Writability check

TEST(WriteableDirectory, CreatesAndLeavesNoProbe)
{
    TempDir dir;
    // Unlike the mkdir walk, this check also makes the last component when no separator follows
    // it: "p/q/r" ends up as three folders.
    const struct {
        std::string dir;
        std::string made;
    } cases[] = {
        {dir.path(), dir.path()},
        {dir.file("new"), dir.file("new")},
        {dir.file("p/q/r"), dir.file("p/q/r")},
        {dir.file("t/"), dir.file("t")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        Error err;
        EXPECT_EQ(vorn_create_and_check_writeable_directory(c.dir.c_str(), 0700, &err.b), 1);
        EXPECT_EQ(err.text(), "");
        EXPECT_TRUE(is_dir(c.made));
        // The TempDir itself existed before the call, so its mode says nothing about the mode
        // argument.
        if (c.made != dir.path()) {
            EXPECT_EQ(mode_of(c.made), 0700);
        }
        for (const auto& name : entries(c.made))
            EXPECT_EQ(name.find(".qqq"), std::string::npos) << "probe left behind: " << name;
    }
}

TEST(WriteableDirectory, EmptyPathProbesTheWorkingDirectory)
{
    TempDir dir;
    InDir in(dir.path());
    EXPECT_EQ(vorn_create_and_check_writeable_directory("", 0700, nullptr), 1);
    // The probe was written into the working directory, so an empty listing shows that it was
    // removed again.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(WriteableDirectory, NullPathIsLogged)
{
    LogCapture log;
    EXPECT_EQ(vorn_create_and_check_writeable_directory(nullptr, 0700, nullptr), 0);
    EXPECT_EQ(log.text(), "Error in vorn_create_and_check_writeable_directory(), NULL path.\n");
}

TEST(WriteableDirectory, ParentThatCannotBeMadeGivesThePrefix)
{
    TempDir dir;
    ASSERT_TRUE(qm_test::write_file(dir.file("f"), ""));
    Error err;
    EXPECT_EQ(vorn_create_and_check_writeable_directory(dir.file("f/sub").c_str(), 0700, &err.b), 0);
    // When the folder cannot be made, the error text is the folder's path, without a trailing
    // separator or probe name. That tells this failure apart from a probe that could not be
    // created.
    EXPECT_EQ(err.text(), dir.file("f/sub"));
}

// The probe is "xx" + six characters of vorn_rand_text + ".qqq"; from the
// start state of the global generator the six are "nvivbi".
const char* const first_probe = "xxnvivbi.qqq";

TEST(WriteableDirectory, ProbeNameFollowsTheGlobalGenerator)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0700), 0);
    ASSERT_TRUE(qm_test::write_file(dir.file("d/") + first_probe, "planted"));
    // Any draw from the generator shifts the next name, so the reset stands directly before the
    // call. The probe then has exactly the planted file's name, and the check must fail instead of
    // opening that file.
    vorn_rand_reset();
    Error err;
    EXPECT_EQ(vorn_create_and_check_writeable_directory(dir.file("d").c_str(), 0700, &err.b), 0);
    EXPECT_EQ(err.text(), dir.file("d/") + first_probe);
    EXPECT_EQ(qm_test::read_file(dir.file("d/") + first_probe), "planted") << "an existing file was emptied";
    // The next probe has another name and succeeds.
    EXPECT_EQ(vorn_create_and_check_writeable_directory(dir.file("d").c_str(), 0700, nullptr), 1);
    EXPECT_EQ(entries(dir.file("d")), std::vector<std::string>{first_probe});
}

TEST(WriteableDirectory, PlantedLinkIsNotFollowed)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0700), 0);
    ASSERT_TRUE(qm_test::write_file(dir.file("victim"), "precious"));
    const struct {
        const char* name;
        std::string target;
    } links[] = {{"to a file", dir.file("victim")}, {"dangling", dir.file("created-through-link")}};
    for (const auto& l : links) {
        SCOPED_TRACE(l.name);
        std::string probe = dir.file("d/") + first_probe;
        // The link of the previous round is still there, and symlink fails on an existing name. In
        // the first round this does nothing.
        unlink(probe.c_str());
        ASSERT_EQ(symlink(l.target.c_str(), probe.c_str()), 0);
        vorn_rand_reset();
        // Both targets are in writable places, so following the link would succeed: the first
        // would lose its content, the second would come into being. The result 0 shows that the
        // link itself occupies the name.
        EXPECT_EQ(vorn_create_and_check_writeable_directory(dir.file("d").c_str(), 0700, nullptr), 0);
        EXPECT_EQ(qm_test::read_file(dir.file("victim")), "precious");
        EXPECT_FALSE(qm_test::file_exists(dir.file("created-through-link")));
    }
}

TEST(WriteableDirectory, PathTooLongIsRefused)
{
    TempDir dir;
    LogCapture log;
    // Long enough that only the probe name no longer fits; the separators
    // keep the folder's own name short, so it can be made.
    std::string path = dir.path() + std::string(5990 - dir.path().size() - 3, '/') + "sub";
    // The folder name fits with 5990 characters, but a separator and the 12 characters of the
    // probe name bring it to 6003, past the limit of 5999.
    ASSERT_EQ(path.size(), 5990u);
    Error err;
    EXPECT_EQ(vorn_create_and_check_writeable_directory(path.c_str(), 0700, &err.b), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_NE(log.text().find("Error in vorn_create_and_check_writeable_directory(), path too long."),
        std::string::npos);
    // The folder is made before the probe path is put together, so it stays behind although the
    // call failed.
    EXPECT_TRUE(is_dir(dir.file("sub")));
    EXPECT_EQ(entries(dir.file("sub")), std::vector<std::string>{}) << "probe made from a cut name";
    // And a directory name that alone fills the buffer.
    std::string huge = dir.path() + "/" + std::string(6000, 'k');
    EXPECT_EQ(vorn_create_and_check_writeable_directory(huge.c_str(), 0700, nullptr), 0);
}

// Permission checks need a user that permissions apply to: as root, the
// child drops to the unprivileged user.
using AsUnprivileged = qm_test::UnprivilegedDirTest;

TEST_F(AsUnprivileged, ReadOnlyDirectoryFailsWithTheProbePath)
{
    std::string ro = read_only("ro");
    std::string mine = owned("mine");
    // The pattern must match the whole text, so an empty one demands an empty error. In the
    // read-only folder itself the probe fails and is named; one level deeper the mkdir fails first
    // and the folder is named.
    const struct {
        std::string dir;
        int result;
        std::string pattern; // of the error text
    } cases[] = {
        {ro, 0, ro + "/xx[0-9a-v]{6}\\.qqq"},
        {ro + "/below/", 0, ro + "/below"},
        {mine, 1, ""},
        {mine + "/sub/dir", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // The buffer lives in the child's memory, so its content travels back through `text` and
        // the result through the exit status.
        qm_test::ChildResult r = qm_test::run_in_child(
            [&](std::string& text) {
                vorn_text_buffer err;
                err.clear();
                int result = vorn_create_and_check_writeable_directory(c.dir.c_str(), 0700, &err);
                text = err.text;
                return result;
            },
            true);
        EXPECT_EQ(r.status, c.result);
        EXPECT_TRUE(std::regex_match(r.text, std::regex(c.pattern))) << r.text;
    }
    EXPECT_EQ(entries(ro), std::vector<std::string>{});
    // Only the folder made by the last case remains; the probe of the case before it is gone.
    EXPECT_EQ(entries(mine), std::vector<std::string>{"sub"});
}

TEST_F(AsUnprivileged, ReadOnlyWorkingDirectory)
{
    std::string ro = read_only("cwd");
    qm_test::ChildResult r = qm_test::run_in_child(
        [&](std::string& text) {
            // Changing directory in the child leaves the parent's working directory alone. The
            // value 99 cannot be mistaken for the check's own 0 or 1.
            if (chdir(ro.c_str()) != 0)
                return 99;
            vorn_text_buffer err;
            err.clear();
            vorn_rand_reset();
            int result = vorn_create_and_check_writeable_directory("", 0700, &err);
            text = err.text;
            return result;
        },
        true);
    EXPECT_EQ(r.status, 0);
    // With an empty path no separator is put in front, so the error is the bare probe name.
    EXPECT_EQ(r.text, first_probe);
}

// Lock files. lockf locks belong to the process, so the other side of every
// test is a real second process: a forked child using the library, or
// Python's fcntl.lockf.

// A forked child that takes the lock, says what it got, and on request
// closes it and says what that gave.
class LockChild {
public:
    // Forks the child, which sends one byte for the result of the open and then waits for a
    // command. Forking copies the parent's descriptors but not its lockf locks, so the child
    // competes for the lock like any other process.
    explicit LockChild(const std::string& path)
    {
        int to[2], from[2];
        EXPECT_EQ(pipe(to), 0);
        EXPECT_EQ(pipe(from), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // The child must give up its copy of the write end, or its own read would never see
            // end of file when the parent goes away.
            close(to[1]);
            close(from[0]);
            int fd = vorn_lock_file_open(path.c_str());
            char got = fd >= 0 ? 'L' : 'N';
            (void)!write(from[1], &got, 1);
            char cmd;
            if (read(to[0], &cmd, 1) == 1 && cmd == 'c') {
                // After closing, the child stays alive until the next byte or end of file. A lock
                // found free at that point was released by the close call and not by the end of
                // the process.
                char closed = vorn_lock_file_close(fd) ? '1' : '0';
                (void)!write(from[1], &closed, 1);
                (void)!read(to[0], &cmd, 1); // wait until released
            }
            // _exit skips static destructors and the stdio buffers copied from the parent, which
            // would otherwise be written twice.
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    ~LockChild()
    {
        // Closing the command pipe gives the child end of file in whichever read it is waiting,
        // and it exits.
        close(to_);
        close(from_);
        int status;
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            // It ends when its pipe closes; a stuck one is ended by force.
            struct pollfd p = {-1, 0, 0};
            // poll without descriptors serves as a 50 ms sleep, so the child gets up to about 5
            // seconds.
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++)
                poll(&p, 0, 50);
            // If the loop has already reaped the child, waitpid returns -1 here, not 0, so no
            // signal goes to a process number that may have been reused.
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    // 'L' locked, 'N' not, '1'/'0' close result; 0 when the child is silent.
    char reply()
    {
        struct pollfd p = {from_, POLLIN, 0};
        char c = 0;
        // A child that has died also makes the pipe ready, but read then returns 0 bytes, so the
        // caller gets 0 without waiting the full 10 seconds.
        if (poll(&p, 1, 10000) == 1 && read(from_, &c, 1) == 1)
            return c;
        return 0;
    }
    // Call it once, and only after reply() has taken the first answer: an unread 'L' would be
    // returned as the close result, and a second command byte makes the child exit without
    // answering.
    char close_lock()
    {
        EXPECT_EQ(write(to_, "c", 1), 1);
        return reply();
    }

private:
    pid_t pid_;
    int to_, from_;
};

// Python's view of the lock, from yet another process: "free" or "busy".
std::string python_probe(const std::string& path)
{
    // Opening with "r+" needs the lock file to exist. The attempt does not wait, and a lock it
    // obtains ends with the Python process, so probing leaves nothing locked. The path stands in
    // single quotes and must not contain one.
    return qm_test::run_output("python3 -c 'import fcntl,sys\n"
                               "f=open(sys.argv[1],\"r+\")\n"
                               "try:\n"
                               "  fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB); print(\"free\")\n"
                               "except OSError: print(\"busy\")' '"
        + path + "'");
}

TEST(LockFile, OtherProcessIsRefusedAtOnceUntilClosed)
{
    TempDir dir;
    std::string path = dir.file("lock.tmp");
    LockChild holder(path);
    // Waiting for the answer makes sure the child holds the lock before this process tries;
    // without it the outcome would depend on timing.
    ASSERT_EQ(holder.reply(), 'L');
    EXPECT_EQ(mode_of(path), 0600);

    EXPECT_EQ(vorn_lock_file_open(path.c_str()), -1) << "a lock held by another process was taken";
    EXPECT_EQ(python_probe(path), "busy\n");

    EXPECT_EQ(holder.close_lock(), '1');
    EXPECT_TRUE(qm_test::file_exists(path)) << "the lock file is kept";
    EXPECT_EQ(python_probe(path), "free\n");
    int fd = vorn_lock_file_open(path.c_str());
    ASSERT_GE(fd, 0);
    {
        // The block ends the second child before the lock is closed below. Its exit also closes
        // the descriptor it inherited, but that does not touch this process's lock.
        LockChild second(path);
        EXPECT_EQ(second.reply(), 'N');
    }
    EXPECT_EQ(vorn_lock_file_close(fd), 1);
}

TEST(LockFile, LockHeldByPythonIsRespected)
{
    TempDir dir;
    std::string path = dir.file("lock.tmp");
    std::string fifo = dir.file("hold");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Python takes the lock, says so, and keeps it until its fifo closes.
    std::string cmd = "python3 -c 'import fcntl,sys\n"
                      "f=open(sys.argv[1],\"a+\")\n"
                      "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                      "print(\"held\",flush=True)\n"
                      "open(sys.argv[2]).read()' '"
        + path + "' '" + fifo + "'";
    FILE* py = popen(cmd.c_str(), "r");
    ASSERT_NE(py, nullptr);
    char line[16] = {0};
    // Blocks until Python has the lock. Python flushes explicitly because its output is a pipe,
    // where the line would otherwise stay in its buffer.
    ASSERT_NE(fgets(line, sizeof line, py), nullptr);
    EXPECT_STREQ(line, "held\n");
    // Opening a fifo for writing waits for a reader, so this returns once Python has reached its
    // own open. Python keeps the lock until the descriptor is closed again.
    int release = open(fifo.c_str(), O_WRONLY);
    EXPECT_EQ(vorn_lock_file_open(path.c_str()), -1);
    close(release);
    // pclose waits for the process to end, so its lock is gone before the next open.
    EXPECT_EQ(pclose(py), 0);
    int fd = vorn_lock_file_open(path.c_str());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(vorn_lock_file_close(fd), 1);
}

TEST(LockFile, SameProcessSharesItsLock)
{
    TempDir dir;
    std::string path = dir.file("lock.tmp");
    int a = vorn_lock_file_open(path.c_str());
    int b = vorn_lock_file_open(path.c_str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0) << "a second open in the same process is allowed";
    EXPECT_EQ(python_probe(path), "busy\n");
    // Closing either descriptor drops the process's lock.
    EXPECT_EQ(vorn_lock_file_close(b), 1);
    EXPECT_EQ(python_probe(path), "free\n");
    // The close still succeeds although the lock went with the other descriptor: the result is
    // about this descriptor, not about a lock still being held.
    EXPECT_EQ(vorn_lock_file_close(a), 1);
}

// Whatever else stands at the lock's name is refused without being followed
// or opened for writing: nothing is made where a link points, a file a link
// names is left alone, and a pipe does not block.
TEST(LockFile, LinksAndOtherKindsAtTheNameAreRefused)
{
    struct Case {
        const char* what;
        std::string make; // shell command run in the folder
    } cases[] = {
        {"a dangling link", "ln -s planted lock.tmp"},
        {"a link to a file", "echo mine >planted && ln -s planted lock.tmp"},
        {"a link to a folder", "mkdir planted && ln -s planted lock.tmp"},
        {"a folder", "mkdir lock.tmp"},
        {"a pipe", "mkfifo lock.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(qm_test::run("cd '" + dir.path() + "' && " + c.make), 0);
        std::string before = qm_test::run_output("cd '" + dir.path() + "' && ls -lR --time-style=+");
        EXPECT_EQ(vorn_lock_file_open(dir.file("lock.tmp").c_str()), -1);
        EXPECT_EQ(qm_test::run_output("cd '" + dir.path() + "' && ls -lR --time-style=+"), before);
        if (std::string(c.what) == "a link to a file") {
            EXPECT_EQ(python_probe(dir.file("planted")), "free\n");
        }
    }
}

TEST(LockFile, DescriptorIsClosedOnExec)
{
    TempDir dir;
    std::string path = dir.file("lock.tmp");
    int fd = vorn_lock_file_open(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(vorn_lock_file_close(fd), 1);

    // A process that takes the lock and then replaces itself with another
    // program must not pass the lock on to that program.
    int ready[2], hold[2];
    // The write end of `ready` closes by itself when exec succeeds, which is how the parent learns
    // of it. `hold` is created without the flag because cat needs it as standard input.
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // Left open, this copy would pass to cat, which would then wait forever for an end of file
        // that it was itself preventing.
        close(hold[1]);
        if (vorn_lock_file_open(path.c_str()) < 0)
            _exit(3);
        dup2(hold[0], 0);
        execlp("cat", "cat", (char*)nullptr); // closes `ready` on success
        _exit(4);
    }
    // Without this the read below would never see end of file, since the parent itself would still
    // hold a write end.
    close(ready[1]);
    close(hold[0]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 0) << "the child did not exec";
    // cat is still waiting on `hold` at this point, so the lock is free because exec closed the
    // descriptor, not because the process ended.
    EXPECT_EQ(python_probe(path), "free\n") << "the lock survived into the exec'd program";
    close(hold[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An early _exit(3) or _exit(4) closes `ready` too and looks like a successful exec above; the
    // exit status tells them apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LockFile, FailuresGiveMinusOneAndZero)
{
    TempDir dir;
    // The missing parent folder is not created on the way, unlike in the writability check.
    EXPECT_EQ(vorn_lock_file_open(dir.file("missing/lock.tmp").c_str()), -1);
    EXPECT_EQ(vorn_lock_file_open(dir.path().c_str()), -1) << "a folder is no lock file";
    EXPECT_EQ(vorn_lock_file_open(nullptr), -1);
    EXPECT_EQ(vorn_lock_file_close(-1), 0);
    EXPECT_EQ(vorn_lock_file_close(-7), 0);
}

// stat-based tests

TEST(FileInfo, KindsOfPath)
{
    TempDir dir;
    ASSERT_TRUE(qm_test::write_file(dir.file("file"), "12345"));
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("dir", dir.file("dirlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    // The first entry is the access time and the second the modification time. They differ, so a
    // mix-up of the two would show in mtime.
    struct timeval times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimes(dir.file("file").c_str(), times), 0);

    const struct {
        const char* name;
        int exists, is_dir, is_reg;
        // A size of -1 means not compared: the size of a folder depends on the file system, and
        // missing names have none. Links report what they point to, so a dangling one counts as
        // missing.
        int64_t size;
    } cases[] = {
        {"file", 1, 0, 1, 5},
        {"dir", 1, 1, 0, -1},
        {"fifo", 1, 0, 0, 0},
        {"link", 1, 0, 1, 5},
        {"dirlink", 1, 1, 0, -1},
        {"dangling", 0, 0, 0, -1},
        {"missing", 0, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir.file(c.name);
        EXPECT_EQ(vorn_filename_exists(p.c_str()), c.exists);
        EXPECT_EQ(vorn_filename_is_directory(p.c_str()), c.is_dir);
        EXPECT_EQ(vorn_filename_is_regular_file(p.c_str()), c.is_reg);
        // The sevens mark each field, so a record written to in spite of a failure is noticed.
        vorn_file_info info = {7, 7, 7, 7};
        EXPECT_EQ(vorn_filename_get_file_info(p.c_str(), &info), c.exists);
        if (!c.exists) {
            EXPECT_EQ(info.is_directory, 7) << "record changed on failure";
            EXPECT_EQ(info.is_regular_file, 7);
            EXPECT_EQ(info.size, 7);
            EXPECT_EQ(info.mtime, 7);
            continue;
        }
        EXPECT_EQ(info.is_directory, c.is_dir);
        EXPECT_EQ(info.is_regular_file, c.is_reg);
        if (c.size >= 0) {
            EXPECT_EQ(info.size, c.size);
        }
        if (c.is_reg) {
            EXPECT_EQ(info.mtime, 1234567890);
        }
    }
    for (auto f : {vorn_filename_exists, vorn_filename_is_directory, vorn_filename_is_regular_file})
        EXPECT_EQ(f(nullptr), 0);
}

TEST(FileInfo, SizeBeyondFourGigabytes)
{
    TempDir dir;
    std::string p = dir.file("sparse");
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because 5 << 30 does not fit in an int. The size is
    // 5368709120; cut to 32 bits it would read 1073741824.
    const int64_t size = (int64_t)5 << 30;
    int grown = ftruncate(fd, size);
    close(fd);
    if (grown != 0)
        GTEST_SKIP() << "no sparse files here";
    vorn_file_info info;
    ASSERT_EQ(vorn_filename_get_file_info(p.c_str(), &info), 1);
    EXPECT_EQ(info.size, size);
}

TEST(FileInfo, NullRecordIsLogged)
{
    LogCapture log;
    // "/" exists, so the missing record is the only reason to fail.
    EXPECT_EQ(vorn_filename_get_file_info("/", nullptr), 0);
    EXPECT_EQ(log.text(), "Error in vorn_filename_get_file_info(), NULL dest.\n");
}

// Private files are read without ever waiting on what stands there: a
// named pipe with no writer, a folder and a missing name are refused at
// once (only the first two for their kind); a regular file, also reached
// through a link, is read. The open runs in a child with an alarm, so a
// blocking open fails the case instead of hanging the suite.
TEST(RegularFile, SpecialFilesAreRefusedWithoutBlocking)
{
    TempDir dir;
    ASSERT_TRUE(qm_test::write_file(dir.file("plain"), "text\n"));
    ASSERT_EQ(symlink(dir.file("plain").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    struct Case {
        const char* name;
        const char* result; // what the child reports: "read <text>", "refused <not_regular>"
    } cases[] = {
        {"plain", "read text\n"},
        {"link", "read text\n"},
        {"pipe", "refused 1"},
        {"folder", "refused 1"},
        {"missing", "refused 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
            alarm(10);
            // Neither 0 nor 1, so "refused 0" for the missing name proves that the function stored
            // a value itself.
            int not_regular = -1;
            FILE* f = vorn_open_regular_file(dir.file(c.name).c_str(), &not_regular);
            if (!f) {
                text = "refused " + std::to_string(not_regular);
                return 0;
            }
            char buffer[64] = {0};
            size_t n = fread(buffer, 1, sizeof buffer - 1, f);
            fclose(f);
            text = "read " + std::string(buffer, n);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text, c.result);
    }
}

// With standard input closed each open below gets descriptor 0, which is a
// descriptor like any other: the probe, the lock file and the regular file
// all work on it, and closing the lock releases it.
TEST(DescriptorZero, EachOpenWorksOnIt)
{
    TempDir dir;
    ASSERT_TRUE(qm_test::write_file(dir.file("plain"), "text\n"));
    std::string probed = dir.file("probed");
    std::string lock = dir.file("lock.tmp");
    struct Case {
        const char* what;
        const char* expected; // what the child reports
        std::function<std::string()> run;
    } cases[] = {
        {"write probe", "1 0",
            [&] {
                int ok = vorn_create_and_check_writeable_directory(probed.c_str(), 0700, nullptr);
                return std::to_string(ok) + " " + std::to_string(entries(probed).size());
            }},
        {"lock file", "0 1 closed",
            [&] {
                int fd = vorn_lock_file_open(lock.c_str());
                int closed = vorn_lock_file_close(fd);
                return std::to_string(fd) + " " + std::to_string(closed) + " "
                    + (fcntl(0, F_GETFD) < 0 ? "closed" : "open");
            }},
        {"regular file", "0 text\n",
            [&] {
                FILE* f = vorn_open_regular_file(dir.file("plain").c_str(), nullptr);
                if (!f)
                    return std::string("refused");
                char buffer[64] = {0};
                size_t n = fread(buffer, 1, sizeof buffer - 1, f);
                std::string got = std::to_string(fileno(f)) + " " + std::string(buffer, n);
                fclose(f);
                return got;
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qm_test::ChildResult r = qm_test::run_in_child([&](std::string& text) {
            close(0);
            text = c.run();
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text, c.expected);
    }
}

// Only a real folder of the effective user that neither group nor others
// may write counts as private.
TEST(PrivateDirectory, KindsAndModes)
{
    TempDir dir;
    struct Case {
        const char* name;
        int mode; // -1: not a folder made here
        int result;
    } cases[] = {
        {"closed", 0700, 1},
        {"readable", 0755, 1},
        {"group-writable", 0770, 0},
        {"others-writable", 0703, 0},
        {"sticky-but-open", 01777, 0},
        {"link", -1, 0},
        {"file", -1, 0},
        {"missing", -1, 0},
    };
    // The link dangles until the first case makes "closed". By the time "link" is checked it
    // points to a folder that passes, so only being a link can make it fail; "closed" must stay
    // ahead of it in the table.
    ASSERT_EQ(symlink(dir.file("closed").c_str(), dir.file("link").c_str()), 0);
    ASSERT_TRUE(qm_test::write_file(dir.file("file"), "x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        if (c.mode >= 0) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            // mkdir applies the umask, so the mode is set separately: under 022, a requested 0770
            // would become 0750, lose its group write bit and pass as private.
            ASSERT_EQ(chmod(path.c_str(), (mode_t)c.mode), 0);
        }
        EXPECT_EQ(vorn_directory_is_private(path.c_str()), c.result);
    }
    EXPECT_EQ(vorn_directory_is_private(NULL), 0);
    if (qm_test::running_as_root()) {
        // This folder passed with 0700 in the loop, so the changed owner alone must turn the
        // result to 0. Only root can give a folder away, hence the condition.
        ASSERT_EQ(chown(dir.file("closed").c_str(), qm_test::UNPRIVILEGED_ID, qm_test::UNPRIVILEGED_ID), 0);
        EXPECT_EQ(vorn_directory_is_private(dir.file("closed").c_str()), 0) << "owned by another user";
    }
}

TEST(FileWrappers, GetcwdChdirUnlink)
{
    TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(vorn_chdir(dir.path().c_str()), 0);
    char buf[4096];
    char real[4096];
    // getcwd reports a path with links resolved, so the TempDir's path has to be resolved too
    // before comparing.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(vorn_getcwd(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, real);
    EXPECT_EQ(vorn_getcwd(buf, 2), nullptr);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(vorn_getcwd(buf, 0), nullptr);
    // getcwd takes an unsigned size, in which -5 would become a huge number; the wrapper has to
    // answer with EINVAL.
    EXPECT_EQ(vorn_getcwd(buf, -5), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(vorn_chdir(saved), 0);

    EXPECT_EQ(vorn_chdir(dir.file("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(qm_test::write_file(dir.file("gone"), "x"));
    EXPECT_EQ(vorn_unlink(dir.file("gone").c_str()), 0);
    EXPECT_FALSE(qm_test::file_exists(dir.file("gone")));
    // Removing the same name again fails and passes on errno from the system call.
    EXPECT_EQ(vorn_unlink(dir.file("gone").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
