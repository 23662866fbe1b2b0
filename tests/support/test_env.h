// An environment for tests: virtual clocks that sleeping advances, scripted
// command results, and a record of every command line and sleep. Commands
// that no rule matches get the default result or, when a pass-through
// environment is given, are run there (the VBoxManage stand-in, say) while
// the clock stays virtual.
#ifndef VMPILOT_TESTS_SUPPORT_TEST_ENV_H
#define VMPILOT_TESTS_SUPPORT_TEST_ENV_H

#include <functional>
#include <string>
#include <vector>

#include "lib/env.h"

namespace test_support {

class TEST_ENV : public Env {
  public:
    // Where the virtual monotonic clock starts; the wall clock starts at the
    // same reading and moves with it until a test steps it (step_wall).
    static constexpr double kEpoch = 1.7e9;

    struct RUN {
        std::string command_line;
        double timeout = 0;
        size_t max_output = 0;
        bool interruptible = false;  // it came with an interruption check
        double at = 0;               // virtual time at which it was run
    };

    TEST_ENV() = default;
    // Unmatched commands run in `pass_through` (default_env(), typically).
    explicit TEST_ENV(Env& pass_through) : pass_through_(&pass_through) {}

    double now() override { return now_; }
    double wall() override { return now_ + wall_offset_; }
    void sleep(double seconds) override;
    using Env::run;
    COMMAND_RESULT run(const std::string& command_line, const RUN_LIMITS& limits) override;

    // The first rule (in the order added) whose `piece` occurs in the command
    // line answers it; a rule with a count is spent after that many answers.
    void add_rule(const std::string& piece, const COMMAND_RESULT& result, int count = -1);
    // Shorthands: a command that printed `output` and exited with `status`;
    // one that hung until its deadline.
    void add_output(const std::string& piece, const std::string& output, int status = 0,
                    int count = -1);
    void add_timeout(const std::string& piece, int count = -1);
    // A command that never ends by itself: the virtual clock runs on in
    // steps of kInterruptionPollSeconds, each step calling the command's
    // interruption check (if it has one) and then the during-run callback,
    // until the check asks to stop (interrupted) or the deadline passes
    // (timed_out; a command without deadline gives up after a virtual day).
    void add_hang(const std::string& piece, int count = -1);
    // Called at each step of a hanging command, with the virtual time.
    void during_run(std::function<void(double now)> callback) { during_run_ = std::move(callback); }
    void set_default(const COMMAND_RESULT& result) { default_ = result; }
    // Bounded commands passed through run with at most this timeout (0: as
    // asked), so that a test of a really hung command takes a second, not 45.
    void limit_pass_through_timeout(double seconds) { timeout_limit_ = seconds; }
    void clear_rules() { rules_.clear(); }

    // Called after every sleep, with the new virtual time.
    void on_sleep(std::function<void(double now)> callback) { on_sleep_ = std::move(callback); }
    void set_now(double t) { now_ = t; }
    void advance(double seconds) { now_ += seconds; }
    // Steps the wall clock alone, as an operator or a time daemon does; the
    // monotonic clock (now) does not move.
    void step_wall(double seconds) { wall_offset_ += seconds; }

    const std::vector<double>& sleeps() const { return sleeps_; }
    const std::vector<RUN>& runs() const { return runs_; }
    double slept() const;  // the sum of all sleeps
    // Command lines run so far that contain `piece` ("" for all of them).
    std::vector<std::string> commands(const std::string& piece = "") const;
    size_t count(const std::string& piece) const { return commands(piece).size(); }
    void clear_records();

  private:
    struct RULE {
        std::string piece;
        COMMAND_RESULT result;
        int remaining = -1;  // -1: never spent
        bool hangs = false;
    };

    COMMAND_RESULT hang(const RUN_LIMITS& limits);

    Env* pass_through_ = nullptr;
    double timeout_limit_ = 0;
    double now_ = kEpoch;
    double wall_offset_ = 0;
    std::vector<RULE> rules_;
    COMMAND_RESULT default_ = started_result();
    std::function<void(double)> on_sleep_;
    std::function<void(double)> during_run_;
    std::vector<double> sleeps_;
    std::vector<RUN> runs_;

    static COMMAND_RESULT started_result();
};

}  // namespace test_support

#endif
