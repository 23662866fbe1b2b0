// Host conditions and injected faults from <home>/standin.conf.
#include <gtest/gtest.h>

#include "testbed/vbox/standin_fixture.h"

namespace standin {
namespace {

using VboxFaultTest = StandinTest;

// Each setting is checked through the command that reports it. The Guest Additions path contains a
// blank, so it also covers quoted values in the configuration.
TEST_F(VboxFaultTest, HostConditions) {
    config(
        "version 4.3.12r93733\nextpack none\nguest-additions \"/opt/vbox "
        "dir/VBoxGuestAdditions.iso\"\n"
        "bridged enp0s3\nbridged wlan0\nhost-cpus 2\n");
    EXPECT_EQ(run("--version ").output, "4.3.12r93733\n");
    EXPECT_EQ(run("list extpacks").output, "Extension Packs: 0\n");
    EXPECT_NE(
        run("list systemproperties")
            .output.find("Default Guest Additions ISO:     /opt/vbox dir/VBoxGuestAdditions.iso\n"),
        std::string::npos);
    std::string br = run("list bridgedifs").output;
    // Comparing rfind(text, 0) with 0 tests that the output starts with the text; the other tests
    // use the same idiom.
    EXPECT_EQ(br.rfind("Name:            enp0s3\n", 0), 0u);
    EXPECT_NE(br.find("\nName:            wlan0\n"), std::string::npos);
    // Bridges named in the configuration must stand alone, without eth0 beside them.
    EXPECT_EQ(br.find("eth0"), std::string::npos);
    EXPECT_NE(run("list hostinfo").output.find("Processor count: 2\n"), std::string::npos);

    config("extpack new\nbridged none\n");
    std::string ext = run("list extpacks").output;
    EXPECT_NE(ext.find("Pack no. 0:   Oracle VirtualBox Extension Pack\n"), std::string::npos);
    // The two product names differ by one word, so the longer one is ruled out explicitly.
    EXPECT_EQ(ext.find("Oracle VM VirtualBox"), std::string::npos);
    CmdResult none = run("list bridgedifs");
    // Having no bridged interface is a valid answer: success with empty output, not an error.
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.output, "");
}

// Covers two forms of the missing driver warning, and then a start attempt. A caller that reads
// the version or machine-readable output has to cope with text in front of it.
TEST_F(VboxFaultTest, KernelModulesMissing) {
    make_vm("halt\n");
    config("kernel-modules missing\n");
    CmdResult v = run("--version");
    EXPECT_EQ(
        v.output.rfind(
            "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n", 0),
        0u);
    EXPECT_NE(
        v.output.find(
            "You will not be able to start VMs until this problem is fixed.\n7.0.14r161095\n"),
        std::string::npos);

    // Debian's and Ubuntu's script: five lines on standard output before
    // every output, the version query and machine-readable ones included.
    const std::string debian =
        "WARNING: The character device /dev/vboxdrv does not exist.\n"
        "\t Please install the virtualbox-dkms package and the appropriate\n"
        "\t headers, most likely linux-headers-amd64.\n"
        "\n"
        "\t You will not be able to start VMs until this problem is fixed.\n";
    config("kernel-modules missing\npackaging debian\nversion 7.2.22_Debianr175245\n");
    std::string errors;
    // run_split keeps standard error apart, which shows that this form of the warning goes to
    // standard output, where it mixes with the data.
    EXPECT_EQ(run_split("--version", &errors).output, debian + "7.2.22_Debianr175245\n");
    EXPECT_EQ(errors, "");
    EXPECT_EQ(run("showvminfo vm1 --machinereadable").output.rfind(debian + "name=\"vm1\"\n", 0),
              0u);

    // Without the driver the VM process ends at once: the two error lines of
    // VirtualBox 7.2 on standard error, no log folder, the machine unchanged.
    CmdResult s = run_split("startvm vm1 --type headless", &errors);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.output, debian + "Waiting for VM \"vm1\" to power on...\n");
    EXPECT_EQ(errors,
              "VBoxManage: error: The virtual machine 'vm1' has terminated unexpectedly during "
              "startup with exit code 1 (0x1)\n"
              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
              "MachineWrap, interface IMachine\n");
    // The failed start must leave no trace: the state is still "poweroff" and no VBox.log exists.
    EXPECT_EQ(state(), "poweroff");
    EXPECT_FALSE(file_exists(slot_ + "/vm1/Logs/VBox.log"));
    // Without its driver VirtualBox cannot ask the processor.
    EXPECT_NE(run("list hostinfo").output.find("Processor supports HW virtualization: no\n"),
              std::string::npos);
}

