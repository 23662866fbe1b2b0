// What the guest writes into the shared folder: the completion and
// temporary-exit trigger files and the progress file.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "driver/guest_files.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_scratch_slot();
    // The result is ignored because the folder already exists from the second input on.
    mkdir("shared", 0700);
    fuzz::write_file("shared/trigger", data, size);
    fuzz::write_file("shared/progress", data, size);
    const std::string text = fuzz::as_string(data, size);

    // The check below rejects -1, so the reader must set a code for every input, even an empty
    // one.
    int exit_code = -1;
    bool is_notice = false;
    std::string message;
    read_completion_trigger("trigger", exit_code, is_notice, message);
    FUZZ_CHECK(exit_code == 0 || exit_code == 1);
    int from_text = -1;
    bool notice_from_text = false;
    std::string message_from_text;
    parse_trigger_text(text, true, from_text, notice_from_text, message_from_text);
    // Reading through the file and parsing the same bytes in memory must agree on all three
    // values.
    FUZZ_CHECK(from_text == exit_code && notice_from_text == is_notice &&
               message_from_text == message);

    int delay = 0;
    read_temporary_exit_trigger("trigger", delay, is_notice, message);

    double fraction = -1;
    FUZZ_CHECK(read_progress_file("progress", fraction));
    FUZZ_CHECK(fraction >= 0 && fraction <= 1);
    // Only the last 32 bytes may decide the progress: of a 40-byte file, bytes 8 to 39 must give
    // the same fraction as the file reader.
    const std::string tail = text.size() > 32 ? text.substr(text.size() - 32) : text;
    FUZZ_CHECK(parse_progress_tail(tail) == fraction);
    return 0;
}
