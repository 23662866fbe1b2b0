// vmpilot under the client stand-in against the real VirtualBox, one job
// option at a time, from creation through the clean-up that follows the
// failed start (this host has no VirtualBox kernel driver): every command
// accepted, the failure logged, the job finished, nothing left in
// VirtualBox's registry or the slot. Then registration of a machine folder
// that is already there, a machine that is already registered, and the
// detection through both entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/md5.h"
#include "tests/realvbox/realvbox_support.h"

namespace {

using realvbox::ENTRY;

const int kTimeout = 240;
// The machine name vmpilot derives from the client's result name.
const std::string kVmName = "kelpa_" + md5_string("kelpa_test_result").substr(0, 16);

// The machine lookup before creation and the disk lookup fail by design;
// startvm fails on this host; the deprecated audio option has its own test.
const std::vector<std::string> kExpectedRefusals = {"showvminfo", "showhdinfo", "startvm",
                                                    "--audio none"};

// What a finished job may leave in the slot besides its inputs.
const std::vector<std::string> kRunFiles = {
    "stderr.txt",      "init_data.xml",   "kelpa_finish_called",     "vbox_checkpoint.xml",
    "vbox_webapi.xml", "vbox_replay.txt", "vbox_remote_desktop.xml", "vbox_trace.txt",
    "VBoxSVC.log",     "shared",          "kelpa_temporary_exit"};

void make_disk(realvbox::SLOT& slot, const std::string& name) {
    int status = -1;
    std::string out = slot.service().run(
        "createmedium disk --filename '" + slot.path(name) + "' --size 4 --format VDI", &status);
    ASSERT_EQ(status, 0) << out;
    out = slot.service().run("closemedium disk '" + slot.path(name) + "'", &status);
    ASSERT_EQ(status, 0) << out;
}

RUN_RESULT run_job(realvbox::SLOT& slot, const std::vector<std::string>& extra = {}) {
    std::string project = slot.root() + "/project";
    mkdir(project.c_str(), 0755);
    std::vector<std::string> options = {
        "--init", "project_dir=" + project, "--init", "checkpoint_period=3600", "--timeout", "200"};
    options.insert(options.end(), extra.begin(), extra.end());
    return slot.run_client(slot.client_args(options), kTimeout);
}

struct JOB_CASE {
    const char* name;
    std::string elements;               // vbox_job.xml beyond the base
    std::vector<std::string> inputs;    // slot files the case provides
    std::vector<std::string> commands;  // pieces the replay holds
    std::vector<std::string> log;       // pieces the log holds
    std::vector<std::string> refusals;  // further commands VirtualBox may refuse
};

const char* const kBaseJob =
    "<os_name>Linux26</os_name>\n"
    "<memory_size_mb>64</memory_size_mb>\n";

// The log line of the detected VirtualBox ("7.2.22", without the package's
// suffix).
std::string detection_line() {
    std::string version = realvbox::installed_version();
    return "Detected: VirtualBox VboxManage Interface (Version: " +
           version.substr(0, version.find('_')) + ")";
}

// Builds and runs the case's job; checks everything except the result code
// of the failed start (its own test below).
void check_job(const JOB_CASE& c) {
    SCOPED_TRACE(c.name);
    realvbox::SLOT slot;
    slot.write_job(kBaseJob + c.elements);
    for (const std::string& input : c.inputs) {
        if (input.size() > 4 && input.compare(input.size() - 4, 4, ".vdi") == 0) {
            make_disk(slot, input);
        } else {
            slot.write(input, std::string(2048 * 32, '\0'));
        }
    }
    RUN_RESULT r = run_job(slot);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << slot.run_output() << log;

    std::vector<std::string> expected = kExpectedRefusals;
    expected.insert(expected.end(), c.refusals.begin(), c.refusals.end());
    std::vector<realvbox::TRACE_RECORD> refused = realvbox::refusals(slot.trace(), expected);
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    for (const std::string& piece : c.commands) {
        EXPECT_GE(slot.replay_count(piece), 1) << piece;
    }
    for (const std::string& piece : c.log) {
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    }
    EXPECT_NE(log.find("Starting VM. (" + kVmName + ", slot#0)"), std::string::npos) << log;
    EXPECT_NE(log.find("VM failed to start."), std::string::npos);
    EXPECT_NE(log.find("Removing VM from VirtualBox."), std::string::npos);

    // A failed start is a finish, with the VM and its media removed.
    EXPECT_TRUE(slot.exists("kelpa_finish_called")) << slot.run_output();
    EXPECT_FALSE(slot.exists("kelpa_temporary_exit"));
    EXPECT_TRUE(slot.registry().empty()) << slot.registry().describe();
    std::vector<std::string> kept = kRunFiles;
    kept.push_back("vbox_job.xml");
    std::vector<std::string> left = slot.leftovers(kept);
    EXPECT_TRUE(left.empty()) << "left in the slot: " << ::testing::PrintToString(left);
}

TEST(RealVboxJobs, EachOptionRunsThroughCleanUp) {
    REALVBOX_REQUIRE();
    const JOB_CASE kCases[] = {
        {"nat with forwards",
         "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
         "<port_forward><host_port>52201</host_port><guest_port>22</guest_port>"
         "<nports>2</nports></port_forward>\n",
         {"vm_image.vdi"},
         {"--nic1 nat", "--cableconnected1 on", "--natpf1 \",tcp,127.0.0.1,52201,,22\"",
          "--natpf1 \",tcp,127.0.0.1,52202,,23\""},
         {"Enabling VM Network Access.", "forwarding host port 52202 to guest port 23"},
         {}},
        {"iso with cache disk",
         "<enable_isocontextualization/>\n<enable_cache_disk/>\n",
         {"vm_isocontext.iso", "vm_cache.vdi"},
         {"--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3",
          "closemedium dvd", "closemedium disk"},
         {"Adding virtual ISO 9660 disk drive to VM. (vm_isocontext.iso)",
          "Adding virtual cache disk drive to VM. (vm_cache.vdi)"},
         {}},
        {"scsi controller",
         "<vm_disk_controller_type>scsi</vm_disk_controller_type>\n"
         "<vm_disk_controller_model>LSILogic</vm_disk_controller_model>\n",
         {"vm_image.vdi"},
         {"--add \"scsi\" --controller \"LSILogic\" --hostiocache off"},
         {},
         {}},
        {"floppy",
         "<enable_floppyio/>\n",
         {"vm_image.vdi"},
         {"--name \"Floppy Controller\" --add floppy", "closemedium floppy"},
         {"Adding virtual floppy disk drive to VM."},
         // VirtualBox opens (and so registers) any disk file that showhdinfo
         // names; the stale-media removal before the creation then also
         // closes the floppy image, which does not exist yet.
         {"closemedium floppy \""}},
        {"shared and scratch folders",
         "<enable_shared_directory/>\n<enable_scratch_directory/>\n",
         {"vm_image.vdi"},
         {"sharedfolder add \"" + kVmName + "\" --name \"shared\"",
          "sharedfolder add \"" + kVmName + "\" --name \"scratch\""},
         {"Enabling shared directory for VM.", "Enabling scratch shared directory for VM."},
         {}},
        {"remote desktop with Debian's pack",
         "<enable_remotedesktop/>\n",
         {"vm_image.vdi"},
         {"list extpacks"},
         {"Required extension pack not installed, remote desktop not enabled."},
         {}},
    };
    for (const JOB_CASE& c : kCases) check_job(c);
}

// VirtualBox's start failure carries NS_ERROR_FAILURE on its Details line;
// the job finishes with that code, not with the exit code of the VM process
// quoted before it.
TEST(RealVboxJobs, FailedStartFinishesWithTheDetailsCode) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot;
    slot.write_job(kBaseJob);
    make_disk(slot, "vm_image.vdi");
    RUN_RESULT r = run_job(slot);
    ASSERT_TRUE(r.exited) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "-2147467259\n") << slot.log();
    EXPECT_EQ(r.status, (-2147467259) & 0xff);
    EXPECT_NE(slot.log().find("Error in start VM for VM: -2147467259"), std::string::npos)
        << slot.log();
}

