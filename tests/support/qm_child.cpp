#include "qm_child.h"

#include <grp.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm_test {

bool running_as_root()
{
    return geteuid() == 0;
}

ChildResult run_in_child(const std::function<int(std::string& text)>& fn, bool unprivileged)
{
    ChildResult result{-1, ""};
    int fds[2];
    if (pipe(fds) != 0)
        return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        if (unprivileged && geteuid() == 0) {
            gid_t gid = UNPRIVILEGED_ID;
            // Groups and gid go first, because after setuid the process has no right to change
            // them.
            if (setgroups(1, &gid) != 0 || setgid(UNPRIVILEGED_ID) != 0 || setuid(UNPRIVILEGED_ID) != 0)
                _exit(126);
        }
        std::string text;
        int status = fn(text);
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        close(fds[1]);
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(status & 0xff);
    }
    // While the parent holds a write end, read would never report the end.
    close(fds[1]);
    char buf[4096];
    for (;;) {
        // Bounded: a child that hangs for a minute is given up.
        struct pollfd p = {fds[0], POLLIN, 0};
        // The minute starts afresh with every chunk, so it limits silence and not the total run
        // time.
        if (poll(&p, 1, 60000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        result.text.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

void UnprivilegedDirTest::SetUp()
{
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ChildResult reach
        = run_in_child([&](std::string&) { return access(dir.path().c_str(), X_OK) == 0 ? 0 : 77; }, true);
    if (reach.status != 0)
        QM_SKIP_MISSING("an unprivileged child cannot reach " << dir.path());
}

std::string UnprivilegedDirTest::read_only(const std::string& name)
{
    std::string p = dir.file(name);
    EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
    // Root's own 0755 folder already denies writing to the dropped child; otherwise the child is
    // the owner and the write bits must go.
    if (!running_as_root()) {
        EXPECT_EQ(chmod(p.c_str(), 0555), 0);
    }
    return p;
}

std::string UnprivilegedDirTest::owned(const std::string& name)
{
    std::string p = dir.file(name);
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
    if (running_as_root()) {
        EXPECT_EQ(chown(p.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
    }
    return p;
}

} // namespace qm_test
