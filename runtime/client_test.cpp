// The real client over the runtime's own state: the checkpoint's critical
// section as a scope, left on every path, and the status it hands out being
// the runtime's record.
#include "runtime/client.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/lifecycle.h"
#include "runtime/runtime_state.h"

namespace {

class RuntimeClientTest : public ::testing::Test {
  protected:
    // A runtime of the test's own, apart from the process's.
    RUNTIME_STATE state;

    void SetUp() override { reset(false); }
    void TearDown() override { reset(false); }
    void reset(bool act_on_control_msgs) {
        state.in_critical_section = 0;
        state.checkpoint_due = false;
        state.status.quit_request = 0;
        state.suspend_pending = false;
        KELPA_OPTIONS options{};
        options.main_program = 1;
        options.handle_process_control = 1;
        options.act_on_control_msgs = act_on_control_msgs ? 1 : 0;
        MUTEX_LOCK lock(state.control_mutex);
        state.options = options;
    }
    int depth() { return state.in_critical_section; }

    // The real client, over the test's state.
    std::unique_ptr<CLIENT> owned = make_runtime_client(state);
    CLIENT& client = *owned;
};

TEST_F(RuntimeClientTest, StatusIsTheRuntimesRecord) {
    state.status.quit_request = 1;
    EXPECT_EQ(client.status().quit_request, 1);
    client.status().reread_init_data_file = 1;
    EXPECT_EQ(state.status.reread_init_data_file, 1);
    client.status().reread_init_data_file = 0;
}

TEST_F(RuntimeClientTest, TheCheckpointSectionIsLeftOnEveryPath) {
    struct Case {
        const char* name;
        bool due;
        bool enter_anyway;  // a checkpoint of the task's own, before it leaves
        bool completed;
        bool quit_during;
        bool still_due;
    } cases[] = {
        {"not due", false, false, false, false, false},
        {"due, taken", true, false, true, false, false},
        {"due, skipped or failed", true, false, false, false, true},
        {"due, quit during it", true, false, true, true, false},
        {"before leaving, taken", false, true, true, false, false},
        {"before leaving, failed", false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(false);
        state.checkpoint_due = c.due;
        {
            CHECKPOINT_SECTION section = c.enter_anyway ? CHECKPOINT_SECTION::enter(client)
                                                        : CHECKPOINT_SECTION::when_due(client);
            bool open = c.due || c.enter_anyway;
            EXPECT_EQ(static_cast<bool>(section), open);
            EXPECT_EQ(depth(), open ? 1 : 0);
            if (c.quit_during) state.status.quit_request = 1;
            if (c.completed) {
                section.completed();
                EXPECT_EQ(depth(), 0);
            }
        }
        EXPECT_EQ(depth(), 0);
        EXPECT_EQ(static_cast<bool>(state.checkpoint_due), c.still_due);
        // The quit stays for the task to act on.
        EXPECT_EQ(client.status().quit_request, c.quit_during ? 1 : 0);
    }
}

// A section the task holds for itself stays held: the scope leaves only what
// it entered.
TEST_F(RuntimeClientTest, TheCheckpointSectionNestsInsideAnotherSection) {
    client.begin_critical_section();
    state.checkpoint_due = true;
    {
        CHECKPOINT_SECTION section = CHECKPOINT_SECTION::when_due(client);
        EXPECT_EQ(depth(), 2);
    }
    EXPECT_EQ(depth(), 1);
    client.end_critical_section();
    EXPECT_EQ(depth(), 0);
}

// When the runtime acts on the client's messages itself, a quit that came
// while the checkpoint was in its section is carried out as the section is
// left, even when the checkpoint was not taken.
TEST_F(RuntimeClientTest, AQuitDuringTheSectionIsCarriedOutWhenItIsLeft) {
    EXPECT_EXIT(
        {
            reset(true);
            state.checkpoint_due = true;
            CHECKPOINT_SECTION section = CHECKPOINT_SECTION::when_due(client);
            state.status.quit_request = 1;
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