// The processor's virtualisation switched off in the firmware: VirtualBox
// reports none, and the power-up fails as on an AMD host with SVM disabled.
TEST_F(VboxFaultTest, HardwareVirtualisationOff) {
    make_vm("halt\n");
    // Checked first without the setting, so that the "no" below can only come from "hw-virt off".
    EXPECT_NE(run("list hostinfo").output.find("Processor supports HW virtualization: yes\n"),
              std::string::npos);
    config("hw-virt off\n");
    std::string info = run("list hostinfo").output;
    EXPECT_NE(info.find("Processor supports HW virtualization: no\n"), std::string::npos);
    EXPECT_NE(info.find("Processor supports nested paging: no\n"), std::string::npos);
    CmdResult s = run("startvm vm1 --type headless");
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(
        s.output.find("AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)"),
        std::string::npos)
        << s.output;
    EXPECT_EQ(state(), "poweroff");
    // Unlike a start without the kernel driver, this one gets far enough to write VBox.log, and
    // the failure must appear there too.
    EXPECT_NE(
        read("vm1/Logs/VBox.log")
            .find("Power up failed (vrc=VERR_SVM_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))"),
        std::string::npos);
}

TEST_F(VboxFaultTest, VncExtensionPackAsDebianShipsIt) {
    config("extpack vnc\nversion 7.2.22_Debianr175245\n");
    // The whole text is compared, including the blanks after the empty fields. The version line
    // shows 7.2.22 without the packager's suffix, and the revision is the number after the "r".
    EXPECT_EQ(run("list extpacks").output,
              "Extension Packs: 1\n"
              "Pack no. 0:   VNC\n"
              "Version:        7.2.22\n"
              "Revision:       175245\n"
              "Edition:        \n"
              "Description:    VNC plugin module\n"
              "VRDE Module:    VBoxVNC\n"
              "Crypto Module:  \n"
              "Usable:         true\n"
              "Why unusable:   \n");
}

// A rule with a count of 2 fails the first two matching commands and lets the third through.
TEST_F(VboxFaultTest, CountedFaultsFireThenPass) {
    make_vm("halt\n");
    config("fault 2 \"modifyvm vm1 *\" code 0x80BB0007\n");
    for (int i = 0; i < 2; i++) {
        // The quotes and the trailing blank are deliberate: the rule's pattern has neither and
        // must match all the same.
        CmdResult r = run("modifyvm \"vm1\" --memory 256 ");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(
            r.output.find("The machine 'vm1' is already locked for a session (or being unlocked)"),
            std::string::npos);
        // The code is printed in lower-case hex although the configuration spells it in capitals.
        EXPECT_NE(r.output.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos);
    }
    // The third call is past the count, so it succeeds and its memory size is stored, as the next
    // check confirms.
    EXPECT_EQ(run("modifyvm vm1 --memory 256").status, 0);
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("memory=256\n"),
              std::string::npos);
    // Deleting the use counts re-arms the rule.
    ASSERT_EQ(unlink((home_ + "/standin.used").c_str()), 0);
    // With the count file gone the same rule fires again on its first match.
    EXPECT_EQ(run("modifyvm vm1 --memory 128").status, 1);
}

