// The rules that turn the command line and the client's numbers into the
// VM's configuration: option parsing, VM names and files, CPU count, CPU
// and network caps, checkpoint interval.
//
// Input: one token per line. The tokens are the command-line arguments;
// the first seven are also read as numbers (ncpus, cpu_usage_limit,
// max_bytes_sec_up, max_bytes_sec_down, checkpoint_period,
// minimum_checkpoint_interval, slot) the way the init data reader would
// have stored them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/preferences.h"
#include "driver/vm_names.h"
#include "driver/wrapper_state.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

double number(const std::vector<std::string>& tokens, size_t i) {
    return i < tokens.size() ? strtod(tokens[i].c_str(), nullptr) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::as_string(data, size).c_str());
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start <= text.size() && tokens.size() < 32) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }

    std::vector<const char*> argv{"vmpilot"};
    for (const std::string& token : tokens) argv.push_back(token.c_str());
    WRAPPER_OPTIONS options;
    parse_command_line(static_cast<int>(argv.size()), argv.data(), options);

    VM_NAME_INPUTS in;
    in.result_name = tokens.empty() ? "" : tokens[0];
    in.slot = static_cast<int>(strtol(tokens.size() > 6 ? tokens[6].c_str() : "0", nullptr, 10));
    in.vm_image_index = options.vm_image_index;
    in.enable_floppyio = true;
    for (bool standalone : {false, true}) {
        in.standalone = standalone;
        VM_NAMES names = compute_vm_names(in);
        FUZZ_CHECK(names.vm_name.compare(0, 6, "kelpa_") == 0);
        FUZZ_CHECK(names.vm_name.size() == (standalone ? 16u : 22u));
    }

    const std::string cpus = vm_cpu_count_text(number(tokens, 0), options.nthreads);
    FUZZ_CHECK(!cpus.empty());
    cpu_usage_cap(number(tokens, 1));
    int kilobytes = 0;
    network_usage_cap(number(tokens, 2), number(tokens, 3), kilobytes);
    effective_checkpoint_interval(number(tokens, 4), number(tokens, 5));
    return 0;
}
