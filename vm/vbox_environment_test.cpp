// Environment detection against the VirtualBox stand-in: home directory and
// VBOX_USER_HOME, version, system readiness, extension pack, Guest Additions
// and the bridged interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "runtime/kelpa_api.h"
#include "tests/support/vbox_test_support.h"
#include "vm/vboxmanage.h"

namespace {

using vbox_test::capture_stderr;
using vbox_test::count_of;
using vbox_test::read_file;
using vbox_test::write_file;

TEST(VersionCompare, StrictlyNewerInMajorMinorReleaseOrder) {
    test_support::TEST_ENV env;
    APP_INIT_DATA aid{};
    vboxmanage::VBOX_VM vm(env, aid);
    // The first field that differs decides: 5.0.0 is newer than 4.9.99 by its major number alone,
    // and 4.3.12 beats 4.2.0 on the minor number. Equal triples are not newer. "Unknown", "" and
    // "7.1" do not scan as three numbers and give false, even where the leading 7 is above the 4
    // asked about.
    struct Case {
        const char* installed;
        int major, minor, release;
        bool newer;
    } cases[] = {
        {"4.3.12", 4, 3, 0, true},   {"4.3.12", 4, 3, 12, false}, {"4.3.12", 4, 3, 13, false},
        {"4.3.12", 4, 2, 0, true},   {"4.2.0", 4, 2, 0, false},   {"4.1.44", 4, 2, 0, false},
        {"7.0.14", 4, 3, 0, true},   {"5.0.0", 4, 9, 99, true},   {"3.9.9", 4, 0, 0, false},
        {"Unknown", 0, 0, 0, false}, {"", 0, 0, 0, false},        {"7.1", 4, 0, 0, false},
    };
    for (const Case& c : cases) {
        // is_version_newer() scans the string afresh at each call, so one VM object serves all
        // rows.
        vm.install_for_test().version = c.installed;
        EXPECT_EQ(vm.is_version_newer(c.major, c.minor, c.release), c.newer)
            << c.installed << " vs " << c.major << "." << c.minor << "." << c.release;
    }
}

class EnvironmentTest : public vbox_test::VboxTest {
  protected:
    // HOME belongs to the whole process, so a changed value would reach later tests. The flag is
    // set only by save_home_env(); a test that never called it keeps HOME as it is instead of
    // getting the empty default.
    void TearDown() override {
        if (had_user_home_env) setenv("HOME", saved_user_home.c_str(), 1);
        vbox_test::VboxTest::TearDown();
    }

    // Init data naming a project directory, optionally in a sandbox.
    void set_project(const std::string& project_dir, bool using_sandbox) {
        // The project directory has to exist on disk, since initialize() makes the new home as
        // project_dir + "/../virtualbox" and the system resolves ".." through a real directory.
        std::filesystem::create_directories(project_dir);
        write_file(slot_dir + "/init_data.xml",
                   "<app_init_data>\n<slot>3</slot>\n<project_dir>" + project_dir +
                       "</project_dir>\n<using_sandbox>" + (using_sandbox ? "1" : "0") +
                       "</using_sandbox>\n</app_init_data>\n");
        // A fatal assertion returns from this helper only, before aid is refilled. It also
        // requires the helper to return void.
        ASSERT_EQ(kelpa_parse_init_data_file(), 0);
        kelpa_get_init_data(aid);
    }

    // Call this before the test touches HOME. The value is copied into a string because the
    // pointer from getenv may not survive a later setenv.
    void save_home_env() {
        const char* home = getenv("HOME");
        had_user_home_env = home != nullptr;
        saved_user_home = home ? home : "";
    }

    // Returns the version that results when VBoxManage prints the given text. The field is cleared
    // first, so a parse that wrote nothing could not pass with the result of the previous call.
    std::string version_after(const std::string& printed) {
        set_standin_conf("version " + printed + "\n");
        vm.install_for_test().version.clear();
        EXPECT_EQ(vm.get_version_information(), 0);
        return vm.install().version;
    }

