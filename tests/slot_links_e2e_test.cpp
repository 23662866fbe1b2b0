// vmpilot's own files in the slot and the slot files it reads, seen from
// outside: a link already at the name of a file vmpilot writes is replaced,
// never written through, and its target outside the slot keeps its
// contents; a FIFO among the files it reads is skipped with a warning
// instead of blocking the start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 120;

bool is_regular(const std::string& path) {
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// Every file vmpilot writes in the slot during a run that reaches the job's
// end by its duration, each a link to its own file outside the slot before
// the run. The files it writes through the run (log, traces, log copy,
// graphics status, trickle, output) are its own files afterwards, each
// replacement logged once; the checkpoint file is replaced by its rename;
// the floppy image, replaced too, is deleted with the VM's media at the
// end; the descriptor files, written only when missing, stay links to files
// that exist. Not one target changes.
TEST(SlotLinks, OwnFilesAreNeverWrittenThroughALink) {
    E2E_SLOT slot;
    slot.write_job(runnable_job(
        "<job_duration>3</job_duration>\n<enable_alto_dataformat/>\n<enable_floppyio/>\n"
        "<enable_graphics_support/>\n<trickle_trigger_file>t</trickle_trigger_file>"));
    slot.write_guest("log hello\ntrickle shared/t <x>1</x>\nsleep 600");
    const std::vector<std::string> written = {
        "stderr.txt",          "vbox_trace.txt", "vbox_replay.txt", "VBox.log",
        "graphics_status.xml", "trickle_up.xml", "output"};
    const std::vector<std::string> others = {"vbox_checkpoint.xml", "vm_floppy.img",
                                             "vbox_webapi.xml", "vbox_remote_desktop.xml"};
    std::vector<std::string> all = written;
    all.insert(all.end(), others.begin(), others.end());
    for (const std::string& name : all) {
        std::string target = slot.write_outside("target_" + name, "precious " + name + "\n");
        ASSERT_EQ(symlink(target.c_str(), slot.path(name).c_str()), 0) << name;
    }
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    std::string log = slot.log();
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(slot.read("output"), "Work Unit completed!\n");
    EXPECT_NE(log.find("vmpilot (7.7.26171): starting"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: 'stderr.txt' in the slot was a symbolic link; vmpilot replaced "
                       "it with a file of its own and left what it led to untouched."),
              std::string::npos)
        << log;
    // The log copy is named by its full path.
    for (const std::string& name : {written[0], written[1], written[2], written[3], written[4],
                                    written[5], written[6], std::string("vm_floppy.img")}) {
        EXPECT_EQ(count_of(log, name + "' in the slot was a symbolic link; vmpilot replaced it "
                                       "with a file of its own"),
                  1)
            << name << "\n"
            << log;
    }
    for (const std::string& name : written) EXPECT_TRUE(is_regular(slot.path(name))) << name;
    EXPECT_TRUE(is_regular(slot.path("vbox_checkpoint.xml")));
    EXPECT_NE(slot.read("VBox.log").find("Guest Log: hello"), std::string::npos);
    EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>t</variety>\n<x>1</x>\n");
    for (const std::string& name : all) {
        EXPECT_EQ(test_support::read_file(slot.root() + "/target_" + name),
                  "precious " + name + "\n")
            << name;
    }
}

// A copy_to_shared source that is a FIFO is skipped with a warning naming it;
// the start-up goes on and copies the others.
TEST(SlotLinks, FifoToCopyIntoTheSharedFolderIsSkipped) {
    E2E_SLOT slot;
    slot.write_job(
        runnable_job("<copy_to_shared>pipe</copy_to_shared>\n"
                     "<copy_to_shared>data.txt</copy_to_shared>"));
    slot.write_guest("sleep 1\ncomplete shared/finished 0 0");
    ASSERT_EQ(mkfifo(slot.path("pipe").c_str(), 0600), 0);
    slot.write("data.txt", "data\n");
    RUN_RESULT r = slot.run_vmpilot({}, 60);
    ASSERT_TRUE(r.exited) << "blocked on the FIFO\n" << slot.log();
    std::string log = slot.log();
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("WARNING: Not copying 'pipe' to the shared directory: it is not a regular "
                       "file."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Successfully copied 'data.txt' to the shared directory."),
              std::string::npos)
        << log;
    EXPECT_FALSE(slot.exists("shared/pipe"));
    EXPECT_EQ(slot.read("shared/data.txt"), "data\n");
}

}  // namespace
