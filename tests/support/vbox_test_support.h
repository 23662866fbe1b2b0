// Test fixture of the VM layer: a temporary slot directory as the working
// directory, a private VirtualBox home, the VBoxManage stand-in first on
// PATH, init data of the test's choosing and an environment with a virtual
// clock that runs the commands for real (TEST_ENV passing them through).
// Header-only: included by the tests of the VM layer and the real tiers.
#ifndef VMPILOT_TESTS_SUPPORT_VBOX_TEST_SUPPORT_H
#define VMPILOT_TESTS_SUPPORT_VBOX_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/kelpa_api.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/job_edit.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"
#include "vm/vbox_base.h"
#include "vm/vboxmanage.h"

namespace vbox_test {

using test_support::capture_stderr;
using test_support::count_of;
using test_support::edit_job;
using test_support::read_file;
using test_support::split_lines;
using test_support::write_file;

inline std::string standin_dir() {
    return std::string(VMPILOT_BINARY_DIR) + "/testbed/vbox/bin";
}

inline bool standin_built() {
    return access((standin_dir() + "/VBoxManage").c_str(), X_OK) == 0;
}

// Runs a shell command line directly (not through the runner, so that it
// leaves no trace) and returns its standard output and error.
inline std::string shell(const std::string& command) {
    return test_support::shell_output(command);
}

// The model finds process pid as its VM process through its own lookup:
// VirtualBox's log in the VM folder (in the working directory, the slot)
// names it among its first lines, as a start of the VM writes it.
inline void let_model_find_vm_process(vboxmanage::VBOX_VM& vm, int pid) {
    const std::string logs = vm.vm_name() + "/Logs";
    std::filesystem::create_directories(logs);
    write_file(logs + "/VBox.log", "00:00:00.000100 Process ID: " + std::to_string(pid) + "\n");
    ASSERT_EQ(vm.get_vm_process_id(), 0);
    ASSERT_EQ(vm.vm_pid(), pid);
}

struct InitData {
    int major_version = 7;
    int minor_version = 24;
    int release = 0;
    int slot = 3;
    bool vm_extensions_disabled = false;
    std::string p_features = "fpu vme de pse tsc msr pae vmx sse sse2";
};

// A slot directory as the working directory, holding the VM folder's Logs;
// no VBoxManage is needed.
class VmSlotTest : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        slot = dir_;
        vm.set_name_for_test(&VM_NAMES::vm_name, "kelpa_test");
        std::filesystem::create_directories(slot + "/kelpa_test/Logs");
    }

    test_support::TEST_ENV env{default_env()};
    APP_INIT_DATA aid{};
    vboxmanage::VBOX_VM vm{env, aid};
    std::string slot;
};

