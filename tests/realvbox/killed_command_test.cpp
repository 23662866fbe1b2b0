// What a VBoxManage that vmpilot stops (its process group killed by the
// command runner's environment) leaves in the real VirtualBox: whatever the
// moment of the kill, the change is made whole or not at all, and no session
// lock outlives the command.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "lib/env.h"
#include "tests/realvbox/realvbox_support.h"

namespace {

double monotonic() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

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

    // Stopped at once, after one look at the request (0.2 s) and after two:
    // before, during or after VirtualBox's own work.
    int memory = 300;
    for (double stop_after : {0.0, 0.1, 0.3, 0.5}) {
        SCOPED_TRACE("stopped after " + std::to_string(stop_after) + " s");
        std::string before =
            field(service.run("-q showvminfo kelpa_killed --machinereadable"), "memory");
        ++memory;
        RUN_LIMITS limits;
        limits.timeout = 120;
        const double start = monotonic();
        limits.interrupted = [start, stop_after] { return monotonic() - start >= stop_after; };
        COMMAND_RESULT r = default_env().run(
            prefix + "modifyvm kelpa_killed --memory " + std::to_string(memory), limits);
        ASSERT_TRUE(r.started);
        std::string after =
            field(service.run("-q showvminfo kelpa_killed --machinereadable"), "memory");
        EXPECT_TRUE(after == before || after == std::to_string(memory))
            << "before " << before << ", after " << after;
        // The next change is not refused for a lock the killed one held.
        out = service.run("-q modifyvm kelpa_killed --cpus 1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("0x80bb0007"), std::string::npos) << out;
    }

    // A snapshot stopped the same ways is taken whole or not at all, and the
    // VM can be removed with everything it has.
    for (double stop_after : {0.0, 0.3}) {
        RUN_LIMITS limits;
        limits.timeout = 120;
        const double start = monotonic();
        limits.interrupted = [start, stop_after] { return monotonic() - start >= stop_after; };
        default_env().run(prefix + "snapshot kelpa_killed take killed" +
                              std::to_string(static_cast<int>(stop_after * 10)),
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
