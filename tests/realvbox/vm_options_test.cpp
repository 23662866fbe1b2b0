// Each job option's VM built by the VM layer against the real VirtualBox:
// every command accepted, the machine as VirtualBox then describes it, and
// nothing left in VirtualBox's registry or the slot after the clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/realvbox/realvbox_vm_fixture.h"
#include "tests/support/job_edit.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

using test_support::edit_job;

namespace {

using realvbox::RealVboxVmTest;
using Settings = std::map<std::string, std::string>;

// Commands whose refusal belongs to another check: the machine lookup of a
// VM not yet registered and the disk lookup before creation. The deprecated
// audio option is checked on its own below.
const std::vector<std::string> kLookups = {"showvminfo", "showhdinfo"};
const std::vector<std::string> kLookupsAndAudio = {"showvminfo", "showhdinfo", "--audio none"};

// One row of the option table: check_case runs configure before create_vm, compares expected with
// showvminfo while the machine exists, and looks for each of commands in the replay. Expected
// values may hold the placeholders that expand fills in.
struct OPTION_CASE {
    const char* name;
    std::function<void(vboxmanage::VBOX_VM&, RealVboxVmTest&)> configure;
    std::map<std::string, std::string> expected;  // showvminfo key: value
    std::vector<std::string> commands;            // pieces the replay holds
};

// The configure functions in kCases are free lambdas that get a RealVboxVmTest reference and
// cannot reach its protected make_disk, hence these public wrappers. Their static_cast to
// VmOptions holds because check_case passes *this.
class VmOptions : public RealVboxVmTest {
  public:
    void make(const std::string& name) { make_disk(name); }
    void write(const std::string& name, const std::string& text) {
        vbox_test::write_file(slot_dir + "/" + name, text);
    }
    void init(const vbox_test::InitData& data) { set_init_data(data); }
    void mkdir_slot(const std::string& name) { mkdir((slot_dir + "/" + name).c_str(), 0755); }
    std::string slot(const std::string& name) const { return slot_dir + "/" + name; }
    // $S: the slot directory; $P: the host port of the web application.
    std::string expand(std::string text) const {
        // Each pass replaces the first placeholder left, so a text with several is fully expanded.
        // With slot_dir /tmp/s, $S/vm_image.vdi becomes /tmp/s/vm_image.vdi. slot_dir must not
        // itself contain $S, or the loop would not end.
        for (size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, slot_dir);
        for (size_t at; (at = text.find("$P")) != std::string::npos;) {
            text.replace(at, 2, std::to_string(vm.web_application_port()));
        }
        return text;
    }

    // Builds the case's VM, checks it, cleans it up and checks that nothing
    // is left.
    void check_case(const OPTION_CASE& c) {
        SCOPED_TRACE(c.name);
        c.configure(vm, *this);
        // ASSERT leaves check_case only, not the calling test, whose loop still calls restart()
        // and goes on to the next case.
        ASSERT_EQ(vm.create_vm(), 0) << realvbox::describe(trace());
        std::vector<realvbox::TRACE_RECORD> refused = realvbox::refusals(trace(), kLookupsAndAudio);
        EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);

        // Read while the machine is still registered, because the clean-up below removes it.
        Settings settings = vm_settings();
        for (const auto& [key, value] : c.expected) {
            std::string want = expand(value);
            if (key == "Forwarding") {
                // VirtualBox names the rules itself and lists them by name.
                bool found = false;
                // A rule's index depends on the order of the names, so it is looked for at indexes
                // 0 to 7. An absent key yields an empty string, which matches no rule.
                for (int i = 0; i < 8; ++i) {
                    if (settings["Forwarding(" + std::to_string(i) + ")"] == want) found = true;
                }
                EXPECT_TRUE(found) << "no forwarding rule " << want;
            } else {
                // A key that VirtualBox did not print reads as an empty string, so it shows up as
                // a mismatch instead of passing unnoticed.
                EXPECT_EQ(settings[key], want) << key;
            }
        }
        for (const std::string& piece : c.commands) {
            EXPECT_GE(replay_count(piece), 1u) << piece;
        }

