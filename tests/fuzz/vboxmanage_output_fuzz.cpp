// Everything read out of VBoxManage output: result codes, the machine state,
// the snapshot list, registration and medium queries, version, host info,
// extension packs, labelled values, network statistics and the VM process
// id. The same text goes to every reader, since any command's output may be
// anything at all.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "vm/vbox_output.h"

namespace {

// Both name lookups run whether or not a state was read. Their results go unchecked, because
// arbitrary text may or may not list the name.
void check_state_readers(const std::string& output) {
    std::string state;
    if (vboxmanage::parse_vm_state(output, state)) {
        FUZZ_CHECK(state.find('"') == std::string::npos);
        vboxmanage::VM_STATE_FLAGS flags;
        // A false return must leave all five flags false. The flags object is new here, so this
        // check covers its default values as well.
        if (!vboxmanage::vm_state_flags(state, flags)) {
            FUZZ_CHECK(!flags.online && !flags.suspended && !flags.saving && !flags.restoring &&
                       !flags.crashed);
        }
    }
    vboxmanage::showvminfo_lists_name(output, "kelpa_0123456789abcdef");
    vboxmanage::showvminfo_lists_name(output, "a \"quoted\" \\ name");
}

// Both modes have to take each UUID from within one line and stop before the closing parenthesis,
// even when the list is cut short or garbled.
void check_snapshot_list(const std::string& output) {
    for (bool delete_active : {false, true}) {
        for (const std::string& uuid :
             vboxmanage::snapshot_uuids_to_delete(output, delete_active)) {
            FUZZ_CHECK(uuid.find(')') == std::string::npos);
            FUZZ_CHECK(uuid.find('\n') == std::string::npos);
        }
    }
}

void check_medium_readers(const std::string& output) {
    vboxmanage::showhdinfo_shows_known_disk(output);
    std::string uuid;
    // The UUID is examined only after a true return; on false the reader promises nothing about it
    // here.
    if (vboxmanage::showhdinfo_holder_uuid(output, uuid)) {
        FUZZ_CHECK(uuid.find(')') == std::string::npos);
    }
    vboxmanage::showhdinfo_shows_stale_entry(output);
    for (const vboxmanage::MEDIUM_ATTACHMENT& at : vboxmanage::medium_attachments(output)) {
        // An attachment entry stands for a real medium, so an empty slot, written as "none", must
        // be left out of the result.
        FUZZ_CHECK(at.port >= 0 && at.device >= 0);
        FUZZ_CHECK(!at.medium.empty() && at.medium != "none");
    }
    for (const vboxmanage::REGISTERED_MEDIUM& md : vboxmanage::registered_media(output)) {
        // The UUID is required, while the location may be empty; neither may run on into the next
        // line.
        FUZZ_CHECK(!md.uuid.empty());
        FUZZ_CHECK(md.uuid.find('\n') == std::string::npos);
        FUZZ_CHECK(md.location.find('\n') == std::string::npos);
    }
}

void check_environment_readers(const std::string& output) {
    std::string version, display;
    vboxmanage::parse_version_output(output, version, display);
    // A version has to come back even for empty output. Checking this first matters, since
    // searching for an empty version in the next check would succeed in any text.
    FUZZ_CHECK(!version.empty() && version.size() < 40);
    FUZZ_CHECK(display.find(version) != std::string::npos);

    std::string message;
    std::vector<std::string> log;
    for (bool succeeded : {false, true}) {
        bool ready = vboxmanage::check_hostinfo(output, succeeded, message, log);
        // A failed command must not count as ready, whatever it printed. After a successful one
        // both answers are possible, so nothing is checked.
        if (!succeeded) FUZZ_CHECK(!ready);
    }
    vboxmanage::extpack_listed(output);
    std::string value;
    vboxmanage::value_after_label(output, "Default Guest Additions ISO:", value);
    if (vboxmanage::value_after_label(output, "Name:", value)) {
        FUZZ_CHECK(value.find('\n') == std::string::npos);
    }
}

void check_metric_readers(const std::string& output) {
    vboxmanage::sum_counter_values(output);
    int pid = 0;
    if (vboxmanage::parse_process_id(output, pid)) FUZZ_CHECK(pid >= 1);
    // Reset so that the number found by the first reader cannot pass for a result of the second.
    pid = 0;
    if (vboxmanage::find_vm_process_id(output, pid)) FUZZ_CHECK(pid >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The readers share this one constant string, so none can alter what the next one sees.
    const std::string output = fuzz::as_string(data, size);
    vboxmanage::result_code_of(output);
    check_state_readers(output);
    check_snapshot_list(output);
    check_medium_readers(output);
    check_environment_readers(output);
    check_metric_readers(output);
    return 0;
}
