// The host check's rules on scripted VirtualBox answers and host files of
// the test's own: the home a job would use, the PATH search, the driver's
// evidence, the leftovers it names, and that it asks VirtualBox only
// queries. The conditions of a real host run through the executable in
// tests/host_check_e2e_test.cpp.
#include "driver/host_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

using test_support::TEMP_DIR;
using test_support::write_file;

// The third and fourth rows show the precedence: a sandboxed client, or a missing HOME, sends the
// home to the project's side even when VBOX_USER_HOME is set.
TEST(HostCheckRules, HomeIsTheOneAJobWouldUse) {
    struct Row {
        const char* vbox_user_home;
        const char* home;
        bool sandbox;
        const char* project_dir;
        const char* expected;
    } rows[] = {
        {"/v", "/h", false, "/p", "/v"},
        {nullptr, "/h", false, "/p", "/h/.VirtualBox"},
        {"/v", "/h", true, "/p", "/p/../virtualbox"},
        {nullptr, nullptr, false, "/p", "/p/../virtualbox"},
        // No HOME and no project: nothing to tell.
        {"/v", nullptr, false, "", ""},
    };
    for (const Row& r : rows) {
        HOME_INPUTS in;
        in.vbox_user_home = r.vbox_user_home;
        in.home = r.home;
        in.using_sandbox = r.sandbox;
        in.project_dir = r.project_dir;
        // The expected home doubles as the failure message, so a mismatch tells which row broke.
        EXPECT_EQ(virtualbox_home_for(in), r.expected) << r.expected;
    }
}