class VboxTest : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        if (!standin_built()) {
            GTEST_SKIP() << "VBoxManage stand-in not built at " << standin_dir()
                         << " (build target vbox_standin)";
        }
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        home_temp = std::make_unique<test_support::TEMP_DIR>("vmpilot-vm-home-");
        ASSERT_TRUE(home_temp->ok()) << "no temporary directory";
        slot_dir = dir_;
        home_dir = home_temp->dir();

        const char* path = getenv("PATH");
        saved_path = path ? path : "";
        saved_home = getenv("VBOX_USER_HOME") ? getenv("VBOX_USER_HOME") : "";
        had_home = getenv("VBOX_USER_HOME") != nullptr;
        setenv("PATH", (standin_dir() + ":" + saved_path).c_str(), 1);
        setenv("VBOX_USER_HOME", home_dir.c_str(), 1);

        set_init_data(InitData());
        configure_vm(vm);
    }

    void TearDown() override {
        if (!slot_dir.empty() && home_temp) {
            // VM processes of the stand-in are detached; end every one this
            // test started before its home disappears.
            write_file(home_dir + "/standin.conf", "");
            for (const std::string& line : split_lines(shell("VBoxManage -q list runningvms"))) {
                size_t open = line.rfind('{');
                size_t close = line.rfind('}');
                if (open == std::string::npos || close == std::string::npos) continue;
                shell("VBoxManage -q controlvm " + line.substr(open + 1, close - open - 1) +
                      " poweroff");
            }
            setenv("PATH", saved_path.c_str(), 1);
            if (had_home) {
                setenv("VBOX_USER_HOME", saved_home.c_str(), 1);
            } else {
                unsetenv("VBOX_USER_HOME");
            }
        }
        home_temp.reset();
        slot_dir.clear();
        SlotDirTest::TearDown();
    }

    // A fresh slot, home and VM object within one test (for tables of cases).
    void restart() {
        TearDown();
        vm.~VBOX_VM();
        env.~TEST_ENV();
        new (&env) test_support::TEST_ENV(default_env());
        new (&vm) vboxmanage::VBOX_VM(env, aid);
        SetUp();
    }

    // A small job: a disk image whose guest program idles.
    virtual void configure_vm(vboxmanage::VBOX_VM& machine) {
        VM_NAMES names;
        names.vm_name = "kelpa_test";
        names.vm_description = "result_1";
        names.vm_cpu_count = "2";
        names.image_filename = "vm_image.vdi";
        names.iso_image_filename = "vm_isocontext.iso";
        names.cache_disk_filename = "vm_cache.vdi";
        names.floppy_image_filename = "floppy.img";
        machine.set_names(names);
        VBOX_JOB job = machine.job();
        job.os_name = "Linux26";
        job.memory_size_mb = 256;
        machine.set_job(job);
        machine.install_for_test().version = "7.0.14";
        write_file(slot_dir + "/vm_image.vdi", "#!vmguest\nhalt\n");
    }

    void set_init_data(const InitData& data) {
        std::ostringstream xml;
        xml << "<app_init_data>\n"
            << "<major_version>" << data.major_version << "</major_version>\n"
            << "<minor_version>" << data.minor_version << "</minor_version>\n"
            << "<release>" << data.release << "</release>\n"
            << "<slot>" << data.slot << "</slot>\n"
            << "<vm_extensions_disabled>" << (data.vm_extensions_disabled ? 1 : 0)
            << "</vm_extensions_disabled>\n"
            << "<host_info>\n"
            << "<p_features>" << data.p_features << "</p_features>\n"
            << "</host_info>\n"
            << "</app_init_data>\n";
        write_file(slot_dir + "/init_data.xml", xml.str());
        ASSERT_EQ(kelpa_parse_init_data_file(), 0);
        kelpa_get_init_data(aid);
    }

    // Builds the job's VM and starts it with the model's own operations, as
    // the start-up does for a new job: create_vm's code, else start's.
    int create_and_start_vm() {
        int rc = vm.create_vm();
        return rc ? rc : vm.start();
    }

    void set_standin_conf(const std::string& text) {
        write_file(home_dir + "/standin.conf", text);
        unlink((home_dir + "/standin.used").c_str());
    }

    // Command lines run through the runner so far (vbox_replay.txt).
    std::vector<std::string> replay() const {
        return split_lines(read_file(slot_dir + "/vbox_replay.txt"));
    }

    void clear_trace() const {
        unlink((slot_dir + "/vbox_replay.txt").c_str());
        unlink((slot_dir + "/vbox_trace.txt").c_str());
    }

    // Index of the first replay line containing piece, or -1.
    int replay_index(const std::string& piece) const {
        std::vector<std::string> lines = replay();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(piece) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }

    size_t replay_count(const std::string& piece) const {
        size_t count = 0;
        for (const std::string& line : replay()) {
            if (line.find(piece) != std::string::npos) ++count;
        }
        return count;
    }

    std::string vminfo(const std::string& name) {
        return shell("VBoxManage -q showvminfo \"" + vboxmanage::shell_escape(name) +
                     "\" --machinereadable");
    }

    std::string vm_state(const std::string& name) {
        std::string info = vminfo(name);
        size_t at = info.find("VMState=\"");
        if (at == std::string::npos) return "";
        at += 9;
        return info.substr(at, info.find('"', at) - at);
    }

    // The machine's state once it equals `state`, or the last one seen
    // after about five seconds (a killed VM process must first be reaped).
    std::string wait_for_state(const std::string& name, const std::string& state) {
        std::string seen;
        for (int i = 0; i < 100; ++i) {
            seen = vm_state(name);
            if (seen == state) break;
            usleep(50000);
        }
        return seen;
    }

    // The VM's environment: a virtual clock, commands run for real.
    test_support::TEST_ENV env{default_env()};
    APP_INIT_DATA aid{};  // the driver's copy of the init data, as the VM sees it
    vboxmanage::VBOX_VM vm{env, aid};
    std::unique_ptr<test_support::TEMP_DIR> home_temp;
    std::string slot_dir;  // the slot directory, the working directory
    std::string home_dir;
    std::string saved_path;
    std::string saved_home;
    bool had_home = false;
};

}  // namespace vbox_test

#endif
