// create_vm against the VBoxManage stand-in: the command of every step, the
// stop at a failing step, the controller rules, the acceleration decision,
// floppy, port forwards, remote desktop, shared folders and hostile names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "floppyio/floppyio.h"
#include "lib/error_numbers.h"
#include "tests/support/job_edit.h"
#include "tests/support/vbox_test_support.h"
#include "vm/vbox_codes.h"
#include "vm/vboxmanage.h"

using test_support::edit_job;

namespace {

using vbox_test::count_of;
using vbox_test::InitData;
using vbox_test::read_file;
using vbox_test::shell;
using vbox_test::write_file;

// The tests share vm, env and slot_dir from VboxTest. They set up the job, call create_vm, then
// compare the recorded command lines returned by replay() as text. Spacing and quoting therefore
// count: a change in how a command is built shows up here even if VirtualBox would accept both
// forms.
class CreateVmTest : public vbox_test::VboxTest {
  protected:
    std::string q(const std::string& value) { return vboxmanage::shell_quote(value); }
    // Ends in a space, so an option can be appended directly. Most modifyvm expectations also end
    // in a space, because the recorded command does; without it an exact comparison fails.
    std::string prefix() { return "VBoxManage -q modifyvm \"kelpa_test\" "; }
    // Picks the command that creates the disk controller. The search text includes --add, so
    // storageattach lines that name the same controller do not match, and neither does the floppy
    // controller.
    std::string storagectl_line() {
        int at = replay_index("--name \"Hard Disk Controller\" --add");
        // No such command gives an empty string instead of an index of -1 into the vector. Callers
        // check the length first, so a missing step fails as an assertion.
        return at < 0 ? "" : replay()[at];
    }
};

// This is the reference for the whole sequence of a job with no optional features. Other tests
// rely on the same order when they look at neighbouring commands or at the last one that ran.
TEST_F(CreateVmTest, PlainJobRunsEveryStepInOrder) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    std::string log = testing::internal::GetCapturedStderr();

    const std::string s = slot_dir;
    // The cable is switched off twice: once as part of choosing the NAT mode and once as a
    // separate network access step. The separate step is the one that becomes "on" when the job
    // enables the network. The disk is looked up with list hdds and given its UUID before
    // storageattach opens it.
    std::vector<std::string> expected = {
        "VBoxManage -q createvm --name \"kelpa_test\" --basefolder \"" + s +
            "\" --ostype \"Linux26\" --register",
        prefix() + "--description \"result_1\" ",
        prefix() + "--memory 256 ",
        prefix() + "--cpus 2 ",
        prefix() + "--acpi on --ioapic on ",
        prefix() + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        prefix() + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        prefix() + "--cableconnected1 off ",
        prefix() + "--usb off ",
        prefix() + "--uart1 off --uart2 off ",
        prefix() + "--lpt1 off --lpt2 off ",
        prefix() + "--audio-enabled off ",  // the stand-in is 7.0
        prefix() + "--clipboard disabled ",
        prefix() + "--draganddrop disabled ",
        "VBoxManage -q storagectl \"kelpa_test\" --name \"Hard Disk Controller\" --add \"ide\" "
        "--controller \"PIIX4\" ",
        "VBoxManage -q list hdds ",
        "VBoxManage -q internalcommands sethduuid \"" + s + "/vm_image.vdi\" ",
        "VBoxManage -q storageattach \"kelpa_test\" --storagectl \"Hard Disk Controller\" --port 0 "
        "--device 0 --type hdd --medium \"" +
            s + "/vm_image.vdi\" ",
        "VBoxManage -q bandwidthctl \"kelpa_test\" add \"kelpa_test_net\" --type network --limit "
        "1024G ",
        prefix() + "--nicbandwidthgroup1 \"kelpa_test_net\" ",
    };
    // The whole vectors are compared, so an extra, missing, repeated or moved command fails as
    // surely as a wrong one. A new step in create_vm needs a new entry at its exact place.
    EXPECT_EQ(replay(), expected);
    EXPECT_EQ(vm.vm_identifier(), "kelpa_test");
    EXPECT_EQ(vm_state("kelpa_test"), "poweroff");
    // Besides the commands, the model must be able to find the machine's configuration file that
    // createvm left behind.
    EXPECT_TRUE(vm.has_machine_config_file());

    // One message per reported step. The bandwidth message says 1024GB while the command says
    // 1024G; both come from the default used when the job sets no limit.
    for (const char* message : {
             "Create VM. (kelpa_test, slot#3)",
             "Setting Memory Size for VM. (256MB)",
             "Setting CPU Count for VM. (2)",
             "Setting Chipset Options for VM.",
             "Setting Boot Options for VM.",
             "Setting Network Configuration for NAT.",
             "Disabling VM Network Access.",
             "Disabling USB Support for VM.",
             "Disabling COM Port Support for VM.",
             "Disabling LPT Port Support for VM.",
             "Disabling Audio Support for VM.",
             "Disabling Clipboard Support for VM.",
             "Disabling Drag and Drop Support for VM.",
             "Adding storage controller(s) to VM.",
             "Adding virtual disk drive to VM. (vm_image.vdi)",
             "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)",
         }) {
        // The search text starts with the end of the log prefix and closes with a newline, so a
        // message must fill the rest of its line. A longer message that merely contains this one
        // does not count.
        EXPECT_NE(log.find(std::string("): ") + message + "\n"), std::string::npos) << message;
    }
}

TEST_F(CreateVmTest, MemoryIsTruncatedToWholeMegabytes) {
    // The fraction is dropped, not rounded: 512.9 becomes 512, where rounding would give 513. The
    // space after 512 in the expected command keeps a longer number or a decimal part from
    // matching.
    edit_job(vm)->memory_size_mb = 512.9;
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(replay_count(prefix() + "--memory 512 "), 1u);
}

