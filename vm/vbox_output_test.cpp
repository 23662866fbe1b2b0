// Readers of VBoxManage output on recorded and malformed texts.
#include "vm/vbox_output.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using vboxmanage::VM_STATE_FLAGS;

// The header's two ways to a code are both covered: the Details line first, then the first
// "(0x...)" anywhere. Every malformed text must still give a defined number.
TEST(VboxOutputTest, ResultCodeOfRecordedFailures) {
    const std::string locked =
        "VBoxManage: error: The machine 'vm1' is already locked for a session (or being "
        "unlocked)\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
        "MachineWrap, interface IMachine, callee nsISupports\n"
        "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" at line 531 of "
        "file VBoxManageModifyVM.cpp\n";
    // 0x80bb0007 is above INT_MAX, so as an int it is negative. The expected value goes through
    // the same unsigned to int conversion; comparing with the plain hexadecimal literal would
    // compare signed with unsigned.
    EXPECT_EQ(vboxmanage::result_code_of(locked), static_cast<int>(0x80BB0007u));
    // "Code" alone is not the "Details: code" label, so this value is found by the fallback to the
    // first "(0x...)".
    EXPECT_EQ(vboxmanage::result_code_of("Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server"),
              static_cast<int>(0x80080005u));
    EXPECT_EQ(vboxmanage::result_code_of("0%...10%...100%\n"), 0);
    // A bracket without digits reads as 0, the same answer as no code at all, so a caller cannot
    // tell the two apart.
    EXPECT_EQ(vboxmanage::result_code_of("(0x)"), 0);
    // Twelve f digits do not fit 32 bits. Keeping the low 32 bits and stopping at 0xffffffff both
    // end at -1, so this fixes the result and not the method.
    EXPECT_EQ(vboxmanage::result_code_of("(0xffffffffffff)"), -1);
    // The text ends right after the prefix, with neither digits nor ')'. The reader must stop at
    // the end of the string.
    EXPECT_EQ(vboxmanage::result_code_of("(0x"), 0);
}

// VirtualBox 7.2's start without its kernel driver: the first code is the
// VM process's exit code, the result is on the Details line.
TEST(VboxOutputTest, ResultCodeComesFromTheDetailsLine) {
    const std::string startvm =
        "Waiting for VM \"t1\" to power on...\n"
        "VBoxManage: error: The virtual machine 't1' has terminated unexpectedly during startup "
        "with exit code 1 (0x1)\n"
        "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
        "interface IMachine\n";
    // The fallback would stop at "(0x1)" and report 1. The Details line wins although it comes
    // later.
    EXPECT_EQ(vboxmanage::result_code_of(startvm), static_cast<int>(0x80004005u));
    // A Details line without a code on it does not borrow one from a later line.
    EXPECT_EQ(vboxmanage::result_code_of("error (0x1)\nDetails: code NS_ERROR_FAILURE, x\n"
                                         "later (0x80bb0001)\n"),
              1);
    // A Details line without a code does not end the search: the second one supplies 0x80bb0004,
    // and the earlier "(0x1)" is not used.
    EXPECT_EQ(vboxmanage::result_code_of("x (0x1)\nDetails: code NS_ERROR_FAILURE\n"
                                         "Details: code VBOX_E_FILE_ERROR (0x80bb0004)"),
              static_cast<int>(0x80BB0004u));
    // The server-unavailable name beats even a well-formed Details code, and it needs no number of
    // its own beside it.
    EXPECT_EQ(vboxmanage::result_code_of("Details: code X (0x80bb0007)\nRPC_S_SERVER_UNAVAILABLE"),
              static_cast<int>(0x800706BAu));
}

