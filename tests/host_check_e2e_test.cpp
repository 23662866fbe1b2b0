// vmpilot --check-host against the VirtualBox stand-in, one host condition a
// row: what it reports, what it advises and its exit status. The kernel's
// side (processor flags, the driver's device) is set per row in a private
// mount namespace (tests/host_view.sh); the check itself reads the real
// paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 120;
// Exit status with which the script run by the test asks for a skip. The rows expect only 0 or 1,
// so it can't be taken for a verdict of the check.
const int kSkipped = 77;

// The path starts at the source directory set at build time, so the script is found whatever the
// test's working directory is.
std::string host_view() {
    return std::string(VMPILOT_SOURCE_DIR) + "/tests/host_view.sh";
}

// The rows below fill these fields by position, so a field added or moved here has to be added or
// moved in every row as well.
struct HostRow {
    const char* name;
    const char* standin_conf;
    // Passed to the script as one argument, spaces included.
    const char* cpu_flags;
    // Set to false together with "kernel-modules missing" in standin_conf: one decides whether the
    // device is there, the other what VBoxManage prints, and a row needs both to tell the same
    // story.
    bool device;
    bool standin_on_path;
    std::function<void(E2E_SLOT&)> prepare;  // may be empty
    // A warning alone keeps this at 0, as in NoExtensionPack; each row that expects a "problem:"
    // line has 1.
    int status;
    // Each is searched for on its own as a substring, and their order is not checked. A line
    // holding a path or id that varies is therefore given in pieces around it, and a trailing
    // newline pins the end of a line.
    std::vector<std::string> lines;  // each must appear in the report
};

// GoogleTest finds this overload through the type's namespace and prints the row's name in its
// messages; its fallback would be a dump of the struct's bytes.
void PrintTo(const HostRow& row, std::ostream* os) {
    *os << row.name;
}

const char* const kDriverAdvice =
    "    what to do: load VirtualBox's kernel driver: \"sudo /sbin/vboxconfig\" with "
    "VirtualBox's own package, \"sudo modprobe vboxdrv\" with a distribution's";
const char* const kFirmwareAdvice =
    "    what to do: restart the computer, open its firmware setup (BIOS or UEFI) and enable "
    "the processor's virtualisation";

// A task that ended without removing its VM and disk: both are registered,
// their slot is gone.
void leave_vm_and_disk_of_an_ended_task(E2E_SLOT& slot) {
    // The row LeftoversOfAnEndedTask expects "/slots/7/" in the report, so the two change
    // together.
    std::string old_slot = slot.root() + "/slots/7";
    ASSERT_EQ(system(("mkdir -p '" + old_slot + "'").c_str()), 0);
    // Starts as a failure, so the assertion below can't pass on a status that was never set.
    int status = -1;
    slot.vboxmanage(
        "createvm --name kelpa_0123456789abcdef --basefolder '" + old_slot + "' --register",
        &status);
    ASSERT_EQ(status, 0);
    // The disk is registered by itself and not attached to the VM, so it makes a second leftover:
    // one warning for the VM and one for the disk give the "2 warnings" of the row.
    slot.vboxmanage("createmedium disk --filename '" + old_slot + "/vm_image.vdi' --size 8",
                    &status);
    ASSERT_EQ(status, 0);
    // A VM of another program is none of the check's business.
    slot.vboxmanage("createvm --name other --basefolder '" + slot.root() + "/elsewhere' --register",
                    &status);
    ASSERT_EQ(status, 0);
    // The files are removed behind VirtualBox's back, so all three entries stay registered with
    // their files gone. The VM "other" is in the same state as the leftover VM, and the row's
    // total of 2 warnings shows that it is not counted.
    ASSERT_EQ(system(("rm -rf '" + old_slot + "' '" + slot.root() + "/elsewhere'").c_str()), 0);
}

class HostCheck : public ::testing::TestWithParam<HostRow> {};

