// The command line at a shell and in a slot: a typo outside a slot starts
// nothing, an unknown option in a slot is logged before anything can fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"
#include "tests/support/files.h"

namespace {

const int kTimeout = 150;

// Outside a task's slot (no vbox_job.xml) an unknown option prints one line
// naming it and --help, writes nothing, asks VirtualBox nothing, exits 2.
TEST(CommandLineAtAShell, UnknownOptionOutsideASlotStartsNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-V"}, {"--check=slot"}, {"--check_host"}, {"--nthreads", "2", "--frob", "-x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        E2E_SLOT slot;
        RUN_RESULT r = slot.run_vmpilot(args, kTimeout);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 2);
        std::string out = slot.run_output();
        const std::string unknown = args.size() > 2 ? "--frob" : args.front();
        EXPECT_EQ(out, "vmpilot: unknown option '" + unknown +
                           "', and no vbox_job.xml here to run; nothing was done. See 'vmpilot "
                           "--help'.\n");
        EXPECT_TRUE(test_support::dir_entries(slot.dir()).empty())
            << ::testing::PrintToString(test_support::dir_entries(slot.dir()));
        EXPECT_TRUE(test_support::dir_entries(slot.vbox_home()).empty()) << "VirtualBox was asked";
    }
}

// In a slot the option is tolerated, and logged first, even when VirtualBox
// is missing and the job exits for now at once.
TEST(CommandLineInASlot, UnknownOptionIsLoggedBeforeTheHypervisorCheck) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.start(vmpilot_binary(), {"--frob", "--nthreads", "2"}, /*with_standin=*/false);
    RUN_RESULT r = slot.finish(kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    size_t warning = log.find("WARNING: Unknown command-line option '--frob' ignored.\n");
    size_t detection = log.find("Could not detect VM Hypervisor.");
    ASSERT_NE(warning, std::string::npos) << log;
    ASSERT_NE(detection, std::string::npos) << log;
    EXPECT_LT(warning, detection) << log;
    EXPECT_EQ(count_of(log, "Unknown command-line option"), 1) << log;
}

// A job file that cannot be parsed (empty, a lone byte-order mark, a broken
// tag) ends with -112 and a message naming the file, the line and why.
TEST(CommandLineInASlot, MalformedJobFileFinishesWithAMessage) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "vbox_job.xml:1: error: the file holds no `<vbox_job>` element"},
        {"\xef\xbb\xbf", "vbox_job.xml:1: error: "},
        {"<vbox_job>\n<job_duration>5</job_duration>\n",
         "vbox_job.xml:2: error: the file ends before `</vbox_job>`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        E2E_SLOT slot;
        slot.write("vbox_job.xml", c.text);
        slot.write_guest("sleep 1");
        RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, -112 & 0xff) << slot.log();
        std::string finish = slot.read("kelpa_finish_called");
        EXPECT_EQ(finish.compare(0, 5, "-112\n"), 0) << finish;
        EXPECT_NE(finish.find(c.message), std::string::npos) << finish;
        EXPECT_EQ(finish.find("\n\n"), finish.size() - 2) << finish;
    }
}

// A job with two things it can never get past names both in its finish.
TEST(CommandLineInASlot, CannotRunFinishCarriesEveryFatalFinding) {
    E2E_SLOT slot;
    slot.write_job("<os_name>Linux26</os_name>\n<enable_shared_directory/>\n");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, -126 & 0xff) << slot.log();
    std::string finish = slot.read("kelpa_finish_called");
    EXPECT_NE(finish.find("no `<memory_size_mb>`"), std::string::npos) << finish;
    EXPECT_NE(finish.find("`vm_image.vdi` is missing"), std::string::npos) << finish;
    EXPECT_EQ(slot.replay_count("createvm"), 0);
}

// --memory_size_mb with a size VirtualBox accepts replaces the job file's,
// also where the job file has none; one it refuses is logged and the job
// file's size stays.
TEST(CommandLineInASlot, MemorySizeOptionOverridesTheJobFile) {
    const struct {
        const char* memory_element;
        const char* option;
        const char* logged;
        const char* command;  // the modifyvm --memory of the build
    } cases[] = {
        {"<memory_size_mb>64</memory_size_mb>\n", "256",
         "Feature: Memory size from the command line (--memory_size_mb 256 MB instead of "
         "vbox_job.xml's 64 MB)",
         "--memory 256 "},
        {"", "128",
         "Feature: Memory size from the command line (--memory_size_mb 128 MB instead of "
         "vbox_job.xml's 0 MB)",
         "--memory 128 "},
        {"<memory_size_mb>64</memory_size_mb>\n", "3",
         "WARNING: --memory_size_mb 3 is not a size VirtualBox accepts (4 to 2097152 MB); the VM "
         "gets vbox_job.xml's 64 MB.",
         "--memory 64 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        E2E_SLOT slot;
        slot.write_job(std::string("<os_name>Linux26</os_name>\n") + c.memory_element);
        slot.write_guest("sleep 600");
        RUN_RESULT r =
            slot.run_vmpilot({"--register_only", "--memory_size_mb", c.option}, kTimeout);
        std::string log = slot.log();
        ASSERT_TRUE(r.exited) << log;
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(slot.replay_count(c.command), 1) << log;
    }
}

}  // namespace