// Each entry before "c" fails for a reason of its own, so dropping one of the search's conditions
// makes an earlier candidate win and the test fail.
TEST(HostCheckRules, PathSearchTakesTheFirstExecutableFile) {
    TEMP_DIR t;
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(mkdir(t.path("a").c_str(), 0755), 0);
    // Mode 0755 gives this directory the execute bit, so a search that asked only for execute
    // permission would stop here.
    ASSERT_EQ(mkdir(t.path("a/VBoxManage").c_str(), 0755), 0);  // a directory
    ASSERT_EQ(mkdir(t.path("b").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(t.path("b/VBoxManage"), "not executable"));
    // chmod sets the mode outright; the result does not depend on the umask or on how the helper
    // creates files.
    ASSERT_EQ(chmod(t.path("b/VBoxManage").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(t.path("c").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(t.path("c/VBoxManage"), "#!/bin/sh\n"));
    ASSERT_EQ(chmod(t.path("c/VBoxManage").c_str(), 0755), 0);
    // The "::" makes an empty entry, searched as "./VBoxManage"; the test counts on its working
    // directory holding no such executable.
    std::string list = t.path("a") + ":" + t.path("b") + "::" + t.path("c");
    EXPECT_EQ(find_on_path("VBoxManage", list.c_str()), t.path("c/VBoxManage"));
    EXPECT_EQ(find_on_path("VBoxManage", (t.path("a") + ":" + t.path("b")).c_str()), "");
    EXPECT_EQ(find_on_path("VBoxManage", nullptr), "");
}

// A host where VirtualBox answers and the processor lists svm, but where neither the driver's
// device nor the module list exists. Tests start from this and change just the part they are
// about.
class HostCheckOnScriptedVirtualBox : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(t_.ok());
        ASSERT_EQ(mkdir(t_.path("bin").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(t_.path("bin/VBoxManage"), "#!/bin/sh\n"));
        ASSERT_EQ(chmod(t_.path("bin/VBoxManage").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(t_.path("home").c_str(), 0755), 0);
        path_ = t_.path("bin");
        // in_ keeps bare pointers into path_ and home_, so both strings are members that outlive
        // each check; changing either one after this would leave its pointer stale.
        in_.path = path_.c_str();
        in_.home.vbox_user_home = home_.c_str();
        in_.working_dir = t_.dir();
        in_.files.cpuinfo = t_.path("cpuinfo");
        in_.files.modules = t_.path("modules");
        in_.files.vbox_device = t_.path("vboxdrv");
        // Copies the kernel's layout, tabs before the colon included. svm stands last on its line,
        // so it is found only if the reader also accepts a word that the line's end closes.
        write_file(in_.files.cpuinfo, "processor\t: 0\nflags\t\t: fpu svm\n");
        env_.add_output("--version", "7.1.4r165100\n");
        env_.add_output("list hostinfo",
                        "Host Information:\nProcessor count: 2\n"
                        "Processor supports HW virtualization: yes\n");
        env_.add_output("list extpacks", "Extension Packs: 0\n");
        env_.add_output("list vms", "");
        // Answers the list queries not scripted by name above, such as those for disks, DVDs and
        // floppies, with nothing registered.
        env_.add_output("list ", "");
    }

    // Returns the nth finding (from 0) with this subject, or null. The countdown runs only on a
    // matching subject: with nth 1 the first match lowers it to 0 and the second is returned. The
    // pointer leads into r.findings, so it must be fetched again once r is assigned a new report.
    const HOST_FINDING* finding(const HOST_REPORT& r, const std::string& subject, size_t nth = 0) {
        for (const HOST_FINDING& f : r.findings) {
            if (f.subject == subject && nth-- == 0) return &f;
        }
        return nullptr;
    }

    TEMP_DIR t_;
    std::string path_;
    // Its initialiser calls t_.path(), and members are initialised in the order of declaration, so
    // t_ has to stay above it.
    std::string home_ = t_.path("home");
    HOST_CHECK_INPUTS in_;
    test_support::TEST_ENV env_;
};

// The module list alone does not make a driver usable: VirtualBox opens
// its device.
TEST_F(HostCheckOnScriptedVirtualBox, DriverNeedsItsDevice) {
    // vboxdrv stands on the second line, so the search has to go past the first module.
    write_file(in_.files.modules, "kvm 1 0 - Live 0x0\nvboxdrv 696320 2 vboxnetadp, Live 0x0\n");
    HOST_REPORT r = check_host(env_, in_);
    const HOST_FINDING* driver = finding(r, "kernel driver");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->level, HOST_LEVEL::PROBLEM);
    EXPECT_EQ(driver->text, "not loaded: " + in_.files.vbox_device + " does not exist although " +
                                in_.files.modules + " lists vboxdrv");
    // VirtualBox's view needs the driver: the host's flags decide.
    const HOST_FINDING* hw = finding(r, "hardware virtualisation");
    ASSERT_NE(hw, nullptr);
    // The scripted hostinfo says "yes", yet the text cites cpuinfo alone: without a loaded driver
    // VirtualBox's answer is left out of the sources as well as out of the decision.
    EXPECT_EQ(hw->text, "available (" + in_.files.cpuinfo + " lists svm (AMD-V))");

    // A module whose name merely ends in vboxdrv must not count, which a plain substring search
    // would get wrong.
    write_file(in_.files.modules, "xvboxdrv 1 0 - Live 0x0\n");
    r = check_host(env_, in_);
    driver = finding(r, "kernel driver");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->text, "not loaded: " + in_.files.vbox_device + " does not exist and " +
                                in_.files.modules + " does not list vboxdrv");
}

TEST_F(HostCheckOnScriptedVirtualBox, UnreadableCpuFlagsAreUnknownNotAProblem) {
    // With no cpuinfo and no loaded driver there is no source left, which is the one case reported
    // as unknown.
    in_.files.cpuinfo = t_.path("no-such-file");
    HOST_REPORT r = check_host(env_, in_);
    const HOST_FINDING* hw = finding(r, "hardware virtualisation");
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->level, HOST_LEVEL::WARNING);
    EXPECT_EQ(hw->text, "unknown: " + in_.files.cpuinfo + " could not be read");
}