    // Tells an unset HOME from an empty one, which saved_user_home alone cannot do.
    bool had_user_home_env = false;
    std::string saved_user_home;
};

// VBoxManage receives the queries exactly so, trailing blanks included.
TEST_F(EnvironmentTest, QueriesRunTheirExactCommandLines) {
    // Calls traced earlier are dropped, so that the list compared below holds just these five, in
    // call order.
    clear_trace();
    std::string text;
    vm.get_version_information();
    vm.is_system_ready(text);
    vm.is_extpack_installed();
    vm.get_guest_additions_path(text);
    vm.get_default_bridged_interface(text);
    EXPECT_EQ(replay(), (std::vector<std::string>{
                            "VBoxManage -q --version ", "VBoxManage -q list hostinfo ",
                            "VBoxManage -q list extpacks", "VBoxManage -q list systemproperties",
                            "VBoxManage -q list bridgedifs"}));
}

TEST_F(EnvironmentTest, VersionIsReadFromTheStartOfTheOutput) {
    EXPECT_EQ(version_after("4.3.12r93733"), "4.3.12");
    EXPECT_EQ(vm.install().version_display, "VirtualBox VboxManage Interface (Version: 4.3.12)");
    // Works on the version parsed just above: release 12 is above 0 but not above 12.
    EXPECT_TRUE(vm.is_version_newer(4, 3, 0));
    EXPECT_FALSE(vm.is_version_newer(4, 3, 12));

    EXPECT_EQ(version_after("6.1.50_Ubuntur161033"), "6.1.50");
    EXPECT_EQ(version_after("7.2.0_BETA1r170000"), "7.2.0");
    // Output without a version is no error: the query still returns 0 and the field becomes
    // "Unknown", which then counts as newer than nothing, not even 0.0.0.
    EXPECT_EQ(version_after("banana"), "Unknown");
    EXPECT_EQ(vm.install().version_display, "VirtualBox VboxManage Interface (Version: Unknown)");
    EXPECT_FALSE(vm.is_version_newer(0, 0, 0));
    // The major number does not fit an int; it has to be refused as unreadable, not cut down to
    // some other number.
    EXPECT_EQ(version_after("99999999999999.1.1"), "Unknown");

    // The launcher scripts' kernel-driver warnings come before the version;
    // the version is the line that holds it.
    for (const char* packaging : {"oracle", "debian"}) {
        set_standin_conf(std::string("kernel-modules missing\npackaging ") + packaging +
                         "\nversion 7.2.22_Debianr175245\n");
        // Without this the second packaging could pass on the 7.2.22 left by the first.
        vm.install_for_test().version.clear();
        EXPECT_EQ(vm.get_version_information(), 0);
        EXPECT_EQ(vm.install().version, "7.2.22") << packaging;
        EXPECT_TRUE(vm.is_version_newer(4, 3, 0)) << packaging;
    }
}

// Pins the order inside initialize(): the directories are filled in before the version query, and
// the Guest Additions are looked up after it. A failed query thus leaves a new scratch directory
// beside an old version and old additions.
TEST_F(EnvironmentTest, FailedVersionQueryLeavesTheFieldsAndFailsInitialize) {
    set_project(slot_dir + "/projects/p", false);
    std::string empty_dir = slot_dir + "/empty-bin";
    std::filesystem::create_directories(empty_dir);
    // VBoxManage is found through PATH, so a PATH of one empty directory makes the command
    // impossible to run.
    setenv("PATH", empty_dir.c_str(), 1);  // no VBoxManage at all
    // Marker values that no query would yield, so any write to these fields shows.
    vm.install_for_test().version = "before";
    vm.install_for_test().guest_additions = "none looked up";
    EXPECT_LT(vm.initialize(), 0);
    EXPECT_EQ(vm.install().version, "before");
    EXPECT_EQ(vm.install().guest_additions, "none looked up");
    EXPECT_EQ(vm.install().scratch_directory, slot_dir + "/projects/p/scratch");
}

TEST_F(EnvironmentTest, HomeComesFromTheEnvironmentOutsideASandbox) {
    save_home_env();
    set_project(slot_dir + "/projects/p", false);
    std::string iso = slot_dir + "/additions.iso";
    // The file must exist, because get_guest_additions_path() clears a path that names no file,
    // and initialize() ignores that result.
    write_file(iso, "iso");
    set_standin_conf("version 7.0.14r161095\nguest-additions " + iso + "\n");

    ASSERT_EQ(vm.initialize(), 0);
    // VBOX_USER_HOME wins over HOME. This needs HOME to be set at this point: with a project
    // directory and no HOME, initialize() would move the home beside the project.
    EXPECT_EQ(vm.install().home_directory, home_dir);
    EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), home_dir);
    EXPECT_EQ(vm.install().version, "7.0.14");
    EXPECT_EQ(vm.install().guest_additions, iso);
    EXPECT_EQ(vm.install().install_directory, "");
    EXPECT_EQ(vm.install().scratch_directory, slot_dir + "/projects/p/scratch");

    // HOME set, VBOX_USER_HOME unset: HOME/.VirtualBox, environment untouched.
    unsetenv("VBOX_USER_HOME");
    // A user directory inside the slot keeps the real HOME/.VirtualBox out of the test.
    setenv("HOME", (slot_dir + "/user").c_str(), 1);
    vboxmanage::VBOX_VM other(env, aid);
    other.initialize();
    EXPECT_EQ(other.install().home_directory, slot_dir + "/user/.VirtualBox");
    // Only the branch that moves the home exports the variable; a home derived from HOME is just
    // recorded in install().
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
}

