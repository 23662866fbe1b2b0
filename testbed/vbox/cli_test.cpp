// The stand-in's command-line behaviour without a running VM: state that
// persists between invocations, outputs and result codes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testbed/vbox/standin_fixture.h"

namespace standin {
namespace {

using VboxCliTest = StandinTest;

// Each command here is a separate invocation, so showvminfo and list vms can find vm1 only through
// what createvm left on disk. The second createvm names the same folder and has to fail on the
// existing settings file, not overwrite it.
TEST_F(VboxCliTest, CreateRegisterAndShow) {
    CmdResult r = run("createvm --name \"vm1\" --basefolder \"" + slot_ +
                      "\" --ostype \"Ubuntu_64\" --register");
    ASSERT_EQ(r.status, 0);
    // The UUID differs from run to run, so the expected text stops right after its label.
    EXPECT_NE(r.output.find("Virtual machine 'vm1' is created and registered.\nUUID: "),
              std::string::npos);
    EXPECT_NE(r.output.find("Settings file: '" + slot_ + "/vm1/vm1.vbox'"), std::string::npos);
    EXPECT_TRUE(file_exists(slot_ + "/vm1/vm1.vbox"));

    CmdResult info = run("showvminfo \"vm1\" --machinereadable ");
    EXPECT_EQ(info.status, 0);
    // rfind with position 0 tests for a prefix: it returns 0 if the output begins with the text
    // and npos otherwise, without searching further in. The type was given as the ID Ubuntu_64 and
    // comes back as its description, Ubuntu (64-bit).
    EXPECT_EQ(info.output.rfind("name=\"vm1\"\ngroups=\"/\"\nostype=\"Ubuntu (64-bit)\"\nUUID=", 0),
              0u);
    EXPECT_NE(info.output.find("VMState=\"poweroff\""), std::string::npos);
    EXPECT_NE(info.output.find("CfgFile=\"" + slot_ + "/vm1/vm1.vbox\""), std::string::npos);

    CmdResult again = run("createvm --name vm1 --basefolder \"" + slot_ + "\" --register");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(
        again.output.find("Machine settings file '" + slot_ + "/vm1/vm1.vbox' already exists"),
        std::string::npos);
    EXPECT_NE(again.output.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);

    CmdResult list = run("list vms");
    EXPECT_NE(list.output.find("\"vm1\" {"), std::string::npos);
}

// Two kinds of failure are told apart. A well-formed command about a machine that does not exist
// ends with status 1 and a result code in the details; a command that cannot be parsed ends with
// status 2 and no code.
TEST_F(VboxCliTest, UnknownMachineAndSyntaxErrors) {
    CmdResult r = run("showvminfo \"vm9\" --machinereadable ");
    EXPECT_EQ(r.status, 1);
    // The match ends at FindMachine( because what follows in the context line is not part of this
    // check. The error text is found in the output of run, whereas run_split hands standard error
    // back separately.
    EXPECT_EQ(
        r.output.rfind("VBoxManage: error: Could not find a registered machine named 'vm9'\n"
                       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), "
                       "component VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
                       "VBoxManage: error: Context: \"FindMachine(",
                       0),
        0u)
        << r.output;
    // A machine given by UUID is reported with the words "with UUID {...}" instead of "named
    // '...'", so the lookup has to notice which form the key has.
    CmdResult u = run("controlvm 12345678-1234-4234-8234-123456789abc pause");
    EXPECT_NE(u.output.find("with UUID {12345678-1234-4234-8234-123456789abc}"), std::string::npos);