// reports_refusal sees text and no exit code, so each row stands for a command that has already
// exited non-zero. That is why finished progress output counts as refused here.
TEST(VboxOutputTest, RefusalsWithoutACode) {
    struct Case {
        const char* output;
        bool refused;
    } cases[] = {
        {"VBoxManage: error: Could not find a controller named 'Hard Disk Controller'\n", true},
        {"VBoxManage: error: Unknown or invalid guest OS type given.\n", true},
        {"Oracle VirtualBox Command Line Management Interface Version 7.2.22_Debian\n\n"
         "VBoxManage: error: Unknown option: --sataportcount\nUsage - Manage a storage "
         "controller:\n",
         true},
        {"Usage:\n\nVBoxManage storagectl <uuid|vmname>\n\nSyntax error: Invalid parameter "
         "'--portcount'\n",
         true},
        // The answers a flow goes on after.
        {"This machine does not have any snapshots\n", false},
        {"VBoxManage: error: Machine 'kelpa_1' is not currently running.\n", false},
        // VirtualBox exits non-zero for no command it carried out: a
        // non-zero exit without an error text is a refusal too.
        {"", true},
        {"0%...10%...100%\n", true},
        {"Snapshot taken. UUID: 1234\n", true},
    };
    for (const Case& c : cases) {
        // All rows share this one check, so the output is streamed to show which row failed.
        EXPECT_EQ(vboxmanage::reports_refusal(c.output), c.refused) << c.output;
    }
}

// This is narrower than the negation of reports_refusal: the no-snapshots answer is neither a
// refusal nor "not running", and empty output is a refusal but not "not running".
TEST(VboxOutputTest, NotRunningAnswerIsToldFromACarriedOutControl) {
    EXPECT_TRUE(vboxmanage::reports_not_running(
        "VBoxManage: error: Machine 'kelpa_1' is not currently running.\n"));
    EXPECT_FALSE(vboxmanage::reports_not_running(""));
    EXPECT_FALSE(vboxmanage::reports_not_running("This machine does not have any snapshots\n"));
}

TEST(VboxOutputTest, MachineStateAndFlags) {
    std::string state;
    // The label searched for includes the equals sign and the opening quote, so VMStateChangeTime
    // cannot pass for it. The value stops at the next quote, giving "running".
    EXPECT_TRUE(vboxmanage::parse_vm_state(
        "name=\"vm1\"\nVMState=\"running\"\nVMStateChangeTime=\"2024\"\n", state));
    EXPECT_EQ(state, "running");
    // Output cut before the closing quote still succeeds with what is there, so a true return does
    // not promise a whole state name. showvminfo_config_file rejects the same kind of cut.
    EXPECT_TRUE(vboxmanage::parse_vm_state("VMState=\"trunc", state));
    EXPECT_EQ(state, "trunc");
    EXPECT_FALSE(vboxmanage::parse_vm_state("name=\"vm1\"\n", state));

    VM_STATE_FLAGS flags;
    // Set beforehand to prove that a failed lookup clears old flags. A caller that reuses the
    // struct must not keep the online flag of an earlier state.
    flags.online = true;
    EXPECT_FALSE(vboxmanage::vm_state_flags("saved", flags));
    EXPECT_FALSE(flags.online);
    // The state name contains "paused", yet suspended stays false: states are looked up whole, not
    // by the words in them.
    EXPECT_TRUE(vboxmanage::vm_state_flags("deletingsnapshotlivepaused", flags));
    EXPECT_TRUE(flags.online);
    EXPECT_FALSE(flags.suspended);
    EXPECT_TRUE(vboxmanage::vm_state_flags("gurumeditation", flags));
    EXPECT_TRUE(flags.crashed);
    // The previous lookup set online in this same struct, so success must also overwrite each flag
    // and not just add to them.
    EXPECT_FALSE(flags.online);
}

