// VBox.log as VirtualBox and the guest write it: the process id line, time
// stamps, the guest's own log lines, tail trimming and the failure
// classifiers that explain a failed start.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "vm/vbox_base.h"
#include "vm/vbox_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string log = fuzz::as_string(data, size);

    int pid = 0;
    if (vboxmanage::find_vm_process_id(log, pid)) FUZZ_CHECK(pid >= 1);

    size_t start = 0;
    while (start <= log.size()) {
        size_t end = log.find('\n', start);
        VBOX_TIMESTAMP stamp;
        vboxmanage::parse_log_timestamp(log.substr(start, end - start), stamp);
        if (end == std::string::npos) break;
        start = end + 1;
    }

    // Each guest line is reported once: a second look at the same log with
    // the advanced stamp finds nothing new.
    VBOX_TIMESTAMP last;
    std::vector<std::string> lines = vboxmanage::new_guest_log_lines(log, last);
    for (const std::string& line : lines) {
        FUZZ_CHECK(line.compare(0, 10, "Guest Log:") == 0);
    }
    VBOX_TIMESTAMP after = last;
    FUZZ_CHECK(vboxmanage::new_guest_log_lines(log, after).empty());
    FUZZ_CHECK(after == last);

    for (unsigned max_bytes : {0u, 100u, static_cast<unsigned>(log.size()), 8192u}) {
        std::string tail = log;
        vboxmanage::trim_partial_first_line(tail, max_bytes);
        FUZZ_CHECK(tail.size() <= log.size());
        FUZZ_CHECK(log.compare(log.size() - tail.size(), tail.size(), tail) == 0);
    }

    vboxmanage::log_shows_vm_extensions_disabled(log);
    vboxmanage::log_shows_vm_extensions_in_use(log);
    vboxmanage::log_shows_vm_extensions_unsupported(log);
    vboxmanage::log_shows_power_up_failure(log);
    vboxmanage::log_shows_host_out_of_memory(log);
    vboxmanage::log_shows_guest_out_of_memory(log);
    return 0;
}