    struct Case {
        const char* args;
        const char* text;
    } cases[] = {
        {"createvm --basefolder /tmp", "Parameter --name is required"},
        {"modifyvm", "Not enough parameters"},
        {"frobnicate", "Unknown command 'frobnicate'"},
        {"list nothing", "Unknown subcommand"},
    };
    for (const Case& c : cases) {
        CmdResult s = run(c.args);
        EXPECT_EQ(s.status, 2) << c.args;
        EXPECT_NE(s.output.find(c.text), std::string::npos) << c.args << ": " << s.output;
        // Result codes are printed in the form (0x80bb0001), so the absence of "(0x" shows that no
        // code was given, whatever its value would have been.
        EXPECT_EQ(s.output.find("(0x"), std::string::npos) << c.args;
    }
}

// Settings go in through two modifyvm calls and are read back by a third process, which shows that
// the second call keeps what the first one stored. The refused values after that cover the three
// ways a modifyvm can fail.
TEST_F(VboxCliTest, ModifyvmSettingsPersist) {
    make_vm("halt\n");
    // The C++ escapes put \"quoted\" on the command line inside a double-quoted argument, so the
    // description tests the quoting on the way in as well as the escaping that showvminfo applies
    // on the way out.
    ASSERT_EQ(run("modifyvm \"vm1\" --description \"a \\\"quoted\\\" job\" --memory 512 --cpus 2 "
                  "--hwvirtex off --usb off --uart1 off --audio none --clipboard disabled "
                  "--draganddrop disabled --cableconnected1 off")
                  .status,
              0);
    ASSERT_EQ(run("modifyvm vm1 --vrde on --vrdeextpack default --vrdeauthlibrary default "
                  "--vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport 5901")
                  .status,
              0);
    std::string info = run("showvminfo vm1 --machinereadable").output;
    // The newline at the end of each expected line makes the value match in full: memory=512 would
    // otherwise also be found in memory=5120. Numbers are printed bare and texts in quotes.
    for (const char* line :
         {"memory=512\n", "cpus=2\n", "hwvirtex=\"off\"\n", "cableconnected1=\"off\"\n",
          "vrde=\"on\"\n", "vrdeport=5901\n", "vrdeaddress=\"127.0.0.1\"\n",
          "description=\"a \\\"quoted\\\" job\"\n", "audio=\"none\"\n"}) {
        EXPECT_NE(info.find(line), std::string::npos) << line;
    }
    // A value that is not a number fails while the options are parsed, hence status 2. Zero
    // processors is a valid number outside the permitted range, so that one is refused with the
    // invalid-argument code 0x80070057.
    CmdResult bad = run("modifyvm vm1 --memory lots");
    EXPECT_EQ(bad.status, 2);
    CmdResult range = run("modifyvm vm1 --cpus 0");
    EXPECT_NE(range.output.find("(0x80070057)"), std::string::npos);
    // VirtualBox 7 answers an unknown option with its banner and usage,
    // exit status 1 and no result code.
    CmdResult unknown = run("modifyvm vm1 --warp-drive on");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.output.rfind(
                  "Oracle VirtualBox Command Line Management Interface Version 7.0.14\n", 0),
              0u)
        << unknown.output;
    EXPECT_NE(unknown.output.find("VBoxManage: error: Unknown option: --warp-drive\nUsage - "),
              std::string::npos);
    EXPECT_EQ(unknown.output.find("(0x"), std::string::npos);
}

// Texts of VirtualBox 7.2 that decide whether a command counts as done.
TEST_F(VboxCliTest, WarningsAndRefusalsWithoutACode) {
    // run_split is used so that warnings and errors can be checked apart from standard output. A
    // warning with status 0 means that the change was made; a refusal without a result code has to
    // be recognised by its status or text.
    make_vm("halt\n");
    config("version 7.2.22_Debianr175245\nbridged eth0\n");
    std::string errors;

    // The old audio option works with a warning on standard error, once.
    CmdResult audio = run_split("modifyvm vm1 --audio none --usb off", &errors);
    EXPECT_EQ(audio.status, 0);
    EXPECT_EQ(audio.output, "");
    // Comparing the whole of standard error, not searching in it, proves that the warning appears
    // once and that --usb off adds none of its own.
    EXPECT_EQ(errors,
              "Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
              "instead!\n");
    EXPECT_EQ(run_split("modifyvm vm1 --audio-driver none", &errors).status, 0);
    // run_split replaces the contents of errors on each call, so the warning of the previous
    // command is gone here and an empty string means a silent command.
    EXPECT_EQ(errors, "");
    // The driver is set to alsa first so that the audio="none" read back below must come from
    // --audio-enabled off and not from the earlier commands, which had already chosen none.
    ASSERT_EQ(run("modifyvm vm1 --audio-driver alsa").status, 0);
    EXPECT_EQ(run_split("modifyvm vm1 --audio-enabled off", &errors).status, 0);
    EXPECT_EQ(errors, "");
    // The leading newline ties the match to the start of a line, so a longer key that ends in
    // audio cannot satisfy it.
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("\naudio=\"none\"\n"),
              std::string::npos);
    EXPECT_EQ(run("modifyvm vm1 --audio-enabled maybe").status, 2);

    // A bridge adapter that the host does not list is stored with a warning.
    CmdResult empty = run_split("modifyvm vm1 --nic1 bridged --bridgeadapter1 \"\"", &errors);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(errors, "VBoxManage: warning: Interface \"\" doesn't seem to exist\n");
    EXPECT_EQ(run_split("modifyvm vm1 --bridgeadapter1 eth0", &errors).status, 0);
    EXPECT_EQ(errors, "");
    // Over a set name an empty one is refused, with the warning after it.
    CmdResult unset = run_split("modifyvm vm1 --bridgeadapter1 \"\"", &errors);
    EXPECT_EQ(unset.status, 1);
    EXPECT_EQ(errors.rfind("VBoxManage: error: Empty or null bridged interface name is not "
                           "valid\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)",
                           0),
              0u)
        << errors;
    // The warning follows the error in the same output, so a reader that looks at the last line
    // alone would take this failed command for one that merely warned.
    EXPECT_NE(errors.find("\nVBoxManage: warning: Interface \"\" doesn't seem to exist\n"),
              std::string::npos);
    // The refused change must leave the stored name as it was.
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("bridgeadapter1=\"eth0\""),
              std::string::npos);

    // Refusals without a result code, each with a non-zero exit status.
    struct Case {
        const char* args;
        int status;
        const char* text;
    } cases[] = {
        {"storagectl vm1 --name \"Hard Disk Controller\" --add sata --controller IntelAHCI "
         "--sataportcount 3",
         2, "VBoxManage: error: Unknown option: --sataportcount\nUsage - "},
        {"storageattach vm1 --storagectl \"No Such Controller\" --port 0 --device 0 --type hdd "
         "--medium vm1_disk.vdi",
         1, "VBoxManage: error: Could not find a controller named 'No Such Controller'\n"},
        {"createvm --name vm9 --ostype Linux2_6 --register", 1,
         "VBoxManage: error: Unknown or invalid guest OS type given.\n"},
        {"controlvm vm1 poweroff", 1,
         "VBoxManage: error: Machine 'vm1' is not currently running.\n"},
    };
    for (const Case& c : cases) {
        CmdResult r = run_split(c.args, &errors);
        EXPECT_EQ(r.status, c.status) << c.args;
        // The refusals leave standard output empty; their whole text goes to standard error.
        EXPECT_EQ(r.output, "") << c.args;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.args << ":\n" << errors;
        EXPECT_EQ(errors.find("(0x"), std::string::npos) << c.args;
    }
    // Here the message comes on standard output although the status is 1, unlike the refusals in
    // the table above. A caller that reads standard error alone would see a failure without a
    // reason.
    CmdResult list = run_split("snapshot vm1 list", &errors);
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.output, "This machine does not have any snapshots\n");
}

