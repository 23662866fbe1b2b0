// RELAXED<T>: a value shared by the runtime's timer thread and the main
// thread, stored and loaded whole with relaxed atomic operations.
//
// It has the size and meaning of the plain T it replaces and reads like one
// (implicit conversion, assignment from T, copy by value), so that records
// such as KELPA_STATUS keep their field-by-field interface while no access
// is a data race. Relaxed ordering is enough for independent flags and
// counters; values that publish other data use an explicit acquire/release
// pair or a mutex instead.
#ifndef VMPILOT_RUNTIME_RELAXED_H_
#define VMPILOT_RUNTIME_RELAXED_H_

#include <atomic>

template <typename T>
class RELAXED {
  public:
    RELAXED() : value_(T()) {}
    RELAXED(T v) : value_(v) {}  // NOLINT: implicit, like the plain value
    RELAXED(const RELAXED& other) : value_(other.load()) {}
    RELAXED& operator=(const RELAXED& other) {
        store(other.load());
        return *this;
    }
    RELAXED& operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }  // NOLINT: implicit, like the plain value

    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T v) { value_.store(v, std::memory_order_relaxed); }
    T exchange(T v) { return value_.exchange(v, std::memory_order_relaxed); }
    T load_acquire() const { return value_.load(std::memory_order_acquire); }
    void store_release(T v) { value_.store(v, std::memory_order_release); }

  private:
    std::atomic<T> value_;
};

static_assert(sizeof(RELAXED<int>) == sizeof(int), "RELAXED<int> must keep the size of int");
static_assert(sizeof(RELAXED<double>) == sizeof(double),
              "RELAXED<double> must keep the size of double");
static_assert(sizeof(RELAXED<bool>) == sizeof(bool), "RELAXED<bool> must keep the size of bool");

#endif  // VMPILOT_RUNTIME_RELAXED_H_
