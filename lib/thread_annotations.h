// Thread-safety annotations: which mutex guards which data, and which
// functions need, take or give up a mutex. Clang checks them at compile time
// (-Wthread-safety); other compilers see nothing, as the macros expand to
// nothing there.
//
// std::mutex carries no annotations in the standard library this project
// builds with, so shared data is guarded by MUTEX (a std::mutex with its
// capability declared) and locked through MUTEX_LOCK (a scope, like
// std::unique_lock, that may unlock early).
#ifndef VMPILOT_LIB_THREAD_ANNOTATIONS_H_
#define VMPILOT_LIB_THREAD_ANNOTATIONS_H_

#include <mutex>

#if defined(__clang__)
#define VMP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VMP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VMP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VMP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VMP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VMP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VMP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VMP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VMP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VMP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VMP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VMP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VMP_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex that the analysis knows as a capability.
class CAPABILITY("mutex") MUTEX {
  public:
    MUTEX() = default;
    MUTEX(const MUTEX&) = delete;
    MUTEX& operator=(const MUTEX&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    std::mutex mutex_;
};

// Holds a MUTEX for the rest of the scope, or until unlock().
class SCOPED_CAPABILITY MUTEX_LOCK {
  public:
    explicit MUTEX_LOCK(MUTEX& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    MUTEX_LOCK(const MUTEX_LOCK&) = delete;
    MUTEX_LOCK& operator=(const MUTEX_LOCK&) = delete;
    ~MUTEX_LOCK() RELEASE() {
        if (locked_) mutex_.unlock();
    }

    void unlock() RELEASE() {
        mutex_.unlock();
        locked_ = false;
    }

  private:
    MUTEX& mutex_;
    bool locked_ = true;
};

#endif  // VMPILOT_LIB_THREAD_ANNOTATIONS_H_