TEST_F(CreateVmTest, FailingStepStopsCreationWithItsResult) {
    // The pattern selects the command to fail and is written without the shell's quotes;
    // failing_piece is looked for in the recorded command, which has them. The cable case spells
    // out the full command because the NAT step also contains "--cableconnected1 off". Its
    // failing_piece starts with the quote that closes the VM name, so only the separate cable step
    // matches.
    struct Case {
        const char* pattern;
        const char* failing_piece;
    } cases[] = {
        {"createvm *", "createvm --name"},
        {"modifyvm * --memory *", "--memory 256 "},
        {"modifyvm * --cpus *", "--cpus 2 "},
        {"modifyvm * --acpi *", "--acpi on"},
        {"modifyvm * --boot1 *", "--boot1 disk"},
        {"modifyvm * --nic1 nat *", "--nic1 nat"},
        {"modifyvm kelpa_test --cableconnected1 off", "\" --cableconnected1 off "},
        {"storagectl *", "storagectl"},
        {"storageattach *", "storageattach"},
        {"bandwidthctl *", "bandwidthctl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Each case needs a fresh VM and an empty record, since the checks below count back from
        // the last command.
        restart();
        set_standin_conf(std::string("fault * \"") + c.pattern + "\" code 0x80bb0004\n");
        testing::internal::CaptureStderr();
        // The code 0x80bb0004 printed by VBoxManage must come back as create_vm's own result, not
        // as a general failure value.
        EXPECT_EQ(vm.create_vm(), VBOX_E_FILE_ERROR);
        std::string log = testing::internal::GetCapturedStderr();

        std::vector<std::string> lines = replay();
        // Guards the unsigned subtraction below: with fewer than six lines, size() - 6 would wrap
        // round to a huge index.
        ASSERT_GE(lines.size(), 6u);
        // Reported steps are tried six times, and nothing runs after them.
        for (size_t i = lines.size() - 6; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(c.failing_piece), std::string::npos) << lines[i];
        }
        // The line before the six tries must belong to an earlier step, which proves there were
        // six and not seven. For createvm nothing comes before it, so the record holds six lines
        // and this check is skipped.
        if (lines.size() > 6) {
            EXPECT_EQ(lines[lines.size() - 7].find(c.failing_piece), std::string::npos);
        }
        EXPECT_NE(log.find("Error in "), std::string::npos);
    }
}

TEST_F(CreateVmTest, FailingConditionalStepStopsCreation) {
    // Each value is a separate bit, so a case can ask for several features at once. For example
    // kIso | kAdditions is 4 + 16 = 20, and testing 20 against kIso and kAdditions gives nonzero
    // for both and zero for the others.
    enum Job {
        kBridged = 1,
        kNetwork = 2,
        kIso = 4,
        kCache = 8,
        kAdditions = 16,
        kFloppy = 32,
        kDesktop = 64,
        kShared = 128,
        kNoVmx = 256
    };
    // Some steps exist only in combination. The guest additions sit on port 1 for a plain disk job
    // but on port 2 when an ISO is used, because port 1 is then the cache disk's. Job 0 sets no
    // feature: joining the bandwidth group is part of a plain job too.
    struct Case {
        int job;
        const char* pattern;
        const char* failing_piece;
    } cases[] = {
        {kBridged, "modifyvm * --nic1 bridged *", "--nic1 bridged"},
        {kBridged, "modifyvm * --bridgeadapter1 *", "--bridgeadapter1"},
        {kNetwork, "modifyvm kelpa_test --cableconnected1 on", "\" --cableconnected1 on "},
        {kNoVmx, "modifyvm * --hwvirtex off", "--hwvirtex off"},
        {kFloppy, "storagectl * --name Floppy Controller *", "--name \"Floppy Controller\" --add"},
        {kIso, "storageattach *vm_isocontext.iso", "vm_isocontext.iso"},
        {kIso | kAdditions, "storageattach * --port 2 *", "--port 2 "},
        {kIso | kCache, "storageattach *vm_cache.vdi", "vm_cache.vdi"},
        {kAdditions, "storageattach * --port 1 *", "--port 1 "},
        {kFloppy, "storageattach * --storagectl Floppy Controller *", "floppy.img"},
        {kDesktop, "modifyvm * --vrde on *", "--vrde on"},
        {kShared, "sharedfolder add * --name shared *", "--name \"shared\""},
        {0, "modifyvm * --nicbandwidthgroup1 *", "--nicbandwidthgroup1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        restart();
        edit_job(vm)->network_bridged_mode = c.job & kBridged;
        edit_job(vm)->enable_network = c.job & kNetwork;
        edit_job(vm)->enable_isocontextualization = c.job & kIso;
        edit_job(vm)->enable_cache_disk = c.job & kCache;
        edit_job(vm)->enable_floppyio = c.job & kFloppy;
        edit_job(vm)->enable_remotedesktop = c.job & kDesktop;
        edit_job(vm)->enable_shared_directory = c.job & kShared;
        // Scratch sharing is on in every case because it is the last step of creation. Its absence
        // from the record, checked at the end of the loop, shows that the failing step really
        // ended the sequence.
        edit_job(vm)->enable_scratch_directory = true;
        vm.install_for_test().scratch_directory = slot_dir;
        if (c.job & kAdditions) {
            vm.install_for_test().guest_additions = slot_dir + "/additions.iso";
            write_file(vm.install().guest_additions, "iso");
        }
        // A processor without vmx or svm is what makes create_vm issue "--hwvirtex off" for this
        // job, so that step can be made to fail.
        if (c.job & kNoVmx) {
            InitData data;
            data.p_features = "fpu sse";
            set_init_data(data);
        }
        // Both files are written for every case, whether or not the job uses them, so that a case
        // fails through its fault and not through a missing medium.
        write_file(slot_dir + "/vm_isocontext.iso", "#!vmguest\nhalt\n");
        write_file(slot_dir + "/vm_cache.vdi", "cache");
        set_standin_conf(std::string("fault * \"") + c.pattern + "\" code 0x80bb0004\n");

        testing::internal::CaptureStderr();
        EXPECT_EQ(vm.create_vm(), VBOX_E_FILE_ERROR);
        testing::internal::GetCapturedStderr();
        std::vector<std::string> lines = replay();
        ASSERT_GE(lines.size(), 6u);
        for (size_t i = lines.size() - 6; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(c.failing_piece), std::string::npos) << lines[i];
        }
        // In the kShared case this also separates the two sharedfolder steps: the failed "shared"
        // one must keep "scratch" from being added.
        EXPECT_EQ(replay_count("sharedfolder add \"kelpa_test\" --name \"scratch\""), 0u);
    }
}

