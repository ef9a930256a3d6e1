#include "vorn_debug_logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn_log.h"
#include "vorn_text_buffer.h"

enum { SIGNAL_SAFE_DEPTH_LIMIT = 25, DEBUG_PRINTF_BUFFER = 10240 };

vorn_signal_safe_logfile vorn_client_debug_logfile;

static std::atomic<int> open_failed(0);
// 1 while one thread runs the lazy open; others wait for it.
static std::atomic<int> opening(0);
// Whether the lazy open under way is this thread's own (its messages, or a
// signal handler that interrupts it, must not wait for it).
static thread_local int opening_here = 0;
static char* autoopen_name = nullptr;
static char* logfile_path = nullptr;

// --- vorn_signal_safe_logfile -------------------------------------------

void vorn_signal_safe_logfile::close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int vorn_signal_safe_logfile::open_append(const char* path, int no_follow)
{
    close();
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (no_follow)
        flags |= O_NOFOLLOW;
    fd = ::open(path, flags, 0644);
    return fd >= 0 ? 1 : 0;
}

int vorn_signal_safe_logfile::open_stdout()
{
    close();
    fd = fcntl(1, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? 1 : 0;
}

// Each thread's nesting counts, one slot per logfile it is writing to at
// once. A thread nested in more logfiles than there are slots shares the
// last slot among the rest, which can only make the limiter trigger early.
namespace {
struct nesting_slot {
    const vorn_signal_safe_logfile* file;
    int depth;
};
enum { NESTING_SLOTS = 4 };
thread_local nesting_slot nesting[NESTING_SLOTS];
} // namespace

int& vorn_signal_safe_logfile::depth()
{
    nesting_slot* idle = nullptr;
    for (nesting_slot& slot : nesting) {
        if (slot.file == this)
            return slot.depth;
        if (!idle && slot.depth == 0)
            idle = &slot;
    }
    if (!idle)
        idle = &nesting[NESTING_SLOTS - 1];
    idle->file = this;
    return idle->depth;
}

int vorn_signal_safe_logfile::write(const char* text)
{
    const int out = fd.load();
    int& depth = this->depth();
    depth++;
    if (depth == SIGNAL_SAFE_DEPTH_LIMIT)
        vorn_log("Error in vorn_signal_safe_logfile::write(), recursion limiter triggered.", VORN_LOG_FAILURE,
            VORN_LOG_SRC_SIGNAL_SAFE_LOGFILE);
    if (depth > SIGNAL_SAFE_DEPTH_LIMIT) {
        depth--;
        return 0;
    }
    if (!text)
        text = "(null)";
    size_t left = strlen(text);
    int ok = 1;
    while (left > 0) {
        ssize_t n = ::write(out, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = 0;
            break;
        }
        text += n;
        left -= (size_t)n;
    }
    if (!ok) {
        // Latch first: the report may come back into this object.
        if (write_failed.exchange(1) == 0) {
            vorn_log("Error in vorn_signal_safe_logfile::write(), write failed.", VORN_LOG_FAILURE,
                VORN_LOG_SRC_SIGNAL_SAFE_LOGFILE);
        }
        depth--;
        return 0;
    }
    if (write_failed.load(std::memory_order_relaxed))
        write_failed.store(0);
    depth--;
    return 1;
}

int vorn_signal_safe_logfile::write_int(int value)
{
    char buffer[64];
    vorn_signal_safe_format_int(buffer, value);
    return write(buffer);
}

int vorn_signal_safe_logfile::write_hex(uint64_t value)
{
    char buffer[64];
    vorn_signal_safe_format_hex(buffer, value);
    return write(buffer);
}

static char* format_digits(char* out, uint32_t magnitude)
{
    if (magnitude >= 10)
        out = format_digits(out, magnitude / 10);
    *out++ = (char)('0' + magnitude % 10);
    return out;
}

void vorn_signal_safe_format_int(char* buffer, int value)
{
    char* out = buffer;
    uint32_t magnitude = (uint32_t)value;
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    out = format_digits(out, magnitude);
    *out = 0;
}

char* vorn_signal_safe_format_hex(char* buffer, uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    char* out = buffer;
    *out++ = '0';
    *out++ = 'x';
    int started = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        int nibble = (int)((value >> shift) & 0xf);
        if (nibble || started || shift == 0) {
            *out++ = digits[nibble];
            started = 1;
        }
    }
    *out = 0;
    return buffer;
}

// --- the debug logfile ----------------------------------------------------

static void forget_names()
{
    safe_free(&logfile_path);
    safe_free(&autoopen_name);
}

void vorn_client_set_debug_logfile_name(const char* path)
{
    if (vorn_client_debug_logfile.fd >= 0) {
        vorn_log("Error in vorn_client_set_debug_logfile_name(), logfile already open.", VORN_LOG_MISUSE,
            VORN_LOG_SRC_DEBUG_LOGFILE);
        return;
    }
    forget_names();
    open_failed = 0;
    if (path)
        logfile_path = safe_strdup(path);
}

