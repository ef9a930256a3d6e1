/*
 * Checks the millisecond sleep, detached thread start, the counting blocker and the lock file that
 * keeps processes apart. Sleep requests are seen through a nanosleep() defined here, which takes
 * the place of the library's in this executable. Threads report through atomics and then release a
 * blocker, so a test reads their results only after its own block() returns. The lock tests fork,
 * since exclusion can only be seen from another process; the lock's state is global and is
 * released after each of those tests.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <thread>
#include <string>

#include "qm_test.h"
#include "vorn_log.h"
#include "vorn_thread.h"

// The sleep's request is checked at the system call: this executable's
// nanosleep records what it was asked and then really sleeps.
static std::atomic<long> last_sleep_sec{-99};
// Starts, like the seconds, at a value no table row expects, so a sleep that never reaches
// nanosleep() can't pass.
static std::atomic<long> last_sleep_nsec{-99};
static std::atomic<int> sleep_calls{0};
// 1 only while the real sleep runs; the signalling thread below reads it to know when to send.
static std::atomic<int> sleeping{0};

// Stands in for the library function and keeps its contract. clock_nanosleep() returns the error
// number itself, whereas callers of nanosleep() expect -1 with the number in errno, so the result
// is converted.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining)
{
    last_sleep_sec = request->tv_sec;
    last_sleep_nsec = request->tv_nsec;
    sleep_calls++;
    sleeping = 1;
    int rc = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
    sleeping = 0;
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

namespace {

using qm_test::LogCapture;

// The whole seconds and the rest are split with the sign kept on both: 1500 gives 1 s and 500 *
// 1000000 ns, and -1500 gives -1 s and -500000000 ns.
TEST(SleepMs, SplitsIntoSecondsAndNanoseconds)
{
    struct Case {
        int ms;
        long sec;
        long nsec;
        int result;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 0, 1000000, 0},
        {999, 0, 999000000, 0},
        {1500, 1, 500000000, 0},
        // A negative time is refused by the system at once.
        {-1, 0, -1000000, -1},
        {-1500, -1, -500000000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        // Cleared so that an EINVAL found below comes from this call.
        errno = 0;
        EXPECT_EQ(vorn_sleep_ms(c.ms), c.result);
        EXPECT_EQ(last_sleep_sec.load(), c.sec);
        EXPECT_EQ(last_sleep_nsec.load(), c.nsec);
        if (c.result < 0) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

// A signal (without SA_RESTART) ends the sleep early: one system call, its
// -1 and EINTR returned, no second call for the rest of the time.
TEST(SleepMs, InterruptedSleepIsNotResumed)
{
    // The handler does nothing but must be there: by default SIGUSR1 would end the process. The
    // zeroed flags leave SA_RESTART off.
    struct sigaction quiet = {}, saved;
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &saved), 0);
    // Taken here, on the thread that will sleep; inside the lambda it would name the signalling
    // thread.
    pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    // Signals keep coming while the sleeper sleeps, so one that lands just
    // before the system call is followed by another.
    std::thread poker([&] {
        const struct timespec pause = {0, 1000000};
        while (!done) {
            if (sleeping)
                pthread_kill(sleeper, SIGUSR1);
            // Waits 1 ms between signals. It calls clock_nanosleep() directly, so that sleep_calls
            // counts only what vorn_sleep_ms() does.
            clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        }
    });
    int calls = sleep_calls;
    errno = 0;
    int rc = vorn_sleep_ms(5000);
    // Saved at once, because the join and the calls after it may change errno.
    int error = errno;
    // The signalling thread must be stopped and joined before the old action is put back, or a
    // late SIGUSR1 could meet the default one and end the process.
    done = true;
    poker.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EINTR);
    EXPECT_EQ(sleep_calls - calls, 1);
}

// What a started thread reports back. The test owns it and must keep it alive until the thread has
// released done. The -1 in detached means not known, and fails the check like a 0 does.
struct Worker {
    vorn_thread_blocker done;
    std::atomic<int> calls{0};
    std::atomic<int> detached{-1};
    std::atomic<void*> seen_arg{nullptr};
};

int worker_fn(void* arg)
{
    Worker* w = static_cast<Worker*>(arg);
    w->seen_arg = arg;
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the detach state is the real one and not
    // what was requested. The filled attr must be destroyed again.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        int state = -1;
        pthread_attr_getdetachstate(&attr, &state);
        w->detached = state == PTHREAD_CREATE_DETACHED ? 1 : 0;
        pthread_attr_destroy(&attr);
    }
    w->calls++;
    // Comes after all the results are stored, since the test reads them as soon as it wakes.
    w->done.unblock();
    return 77; // dropped
}

TEST(ThreadCreate, RunsFunctionOnADetachedThread)
{
    LogCapture log;
    Worker w;
    ASSERT_EQ(vorn_thread_create("executable updater", worker_fn, &w), 1);
    w.done.block();
    EXPECT_EQ(w.calls.load(), 1);
    EXPECT_EQ(w.seen_arg, &w);
    EXPECT_EQ(w.detached.load(), 1);
    EXPECT_EQ(log.text(), "");
}

TEST(ThreadCreate, ManyThreadsEachRunOnce)
{
    // All threads share one Worker, so each adds one to calls and releases done once; 32 waits
    // therefore cover 32 threads. The null name must be accepted as well.
    enum { N = 32 };
    Worker w;
    for (int i = 0; i < N; i++)
        ASSERT_EQ(vorn_thread_create(nullptr, worker_fn, &w), 1);
    for (int i = 0; i < N; i++)
        w.done.block();
    EXPECT_EQ(w.calls.load(), N);
}

// If the thread did start, the child would end with 9, which the parent tells apart from the
// child's other exit codes.
int never_called(void*)
{
    _exit(9);
}

// A child process that may not create another task: the start fails, is
// logged, and leaves nothing allocated (the sanitizer build checks the
// child's leaks when it exits).
TEST(ThreadCreate, FailureIsLoggedAndFreesTheRecord)
{
    // Set up before the fork, so that the child's message lands in the log the parent checks.
    LogCapture log;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The process limit doesn't bind root, so the child first changes to another user. The
        // group has to go first, as the right to change it is lost with the user id. The change of
        // ids also clears the dumpable flag, which is set again because the leak check needs to
        // attach to the process.
        if (geteuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        }
        struct rlimit saved;
        getrlimit(RLIMIT_NPROC, &saved);
        struct rlimit none = saved;
        // Only the soft limit is lowered, so an ordinary user may raise it again afterwards. It
        // goes back up before exit() because the leak check may need a task of its own.
        none.rlim_cur = 0;
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(4);
        int result = vorn_thread_create("executable updater", never_called, nullptr);
        setrlimit(RLIMIT_NPROC, &saved);
        // exit() and not _exit(), so that the handlers which run the leak check are called. The
        // codes 3, 4 and 5 tell which step went wrong.
        exit(result == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(log.text(), "Error in vorn_thread_create(), thread create failed?\n");
}

// A release with nobody waiting is not lost: three calls of unblock() let three later calls of
// block() pass at once.
TEST(ThreadBlocker, ReleasesGivenEarlyAreCounted)
{
    vorn_thread_blocker b;
    for (int i = 0; i < 3; i++)
        b.unblock();
    EXPECT_EQ(b.unblock_count, 3);
    for (int i = 0; i < 3; i++)
        b.block(); // none of these waits
    EXPECT_EQ(b.unblock_count, 0);
}

// Passed to the thread that lets the test go on; target points to the test's own blocker.
struct Releaser {
    vorn_thread_blocker* target;
    std::atomic<int> released{0};
};

int release_fn(void* arg)
{
    Releaser* r = static_cast<Releaser*>(arg);
    // Set before the release, so the test finds 1 once its block() has returned.
    r->released = 1;
    r->target->unblock();
    return 0;
}

TEST(ThreadBlocker, BlockWaitsForAnotherThread)
{
    vorn_thread_blocker b;
    // This pair leaves the count at 0 again, so the block() after the thread start can pass only
    // through the thread's release.
    b.unblock();
    b.block();
    Releaser r;
    r.target = &b;
    ASSERT_EQ(vorn_thread_create("releaser", release_fn, &r), 1);
    b.block();
    EXPECT_EQ(r.released.load(), 1);
    EXPECT_EQ(b.unblock_count, 0);
}

// gate holds the threads back, and finished tells the test that one of them has got through and
// been counted.
struct Waiters {
    vorn_thread_blocker gate;
    vorn_thread_blocker finished;
    std::atomic<int> passed{0};
};

int waiter_fn(void* arg)
{
    Waiters* w = static_cast<Waiters*>(arg);
    w->gate.block();
    w->passed++;
    w->finished.unblock();
    return 0;
}

// Each round gives one release and waits for one thread to report. After round 3, for instance,
// passed must be 3: a lost release would leave the test waiting, and a double one could push the
// count past the round.
TEST(ThreadBlocker, EachReleaseLetsExactlyOneWaiterThrough)
{
    enum { N = 8 };
    Waiters w;
    for (int i = 0; i < N; i++)
        ASSERT_EQ(vorn_thread_create("waiter", waiter_fn, &w), 1);
    for (int round = 1; round <= N; round++) {
        w.gate.unblock();
        w.finished.block();
        EXPECT_EQ(w.passed.load(), round);
    }
    EXPECT_EQ(w.gate.unblock_count, 0);
    EXPECT_EQ(w.finished.unblock_count, 0);
}

// The message is expected exactly when releases outnumber waits, as with 2 and 1.
TEST(ThreadBlocker, DestroyWithReleasesLeftLogs)
{
    struct Case {
        int unblocks;
        int blocks;
        bool logged;
    } cases[] = {{0, 0, false}, {2, 1, true}, {2, 2, false}, {1, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unblocks << " unblocks, " << c.blocks << " blocks");
        LogCapture log;
        {
            // Lives in an inner scope, so that its destructor has run and logged before the text
            // is compared.
            vorn_thread_blocker b;
            for (int i = 0; i < c.unblocks; i++)
                b.unblock();
            for (int i = 0; i < c.blocks; i++)
                b.block();
        }
        EXPECT_EQ(log.text(),
            c.logged ? "Error in ~vorn_thread_blocker(), unblock counter was nonzero on destruct?\n" : "");
    }
}

// Open descriptors of this process.
int open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

// vorn_global_lock_acquire(path) in a separate process: its result.
int acquire_in_other_process(const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(vorn_global_lock_acquire(path.c_str()) == 1 ? 1 : 0);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The lock is kept in globals, so TearDown() releases it even after a failed check; otherwise the
// next test would start with it held. It also runs before dir_ goes away. dir_ must stay declared
// before path_, which is built from it.
class GlobalLock : public testing::Test {
protected:
    void TearDown() override { vorn_global_lock_release(); }
    qm_test::TempDir dir_;
    std::string path_ = dir_.file("lock.tmp");
};

TEST_F(GlobalLock, ExcludesOtherProcessesUntilReleased)
{
    EXPECT_EQ(vorn_global_lock_held, 0);
    ASSERT_EQ(vorn_global_lock_acquire(path_.c_str()), 1);
    EXPECT_EQ(vorn_global_lock_held, 1);
    EXPECT_GE(vorn_global_lock_fd, 0);
    EXPECT_EQ(acquire_in_other_process(path_), 0);
    vorn_global_lock_release();
    EXPECT_EQ(vorn_global_lock_held, 0);
    EXPECT_EQ(acquire_in_other_process(path_), 1);
    EXPECT_TRUE(qm_test::file_exists(path_)); // the lock file stays
}

TEST_F(GlobalLock, HeldByAnotherProcessIsNotTaken)
{
    // ready carries one byte with the child's answer. done carries nothing: closing its write end
    // is the signal to let go.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child must close its own copy of done's write end, or its read below would never see
        // the end of the pipe, even after the parent closed its end or died.
        close(ready[0]);
        close(done[1]);
        char c = vorn_global_lock_acquire(path_.c_str()) == 1 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        // Hold the lock until the parent is done (or gone).
        if (read(done[0], &c, 1) < 0)
            _exit(3);
        vorn_global_lock_release();
        _exit(0);
    }
    // Likewise, with this copy closed, a child that dies early makes the read below return 0
    // instead of hanging.
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(vorn_global_lock_acquire(path_.c_str()), 0);
    EXPECT_EQ(vorn_global_lock_held, 0);
    close(done[1]); // lets the child release and end
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    // The child has been waited for by now, so the lock must be free again.
    EXPECT_EQ(vorn_global_lock_acquire(path_.c_str()), 1);
}

TEST_F(GlobalLock, SecondAcquireKeepsTheOneDescriptor)
{
    // The same file under another spelling, which must be recognised as the one already held.
    std::string same = dir_.path() + "/./lock.tmp";
    ASSERT_EQ(vorn_global_lock_acquire(path_.c_str()), 1);
    int fd = vorn_global_lock_fd;
    int before = open_descriptors();
    LogCapture log;
    int after_log = open_descriptors(); // the capture holds a log file open
    const char* paths[] = {path_.c_str(), same.c_str(), path_.c_str()};
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(vorn_global_lock_acquire(p), 1);
        EXPECT_EQ(vorn_global_lock_fd, fd);
        EXPECT_EQ(open_descriptors(), after_log);
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_GE(after_log, before);
    // Still held against other processes: no second descriptor was closed.
    EXPECT_EQ(acquire_in_other_process(path_), 0);
}

// Only one file can be locked at a time. The refusal must come before the other file is opened for
// creation, as that file doesn't exist afterwards, and the first lock stays as it was.
TEST_F(GlobalLock, AcquireOfAnotherFileWhileHeldIsRefused)
{
    std::string other = dir_.file("other.tmp");
    ASSERT_EQ(vorn_global_lock_acquire(path_.c_str()), 1);
    int fd = vorn_global_lock_fd;
    LogCapture log;
    EXPECT_EQ(vorn_global_lock_acquire(other.c_str()), 0);
    EXPECT_EQ(log.text(),
        "Error in vorn_global_lock_acquire(), a lock is already held on another file, refused '" + other
            + "'.\n");
    EXPECT_EQ(vorn_global_lock_held, 1);
    EXPECT_EQ(vorn_global_lock_fd, fd);
    EXPECT_FALSE(qm_test::file_exists(other));
    EXPECT_EQ(acquire_in_other_process(path_), 0);
}

TEST_F(GlobalLock, ReleaseWithoutALockDoesNothing)
{
    vorn_global_lock_release();
    EXPECT_EQ(vorn_global_lock_held, 0);
    ASSERT_EQ(vorn_global_lock_acquire(path_.c_str()), 1);
    int fd = vorn_global_lock_fd;
    vorn_global_lock_release();
    // F_GETFD fails on a closed descriptor, so -1 shows that the release really closed it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
    int before = open_descriptors();
    // A second release must not close the old number again, which might belong to something else
    // by then; the unchanged count shows that it doesn't.
    vorn_global_lock_release();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(vorn_global_lock_held, 0);
    // A fresh acquire works after all that.
    EXPECT_EQ(vorn_global_lock_acquire(path_.c_str()), 1);
}

// A missing folder and a null path both give a plain 0, with nothing held and nothing logged.
TEST_F(GlobalLock, FileThatCannotBeOpenedIsNotHeld)
{
    LogCapture log;
    std::string missing = dir_.file("no/such/folder/lock.tmp");
    EXPECT_EQ(vorn_global_lock_acquire(missing.c_str()), 0);
    EXPECT_EQ(vorn_global_lock_acquire(nullptr), 0);
    EXPECT_EQ(vorn_global_lock_held, 0);
    EXPECT_EQ(log.text(), "");
}

} // namespace