TEST_F(EnvironmentTest, SandboxOrMissingHomeUsesTheProjectsVirtualBoxDirectory) {
    save_home_env();
    std::string project = slot_dir + "/projects/p";
    // initialize() joins the strings without resolving "..", so the expected text keeps it. On
    // disk this is slot_dir/projects/virtualbox.
    std::string sandbox_home = project + "/../virtualbox";

    set_project(project, true);
    // The version query already runs in the new home, which has its own host.
    std::filesystem::create_directories(slot_dir + "/projects/virtualbox");
    // A version found only in the new home proves that VBOX_USER_HOME is exported before the
    // version query runs.
    write_file(slot_dir + "/projects/virtualbox/standin.conf", "version 5.2.44r139111\n");
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.install().home_directory, sandbox_home);
    EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), sandbox_home);
    EXPECT_EQ(vm.install().version, "5.2.44");

    // Removed so that the directory check below shows initialize() creating it.
    std::filesystem::remove_all(slot_dir + "/projects/virtualbox");
    // An explicit home is given on purpose: with a project directory at hand, a missing HOME
    // overrides it.
    setenv("VBOX_USER_HOME", home_dir.c_str(), 1);
    unsetenv("HOME");
    // The sandbox is switched off, which leaves the missing HOME as the only cause of the move.
    set_project(project, false);
    vboxmanage::VBOX_VM other(env, aid);
    ASSERT_EQ(other.initialize(), 0);
    EXPECT_EQ(other.install().home_directory, sandbox_home);
    EXPECT_TRUE(std::filesystem::is_directory(slot_dir + "/projects/virtualbox"));
    EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), sandbox_home);
    setenv("VBOX_USER_HOME", home_dir.c_str(), 1);
}

