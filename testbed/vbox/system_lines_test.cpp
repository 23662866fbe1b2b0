// The command lines the VM layer issues over a job's life, byte for byte
// (trailing blanks and quoting included), run as its runner runs them.
#include <gtest/gtest.h>

#include "testbed/vbox/standin_fixture.h"

namespace standin {
namespace {

using VboxSystemLinesTest = StandinTest;

// Each command works on the state that the earlier ones left, so the order of the table matters:
// the VM is created, configured, started, paused, snapshotted, saved, restored, started again,
// powered off and taken apart. The checks after the loop then show that the teardown left neither
// files nor registrations behind.
TEST_F(VboxSystemLinesTest, JobLifeWithIsoContextualisation) {
    const std::string V = "kelpa_0123456789abcdef";
    const std::string S = slot_;
    // The loop sleeps 200 x 0.05 = 10 seconds in all and adds 200 x 0.005 = 1 to the progress,
    // which keeps the guest busy while the lines after startvm pause, snapshot and save it.
    write("vm_isocontext.iso",
          "#!vmguest\nlog up\nrepeat 200\nsleep 0.05\nprogress shared/progress +0.005\nend\n"
          "complete shared/finished 0 0\nhalt\n");
    // These zero bytes lack the "#!vmguest" heading that the ISO has. The table sets disk as the
    // first boot device and dvd as the second, so this content is what makes the boot pass on to
    // the ISO.
    write("vm_cache.vdi", std::string(1024, '\0'));
    // write() makes the parent directories first, so this otherwise unused file brings the scratch
    // directory into being. The second sharedfolder line needs it as its host path.
    write("scratch/.keep", "");
    std::string fl(28672, '\0');
    write("floppy_0.img", fl);
    // The configuration names the same ISO path that the table later attaches at port 2.
    config("guest-additions " + S + "/additions.iso\n");
    write("additions.iso", "not a guest program\n");

    // Both prefixes end in a blank so that an option can follow directly: mod + "--cpus 1 " gives
    // modifyvm "kelpa_0123456789abcdef" --cpus 1 with its trailing blank. The inner quotes are
    // there for the shell that run() starts.
    const std::string mod = "modifyvm \"" + V + "\" ";
    const std::string att = "storageattach \"" + V + "\" --storagectl \"Hard Disk Controller\" ";
    const char* kNoCode = "";
    struct Line {
        std::string args;
        std::string expect;  // text the output must hold; empty: no result code at all
    };
    // The first query expects an error because the machine is not registered yet; the same query
    // after the configuration lines must find its name. The showhdinfo and closemedium lines at
    // the top run before any medium is attached, and still must print no result code.
    std::vector<Line> lines = {
        {"showvminfo \"" + V + "\" --machinereadable ", "VBOX_E_OBJECT_NOT_FOUND"},
        {"showhdinfo \"" + S + "/vm_cache.vdi\" ", kNoCode},
        {"closemedium dvd \"" + S + "/vm_isocontext.iso\" ", kNoCode},
        {"closemedium disk \"" + S + "/vm_cache.vdi\" ", kNoCode},
        {"createvm --name \"" + V + "\" --basefolder \"" + S +
             "\" --ostype \"Linux26_64\" --register",
         kNoCode},
        {mod + "--description \"result_1\" ", kNoCode},
        {mod + "--memory 512 ", kNoCode},
        {mod + "--cpus 1 ", kNoCode},
        {mod + "--acpi on --ioapic on ", kNoCode},
        {mod + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ", kNoCode},
        {mod + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ", kNoCode},
        {mod + "--cableconnected1 on ", kNoCode},
        {mod + "--usb off ", kNoCode},
        {mod + "--uart1 off --uart2 off ", kNoCode},
        {mod + "--lpt1 off --lpt2 off ", kNoCode},
        {mod + "--audio none ", kNoCode},
        {mod + "--clipboard disabled ", kNoCode},
        {mod + "--draganddrop disabled ", kNoCode},
        {mod + "--hwvirtex off ", kNoCode},
        {"storagectl \"" + V +
             "\" --name \"Hard Disk Controller\" --add \"sata\" --controller \"IntelAHCI\" "
             "--hostiocache off --portcount 3",
         kNoCode},
        {"storagectl \"" + V + "\" --name \"Floppy Controller\" --add floppy ", kNoCode},
        {att + "--port 0 --device 0 --type dvddrive --medium \"" + S + "/vm_isocontext.iso\" ",
         kNoCode},
        {att + "--port 2 --device 0 --type dvddrive --medium \"" + S + "/additions.iso\" ",
         kNoCode},
        {att + "--port 1 --device 0 --type hdd --setuuid \"\" --medium \"" + S + "/vm_cache.vdi\" ",
         kNoCode},
        {"storageattach \"" + V +
             "\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"" + S +
             "/floppy_0.img\" ",
         kNoCode},
        {"bandwidthctl \"" + V + "\" add \"" + V + "_net\" --type network --limit 1024G ", kNoCode},
        {mod + "--natpf1 \",tcp,127.0.0.1,40123,,80\" ", kNoCode},
        {mod + "--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null "
               "--vrdeaddress 127.0.0.1 --vrdeport 40124 ",
         kNoCode},
        {"sharedfolder add \"" + V + "\" --name \"shared\" --hostpath \"" + S + "/shared\"",
         kNoCode},
        {"sharedfolder add \"" + V + "\" --name \"scratch\" --hostpath \"" + S + "/scratch\"",
         kNoCode},
        {"showvminfo \"" + V + "\" --machinereadable ", "name=\"" + V + "\""},
        {"startvm \"" + V + "\" --type headless", "has been successfully started"},
        {"showvminfo \"" + V + "\" --machinereadable ", "VMState=\"running\""},
        {"controlvm \"" + V + "\" cpuexecutioncap 50 ", kNoCode},
        {"bandwidthctl \"" + V + "\" set \"" + V + "_net\" --limit 800K ", kNoCode},
        {"debugvm \"" + V + "\" statistics --pattern \"/Devices/*/TransmitBytes\" ", "c=\""},
        {"controlvm \"" + V + "\" pause", kNoCode},
        {"snapshot \"" + V + "\" take kelpa_12", "Snapshot taken. UUID: "},
        {"controlvm \"" + V + "\" resume", kNoCode},
        {"snapshot \"" + V + "\" list ", "Name: kelpa_12 (UUID: "},
        {"controlvm \"" + V + "\" savestate", kNoCode},
        {"showvminfo \"" + V + "\" --machinereadable ", "VMState=\"saved\""},
        {"snapshot \"" + V + "\" restorecurrent ", "Restoring snapshot 'kelpa_12'"},
        {"startvm \"" + V + "\" --type headless", "has been successfully started"},
        {"controlvm \"" + V + "\" poweroff", kNoCode},
        {"bandwidthctl \"" + V + "\" remove \"" + V + "_net\" ", kNoCode},
        {"storagectl \"" + V + "\" --name \"Hard Disk Controller\" --remove ", kNoCode},
        {"storagectl \"" + V + "\" --name \"Floppy Controller\" --remove ", kNoCode},
        {"unregistervm \"" + V + "\" --delete ", kNoCode},
        {"closemedium dvd \"" + S + "/vm_isocontext.iso\" --delete ", kNoCode},
        {"closemedium disk \"" + S + "/vm_cache.vdi\" --delete ", kNoCode},
        {"closemedium floppy \"" + S + "/floppy_0.img\" --delete ", kNoCode},
    };
    // Only the text is judged here, not the exit status. run() merges both streams, so a message
    // counts whichever one it went to. The EXPECT macros let the rest of the table run after a
    // mismatch, and each failure prints the command with its output.
    for (const Line& l : lines) {
        CmdResult r = run(l.args);
        if (l.expect.empty()) {
            // A line without an expected text may print other things, but neither an opening "(0x"
            // of a result code nor the lower-case word "error".
            EXPECT_EQ(r.output.find("(0x"), std::string::npos) << l.args << "\n" << r.output;
            EXPECT_EQ(r.output.find("error"), std::string::npos) << l.args << "\n" << r.output;
        } else {
            EXPECT_NE(r.output.find(l.expect), std::string::npos) << l.args << "\n" << r.output;
        }
        // rfind with position 0 can match only at the start, so this is a prefix test. It holds
        // for both startvm lines, and waits up to 10 seconds for the progress file before the next
        // command goes to the VM.
        if (l.args.rfind("startvm", 0) == 0) {
            // The guest booted from the ISO, the cache disk being no program.
            EXPECT_TRUE(eventually([&] { return file_exists(S + "/shared/progress"); }));
        }
    }
    // The VM's folder lies in the base folder under its own name, and unregistervm --delete has to
    // remove it. The next three files belong to the closemedium --delete lines.
    EXPECT_FALSE(file_exists(S + "/" + V));
    EXPECT_FALSE(file_exists(S + "/vm_isocontext.iso"));
    EXPECT_FALSE(file_exists(S + "/vm_cache.vdi"));
    EXPECT_FALSE(file_exists(S + "/floppy_0.img"));
    // The whole output must be empty, error text included. The hdds query checks that the cache
    // disk has left the registry as well as the directory.
    EXPECT_EQ(run("list vms").output, "");
    EXPECT_EQ(run("list hdds").output, "");
}

}  // namespace
}  // namespace standin
