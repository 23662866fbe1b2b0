/*
 * Surrounds the VM layer with a real VirtualBox for the length of one test and reads back what
 * VirtualBox reports. Set-up starts the service first, then points PATH and the IPC socket id at
 * it, and only then makes the disk, since make_disk runs its commands through the service.
 * Tear-down clears and stops the service before the base fixture takes its turn.
 */
#include "tests/realvbox/realvbox_vm_fixture.h"

#include <sstream>

namespace realvbox {

std::map<std::string, std::string> parse_machinereadable(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    auto unquote = [](std::string text) {
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            text = text.substr(1, text.size() - 2);
        }
        return text;
    };
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // For a quoted key the search is for the closing quote together with the equals sign, so
        // an equals sign inside the key does not split it. If that pair is absent, npos + 1 wraps
        // to 0, which the next check skips.
        size_t equals = line.front() == '"' ? line.find("\"=") + 1 : line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        values[unquote(line.substr(0, equals))] = unquote(line.substr(equals + 1));
    }
    return values;
}

void RealVboxVmTest::SetUp() {
    REALVBOX_REQUIRE();
    vbox_test::VboxTest::SetUp();
    // A fatal failure or skip in the base set-up returns from that function alone, so it is tested
    // here; service then stays null, which TearDown checks for.
    if (HasFatalFailure() || IsSkipped()) return;
    service = std::make_unique<SERVICE>(entry(), home_dir);
    setenv("PATH", (service->bin_dir() + ":" + saved_path).c_str(), 1);
    setenv("VBOX_IPC_SOCKETID", service->socket_id().c_str(), 1);
    service->hold();
    make_disk("vm_image.vdi");
    // What the driver's initialize reads; through Debian's script this is
    // where its warning first meets the VM layer.
    vm.get_version_information();
    clear_trace();
}

void RealVboxVmTest::TearDown() {
    if (service) {
        service->clear_registry();
        service->stop();
        service.reset();
        // The VM layer's own tear-down talks to the stand-in again.
        setenv("PATH", (vbox_test::standin_dir() + ":" + saved_path).c_str(), 1);
        unsetenv("VBOX_IPC_SOCKETID");
    }
    vbox_test::VboxTest::TearDown();
}

void RealVboxVmTest::make_disk(const std::string& name, int megabytes) const {
    std::string path = slot_dir + "/" + name;
    unlink(path.c_str());
    int status = -1;
    std::string out = service->run("createmedium disk --filename '" + path + "' --size " +
                                       std::to_string(megabytes) + " --format VDI",
                                   &status);
    ASSERT_EQ(status, 0) << out;
    out = service->run("closemedium disk '" + path + "'", &status);
    ASSERT_EQ(status, 0) << out;
}

std::map<std::string, std::string> RealVboxVmTest::vm_settings() const {
    return parse_machinereadable(
        service->run("showvminfo '" + vm.vm_name() + "' --machinereadable"));
}

}  // namespace realvbox