        vm.cleanup();
        realvbox::REGISTRY left = service->registry();
        EXPECT_TRUE(left.empty()) << left.describe();
        struct stat info;
        EXPECT_NE(stat(slot(vm.vm_name()).c_str(), &info), 0) << "machine folder left in the slot";
        // Which files must be gone depends on the job: normally the disk image, but with
        // isocontextualization the ISO, plus the cache disk if enabled. In that mode the disk
        // image is not looked at.
        std::vector<std::string> media = {vm.image_filename()};
        if (vm.job().enable_isocontextualization) {
            media = {vm.iso_image_filename()};
            if (vm.job().enable_cache_disk) media.push_back(vm.cache_disk_filename());
        }
        for (const std::string& medium : media) {
            EXPECT_NE(stat(slot(medium).c_str(), &info), 0)
                << "clean-up deletes the job's media: " << medium;
        }
        // The trace now also holds the clean-up's commands, so the refusals are collected a second
        // time to cover those.
        refused = realvbox::refusals(trace(), kLookupsAndAudio);
        EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    }
};

// A row lists only the settings it is about; other keys go unchecked. The first row edits nothing
// and so pins down what the fixture's own job gives.
const OPTION_CASE kCases[] = {
    {"nat without network",
     [](vboxmanage::VBOX_VM&, RealVboxVmTest&) {},
     {{"nic1", "nat"},
      {"cableconnected1", "off"},
      {"memory", "256"},
      {"cpus", "2"},
      {"storagecontrollertype0", "PIIX4"},
      {"Hard Disk Controller-0-0", "$S/vm_image.vdi"},
      {"usb", "off"},
      {"uart1", "off"},
      {"lpt1", "off"},
      {"clipboard", "disabled"},
      {"draganddrop", "disabled"},
      {"boot1", "disk"},
      {"boot2", "dvd"},
      {"acpi", "on"},
      {"ioapic", "on"},
      {"ostype", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"}},
     {"--cableconnected1 off"}},
    {"nat with forwards",
     [](vboxmanage::VBOX_VM& vm, RealVboxVmTest&) {
         edit_job(vm)->enable_network = true;
         edit_job(vm)->pf_guest_port = 80;
         edit_job(vm)->pf_host_port = 0;
         VBOX_PORT_FORWARD remote;
         remote.host_port = 52222;
         remote.guest_port = 22;
         // A rule reads name, protocol, host address, host port, guest address, guest port. A
         // remote forward is expected with an empty host address, tcp_52222_22,tcp,,52222,,22, so
         // it is not tied to 127.0.0.1.
         remote.is_remote = true;
         edit_job(vm)->port_forwards.push_back(remote);
     },
     {{"nic1", "nat"},
      {"cableconnected1", "on"},
      {"Forwarding", "tcp_52222_22,tcp,,52222,,22"},
      {"Forwarding", "tcp_$P_80,tcp,127.0.0.1,$P,,80"}},
     {"--natpf1 \",tcp,127.0.0.1,"}},
    {"iso with cache disk",
     [](vboxmanage::VBOX_VM& vm, RealVboxVmTest& t) {
         edit_job(vm)->enable_isocontextualization = true;
         edit_job(vm)->enable_cache_disk = true;
         // Both media are put in place before create_vm attaches them. The ISO is a blank of 32
         // sectors of 2048 bytes, 65536 in all, while the cache disk is a real VDI made by
         // VirtualBox.
         static_cast<VmOptions&>(t).write("vm_isocontext.iso", std::string(2048 * 32, '\0'));
         static_cast<VmOptions&>(t).make("vm_cache.vdi");
     },
     {{"storagecontrollertype0", "IntelAhci"},
      {"storagecontrollerportcount0", "3"},
      {"Hard Disk Controller-0-0", "$S/vm_isocontext.iso"},
      {"Hard Disk Controller-1-0", "$S/vm_cache.vdi"}},
     {"--hostiocache off", "--portcount 3"}},
    {"floppy",
     [](vboxmanage::VBOX_VM& vm, RealVboxVmTest&) { edit_job(vm)->enable_floppyio = true; },
     {{"storagecontrollername1", "Floppy Controller"}, {"Floppy Controller-0-0", "$S/floppy.img"}},
     {}},
    {"shared and scratch folders",
     [](vboxmanage::VBOX_VM& vm, RealVboxVmTest& t) {
         edit_job(vm)->enable_shared_directory = true;
         edit_job(vm)->enable_scratch_directory = true;
         static_cast<VmOptions&>(t).mkdir_slot("shared");
         static_cast<VmOptions&>(t).mkdir_slot("project");
         // mkdir makes one level at a time, so project has to exist before this call.
         static_cast<VmOptions&>(t).mkdir_slot("project/scratch");
         vm.install_for_test().scratch_directory =
             static_cast<VmOptions&>(t).slot("project/scratch");
     },
     {{"SharedFolderNameMachineMapping1", "shared"},
      {"SharedFolderPathMachineMapping1", "$S/shared"},
      {"SharedFolderNameMachineMapping2", "scratch"},
      {"SharedFolderPathMachineMapping2", "$S/project/scratch"}},
     {}},
    {"64-bit guest with acceleration",
     [](vboxmanage::VBOX_VM& vm, RealVboxVmTest&) { edit_job(vm)->os_name = "Linux26_64"; },
     {{"ostype", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"}, {"hwvirtex", "on"}},
     {}},
    {"64-bit windows guest",
     [](vboxmanage::VBOX_VM& vm, RealVboxVmTest&) { edit_job(vm)->os_name = "Windows10_64"; },
     {{"ostype", "Windows 10 (64-bit)"}},
     {}},
    {"32-bit guest without acceleration",
     [](vboxmanage::VBOX_VM&, RealVboxVmTest& t) {
         vbox_test::InitData data;
         // The list names neither vmx nor svm, the flags for hardware virtualization on Intel and
         // AMD, and the row expects hwvirtex to be off as a result.
         data.p_features = "fpu vme de pse tsc msr pae sse sse2";
         static_cast<VmOptions&>(t).init(data);
     },
     {{"hwvirtex", "off"}},
     {"--hwvirtex off"}},
};

}  // namespace

// The rows run one after another under a single SetUp and service, so a machine or disk left
// registered by one would still be there for the next.
TEST_F(VmOptions, EveryOptionBuildsTheMachineAndCleansUp) {
    for (const OPTION_CASE& c : kCases) {
        check_case(c);
        restart();
    }
}

// The controller of every type and model that storagectl offers, with the
// job's disk on port 0.
struct CONTROLLER_CASE {
    const char* type;
    const char* model;
    // Kept apart from model because VirtualBox reports some names differently: IntelAHCI comes
    // back as IntelAhci, VirtIO as VirtioSCSI.
    const char* shown;  // storagecontrollertype0
};

TEST_F(VmOptions, EveryControllerTypeHoldsTheDisk) {
    const CONTROLLER_CASE kControllers[] = {
        {"ide", "PIIX4", "PIIX4"},
        {"ide", "PIIX3", "PIIX3"},
        {"ide", "ICH6", "ICH6"},
        {"sata", "IntelAHCI", "IntelAhci"},
        {"scsi", "LSILogic", "LsiLogic"},
        {"scsi", "BusLogic", "BusLogic"},
        {"sas", "LSILogicSAS", "LsiLogicSas"},
        {"pcie", "NVMe", "NVMe"},
        {"virtio", "VirtIO", "VirtioSCSI"},
    };
    for (const CONTROLLER_CASE& c : kControllers) {
        // configure starts out null and must be set before check_case, which calls it without a
        // test; calling an empty std::function throws.
        OPTION_CASE option{c.type, nullptr, {}, {}};
        std::string type = c.type, model = c.model;
        option.configure = [type, model](vboxmanage::VBOX_VM& vm, RealVboxVmTest&) {
            edit_job(vm)->vm_disk_controller_type = type;
            edit_job(vm)->vm_disk_controller_model = model;
        };
        option.expected = {{"storagecontrollertype0", c.shown},
                           {"Hard Disk Controller-0-0", "$S/vm_image.vdi"}};
        // check_case traces only the type, but three rows are ide and two are scsi, so a failure
        // needs the model to identify its row.
        SCOPED_TRACE(c.model);
        check_case(option);
        restart();
    }
}

// Bridged to the host's first bridgeable interface, where the host has one
// (a host without one is a host condition, not a VM to build).
TEST_F(VmOptions, BridgedToTheHostsInterface) {
    std::string interfaces = service->run("list bridgedifs");
    std::string name;
    // A missing label and an empty name both count as no interface. The skip comes before
    // create_vm, so there is no machine to clean up.
    if (!vboxmanage::value_after_label(interfaces, "Name:", name) || name.empty()) {
        GTEST_SKIP() << "this host has no bridgeable interface";
    }
    edit_job(vm)->network_bridged_mode = true;
    edit_job(vm)->enable_network = true;
    ASSERT_EQ(vm.create_vm(), 0);
    std::vector<realvbox::TRACE_RECORD> refused = realvbox::refusals(trace(), kLookupsAndAudio);
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    Settings settings = vm_settings();
    EXPECT_EQ(settings["nic1"], "bridged");
    EXPECT_EQ(settings["bridgeadapter1"], name);
    EXPECT_EQ(settings["cableconnected1"], "on");
    vm.cleanup();
    EXPECT_TRUE(service->registry().empty()) << service->registry().describe();
}

// VirtualBox 7 warns about the old audio option on every creation.
TEST_F(VmOptions, AudioIsSwitchedOffWithoutWarning) {
    ASSERT_EQ(vm.create_vm(), 0);
    // kLookups lacks the audio entry that the other tests pass over, so a refused --audio none
    // command would be reported here.
    std::vector<realvbox::TRACE_RECORD> refused = realvbox::refusals(trace(), kLookups);
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    Settings settings = vm_settings();
    EXPECT_EQ(settings["audio_out"], "off");
    EXPECT_EQ(settings["audio_in"], "off");
    vm.cleanup();
}

// A throttle that VirtualBox applies: the group's limit changes and NIC 1 is
// in the group.
TEST_F(VmOptions, NetworkThrottleReachesTheNic) {
    edit_job(vm)->enable_network = true;
    ASSERT_EQ(vm.create_vm(), 0);
    // The limit is listed 1024 times larger than it is given: 100 here must show as 102400.
    ASSERT_EQ(vm.set_network_usage(100), 0);
    std::string groups = service->run("bandwidthctl '" + vm.vm_name() + "' list --machinereadable");
    EXPECT_NE(groups.find("BandwidthGroup0=\"" + vm.vm_name() + "_net\",Network,102400"),
              std::string::npos)
        << groups;
    std::string info = service->run("showvminfo '" + vm.vm_name() + "'");
    // The leading newline ties the match to the start of a line.
    size_t nic = info.find("\nNIC 1:");
    ASSERT_NE(nic, std::string::npos) << info;
    // nic is the position of that newline, so the text starts one further on and stops before the
    // next newline: with newlines at 500 and 580, it is the 79 characters from 501 to 579.
    std::string nic_line = info.substr(nic + 1, info.find('\n', nic + 1) - nic - 1);
    EXPECT_NE(nic_line.find("Bandwidth group: " + vm.vm_name() + "_net"), std::string::npos)
        << nic_line;
    vm.cleanup();
    EXPECT_TRUE(service->registry().empty()) << service->registry().describe();
}

// Debian's remote-desktop pack is "VNC", not the one the driver looks for:
// the VM is built without a remote desktop, as for a host without the pack.
TEST_F(VmOptions, RemoteDesktopWithDebiansPackIsLeftOff) {
    edit_job(vm)->enable_remotedesktop = true;
    ASSERT_EQ(vm.remote_desktop_port(), 0);
    // The ASSERT returns from the lambda alone, so after a failed create_vm the checks below still
    // run on the captured log.
    std::string log = vbox_test::capture_stderr([&] { ASSERT_EQ(vm.create_vm(), 0); });
    EXPECT_NE(log.find("Required extension pack not installed, remote desktop not enabled."),
              std::string::npos)
        << log;
    // create_vm succeeds even without the desktop, so the port still being 0 and vrde being off
    // are what show that it was left out.
    EXPECT_EQ(vm.remote_desktop_port(), 0);
    EXPECT_EQ(vm_settings()["vrde"], "off");
    vm.cleanup();
    EXPECT_TRUE(service->registry().empty()) << service->registry().describe();
}