// A rule has the fields name, protocol, host address, host port, guest address and guest port.
// Names must be unique, and so must the pair of host address and host port; the test breaks one
// condition at a time.
TEST_F(VboxCliTest, NatRulesNamedAndChecked) {
    make_vm("halt\n");
    ASSERT_EQ(run("modifyvm \"vm1\" --natpf1 \",tcp,127.0.0.1,5000,,80\" ").status, 0);
    ASSERT_EQ(run("modifyvm vm1 --natpf1 \"web,tcp,,8080,,8080\"").status, 0);
    std::string info = run("showvminfo vm1 --machinereadable").output;
    // A rule sent without a name gets one made of protocol, host port and guest port, here
    // tcp_5000_80. The name given by the user, web, is kept as it is.
    EXPECT_NE(info.find("Forwarding(0)=\"tcp_5000_80,tcp,127.0.0.1,5000,,80\""), std::string::npos);
    EXPECT_NE(info.find("Forwarding(1)=\"web,tcp,,8080,,8080\""), std::string::npos);

    CmdResult same_name = run("modifyvm vm1 --natpf1 \"web,tcp,,9000,,80\"");
    EXPECT_NE(same_name.output.find("A NAT rule of this name already exists"), std::string::npos);
    EXPECT_NE(same_name.output.find("(0x80070057)"), std::string::npos);
    CmdResult same_port = run("modifyvm vm1 --natpf1 \"other,tcp,127.0.0.1,5000,,81\"");
    EXPECT_NE(
        same_port.output.find("A NAT rule for this host port and this host IP already exists"),
        std::string::npos);
    ASSERT_EQ(run("modifyvm vm1 --natpf1 delete web").status, 0);
    // With web deleted one rule is left, at index 0, so index 1 must be gone from the listing.
    EXPECT_EQ(run("showvminfo vm1 --machinereadable").output.find("Forwarding(1)"),
              std::string::npos);
}

// Follows one disk from attached to deleted. While the VM holds it, closing is refused even with
// --delete; once the controller is removed, the same command succeeds and takes the file with it.
TEST_F(VboxCliTest, MediaRegistryAndAttachments) {
    make_vm("halt\n");
    std::string disk = slot_ + "/vm1_disk.vdi";
    std::string uuid = run("showvminfo vm1 --machinereadable").output;
    size_t p = uuid.find("UUID=\"");
    // The machine's UUID is the 36 characters after the six of UUID=\", counted from the first
    // match, which is the machine's own line near the top of the listing.
    std::string vm_uuid = uuid.substr(p + 6, 36);

    CmdResult hd = run("showhdinfo \"" + disk + "\" ");
    EXPECT_EQ(hd.status, 0);
    EXPECT_NE(hd.output.find("In use by VMs:  vm1 (UUID: " + vm_uuid + ")"), std::string::npos)
        << hd.output;

    CmdResult busy = run("closemedium disk \"" + disk + "\" --delete");
    EXPECT_NE(
        busy.output.find("cannot be closed because it is still attached to 1 virtual machines"),
        std::string::npos);
    EXPECT_NE(busy.output.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos);
    // The refusal must come before the deletion: a file removed at this point would leave the VM
    // with an attachment to nothing.
    EXPECT_TRUE(file_exists(disk));

    CmdResult missing =
        run("storageattach vm1 --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type "
            "hdd --medium \"" +
            slot_ + "/nope.vdi\"");
    EXPECT_NE(missing.output.find("Could not find file for the medium '" + slot_ +
                                  "/nope.vdi' (VERR_FILE_NOT_FOUND)"),
              std::string::npos);
    EXPECT_NE(missing.output.find("(0x80bb0004)"), std::string::npos);
    // The disk itself exists, so the error can only be about the controller. Unlike the missing
    // file above, this one carries no result code.
    CmdResult no_ctl =
        run("storageattach vm1 --storagectl \"SCSI\" --port 0 --device 0 --type hdd --medium \"" +
            disk + "\"");
    EXPECT_NE(no_ctl.output.find("Could not find a controller named 'SCSI'"), std::string::npos);
    EXPECT_EQ(no_ctl.output.find("(0x"), std::string::npos);

    // Removing the controller detaches the disk; closing it then succeeds.
    ASSERT_EQ(run("storagectl \"vm1\" --name \"Hard Disk Controller\" --remove ").status, 0);
    EXPECT_EQ(run("showhdinfo \"" + disk + "\"").output.find("In use by VMs"), std::string::npos);
    CmdResult closed = run("closemedium disk \"" + disk + "\" --delete ");
    EXPECT_EQ(closed.status, 0) << closed.output;
    EXPECT_FALSE(file_exists(disk));
    // After the close the path is neither registered nor on disk, so showhdinfo tries to open the
    // file and reports a file error.
    CmdResult gone = run("showhdinfo \"" + disk + "\"");
    EXPECT_NE(gone.output.find("VBOX_E_FILE_ERROR"), std::string::npos);
}