// The machine of an earlier run of this job: disk on its controller, the
// network throttle group and, when asked, the checkpoint snapshot; left
// registered or (unregistered) as a folder in the slot.
void build_earlier_machine(realvbox::SLOT& slot, bool snapshot, bool registered) {
    const std::string vm = kVmName;
    const std::vector<std::string> commands = {
        "createvm --name " + vm + " --basefolder '" + slot.dir() + "' --ostype Linux26 --register",
        "storagectl " + vm + " --name 'Hard Disk Controller' --add ide --controller PIIX4",
        "storageattach " + vm + " --storagectl 'Hard Disk Controller' --port 0 --device 0 " +
            "--type hdd --medium '" + slot.path("vm_image.vdi") + "'",
        "bandwidthctl " + vm + " add " + vm + "_net --type network --limit 1024G",
    };
    int status = -1;
    for (const std::string& command : commands) {
        std::string out = slot.service().run(command, &status);
        ASSERT_EQ(status, 0) << command << "\n" << out;
    }
    if (snapshot) {
        std::string out = slot.service().run("snapshot " + vm + " take kelpa_100", &status);
        ASSERT_EQ(status, 0) << out;
    }
    if (!registered) {
        std::string out = slot.service().run("unregistervm " + vm, &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_TRUE(slot.registry().vms.empty()) << slot.registry().describe();
        ASSERT_TRUE(slot.exists(vm + "/" + vm + ".vbox"));
    }
}

// A machine folder from an earlier run, no longer registered: vmpilot
// registers it instead of creating a machine, and removes it at the end.
TEST(RealVboxJobs, ExistingMachineFolderIsRegistered) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot;
    slot.write_job(kBaseJob);
    make_disk(slot, "vm_image.vdi");
    build_earlier_machine(slot, false, false);

    RUN_RESULT r = run_job(slot);
    ASSERT_TRUE(r.exited) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(log.find("Register VM. (" + kVmName + ", slot#0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Create VM."), std::string::npos);
    EXPECT_EQ(
        slot.replay_count("registervm \"" + slot.dir() + "/" + kVmName + "/" + kVmName + ".vbox\""),
        1);
    std::vector<realvbox::TRACE_RECORD> refused =
        realvbox::refusals(slot.trace(), kExpectedRefusals);
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    EXPECT_TRUE(slot.exists("kelpa_finish_called"));
    EXPECT_TRUE(slot.registry().empty()) << slot.registry().describe();
    EXPECT_FALSE(slot.exists(kVmName));
}

