// Guest files are untrusted and credentials stay out of every log and trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 150;

TEST(Safety, PlantedSymbolicLinksAreNotFollowed) {
    E2E_SLOT slot;
    slot.write_job(
        runnable_job("<trickle_trigger_file>trickle</trickle_trigger_file>\n"
                     "<intermediate_upload_file>upload.dat</intermediate_upload_file>\n"
                     "<fraction_done_filename>progress</fraction_done_filename>\n"
                     "<enable_graphics_support/>\n"));
    slot.write_guest("sleep 14\npoweroff");
    // A file outside the shared folder that a link would lead to.
    slot.write("secret.txt", "1\n1\nsecret contents\n");
    ASSERT_EQ(mkdir(slot.path("shared").c_str(), 0755), 0);
    for (const char* name : {"finished", "trickle", "upload.dat", "progress"}) {
        ASSERT_EQ(symlink("../secret.txt", slot.path(std::string("shared/") + name).c_str()), 0);
    }
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    // The link is not a completion file: the job runs until the VM stops.
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("Virtual machine exited."), std::string::npos) << log;
    EXPECT_EQ(log.find("VM Completion File Detected."), std::string::npos);
    EXPECT_EQ(log.find("secret contents"), std::string::npos);
    EXPECT_EQ(log.find("Reporting a trickle."), std::string::npos);
    EXPECT_EQ(log.find("Reporting an intermediate file."), std::string::npos);
    for (const char* name : {"finished", "trickle", "upload.dat", "progress"}) {
        EXPECT_EQ(count_of(log, std::string("WARNING: Ignoring 'shared/") + name +
                                    "' written by the guest: it is a symbolic link."),
                  1)
            << name << "\n"
            << log;
    }
    // The unreadable progress file counts as no progress file.
    EXPECT_NE(slot.read("graphics_status.xml").find("<fraction_done>0.001000</fraction_done>"),
              std::string::npos)
        << slot.read("graphics_status.xml");
    EXPECT_EQ(slot.read("secret.txt"), "1\n1\nsecret contents\n");
}