TEST_F(VboxCliTest, SetuuidGivesTheImageANewUuid) {
    make_vm("halt\n");
    std::string disk = slot_ + "/vm1_disk.vdi";
    // The output starts with the label UUID: padded to 16 characters, and a UUID in text form is
    // 36 characters long, hence substr(16, 36).
    std::string before = run("showhdinfo \"" + disk + "\"").output.substr(16, 36);
    ASSERT_EQ(run("storageattach vm1 --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                  "--type hdd --setuuid \"\" --medium \"" +
                  disk + "\"")
                  .status,
              0);
    std::string after = run("showhdinfo \"" + disk + "\"").output.substr(16, 36);
    EXPECT_NE(before, after);
    EXPECT_TRUE(looks_like_uuid(after));
}

// Shows that a new image is registered at once and that its UUID is stored in the file itself.
// That is why a byte-for-byte copy under another name collides with the original in the registry.
TEST_F(VboxCliTest, CreatedMediumCarriesItsUuid) {
    const std::string disk = slot_ + "/made.vdi";
    CmdResult made = run("createmedium disk --filename \"" + disk + "\" --size 8");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(made.output.rfind("Medium created. UUID: ", 0), 0u) << made.output;
    // The prefix checked above, "Medium created. UUID: ", is 22 characters long, so the UUID
    // starts at offset 22.
    const std::string uuid = made.output.substr(22, 36);
    EXPECT_TRUE(looks_like_uuid(uuid));
    EXPECT_NE(made.output.find("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%"),
              std::string::npos);
    EXPECT_NE(run("list hdds")
                  .output.find("UUID:           " + uuid +
                               "\nParent UUID:    base\n"
                               "State:          created\n"),
              std::string::npos);

    CmdResult again = run("createmedium disk --filename \"" + disk + "\" --size 8");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("VDI: cannot create image '" + disk + "' (VERR_ALREADY_EXISTS)"),
              std::string::npos)
        << again.output;
    EXPECT_NE(again.output.find("(0x80bb0004)"), std::string::npos);
    // The size is required; without it the command is a syntax error, and its status 2 differs
    // from the 1 of the existing file above.
    EXPECT_EQ(run("createmedium disk --filename \"" + slot_ + "/x.vdi\"").status, 2);

    // A copy carries the same UUID and cannot be registered beside the original.
    std::string text;
    ASSERT_TRUE(read_file(disk, &text));
    write("copy.vdi", text);
    CmdResult copy = run("showhdinfo \"" + slot_ + "/copy.vdi\"");
    EXPECT_EQ(copy.status, 1);
    EXPECT_NE(copy.output.find("Cannot register the hard disk '" + slot_ + "/copy.vdi' {" + uuid +
                               "} because a hard disk '" + disk + "' with UUID {" + uuid +
                               "} already exists"),
              std::string::npos)
        << copy.output;
}

