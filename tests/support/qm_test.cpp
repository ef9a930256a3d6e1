#include "qm_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vorn_debug_logfile.h"
#include "vorn_log.h"

namespace qm_test {

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qmtest.XXXXXX";
    char buf[4096];
    snprintf(buf, sizeof buf, "%s", pattern.c_str());
    // mkdtemp() writes the final name over the X's, hence the writable copy. On failure path_
    // stays empty, which tells the destructor to remove nothing.
    if (mkdtemp(buf))
        path_ = buf;
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        // Tests may leave read-only folders behind; make them removable.
        run("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'");
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // Closing flushes the last buffered bytes, so an error such as a full disk is seen by good()
    // only after it.
    out.close();
    return out.good();
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

std::string make_body(size_t size, unsigned seed)
{
    std::string s(size, 0);
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the lowest byte of such a generator repeats every 256
        // steps.
        s[i] = (char)(x >> 16);
    }
    return s;
}

int run(const std::string& command)
{
    int status = system(command.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string run_output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The exit status is dropped here: a failed command looks like one that printed little or
    // nothing.
    pclose(p);
    return out;
}

bool under_ci()
{
    const char* ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

bool have_tool(const std::string& name)
{
    return run("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

void end_program_for_want_of(const std::string& what)
{
    if (under_ci())
        printf("missing under CI=true: %s\n", what.c_str());
    else
        printf("Skipped\n%s\n[  SKIPPED ] every test of this program\n", what.c_str());
    fflush(stdout);
    _exit(under_ci() ? 1 : QM_TEST_SKIP_STATUS);
}

// dir_ is declared before path_, so the folder exists when the file name is built.
LogCapture::LogCapture(int level)
    : path_(dir_.file("log.txt"))
    , saved_level_(vorn_log_level)
    , saved_mask_(vorn_log_mask)
    , saved_enabled_(vorn_log_enabled)
{
    if (vorn_client_debug_logfile_is_open())
        vorn_client_debug_logfile_close();
    vorn_client_set_debug_logfile_name(path_.c_str());
    // Open now, at level 1, so the open's own trace is not in the capture.
    vorn_log_level = 1;
    vorn_client_try_open_debug_logfile();
    vorn_log_level = level;
    vorn_log_mask = 0;
    vorn_log_enabled = 1;
}

LogCapture::~LogCapture()
{
    if (vorn_client_debug_logfile_is_open())
        vorn_client_debug_logfile_close();
    vorn_client_set_debug_logfile_name(nullptr);
    vorn_log_level = saved_level_;
    vorn_log_mask = saved_mask_;
    vorn_log_enabled = saved_enabled_;
}

std::string LogCapture::text() const
{
    return read_file(path_);
}

void LogCapture::clear()
{
    if (truncate(path_.c_str(), 0) != 0) {
        // The file may not exist yet: nothing logged.
    }
}

std::string source_dir()
{
    return QM_TEST_SOURCE_DIR;
}

std::string binary_dir()
{
    return QM_TEST_BINARY_DIR;
}

std::string project_dir()
{
    return QM_SOURCE_DIR;
}

} // namespace qm_test
