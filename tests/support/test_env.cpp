/*
 * Answers commands from a list of rules, and keeps time in now_, which sleeps and hanging commands
 * move forward without real waiting. A command is recorded first, then offered to the rules in
 * order, then to the pass-through environment, and last given the default result. Callbacks run
 * after the clock has moved, so they can change state at a chosen virtual time.
 */
#include "tests/support/test_env.h"

namespace test_support {

COMMAND_RESULT TEST_ENV::started_result() {
    COMMAND_RESULT result;
    result.started = true;
    result.exit_status = 0;
    return result;
}

void TEST_ENV::sleep(double seconds) {
    sleeps_.push_back(seconds);
    now_ += seconds;
    if (on_sleep_) on_sleep_(now_);
}

COMMAND_RESULT TEST_ENV::run(const std::string& command_line, const RUN_LIMITS& limits) {
    // Holds the timeout as asked, before any pass-through limit, and the time before a hang moves
    // the clock.
    runs_.push_back(RUN{command_line, limits.timeout, limits.max_output,
                        static_cast<bool>(limits.interrupted), now_});
    for (RULE& rule : rules_) {
        // Spent rules stay listed but are passed over: a rule with count 1 answers first, then a
        // later rule with the same piece takes over.
        if (rule.remaining == 0) continue;
        if (command_line.find(rule.piece) == std::string::npos) continue;
        if (rule.remaining > 0) --rule.remaining;
        if (rule.hangs) return hang(limits);
        return rule.result;
    }
    if (pass_through_) {
        RUN_LIMITS passed = limits;
        // The limit only shortens: with limit 1, a timeout of 45 becomes 1, while 0 stays 0.
        if (passed.timeout > 0 && timeout_limit_ > 0 && passed.timeout > timeout_limit_) {
            passed.timeout = timeout_limit_;
        }
        return pass_through_->run(command_line, passed);
    }
    return default_;
}

COMMAND_RESULT TEST_ENV::hang(const RUN_LIMITS& limits) {
    COMMAND_RESULT result;
    result.started = true;
    const double deadline = now_ + (limits.timeout > 0 ? limits.timeout : 86400);
    for (;;) {
        // Asked before the deadline test, so an interruption wins when both fall on the same step.
        if (limits.interrupted && limits.interrupted()) {
            result.interrupted = true;
            return result;
        }
        if (now_ >= deadline) {
            result.timed_out = true;
            return result;
        }
        // The last step is cut short to land exactly on the deadline.
        now_ =
            now_ + kInterruptionPollSeconds < deadline ? now_ + kInterruptionPollSeconds : deadline;
        if (during_run_) during_run_(now_);
    }
}

void TEST_ENV::add_rule(const std::string& piece, const COMMAND_RESULT& result, int count) {
    rules_.push_back(RULE{piece, result, count});
}

void TEST_ENV::add_output(const std::string& piece, const std::string& output, int status,
                          int count) {
    COMMAND_RESULT result = started_result();
    result.exit_status = status;
    result.output = output;
    add_rule(piece, result, count);
}

void TEST_ENV::add_timeout(const std::string& piece, int count) {
    // Answers at once with the clock unmoved, unlike add_hang.
    COMMAND_RESULT result;
    result.started = true;
    result.timed_out = true;
    add_rule(piece, result, count);
}

void TEST_ENV::add_hang(const std::string& piece, int count) {
    RULE rule{piece, COMMAND_RESULT(), count};
    rule.hangs = true;
    rules_.push_back(rule);
}

double TEST_ENV::slept() const {
    double total = 0;
    for (double s : sleeps_) total += s;
    return total;
}

std::vector<std::string> TEST_ENV::commands(const std::string& piece) const {
    std::vector<std::string> found;
    for (const RUN& run : runs_) {
        if (run.command_line.find(piece) != std::string::npos) found.push_back(run.command_line);
    }
    return found;
}

void TEST_ENV::clear_records() {
    // Rules, callbacks and the clock stay as they are.
    sleeps_.clear();
    runs_.clear();
}

}  // namespace test_support
