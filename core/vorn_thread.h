// Threads, a millisecond sleep, a counting thread blocker and a process-wide
// lock held through a lock file.
#ifndef VORN_THREAD_H
#define VORN_THREAD_H

#include <pthread.h>

// Sleep about `ms` milliseconds with one nanosleep call (not resumed when a
// signal interrupts it). Returns nanosleep's result: 0 after a full sleep,
// -1 when interrupted or when `ms` is negative.
int vorn_sleep_ms(int ms);

// What a new thread runs: fn(arg). Allocated by vorn_thread_create(); it
// belongs to the new thread once that thread has started, which frees it.
struct vorn_thread_start {
    int (*fn)(void*);
    void* arg;
};

// Start a detached thread that runs fn(arg); nothing joins it, and fn's
// result is dropped. `name` is for the caller's benefit only. 1 when the
// thread was started; 0 (logged, nothing left allocated) when not.
int vorn_thread_create(const char* name, int (*fn)(void*), void* arg);

// Entry of every thread started by vorn_thread_create(): runs the record's
// function, frees the record, returns NULL.
void* vorn_thread_trampoline(void* record);

// A counting blocker: block() waits until a release is available and takes
// it; unblock() adds one release and wakes at most one waiter. Releases
// given before anyone waits are kept. Destroy it only when no thread waits
// and every release has been taken (otherwise it logs and leaves the mutex
// and condition alone).
class vorn_thread_blocker {
public:
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int unblock_count; // releases not yet taken; never negative

    vorn_thread_blocker();
    ~vorn_thread_blocker();
    vorn_thread_blocker(const vorn_thread_blocker&) = delete;
    vorn_thread_blocker& operator=(const vorn_thread_blocker&) = delete;

    void unblock();
    void block();
};

// The process-wide lock: plain globals, so acquire and release belong to one
// thread. The lock file excludes other processes, not other threads.
extern int vorn_global_lock_held; // 1 while this process holds the lock
extern int vorn_global_lock_fd;   // descriptor of the held lock file, else -1

// Take an exclusive, non-waiting lock on the file at `path` (created when
// missing). 1 when this process now holds it; 0 when the file cannot be
// opened or another process holds it. While the lock is held, a further
// call for the same file returns 1 and opens nothing; a call for another
// file is refused with 0 and a message. In a forked child the parent's
// lock does not count as held (the kernel does not pass it on).
int vorn_global_lock_acquire(const char* path);

// Release and close the held lock; does nothing when none is held.
void vorn_global_lock_release();

#endif