// One rule for each action, with "*" in place of a count. Most of the commands name machines that
// were never created, so the replies must come from the rules and not from a lookup.
TEST_F(VboxFaultTest, FaultActions) {
    config(
        "fault * \"list hostinfo\" output Processor count: 99\\nextra line\n"
        "fault * \"list extpacks\" empty\n"
        "fault * \"showvminfo x1 *\" comfail\n"
        "fault * \"snapshot x2 restorecurrent\" rpc\n"
        "fault * \"controlvm x3 pause\" nocode The machine is not ready\n"
        "fault * \"controlvm x4 *\" code 0x80004005 VM went away\n");
    // The configuration holds a backslash and an "n", since the C++ literal doubles the backslash;
    // the output action turns the pair into a line break.
    EXPECT_EQ(run("list hostinfo").output, "Processor count: 99\nextra line\n");
    CmdResult e = run("list extpacks");
    EXPECT_EQ(e.output, "");
    // The "empty" action prints nothing but still fails, so a caller that looks only at the text
    // would miss it.
    EXPECT_EQ(e.status, 1);
    CmdResult c = run("showvminfo x1 --machinereadable");
    EXPECT_NE(c.output.find("Failed to create the VirtualBox object!"), std::string::npos);
    EXPECT_NE(c.output.find("CO_E_SERVER_EXEC_FAILURE (0x80080005)"), std::string::npos);
    CmdResult r = run("snapshot x2 restorecurrent");
    EXPECT_NE(r.output.find("RPC_S_SERVER_UNAVAILABLE (0x800706ba)"), std::string::npos);
    CmdResult n = run("controlvm x3 pause");
    // "nocode" gives the message line alone, without the "Details:" line that the "code" action
    // adds below.
    EXPECT_EQ(n.output, "VBoxManage: error: The machine is not ready\n");
    CmdResult k = run("controlvm x4 poweroff");
    EXPECT_NE(k.output.find("VBoxManage: error: VM went away\nVBoxManage: error: Details: code "
                            "NS_ERROR_FAILURE (0x80004005)"),
              std::string::npos);
    // Lines that do not match run normally.
    EXPECT_NE(run("list systemproperties").output.find("Log history count:"), std::string::npos);
}

// Contrasts a command that is merely slow with one that does its work and then reports failure.
TEST_F(VboxFaultTest, DelayAndAfterCode) {
    make_vm("halt\n");
    config(
        "fault 1 \"showvminfo vm1 *\" delay 0.5\nfault 1 \"modifyvm vm1 *\" after-code "
        "0x80bb0002\n");
    double t0 = now_monotonic();
    CmdResult slow = run("showvminfo vm1 --machinereadable");
    // Only a lower bound is tested, so a slow host cannot make this fail.
    EXPECT_GE(now_monotonic() - t0, 0.5);
    EXPECT_NE(slow.output.find("name=\"vm1\""), std::string::npos);
    CmdResult after = run("modifyvm vm1 --cpus 3");
    EXPECT_NE(after.output.find("(0x80bb0002)"), std::string::npos);
    // The CPU count has changed although modifyvm reported an error: "after-code" strikes after
    // the command took effect. A caller cannot conclude from such an error that nothing happened.
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("cpus=3\n"), std::string::npos);
}

// Each marker must show up in two places, the error printed by startvm and the machine's VBox.log,
// and the machine must end up powered off. The last case carries a success status and must fail
// just the same.
TEST_F(VboxFaultTest, StartFailureMarkers) {
    struct Case {
        const char* marker;
        const char* message;
        const char* log;
    } cases[] = {
        {"VERR_VMX_NO_VMX", "VT-x is not available (VERR_VMX_NO_VMX)", "VERR_VMX_NO_VMX"},
        {"VERR_SVM_DISABLED", "(VERR_SVM_DISABLED)", "VERR_SVM_DISABLED"},
        {"VERR_NO_MEMORY", "(VERR_NO_MEMORY)", "VERR_NO_MEMORY"},
        {"VINF_SUCCESS", "Failed to start the VM",
         "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"},
    };
    // The counter builds the names vmf0 to vmf3. It is reset before the second loop so that each
    // machine meets the rule written for its case.
    int i = 0;
    std::string conf;
    for (const Case& c : cases)
        conf += "vm \"vmf" + std::to_string(i++) + "\" start-fail " + c.marker + "\n";
    // All four rules are written in one go, before the machines they name are created.
    config(conf);
    i = 0;
    for (const Case& c : cases) {
        std::string vm = "vmf" + std::to_string(i++);
        make_vm("halt\n", vm);
        CmdResult r = run("startvm \"" + vm + "\" --type headless");
        EXPECT_EQ(r.status, 1);
        // Checks that the waiting line comes first and is followed directly by an error.
        EXPECT_EQ(
            r.output.rfind("Waiting for VM \"" + vm + "\" to power on...\nVBoxManage: error: ", 0),
            0u)
            << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Details: code NS_ERROR_FAILURE (0x80004005), component "
                                "ConsoleWrap, interface IConsole\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(read(vm + "/Logs/VBox.log").find(c.log), std::string::npos) << c.marker;
        // The process line must be in the log even though the start failed.
        EXPECT_NE(read(vm + "/Logs/VBox.log").find("Process ID: "), std::string::npos);
        EXPECT_EQ(state(vm), "poweroff");
    }
}