// Without a project directory the home is never moved (it would become
// "/../virtualbox", one directory at the root for every such task): an
// explicit VBOX_USER_HOME, else HOME's, else no home and no VirtualBox call.
TEST_F(EnvironmentTest, WithoutAProjectDirectoryTheHomeIsNotMoved) {
    save_home_env();
    std::string user = slot_dir + "/user";
    // The sandbox rows show that the flag alone moves nothing without a project directory. The row
    // of empty variables has to end like the one with neither set, since an empty value names no
    // directory and counts as unset.
    struct Case {
        const char* what;
        const char* vbox_user_home;  // null: unset
        const char* home;
        bool sandbox;
        std::string expected;  // empty: no home, initialize fails
    } cases[] = {
        {"explicit home, no HOME", home_dir.c_str(), nullptr, false, home_dir},
        {"explicit home, sandbox", home_dir.c_str(), user.c_str(), true, home_dir},
        {"HOME only, sandbox", nullptr, user.c_str(), true, user + "/.VirtualBox"},
        {"empty variables", "", "", false, ""},
        {"neither", nullptr, nullptr, false, ""},
    };
    for (const Case& c : cases) {
        write_file(slot_dir + "/init_data.xml", std::string("<app_init_data>\n<using_sandbox>") +
                                                    (c.sandbox ? "1" : "0") +
                                                    "</using_sandbox>\n</app_init_data>\n");
        ASSERT_EQ(kelpa_parse_init_data_file(), 0);
        kelpa_get_init_data(aid);
        // Guards the premise of the case: a project directory left in aid from other init data
        // would make initialize() move the home.
        ASSERT_EQ(aid.project_dir[0], '\0');
        if (c.vbox_user_home) {
            setenv("VBOX_USER_HOME", c.vbox_user_home, 1);
        } else {
            unsetenv("VBOX_USER_HOME");
        }
        if (c.home) {
            setenv("HOME", c.home, 1);
        } else {
            unsetenv("HOME");
        }
        // A separate environment for each row, so runs() lists the commands of this row alone.
        test_support::TEST_ENV recorded(default_env());
        vboxmanage::VBOX_VM other(recorded, aid);
        int rc = 0;
        std::string log = capture_stderr([&] { rc = other.initialize(); });
        EXPECT_EQ(other.install().home_directory, c.expected) << c.what;
        const char* now = getenv("VBOX_USER_HOME");
        // The marker keeps an unset variable apart from an empty one; initialize() must leave
        // either as it found it.
        EXPECT_EQ(now ? std::string(now) : std::string("(unset)"),
                  c.vbox_user_home ? std::string(c.vbox_user_home) : std::string("(unset)"))
            << c.what;
        if (c.expected.empty()) {
            EXPECT_EQ(rc, ERR_NOT_FOUND) << c.what;
            // The missing home is reported before the version query, so no command may have been
            // run.
            EXPECT_TRUE(recorded.runs().empty()) << c.what;
            EXPECT_NE(log.find("ERROR: VirtualBox has no home directory"), std::string::npos)
                << log;
        }
    }
    setenv("VBOX_USER_HOME", home_dir.c_str(), 1);
}