// A restart after a checkpoint: the registered machine is restored from its
// snapshot (a powered-off restore) and started as it is; the clean-up after
// the failed start deletes the snapshot with the machine.
TEST(RealVboxJobs, RegisteredMachineIsRestoredFromItsSnapshot) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot;
    slot.write_job(kBaseJob);
    make_disk(slot, "vm_image.vdi");
    build_earlier_machine(slot, true, true);
    slot.write("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n    <elapsed_time>100.0</elapsed_time>\n"
               "    <cpu_time>90.0</cpu_time>\n    <webapi_port>0</webapi_port>\n"
               "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");

    RUN_RESULT r = run_job(slot);
    ASSERT_TRUE(r.exited) << slot.log();
    std::string log = slot.log();
    EXPECT_EQ(log.find("Create VM."), std::string::npos) << log;
    EXPECT_EQ(log.find("Register VM."), std::string::npos);
    EXPECT_EQ(log.find("unfinished creation"), std::string::npos);
    EXPECT_EQ(slot.replay_count("createvm"), 0);
    EXPECT_EQ(slot.replay_count("snapshot \"" + kVmName + "\" restorecurrent"), 1);
    EXPECT_EQ(slot.replay_count("startvm \"" + kVmName + "\" --type headless"), 1);
    EXPECT_GE(slot.replay_count("snapshot \"" + kVmName + "\" delete"), 1);
    std::vector<realvbox::TRACE_RECORD> refused =
        realvbox::refusals(slot.trace(), kExpectedRefusals);
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    EXPECT_TRUE(slot.registry().empty()) << slot.registry().describe();
    EXPECT_FALSE(slot.exists(kVmName));
}