// The registry keeps a medium by its location: an image replaced by another
// one (another UUID) or deleted behind VirtualBox's back stays listed,
// inaccessible, until it is closed.
TEST_F(VboxCliTest, StaleRegistryEntries) {
    // The order matters: the image is registered, replaced on disk, dropped with its VM, opened
    // again as a new medium, deleted behind the registry's back and finally closed. Each step
    // starts from the registry state that the one before it left.
    make_vm("halt\n");
    const std::string disk = slot_ + "/vm1_disk.vdi";
    ASSERT_EQ(run("storageattach vm1 --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                  "--type hdd --setuuid \"\" --medium \"" +
                  disk + "\"")
                  .status,
              0);
    const std::string info = run("showvminfo vm1 --machinereadable").output;
    const std::string vm_uuid = info.substr(info.find("UUID=\"") + 6, 36);
    // This is the UUID that the registry holds. It has to be read before the file is replaced,
    // since the error message checked below names both the old and the new one.
    const std::string registered = run("showhdinfo \"" + disk + "\"").output.substr(16, 36);

    const std::string other = "0f0e0d0c-0b0a-4909-8807-060504030201";
    // The #uuid line in the image gives it an identity of its own, which makes this a different
    // disk at the same path and not just changed contents.
    write("vm1_disk.vdi", "#!vmguest\n#uuid " + other + "\nhalt\n");
    CmdResult stale = run("showhdinfo \"" + disk + "\"");
    // Querying a stale medium still succeeds; the trouble shows in the state and the access error.
    // A caller that looks at the status alone would take the disk for usable.
    EXPECT_EQ(stale.status, 0);
    EXPECT_NE(stale.output.find(
                  "UUID:           " + registered +
                  "\nParent UUID:    base\nState:          inaccessible\n"
                  "Access Error:   UUID {" +
                  other + "} of the medium '" + disk + "' does not match the value {" + registered +
                  "} stored in the media registry ('" + home_ + "/VirtualBox.xml')\n"),
              std::string::npos)
        << stale.output;
    EXPECT_NE(stale.output.find("In use by VMs:  vm1 (UUID: " + vm_uuid + ")"), std::string::npos);
    EXPECT_NE(run("list hdds").output.find("State:          inaccessible\n"), std::string::npos);

    // Not even --setuuid, which gave the disk a new UUID earlier, gets past the mismatch: the
    // stale entry has to leave the registry first.
    CmdResult attach =
        run("storageattach vm1 --storagectl \"Hard Disk Controller\" --port 0 "
            "--device 0 --type hdd --setuuid \"\" --medium \"" +
            disk + "\"");
    EXPECT_EQ(attach.status, 1);
    EXPECT_NE(attach.output.find("Medium '" + disk + "' is not accessible. UUID {" + other + "}"),
              std::string::npos)
        << attach.output;
    EXPECT_NE(attach.output.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos);

    // Unregistering the VM without --delete drops its hard disks from the
    // registry and keeps the file; the new image is then opened as it is.
    ASSERT_EQ(run("unregistervm vm1").status, 0);
    EXPECT_EQ(run("list hdds").output, "");
    EXPECT_TRUE(file_exists(disk));
    // showhdinfo registers the image it opens. The later steps depend on that, because the entry
    // must exist before the file is unlinked.
    EXPECT_NE(run("showhdinfo \"" + disk + "\"")
                  .output.find("UUID:           " + other +
                               "\nParent UUID:    base\n"
                               "State:          created\n"),
              std::string::npos);

    // A registered image whose file is gone is closed by its path; an
    // unknown missing file is not.
    ASSERT_EQ(unlink(disk.c_str()), 0);
    EXPECT_NE(run("list hdds").output.find("State:          inaccessible\n"), std::string::npos);
    EXPECT_NE(run("showhdinfo \"" + disk + "\"")
                  .output.find("Access Error:   Could not open the medium '" + disk + "'."),
              std::string::npos);
    EXPECT_EQ(run("closemedium disk \"" + disk + "\"").status, 0);
    EXPECT_EQ(run("list hdds").output, "");
    // This is the same command as the one that just succeeded. The difference is the registry
    // entry, which the first call removed, so the path is now looked up as a file and not found.
    CmdResult unknown = run("closemedium disk \"" + disk + "\"");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.output.find("Could not find file for the medium '" + disk +
                                  "' (VERR_FILE_NOT_FOUND)"),
              std::string::npos);
}

TEST_F(VboxCliTest, SharedFolderOfAMissingHostPathIsRefused) {
    make_vm("halt\n");
    CmdResult r = run("sharedfolder add vm1 --name scratch --hostpath \"" + slot_ + "/nope\"");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.output.find("VBoxManage: error: RTPathQueryInfo failed on shared folder path '" + slot_ +
                      "/nope': VERR_FILE_NOT_FOUND\n"
                      "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), "
                      "component SharedFolderWrap, interface ISharedFolder"),
        std::string::npos)
        << r.output;
    // A refused folder must leave no trace in the machine's settings.
    EXPECT_EQ(run("showvminfo vm1 --machinereadable").output.find("=\"scratch\""),
              std::string::npos);
}