TEST_P(HostCheck, ReportsTheConditionAndItsFix) {
    const HostRow& row = GetParam();
    E2E_SLOT slot;
    slot.write_standin_conf(row.standin_conf);
    // Calling an empty std::function would throw, and most rows leave it empty.
    if (row.prepare) row.prepare(slot);
    // A failed ASSERT inside prepare returns only from prepare; without this line the test would
    // go on with a half-prepared host.
    if (HasFatalFailure()) return;
    std::vector<std::string> slot_before = test_support::dir_entries(slot.dir());
    // VirtualBox writes its settings when its service first starts; from
    // then on only a change would rewrite them.
    slot.vboxmanage("list vms");
    std::string registry_path = slot.vbox_home() + "/VirtualBox.xml";
    std::string registry = test_support::read_file(registry_path);

    RUN_RESULT r = slot.run(
        host_view(), {row.cpu_flags, row.device ? "yes" : "no", vmpilot_binary(), "--check-host"},
        kTimeout, row.standin_on_path);
    std::string out = slot.run_output();
    ASSERT_TRUE(r.exited) << out;
    // Must come before the status is compared, or a machine where the view can't be set up would
    // fail every row.
    if (r.status == kSkipped) GTEST_SKIP() << out;
    EXPECT_EQ(r.status, row.status) << out;
    // EXPECT and not ASSERT, so one run names every missing line and still checks below that
    // nothing was changed.
    for (const std::string& line : row.lines) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\n" << out;
    }
    // It only reads: nothing new in the working directory, VirtualBox's
    // registry as it was.
    EXPECT_EQ(test_support::dir_entries(slot.dir()), slot_before) << out;
    EXPECT_EQ(test_support::read_file(registry_path), registry);
}