// The binary prints the version alone: VirtualBox is detected, ready, and
// the job's VM is built.
TEST(RealVboxJobs, DetectionThroughTheBinary) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot(ENTRY::BINARY);
    slot.write_job(kBaseJob);
    make_disk(slot, "vm_image.vdi");
    RUN_RESULT r = run_job(slot, {"--init", "vbox_window=0"});
    ASSERT_TRUE(r.exited);
    std::string log = slot.log();
    EXPECT_NE(log.find(detection_line()), std::string::npos) << log;
    EXPECT_EQ(log.find("kernel modules"), std::string::npos);
    EXPECT_NE(log.find("Create VM."), std::string::npos);
    EXPECT_NE(log.find("Adding network bandwidth throttle group to VM."), std::string::npos);
}

// Debian's script warns that /dev/vboxdrv is missing before every output:
// the version is still read, the host is not ready, and the job waits with
// a temporary exit instead of building a VM that cannot start.
TEST(RealVboxJobs, DetectionThroughDebiansScript) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot(ENTRY::DEBIAN_SCRIPT);
    slot.write_job(kBaseJob);
    make_disk(slot, "vm_image.vdi");
    RUN_RESULT r = run_job(slot);
    ASSERT_TRUE(r.exited);
    std::string log = slot.log();
    EXPECT_NE(log.find(detection_line()), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: The VirtualBox kernel modules are not loaded."),
              std::string::npos);
    EXPECT_NE(log.find("WARNING: Please update/recompile VirtualBox kernel drivers."),
              std::string::npos);
    EXPECT_NE(log.find("Could not communicate with VM Hypervisor. Rescheduling execution for a "
                       "later date."),
              std::string::npos);
    EXPECT_EQ(slot.read("kelpa_temporary_exit"),
              "86400\nPlease update/recompile VirtualBox kernel drivers.\n");
    EXPECT_EQ(slot.replay_count("createvm"), 0);
    EXPECT_TRUE(slot.registry().empty()) << slot.registry().describe();
    EXPECT_TRUE(slot.exists("vm_image.vdi"));
}

}  // namespace

namespace {

// The slot of an earlier task that was never cleaned up: its VM (another
// name) holds the slot's disk, the client has wiped the slot and copied a new
// image (another UUID) to the same path. vmpilot removes the earlier VM and
// its stale registry entry, attaches the new disk and goes on to the start
// (which fails on this host), instead of reading VirtualBox's refusal of the
// attachment as a session lock and postponing the job.
TEST(RealVboxJobs, StaleRegistryEntryOfAnEarlierTaskIsRemoved) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot;
    realvbox::SERVICE& vbox = slot.service();
    slot.write_job(kBaseJob);
    make_disk(slot, "vm_image.vdi");
    int status = -1;
    std::string out = vbox.run("createvm --name kelpa_earlier --basefolder '" + slot.dir() +
                                   "' --ostype Linux26 --register",
                               &status);
    ASSERT_EQ(status, 0) << out;
    const std::string earlier = out.substr(out.find("UUID: ") + 6, 36);
    for (const std::string& args :
         {std::string("storagectl kelpa_earlier --name SATA --add sata"),
          "storageattach kelpa_earlier --storagectl SATA --port 0 --device 0 --type hdd "
          "--setuuid '' --medium '" +
              slot.path("vm_image.vdi") + "'"}) {
        out = vbox.run(args, &status);
        ASSERT_EQ(status, 0) << args << "\n" << out;
    }
    ASSERT_EQ(system(("rm -rf '" + slot.path("kelpa_earlier") + "'").c_str()), 0);
    make_disk(slot, "new.vdi");
    ASSERT_EQ(rename(slot.path("new.vdi").c_str(), slot.path("vm_image.vdi").c_str()), 0);
    out = vbox.run("showhdinfo '" + slot.path("vm_image.vdi") + "'");
    ASSERT_NE(out.find("does not match the value"), std::string::npos) << out;

