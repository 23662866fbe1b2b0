// end_job carries each outcome out through the client, in one call.
#include "driver/outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/recording_client.h"

namespace {

// Runs end_job on one outcome of each sort and compares both its return value and the calls that
// the recording client noted. Each row sets the result temporary_exit will return, so the last but
// one shows a call that was made and still leaves the job running. The checks after the loop cover
// the exit status of the process.
TEST(EndJob, EachOutcomeIsOneCallOfTheClient) {
    struct Case {
        const char* name;
        OUTCOME outcome;
        int temporary_exit_result;
        bool ended;
        std::vector<std::string> calls;
    } cases[] = {
        {"carry on", OUTCOME::carry_on(), 0, false, {}},
        {"finish", OUTCOME::finish(194), 0, true, {"finish 194"}},
        {"finish with a notice",
         OUTCOME::finish_with_message(1, "out of input", true),
         0,
         true,
         {"finish_message 1 out of input notice"}},
        {"finish with a message",
         OUTCOME::finish_with_message(2, "", false),
         0,
         true,
         {"finish_message 2 "}},
        {"temporary exit",
         OUTCOME::temporary_exit(86400, nullptr, false),
         0,
         true,
         {"temporary_exit 86400"}},
        {"temporary exit with a notice",
         OUTCOME::temporary_exit(300, "VM is busy.", true),
         0,
         true,
         {"temporary_exit 300 VM is busy. notice"}},
        // Not written: the job goes on with the step after the one that asked.
        {"temporary exit that could not be written",
         OUTCOME::temporary_exit(86400, "later", false),
         -108,
         false,
         {"temporary_exit 86400 later"}},
        {"duration spent", OUTCOME::duration_spent(), 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each row keeps the calls of one case out of the next one's list.
        test_support::RECORDING_CLIENT client;
        client.temporary_exit_result = c.temporary_exit_result;
        EXPECT_EQ(end_job(client, c.outcome), c.ended);
        EXPECT_EQ(client.calls, c.calls);
    }
    // A spent duration makes no client call, so the process status alone tells it apart; finish(3)
    // has already passed its 3 to the client and leaves 0 here.
    EXPECT_EQ(process_exit_status(OUTCOME::duration_spent()), kDurationSpentStatus);
    EXPECT_EQ(process_exit_status(OUTCOME::finish(3)), 0);
}

}  // namespace