TEST_F(CreateVmTest, IgnoredStepsDoNotStopCreation) {
    // The same code stops creation when a required step returns it. Here it hits steps such as the
    // description or USB, which the VM can do without, so the result stays 0.
    set_standin_conf(
        "fault * \"modifyvm * --description *\" code 0x80bb0004\n"
        "fault * \"modifyvm * --usb off\" code 0x80bb0004\n"
        "fault * \"modifyvm * --uart1 *\" code 0x80bb0004\n"
        "fault * \"modifyvm * --lpt1 *\" code 0x80bb0004\n"
        "fault * \"modifyvm * --audio *\" code 0x80bb0004\n"
        "fault * \"modifyvm * --clipboard *\" code 0x80bb0004\n"
        "fault * \"modifyvm * --draganddrop *\" code 0x80bb0004\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    // Silent steps: tried once, not reported.
    EXPECT_EQ(replay_count("--usb off"), 1u);
    // The required steps log "Error in " when they fail, so its absence shows that these failures
    // were swallowed quietly.
    EXPECT_EQ(log.find("Error in "), std::string::npos);
    // Attaching the disk comes after the steps that failed, so seeing it once shows that creation
    // went on past them.
    EXPECT_EQ(replay_count("storageattach"), 1u);
}

TEST_F(CreateVmTest, ControllerTypeDecidesHostCacheAndPortCountOptions) {
    // With an ISO the ide controller is replaced by sata, while sas is kept. Host caching is
    // switched off for sata, scsi and sas, but the port count is given only for sata. The option
    // is --sataportcount up to 4.3.0 and --portcount from 4.3.1. The type is matched as "sata" or
    // "SATA" only: the mixed-case "Sata" is passed through and gets neither option.
    struct Case {
        bool iso;
        const char* type;
        const char* model;
        const char* version;
        const char* expected_tail;
    } cases[] = {
        {true, "ide", "PIIX4", "7.0.14",
         "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3"},
        {false, "ide", "PIIX4", "7.0.14", "--add \"ide\" --controller \"PIIX4\" "},
        {false, "SATA", "IntelAHCI", "4.3.1",
         "--add \"SATA\" --controller \"IntelAHCI\" --hostiocache off --portcount 3"},
        {false, "sata", "IntelAHCI", "4.3.0",
         "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --sataportcount 3"},
        {false, "scsi", "LSILogic", "7.0.14",
         "--add \"scsi\" --controller \"LSILogic\" --hostiocache off "},
        {true, "sas", "LSILogicSAS", "7.0.14",
         "--add \"sas\" --controller \"LSILogicSAS\" --hostiocache off "},
        {false, "Sata", "IntelAHCI", "7.0.14", "--add \"Sata\" --controller \"IntelAHCI\" "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.version);
        restart();
        edit_job(vm)->enable_isocontextualization = c.iso;
        edit_job(vm)->vm_disk_controller_type = c.type;
        edit_job(vm)->vm_disk_controller_model = c.model;
        vm.install_for_test().version = c.version;
        write_file(slot_dir + "/vm_isocontext.iso", "#!vmguest\nhalt\n");
        // The result is not checked, since only the text of the controller command matters. A
        // version set here may differ from the one VBoxManage itself has, and a later refusal
        // would not change the recorded line.
        vm.create_vm();
        std::string line = storagectl_line();
        // Without this, a line shorter than the tail would make the unsigned subtraction below
        // wrap, and substr would throw.
        ASSERT_GE(line.size(), strlen(c.expected_tail)) << line;
        // Comparing the end of the line also proves what is absent. For ide the line must stop
        // after the model, so an added --hostiocache or --portcount would fail.
        EXPECT_EQ(line.substr(line.size() - strlen(c.expected_tail)), c.expected_tail) << line;
    }
    // The job's PIIX4 controller gives way to a SATA one for the ISO; the
    // job description stays as it was given.
    restart();
    edit_job(vm)->enable_isocontextualization = true;
    // A copy taken before create_vm, so the comparison at the end has values that creation could
    // not have touched.
    const VBOX_JOB given = vm.job();
    ASSERT_EQ(given.vm_disk_controller_model, "PIIX4");
    write_file(slot_dir + "/vm_isocontext.iso", "#!vmguest\nhalt\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Updating drive controller type and model for desired configuration."),
              std::string::npos);
    const std::string upgraded =
        "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3";
    std::string line = storagectl_line();
    ASSERT_GE(line.size(), upgraded.size()) << line;
    EXPECT_EQ(line.substr(line.size() - upgraded.size()), upgraded) << line;
    EXPECT_EQ(vm.job().vm_disk_controller_type, given.vm_disk_controller_type);
    EXPECT_EQ(vm.job().vm_disk_controller_model, "PIIX4");
}

