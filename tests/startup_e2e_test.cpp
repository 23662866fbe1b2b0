// Start-up checks and the start-up failure table, run against the VirtualBox
// stand-in with injected host conditions and faults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"
#include "vm/vbox_codes.h"

namespace {

const int kTimeout = 150;

// Shared by the two rows where hardware virtualisation is off, so both settings have to lead to
// the same explanation. The indent and the newline are part of the match.
const char* const kBlock5Line = "    Please enable this feature in your computer's BIOS.\n";

// One injected fault and the outcome it must have. The unused half of a row is a filler: temporary
// rows give status 0, which is not read, and finishing rows give an empty temporary_file, which is
// not compared.
struct FailureRow {
    const char* name;
    const char* standin_conf;
    // Selects which exit file is checked: true for kelpa_temporary_exit, false for
    // kelpa_finish_called.
    bool temporary;
    const char* temporary_file;    // expected kelpa_temporary_exit
    // The full signed value, as kelpa_finish_called holds it; the process status is derived from
    // it by keeping the low byte.
    int status;                    // expected exit status of a finish
    const char* log_text;          // a line of the explanation
    // False means only that the registered VMs are not checked, not that one must be left over.
    bool cleaned_up;               // no VM left registered
    // Compared right after "NOTE: What to do: ", so it has to be the start of the advice; the rest
    // may be left off. Null leaves the advice unchecked.
    const char* advice = nullptr;  // the line that says what to do, when one does
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

class StartupFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(StartupFailure, FollowsTheTable) {
    const FailureRow& row = GetParam();
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    slot.write_standin_conf(row.standin_conf);
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    // Fatal, because the status and the files of a run that was still going would say nothing
    // about the row.
    ASSERT_TRUE(r.exited) << log;
    if (row.temporary) {
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(slot.read("kelpa_temporary_exit"), row.temporary_file) << log;
        EXPECT_FALSE(slot.exists("kelpa_finish_called"));
    } else {
        // A process status keeps only the low eight bits: -148 arrives as 108 and -182 as 74.
        // NS_ERROR_FAILURE, logged as -2147467259 (0x80004005), arrives as 5. The exit file below
        // is what tells apart codes that share a low byte.
        EXPECT_EQ(r.status, row.status & 0xff) << log;
        EXPECT_EQ(slot.read("kelpa_finish_called"), std::to_string(row.status) + "\n") << log;
        EXPECT_TRUE(slot.exists("vbox_checkpoint.xml"));
    }
    EXPECT_NE(log.find(row.log_text), std::string::npos) << log;
    if (row.advice) {
        EXPECT_NE(log.find(std::string("NOTE: What to do: ") + row.advice), std::string::npos)
            << log;
    }
    // Both lists are needed: the first shows that no VM is registered, the second that none is
    // still running.
    if (row.cleaned_up) {
        EXPECT_FALSE(slot.any_vm_registered()) << slot.vboxmanage("list vms");
        EXPECT_EQ(slot.vboxmanage("list runningvms"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartupFailure,
    ::testing::Values(
        FailureRow{"SessionLock", "fault * \"startvm *\" code 0x80BB0007\n", true,
                   "86400\nVM environment needed to be cleaned up.\n", 0,
                   "   NOTE: VM session lock error encountered.\n", false},
        FailureRow{"RpcServerUnavailable", "fault * \"startvm *\" rpc\n", false, "", -148,
                   "    VboxSvc crashed while attempting to restore the current snapshot.", false},
        FailureRow{"VtxDisabled", "vm \"kelpa_*\" start-fail VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
                   false, "", -148, kBlock5Line, true,
                   "restart the computer, open its firmware setup (BIOS or UEFI)"},
        // The host's virtualisation off in the firmware (not one VM's fault).
        FailureRow{"VirtualisationOffInTheFirmware", "hw-virt off\n", false, "", -148, kBlock5Line,
                   true, "restart the computer, open its firmware setup (BIOS or UEFI)"},
        FailureRow{"VtxUnsupported", "vm \"kelpa_*\" start-fail VERR_VMX_NO_VMX\n", false, "",
                   NS_ERROR_FAILURE,
                   "   NOTE: VirtualBox has reported an improperly configured virtual machine.",
                   true, "this processor offers no VT-x or AMD-V to VirtualBox"},
        FailureRow{"VtxInUse", "vm \"kelpa_*\" start-fail VERR_SVM_IN_USE\n", true,
                   "86400\nForign VM Hypervisor locked hardware acceleration features.\n", 0,
                   "another hypervisor has locked the hardware acceleration", false,
                   "close the other hypervisor (KVM, VMware, Hyper-V) while tasks run"},
        FailureRow{"HostOutOfMemory", "vm \"kelpa_*\" start-fail VERR_NO_MEMORY\n", true,
                   "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n", 0,
                   "   NOTE: VirtualBox has failed to allocate enough memory to start the "
                   "configured virtual machine.",
                   false, "close other programs or let the KELPA client use less memory"},
        // VirtualBox started the VM but its process id never showed: the
        // finish must not leave it running or registered.
        FailureRow{"NoProcessId", "vm \"kelpa_*\" no-pid\n", false, "", -182, "VM failed to start.",
                   true},
        FailureRow{"GenericFailureDumpsLogs", "vm \"kelpa_*\" start-fail VINF_SUCCESS\n", false, "",
                   NS_ERROR_FAILURE, "\n    Hypervisor System Log:\n", true},
        // VirtualBox run directly without its kernel driver: the result is
        // the Details line's code, not the VM process's exit code 1 that
        // the message quotes first.
        FailureRow{"KernelDriverMissing", "kernel-modules missing\npackaging binary\n", false, "",
                   NS_ERROR_FAILURE, "Error in start VM for VM: -2147467259\n", true,
                   "load VirtualBox's kernel driver: \"sudo /sbin/vboxconfig\""},
        // A step refused without a result code fails creation at once.
        FailureRow{"StepRefusedWithoutACode",
                   "fault * \"storageattach *\" nocode Could not find a controller named 'Hard "
                   "Disk Controller'\n",
                   false, "", -185, "Error in storage attach (fixed disk) for VM: -185\n", true}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

TEST(Startup, NoVirtualBoxIsATemporaryExitBeforeTheCommandLine) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.start(vmpilot_binary(), {"--trickle", "60"}, /*with_standin=*/false);
    RUN_RESULT r = slot.finish(kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(log.find("Could not detect VM Hypervisor. Rescheduling execution for a later date."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("NOTE: What to do: install VirtualBox (your distribution's virtualbox "
                       "package or VirtualBox's own), or add the folder that holds VBoxManage "
                       "to the PATH"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Feature: Enabling trickle-ups"), std::string::npos);
    // 86400 seconds is one day, the delay used throughout these tests for conditions that somebody
    // has to put right on the host.
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nDetection of VM Hypervisor failed.\n");
}

// init_data.xml that the client wrote but this process cannot read: a
// temporary exit naming the file before anything reaches VirtualBox, not a
// run without the client.
TEST(Startup, UnreadableInitDataIsATemporaryExitNamingTheFile) {
    // Two kinds of non-regular file have to give the same message. Opening a FIFO for reading
    // normally waits for a writer, and there is none here, so a vmpilot that simply opened the
    // file would hang until the timeout.
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "directory");
        E2E_SLOT slot;
        slot.write_job(runnable_job());
        slot.write_guest("sleep 600");
        const std::string path = slot.path("init_data.xml");
        // mkfifo and mkdir both return 0 on success, so one assertion covers whichever was called.
        ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0644) : mkdir(path.c_str(), 0755), 0);
        RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
        std::string log = slot.log();
        ASSERT_TRUE(r.exited) << log;
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(log.find(" Can't read init data file " + path + ": not a regular file\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" Exiting; the client will start the task again in 600 seconds\n"),
                  std::string::npos)
            << log;
        // Falling back to a run without the client would log this word; the file exists, so that
        // fallback would be wrong.
        EXPECT_EQ(log.find("standalone"), std::string::npos) << log;
        // The delay is 600 here, not 86400, and has to agree with the number in the log line
        // above. The reason is worded differently from the log, with the cause in brackets.
        EXPECT_EQ(slot.read("kelpa_temporary_exit"),
                  "600\nCan't read the init data file " + path + " (not a regular file).\n");
        // VBoxManage calls are recorded in this file, so its absence shows that the exit came
        // before the first of them.
        EXPECT_FALSE(slot.exists("vbox_replay.txt"));
    }
}

TEST(Startup, IncompatibleVersionIsANotice) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    // The release part "r91027" must be dropped: the log is expected to show plain 4.3.0.
    slot.write_standin_conf("version 4.3.0r91027\n");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(slot.log().find("Detected: VirtualBox VboxManage Interface (Version: 4.3.0)"),
              std::string::npos);
    EXPECT_NE(slot.log().find("Incompatible version of VirtualBox detected. Please upgrade to a "
                              "later version."),
              std::string::npos);
    EXPECT_NE(slot.log().find("NOTE: What to do: install a newer VirtualBox release.\n"),
              std::string::npos);
    // The third line, "notice", sets this exit apart from the other temporary exits here, which
    // end after the reason.
    EXPECT_EQ(slot.read("kelpa_temporary_exit"),
              "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n");
}

// Contrast with the KernelDriverMissing row: there the packaging is "binary", the fault shows only
// when the VM starts, and the job finishes with an error. Here it is noticed during the checks, so
// the job is merely put off.
TEST(Startup, KernelModulesMissingIsNotReady) {
    // Oracle's launcher and Debian's and Ubuntu's script word it apart.
    for (const char* packaging : {"oracle", "debian"}) {
        SCOPED_TRACE(packaging);
        E2E_SLOT slot;
        slot.write_job(runnable_job());
        // The version carries a distribution suffix as well: 7.2.22_Debianr175245 has to be logged
        // as 7.2.22 even though the driver warning is part of what VBoxManage reports.
        slot.write_standin_conf(std::string("kernel-modules missing\npackaging ") + packaging +
                                "\nversion 7.2.22_Debianr175245\n");
        RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
        std::string log = slot.log();
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(log.find("Detected: VirtualBox VboxManage Interface (Version: 7.2.22)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("WARNING: The VirtualBox kernel modules are not loaded.\n"),
                  std::string::npos);
        EXPECT_NE(log.find("WARNING: Please update/recompile VirtualBox kernel drivers.\n"),
                  std::string::npos);
        EXPECT_NE(log.find("Could not communicate with VM Hypervisor. Rescheduling execution "
                           "for a later date."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("NOTE: What to do: load VirtualBox's kernel driver: \"sudo "
                           "/sbin/vboxconfig\" with VirtualBox's own package, \"sudo modprobe "
                           "vboxdrv\""),
                  std::string::npos)
            << log;
        EXPECT_EQ(slot.read("kelpa_temporary_exit"),
                  "86400\nPlease update/recompile VirtualBox kernel drivers.\n");
        EXPECT_FALSE(slot.exists("kelpa_finish_called"));
        EXPECT_FALSE(slot.any_vm_registered());
    }
}

// Bridged mode on a host that lists no interface to bridge to is a host
// condition: nothing is built and the job is tried again later.
TEST(Startup, BridgedJobWithoutAnInterfaceWaits) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<network_bridged_mode>1</network_bridged_mode>\n"));
    slot.write_guest("sleep 600");
    slot.write_standin_conf("bridged none\n");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(log.find("WARNING: VirtualBox lists no host network interface to bridge the VM to."),
              std::string::npos)
        << log;
    EXPECT_EQ(slot.read("kelpa_temporary_exit"),
              "86400\nNo host network interface available for bridged mode.\n");
    EXPECT_FALSE(slot.exists("kelpa_finish_called"));
    EXPECT_FALSE(slot.any_vm_registered()) << slot.vboxmanage("list vms");
    // No VM registered at the end could also mean one was built and removed again; the recorded
    // calls rule that out.
    EXPECT_EQ(slot.read("vbox_replay.txt").find("createvm"), std::string::npos);
    EXPECT_EQ(slot.read("vbox_replay.txt").find("--bridgeadapter1"), std::string::npos);
}

// Without its shared folder the guest could never report its result: a
// file in the way ends the job before anything is built.
TEST(Startup, SharedThatIsAFileEndsTheJob) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    slot.write("shared", "not a directory");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    // -111 & 0xff is 145, the status the parent process sees; the exit file keeps -111.
    EXPECT_EQ(r.status, -111 & 0xff) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "-111\n");
    EXPECT_NE(log.find("ERROR: 'shared' exists but is not a directory."), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: The guest's shared folder cannot be set up: '" + slot.dir() +
                       "/shared' is not a directory. The job ends with status -111 before its VM "
                       "is built; remove or rename the file of that name among the job's files."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Create VM."), std::string::npos) << log;
    EXPECT_FALSE(slot.any_vm_registered());
    // The file in the way belongs to the job, so it must be neither replaced nor emptied.
    EXPECT_EQ(slot.read("shared"), "not a directory");
}

// Covers a start-up that succeeds, with one source that can be copied, one that is missing and one
// outside the slot. The job ends with status 0 through its duration of 2 seconds, long before the
// guest's sleep is over.
TEST(Startup, StartupMessagesInOrder) {
    E2E_SLOT slot;
    slot.write_job(
        runnable_job("<copy_to_shared>input.dat</copy_to_shared>\n"
                     "<copy_to_shared>missing.dat</copy_to_shared>\n"
                     "<copy_to_shared>../outside.dat</copy_to_shared>\n"
                     "<job_duration>2</job_duration>\n"));
    slot.write("input.dat", "input");
    // The file really exists, so the expected failure to copy it comes from its path and not from
    // a missing source, unlike missing.dat, which is never written.
    slot.write("../outside.dat", "outside the slot");
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run_vmpilot({"--trickle", "3600", "--nthreads", "2"}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << slot.log();
    std::string log = slot.log();
    const char* in_order[] = {
        "vmpilot (7.7.26171): starting",
        "Feature: Checkpoint interval offset (",
        "Feature: Enabling trickle-ups (Interval: 3600.000000)",
        "Detected: VirtualBox VboxManage Interface (Version: 7.0.14)",
        "Detected: Headless Mode Disabled",
        "Detected: Minimum checkpoint interval (600.000000 seconds)",
        "Successfully copied 'input.dat' to the shared directory.",
        "Failed to copy 'missing.dat' to the shared directory.",
        "Failed to copy '../outside.dat' to the shared directory.",
        "Reporting VM Process ID to KELPA.",
    };
    // Each search starts where the previous text was found, so a text that occurs only earlier in
    // the log counts as missing. Other lines may stand in between. The position is not moved past
    // the match, so two neighbouring entries must not match at the same place.
    size_t pos = 0;
    for (const char* text : in_order) {
        size_t found = log.find(text, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
        pos = found;
    }
    EXPECT_EQ(slot.read("shared/input.dat"), "input");
    // Joined to the shared folder, the name would give shared/../outside.dat, which is outside.dat
    // in the slot itself; that is where a wrongly made copy would land.
    EXPECT_FALSE(slot.exists("outside.dat"));
    EXPECT_GE(slot.replay_count("--cpus 2"), 1) << slot.read("vbox_replay.txt");
    // No init_data.xml is written here, and the VM gets this fixed name.
    EXPECT_GE(slot.replay_count("createvm --name \"kelpa_standalone\""), 1);
}

}  // namespace

// --help and --version print and exit before anything reaches the working
// directory or VirtualBox: no log, no lock, no VBoxManage call. A value taken
// by another option is not one of them, and the job then starts as always.
TEST(Startup, HelpAndVersionPrintWithoutTouchingTheSlot) {
    // Has to outlive the table below, which keeps a bare pointer into its text.
    const std::string version_line = "vmpilot 7.7.26171 (revision ";
    struct {
        std::vector<std::string> args;
        const char* printed;  // start of the output; null: a job starts
    } cases[] = {
        {{"--version"}, version_line.c_str()},
        {{"--help"}, "Usage: vmpilot [--trickle SECONDS]"},
        {{"-h"}, "Usage: vmpilot [--trickle SECONDS]"},
        {{"--nthreads", "2", "--register_only", "--help"}, "Usage: vmpilot "},
        {{"--trickle", "--version"}, nullptr},
    };
    // No job file is written on purpose: the slot starts empty, so anything found in it afterwards
    // was put there by vmpilot.
    for (const auto& c : cases) {
        E2E_SLOT slot;
        RUN_RESULT r = slot.run_vmpilot(c.args, kTimeout);
        std::string out = slot.run_output();
        ASSERT_TRUE(r.exited) << c.args.back();
        if (!c.printed) {
            // No job file: the job starts and ends with the parse error.
            EXPECT_NE(slot.log().find("vmpilot (7.7.26171): starting (revision "),
                      std::string::npos)
                << slot.log();
            EXPECT_TRUE(slot.exists("stderr.txt"));
            // The counterpart of the emptiness check below: a job that starts does leave entries
            // in VirtualBox's home, so finding none there is real evidence that it was not
            // reached.
            EXPECT_FALSE(test_support::dir_entries(slot.vbox_home()).empty())
                << "VirtualBox was asked";
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.args.back();
        // Compares only the beginning, so the rest of the help text and the revision may change
        // freely.
        EXPECT_EQ(out.compare(0, strlen(c.printed), c.printed), 0) << out;
        EXPECT_EQ(out.back(), '\n') << out;
        EXPECT_TRUE(test_support::dir_entries(slot.dir()).empty())
            << c.args.back()
            << " left: " << ::testing::PrintToString(test_support::dir_entries(slot.dir()));
        EXPECT_TRUE(test_support::dir_entries(slot.vbox_home()).empty())
            << c.args.back() << " reached VirtualBox: "
            << ::testing::PrintToString(test_support::dir_entries(slot.vbox_home()));
    }
}

// The version line names the same build as the banner of a job's log.
TEST(Startup, VersionMatchesTheBanner) {
    E2E_SLOT slot;
    ASSERT_TRUE(slot.run_vmpilot({"--version"}, kTimeout).exited);
    std::string out = slot.run_output();
    const std::string prefix = "vmpilot 7.7.26171 (revision ";
    ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
    EXPECT_EQ(count_of(out, "\n"), 1) << "one line and nothing on standard error: " << out;
    // Takes what stands between the prefix and the first closing bracket. The prefix is 28
    // characters long, so for a revision "abc" the bracket is at 31 and the length is 31 - 28 = 3.
    std::string revision = out.substr(prefix.size(), out.find(')') - prefix.size());
    ASSERT_FALSE(revision.empty()) << out;

    // A second slot, so that the log searched below comes from the job's run alone.
    E2E_SLOT job;
    job.write_job(runnable_job());
    job.write_guest("sleep 600");
    ASSERT_TRUE(job.run_vmpilot({"--register_only"}, kTimeout).exited);
    // The bracket and newline after the revision make the match exact; without them a longer
    // revision in the banner that merely begins the same would pass.
    EXPECT_NE(job.log().find("vmpilot (7.7.26171): starting (revision " + revision + ")\n"),
              std::string::npos)
        << job.log();
}
