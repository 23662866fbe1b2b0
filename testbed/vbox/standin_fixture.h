// Test fixture for the stand-in's own tests: a temporary VirtualBox home and
// slot directory, and a runner for the real binary with that environment.
#ifndef TESTBED_VBOX_STANDIN_FIXTURE_H_
#define TESTBED_VBOX_STANDIN_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testbed/vbox/util.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace standin {

struct CmdResult {
    std::string output;  // stdout and stderr merged, as the system reads them (see run_split)
    int status = -1;     // exit status
};

class StandinTest : public ::testing::Test {
  protected:
    std::unique_ptr<test_support::TEMP_DIR> temp_;
    std::string root_, home_, slot_;

    void SetUp() override {
        temp_ = std::make_unique<test_support::TEMP_DIR>("vbox_standin_test.");
        ASSERT_TRUE(temp_->ok()) << "no temporary directory";
        root_ = temp_->dir();
        home_ = root_ + "/home";
        slot_ = root_ + "/slot";
        ASSERT_TRUE(make_dirs(home_));
        ASSERT_TRUE(make_dirs(slot_ + "/shared"));
    }

    void TearDown() override {
        // End every VM process that a test left running.
        CmdResult r = run("list runningvms");
        size_t pos = 0;
        while ((pos = r.output.find('{', pos)) != std::string::npos) {
            std::string uuid = r.output.substr(pos + 1, 36);
            run("controlvm " + uuid + " poweroff");
            pos++;
        }
        temp_.reset();
    }

    static std::string binary_dir() {
        return std::string(VMPILOT_BINARY_DIR) + "/testbed/vbox/bin";
    }

    // Runs "VBoxManage -q <args>" through the shell in the slot directory.
    CmdResult run(const std::string& args) const {
        CmdResult r;
        r.output = test_support::shell_output(command(args), &r.status);
        return r;
    }

    // Like run, with only standard output in `output` and standard error in
    // `*errors`, to check which stream a text goes to.
    CmdResult run_split(const std::string& args, std::string* errors) const {
        std::string path = root_ + "/stderr.out";
        CmdResult r;
        r.output =
            test_support::shell_output("{ " + command(args) + " 2>'" + path + "'; }", &r.status);
        errors->clear();
        read_file(path, errors);
        return r;
    }

    std::string command(const std::string& args) const {
        return "cd '" + slot_ + "' && VBOX_USER_HOME='" + home_ + "' PATH='" + binary_dir() +
               ":/usr/bin:/bin' VBoxManage -q " + args;
    }

    void write(const std::string& rel, const std::string& text) const {
        ASSERT_TRUE(make_dirs(dirname_of(slot_ + "/" + rel)));
        ASSERT_TRUE(write_file_atomic(slot_ + "/" + rel, text));
    }

    std::string read(const std::string& rel) const {
        std::string t;
        read_file(slot_ + "/" + rel, &t);
        return t;
    }

    void config(const std::string& text) const {
        ASSERT_TRUE(write_file_atomic(home_ + "/standin.conf", text));
    }

    // A registered VM "vm1" in the slot, booting `program` from a disk on a
    // SATA controller, with the "shared" folder and a floppy.
    void make_vm(const std::string& program, const std::string& name = "vm1") {
        write(name + "_disk.vdi", "#!vmguest\n" + program);
        write(name + "_floppy.img", std::string(28672, '\0'));
        ASSERT_EQ(run("createvm --name " + name + " --basefolder \"" + slot_ +
                      "\" --ostype Linux26_64 --register")
                      .status,
                  0);
        ASSERT_EQ(
            run("modifyvm " + name + " --boot1 disk --boot2 dvd --nic1 nat --cableconnected1 on")
                .status,
            0);
        ASSERT_EQ(run("storagectl " + name +
                      " --name \"Hard Disk Controller\" --add sata --controller IntelAHCI")
                      .status,
                  0);
        ASSERT_EQ(run("storagectl " + name + " --name \"Floppy Controller\" --add floppy").status,
                  0);
        CmdResult r = run("storageattach " + name +
                          " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                          "--setuuid \"\" --medium \"" +
                          slot_ + "/" + name + "_disk.vdi\"");
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_EQ(run("storageattach " + name +
                      " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"" +
                      slot_ + "/" + name + "_floppy.img\"")
                      .status,
                  0);
        ASSERT_EQ(
            run("sharedfolder add " + name + " --name shared --hostpath \"" + slot_ + "/shared\"")
                .status,
            0);
    }

    std::string state(const std::string& vm = "vm1") const {
        CmdResult r = run("showvminfo " + vm + " --machinereadable");
        size_t p = r.output.find("VMState=\"");
        if (p == std::string::npos) return "";
        p += 9;
        return r.output.substr(p, r.output.find('"', p) - p);
    }

    // Polls (up to `seconds`) until `cond` holds.
    template <typename F>
    bool eventually(F cond, double seconds = 10.0) const {
        return test_support::wait_until(seconds, cond, 0.02);
    }

    pid_t vm_pid(const std::string& vm = "vm1") const {
        std::string log = read(vm + "/Logs/VBox.log");
        size_t p = log.find("Process ID: ");
        return p == std::string::npos ? 0 : static_cast<pid_t>(atoi(log.c_str() + p + 12));
    }
};

}  // namespace standin

#endif  // TESTBED_VBOX_STANDIN_FIXTURE_H_
