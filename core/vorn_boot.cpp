#include "vorn_boot.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vorn_debug_logfile.h"
#include "vorn_log.h"
#include "vorn_text_buffer.h"

// Log `message` + " Filename: " + path as a failure.
static void log_with_filename(const char* message, const char* path)
{
    vorn_log_three(message, " Filename: ", path, VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
}

// Log "<head>  Return code R, error code E." + " Filename: " + path.
static void log_call_failure(const char* head, int result, int error, const char* path)
{
    char message[1024];
    snprintf(message, sizeof message, "%s  Return code %d, error code %d.", head, result, error);
    log_with_filename(message, path);
}

// Log "<text>" + path + "<tail>" with the given type bits.
static void log_about_path(const char* text, const char* path, const char* tail, int type_bits)
{
    vorn_log_three(text, path, tail, type_bits, VORN_LOG_SRC_LIBRARY);
}

void vorn_boot_exec(const char* path, char* const argv[])
{
    int rc = chmod(path, 0700);
    if (rc != 0) {
        log_call_failure("Error in vorn_boot_exec(), chmod failed.", rc, errno, path);
        return;
    }
    log_about_path("vorn_boot_exec() - trying to boot image '", path, "'", VORN_LOG_VERBOSE);
    fflush(NULL);
    rc = execv(path, argv);
    log_call_failure("Error in vorn_boot_exec(), exec failed.", rc, errno, path);
    fflush(NULL);
}

// Copy `text` to `out` while room remains below `end`; returns the new end
// of the copied text. Only plain stores: safe in a forked child.
static char* put_text(char* out, char* end, const char* text)
{
    while (*text && out < end)
        *out++ = *text++;
    return out;
}

// The forked child's whole life: only async-signal-safe calls between the
// fork and the exec or _exit. `message` has room for the failure line, whose
// fixed parts the parent prepared, and `log_fd` is the debug log (or -1
// when the line would not be printed).
static void fork_exec_child(
    const char* path, char* const argv[], int log_fd, const char* tail, char* message, size_t message_size)
{
    setsid();
    int rc = execv(path, argv);
    int error = errno;
    if (log_fd >= 0) {
        char number[16];
        char* end = message + message_size;
        char* out = message;
        out = put_text(out, end, "Error in vorn_fork_exec(), exec failed.  Return code ");
        vorn_signal_safe_format_int(number, rc);
        out = put_text(out, end, number);
        out = put_text(out, end, ", error code ");
        vorn_signal_safe_format_int(number, error);
        out = put_text(out, end, number);
        out = put_text(out, end, ".");
        out = put_text(out, end, tail);
        out = put_text(out, end, "\n");
        const char* p = message;
        while (p < out) {
            ssize_t n = write(log_fd, p, out - p);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
        }
    }
    _exit(1);
}

// Whether a failure message would reach the debug log now.
static int failure_is_logged()
{
    return vorn_log_enabled && (VORN_LOG_FAILURE & ~vorn_log_mask) && vorn_log_level >= 1;
}

int vorn_fork_exec(const char* path, char* const argv[])
{
    int rc = chmod(path, 0700);
    if (rc != 0) {
        log_call_failure("Error in vorn_fork_exec(), chmod failed.", rc, errno, path);
        return 0;
    }
    log_about_path("vorn_fork_exec() - trying to run image '", path, "'", VORN_LOG_VERBOSE);
    fflush(NULL);

    // Everything the child may need to report a failed exec is made here:
    // after the fork it may not allocate, format with stdio or open files.
    int log_fd = -1;
    if (failure_is_logged()) {
        vorn_client_ensure_debug_logfile();
        log_fd = vorn_client_debug_logfile.fd;
    }
    vorn_text_buffer tail;
    tail.clear();
    tail.append(" Filename: ");
    tail.append(path);
    char message[VORN_TEXT_BUFFER_SIZE + 128];

    pid_t pid = fork();
    if (pid < 0) {
        log_call_failure("Error in vorn_fork_exec(), fork failed.", (int)pid, errno, path);
        fflush(NULL);
        return 0;
    }
    if (pid == 0)
        fork_exec_child(path, argv, log_fd, tail.text, message, sizeof message);
    return 1;
}

int vorn_is_boot_file_bad(const char* path)
{
    // Non-blocking, so that a named pipe cannot stall the check.
    int fd = path ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        log_about_path("vorn_is_boot_file_bad() - cannot open image file '", path, "'.", VORN_LOG_VERBOSE);
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        log_about_path(
            "vorn_is_boot_file_bad() - image '", path, "' is not a regular file.", VORN_LOG_FAILURE);
        return 1;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    if (size >= 100)
        return 0;
    log_about_path(
        "vorn_is_boot_file_bad() - image '", path, "' is too small to be valid.", VORN_LOG_FAILURE);
    return 1;
}

// The first executable regular file named `name` in the directories of
// PATH (as execvp searches it: unset means "/bin:/usr/bin", an empty entry
// is the working directory), written to `found`. 1 when there is one.
static int find_on_search_path(const char* name, vorn_text_buffer* found)
{
    const char* dirs = getenv("PATH");
    if (!dirs)
        dirs = "/bin:/usr/bin";
    const char* p = dirs;
    for (;;) {
        const char* colon = strchr(p, ':');
        size_t len = colon ? (size_t)(colon - p) : strlen(p);
        found->clear();
        if (len == 0) {
            found->append(".");
        } else {
            for (size_t i = 0; i < len; i++)
                found->append_char(p[i]);
        }
        found->append("/");
        found->append(name);
        struct stat st;
        if (!found->is_full() && stat(found->text, &st) == 0 && S_ISREG(st.st_mode)
            && access(found->text, X_OK) == 0)
            return 1;
        if (!colon)
            return 0;
        p = colon + 1;
    }
}

static void log_http_fork_errno(int error)
{
    char message[64];
    snprintf(message, sizeof message, "vorn_http_fork() failed with errno %d.", error);
    vorn_log(message, VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
}

int vorn_http_fork(const char* address)
{
    // The address becomes the browser's argument: one that does not start
    // with a web scheme could be taken for an option or a local file.
    if (!address || (strncasecmp(address, "http://", 7) != 0 && strncasecmp(address, "https://", 8) != 0)) {
        log_about_path("vorn_http_fork() - refused address '", address,
            "', it must begin with http:// or https://.", VORN_LOG_FAILURE);
        return 0;
    }
    vorn_text_buffer browser;
    if (!find_on_search_path("firefox", &browser)) {
        // As when the browser cannot be started: the caller is not told.
        vorn_log("vorn_http_fork() - no firefox on the search path.", VORN_LOG_FAILURE, VORN_LOG_SRC_LIBRARY);
        return 1;
    }
    char* const args[] = {const_cast<char*>("firefox"), const_cast<char*>(address), nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        log_http_fork_errno(errno);
        return 0;
    }
    if (pid == 0) {
        execv(browser.text, args);
        _exit(127);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        if (errno == ECHILD)
            return 1;
        log_http_fork_errno(errno);
        return 0;
    }
    return WIFSIGNALED(status) ? 0 : 1;
}