TEST_F(HostCheckOnScriptedVirtualBox, AHungVirtualBoxIsAProblemAndNothingMoreIsAsked) {
    // Drops the fixture's answers, so that the version query is the only one scripted and it times
    // out.
    env_.clear_rules();
    env_.add_timeout("--version");
    HOST_REPORT r = check_host(env_, in_);
    const HOST_FINDING* version = finding(r, "VirtualBox version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->level, HOST_LEVEL::PROBLEM);
    EXPECT_EQ(version->text, "\"VBoxManage --version\" gave no answer within 45 seconds");
    // The whole command list is compared, so a further question to a VirtualBox that hangs, which
    // could cost another full wait, fails the test.
    EXPECT_EQ(env_.commands(), std::vector<std::string>{"VBoxManage -q --version"});
    ASSERT_EQ(env_.runs().size(), 1u);
    EXPECT_EQ(env_.runs()[0].timeout, 45);
}

// Leftovers are the job VMs and media whose files are gone; everything
// else in the registry is not the check's business. Only queries are run.
TEST_F(HostCheckOnScriptedVirtualBox, LeftoversAreJobObjectsWhoseFilesAreGone) {
    // This slot directory is never created, so each path below it counts as gone; slots/1 gets
    // real files to contrast with it.
    std::string gone = t_.path("slots/9");
    std::string live = t_.path("slots/1");
    ASSERT_EQ(system(("mkdir -p '" + live + "/kelpa_live'").c_str()), 0);
    write_file(live + "/kelpa_live/kelpa_live.vbox", "");
    write_file(live + "/vm_image.vdi", "");
    env_.clear_rules();
    env_.add_output("--version", "7.1.4r165100\n");
    env_.add_output("list hostinfo", "Processor count: 2\n");
    env_.add_output("list extpacks", "Extension Packs: 0\n");
    // One VM per case: a job's with its files gone, a job's still in place, a foreign one, a job's
    // name with something other than a UUID in the braces, and one whose name VirtualBox cannot
    // read, so that its config path has to tell whose it is.
    env_.add_output("list vms",
                    "\"kelpa_gone\" {11111111-1111-1111-1111-111111111111}\n"
                    "\"kelpa_live\" {22222222-2222-2222-2222-222222222222}\n"
                    "\"mine\" {33333333-3333-3333-3333-333333333333}\n"
                    "\"kelpa_odd\" {x; touch pwned}\n"
                    "\"<inaccessible>\" {44444444-4444-4444-4444-444444444444}\n");
    env_.add_output("showvminfo 11111111",
                    "Name: kelpa_gone\nConfig file:     " + gone + "/kelpa_gone/kelpa_gone.vbox\n");
    env_.add_output("showvminfo 22222222",
                    "Name: kelpa_live\nConfig file:     " + live + "/kelpa_live/kelpa_live.vbox\n");
    // This config file is missing too, but its path does not look like a job's, so no leftover is
    // expected.
    env_.add_output("showvminfo 44444444", "Name: <inaccessible!>\nConfig file:     " +
                                               t_.path("x/other/other.vbox") + "\n");
    auto medium = [](const char* uuid, const std::string& location) {
        return std::string("UUID:           ") + uuid + "\nState:          inaccessible\n" +
               "Location:       " + location + "\n\n";
    };
    // Expected as leftovers are aaaa, a numbered job disk, and dddd, a snapshot in a job VM's
    // folder. bbbb still has its file, and cccc and eeee have names that do not count as a job's,
    // although their files are gone.
    env_.add_output("list hdds", medium("aaaa", gone + "/vm_image_3.vdi") +
                                     medium("bbbb", live + "/vm_image.vdi") +
                                     medium("cccc", gone + "/notes.vdi") +
                                     medium("dddd", gone + "/kelpa_gone/Snapshots/{e}.vdi") +
                                     medium("eeee", gone + "/vm_image_x.vdi"));
    env_.add_output("list dvds", medium("ffff", gone + "/vm_isocontext.iso"));
    env_.add_output("list floppies", "");
    HOST_REPORT r = check_host(env_, in_);
    std::vector<std::string> leftovers;
    // Asks for the 0th, 1st, 2nd leftover and so on until finding() returns null, which keeps them
    // in the report's order.
    for (size_t i = 0; const HOST_FINDING* f = finding(r, "leftovers", i); i++) {
        EXPECT_EQ(f->level, HOST_LEVEL::WARNING);
        leftovers.push_back(f->text);
    }
    // The vector comparison fixes the order as well: VMs first, then disks, then DVDs.
    EXPECT_EQ(leftovers, (std::vector<std::string>{
                             "VM kelpa_gone {11111111-1111-1111-1111-111111111111} of an ended "
                             "task: " +
                                 gone + "/kelpa_gone/kelpa_gone.vbox is gone",
                             "disk " + gone +
                                 "/vm_image_3.vdi {aaaa} of an ended task: the file "
                                 "is gone",
                             "disk " + gone +
                                 "/kelpa_gone/Snapshots/{e}.vdi {dddd} of an ended "
                                 "task: the file is gone",
                             "dvd " + gone +
                                 "/vm_isocontext.iso {ffff} of an ended task: the "
                                 "file is gone"}));
    const char* const queries[] = {"--version", "list hostinfo", "list extpacks", "list vms",
                                   "list hdds", "list dvds",     "list floppies", "showvminfo "};
    for (const std::string& command : env_.commands()) {
        bool query = false;
        for (const char* q : queries) {
            // 14 is the length of "VBoxManage -q ", so the comparison covers that prefix and the
            // query's own words; what follows, such as a UUID, is free. For "list vms" it compares
            // 22 characters.
            query |= command.compare(0, 14 + strlen(q), std::string("VBoxManage -q ") + q) == 0;
        }
        EXPECT_TRUE(query) << command;
    }
    EXPECT_EQ(env_.count("showvminfo"), 3u);  // not for "mine", nor a UUID that is none
}

}  // namespace