// The guest flips its upload file between the file and a link to a host file
// outside the slot that only its owner may read. Whatever moment vmpilot
// checks it and the client uploads it, the client sends the guest's bytes.
TEST(Safety, AnUploadFlippedToALinkNeverHandsOverTheLinkedFile) {
    E2E_SLOT slot;
    slot.write_job(
        runnable_job("<intermediate_upload_file>upload.dat</intermediate_upload_file>\n"));
    std::string secret = slot.root() + "/secret.txt";
    slot.write("../secret.txt", "HOST-SECRET\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // The project's logical name in the slot leads to the guest's file.
    ASSERT_EQ(symlink("shared/upload.dat", slot.path("upload.dat").c_str()), 0);
    slot.write_guest("upload shared/upload.dat 100\nrepeat 160\nlink shared/upload.dat " + secret +
                     "\nsleep 0.1\nupload shared/upload.dat 100\nsleep 0.1\nend\n"
                     // Time for the loop's next look at the upload's outcome,
                     // which a loaded host may put off by several passes.
                     "sleep 30\ncomplete shared/finished 0 0");
    RUN_RESULT r = slot.run_client(slot.client_args(client_options(150)), kTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(count_of(log, "Reporting an intermediate file. (upload.dat)"), 1) << log;
    EXPECT_NE(log.find("Intermediate file uploaded. (upload.dat)"), std::string::npos) << log;
    EXPECT_EQ(slot.read("../slot_outbox/upload.dat"), std::string(100, 'u')) << slot.run_output();
    // What the client took from the slot is the guest's file, not a link.
    struct stat info {};
    ASSERT_EQ(lstat(slot.path("upload.dat").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(slot.read("upload.dat"), std::string(100, 'u'));
    EXPECT_EQ(slot.read("../secret.txt"), "HOST-SECRET\n");
}

// The slot's disk fills after the guest wrote a trickle and frees again: the
// trickle that could not be written stays in the shared folder, no half
// message reaches the client, and the next exchange sends it whole.
TEST(Safety, ATrickleNotWrittenOnAFullDiskIsSentWhenThereIsRoomAgain) {
    E2E_SLOT slot;
    // A small file system of its own for the slot; mounting one needs root.
    if (mount("tmpfs", slot.dir().c_str(), "tmpfs", 0, "size=16m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs on the slot: " << strerror(errno);
    }
    slot.at_teardown([&slot]() {
        if (umount(slot.dir().c_str()) != 0) umount2(slot.dir().c_str(), MNT_DETACH);
    });
    // The log stays outside, so that its lines are kept while the disk is full.
    slot.write("../stderr.txt", "");
    ASSERT_EQ(symlink((slot.root() + "/stderr.txt").c_str(), slot.path("stderr.txt").c_str()), 0);
    slot.write_job(runnable_job("<trickle_trigger_file>trickle_a</trickle_trigger_file>\n"));
    slot.write_guest("sleep 2\ntrickle shared/trickle_a <result>42</result>\nsleep 600");
    slot.start(client_binary(), slot.client_args(client_options(150)));
    // The disk fills once the loop runs (its first pass applies the
    // preferences) and before its first exchange, ten passes in.
    ASSERT_TRUE(slot.wait_for_log("Preference change detected", 60)) << slot.log();
    ASSERT_TRUE(slot.wait_for_file("shared/trickle_a", 60)) << slot.log();
    std::string filler = slot.path("filler");
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        static char block[65536];
        for (size_t size = sizeof block; size > 0;) {
            if (write(fd, block, size) <= 0) size /= 2;  // fill the last pages too
        }
        close(fd);
    }
    bool failed = slot.wait_for_log("kelpa_send_trickle_up() failed: ", 40);
    unlink(filler.c_str());
    ASSERT_TRUE(failed) << slot.log();
    EXPECT_TRUE(slot.exists("shared/trickle_a"));
    EXPECT_TRUE(slot.wait_for_log("Trickle trickle_a sent.", 40)) << slot.log();
    slot.write("shared/finished", "0\n");
    RUN_RESULT r = slot.finish(kTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("Trickle trickle_a stays in the shared folder; sending it is tried again at "
                       "the next exchange."),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "kelpa_send_trickle_up() failed: "), 1) << log;
    EXPECT_FALSE(slot.exists("shared/trickle_a"));
    std::vector<std::string> sent = slot.client_lines("TRICKLE_UP");
    ASSERT_EQ(sent.size(), 1u) << slot.run_output();
    EXPECT_EQ(slot.read("../" + sent[0].substr(sent[0].find("slot_outbox"))),
              "<variety>trickle_a</variety>\n<result>42</result>\n");
}

// Five recognisable credentials go in through the init data and are allowed to reach the guest,
// but not the log or the two VirtualBox traces. Finding one in the guest's copy first shows that
// the run really handled them; without that, their absence elsewhere would prove nothing.
TEST(Safety, CredentialsNeverReachLogsOrTraces) {
    E2E_SLOT slot;
    slot.write_job(
        "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
        "<enable_shared_directory/>\n<enable_floppyio/>\n<enable_network/>\n"
        "<completion_trigger_file>finished</completion_trigger_file>\n");
    // The floppy is read before the completion file is written, because completion ends the job
    // and the copy in shared/userdata.txt is needed for the check.
    slot.write_guest("floppy-read shared/userdata.txt 20\nsleep 2\ncomplete shared/finished 0 0");
    slot.write("init_in.xml",
               "<app_init_data>\n<result_name>secret_test_result</result_name>\n"
               "<authenticator>AUTHSECRET0123456789</authenticator>\n<shm_key>-1</shm_key>\n"
               "<checkpoint_period>3600</checkpoint_period>\n<ncpus>1</ncpus>\n"
               "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.invalid"
               "</http_server_name>\n<http_server_port>3128</http_server_port>\n"
               "<http_user_name>PROXYUSER77</http_user_name>\n<http_user_passwd>PROXYPASS88"
               "</http_user_passwd>\n<socks5_user_name>SOCKSUSER55</socks5_user_name>\n"
               "<socks5_user_passwd>SOCKSPASS66</socks5_user_passwd>\n</proxy_info>\n"
               "</app_init_data>\n");
    // The client's own limit of 120 lies below kTimeout, so a hanging job is ended by the client
    // before the test gives up on it.
    RUN_RESULT r = slot.run_client(slot.client_args({"--shm", "mmap", "--init-data",
                                                     slot.path("init_in.xml"), "--timeout", "120"}),
                                   kTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    // The guest did get the init data, credentials included.
    EXPECT_NE(slot.read("shared/userdata.txt").find("AUTHSECRET0123456789"), std::string::npos)
        << slot.log();
    for (const char* file : {"stderr.txt", "vbox_trace.txt", "vbox_replay.txt"}) {
        std::string text = slot.read(file);
        // An empty text would pass every search below, so each file must have content for the
        // result to mean anything.
        EXPECT_FALSE(text.empty()) << file;
        // Each credential has its own text, so a failure tells which one leaked. The result name
        // is no credential and is not searched for, although it contains the word secret.
        for (const char* secret :
             {"AUTHSECRET0123456789", "PROXYUSER77", "PROXYPASS88", "SOCKSUSER55", "SOCKSPASS66"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << file;
        }
    }
}

}  // namespace

namespace {

// The planted link points to a file that does not exist yet. A copy that followed it would create
// that file, so its absence after the run shows that nothing was written there.
TEST(Safety, CopyToSharedDoesNotWriteThroughAPlantedLink) {
    E2E_SLOT slot;
    slot.write_job(
        "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
        "<enable_shared_directory/>\n<copy_to_shared>input.dat</copy_to_shared>\n"
        "<job_duration>2</job_duration>\n");
    // The guest sleeps far longer than the job duration of 2, so the job's end does not depend on
    // the guest.
    slot.write_guest("sleep 600");
    slot.write("input.dat", "input");
    // Left by the guest of an earlier run: a link to a file outside the slot.
    ASSERT_EQ(mkdir(slot.path("shared").c_str(), 0755), 0);
    std::string outside = slot.root() + "/pwned";
    ASSERT_EQ(symlink(outside.c_str(), slot.path("shared/input.dat").c_str()), 0);
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited) << slot.log();
    std::string log = slot.log();
    // The refused copy must be reported in the log, yet the run has to come to an end; its exit
    // status is not checked here.
    EXPECT_NE(log.find("Failed to copy 'input.dat' to the shared directory."), std::string::npos)
        << log;
    struct stat info;
    // lstat does not follow links, so it fails only if nothing at all bears the name, not even a
    // dangling link.
    EXPECT_NE(lstat(outside.c_str(), &info), 0) << "written through the link";
    // Without a project directory no scratch folder is made at the root.
    EXPECT_NE(log.find("WARNING: No project directory is known; no scratch directory is "
                       "prepared."),
              std::string::npos);
}

}  // namespace

namespace {

// The guest writes a "Process ID:" line of its own into VBox.log while
// VirtualBox's header has none: the process it names (a harmless child of
// the test) is neither reported to the client, nor reniced, nor killed when
// the VM refuses to power off.
TEST(Safety, GuestCannotNameTheVmProcess) {
    pid_t target = fork();
    ASSERT_GE(target, 0);
    if (target == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    errno = 0;
    const int nice_before = getpriority(PRIO_PROCESS, static_cast<id_t>(target));
    const std::string pid = std::to_string(target);

    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("log Process ID: " + pid + "\nsleep 600");
    slot.write_standin_conf(
        "vm \"kelpa_*\" no-pid\nfault * \"controlvm * poweroff\" code 0x80bb0002\n");
    // The start gives up after 46 s without the header's line; the clean-up
    // that follows waits long on the VM that would not stop, so the client
    // ends the task once the refusal to kill has been logged.
    RUN_RESULT r =
        slot.run_client(slot.client_args({"--shm", "mmap", "--timeout", "90"}), kTimeout);
    slot.write_standin_conf("");
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_NE(log.find("Guest Log: Process ID: " + pid), std::string::npos) << log;
    EXPECT_EQ(log.find("PID = '" + pid + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("VM failed to start."), std::string::npos) << log;
    EXPECT_NE(log.find("VM did not power off when requested."), std::string::npos) << log;
    EXPECT_NE(log.find("VM was NOT successfully terminated."), std::string::npos) << log;
    for (const std::string& status : slot.client_lines("STATUS")) {
        EXPECT_EQ(status.find("<other_pid>" + pid + "</other_pid>"), std::string::npos) << status;
    }
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(target)), nice_before);
    EXPECT_EQ(waitpid(target, nullptr, WNOHANG), 0) << "the test's process was killed";
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
}

}  // namespace

namespace {

// Two tasks without a client share the VM name "kelpa_standalone". The second
// finds the first one's running VM, whose folder is in the first slot, and
// leaves it alone with a temporary exit, whether or not it has a checkpoint
// of its own; the first task then finishes normally.
TEST(Safety, SecondTaskLeavesTheRunningVmOfAnotherSlotAlone) {
    const std::string job = runnable_job();
    const std::string guest = "wait shared/go 120\ncomplete shared/finished 0 0 first done";
    E2E_SLOT first;
    first.write_job(job);
    first.write_guest(guest);
    first.start(vmpilot_binary(), {});
    ASSERT_TRUE(first.wait_for_file("vbox_checkpoint.xml", 60)) << first.log();

    E2E_SLOT second;
    second.share_vbox_home(first);
    second.write_job(job);
    second.write_guest(guest);
    for (bool checkpoint : {false, true}) {
        SCOPED_TRACE(checkpoint ? "with a checkpoint file" : "without a checkpoint file");
        if (checkpoint) second.write("vbox_checkpoint.xml", first.read("vbox_checkpoint.xml"));
        RUN_RESULT r = second.run_vmpilot({}, kTimeout);
        std::string log = second.log();
        ASSERT_TRUE(r.exited) << log;
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_NE(log.find("NOTE: VM kelpa_standalone is registered with VirtualBox with its "
                           "folder '" +
                           first.dir() + "/kelpa_standalone', not in this slot (" + second.dir() +
                           "): it belongs to another task and is left alone."),
                  std::string::npos)
            << log;
        EXPECT_EQ(second.read("kelpa_temporary_exit"),
                  "86400\nAnother task's VM of the same name is registered with VirtualBox.\n");
        for (const char* command : {"controlvm", "unregistervm", "createvm", "startvm", "snapshot",
                                    "storagectl", "closemedium"}) {
            EXPECT_EQ(second.replay_count(command), 0) << command;
        }
        EXPECT_NE(first.vboxmanage("showvminfo kelpa_standalone --machinereadable")
                      .find("VMState=\"running\""),
                  std::string::npos);
    }

    first.write("shared/go", "");
    RUN_RESULT r = first.finish(kTimeout);
    std::string log = first.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("VM Completion Message: first done"), std::string::npos) << log;
    EXPECT_EQ(log.find("is left alone"), std::string::npos) << log;
}

}  // namespace
