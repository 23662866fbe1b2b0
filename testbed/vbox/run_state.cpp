/*
 * Turns a RunState into lines of text and back, and passes that text through a file with the
 * helpers of util.h. Writing replaces the file by rename, so a reader in another process finds the
 * old state or the new one, not a mixture.
 */
#include "testbed/vbox/run_state.h"

#include <cstdio>

#include "testbed/vbox/util.h"

namespace standin {

std::string format_run_state(const RunState& r) {
    char buf[96];
    snprintf(buf, sizeof buf, "tx %.0f\nrx %.0f\n", r.tx_bytes, r.rx_bytes);
    return "position " + format_position(r.position) + "\n" + buf;
}

bool parse_run_state(const std::string& text, RunState* r) {
    RunState out;
    bool have_position = false;
    size_t pos = 0;
    // Lines with an unknown first word are skipped, and a counter that does not parse keeps its 0.
    // Only the position is required; *r is assigned after that check, so a failed parse leaves it
    // as it was.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (starts_with(line, "position ")) {
            if (!parse_position(line.substr(9), &out.position)) return false;
            have_position = true;
        } else if (starts_with(line, "tx ")) {
            parse_double(line.substr(3), &out.tx_bytes);
        } else if (starts_with(line, "rx ")) {
            parse_double(line.substr(3), &out.rx_bytes);
        }
    }
    if (!have_position) return false;
    *r = out;
    return true;
}

bool read_run_state(const std::string& path, RunState* r) {
    std::string text;
    return read_file(path, &text) && parse_run_state(text, r);
}

bool write_run_state(const std::string& path, const RunState& r) {
    return write_file_atomic(path, format_run_state(r));
}

}  // namespace standin