TEST_F(CreateVmTest, AccelerationDecisionTable) {
    // kKeep means no --hwvirtex option is given, kDisable that it is turned off and creation goes
    // on, and kRefuse that creation ends with an error because the guest type cannot run without
    // acceleration.
    enum Outcome { kKeep, kDisable, kRefuse };
    // A "hypervisor" flag wins over vmx. The disabled flag is honoured at 7.2.17 but ignored at
    // 7.2.16, where a CPU count of 1 is taken as the sign of a fallback instead; at 7.3.0 that
    // count means nothing any more. Whenever acceleration has to go, a name ending in _64 turns
    // kDisable into kRefuse.
    struct Case {
        const char* features;
        int major, minor, release;
        bool extensions_disabled;
        const char* cpus;
        const char* os;
        Outcome outcome;
        const char* message;
    } cases[] = {
        {"fpu vmx sse", 7, 24, 0, false, "2", "Linux26", kKeep, nullptr},
        {"fpu svm sse", 7, 24, 0, false, "2", "Linux26_64", kKeep, nullptr},
        {"fpu sse", 7, 24, 0, false, "2", "Linux26", kDisable,
         "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
         "acceleration support."},
        {"fpu sse", 7, 24, 0, false, "2", "Linux26_64", kRefuse,
         "ERROR: Invalid configuration.  VM type requires acceleration but the current "
         "configuration cannot support it."},
        {"vmx hypervisor", 7, 24, 0, false, "2", "Linux26", kDisable,
         "Running under Hypervisor. Disabling VirtualBox hardware acceleration support."},
        {"vmx hypervisor", 7, 24, 0, false, "2", "Ubuntu_64", kRefuse, nullptr},
        {"vmx", 7, 2, 17, true, "2", "Linux26", kDisable,
         "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
         "acceleration support."},
        {"vmx", 7, 2, 16, true, "2", "Linux26", kKeep, nullptr},
        {"vmx", 7, 2, 16, false, "1", "Linux26", kDisable,
         "NOTE: Upgrading to KELPA 7.2.16 or better may re-enable hardware acceleration."},
        {"vmx", 6, 9, 99, false, "1", "Linux26_64", kRefuse,
         "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
         "support."},
        {"vmx", 7, 3, 0, false, "1", "Linux26", kKeep, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.features) + " / " + c.os + " / " + c.cpus + " / " +
                     std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                     std::to_string(c.release));
        restart();
        InitData data;
        data.p_features = c.features;
        data.major_version = c.major;
        data.minor_version = c.minor;
        data.release = c.release;
        data.vm_extensions_disabled = c.extensions_disabled;
        set_init_data(data);
        // The CPU count is set as text among the VM's names, because that is where the fallback
        // rule reads it, not from the job.
        vm.set_name_for_test(&VM_NAMES::vm_cpu_count, c.cpus);
        edit_job(vm)->os_name = c.os;

        testing::internal::CaptureStderr();
        int rc = vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        // A null message only means that the case makes no claim about the log; the outcome is
        // still checked.
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        switch (c.outcome) {
            case kKeep:
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(replay_count("--hwvirtex"), 0u);
                break;
            case kDisable:
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(replay_count(prefix() + "--hwvirtex off "), 1u);
                // The decision is made after the VM's optional devices have been dealt with and
                // before any storage is added. The count above already proved that the step
                // exists, so an index of -1 cannot slip through here.
                EXPECT_LT(replay_index("--draganddrop"), replay_index("--hwvirtex"));
                EXPECT_LT(replay_index("--hwvirtex"), replay_index("storagectl"));
                break;
            case kRefuse:
                EXPECT_EQ(rc, ERR_INVALID_PARAM);
                EXPECT_EQ(replay_count("--hwvirtex"), 0u);
                EXPECT_EQ(replay_count("storagectl"), 0u);
                // The refusal comes after the VM has been created and partly configured, so it is
                // registered at this point. Nothing is run to undo that before create_vm returns.
                EXPECT_EQ(replay().back(), prefix() + "--draganddrop disabled ");
                break;
        }
    }
}

TEST_F(CreateVmTest, IsoContextualisationLayout) {
    edit_job(vm)->enable_isocontextualization = true;
    edit_job(vm)->enable_cache_disk = true;
    vm.install_for_test().guest_additions = slot_dir + "/VBoxGuestAdditions.iso";
    write_file(slot_dir + "/vm_isocontext.iso", "#!vmguest\nhalt\n");
    write_file(slot_dir + "/vm_cache.vdi", "cache");
    write_file(vm.install().guest_additions, "additions");
    ASSERT_EQ(vm.create_vm(), 0);

    // The port order is fixed: the ISO on 0, the cache disk on 1, the guest additions on 2. The
    // commands run in a different order, with the additions attached before the cache disk.
    const std::string attach =
        "VBoxManage -q storageattach \"kelpa_test\" --storagectl \"Hard Disk Controller\" ";
    int iso = replay_index(attach + "--port 0 --device 0 --type dvddrive --medium \"" + slot_dir +
                           "/vm_isocontext.iso\" ");
    int additions = replay_index(attach + "--port 2 --device 0 --type dvddrive --medium \"" +
                                 vm.install().guest_additions + "\" ");
    int uuid =
        replay_index("VBoxManage -q internalcommands sethduuid \"" + slot_dir + "/vm_cache.vdi\" ");
    int cache = replay_index(attach + "--port 1 --device 0 --type hdd --medium \"" + slot_dir +
                             "/vm_cache.vdi\" ");
    ASSERT_GE(iso, 0);
    EXPECT_EQ(additions, iso + 1);
    // The step between the additions and the new UUID is left for the list hdds query, as in a
    // plain job. The UUID must be changed before the attach that follows, since that attach opens
    // the disk.
    EXPECT_EQ(uuid, iso + 3);
    EXPECT_EQ(cache, iso + 4);
    // With an ISO the job's own disk image is neither given a UUID nor attached; the ISO takes its
    // port 0.
    EXPECT_EQ(replay_count("vm_image.vdi"), 0u);
}