TEST_F(EnvironmentTest, SystemReadinessExplainsEachRefusal) {
    // Each logged text must occur exactly once. Some end in a newline because the short warning is
    // also the beginning of the "(Possibly Out of Memory)" one: without the newline it would be
    // counted twice in the row with empty output.
    struct Case {
        std::string conf;
        bool ready;
        std::string message;
        std::vector<std::string> logged;
    } cases[] = {
        {"", true, "untouched", {}},
        {"fault * \"list hostinfo\" empty\n",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
          "WARNING: Communication with VM Hypervisor failed.\n"}},
        {"fault * \"list hostinfo\" output \"Host Information:\\n\"\n",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed.\n"}},
        {"kernel-modules missing\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        // Debian's and Ubuntu's script says it with other words.
        {"kernel-modules missing\npackaging debian\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        // The program itself warns of nothing; its start fails later.
        {"kernel-modules missing\npackaging binary\n", true, "untouched", {}},
        {"hostinfo-warning \"WARNING: The VirtualBox kernel modules are not loaded.\"\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"hostinfo-warning \"Warning: program compiled against libxml2 2.9.14 using older "
         "2.9.10\"\n",
         false,
         "Please update/reinstall VirtualBox",
         {"WARNING: VirtualBox incompatible dependencies detected."}},
    };
    for (const Case& c : cases) {
        set_standin_conf(c.conf);
        // A ready host must leave the message alone, which the preset text makes visible.
        std::string message = "untouched";
        bool ready = true;
        std::string log = capture_stderr([&] { ready = vm.is_system_ready(message); });
        EXPECT_EQ(ready, c.ready) << c.conf;
        EXPECT_EQ(message, c.message) << c.conf;
        for (const std::string& line : c.logged) {
            EXPECT_EQ(count_of(log, line), 1) << c.conf << "\n" << log;
        }
        if (c.ready) {
            EXPECT_EQ(count_of(log, "WARNING"), 0) << log;
        }
    }
}

TEST_F(EnvironmentTest, ExtensionPackIsFoundUnderEitherName) {
    // A pack listed under a third wording counts as not installed, and so does a query that fails.
    struct Case {
        const char* conf;
        bool installed;
    } cases[] = {
        {"extpack none\n", false},
        {"extpack old\n", true},
        {"extpack new\n", true},
        {"fault * \"list extpacks\" output \"Extension Packs: 1\\nPack no. 0:   Oracle "
         "VirtualBox Extension Pack\\n\"\n",
         false},
        {"fault * \"list extpacks\" code 0x80004005\n", false},
    };
    for (const Case& c : cases) {
        set_standin_conf(c.conf);
        std::string log;
        // Starts as the opposite of the expected answer, so the call has to set it.
        bool installed = !c.installed;
        log = capture_stderr([&] { installed = vm.is_extpack_installed(); });
        EXPECT_EQ(installed, c.installed) << c.conf;
        EXPECT_EQ(log, "") << c.conf;  // a silent query
    }
    // A lower bound, one call for each of the five rows, as the trace is not cleared first. The
    // query logs nothing but is still traced.
    EXPECT_GE(replay_count("VBoxManage -q list extpacks"), 5u);
}

TEST_F(EnvironmentTest, GuestAdditionsPathMustNameAnExistingFile) {
    // The blanks in the name check that the whole rest of the line is taken as the path.
    std::string iso = slot_dir + "/VBox Guest Additions.iso";
    write_file(iso, "iso");
    std::string path = "old";
    set_standin_conf("guest-additions \"" + iso + "\"\n");
    EXPECT_EQ(vm.get_guest_additions_path(path), 0);
    EXPECT_EQ(path, iso);

    set_standin_conf("guest-additions " + slot_dir + "/missing.iso\n");
    EXPECT_EQ(vm.get_guest_additions_path(path), ERR_NOT_FOUND);
    // The label was found but its file is missing, so the path is cleared and the caller is not
    // left with a name it cannot open.
    EXPECT_EQ(path, "");

    set_standin_conf("");  // the label with nothing after it
    path = "old";
    EXPECT_EQ(vm.get_guest_additions_path(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "");

    set_standin_conf("fault * \"list systemproperties\" output \"Logging Level: all\\n\"\n");
    path = "old";
    EXPECT_EQ(vm.get_guest_additions_path(path), ERR_NOT_FOUND);
    // Without the label nothing is written to the out-parameter, unlike the two cases above, where
    // it ends up empty.
    EXPECT_EQ(path, "old");
}

TEST_F(EnvironmentTest, BridgedInterfaceIsTheFirstNamedOne) {
    std::string name;
    set_standin_conf("bridged eth1\nbridged wlan0\n");
    EXPECT_EQ(vm.get_default_bridged_interface(name), 0);
    EXPECT_EQ(name, "eth1");

    set_standin_conf("bridged none\n");
    EXPECT_EQ(vm.get_default_bridged_interface(name), ERR_NOT_FOUND);

    // The label is there but only blanks follow; the empty name counts as not found.
    set_standin_conf("fault * \"list bridgedifs\" output \"Name:      \\nGUID: 1\\n\"\n");
    EXPECT_EQ(vm.get_default_bridged_interface(name), ERR_NOT_FOUND);
}

}  // namespace