TEST_F(VboxCliTest, BandwidthGroups) {
    make_vm("halt\n");
    ASSERT_EQ(run("bandwidthctl \"vm1\" add \"vm1_net\" --type network --limit 1024G ").status, 0);
    // The suffix sets the unit, and the listing shows bytes per second. 500K is 500 * 1024 =
    // 512000; a small m means megabits, so 8m is 8000000 / 8 = 1000000; a bare 3 counts as 3 *
    // 1048576 = 3145728; 1024G is 1024 * 2^30 = 1099511627776.
    struct Case {
        const char* limit;
        const char* bytes;
    } cases[] = {
        {"500K", "512000"}, {"8m", "1000000"}, {"3", "3145728"}, {"1024G", "1099511627776"}};
    for (const Case& c : cases) {
        ASSERT_EQ(run(std::string("bandwidthctl vm1 set vm1_net --limit ") + c.limit).status, 0);
        CmdResult l = run("bandwidthctl vm1 list --machinereadable");
        EXPECT_NE(l.output.find(std::string("BandwidthGroup0=\"vm1_net\",Network,") + c.bytes),
                  std::string::npos)
            << c.limit << ": " << l.output;
    }
    // A name that is already taken answers with the code for an object in use, 0x80bb000c, and an
    // unknown name with the one for an object not found, 0x80bb0001.
    CmdResult dup = run("bandwidthctl vm1 add vm1_net --type network --limit 1G");
    EXPECT_NE(dup.output.find("(0x80bb000c)"), std::string::npos);
    CmdResult unknown = run("bandwidthctl vm1 set nosuch --limit 1G");
    EXPECT_NE(unknown.output.find("(0x80bb0001)"), std::string::npos);
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("BandwidthGroup0=\"vm1_net\","),
              std::string::npos);

    // The network adapter joins a group that exists; a group in use stays.
    CmdResult missing = run("modifyvm vm1 --nicbandwidthgroup1 nosuch");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("Could not find a bandwidth group named 'nosuch'\n"
                                  "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND "
                                  "(0x80bb0001), component BandwidthControlWrap"),
              std::string::npos)
        << missing.output;
    ASSERT_EQ(run("modifyvm vm1 --nicbandwidthgroup1 vm1_net").status, 0);
    EXPECT_NE(run("showvminfo vm1").output.find("Bandwidth group: vm1_net"), std::string::npos);
    CmdResult in_use = run("bandwidthctl vm1 remove vm1_net");
    EXPECT_EQ(in_use.status, 1);
    EXPECT_NE(in_use.output.find("The bandwidth group 'vm1_net' is still in use\n"
                                 "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE "
                                 "(0x80bb000c), component BandwidthControlWrap"),
              std::string::npos)
        << in_use.output;
    // The adapter has to leave the group first; until then the remove below would be refused like
    // the one above.
    ASSERT_EQ(run("modifyvm vm1 --nicbandwidthgroup1 none").status, 0);
    EXPECT_NE(run("showvminfo vm1").output.find("Bandwidth group: none"), std::string::npos);
    ASSERT_EQ(run("bandwidthctl \"vm1\" remove \"vm1_net\" ").status, 0);
    EXPECT_EQ(run("bandwidthctl vm1 list").output, "No bandwidth groups defined\n");
}

// Unregistering without --delete forgets the machine but keeps its settings file, and registering
// that file brings back attachments and shared folders. With --delete the machine's folder and
// attached hard disks go too, so the file cannot be registered again.
TEST_F(VboxCliTest, UnregisterAndRegisterAgain) {
    make_vm("halt\n");
    std::string vbox = slot_ + "/vm1/vm1.vbox";
    ASSERT_EQ(run("unregistervm \"vm1\"").status, 0);
    EXPECT_NE(run("showvminfo vm1").output.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_TRUE(file_exists(vbox));
    // The relative path works because run executes the command in the slot directory, so
    // vm1/vm1.vbox names the file held in vbox.
    ASSERT_EQ(run("registervm \"vm1/vm1.vbox\" ").status, 0);  // relative to the cwd
    std::string info = run("showvminfo vm1 --machinereadable").output;
    EXPECT_NE(info.find("\"Hard Disk Controller-0-0\"=\"" + slot_ + "/vm1_disk.vdi\""),
              std::string::npos);
    EXPECT_NE(info.find("SharedFolderNameMachineMapping1=\"shared\""), std::string::npos);
    CmdResult twice = run("registervm \"" + vbox + "\"");
    EXPECT_NE(twice.output.find("(0x80bb000c)"), std::string::npos);

    CmdResult del = run("unregistervm \"vm1\" --delete ");
    EXPECT_EQ(del.status, 0);
    EXPECT_NE(del.output.find("100%"), std::string::npos);
    EXPECT_FALSE(file_exists(slot_ + "/vm1"));
    EXPECT_FALSE(file_exists(slot_ + "/vm1_disk.vdi"));   // attached hard disks go
    EXPECT_TRUE(file_exists(slot_ + "/vm1_floppy.img"));  // floppies stay
    CmdResult none = run("registervm \"" + vbox + "\"");
    EXPECT_NE(none.output.find("(0x80bb0004)"), std::string::npos);
}

TEST_F(VboxCliTest, SnapshotsOfAPoweredOffMachine) {
    make_vm("halt\n");
    CmdResult empty = run("snapshot \"vm1\" list ");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.output, "This machine does not have any snapshots\n");
    EXPECT_EQ(run("snapshot vm1 restorecurrent ").output,
              "This machine does not have any snapshots\n");

    // The second snapshot becomes a child of the first and the current one. Restoring therefore
    // picks kelpa_200, and deleting kelpa_100 removes a parent while its child exists.
    CmdResult t1 = run("snapshot \"vm1\" take kelpa_100");
    ASSERT_EQ(t1.status, 0) << t1.output;
    EXPECT_NE(t1.output.find("Snapshot taken. UUID: "), std::string::npos);
    ASSERT_EQ(run("snapshot vm1 take kelpa_200").status, 0);
    CmdResult list = run("snapshot vm1 list");
    // Depth-first, three blanks per level, the current one marked.
    EXPECT_EQ(list.output.rfind("   Name: kelpa_100 (UUID: ", 0), 0u) << list.output;
    // Six blanks are two levels of three, which proves that kelpa_200 is nested under kelpa_100
    // and not listed beside it.
    size_t second = list.output.find("\n      Name: kelpa_200 (UUID: ");
    ASSERT_NE(second, std::string::npos) << list.output;
    EXPECT_EQ(list.output.substr(list.output.size() - 4), ") *\n");
    // The first star in the whole list must be the first one found from kelpa_200 on, so the line
    // of kelpa_100 carries no mark.
    EXPECT_EQ(list.output.find(" *"), second + list.output.substr(second).find(" *"));

    CmdResult restore = run("snapshot vm1 restorecurrent ");
    EXPECT_NE(restore.output.find("Restoring snapshot 'kelpa_200'"), std::string::npos);
    EXPECT_EQ(state(), "poweroff");  // taken while powered off

    CmdResult del = run("snapshot vm1 delete kelpa_100");
    EXPECT_NE(del.output.find("Deleting snapshot 'kelpa_100' ("), std::string::npos);
    EXPECT_EQ(run("snapshot vm1 list").output.find("kelpa_100"), std::string::npos);
    CmdResult missing = run("snapshot vm1 delete kelpa_100");
    EXPECT_NE(missing.output.find("(0x80bb0001)"), std::string::npos);
}

