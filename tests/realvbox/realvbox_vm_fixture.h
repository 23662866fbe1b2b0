// Fixture of the tier's VM-layer tests: the VM layer's own fixture (a slot as
// working directory, init data, simulated sleeps) with the real VirtualBox
// first on PATH, a VirtualBox service of the test's own and a real disk
// image as vm_image.vdi.
#ifndef VMPILOT_TESTS_REALVBOX_REALVBOX_VM_FIXTURE_H
#define VMPILOT_TESTS_REALVBOX_REALVBOX_VM_FIXTURE_H

#include <map>
#include <memory>
#include <string>

#include "tests/realvbox/realvbox_support.h"
#include "tests/support/vbox_test_support.h"

namespace realvbox {

// `showvminfo --machinereadable` as key to value (quotes removed).
std::map<std::string, std::string> parse_machinereadable(const std::string& output);

class RealVboxVmTest : public vbox_test::VboxTest {
  protected:
    // The entry point the test runs VirtualBox through.
    virtual ENTRY entry() const { return ENTRY::BINARY; }

    void SetUp() override;
    void TearDown() override;

    // A VDI of `megabytes` at the slot path, made by VirtualBox and then
    // closed again, so that VirtualBox's registry does not hold it.
    void make_disk(const std::string& name, int megabytes = 4) const;
    // showvminfo of the test's VM, read by VirtualBox.
    std::map<std::string, std::string> vm_settings() const;
    std::vector<TRACE_RECORD> trace() const { return read_trace(slot_dir + "/vbox_trace.txt"); }

    std::unique_ptr<SERVICE> service;
};

}  // namespace realvbox

#endif