// Each machine name selects its own odd behaviour, and "logs" has three rules that must all apply
// together.
TEST_F(VboxFaultTest, VmProcessConditions) {
    config(
        "vm \"nopid\" no-pid\nvm \"stuck\" stuck restoring\nvm \"dies\" start-exit 3\n"
        "vm \"logs\" log-line VMSetError: VERR_SVM_IN_USE\nvm \"logs\" startup-log early failure\n"
        "vm \"logs\" svc-log ERROR [COM]: aRC=E_FAIL\n");
    make_vm("halt\n", "nopid");
    ASSERT_EQ(run("startvm nopid --type headless").status, 0);
    // The VM really runs; only the log line from which a caller could learn its process ID is
    // absent.
    EXPECT_EQ(read("nopid/Logs/VBox.log").find("Process ID:"), std::string::npos);
    EXPECT_EQ(state("nopid"), "running");

    // The guest's program would create shared/ran, so the file's absence after a short wait shows
    // that a machine stuck in "restoring" does not execute its guest.
    make_vm("write shared/ran x\n", "stuck");
    ASSERT_EQ(run("startvm stuck --type headless").status, 0);
    EXPECT_EQ(state("stuck"), "restoring");
    sleep_seconds(0.2);
    EXPECT_FALSE(file_exists(slot_ + "/shared/ran"));
    // A stuck machine can still be powered off, which also ends it before the test goes on.
    EXPECT_EQ(run("controlvm stuck poweroff").status, 0);

    make_vm("halt\n", "dies");
    CmdResult d = run("startvm dies --type headless");
    // The exit code given in the configuration must appear in both decimal and hex.
    EXPECT_NE(d.output.find("The virtual machine 'dies' has terminated unexpectedly during startup "
                            "with exit code 3 (0x3)"),
              std::string::npos)
        << d.output;
    EXPECT_EQ(state("dies"), "poweroff");

    make_vm("halt\n", "logs");
    ASSERT_EQ(run("startvm logs --type headless").status, 0);
    EXPECT_NE(read("logs/Logs/VBox.log").find("VMSetError: VERR_SVM_IN_USE"), std::string::npos);
    EXPECT_EQ(read("logs/Logs/VBoxStartup.log"), "early failure\n");
    std::string svc;
    read_file(home_ + "/VBoxSVC.log", &svc);
    // The configured line appears behind the "main" prefix that service_log puts on every message.
    EXPECT_NE(svc.find("main     ERROR [COM]: aRC=E_FAIL"), std::string::npos);
}

// A failed lookup is enough to create the service log with its header and to record the error's
// code in it.
TEST_F(VboxFaultTest, ServiceLogRecordsApiErrors) {
    run("showvminfo nosuch");
    std::string svc;
    ASSERT_TRUE(read_file(home_ + "/VBoxSVC.log", &svc));
    EXPECT_NE(svc.find("VirtualBox XPCOM Server"), std::string::npos);
    EXPECT_NE(svc.find("ERROR [COM]: aRC=VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"), std::string::npos);
}

