// The tier's own ground: both shims run the real VirtualBox, each test has a
// service of its own, and the support's readers read what VirtualBox prints.
#include <gtest/gtest.h>

#include "tests/realvbox/realvbox_support.h"

namespace {

using realvbox::ENTRY;

TEST(RealVboxTier, BothEntryPointsRunTheSameVirtualBox) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot;
    // Shares the slot's home but has a socket id of its own. No teardown callback covers it; its
    // destructor stops it when the test ends.
    realvbox::SERVICE debian(ENTRY::DEBIAN_SCRIPT, slot.vbox_home());
    int status = -1;
    std::string binary_out = slot.service().run("--version", &status);
    EXPECT_EQ(status, 0);
    // An exact match: the binary prints the version line and nothing else.
    EXPECT_EQ(binary_out, realvbox::installed_version() + "\n");
    EXPECT_EQ(binary_out.find("WARNING"), std::string::npos);

    std::string script_out = debian.run("--version", &status);
    EXPECT_EQ(status, 0);
    // Position 0 means that the warning comes first; the check after it finds the version on a
    // line of its own.
    EXPECT_EQ(script_out.find("WARNING: The character device /dev/vboxdrv does not exist."), 0u)
        << script_out;
    EXPECT_NE(script_out.find("\n" + realvbox::installed_version() + "\n"), std::string::npos);
}

TEST(RealVboxTier, ServicesOfDifferentTestsDoNotSeeEachOther) {
    REALVBOX_REQUIRE();
    realvbox::SLOT first;
    realvbox::SLOT second;
    int status = -1;
    first.service().run("createvm --name tier_probe --register --basefolder '" + first.root() + "'",
                        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(first.registry().vms.size(), 1u) << first.registry().describe();
    // Both services are running at this point, so an empty second registry shows that the new
    // machine stayed with the first.
    EXPECT_TRUE(second.registry().empty()) << second.registry().describe();
    // Shows that the search does find running processes; without it the empty result after stop()
    // would prove nothing.
    EXPECT_FALSE(first.service().processes().empty());
    first.service().clear_registry();
    EXPECT_TRUE(first.registry().empty()) << first.registry().describe();
    first.service().stop();
    EXPECT_TRUE(first.service().processes().empty());
}

TEST(RealVboxTier, RegistryListsEveryKindOfMedium) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot;
    realvbox::SERVICE& vbox = slot.service();
    int status = -1;
    vbox.run("createmedium disk --filename '" + slot.path("d.vdi") + "' --size 8", &status);
    ASSERT_EQ(status, 0);
    // Creating a disk registers it, but an ISO or a floppy image gets into the lists by being
    // attached, hence the machine and its two controllers. The images are plain zeros, 20 blocks
    // of 2048 bytes and 2880 of 512.
    slot.write("c.iso", std::string(2048 * 20, '\0'));
    slot.write("f.img", std::string(1474560, '\0'));
    vbox.run("createvm --name holder --register --basefolder '" + slot.root() + "'", &status);
    ASSERT_EQ(status, 0);
    vbox.run("storagectl holder --name ide --add ide", &status);
    ASSERT_EQ(status, 0);
    vbox.run(
        "storageattach holder --storagectl ide --port 0 --device 0 --type dvddrive "
        "--medium '" +
            slot.path("c.iso") + "'",
        &status);
    ASSERT_EQ(status, 0);
    vbox.run("storagectl holder --name fdc --add floppy", &status);
    ASSERT_EQ(status, 0);
    vbox.run("storageattach holder --storagectl fdc --port 0 --device 0 --type fdd --medium '" +
                 slot.path("f.img") + "'",
             &status);
    ASSERT_EQ(status, 0);

    realvbox::REGISTRY registry = slot.registry();
    EXPECT_EQ(registry.vms.size(), 1u);
    // parse_media_list adds the state to a location unless it is "created", so equality with the
    // bare path also checks the medium's state.
    EXPECT_EQ(registry.hdds, std::vector<std::string>{slot.path("d.vdi")});
    EXPECT_EQ(registry.dvds, std::vector<std::string>{slot.path("c.iso")});
    EXPECT_EQ(registry.floppies, std::vector<std::string>{slot.path("f.img")});

    vbox.clear_registry();
    EXPECT_TRUE(slot.registry().empty()) << slot.registry().describe();
}

TEST(RealVboxTier, TraceReaderSplitsRecordsAndFindsRefusals) {
    // The trace is written by hand, so this test needs no VirtualBox and has no REALVBOX_REQUIRE.
    E2E_SLOT slot;
    slot.write("vbox_trace.txt",
               "2026-12-22 11:00:00 (42): \nCommand: VBoxManage -q --version \nExit Code: 0\n"
               "Output:\n7.2.22_Debianr175245\n\n"
               "2026-12-22 11:00:01 (42): \nCommand: VBoxManage -q storagectl \"v\" "
               "--sataportcount 3\nExit Code: 0\nOutput:\nVBoxManage: error: Unknown option: "
               "--sataportcount\n\n"
               "2026-12-22 11:00:02 (42): \nCommand: VBoxManage -q snapshot \"v\" list\n"
               "Exit Code: 0\nOutput:\nThis machine does not have any snapshots\n\n"
               "2026-12-22 11:00:03 (42): \nCommand: VBoxManage -q startvm \"v\"\n"
               "Exit Code: -2147467259\nOutput:\nline one\n\nline three\n\n");
    std::vector<realvbox::TRACE_RECORD> records = realvbox::read_trace(slot.path("vbox_trace.txt"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].output, "7.2.22_Debianr175245\n");
    EXPECT_EQ(records[3].result, -2147467259);
    // The blank line inside the output is kept; just the separator after the record is dropped.
    EXPECT_EQ(records[3].output, "line one\n\nline three\n");
    // Record 1 ended with 0 but printed an error, so it counts. Record 3 has a non-zero result and
    // is excused by "startvm"; records 0 and 2 show neither sign.
    std::vector<realvbox::TRACE_RECORD> refused = realvbox::refusals(records, {"startvm"});
    ASSERT_EQ(refused.size(), 1u) << realvbox::describe(refused);
    EXPECT_NE(refused[0].command.find("--sataportcount"), std::string::npos);
}

}  // namespace