// Copies of one image (one UUID) in two places under one service: each disk
// gets a new UUID in its header before VirtualBox opens it, so both attach;
// a disk the registry holds already is attached as it is; when the header
// cannot be changed the attach gives the new UUID.
TEST_F(CreateVmTest, SlotDiskGetsANewUuidBeforeItIsOpened) {
    const std::string image = "#!vmguest\n#uuid 0f0e0d0c-0b0a-4909-8807-060504030201\nhalt\n";
    const std::string attach =
        "storageattach \"kelpa_test\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
        "--type hdd ";
    // The last case fails the header change, yet header_changed is true: the attach then carries
    // --setuuid with an empty value, and that makes VirtualBox write a fresh UUID itself. An empty
    // uuid_option means the attach must have no such option.
    struct Case {
        const char* name;
        bool registered;
        const char* fault;
        bool header_changed;
        const char* uuid_option;
    } cases[] = {
        {"copy of another task's image", false, "", true, ""},
        {"registered already", true, "", false, ""},
        {"header cannot be changed", false,
         "fault * \"internalcommands *\" nocode \"Cannot open the image: VERR_ACCESS_DENIED\"\n",
         true, "--setuuid \"\" "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        const std::string disk = slot_dir + "/vm_image.vdi";
        // A second VM in the same environment attaches the copy first, so the image under test
        // meets a registry that has already seen a file with the same contents.
        vboxmanage::VBOX_VM other(env, aid);
        configure_vm(other);
        write_file(disk, image);
        write_file(slot_dir + "/copy.vdi", image);
        other.set_name_for_test(&VM_NAMES::vm_name, "kelpa_other");
        other.set_name_for_test(&VM_NAMES::image_filename, "copy.vdi");
        ASSERT_EQ(other.create_vm(), 0);
        // Removing the other VM and then asking about the disk puts the disk itself in the
        // registry before create_vm runs. That is the state in which its UUID must be left alone.
        if (c.registered) {
            shell("VBoxManage -q unregistervm kelpa_other --delete");
            shell("VBoxManage -q showhdinfo " + disk);
        }
        set_standin_conf(c.fault);
        // Drops the commands of the other VM and of the shell calls, so the counts below cover
        // this one create_vm.
        clear_trace();
        std::string log = vbox_test::capture_stderr([&] { EXPECT_EQ(vm.create_vm(), 0); });
        // The failing case also expects exactly one call: a header that cannot be changed is not
        // tried again, and creation moves on to the attach.
        EXPECT_EQ(replay_count("internalcommands sethduuid \"" + disk + "\" "),
                  c.registered ? 0u : 1u);
        // The option has to stand directly before --medium. With an empty option the two parts
        // join without a gap, so a --setuuid that was not asked for breaks the match.
        EXPECT_EQ(replay_count(attach + c.uuid_option + "--medium \"" + disk + "\" "), 1u);
        EXPECT_EQ(read_file(disk) != image, c.header_changed) << read_file(disk);
        std::string hd = shell("VBoxManage -q showhdinfo " + disk);
        EXPECT_NE(hd.find("State:          created"), std::string::npos) << hd;
        EXPECT_NE(hd.find("In use by VMs:  kelpa_test "), std::string::npos) << hd;
        // The warning and the --setuuid option go together: one must appear exactly when the other
        // does.
        EXPECT_EQ(log.find("could not be given a new UUID") != std::string::npos,
                  *c.uuid_option != '\0')
            << log;
    }
}

TEST_F(CreateVmTest, DiskLayoutWithGuestAdditions) {
    // Without an ISO the additions move to port 1, right after the disk image on port 0. Compare
    // port 2 in the ISO layout.
    vm.install_for_test().guest_additions = slot_dir + "/VBoxGuestAdditions.iso";
    write_file(vm.install().guest_additions, "additions");
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(replay_count("--port 1 --device 0 --type dvddrive --medium \"" +
                           vm.install().guest_additions + "\" "),
              1u);
}

TEST_F(CreateVmTest, FloppyImageIsCreatedAndAttached) {
    edit_job(vm)->enable_floppyio = true;
    ASSERT_EQ(vm.create_vm(), 0);
    // Asserted, not just expected, because the next line dereferences it.
    ASSERT_TRUE(vm.floppy());
    EXPECT_TRUE(vm.floppy()->ready());
    struct stat info {};
    ASSERT_EQ(stat((slot_dir + "/floppy.img").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 28672);
    int controller = replay_index(
        "VBoxManage -q storagectl \"kelpa_test\" --name \"Floppy Controller\" --add floppy ");
    int attach = replay_index(
        "VBoxManage -q storageattach \"kelpa_test\" --storagectl \"Floppy Controller\" --port 0 "
        "--device 0 --medium \"" +
        slot_dir + "/floppy.img\" ");
    ASSERT_GE(controller, 0);
    EXPECT_GT(attach, controller);
    // The floppy controller is added directly after the disk controller, before any medium is
    // attached to either.
    EXPECT_EQ(controller, replay_index("Hard Disk Controller\" --add") + 1);

    EXPECT_EQ(vm.write_floppy("hello guest"), 0);
    // The job's setting is looked at on each call, so switching it off after creation makes both
    // calls return 1 although the floppy object still exists. The reader's string must then be
    // left as it was.
    edit_job(vm)->enable_floppyio = false;
    EXPECT_EQ(vm.write_floppy("ignored"), 1);
    std::string data = "unchanged";
    EXPECT_EQ(vm.read_floppy(data), 1);
    EXPECT_EQ(data, "unchanged");
}

TEST_F(CreateVmTest, FloppyImageThatCannotBeCreatedStopsWithFwriteError) {
    edit_job(vm)->enable_floppyio = true;
    // The directory is missing, so the image file cannot be opened for writing.
    vm.set_name_for_test(&VM_NAMES::floppy_image_filename, "no-such-dir/floppy.img");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), ERR_FWRITE);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Creating virtual floppy image failed."), std::string::npos);
    EXPECT_NE(log.find("Error Code '"), std::string::npos);
    // Creation ends before the attach. The search uses --storagectl, which appears in the attach;
    // the command that adds the controller names it with --name and is not counted.
    EXPECT_EQ(replay_count("--storagectl \"Floppy Controller\""), 0u);
    // The floppy object outlives the failure, so its presence alone does not show that an image
    // was made.
    EXPECT_TRUE(vm.floppy());
}

