// Running a piece of a test in a forked child process, optionally as an
// unprivileged user: for checks that need a second process (POSIX locks
// belong to the process) or that root would pass regardless of permissions.
#ifndef QM_CHILD_H
#define QM_CHILD_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qm_test.h"

namespace qm_test {

// The uid and gid of the unprivileged user the child drops to ("nobody").
enum { UNPRIVILEGED_ID = 65534 };

struct ChildResult {
    int status;       // the function's result (0..255), or -1 when the child died otherwise
    std::string text; // what the function put into its text argument
};

// Run `fn` in a forked child; its return value becomes the exit status and
// its text is handed back through a pipe. With `unprivileged` and root, the
// child first drops to UNPRIVILEGED_ID (groups, gid, uid) and returns 126
// when it cannot. The child never returns into the test framework.
ChildResult run_in_child(const std::function<int(std::string& text)>& fn, bool unprivileged = false);

bool running_as_root();

// A fixture for permission checks: a fresh folder an unprivileged child can
// reach (the test is skipped when it cannot), with folders made in it that
// the child may not write to, or owns.
class UnprivilegedDirTest : public testing::Test {
protected:
    TempDir dir;
    void SetUp() override;
    // A folder the unprivileged child may not write to.
    std::string read_only(const std::string& name);
    // A folder the unprivileged child owns.
    std::string owned(const std::string& name);
};

} // namespace qm_test

#endif