    RUN_RESULT r = run_job(slot);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << slot.run_output() << log;
    EXPECT_NE(log.find("Removing stale media registry entry. (" + slot.path("vm_image.vdi") + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Deregistering VM. (" + earlier + ", slot#0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("session lock"), std::string::npos) << log;
    std::vector<std::string> expected = kExpectedRefusals;
    expected.push_back(earlier);  // the earlier VM's folder is gone: changes to it fail
    std::vector<realvbox::TRACE_RECORD> refused = realvbox::refusals(slot.trace(), expected);
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    EXPECT_EQ(slot.replay_count("internalcommands sethduuid \"" + slot.path("vm_image.vdi") + "\""),
              1);
    EXPECT_EQ(slot.replay_count("storageattach \"" + kVmName +
                                "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                                "--type hdd --medium \"" +
                                slot.path("vm_image.vdi") + "\""),
              1);
    EXPECT_TRUE(slot.registry().empty()) << slot.registry().describe();
    EXPECT_NE(log.find("Starting VM. (" + kVmName + ", slot#0)"), std::string::npos) << log;
    EXPECT_TRUE(slot.exists("kelpa_finish_called")) << slot.run_output();
    EXPECT_FALSE(slot.exists("kelpa_temporary_exit"));
    EXPECT_TRUE(slot.registry().vms.empty()) << slot.registry().describe();
}

// Two tasks of one volunteer under one VirtualBox service, their disks
// copies of one image (one UUID), started together so that one's start-up
// meets the other's: each disk gets a UUID of its own, both tasks are built,
// fail to start on this host and are cleaned up, and nothing of either is
// left in VirtualBox's registry. Repeated, since the order in which the two
// meet differs from run to run.
TEST(RealVboxJobs, TwoTasksUnderOneServiceLeaveNothing) {
    REALVBOX_REQUIRE();
    const int kRuns = 5;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        realvbox::SLOT first;
        realvbox::SLOT second(first);
        realvbox::SLOT* slots[] = {&first, &second};
        make_disk(first, "vm_image.vdi");
        second.write("vm_image.vdi", first.read("vm_image.vdi"));
        for (int i = 0; i < 2; ++i) {
            realvbox::SLOT& slot = *slots[i];
            slot.write_job(kBaseJob);
            std::string project = slot.root() + "/project";
            mkdir(project.c_str(), 0755);
            slot.start(client_binary(),
                       slot.client_args({"--init", "project_dir=" + project, "--init",
                                         "checkpoint_period=3600", "--init",
                                         "result_name=task_" + std::to_string(i), "--init",
                                         "slot=" + std::to_string(i), "--timeout", "200"}));
        }
        for (int i = 0; i < 2; ++i) {
            realvbox::SLOT& slot = *slots[i];
            SCOPED_TRACE("task " + std::to_string(i));
            RUN_RESULT r = slot.finish(kTimeout);
            std::string log = slot.log();
            ASSERT_TRUE(r.exited) << slot.run_output() << log;
            EXPECT_NE(log.find("Removing VM from VirtualBox."), std::string::npos) << log;
            EXPECT_TRUE(slot.exists("kelpa_finish_called")) << slot.run_output();
            EXPECT_FALSE(slot.exists("vm_image.vdi"));
            std::vector<realvbox::TRACE_RECORD> refused =
                realvbox::refusals(slot.trace(), kExpectedRefusals);
            EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
        }
        EXPECT_TRUE(first.registry().empty()) << first.registry().describe();
    }
}

}  // namespace