// Puts a regular file where the home directory should be, so the directory cannot be created.
TEST_F(VboxFaultTest, UnusableHomeStopsTheService) {
    home_ = root_ + "/home_is_a_file";
    ASSERT_TRUE(write_file_atomic(home_, "x"));
    EXPECT_EQ(run("--version").output, "7.0.14r161095\n");  // needs no service
    // A query, a creation and a listing must all fail in the same way, with the message for a
    // service that does not start.
    for (const char* args : {"list hostinfo", "createvm --name x --register", "list vms"}) {
        CmdResult r = run(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.output.find("Failed to create the VirtualBox object!"), std::string::npos)
            << args;
        EXPECT_NE(r.output.find("(0x80080005)"), std::string::npos) << args;
    }
    EXPECT_FALSE(file_exists(slot_ + "/x"));
}

// The same commands are run under two configured versions. The newer one rejects an unknown OS
// type and --sataportcount, while the older accepts both.
TEST_F(VboxFaultTest, VersionDecidesVersionDependentSyntax) {
    config("version 7.1.10r169112\n");
    CmdResult bogus =
        run("createvm --name b --basefolder \"" + slot_ + "\" --ostype \"Bogus_64\" --register");
    EXPECT_EQ(bogus.output, "VBoxManage: error: Unknown or invalid guest OS type given.\n");
    EXPECT_EQ(
        run("createvm --name a --basefolder \"" + slot_ + "\" --ostype \"Linux26_64\" --register")
            .status,
        0);
    ASSERT_EQ(run("storagectl a --name s --add sata").status, 0);
    // Status 2 marks an option that this version does not know, in contrast to the status 1 of a
    // command that was understood but failed.
    EXPECT_EQ(run("storagectl a --name s --sataportcount 3").status, 2);
    config("version 4.2.16r86992\n");
    EXPECT_EQ(
        run("createvm --name c --basefolder \"" + slot_ + "\" --ostype \"Bogus_64\" --register")
            .status,
        0);
    // Machine "a" and its SATA controller were made under the newer version, so only the
    // configured version differs from the refused call above.
    EXPECT_EQ(run("storagectl a --name s --sataportcount 3").status, 0);
    EXPECT_NE(
        run("showvminfo a --machinereadable").output.find("storagecontrollerportcount0=\"3\""),
        std::string::npos);
}

// The misbehaviours a caller must survive. A hung command is ended by the
// caller (here: timeout(1)); endless output goes on until its reader stops
// reading; a lingering helper holds the output after the command is done.
TEST_F(VboxFaultTest, HangEndlessOutputAndALingeringHelper) {
    make_vm("halt\n");
    config(
        "fault 1 \"controlvm vm1 pause\" hang\n"
        "fault 1 \"showvminfo vm1 *\" endless VMState=\"running\"\n"
        "fault 1 \"modifyvm vm1 *\" linger 1.5\n");
    int status = 0;
    // head closes the pipe after 300000 bytes, and this call returns only if the endless writer
    // stops then.
    std::string head = test_support::shell_output(
        command("showvminfo vm1 --machinereadable") + " | head -c 300000", &status);
    ASSERT_EQ(head.size(), 300000u);
    // One line is 18 characters with its line break, so the first 36 hold exactly two.
    EXPECT_EQ(head.substr(0, 36), "VMState=\"running\"\nVMState=\"running\"\n");

    std::string hung = command("controlvm vm1 pause");
    // The timeout is inserted directly before VBoxManage, so whatever command() puts in front of
    // it stays in front.
    hung.replace(hung.find("VBoxManage -q"), 0, "timeout -s KILL 1 ");
    test_support::shell_output(hung, &status);
    // SIGKILL is 9, so the expected status is 137.
    EXPECT_EQ(status, 128 + SIGKILL);
    // The hang comes before the pause is carried out. This also relies on the endless rule having
    // a count of 1, used up by the first showvminfo.
    EXPECT_NE(state("vm1"), "paused");

    // The pipeline's reader sees the end of its input only when the helper
    // ends, well after the command's own exit status was printed; the
    // command itself was carried out.
    double t0 = now_monotonic();
    std::string out = test_support::shell_output(
        "{ " + command("modifyvm vm1 --cpus 2") + "; echo status=$?; } | cat", &status);
    // The pipeline has to last as long as the helper, although modifyvm itself has already
    // reported status 0.
    EXPECT_GE(now_monotonic() - t0, 1.5);
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("cpus=2\n"), std::string::npos);
}

}  // namespace
}  // namespace standin