// Each modifyvm reads the settings, adds a rule and writes them back. If two of these could
// overlap, the later write would drop the other's rule, so all eight have to be present at the
// end.
TEST_F(VboxCliTest, ConcurrentInvocationsLoseNoUpdate) {
    make_vm("halt\n");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([this, i] {
            // Names r0 to r7 and host ports 6000 to 6007 are all distinct, so none of the commands
            // can be refused as a duplicate and a missing rule means a lost update.
            run("modifyvm vm1 --natpf1 \"r" + std::to_string(i) + ",tcp,," +
                std::to_string(6000 + i) + ",,80\"");
        });
    }
    // The threads capture this and must have ended before the settings are read; destroying a
    // thread that was not joined would also terminate the program.
    for (auto& t : threads) t.join();
    std::string info = run("showvminfo vm1 --machinereadable").output;
    for (int i = 0; i < 8; i++) {
        // The search goes by rule name and not by the Forwarding index, because the order in which
        // the threads get their turn is not fixed.
        EXPECT_NE(info.find("\"r" + std::to_string(i) + ",tcp,,"), std::string::npos) << i;
    }
}

TEST_F(VboxCliTest, HostListings) {
    CmdResult host = run("list hostinfo ");
    EXPECT_NE(host.output.find("Processor count: 4\n"), std::string::npos);
    CmdResult ext = run("list extpacks");
    EXPECT_NE(ext.output.find("Oracle VM VirtualBox Extension Pack"), std::string::npos);
    EXPECT_NE(ext.output.find("VBoxVRDP"), std::string::npos);
    CmdResult props = run("list systemproperties");
    // Nothing but padding stands between the label and the end of the line, which is how an unset
    // path is printed.
    EXPECT_NE(props.output.find("Default Guest Additions ISO:     \n"), std::string::npos);
    CmdResult br = run("list bridgedifs");
    EXPECT_EQ(br.output.rfind("Name:            eth0\n", 0), 0u);
    CmdResult os = run("list ostypes");
    EXPECT_EQ(os.output.rfind("Supported guest OS types:\n\nID / Description: Other -- ", 0), 0u);
    EXPECT_NE(os.output.find("\nID / Description: Linux26_64 -- "), std::string::npos);
}

// A machine whose folder was deleted while it stayed registered: the service
// still knows it and its attachments, refuses every change (it cannot write
// the settings), and unregisters it, deleting its attached disk.
TEST_F(VboxCliTest, MachineWhoseFolderWasDeleted) {
    make_vm("halt\n");
    // The disk lies in the slot directory, beside the machine's folder and not in it. It survives
    // the rm below, so its disappearance at the end is the work of unregistervm.
    const std::string disk = slot_ + "/vm1_disk.vdi";
    ASSERT_EQ(run("showvminfo vm1 --machinereadable").status, 0);
    ASSERT_EQ(system(("rm -rf '" + slot_ + "/vm1'").c_str()), 0);

    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("VMState=\"poweroff\""),
              std::string::npos);
    // The commands differ, but each has to save the settings, so they all fail at the same point:
    // creating the temporary file in a folder that no longer exists.
    for (const char* change :
         {"modifyvm vm1 --nicbandwidthgroup1 none", "modifyvm vm1 --memory 128",
          "storagectl vm1 --name \"Hard Disk Controller\" --remove",
          "storageattach vm1 --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
          "--medium none"}) {
        SCOPED_TRACE(change);
        CmdResult r = run(change);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("VBoxManage: error: Runtime error opening '" + slot_ +
                                "/vm1/vm1.vbox-tmp' for overwriting VERR_FILE_NOT_FOUND"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("code NS_ERROR_FAILURE (0x80004005), component SessionMachine"),
                  std::string::npos)
            << r.output;
    }
    // The detaching commands above failed, so the disk still counts as attached and cannot be
    // closed. Unregistering the machine is the way left to release it.
    CmdResult close = run("closemedium disk \"" + disk + "\"");
    EXPECT_NE(close.output.find("VBOX_E_OBJECT_IN_USE"), std::string::npos) << close.output;
    EXPECT_EQ(run("unregistervm vm1 --delete").status, 0);
    EXPECT_FALSE(file_exists(disk));
    EXPECT_EQ(run("list vms").output, "");
    EXPECT_EQ(run("list hdds").output.find("vm1_disk"), std::string::npos);
}

