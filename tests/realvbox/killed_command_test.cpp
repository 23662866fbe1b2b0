// What a VBoxManage that vmpilot stops (its process group killed by the
// command runner's environment) leaves in the real VirtualBox: whatever the
// moment of the kill, the change is made whole or not at all, and no session
// lock outlives the command.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/env.h"
#include "tests/realvbox/realvbox_support.h"

namespace {

// A field of showvminfo --machinereadable ("memory=256" gives "256").
std::string field(const std::string& info, const std::string& key) {
    size_t at = info.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return info.substr(at, info.find('\n', at) - at);
}

TEST(KilledVBoxManage, AStoppedChangeIsWholeOrAbsentAndLeavesNoLock) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot;
    realvbox::SERVICE& service = slot.service();
    service.hold();
    int status = -1;
    std::string out = service.run(
        "-q createvm --name kelpa_killed --register --basefolder '" + slot.dir() + "'", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string prefix = "VBOX_USER_HOME='" + service.home() + "' VBOX_IPC_SOCKETID='" +
                               service.socket_id() + "' '" + service.bin_dir() + "/VBoxManage' -q ";

    // Deadlines from before VirtualBox's own work to after it (the shim's
    // start takes some of them): the group is killed then, as at any
    // deadline of the runner.
    int memory = 300;
    int killed = 0;
    for (double stop_after : {0.005, 0.02, 0.04, 0.06, 0.1, 0.3}) {
        SCOPED_TRACE("stopped after " + std::to_string(stop_after) + " s");
        std::string before =
            field(service.run("-q showvminfo kelpa_killed --machinereadable"), "memory");
        ++memory;
        RUN_LIMITS limits;
        limits.timeout = stop_after;
        COMMAND_RESULT r = default_env().run(
            prefix + "modifyvm kelpa_killed --memory " + std::to_string(memory), limits);
        ASSERT_TRUE(r.started);
        killed += r.timed_out;
        std::string after =
            field(service.run("-q showvminfo kelpa_killed --machinereadable"), "memory");
        EXPECT_TRUE(after == before || after == std::to_string(memory))
            << "before " << before << ", after " << after;
        // The next change is not refused for a lock the killed one held.
        out = service.run("-q modifyvm kelpa_killed --cpus 1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("0x80bb0007"), std::string::npos) << out;
    }

    // The shortest deadline ends before the shim has started VBoxManage.
    EXPECT_GT(killed, 0);
    printf("modifyvm killed %d of 6 times\n", killed);

    // A snapshot stopped the same ways is taken whole or not at all, and the
    // VM can be removed with everything it has.
    for (double stop_after : {0.02, 0.04, 0.06, 0.1}) {
        RUN_LIMITS limits;
        limits.timeout = stop_after;
        default_env().run(prefix + "snapshot kelpa_killed take killed" +
                              std::to_string(static_cast<int>(stop_after * 100)),
                          limits);
        out = service.run("-q snapshot kelpa_killed list --machinereadable", &status);
        EXPECT_TRUE(status == 0 || out.find("does not have any snapshots") != std::string::npos)
            << out;
    }
    out = service.run("-q unregistervm kelpa_killed --delete", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(service.registry().empty()) << service.registry().describe();
}

}  // namespace
