#include "vorn_debug_logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vorn_log.h"
#include "vorn_text_buffer.h"

enum { SIGNAL_SAFE_DEPTH_LIMIT = 25, DEBUG_PRINTF_BUFFER = 10240 };

vorn_signal_safe_logfile vorn_client_debug_logfile;

static int open_failed = 0;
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

int vorn_signal_safe_logfile::write(const char* text)
{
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
        ssize_t n = ::write(fd, text, left);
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
        if (!write_failed) {
            // Latch first: the report may come back into this object.
            write_failed = 1;
            vorn_log("Error in vorn_signal_safe_logfile::write(), write failed.", VORN_LOG_FAILURE,
                VORN_LOG_SRC_SIGNAL_SAFE_LOGFILE);
        }
        depth--;
        return 0;
    }
    write_failed = 0;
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

// Open logfile_path; `no_follow` for a path under the shared /tmp/.
static void try_open(int no_follow)
{
    vorn_text_buffer msg;
    msg.clear();
    if (vorn_client_debug_logfile.fd >= 0) {
        vorn_log("Error in vorn_client_try_open_debug_logfile(), logfile already open.", VORN_LOG_MISUSE,
            VORN_LOG_SRC_DEBUG_LOGFILE);
        return;
    }
    if (logfile_path) {
        if (vorn_client_debug_logfile.open_append(logfile_path, no_follow)) {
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
    if (logfile_path)
        vorn_client_try_open_debug_logfile();
    else
        vorn_client_autoopen_debug_logfile(autoopen_name);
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
    return open_failed;
}
