// The process-wide debug logfile and the descriptor-level signal-safe logfile
// beneath it.
//
// The debug log opens itself at its first message: the path set with
// vorn_client_set_debug_logfile_name(); else "/tmp/" + the auto-open base
// name; else a duplicate of standard output. A failed open latches: later
// messages are dropped until a name is set again. Every descriptor opened
// here is close-on-exec, so a booted program inherits none. Only a regular
// file becomes the log (a named pipe or a device at the path is refused
// without blocking); under "/tmp/" it must also belong to the effective user.
//
// Any thread may write to the log: the open happens once, the latches are
// atomic and the recursion guard counts per thread, all without a lock, so
// a signal handler may write too. Names are set and the log is closed by
// start-up and shut-down code, while no other thread logs.
#ifndef VORN_DEBUG_LOGFILE_H
#define VORN_DEBUG_LOGFILE_H

#include <stdint.h>

#include <atomic>

// A log file written only with write(2) and formatted without stdio, so it
// may be used from a signal handler. Constant-initialised: fd starts at -1.
// Threads may write at once; open and close belong to one thread at a time.
class vorn_signal_safe_logfile {
public:
    std::atomic<int> fd;           // open descriptor, -1 when closed
    std::atomic<int> write_failed; // 1 after a failed write was reported, until one succeeds
    // write() calls in progress on this logfile on the calling thread: each
    // thread keeps its own count per logfile, so another thread's writes
    // never count as this thread's recursion, and a nested write to the
    // debug log (the limiter's own report) is not counted against another
    // logfile. No heap, no lock: safe in a signal handler.
    int& depth();

    constexpr vorn_signal_safe_logfile()
        : fd(-1)
        , write_failed(0)
    {
    }
    ~vorn_signal_safe_logfile() { close(); }
    vorn_signal_safe_logfile(const vorn_signal_safe_logfile&) = delete;
    vorn_signal_safe_logfile& operator=(const vorn_signal_safe_logfile&) = delete;

    // Close the descriptor when one is open.
    void close();
    // Close, then open `path` for create and append (0644), close-on-exec;
    // with `no_follow` a symbolic link at `path` is refused. 1 on success.
    int open_append(const char* path, int no_follow = 0);
    // Close, then hold a close-on-exec duplicate of standard output. 1 on success.
    int open_stdout();
    // Write `text` (NULL as "(null)") completely, retrying short and
    // interrupted writes. 1 when written. Nesting deeper than 25 on one
    // thread is refused; a failure is reported once until a write succeeds
    // again.
    int write(const char* text);
    int write_int(int value);
    int write_hex(uint64_t value);
};

// Decimal text of `value` into `buffer` (12 bytes suffice).
void vorn_signal_safe_format_int(char* buffer, int value);
// "0x" and lower-case hex of `value` into `buffer` (19 bytes suffice);
// returns `buffer`.
char* vorn_signal_safe_format_hex(char* buffer, uint64_t value);

// The debug log itself.
extern vorn_signal_safe_logfile vorn_client_debug_logfile;

// Set the explicit log path (copied). Refused while the log is open.
void vorn_client_set_debug_logfile_name(const char* path);
// Set the base name of a log under "/tmp/" (copied). Refused while open.
void vorn_client_set_autoopen_debug_logfile_name(const char* name);
// Open the log now, at the path set, else on standard output.
void vorn_client_try_open_debug_logfile();
// Open "/tmp/" + `name` now (a NULL name opens standard output).
void vorn_client_autoopen_debug_logfile(const char* name);
// Open the log unless it is open or an open has failed.
void vorn_client_ensure_debug_logfile();
// printf-style write of one message (cut at 10239 characters), unbuffered.
void vorn_client_debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Close the log and forget its names.
void vorn_client_debug_logfile_close();

int vorn_client_debug_logfile_is_open();
const char* vorn_client_get_autoopen_debug_logfile_name();
const char* vorn_client_get_debug_logfile_name();
vorn_signal_safe_logfile* vorn_client_get_debug_logfile();
int vorn_client_debug_logfile_failed();

#endif
