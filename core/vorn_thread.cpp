/*
 * Detached threads are started through a small heap record that carries the function and its
 * argument, and a counter under a mutex lets threads wait for one another. The lock part keeps a
 * descriptor, a flag and the owner's process id in plain globals; acquire sets the three together
 * once the file is locked, and later calls judge by them whether the lock is still this process's
 * own.
 */
#include "vorn_thread.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vorn_file.h"
#include "vorn_log.h"

int vorn_global_lock_held = 0;
int vorn_global_lock_fd = -1;
// Release leaves this value as it is, because it is read only while vorn_global_lock_held is set.
static pid_t global_lock_owner = 0; // the process that took the lock

int vorn_sleep_ms(int ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000000 ns. The remainder keeps the sign of ms, so -5 gives
    // negative nanoseconds, which nanosleep rejects.
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    return nanosleep(&t, nullptr);
}

void* vorn_thread_trampoline(void* record)
{
    vorn_thread_start* start = static_cast<vorn_thread_start*>(record);
    int (*fn)(void*) = start->fn;
    void* arg = start->arg;
    // The record is freed before the call, with both fields copied out, so it is not held for as
    // long as fn runs.
    free(start);
    (void)fn(arg);
    return nullptr;
}

int vorn_thread_create(const char* name, int (*fn)(void*), void* arg)
{
    (void)name;
    vorn_thread_start* start = static_cast<vorn_thread_start*>(malloc(sizeof(vorn_thread_start)));
    int created = 0;
    if (start) {
        start->fn = fn;
        start->arg = arg;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_t id;
            if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0
                && pthread_create(&id, &attr, vorn_thread_trampoline, start) == 0)
                created = 1;
            pthread_attr_destroy(&attr);
        }
    }
    if (!created) {
        // The new thread owns the record only if pthread_create succeeded; on every other path it
        // is still ours, or NULL after a failed malloc, which free accepts.
        free(start);
        vorn_log(
            "Error in vorn_thread_create(), thread create failed?", VORN_LOG_CRITICAL, VORN_LOG_SRC_THREAD);
        return 0;
    }
    return 1;
}

vorn_thread_blocker::vorn_thread_blocker()
    : unblock_count(0)
{
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&cond, nullptr);
}

vorn_thread_blocker::~vorn_thread_blocker()
{
    if (unblock_count != 0) {
        vorn_log("Error in ~vorn_thread_blocker(), unblock counter was nonzero on destruct?",
            VORN_LOG_FAILURE, VORN_LOG_SRC_THREAD);
        return;
    }
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

void vorn_thread_blocker::unblock()
{
    pthread_mutex_lock(&mutex);
    // Signalling before the count goes up loses nothing: the woken thread needs the mutex, which
    // is held until the count is raised.
    pthread_cond_signal(&cond);
    unblock_count++;
    pthread_mutex_unlock(&mutex);
}

void vorn_thread_blocker::block()
{
    pthread_mutex_lock(&mutex);
    // The count is tested again after each wake-up, since a wait may end without a signal or
    // another thread may have taken the release first.
    while (unblock_count <= 0)
        pthread_cond_wait(&cond, &mutex);
    unblock_count--;
    pthread_mutex_unlock(&mutex);
}

// Whether `path` names the file behind the held lock's descriptor.
static int is_held_lock_file(const char* path)
{
    struct stat held;
    struct stat named;
    if (fstat(vorn_global_lock_fd, &held) != 0 || stat(path, &named) != 0)
        return 0;
    // Device and inode are compared instead of names, so another spelling of the path or a link to
    // the file still matches. If either file cannot be examined, the answer is no.
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int vorn_global_lock_acquire(const char* path)
{
    if (!path)
        return 0;
    if (vorn_global_lock_held && global_lock_owner != getpid()) {
        // A child of the holder: lockf locks are not inherited, so the
        // copied flag and descriptor are not a lock here. Closing the copy
        // leaves the parent's lock alone.
        close(vorn_global_lock_fd);
        vorn_global_lock_fd = -1;
        vorn_global_lock_held = 0;
    }
    if (vorn_global_lock_held) {
        // Opening the file again would be granted by the kernel, and closing
        // that second descriptor would silently drop the lock: keep the one.
        if (is_held_lock_file(path))
            return 1;
        vorn_log_three(
            "Error in vorn_global_lock_acquire(), a lock is already held on another file, refused '", path,
            "'.", VORN_LOG_MISUSE, VORN_LOG_SRC_THREAD);
        return 0;
    }
    // The globals change only after this succeeds, so a failed attempt leaves the state at "not
    // held".
    int fd = vorn_lock_file_open(path);
    if (fd < 0)
        return 0;
    vorn_global_lock_fd = fd;
    vorn_global_lock_held = 1;
    global_lock_owner = getpid();
    return 1;
}

void vorn_global_lock_release()
{
    if (!vorn_global_lock_held)
        return;
    vorn_lock_file_close(vorn_global_lock_fd);
    vorn_global_lock_fd = -1;
    vorn_global_lock_held = 0;
}
