// vmpilot --check-host against the real VirtualBox through both entry
// points: Debian's script, which warns that the driver's device is missing,
// and the binary, which does not (the check then finds /dev/vboxdrv missing
// itself). This host has no VirtualBox kernel driver, so no job can run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/realvbox/realvbox_support.h"

namespace {

using realvbox::ENTRY;

const int kTimeout = 240;

void check_host_on(ENTRY entry, const std::vector<std::string>& driver_lines) {
    realvbox::SLOT slot(entry);
    slot.service().hold();
    // A task that ended without removing its VM and disk.
    std::string old_slot = slot.root() + "/slots/3";
    ASSERT_EQ(system(("mkdir -p '" + old_slot + "'").c_str()), 0);
    int status = -1;
    std::string out = slot.service().run(
        "createvm --name kelpa_00112233445566ff --basefolder '" + old_slot + "' --register",
        &status);
    ASSERT_EQ(status, 0) << out;
    out = slot.service().run(
        "createmedium disk --filename '" + old_slot + "/vm_image.vdi' --size 4", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(system(("rm -rf '" + old_slot + "'").c_str()), 0);
    std::string registry = slot.registry().describe();

    RUN_RESULT r = slot.run(vmpilot_binary(), {"--check-host"}, kTimeout);
    std::string report = slot.run_output();
    ASSERT_TRUE(r.exited) << report;
    EXPECT_EQ(r.status, 1) << report;
    std::vector<std::string> lines = {
        "ok: VBoxManage: " + slot.vboxmanage_dir() + "/VBoxManage\n",
        "ok: VirtualBox version: 7.2.22 (\"" + realvbox::installed_version() + "\")\n",
        "ok: VirtualBox service: answers (\"VBoxManage list hostinfo\")\n",
        "warning: extension pack: Oracle's pack with the remote desktop (VBoxVRDP) is not "
        "installed (listed: \"VNC\")",
        "warning: leftovers: VM kelpa_00112233445566ff {",
        "/slots/3/kelpa_00112233445566ff/kelpa_00112233445566ff.vbox is gone\n",
        "warning: leftovers: disk " + old_slot + "/vm_image.vdi {",
        "No job can run on this computer until "};
    lines.insert(lines.end(), driver_lines.begin(), driver_lines.end());
    for (const std::string& line : lines) {
        EXPECT_NE(report.find(line), std::string::npos) << "missing: " << line << "\n" << report;
    }
    // Only queries: the registry still holds both leftovers.
    EXPECT_EQ(slot.registry().describe(), registry);
    EXPECT_FALSE(slot.exists("stderr.txt"));
    EXPECT_FALSE(slot.exists("vbox_trace.txt"));
}

TEST(RealVboxHostCheck, DebiansScriptWarnsOfTheMissingDriver) {
    REALVBOX_REQUIRE();
    check_host_on(ENTRY::DEBIAN_SCRIPT,
                  {"problem: kernel driver: not loaded: VBoxManage printed \"WARNING: The "
                   "character device /dev/vboxdrv does not exist.\"\n",
                   "    what to do: load VirtualBox's kernel driver: "});
}

TEST(RealVboxHostCheck, TheBinaryIsCheckedThroughTheDevice) {
    REALVBOX_REQUIRE();
    check_host_on(ENTRY::BINARY, {"problem: kernel driver: not loaded: /dev/vboxdrv does not exist",
                                  "    what to do: load VirtualBox's kernel driver: "});
}

}  // namespace
