// Registration against the VBoxManage stand-in: what VirtualBox knows about
// the VM and its disks, deregistration with and without media, stale media.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/support/job_edit.h"
#include "tests/support/vbox_test_support.h"
#include "vm/vbox_codes.h"
#include "vm/vboxmanage.h"

using test_support::edit_job;

namespace {

using vbox_test::read_file;
using vbox_test::shell;
using vbox_test::write_file;

// Adds to VboxTest the two helpers these tests share. The tests judge a call both by its effect
// (return value, files, registry lists) and by the exact VBoxManage commands replay() gives back,
// so a changed option or even a lost trailing space in a command fails them.
class RegisterTest : public vbox_test::VboxTest {
  protected:
    // name is relative to the slot directory. F_OK asks for existence only, so tests that care
    // about an image's content read it as well.
    bool exists(const std::string& name) {
        return access((slot_dir + "/" + name).c_str(), F_OK) == 0;
    }
    // Sets both flags because is_disk_registered and deregister_stale_media look at the cache disk
    // only when ISO contextualisation and the cache disk are both on. Call it before create_vm, so
    // that the VM is built for this kind of job.
    void iso_job() {
        edit_job(vm)->enable_isocontextualization = true;
        edit_job(vm)->enable_cache_disk = true;
        write_file(slot_dir + "/vm_isocontext.iso", "#!vmguest\nhalt\n");
        write_file(slot_dir + "/vm_cache.vdi", "cache");
    }
};

TEST_F(RegisterTest, RegistrationIsDetected) {
    // An unknown VM is a normal answer: the query runs with report(false), and the not-found text
    // makes is_registered return before it reaches its own error message, hence the empty stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(vm.has_machine_config_file());
    EXPECT_EQ(replay()[0], "VBoxManage -q showvminfo \"kelpa_test\" --machinereadable ");

    // create_vm puts the settings file at kelpa_test/kelpa_test.vbox under the slot, which is the
    // layout settings_in_slot demands before is_registered answers 0.
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(vm.is_registered(), 0);
    EXPECT_TRUE(vm.has_machine_config_file());

    // is_registered asks by name whatever vm_identifier holds.
    vm.set_identifier_for_test("some-uuid");
    EXPECT_EQ(vm.is_registered(), 0);
}

// Without the VM's name in the output, is_registered falls through to its last lines: it logs the
// command with its output and hands back the runner's code unchanged, here 0, which callers read
// as registered.
TEST_F(RegisterTest, QueryWithoutTheNameIsReportedAndCountsAsRegistered) {
    set_standin_conf("fault * \"showvminfo *\" output \"name=\\\"other\\\"\\n\"\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.is_registered(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    // The logged command carries the "VBoxManage -q " prefix although is_registered builds it
    // without one, because popen completes the string it is given in place.
    EXPECT_NE(log.find("Error in registration for VM: 0\nArguments:\nVBoxManage -q showvminfo "
                       "\"kelpa_test\" --machinereadable \nOutput:\nname=\"other\"\n"),
              std::string::npos)
        << log;

    set_standin_conf("fault * \"showvminfo *\" code 0x80bb0004\n");
    testing::internal::CaptureStderr();
    // The code exceeds INT_MAX, so it is compared after the same narrowing to int: 0x80BB0004
    // becomes -2135228412. Callers must therefore test for non-zero, not for greater than zero.
    EXPECT_EQ(vm.is_registered(), static_cast<int>(0x80BB0004u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in registration for VM: "),
              std::string::npos);
}

TEST_F(RegisterTest, RegisterVmUsesTheSlotsConfigurationFile) {
    ASSERT_EQ(vm.create_vm(), 0);
    // Without --delete the .vbox file stays in the machine folder, and that file is what
    // register_vm passes to registervm.
    shell("VBoxManage -q unregistervm kelpa_test");
    ASSERT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    // A leftover identifier must not survive: register_vm sets it back to the VM's name, so that
    // later commands address the VM just registered.
    vm.set_identifier_for_test("stale");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.register_vm(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Register VM. (kelpa_test, slot#3)"),
              std::string::npos);
    EXPECT_EQ(vm.vm_identifier(), "kelpa_test");
    EXPECT_EQ(vm.is_registered(), 0);
}

TEST_F(RegisterTest, DiskRegistration) {
    // With neither image nor entry the list query still succeeds; the answer is false because no
    // listed location matches, not because the query failed.
    unlink((slot_dir + "/vm_image.vdi").c_str());
    EXPECT_FALSE(vm.is_disk_registered());
    write_file(slot_dir + "/vm_image.vdi", "#!vmguest\nhalt\n");
    ASSERT_EQ(vm.create_vm(), 0);
    clear_trace();
    EXPECT_TRUE(vm.is_disk_registered());
    // The probe opens nothing: a disk the registry does not hold stays unknown.
    EXPECT_EQ(replay(), std::vector<std::string>{"VBoxManage -q list hdds "});
    // The image file is still in the slot, so the false answer below comes from the registry
    // alone, which dropped the entry together with the VM.
    shell("VBoxManage -q unregistervm kelpa_test");
    EXPECT_FALSE(vm.is_disk_registered());
    EXPECT_EQ(shell("VBoxManage -q list hdds"), "");
}

TEST_F(RegisterTest, CacheDiskCountsWithIsoContextualisation) {
    iso_job();
    ASSERT_EQ(vm.create_vm(), 0);
    // In this mode the VM holds the cache disk and not vm_image.vdi. One matching entry is enough
    // for true, so the answer rests on the cache disk.
    unlink((slot_dir + "/vm_image.vdi").c_str());
    clear_trace();
    EXPECT_TRUE(vm.is_disk_registered());
    // Both paths are checked against the output of a single list query.
    EXPECT_EQ(replay_count("list hdds"), 1u);
    EXPECT_EQ(replay_count("showhdinfo"), 0u);
}

TEST_F(RegisterTest, DeregisterWithMediaDeletesTheDisk) {
    ASSERT_EQ(vm.create_vm(), 0);
    clear_trace();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.deregister_vm(true), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Deregistering VM. (kelpa_test, slot#3)"), std::string::npos);
    EXPECT_NE(vminfo("kelpa_test").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_FALSE(exists("vm_image.vdi"));
    EXPECT_FALSE(exists("kelpa_test/kelpa_test.vbox"));

    const std::string vm_q = "\"kelpa_test\"";
    // With delete_media true, detach_job_media is skipped, so no showvminfo or storageattach
    // appears. The adapter has to leave the bandwidth group before the group can be removed, and
    // the media are closed only after the VM that held them is gone.
    const std::vector<std::string> expected = {
        "VBoxManage -q snapshot " + vm_q + " list ",
        "VBoxManage -q modifyvm " + vm_q + " --nicbandwidthgroup1 none ",
        "VBoxManage -q bandwidthctl " + vm_q + " remove \"kelpa_test_net\" ",
        "VBoxManage -q storagectl " + vm_q + " --name \"Hard Disk Controller\" --remove ",
        "VBoxManage -q unregistervm " + vm_q + " --delete ",
        "VBoxManage -q closemedium disk \"" + slot_dir + "/vm_image.vdi\" --delete ",
        "VBoxManage -q list hdds ",
        "VBoxManage -q list dvds ",
        "VBoxManage -q list floppies ",
    };
    EXPECT_EQ(replay(), expected);
    // The group was left by the network adapter, so VirtualBox removed it.
    std::string trace = read_file(slot_dir + "/vbox_trace.txt");
    size_t remove = trace.find("bandwidthctl " + vm_q + " remove");
    ASSERT_NE(remove, std::string::npos);
    // The first exit code after the command belongs to it. The 13 characters compared include the
    // line feed, so a longer code that merely starts with 0 does not pass.
    EXPECT_EQ(trace.compare(trace.find("Exit Code: ", remove), 13, "Exit Code: 0\n"), 0) << trace;
}

TEST_F(RegisterTest, DeregisterWithoutMediaKeepsEveryImage) {
    iso_job();
    edit_job(vm)->enable_floppyio = true;
    ASSERT_EQ(vm.create_vm(), 0);
    clear_trace();
    EXPECT_EQ(vm.deregister_vm(false), 0);
    // Each medium is closed exactly once: the direct close succeeds, so close_leftover_media finds
    // no entry to close a second time.
    EXPECT_EQ(replay_count("closemedium dvd \"" + slot_dir + "/vm_isocontext.iso\" "), 1u);
    EXPECT_EQ(replay_count("closemedium disk \"" + slot_dir + "/vm_cache.vdi\" "), 1u);
    EXPECT_EQ(replay_count("closemedium floppy \"" + slot_dir + "/floppy.img\" "), 1u);
    EXPECT_EQ(replay_count("--name \"Floppy Controller\" --remove "), 1u);
    // With ISO contextualisation close_job_media takes the ISO and cache disk branch, and the
    // leftover pass names only what the registry lists, so the plain image is never mentioned.
    EXPECT_EQ(replay_count("vm_image.vdi"), 0u);
    EXPECT_EQ(replay_count("--delete \n"), 0u);
    EXPECT_TRUE(exists("vm_isocontext.iso"));
    EXPECT_TRUE(exists("vm_cache.vdi"));
    EXPECT_TRUE(exists("floppy.img"));
}

TEST_F(RegisterTest, DeregisterRunsEveryStepWhateverFails) {
    ASSERT_EQ(vm.create_vm(), 0);
    clear_trace();
    set_standin_conf("fault * \"*\" code 0x80bb0004\n");
    EXPECT_EQ(vm.deregister_vm(true), 0);
    // The same nine commands as in a successful removal: one for snapshots, two for the bandwidth
    // group, one each for controller, VM and disk, and three lists. Failed steps are neither
    // repeated nor allowed to stop the later ones, and the result is still 0.
    EXPECT_EQ(replay().size(), 9u);
}

// A stale VM of an earlier task holds the slot's disk on a controller of
// another name: the disk is detached from it and survives the VM's removal.
TEST_F(RegisterTest, StaleVmOnAnotherControllerKeepsTheDisk) {
    // The first case lets the detach succeed. In the second it fails, so the repeated showvminfo
    // query still finds the disk attached, detach_job_media returns false, and the VM is
    // unregistered without --delete.
    struct Case {
        const char* fault;
        bool detached;
    } cases[] = {{"", true},
                 {"fault * \"storageattach * --medium none\" code 0x80004005\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        restart();
        const std::string disk = slot_dir + "/vm_image.vdi";
        // The base folder is the slot itself, so the settings file lies in slot_dir/kelpa_old and
        // the holder counts as this slot's own. Its controller is called SATA, so removing "Hard
        // Disk Controller" does not free the disk; only detach_job_media does.
        shell("VBoxManage -q createvm --name kelpa_old --basefolder " + slot_dir + " --register");
        shell("VBoxManage -q storagectl kelpa_old --name SATA --add sata");
        shell(
            "VBoxManage -q storageattach kelpa_old --storagectl SATA --port 0 --device 0 "
            "--type hdd --medium " +
            disk);
        const std::string info = vminfo("kelpa_old");
        // Skips the 6 characters of UUID=" and takes the 36 of a UUID in text form: 32 hexadecimal
        // digits and 4 hyphens.
        const std::string holder = info.substr(info.find("UUID=\"") + 6, 36);
        set_standin_conf(c.fault);
        clear_trace();
        ASSERT_TRUE(vm.is_disk_registered());
        std::string log =
            vbox_test::capture_stderr([&] { EXPECT_EQ(vm.deregister_stale_media(), 0); });
        EXPECT_EQ(read_file(disk), "#!vmguest\nhalt\n");
        EXPECT_NE(vminfo(holder).find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
        EXPECT_EQ(replay_count("storageattach \"" + holder +
                               "\" --storagectl \"SATA\" --port 0 --device 0 --medium none "),
                  1u);
        if (c.detached) {
            EXPECT_EQ(replay_count("unregistervm \"" + holder + "\" --delete "), 1u);
            EXPECT_FALSE(exists("kelpa_old/kelpa_old.vbox"));
        } else {
            // Not one command may carry --delete here: with the disk still attached, unregistervm
            // --delete would take the image along.
            EXPECT_EQ(replay_count("--delete"), 0u);
            EXPECT_EQ(replay_count("unregistervm \"" + holder + "\" "), 1u);
            EXPECT_NE(log.find("NOTE: The job's media could not be detached from the VM; its "
                               "files are kept."),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(shell("VBoxManage -q list hdds"), "");
        set_standin_conf("");
        EXPECT_EQ(vm.create_vm(), 0);
    }
}

// Fault of a clean-up: closemedium exits 0 but the entry stays (VirtualBox's
// service was not ready). The leftover entry is found and closed.
TEST_F(RegisterTest, MediaLeftInTheRegistryAfterCleanupAreClosed) {
    edit_job(vm)->enable_floppyio = true;
    ASSERT_EQ(vm.create_vm(), 0);
    set_standin_conf(
        "fault 1 \"closemedium disk *--delete*\" output \"\"\n"
        "fault 1 \"closemedium floppy *\" output \"\"\n");
    clear_trace();
    std::string log = vbox_test::capture_stderr([&] { EXPECT_EQ(vm.deregister_vm(true), 0); });
    EXPECT_NE(log.find("Closing '" + slot_dir +
                       "/vm_image.vdi' left in VirtualBox's media "
                       "registry."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Closing '" + slot_dir + "/floppy.img' left"), std::string::npos) << log;
    for (const char* list : {"hdds", "dvds", "floppies"}) {
        EXPECT_EQ(shell(std::string("VBoxManage -q list ") + list), "") << list;
    }
    EXPECT_FALSE(exists("vm_image.vdi"));
    // One close is the swallowed one, the other comes from the leftover pass. That one succeeds by
    // location, so the UUID is not tried as a second key.
    EXPECT_EQ(replay_count("closemedium disk \""), 2u);
}

TEST_F(RegisterTest, StaleMediaOfAnotherVmAreFreedByDeregisteringIt) {
    vboxmanage::VBOX_VM other(env, aid);
    configure_vm(other);
    // Another name in the same slot gives the folder slot_dir/kelpa_other, so vm_folder_in_slot
    // accepts this VM and it may be removed.
    other.set_name_for_test(&VM_NAMES::vm_name, "kelpa_other");
    ASSERT_EQ(other.create_vm(), 0);
    std::string info = vminfo("kelpa_other");
    size_t at = info.find("UUID=\"");
    ASSERT_NE(at, std::string::npos);
    std::string uuid = info.substr(at + 6, info.find('"', at + 6) - at - 6);

    clear_trace();
    EXPECT_TRUE(vm.is_disk_registered());
    EXPECT_EQ(vm.deregister_stale_media(), 0);
    // deregister_stale_media points vm_identifier_ at the holder so that deregister_vm acts on it,
    // and the UUID remains there afterwards.
    EXPECT_EQ(vm.vm_identifier(), uuid);
    EXPECT_NE(vminfo("kelpa_other").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_TRUE(exists("vm_image.vdi"));
    // --delete removes the VM's own files here. The image survives because it was detached before
    // this command ran.
    EXPECT_EQ(replay_count("unregistervm \"" + uuid + "\" --delete "), 1u);

    // Now the job's own VM can be created on the freed disk.
    EXPECT_EQ(vm.create_vm(), 0);
}

// A VM whose folder is not in this slot (another task's, the volunteer's)
// holds the slot's disk: it is left registered and whole, the media stay,
// and the job is put off with a line naming the VM and its folder.
TEST_F(RegisterTest, StaleMediaHolderOutsideTheSlotIsLeftAlone) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder_template[] = "/tmp/vmpilot-foreign-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    // Resolves symbolic links, as /tmp may be one, so that the path expected in the warning is
    // spelled without them. The buffer is allocated by realpath and freed once copied.
    char* resolved = realpath(folder_template, nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string folder = resolved;
    free(resolved);
    shell("VBoxManage -q createvm --name kelpa_foreign --basefolder " + folder + " --register");
    // The controller has the very name the clean-up removes, so nothing but the check of the VM's
    // folder keeps this VM whole.
    shell("VBoxManage -q storagectl kelpa_foreign --name \"Hard Disk Controller\" --add sata");
    shell(
        "VBoxManage -q storageattach kelpa_foreign --storagectl \"Hard Disk Controller\" "
        "--port 0 --device 0 --type hdd --medium " +
        slot_dir + "/vm_image.vdi");
    const std::string info = vminfo("kelpa_foreign");
    const std::string holder = info.substr(info.find("UUID=\"") + 6, 36);
    clear_trace();

    ASSERT_TRUE(vm.is_disk_registered());
    std::string log = vbox_test::capture_stderr(
        [&] { EXPECT_EQ(vm.deregister_stale_media(), VBOX_CLEANUP_REQUESTED); });
    EXPECT_NE(log.find("WARNING: The job's disk '" + slot_dir +
                       "/vm_image.vdi' is attached to VM " + holder + ", whose folder '" + folder +
                       "/kelpa_foreign' is not in this slot; that VM is left as it is."),
              std::string::npos)
        << log;
    // These are the commands that change something; the queries that find the holder and its
    // folder are allowed.
    for (const char* command : {"unregistervm", "storagectl", "storageattach", "modifyvm",
                                "bandwidthctl", "closemedium", "snapshot"}) {
        EXPECT_EQ(replay_count(command), 0u) << command;
    }
    EXPECT_NE(vminfo("kelpa_foreign")
                  .find("\"Hard Disk Controller-0-0\"=\"" + slot_dir + "/vm_image.vdi\""),
              std::string::npos);
    EXPECT_TRUE(vbox_test::read_file(folder + "/kelpa_foreign/kelpa_foreign.vbox").size() > 0);
    shell("VBoxManage -q unregistervm kelpa_foreign; rm -rf " + folder);
}

TEST_F(RegisterTest, UnattachedStaleMediaAreClosedWithoutDeletion) {
    iso_job();
    // The cache disk flag stays on, but it counts only together with ISO contextualisation, so the
    // plain image is examined.
    edit_job(vm)->enable_isocontextualization = false;
    edit_job(vm)->enable_floppyio = true;
    write_file(slot_dir + "/floppy.img", std::string(28672, '\0'));
    // Looking the image up registers it without any VM attached, which gives the unattached entry
    // this test needs.
    shell("VBoxManage -q showhdinfo " + slot_dir + "/vm_image.vdi");
    clear_trace();
    EXPECT_EQ(vm.deregister_stale_media(), 0);
    // Only what the registry lists is closed: the floppy image it does not
    // hold is not opened to be closed.
    std::vector<std::string> expected = {
        "VBoxManage -q showhdinfo \"" + slot_dir + "/vm_image.vdi\" ",
        "VBoxManage -q list hdds ",
        "VBoxManage -q closemedium disk \"" + slot_dir + "/vm_image.vdi\" ",
        "VBoxManage -q list dvds ",
        "VBoxManage -q list floppies ",
    };
    EXPECT_EQ(replay(), expected);
    EXPECT_EQ(shell("VBoxManage -q list hdds"), "");
    EXPECT_TRUE(exists("vm_image.vdi"));

    // With ISO contextualisation the cache disk is examined; unattached, nothing is closed.
    restart();
    iso_job();
    shell("VBoxManage -q showhdinfo " + slot_dir + "/vm_cache.vdi");
    clear_trace();
    EXPECT_EQ(vm.deregister_stale_media(), 0);
    // The cache disk branch returns right after the query when the entry is neither stale nor
    // held, and never reaches close_leftover_media.
    EXPECT_EQ(replay().size(), 1u);
    EXPECT_EQ(replay()[0], "VBoxManage -q showhdinfo \"" + slot_dir + "/vm_cache.vdi\" ");
}

TEST_F(RegisterTest, FailedDiskQueryIsReturned) {
    set_standin_conf("fault * \"showhdinfo *\" code 0x80bb0001\n");
    EXPECT_EQ(vm.deregister_stale_media(), static_cast<int>(0x80BB0001u));
    // This query keeps the runner's retries, unlike those built with retry(false), so the failing
    // command is run six times before its code is returned.
    EXPECT_EQ(replay_count("showhdinfo"), 6u);
}

}  // namespace