TEST_F(CreateVmTest, PortForwardsWithAFreeHostPort) {
    edit_job(vm)->enable_network = true;
    // The guest port is given and the host port is left at 0, which asks create_vm to pick a free
    // one.
    edit_job(vm)->pf_guest_port = 80;
    VBOX_PORT_FORWARD remote;
    remote.clear();
    remote.host_port = 18080;
    remote.guest_port = 8080;
    remote.is_remote = true;
    edit_job(vm)->port_forwards.push_back(remote);

    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    std::string log = testing::internal::GetCapturedStderr();

    // The picked port is the model's; the job's forwards stay the job's.
    ASSERT_GT(vm.web_application_port(), 0);
    EXPECT_EQ(vm.job().pf_host_port, 0);
    EXPECT_EQ(vm.job().port_forwards.size(), 1u);
    const std::string web_rule =
        ",tcp,127.0.0.1," + std::to_string(vm.web_application_port()) + ",,80";
    int remote_line = replay_index(prefix() + "--natpf1 \",tcp,,18080,,8080\" ");
    int web_line = replay_index(prefix() + "--natpf1 \"" + web_rule + "\" ");
    ASSERT_GE(remote_line, 0);
    // The job's own forwards are set first and the web application's rule directly after them.
    EXPECT_EQ(web_line, remote_line + 1);
    EXPECT_NE(log.find("forwarding host port 18080 to guest port 8080"), std::string::npos);
    EXPECT_NE(log.find("forwarding host port " + std::to_string(vm.web_application_port()) +
                       " to guest port 80"),
              std::string::npos);
    // The rule begins with its comma, so it is found in the VM's information whatever name
    // VirtualBox put in front of it.
    EXPECT_NE(vminfo("kelpa_test").find(web_rule), std::string::npos);
    EXPECT_EQ(replay_count(prefix() + "--cableconnected1 on "), 1u);
}

// The ports a checkpoint kept win over the job's; a port of 0 keeps the one
// the model has, and the job description is never changed.
TEST_F(CreateVmTest, RestoredPortsWinOverTheJobsAndZeroKeepsThem) {
    edit_job(vm)->enable_network = true;
    edit_job(vm)->pf_guest_port = 80;
    edit_job(vm)->pf_host_port = 15000;
    EXPECT_EQ(vm.web_application_port(), 15000);
    // The web port goes from the job's 15000 to 16000 here, and the call with two zeros leaves it
    // there. The later call with 0 and 17000 sets only the desktop port, so each argument acts by
    // itself.
    vm.restore_ports(16000, 0);
    vm.restore_ports(0, 0);
    EXPECT_EQ(vm.web_application_port(), 16000);
    EXPECT_EQ(vm.remote_desktop_port(), 0);
    vm.restore_ports(0, 17000);
    EXPECT_EQ(vm.remote_desktop_port(), 17000);
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(replay_count("--natpf1 \",tcp,127.0.0.1,16000,,80\" "), 1u);
    // One rule in all: the job's 15000 is replaced, not forwarded alongside 16000, and a restored
    // desktop port adds no NAT rule.
    EXPECT_EQ(replay_count("--natpf1"), 1u);
    EXPECT_EQ(vm.web_application_port(), 16000);
    EXPECT_EQ(vm.job().pf_host_port, 15000);
}

TEST_F(CreateVmTest, GivenHostPortIsKeptAndNoNetworkMeansNoForwards) {
    edit_job(vm)->enable_network = true;
    edit_job(vm)->pf_guest_port = 80;
    edit_job(vm)->pf_host_port = 15000;
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(vm.web_application_port(), 15000);
    EXPECT_EQ(replay_count("--natpf1 \",tcp,127.0.0.1,15000,,80\" "), 1u);

    // After the restart the network is off again. A guest port alone must then neither produce a
    // rule nor reserve a host port, so the port stays 0.
    restart();
    edit_job(vm)->pf_guest_port = 80;
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(replay_count("--natpf1"), 0u);
    EXPECT_EQ(vm.web_application_port(), 0);
}

TEST_F(CreateVmTest, FailingForwardStopsCreation) {
    edit_job(vm)->enable_network = true;
    edit_job(vm)->pf_guest_port = 80;
    // Sharing comes after the forwards, so turning it on gives the last check a step that would
    // have run if creation had gone on.
    edit_job(vm)->enable_shared_directory = true;
    set_standin_conf("fault * \"modifyvm * --natpf1 *\" code 0x80070057\n");
    // The code does not fit in an int as a positive number: 0x80070057 becomes -2147024809. The
    // cast keeps both sides of the comparison signed.
    EXPECT_EQ(vm.create_vm(), static_cast<int>(0x80070057u));
    EXPECT_EQ(replay_count("sharedfolder"), 0u);
}

TEST_F(CreateVmTest, RemoteDesktopNeedsTheExtensionPack) {
    edit_job(vm)->enable_remotedesktop = true;
    // A missing extension pack costs the job its remote desktop but not its VM: creation succeeds,
    // no --vrde command is run and the port stays 0, so callers can tell that there is no desktop.
    set_standin_conf("extpack none\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Required extension pack not installed, remote desktop not enabled."),
              std::string::npos);
    EXPECT_EQ(vm.remote_desktop_port(), 0);
    EXPECT_EQ(replay_count("--vrde"), 0u);

    for (const char* pack : {"old", "new"}) {
        SCOPED_TRACE(pack);
        restart();
        edit_job(vm)->enable_remotedesktop = true;
        set_standin_conf(std::string("extpack ") + pack + "\n");
        ASSERT_EQ(vm.create_vm(), 0);
        ASSERT_GT(vm.remote_desktop_port(), 0);
        EXPECT_EQ(replay_count(prefix() +
                               "--vrde on --vrdeextpack default --vrdeauthlibrary default "
                               "--vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport " +
                               std::to_string(vm.remote_desktop_port()) + " "),
                  1u);
    }
}