TEST(VboxOutputTest, SnapshotListWalk) {
    const std::string list =
        "   Name: snap_100 (UUID: 1b7e0d2a-0c1f-4e5a-9d3b-6a7c8e9f0a1b)\n"
        "      Name: snap_200 (UUID: 5c2a9e4d-3b6f-4a1c-8e7d-2f0b1c3d4e5f) *\n";
    // Read upward, snap_200 comes first but carries the '*' and is kept, which leaves the UUID of
    // snap_100.
    EXPECT_EQ(vboxmanage::snapshot_uuids_to_delete(list, false),
              std::vector<std::string>({"1b7e0d2a-0c1f-4e5a-9d3b-6a7c8e9f0a1b"}));
    // With the current snapshot included, the indented snap_200 goes before snap_100, the one
    // listed above it. The vector comparison checks this order as well as the contents.
    EXPECT_EQ(vboxmanage::snapshot_uuids_to_delete(list, true),
              std::vector<std::string>({"5c2a9e4d-3b6f-4a1c-8e7d-2f0b1c3d4e5f",
                                        "1b7e0d2a-0c1f-4e5a-9d3b-6a7c8e9f0a1b"}));
    EXPECT_TRUE(
        vboxmanage::snapshot_uuids_to_delete("This machine does not have any snapshots\n", true)
            .empty());
    // Only complete lines count; the last one here has no line feed.
    EXPECT_EQ(
        vboxmanage::snapshot_uuids_to_delete("Name: a (UUID: aaa)\nName: b (UUID: bbb)", true),
        std::vector<std::string>({"aaa"}));
    // The walk stops at the no-snapshots line; lines below it were seen first.
    EXPECT_EQ(vboxmanage::snapshot_uuids_to_delete(
                  "Name: a (UUID: aaa)\ndoes not have any snapshots\nName: c (UUID: ccc)\n", true),
              std::vector<std::string>({"ccc"}));
    EXPECT_TRUE(vboxmanage::snapshot_uuids_to_delete("", true).empty());
    // Without a ')' the UUID runs to the end of the line. current_snapshot is stricter and rejects
    // a marked line with the bracket left open.
    EXPECT_EQ(vboxmanage::snapshot_uuids_to_delete("(UUID: open\n", true),
              std::vector<std::string>({"open"}));
}