void vorn_client_set_autoopen_debug_logfile_name(const char* name)
{
    if (vorn_client_debug_logfile.fd >= 0) {
        vorn_log("Error in vorn_client_set_autoopen_debug_logfile_name(), logfile already open.",
            VORN_LOG_MISUSE, VORN_LOG_SRC_DEBUG_LOGFILE);
        return;
    }
    forget_names();
    open_failed = 0;
    if (name)
        autoopen_name = safe_strdup(name);
}

// The log's descriptor for `path`, or -1. It never blocks (a named pipe
// without a reader would hold the first message for good) and takes nothing
// but a regular file. In a folder others share (`shared`, "/tmp/") a link
// is not followed and a file someone else put there first is refused.
static int open_log_file(const char* path, int shared)
{
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    if (shared)
        flags |= O_NOFOLLOW;
    int fd = ::open(path, flags, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (shared && st.st_uid != geteuid())) {
        ::close(fd);
        return -1;
    }
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Open logfile_path; `shared` for a path under the shared /tmp/.
static void try_open(int shared)
{
    vorn_text_buffer msg;
    msg.clear();
    if (vorn_client_debug_logfile.fd >= 0) {
        vorn_log("Error in vorn_client_try_open_debug_logfile(), logfile already open.", VORN_LOG_MISUSE,
            VORN_LOG_SRC_DEBUG_LOGFILE);
        return;
    }
    if (logfile_path) {
        vorn_client_debug_logfile.close();
        int fd = open_log_file(logfile_path, shared);
        vorn_client_debug_logfile.fd = fd;
        if (fd >= 0) {
            open_failed = 0;
            msg.append("vorn_client_try_open_debug_logfile() opened logfile '");
        } else {
            open_failed = 1;
            msg.append("vorn_client_try_open_debug_logfile() failed to open logfile '");
        }
        msg.append(logfile_path);
        msg.append("'");
        vorn_log(msg.text, VORN_LOG_VERBOSE, VORN_LOG_SRC_DEBUG_LOGFILE);
        return;
    }
    if (vorn_client_debug_logfile.open_stdout()) {
        open_failed = 0;
        msg.append("vorn_client_try_open_debug_logfile() - using STDOUT.");
    } else {
        open_failed = 1;
        msg.append("vorn_client_try_open_debug_logfile() - unable to use STDOUT for log data.");
    }
    vorn_log(msg.text, VORN_LOG_VERBOSE, VORN_LOG_SRC_DEBUG_LOGFILE);
}

void vorn_client_try_open_debug_logfile()
{
    try_open(0);
}

void vorn_client_autoopen_debug_logfile(const char* name)
{
    safe_free(&logfile_path);
    if (name) {
        vorn_text_buffer path;
        path.clear();
        path.append("/tmp/");
        path.append(name);
        if (!path.overflowed()) {
            logfile_path = safe_strdup(path.text);
        } else if (vorn_client_debug_logfile.fd < 0) {
            // A cut name would open some other file: refuse it.
            open_failed = 1;
            return;
        }
        // With the log open, the reopen below is refused and reported.
    }
    try_open(1);
}

void vorn_client_ensure_debug_logfile()
{
    if (vorn_client_debug_logfile.fd >= 0 || open_failed)
        return;
    int idle = 0;
    if (!opening.compare_exchange_strong(idle, 1)) {
        // Another thread opens the log: its result is this one's too. An
        // open of this very thread (its own messages, a signal handler) is
        // left alone.
        if (!opening_here)
            while (opening.load())
                sched_yield();
        return;
    }
    opening_here = 1;
    if (vorn_client_debug_logfile.fd < 0 && !open_failed) {
        if (logfile_path)
            vorn_client_try_open_debug_logfile();
        else
            vorn_client_autoopen_debug_logfile(autoopen_name);
    }
    opening_here = 0;
    opening.store(0);
}

void vorn_client_debug_printf(const char* format, ...)
{
    if (vorn_client_debug_logfile.fd < 0) {
        if (open_failed)
            return;
        vorn_client_ensure_debug_logfile();
        if (open_failed || vorn_client_debug_logfile.fd < 0)
            return;
    }
    char buffer[DEBUG_PRINTF_BUFFER];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    vorn_client_debug_logfile.write(buffer);
}

void vorn_client_debug_logfile_close()
{
    if (vorn_client_debug_logfile.fd < 0) {
        vorn_log("Error in vorn_client_debug_logfile_close(), no logfile open.", VORN_LOG_MISUSE,
            VORN_LOG_SRC_DEBUG_LOGFILE);
        return;
    }
    vorn_client_debug_logfile.close();
    forget_names();
    open_failed = 0;
}

int vorn_client_debug_logfile_is_open()
{
    return vorn_client_debug_logfile.fd >= 0 ? 1 : 0;
}

const char* vorn_client_get_autoopen_debug_logfile_name()
{
    return autoopen_name;
}

const char* vorn_client_get_debug_logfile_name()
{
    vorn_client_ensure_debug_logfile();
    return logfile_path;
}

vorn_signal_safe_logfile* vorn_client_get_debug_logfile()
{
    vorn_client_ensure_debug_logfile();
    return &vorn_client_debug_logfile;
}

int vorn_client_debug_logfile_failed()
{
    vorn_client_ensure_debug_logfile();
    return open_failed.load();
}