TEST_F(CreateVmTest, SharedAndScratchFolders) {
    edit_job(vm)->enable_shared_directory = true;
    edit_job(vm)->enable_scratch_directory = true;
    vm.install_for_test().scratch_directory = slot_dir + "/scratch";
    mkdir((slot_dir + "/shared").c_str(), 0755);
    mkdir(vm.install().scratch_directory.c_str(), 0755);
    ASSERT_EQ(vm.create_vm(), 0);
    std::vector<std::string> lines = replay();
    // Needed before counting back from the end. The two folders are the last steps of creation,
    // "shared" first and "scratch" second.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "VBoxManage -q sharedfolder add \"kelpa_test\" --name "
              "\"shared\" --hostpath \"" +
                  slot_dir + "/shared\"");
    EXPECT_EQ(lines.back(),
              "VBoxManage -q sharedfolder add \"kelpa_test\" --name \"scratch\" "
              "--hostpath \"" +
                  vm.install().scratch_directory + "\"");

    // A scratch directory that does not exist yet is made before it is
    // shared: VirtualBox refuses a missing host path.
    restart();
    edit_job(vm)->enable_scratch_directory = true;
    vm.install_for_test().scratch_directory = slot_dir + "/project/scratch";
    // Only the parent is made here, so the directory found after create_vm must have been made by
    // it.
    mkdir((slot_dir + "/project").c_str(), 0755);
    ASSERT_EQ(vm.create_vm(), 0);
    struct stat st;
    EXPECT_EQ(stat(vm.install().scratch_directory.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder is the VM's only one in this part of the test, so it has mapping number 1.
    EXPECT_NE(
        vminfo("kelpa_test")
            .find("SharedFolderPathMachineMapping1=\"" + vm.install().scratch_directory + "\""),
        std::string::npos);

    // Without a project directory there is no scratch directory: none is
    // shared and the job goes on.
    restart();
    edit_job(vm)->enable_scratch_directory = true;
    // An empty path stands for an unknown project directory. It is treated as a reason to skip the
    // step with a warning, so creation still returns 0.
    vm.install_for_test().scratch_directory.clear();
    std::string log = vbox_test::capture_stderr([&] { EXPECT_EQ(vm.create_vm(), 0); });
    EXPECT_NE(log.find("WARNING: No project directory is known; the scratch directory is not "
                       "shared."),
              std::string::npos)
        << log;
    EXPECT_EQ(replay_count("--name \"scratch\""), 0u);

    // The last step's result is create_vm's result.
    restart();
    edit_job(vm)->enable_scratch_directory = true;
    vm.install_for_test().scratch_directory = slot_dir + "/scratch";
    set_standin_conf("fault * \"sharedfolder *\" code 0x80bb0004\n");
    EXPECT_EQ(vm.create_vm(), VBOX_E_FILE_ERROR);
}

// The throttle group limits the network adapter only once the adapter is in
// it; the limit then set by the throttle lands on that group.
TEST_F(CreateVmTest, NetworkAdapterIsPutInTheThrottleGroup) {
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_NE(shell("VBoxManage -q showvminfo kelpa_test").find("Bandwidth group: kelpa_test_net"),
              std::string::npos);
    // The group has to exist before the adapter can join it, so these two steps cannot change
    // places.
    EXPECT_LT(replay_index("bandwidthctl \"kelpa_test\" add \"kelpa_test_net\""),
              replay_index("--nicbandwidthgroup1 \"kelpa_test_net\""));
    // The limit is given in kilobytes and VirtualBox reports bytes: 500 * 1024 = 512000. Finding
    // that number on the named group shows that the change reached the group the adapter is in.
    EXPECT_EQ(vm.set_network_usage(500), 0);
    EXPECT_NE(vminfo("kelpa_test").find("BandwidthGroup0=\"kelpa_test_net\",Network,512000"),
              std::string::npos);

    // Before 4.2 there is no group to join.
    restart();
    // Only the version held by the model is changed, and that alone decides whether the join step
    // is issued.
    vm.install_for_test().version = "4.1.18";
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(replay_count("nicbandwidthgroup1"), 0u);
}

TEST_F(CreateVmTest, BridgedNetworkUsesTheDefaultInterface) {
    edit_job(vm)->network_bridged_mode = true;
    edit_job(vm)->enable_network = true;
    set_standin_conf("bridged eth7\n");
    ASSERT_EQ(vm.create_vm(), 0);
    // The interface is looked up before anything is built.
    EXPECT_EQ(replay()[0], "VBoxManage -q list bridgedifs");
    int mode = replay_index(prefix() + "--nic1 bridged --cableconnected1 off ");
    ASSERT_GE(mode, 0);
    // The three network steps follow each other: the mode with the cable out, then the interface
    // to use, then the cable in because the job enables the network. The assertion above keeps a
    // mode of -1 from being used as an index.
    EXPECT_EQ(replay()[mode + 1], prefix() + "--bridgeadapter1 \"eth7\" ");
    EXPECT_EQ(replay()[mode + 2], prefix() + "--cableconnected1 on ");
    EXPECT_EQ(replay_count("--nic1 nat"), 0u);
    // The name found at the start is kept and used later, so the list is not asked for a second
    // time.
    EXPECT_EQ(replay_count("list bridgedifs"), 1u);
}

// Without a host interface to bridge to, nothing is built: the job is to
// wait for a better time instead of running a VM that cannot connect.
TEST_F(CreateVmTest, BridgedJobWithoutAnInterfaceBuildsNothing) {
    // The two ways of having no interface, an empty list and a query that fails, must end in the
    // same result.
    for (const char* conf : {"bridged none\n", "fault * \"list bridgedifs\" code 0x80004005\n"}) {
        SCOPED_TRACE(conf);
        restart();
        edit_job(vm)->network_bridged_mode = true;
        edit_job(vm)->enable_network = true;
        set_standin_conf(conf);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vm.create_vm(), VBOX_NO_BRIDGED_INTERFACE);
        std::string log = testing::internal::GetCapturedStderr();
        // The VirtualBox result is the same number as the general "no network" error, so code that
        // knows only the general one treats this job correctly.
        EXPECT_EQ(VBOX_NO_BRIDGED_INTERFACE, ERR_NO_NETWORK_CONNECTION);
        EXPECT_NE(
            log.find("WARNING: VirtualBox lists no host network interface to bridge the VM to."),
            std::string::npos)
            << log;
        // A failing query may be repeated, so the number of tries is left open. What matters is
        // that every recorded command is this query.
        EXPECT_EQ(replay_count("list bridgedifs"), replay().size());
        EXPECT_EQ(replay_count("createvm"), 0u);
        EXPECT_FALSE(vm.has_machine_config_file());
        EXPECT_EQ(shell("VBoxManage -q list vms"), "");
    }
}

