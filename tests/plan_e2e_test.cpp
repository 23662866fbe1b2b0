// "--plan": what it prints against what a start-up on the VirtualBox
// stand-in really runs in the same slot, for several shapes of job; and that
// planning touches nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"
#include "tests/support/files.h"

namespace {

const int kTimeout = 150;
const char* const kNotTraced = "   (state query; not in vbox_replay.txt)";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The command lines of the plan that the runner traces, up to and with the
// start of the VM (the plan's loop section comes after a blank line).
std::vector<std::string> planned_commands(const std::string& plan, bool traced_only = true) {
    std::vector<std::string> commands;
    for (const std::string& line : lines_of(plan)) {
        if (line.empty() && !commands.empty()) break;
        if (line.compare(0, 5, "run  ") != 0) continue;
        if (traced_only && ends_with(line, kNotTraced)) continue;
        commands.push_back(line.substr(5));
    }
    return commands;
}

std::vector<std::string> planned_log(const std::string& plan) {
    std::vector<std::string> log;
    bool started = false;
    for (const std::string& line : lines_of(plan)) {
        if (line.compare(0, 5, "run  ") == 0) started = true;
        if (line.empty() && started) break;
        if (line.compare(0, 5, "log  ") == 0) log.push_back(line.substr(5));
    }
    return log;
}

struct PlanShape {
    const char* name;
    const char* elements;  // besides the runnable job's
    std::vector<std::string> options;
    const char* boot_file;  // the file that holds the guest program
    std::vector<std::pair<const char*, const char*>> files;  // more files of the job
    std::vector<const char*> planned;                        // texts the plan holds
};

void PrintTo(const PlanShape& s, std::ostream* os) {
    *os << s.name;
}

class Plan : public ::testing::TestWithParam<PlanShape> {};

// The plan's command lines are the start-up's own, in its order, up to the
// start of the VM, and its log lines come in the order the job logs them.
TEST_P(Plan, ShowsWhatTheStartUpRuns) {
    const PlanShape& shape = GetParam();
    E2E_SLOT slot;
    slot.write_job(runnable_job(shape.elements));
    slot.write_guest("sleep 1\ncomplete shared/finished 0 0 done", shape.boot_file);
    for (const auto& f : shape.files) slot.write(f.first, f.second);
    std::vector<std::string> before = test_support::dir_entries(slot.dir());

    std::vector<std::string> plan_args = {"--plan", slot.dir()};
    plan_args.insert(plan_args.end(), shape.options.begin(), shape.options.end());
    RUN_RESULT p = slot.run_vmpilot(plan_args, kTimeout);
    std::string plan = slot.run_output();
    ASSERT_TRUE(p.exited) << plan;
    EXPECT_EQ(p.status, 0) << plan;
    EXPECT_EQ(test_support::dir_entries(slot.dir()), before) << "the plan wrote in the slot";
    EXPECT_TRUE(test_support::dir_entries(slot.vbox_home()).empty())
        << "the plan reached VirtualBox";
    for (const char* text : shape.planned) {
        EXPECT_NE(plan.find(text), std::string::npos) << text << " in\n" << plan;
    }

    RUN_RESULT r = slot.run_vmpilot(shape.options, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;

    std::vector<std::string> planned = planned_commands(plan);
    ASSERT_FALSE(planned.empty()) << plan;
    EXPECT_EQ(planned.back().compare(0, 22, "VBoxManage -q startvm "), 0) << planned.back();
    std::vector<std::string> ran = lines_of(slot.read("vbox_replay.txt"));
    ASSERT_GE(ran.size(), planned.size()) << log;
    ran.resize(planned.size());
    EXPECT_EQ(planned, ran);

    // Each planned log line is in the job's log, in the same order; only the
    // random checkpoint offset differs from run to run.
    size_t at = 0;
    for (const std::string& line : planned_log(plan)) {
        if (line.compare(0, 35, "Feature: Checkpoint interval offset") == 0) continue;
        size_t found = log.find("): " + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "'" << line << "' after offset " << at << " of\n"
                                            << log;
        at = found + line.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Plan,
    ::testing::Values(
        PlanShape{"DiskImage",
                  "",
                  {"--nthreads", "2", "--memory_size_mb", "256"},
                  "vm_image.vdi",
                  {},
                  {"Feature: Memory size from the command line (--memory_size_mb 256 MB instead of "
                   "vbox_job.xml's 64 MB)",
                   "run  VBoxManage -q modifyvm \"kelpa_standalone\" --memory 256 \n",
                   "run  VBoxManage -q modifyvm \"kelpa_standalone\" --cpus 2 \n",
                   "files watched:\n  completion file (the job ends with its status): "
                   "shared/finished\n"}},
        PlanShape{"IsoContextualisationWithCacheDisk",
                  "<enable_isocontextualization/>\n<enable_cache_disk/>\n",
                  {},
                  "vm_isocontext.iso",
                  {{"vm_cache.vdi", "cache\n"}},
                  {"Updating drive controller type and model for desired configuration.",
                   "--type dvddrive --medium", "vm_cache.vdi"}},
        PlanShape{"NetworkWithPortForwards",
                  "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
                  "<pf_host_port>20080</pf_host_port>\n"
                  "<port_forward><host_port>20022</host_port><guest_port>22</guest_port>"
                  "<nports>2</nports></port_forward>\n",
                  {},
                  "vm_image.vdi",
                  {},
                  {"log  forwarding host port 20080 to guest port 80\n",
                   "--natpf1 \",tcp,127.0.0.1,20023,,23\"",
                   "network: disconnected while the client suspends network activity"}},
        PlanShape{
            "SharedFolderFloppyAndUploads",
            "<enable_floppyio/>\n<copy_to_shared>input.txt</copy_to_shared>\n"
            "<fraction_done_filename>progress</fraction_done_filename>\n"
            "<trickle_trigger_file>note</trickle_trigger_file>\n"
            "<intermediate_upload_file>part</intermediate_upload_file>\n"
            "<job_duration>3600</job_duration>\n",
            {},
            "vm_image.vdi",
            {{"input.txt", "data\n"}},
            {"log  Successfully copied 'input.txt' to the shared directory.\n",
             "--storagectl \"Floppy Controller\"", "writes the user data to the floppy image",
             "progress file (fraction done): shared/progress",
             "trickle file (sent to the project): shared/note", "intermediate upload: shared/part",
             "job duration: the job ends after 3600 s of elapsed time",
             "the VM process ends, at least every 300 s)\n"}}));

// Under a client: the init data names the VM, the floppy, the CPU count and
// the preferences; the job's options pick the image and the memory. The
// plan of the slot's files is what the task then runs under the client
// stand-in, which copies the same init data.
TEST(PlanAttached, ShowsWhatTheTaskRunsUnderTheClient) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_floppyio/>\n"));
    slot.write_guest("sleep 1\ncomplete shared/finished 0 0 done", "vm_image_2.vdi");
    const std::string init_data =
        "<app_init_data>\n<result_name>plan_result_1</result_name>\n<slot>3</slot>\n"
        "<ncpus>1</ncpus>\n<shm_key>-1</shm_key>\n<checkpoint_period>60</checkpoint_period>\n"
        "<major_version>7</major_version>\n<minor_version>22</minor_version>\n"
        "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
        "</global_preferences>\n</app_init_data>\n";
    std::string init_file = slot.write_outside("plan_init_data.xml", init_data);
    slot.write("init_data.xml", init_data);
    std::vector<std::string> before = test_support::dir_entries(slot.dir());
    const std::vector<std::string> options = {"--vmimage",        "2",  "--nthreads", "2",
                                              "--memory_size_mb", "128"};

    std::vector<std::string> plan_args = {"--plan", slot.dir()};
    plan_args.insert(plan_args.end(), options.begin(), options.end());
    RUN_RESULT p = slot.run_vmpilot(plan_args, kTimeout);
    std::string plan = slot.run_output();
    ASSERT_TRUE(p.exited) << plan;
    EXPECT_EQ(p.status, 0) << plan;
    EXPECT_EQ(test_support::dir_entries(slot.dir()), before) << "the plan wrote in the slot";
    // The first 16 hex digits of the MD5 digest of the result name.
    const std::string vm = "kelpa_191856f58158cb59";
    const std::vector<std::string> texts = {
        std::string("with its init_data.xml"),
        "Create VM. (" + vm + ", slot#3)",
        std::string("/vm_image_2.vdi\" \n"),
        std::string("/vm_floppy_3.img\" \n"),
        std::string("--memory 128 \n"),
        std::string("--cpus 2 \n"),
        "startvm \"" + vm + "\" --type headless\n",
        std::string("cpuexecutioncap 50 \n"),
        std::string("checkpoints: a snapshot every 600 s"),
        std::string("writes the user data to the floppy image")};
    for (const std::string& text : texts) {
        EXPECT_NE(plan.find(text), std::string::npos) << text << " in\n" << plan;
    }

    RUN_RESULT r = slot.run_client(
        slot.client_args(client_options(kTimeout, {"--init-data", init_file}), options), kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    std::vector<std::string> planned = planned_commands(plan);
    std::vector<std::string> ran = lines_of(slot.read("vbox_replay.txt"));
    ASSERT_GE(ran.size(), planned.size()) << log;
    ran.resize(planned.size());
    EXPECT_EQ(planned, ran);
}

// What every file of a directory tree holds, for comparing before and after.
std::string tree_state(const std::string& dir) {
    std::string state;
    for (const std::string& name : test_support::dir_entries(dir)) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        state += name + "\n";
        if (S_ISDIR(st.st_mode)) {
            state += tree_state(path);
        } else {
            state += test_support::read_file(path) + "\n";
        }
    }
    return state;
}

// A slot that ran before (the VM's folder and its log, the slot's log
// copies, the checkpoint) is planned as a fresh one and left as it was: the
// stale log's process id does not carry the plan past the start.
TEST(PlanUsedSlot, WritesNothingAndStopsAtTheStart) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    const std::string stale_log =
        "00:00:00.000100 VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n"
        "00:00:00.000200 Process ID: 1\n";
    ASSERT_EQ(::mkdir(slot.path("kelpa_standalone").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(slot.path("kelpa_standalone/Logs").c_str(), 0755), 0);
    slot.write("kelpa_standalone/Logs/VBox.log", stale_log);
    slot.write("VBox.log", stale_log);
    slot.write("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n<elapsed_time>100</elapsed_time>\n<cpu_time>50</cpu_time>\n"
               "</vbox_checkpoint>\n");
    const std::string before = tree_state(slot.dir());

    RUN_RESULT r = slot.run_vmpilot({"--plan", slot.dir()}, kTimeout);
    std::string plan = slot.run_output();
    ASSERT_TRUE(r.exited) << plan;
    EXPECT_EQ(r.status, 0) << plan;
    EXPECT_EQ(tree_state(slot.dir()), before) << plan;
    EXPECT_TRUE(test_support::dir_entries(slot.vbox_home()).empty());
    EXPECT_EQ(planned_commands(plan).back().compare(0, 22, "VBoxManage -q startvm "), 0) << plan;
    EXPECT_EQ(plan.find("restorecurrent"), std::string::npos) << "nothing restored: " << plan;
    EXPECT_EQ(plan.find("Reporting VM Process ID"), std::string::npos) << plan;
}

// A job that can never run: the plan shows the findings and where the
// start-up ends, exits 1, and builds nothing.
TEST(PlanEnds, WhereTheStartUpWouldEnd) {
    E2E_SLOT slot;
    slot.write_job("<os_name>Linux26</os_name>\n<enable_shared_directory/>\n");
    RUN_RESULT r = slot.run_vmpilot({"--plan", slot.dir()}, kTimeout);
    std::string plan = slot.run_output();
    ASSERT_TRUE(r.exited) << plan;
    EXPECT_EQ(r.status, 1) << plan;
    EXPECT_NE(plan.find("The start-up ends here: the job finishes with status -126, with the "
                        "message:\n  vbox_job.xml:"),
              std::string::npos)
        << plan;
    // Both things it cannot get past, not only the first.
    EXPECT_NE(plan.find("no `<memory_size_mb>`"), std::string::npos) << plan;
    EXPECT_NE(plan.find("vm_image.vdi"), std::string::npos) << plan;
    EXPECT_TRUE(planned_commands(plan, false).size() > 0) << plan;
    EXPECT_EQ(plan.find("createvm"), std::string::npos) << plan;
    EXPECT_EQ(test_support::dir_entries(slot.dir()), (std::vector<std::string>{"vbox_job.xml"}));
}

// The plan of a --register_only run: built, removed again, status 0.
TEST(PlanEnds, RegisterOnly) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run_vmpilot({"--plan", slot.dir(), "--register_only"}, kTimeout);
    std::string plan = slot.run_output();
    ASSERT_TRUE(r.exited) << plan;
    EXPECT_EQ(r.status, 0) << plan;
    EXPECT_NE(plan.find("createvm"), std::string::npos) << plan;
    EXPECT_NE(plan.find("unregistervm \"kelpa_standalone\""), std::string::npos) << plan;
    EXPECT_EQ(plan.find("startvm"), std::string::npos) << plan;
    EXPECT_NE(plan.find("The start-up ends here: the job finishes with status 0."),
              std::string::npos)
        << plan;
}

// A directory that is no job's: one line on standard error, status 2.
TEST(PlanEnds, NoJobFileIsRefused) {
    E2E_SLOT slot;
    RUN_RESULT r = slot.run_vmpilot({"--plan"}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    std::string out = slot.run_output();
    EXPECT_EQ(out.find("vmpilot: --plan: . has no vbox_job.xml; nothing was done. See 'vmpilot "
                       "--help'.\n"),
              0u)
        << out;
    EXPECT_TRUE(test_support::dir_entries(slot.dir()).empty());
}

}  // namespace