// The lambda at the end makes each row's name part of its test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostCheck,
    ::testing::Values(
        HostRow{
            "Ready",
            "",
            "fpu vmx",
            true,
            true,
            {},
            0,
            {"ok: VBoxManage: ", "ok: VirtualBox version: 7.0.14 (\"7.0.14r161095\")\n",
             "ok: kernel driver: loaded (/dev/vboxdrv exists)\n", "ok: VirtualBox service: answers",
             "ok: hardware virtualisation: available (/proc/cpuinfo lists vmx (Intel VT-x); "
             "VirtualBox reports \"Processor supports HW virtualization: yes\")\n",
             "ok: extension pack: ", "ok: leftovers: ", "ok: disk space: ",
             "\nA job can run on this computer (0 warnings).\n"}},
        HostRow{"NoVBoxManageOnPath",
                "",
                "fpu svm",
                true,
                false,
                {},
                1,
                {"problem: VBoxManage: not found on PATH (/usr/bin:/bin)\n",
                 "    what to do: install VirtualBox (your distribution's virtualbox package or "
                 "VirtualBox's own)",
                 "ok: hardware virtualisation: available (/proc/cpuinfo lists svm (AMD-V))\n",
                 "No job can run on this computer until the problem above is fixed (1 problem, "
                 "0 warnings).\n"}},
        HostRow{"DriverMissingOraclesLauncher",
                "kernel-modules missing\n",
                "fpu vmx",
                false,
                true,
                {},
                1,
                {"problem: kernel driver: not loaded: VBoxManage printed \"WARNING: The vboxdrv "
                 "kernel module is not loaded. Either there is no module\"\n",
                 kDriverAdvice, "ok: VirtualBox service: answers",
                 // VirtualBox cannot look without its driver; the host's flags stand.
                 "ok: hardware virtualisation: available (/proc/cpuinfo lists vmx (Intel "
                 "VT-x))\n"}},
        HostRow{"DriverMissingDebiansScript",
                "kernel-modules missing\npackaging debian\nversion 7.2.22_Debianr175245\n",
                "fpu vmx",
                false,
                true,
                {},
                1,
                {"ok: VirtualBox version: 7.2.22 (\"7.2.22_Debianr175245\")\n",
                 "problem: kernel driver: not loaded: VBoxManage printed \"WARNING: The "
                 "character device /dev/vboxdrv does not exist.\"\n",
                 kDriverAdvice}},
        HostRow{
            "DriverMissingBinary",
            "kernel-modules missing\npackaging binary\n",
            "fpu vmx",
            false,
            true,
            {},
            1,
            {"problem: kernel driver: not loaded: /dev/vboxdrv does not exist\n", kDriverAdvice}},
        HostRow{"VirtualisationOffInTheFirmware",
                "hw-virt off\n",
                "fpu vmx",
                true,
                true,
                {},
                1,
                {"problem: hardware virtualisation: not available (/proc/cpuinfo lists vmx "
                 "(Intel VT-x); VirtualBox reports \"Processor supports HW virtualization: "
                 "no\")\n",
                 kFirmwareAdvice}},
        HostRow{"NoVirtualisationInsideAVirtualMachine",
                "hw-virt off\n",
                "fpu hypervisor",
                true,
                true,
                {},
                1,
                {"problem: hardware virtualisation: not available inside this virtual machine "
                 "(/proc/cpuinfo lists neither vmx nor svm; VirtualBox reports",
                 "turn on nested virtualisation in the hypervisor that runs it"}},
        HostRow{"LastRunsLogShowsVirtualisationDisabled",
                "",
                "fpu vmx",
                true,
                true,
                [](E2E_SLOT& slot) {
                    slot.write("VBox.log",
                               "00:00:01.000000 Power up failed (vrc=VERR_SVM_DISABLED, "
                               "rc=NS_ERROR_FAILURE (0X80004005))\n");
                },
                1,
                {"problem: hardware virtualisation: disabled in the firmware: this slot's "
                 "VBox.log shows VirtualBox could not turn it on\n",
                 kFirmwareAdvice}},
        HostRow{"NoExtensionPack",
                "extpack none\n",
                "fpu vmx",
                true,
                true,
                {},
                0,
                {"warning: extension pack: Oracle's pack with the remote desktop (VBoxVRDP) is "
                 "not installed (none listed); jobs still run, without their remote desktop\n",
                 "\"sudo VBoxManage extpack install FILE\"",
                 "A job can run on this computer (1 warning).\n"}},
        HostRow{"OldVersion",
                "version 4.3.0r91027\n",
                "fpu vmx",
                true,
                true,
                {},
                1,
                {"problem: VirtualBox version: 4.3.0 (\"4.3.0r91027\"), which jobs refuse\n",
                 "    what to do: install a newer VirtualBox release.\n"}},
        HostRow{"HomeNotADirectory",
                "",
                "fpu vmx",
                true,
                true,
                [](E2E_SLOT& slot) {
                    // A plain file takes the place of the home directory, so VirtualBox can't keep
                    // its settings there. The && writes it only once the directory is gone.
                    ASSERT_EQ(system(("rm -rf '" + slot.vbox_home() + "' && echo x > '" +
                                      slot.vbox_home() + "'")
                                         .c_str()),
                              0);
                },
                1,
                {"problem: VirtualBox home: ", " is not a directory\n",
                 "problem: VirtualBox service: \"VBoxManage list hostinfo\" exited with status 1: "
                 "\"VBoxManage: error: Failed to create the VirtualBox object!\"; a job logs "
                 "\"Communication with VM Hypervisor failed.\"\n",
                 "    what to do: make sure VirtualBox's home is a directory the KELPA client's "
                 "user can write"}},
        HostRow{"LeftoversOfAnEndedTask",
                "",
                "fpu vmx",
                true,
                true,
                leave_vm_and_disk_of_an_ended_task,
                0,
                {"warning: leftovers: VM ",
                 "/slots/7/kelpa_0123456789abcdef/"
                 "kelpa_0123456789abcdef.vbox is gone\n",
                 "    what to do: remove it with \"VBoxManage unregistervm ",
                 "warning: leftovers: disk ", "/slots/7/vm_image.vdi {",
                 "} of an ended task: the file is gone\n",
                 "    what to do: remove it with \"VBoxManage closemedium disk ",
                 "A job can run on this computer (2 warnings).\n"}}),
    [](const ::testing::TestParamInfo<HostRow>& info) { return info.param.name; });

}  // namespace
