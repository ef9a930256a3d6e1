#include "vorn_thread.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorn_log.h"
#include "vorn_text_buffer.h"

int vorn_sleep_ms(int ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    return nanosleep(&t, nullptr);
}

void* vorn_thread_trampoline(void* record)
{
    vorn_thread_start* start = static_cast<vorn_thread_start*>(record);
    int (*fn)(void*) = start->fn;
    void* arg = start->arg;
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
    pthread_cond_signal(&cond);
    unblock_count++;
    pthread_mutex_unlock(&mutex);
}

void vorn_thread_blocker::block()
{
    pthread_mutex_lock(&mutex);
    while (unblock_count <= 0)
        pthread_cond_wait(&cond, &mutex);
    unblock_count--;
    pthread_mutex_unlock(&mutex);
}
