// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and a capture of the debug log.
#ifndef QM_TEST_H
#define QM_TEST_H

#include <stddef.h>

#include <string>

#include <gtest/gtest.h>

// QM_TEST_SKIP_STATUS, set by the build, is the exit status by which a test
// program tells ctest that its tests were skipped (their SKIP_RETURN_CODE):
// the only way a test counts as skipped.

namespace qm_test {

// True under CI (CI=true in the environment). There a tool, server or
// facility of the machine that a test needs must be present: its absence
// fails the test instead of skipping it.
bool under_ci();
// True when `name` is a command on PATH.
bool have_tool(const std::string& name);
// End the test program at once for want of `what`, before any test ran (in
// a global set-up): as a skip that ctest counts (status QM_TEST_SKIP_STATUS,
// after a "Skipped" line and the reason), or under CI as a failure (status 1).
[[noreturn]] void end_program_for_want_of(const std::string& what);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replace a file's contents; true on success.
bool write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
// True when `path` itself (not what a link names) is a folder.
bool is_dir(const std::string& path);
// Permission bits of `path` itself (07777 mask); -1 when it does not exist.
int mode_of(const std::string& path);
// `size` bytes without repeats and with every byte value, the same for the
// same `seed`: a body longer than one read that any cut or reorder spoils.
std::string make_body(size_t size, unsigned seed);
// Run a shell command; its exit status (or -1).
int run(const std::string& command);
// Run a shell command and return what it printed on standard output.
std::string run_output(const std::string& command);

// Points the debug log at a file of its own for the object's life, so a test
// can read exactly what the library logged. Restores a closed, unnamed log.
class LogCapture {
public:
    explicit LogCapture(int level = 1);
    ~LogCapture();
    // Everything logged since the capture began (or since clear()).
    std::string text() const;
    void clear();

private:
    TempDir dir_;
    std::string path_;
    int saved_level_;
    int saved_mask_;
    int saved_enabled_;
};

// Source and build folders, for fixtures and helper programs.
std::string source_dir();  // the tests/ folder of the source tree
std::string binary_dir();  // the tests/ folder of the build tree
std::string project_dir(); // the top of the source tree

} // namespace qm_test

// Skip the current test for want of something the machine lacks, naming it;
// under CI the same want fails the test. Only for what the package list
// installs or the machine should offer, not for skips by design (a
// sanitizer build, a TLS capability the platform leaves out).
#define QM_SKIP_MISSING(what)                                                                                \
    do {                                                                                                     \
        if (qm_test::under_ci())                                                                             \
            GTEST_FAIL() << "missing under CI=true: " << what;                                               \
        else                                                                                                 \
            GTEST_SKIP() << what;                                                                            \
    } while (0)

#endif
