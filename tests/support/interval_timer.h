// Test helper: SIGALRM every 0.1 s, delivered to a no-op handler without
// SA_RESTART while in scope, as the runtime's interval timer does.
#ifndef VMPILOT_TESTS_SUPPORT_INTERVAL_TIMER_H
#define VMPILOT_TESTS_SUPPORT_INTERVAL_TIMER_H

#include <signal.h>
#include <sys/time.h>

#include <cstring>

namespace test_support {

inline void ignore_signal(int) {}

class IntervalTimer {
  public:
    IntervalTimer() {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = ignore_signal;
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval tv = {{0, 100000}, {0, 100000}};
        setitimer(ITIMER_REAL, &tv, nullptr);
    }
    ~IntervalTimer() {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

  private:
    struct sigaction old_;
};

}  // namespace test_support

#endif
