// A storm of timer signals for tests of code that must outlast interrupted
// waits: SIGALRM every `period_us` microseconds while the object lives,
// counted in AlarmStorm::count().
#ifndef QM_ALARM_H
#define QM_ALARM_H

#include <signal.h>
#include <string.h>
#include <sys/time.h>

namespace qm_test {

class AlarmStorm {
public:
    // `restart`: the handler has SA_RESTART (calls that the kernel restarts
    // are not cut short; waits such as poll always are).
    explicit AlarmStorm(long period_us, bool restart = true)
    {
        counter() = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_action_);
        struct itimerval t = {{0, period_us}, {0, period_us}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~AlarmStorm()
    {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
    }
    AlarmStorm(const AlarmStorm&) = delete;
    AlarmStorm& operator=(const AlarmStorm&) = delete;
    // Signals received since the storm began.
    static int count() { return counter(); }

private:
    static volatile sig_atomic_t& counter()
    {
        static volatile sig_atomic_t n = 0;
        return n;
    }
    static void on_alarm(int) { counter() = counter() + 1; }
    struct sigaction old_action_;
};

} // namespace qm_test

#endif