// The current snapshot of a list as real VirtualBox 7.2 prints it, and
// the outputs that show none.
TEST(VboxOutputTest, CurrentSnapshotOfAList) {
    // The marked line may stand anywhere in the list. In the row with two "(UUID: " parts the last
    // one ends the name, so the name is "a (UUID: x) *" and the UUID 77; the carriage return after
    // the '*' must not hide the mark.
    struct Case {
        const char* list;
        bool found;
        const char* name;
        const char* uuid;
    } cases[] = {
        {"   Name: kelpa_12 (UUID: 186a37fa-6aeb)\n"
         "      Name: kelpa_40 (UUID: 8f7580b3-1b07) *\n",
         true, "kelpa_40", "8f7580b3-1b07"},
        {"   Name: kelpa_12 (UUID: 186a) *\n      Name: kelpa_40 (UUID: 8f75)\n", true, "kelpa_12",
         "186a"},
        // A name may hold what the line's syntax uses.
        {"   Name: a (UUID: x) * (UUID: 77) *\r\n", true, "a (UUID: x) *", "77"},
        {"This machine does not have any snapshots\n", false, "", ""},
        {"   Name: kelpa_12 (UUID: 186a)\n", false, "", ""},
        // The marked line is cut before its line feed.
        {"   Name: kelpa_12 (UUID: 186a) *", false, "", ""},
        {"   Description: looks * like it *\n", false, "", ""},
        {"Name: kelpa_12 (UUID: 186a *\n", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string name = "unset", uuid = "unset";
        EXPECT_EQ(vboxmanage::current_snapshot(c.list, name, uuid), c.found) << c.list;
        // Rows without a current snapshot stop here, so the test says nothing about what name and
        // uuid hold after a false return.
        if (!c.found) continue;
        EXPECT_EQ(name, c.name) << c.list;
        EXPECT_EQ(uuid, c.uuid) << c.list;
    }

    std::string uuid;
    // The label is found after progress text, and the line feed does not become part of the UUID.
    EXPECT_TRUE(vboxmanage::taken_snapshot_uuid(
        "0%...100%\nSnapshot taken. UUID: e1a74aaa-9cd4-4fe1\n", uuid));
    EXPECT_EQ(uuid, "e1a74aaa-9cd4-4fe1");
    EXPECT_FALSE(vboxmanage::taken_snapshot_uuid("0%...100%\n", uuid));
    // The label with nothing but a blank after it counts as no UUID, so success never comes with
    // an empty value.
    EXPECT_FALSE(vboxmanage::taken_snapshot_uuid("Snapshot taken. UUID: \n", uuid));
}

TEST(VboxOutputTest, ElapsedSecondsOfASnapshotName) {
    // 2147483647 is the largest int and is accepted; one more is refused and not clamped, and the
    // twenty-digit row must not wrap into a valid number. A sign, a blank, an exponent or a
    // different case in the prefix also makes the name foreign.
    struct Case {
        const char* name;
        bool valid;
        int seconds;
    } cases[] = {
        {"kelpa_0", true, 0},
        {"kelpa_3599", true, 3599},
        {"kelpa_2147483647", true, 2147483647},
        {"kelpa_2147483648", false, 0},
        {"kelpa_99999999999999999999", false, 0},
        {"kelpa_", false, 0},
        {"kelpa_-5", false, 0},
        {"kelpa_12 ", false, 0},
        {"kelpa_1e3", false, 0},
        {"kelpa_12x", false, 0},
        {"s1", false, 0},
        {"Kelpa_12", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // No valid row expects -1, so a reader that returned true without storing a value would
        // fail below.
        int seconds = -1;
        EXPECT_EQ(vboxmanage::snapshot_name_seconds(c.name, seconds), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(seconds, c.seconds) << c.name;
        }
    }
}

TEST(VboxOutputTest, SettingsFileOfAMachine) {
    // In the escaped row the output holds \" around q and the path comes back with plain quotes,
    // without the carriage return. The closing quote must end the line: text after it makes the
    // line malformed.
    struct Case {
        const char* output;
        bool found;
        const char* path;
    } cases[] = {
        {"name=\"t1\"\nUUID=\"8a0e\"\nCfgFile=\"/srv/vbt/x/t1/t1.vbox\"\nSnapFldr=\"/srv\"\n", true,
         "/srv/vbt/x/t1/t1.vbox"},
        {"CfgFile=\"/a \\\"q\\\" b/v/v.vbox\"\r\n", true, "/a \"q\" b/v/v.vbox"},
        {"Name:           t1\nConfig file:                 /srv/vbt/x/t1/t1.vbox\n", true,
         "/srv/vbt/x/t1/t1.vbox"},
        {"description=\"x\"\nCfgFile=\"/first/v.vbox\"\nCfgFile=\"/second/v.vbox\"\n", true,
         "/first/v.vbox"},
        {"name=\"<inaccessible>\"\nUUID=\"8a0e\"\n", false, "untouched"},
        {"CfgFile=\"\"\n", false, "untouched"},
        {"CfgFile=\"/unterminated\n", false, "untouched"},
        {"CfgFile=\"/a\" trailing\n", false, "untouched"},
        {"Config file:   \n", false, "untouched"},
    };
    for (const Case& c : cases) {
        std::string path = "untouched";
        EXPECT_EQ(vboxmanage::showvminfo_config_file(c.output, path), c.found) << c.output;
        // Checked for failing rows too, unlike in the snapshot loop: a path the caller already
        // holds must survive a false return.
        EXPECT_EQ(path, c.path) << c.output;
    }
}

TEST(VboxOutputTest, RegistrationAndMediaAnswers) {
    EXPECT_TRUE(vboxmanage::showvminfo_lists_name("name=\"kelpa_1\"\nUUID=\"x\"\n", "kelpa_1"));
    // The closing quote belongs to the match. Without it kelpa_1 would be found inside kelpa_12
    // and the wrong machine would count as registered.
    EXPECT_FALSE(vboxmanage::showvminfo_lists_name("name=\"kelpa_12\"\n", "kelpa_1"));
    // The caller passes the plain name a"b\c, while the output shows it as a\"b\\c. The comparison
    // has to allow for the escaping.
    EXPECT_TRUE(vboxmanage::showvminfo_lists_name("name=\"a\\\"b\\\\c\"\n", "a\"b\\c"));

    const std::string in_use =
        "UUID:           6f1d2c3b-1111-4222-8333-944455556666\n"
        "Location:       /slot/disk.vdi\n"
        "In use by VMs:  vm1 (UUID: 3a1c5e2b-7f0d-4c1e-9a8b-2d4f6e8a0b1c)\n";
    std::string uuid;
    EXPECT_TRUE(vboxmanage::showhdinfo_shows_known_disk(in_use));
    // The medium's own "UUID:" line has no opening bracket before it, so the first "(UUID: " is
    // the one of the VM.
    EXPECT_TRUE(vboxmanage::showhdinfo_holder_uuid(in_use, uuid));
    EXPECT_EQ(uuid, "3a1c5e2b-7f0d-4c1e-9a8b-2d4f6e8a0b1c");
    EXPECT_FALSE(vboxmanage::showhdinfo_holder_uuid("UUID: 6f1d\nState: created\n", uuid));
    EXPECT_FALSE(vboxmanage::showhdinfo_shows_known_disk(
        "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap"));
    // The mismatch message speaks of a UUID and a medium, but it is an error text and not a
    // description of a disk.
    EXPECT_FALSE(vboxmanage::showhdinfo_shows_known_disk(
        "UUID {1} of the medium '/slot/disk.vdi' does not match the value {2} stored in the "
        "media registry"));
}

TEST(VboxOutputTest, StaleRegistryEntry) {
    // showhdinfo of an entry whose image was replaced, as VirtualBox 7.2 prints it.
    const std::string stale =
        "UUID:           81eb7341-c571-42dd-a3e5-346fc58c46b0\n"
        "Parent UUID:    base\n"
        "State:          inaccessible\n"
        "Access Error:   UUID {688eb0da-e9bc-4904-b0d3-86d00d8fda24} of the medium "
        "'/slot/vm_image.vdi' does not match the value {81eb7341-c571-42dd-a3e5-346fc58c46b0} "
        "stored in the media registry ('/home/VirtualBox.xml')\n"
        "Type:           normal (base)\n"
        "Location:       /slot/vm_image.vdi\n"
        "In use by VMs:  old (UUID: db0543da-5c32-4146-ad70-200254321bb9)\n";
    // The entry has the UUID and Location lines of a healthy disk; the mismatch sentence is what
    // sets it apart. The next check needs that sentence to outweigh those lines.
    EXPECT_TRUE(vboxmanage::showhdinfo_shows_stale_entry(stale));
    EXPECT_FALSE(vboxmanage::showhdinfo_shows_known_disk(stale));
    std::string uuid;
    // A stale entry still names the VM that holds it, so the holder can be read although the disk
    // does not count as known.
    EXPECT_TRUE(vboxmanage::showhdinfo_holder_uuid(stale, uuid));
    EXPECT_EQ(uuid, "db0543da-5c32-4146-ad70-200254321bb9");
    EXPECT_FALSE(vboxmanage::showhdinfo_shows_stale_entry(
        "UUID:           6f1d\nState:          created\nLocation:       /slot/disk.vdi\n"));
}

TEST(VboxOutputTest, MediumAttachments) {
    const std::string info =
        "name=\"vm\"\n"
        "storagecontrollername0=\"Hard Disk Controller\"\n"
        "storagecontrollername1=\"SATA-2\"\n"
        "storagecontrollername2=\"Floppy \\\"A\\\"\"\n"
        "\"Hard Disk Controller-0-0\"=\"/slot/vm_image.vdi\"\n"
        "\"Hard Disk Controller-ImageUUID-0-0\"=\"f4e1dac9-3307-4517-8f60-191bc3984522\"\n"
        "\"Hard Disk Controller-nonrotational-0-0\"=\"off\"\n"
        "\"Hard Disk Controller-1-0\"=\"none\"\n"
        "\"SATA-2-12-0\"=\"/slot/a \\\"b\\\".vdi\"\n"
        "\"SATA-2-13-0\"=\"emptydrive\"\n"
        "\"Floppy \\\"A\\\"-0-1\"=\"/slot/floppy.img\"\n"
        "\"Unlisted-0-0\"=\"/slot/other.vdi\"\n"
        "\"Hard Disk Controller-x-0\"=\"/slot/bad.vdi\"\n"
        "\"Hard Disk Controller-2-0\"=\"/slot/unterminated.vdi\n"
        " rec_screen0\n";
    // Three lines remain. Dropped are "none", "emptydrive", the unlisted controller, the port "x",
    // the value without a closing quote, and the ImageUUID and nonrotational properties, whose
    // names have an extra part before the numbers.
    std::vector<vboxmanage::MEDIUM_ATTACHMENT> at = vboxmanage::medium_attachments(info);
    // ASSERT and not EXPECT, since the lines below index the vector and would read past its end if
    // it were shorter.
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[0].controller, "Hard Disk Controller");
    EXPECT_EQ(at[0].port, 0);
    EXPECT_EQ(at[0].device, 0);
    EXPECT_EQ(at[0].medium, "/slot/vm_image.vdi");
    // The controller name itself ends in a dash and a number. "SATA-2-12-0" must split into
    // SATA-2, port 12 and device 0, not at the first dash.
    EXPECT_EQ(at[1].controller, "SATA-2");
    EXPECT_EQ(at[1].port, 12);
    EXPECT_EQ(at[1].medium, "/slot/a \"b\".vdi");
    // Controller names are unescaped like the medium paths, so the result holds plain quotes.
    EXPECT_EQ(at[2].controller, "Floppy \"A\"");
    EXPECT_EQ(at[2].device, 1);
    EXPECT_TRUE(vboxmanage::medium_attachments("").empty());
}

TEST(VboxOutputTest, RegisteredMedia) {
    const std::string list =
        "UUID:           f4e1dac9-3307-4517-8f60-191bc3984522\n"
        "Parent UUID:    base\n"
        "State:          inaccessible\n"
        "Location:       /slot/my disk.vdi  \n"
        "\n"
        "UUID:           aa28c6ea-17e6-4cd5-b73b-24a86f17666c\n"
        "Parent UUID:    f4e1dac9-3307-4517-8f60-191bc3984522\n"
        "Location:       /slot/t1/Snapshots/{aa28c6ea-17e6-4cd5-b73b-24a86f17666c}.vdi\r\n"
        "\n"
        "UUID:\n"
        "Location:       /slot/orphan.vdi\n";
    // "Parent UUID:" must not start an entry or replace the UUID of the current one. The third
    // entry has an empty UUID and is dropped together with its location, which must not overwrite
    // that of the second.
    std::vector<vboxmanage::REGISTERED_MEDIUM> media = vboxmanage::registered_media(list);
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].uuid, "f4e1dac9-3307-4517-8f60-191bc3984522");
    // The blank inside the path stays; the two after it go.
    EXPECT_EQ(media[0].location, "/slot/my disk.vdi");
    EXPECT_EQ(media[1].uuid, "aa28c6ea-17e6-4cd5-b73b-24a86f17666c");
    EXPECT_EQ(media[1].location, "/slot/t1/Snapshots/{aa28c6ea-17e6-4cd5-b73b-24a86f17666c}.vdi");
    EXPECT_TRUE(vboxmanage::registered_media("").empty());
}

TEST(VboxOutputTest, WholeNumbersForCommandLines) {
    EXPECT_EQ(vboxmanage::truncate_to_int(512.9), 512);
    EXPECT_EQ(vboxmanage::truncate_to_int(3599.9), 3599);
    // Truncation goes toward zero, so this is 0 where rounding down would give -1.
    EXPECT_EQ(vboxmanage::truncate_to_int(-0.5), 0);
    // Converting a double outside the int range is undefined in C++, so the clamp has to come
    // before the cast.
    EXPECT_EQ(vboxmanage::truncate_to_int(1e300), 2147483647);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so its
    // negation would have a wider type.
    EXPECT_EQ(vboxmanage::truncate_to_int(-1e300), -2147483647 - 1);
    // NaN compares false with both bounds, so range checks alone can let it through to the cast;
    // it needs an answer of its own.
    EXPECT_EQ(vboxmanage::truncate_to_int(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