// From VirtualBox 7.0 on audio is switched off with the option 7.x
// documents; older and unknown versions keep the old one.
TEST_F(CreateVmTest, AudioOptionFollowsTheVersion) {
    struct Case {
        const char* version;
        const char* option;
    } cases[] = {
        {"6.1.50", "--audio none "},
        {"7.0.0", "--audio-enabled off "},
        {"7.2.22", "--audio-enabled off "},
        {"Unknown", "--audio none "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        restart();
        set_standin_conf(std::string("version ") + c.version + "\n");
        // Both settings are needed: the configuration decides which options VBoxManage accepts,
        // and the model's version decides which one create_vm sends.
        vm.install_for_test().version = c.version;
        ASSERT_EQ(vm.create_vm(), 0);
        EXPECT_EQ(replay_count(prefix() + c.option), 1u);
        // "--audio" is also the start of "--audio-enabled", so this counts both spellings and
        // shows that the two are not sent together.
        EXPECT_EQ(replay_count("--audio"), 1u);
        // Only a version vmpilot could not read leaves the warning.
        bool warned = read_file(slot_dir + "/vbox_trace.txt").find("--audio is deprecated") !=
                      std::string::npos;
        EXPECT_EQ(warned, std::string(c.version) == "Unknown");
    }
}

// VirtualBox refuses these without a result code; creation stops at the
// refused step, which is tried once, and reports it.
TEST_F(CreateVmTest, StepRefusedWithoutACodeStopsCreation) {
    // The second case comes from a mismatch: with an unreadable version the model falls back to
    // --sataportcount, which 7.2.22 refuses. In the third the storagectl command appears to
    // succeed but adds nothing, so the problem shows only when the disk is attached to a
    // controller that is not there.
    struct Case {
        const char* name;
        const char* conf;
        const char* os_name;
        const char* version;  // as vmpilot read it
        const char* refused;  // the last command run
    } cases[] = {
        {"unknown OS type", "version 7.2.22_Debianr175245\n", "Linux2_6", "7.2.22", "createvm "},
        {"port count option of an unknown version", "version 7.2.22_Debianr175245\n", "Linux26",
         "Unknown", "--sataportcount 3"},
        {"missing controller",
         "fault * \"storagectl *\" output \"\"\nfault * \"storageattach *\" nocode Could not "
         "find a controller named 'Hard Disk Controller'\n",
         "Linux26", "7.0.14", "storageattach "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        set_standin_conf(c.conf);
        edit_job(vm)->os_name = c.os_name;
        vm.install_for_test().version = c.version;
        // The port count option is issued only for sata, so the second case depends on this; the
        // other cases work with it just as well.
        edit_job(vm)->vm_disk_controller_type = "sata";
        edit_job(vm)->vm_disk_controller_model = "IntelAHCI";
        testing::internal::CaptureStderr();
        EXPECT_EQ(vm.create_vm(), VBOX_REFUSED_WITHOUT_CODE);
        std::string log = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines = replay();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.refused), std::string::npos) << lines.back();
        // A failure with a result code is tried six times. A refusal without one is final, so
        // there is a single try, and the empty list of sleeps shows that no wait was started
        // either.
        EXPECT_EQ(replay_count(c.refused), 1u);
        EXPECT_TRUE(env.sleeps().empty());
        EXPECT_EQ(count_of(log, "for VM: -185\n"), 1u) << log;
        // The throttle group comes after the storage steps, so its absence confirms that nothing
        // followed the refused command in any of the three cases.
        EXPECT_EQ(replay_count("bandwidthctl"), 0u);
    }
}

TEST_F(CreateVmTest, HostileNamesRunNothingAndStayLiteral) {
    // Inside double quotes a shell still expands $( ) and backticks, and a bare quote would end
    // the argument and let the part after the semicolon run. Each of these forms would create its
    // own numbered file, so a leftover file tells which one got through.
    const std::string name = "kelpa_$(touch pwned1)`touch pwned2`\"q\\x;touch pwned3";
    vm.set_name_for_test(&VM_NAMES::vm_name, name);
    vm.set_name_for_test(&VM_NAMES::vm_description, "desc $(touch pwned4) `touch pwned5` \"\\");
    ASSERT_EQ(vm.create_vm(), 0);
    for (const char* file : {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5"}) {
        EXPECT_NE(access(file, F_OK), 0) << file;
        // A command that did run could have written to the current directory or to the one the
        // test started from, so both are searched.
        EXPECT_NE(access((std::string(old_cwd_) + "/" + file).c_str(), F_OK), 0) << file;
    }
    // The VM must be known under exactly the name given. Removing the special characters would
    // also keep the files from appearing, but the lookup here would then fail.
    EXPECT_EQ(vm_state(name), "poweroff");
    EXPECT_TRUE(vm.has_machine_config_file());
    EXPECT_EQ(vm.is_registered(), 0);
}

}  // namespace
