// The floppy image as the guest may leave it: any bytes, any length. The
// host side opens it without resetting and reads the guest's text.
#include <cstdint>
#include <string>

#include "floppyio/floppyio.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_scratch_slot();
    fuzz::write_file("floppy.img", data, size);
    FloppyIO::FloppyIO floppy("floppy.img", FloppyIO::F_NOCREATE | FloppyIO::F_NORESET);
    std::string text;
    int rc = floppy.receive(text);
    if (rc >= 0) {
        FUZZ_CHECK(static_cast<size_t>(rc) == text.size());
        FUZZ_CHECK(text.size() <= static_cast<size_t>(FloppyIO::AREA_SIZE));
    }
    // The host's own half can still be written after a strange image.
    floppy.send("KELPA_USERNAME=volunteer\n");
    return 0;
}
