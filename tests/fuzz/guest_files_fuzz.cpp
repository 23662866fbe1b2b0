// What the guest writes into the shared folder: the completion and
// temporary-exit trigger files and the progress file.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "driver/guest_files.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_scratch_slot();
    mkdir("shared", 0700);
    fuzz::write_file("shared/trigger", data, size);
    fuzz::write_file("shared/progress", data, size);
    const std::string text = fuzz::as_string(data, size);

    // The trigger file as the supervision loop reads it: what it hands over
    // is what the guest wrote, and its rules give what they give the text.
    TRIGGER_WATCH watch;
    std::string read_text;
    TRIGGER_LOOK look;
    do {
        look = look_at_trigger(watch, "trigger", read_text);
    } while (look == TRIGGER_LOOK::SETTLING);
    FUZZ_CHECK(look == TRIGGER_LOOK::READY && read_text == text);
    int exit_code = -1;
    bool is_notice = false;
    std::string message;
    parse_trigger_text(read_text, true, exit_code, is_notice, message);
    FUZZ_CHECK(exit_code == 0 || exit_code == 1);
    int delay = 0;
    parse_trigger_text(read_text, false, delay, is_notice, message);
    FUZZ_CHECK(delay >= 0);

    double fraction = -1;
    FUZZ_CHECK(read_progress_file("progress", fraction));
    FUZZ_CHECK(fraction >= 0 && fraction <= 1);
    const std::string tail = text.size() > 32 ? text.substr(text.size() - 32) : text;
    FUZZ_CHECK(parse_progress_tail(tail) == fraction);
    return 0;
}