// From 7.0 on a UUID VirtualBox cannot find is taken for a path, and a disk
// given its UUID by the attach is found by its location only; a header UUID
// written before the disk is opened is found either way.
TEST_F(VboxCliTest, MediaByUuid) {
    // The text is a well-formed UUID that belongs to no medium. Read as a path it is relative,
    // which explains a message about a path for something that looks like an ID.
    CmdResult unknown = run("closemedium disk 0f0e0d0c-0b0a-4909-8807-060504030201");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.output.find("The given path '0f0e0d0c-0b0a-4909-8807-060504030201' is not "
                                  "fully qualified"),
              std::string::npos)
        << unknown.output;
    EXPECT_NE(unknown.output.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);

    make_vm("halt\n");
    const std::string disk = slot_ + "/vm1_disk.vdi";
    // Returns the UUID that showhdinfo prints for a path or a UUID, or an empty string if the
    // medium is not found, so one comparison covers both the lookup and its result.
    auto uuid_of = [&](const std::string& key) {
        CmdResult r = run("showhdinfo " + key);
        return r.status == 0 ? r.output.substr(16, 36) : "";
    };
    const std::string set_by_attach = uuid_of("\"" + disk + "\"");
    ASSERT_EQ(set_by_attach.size(), 36u);
    EXPECT_EQ(uuid_of(set_by_attach), "");

    // This drops the disk from the registry but keeps the file, so the UUID written to its header
    // next is what the registry picks up when the disk is opened again.
    ASSERT_EQ(run("unregistervm vm1").status, 0);
    EXPECT_EQ(run("internalcommands sethduuid \"" + slot_ + "/missing.vdi\"").output,
              "VBoxManage: error: Format autodetect failed: VERR_FILE_NOT_FOUND\n");
    CmdResult set = run("internalcommands sethduuid \"" + disk + "\"");
    ASSERT_EQ(set.status, 0) << set.output;
    ASSERT_EQ(set.output.rfind("UUID changed to: ", 0), 0u) << set.output;
    const std::string header = set.output.substr(17, 36);
    // The lookup by path has to come first: it opens and registers the image, and only then can
    // the next line find it by its UUID.
    EXPECT_EQ(uuid_of("\"" + disk + "\""), header);
    EXPECT_EQ(uuid_of(header), header);
    EXPECT_EQ(run("closemedium disk " + header).status, 0);
    EXPECT_EQ(run("list hdds").output, "");
}

// The machine's name is stored in the settings file, so once that is broken the machine can be
// reached by UUID alone. The UUID is therefore read before the file is overwritten.
TEST_F(VboxCliTest, MachineWithAnUnreadableSettingsFile) {
    make_vm("halt\n");
    std::string info = run("showvminfo vm1 --machinereadable").output;
    std::string uuid = info.substr(info.find("UUID=\"") + 6, 36);
    ASSERT_TRUE(write_file_atomic(slot_ + "/vm1/vm1.vbox", "<Machine broken"));
    // The whole output is compared: an inaccessible machine yields just these two lines, with no
    // VMState for a caller to read.
    EXPECT_EQ(run("showvminfo " + uuid + " --machinereadable").output,
              "name=\"<inaccessible>\"\nUUID=\"" + uuid + "\"\n");
    EXPECT_NE(run("showvminfo vm1").output.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_NE(run("list vms").output.find("\"<inaccessible>\" {" + uuid + "}"), std::string::npos);
}

TEST_F(VboxCliTest, SharedFolders) {
    make_vm("halt\n");
    // make_vm has already given the machine a folder called shared, so this add clashes by name
    // even though the host path is a different one.
    CmdResult dup = run("sharedfolder add vm1 --name shared --hostpath /tmp");
    EXPECT_NE(dup.output.find("(0x80bb000c)"), std::string::npos);
    // A transient folder belongs to a running session, and this machine is off.
    CmdResult transient = run("sharedfolder add vm1 --name t --hostpath /tmp --transient");
    EXPECT_EQ(transient.output, "VBoxManage: error: Machine 'vm1' is not currently running.\n");
    ASSERT_EQ(run("sharedfolder remove vm1 --name shared").status, 0);
    EXPECT_EQ(run("showvminfo vm1 --machinereadable").output.find("=\"scratch\""),
              std::string::npos);
    // Repeating the remove shows that the first one took effect, since the folder is now reported
    // as not found.
    CmdResult gone = run("sharedfolder remove vm1 --name shared");
    EXPECT_NE(gone.output.find("(0x80bb0001)"), std::string::npos);
    EXPECT_EQ(run("sharedfolder add vm1 --name x").status, 2);
}

}  // namespace
}  // namespace standin
