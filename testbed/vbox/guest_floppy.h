// The guest's side of the floppy channel: the host's text is in the first
// half of the image with its control byte at 28670; the guest writes the
// second half and sets the byte at 28671.
#ifndef TESTBED_VBOX_GUEST_FLOPPY_H_
#define TESTBED_VBOX_GUEST_FLOPPY_H_

#include <string>

namespace standin {

constexpr long kFloppyImageSize = 28672;
constexpr long kFloppyAreaSize = 14335;
constexpr long kFloppyHostToGuestReady = 28670;
constexpr long kFloppyGuestToHostReady = 28671;

enum class FloppyRead { kText, kNothing, kError };

// Takes the host's waiting text (and marks it read); kNothing when none waits.
FloppyRead floppy_take_host_text(const std::string& image, std::string* text);

// Puts the guest's text (at most 14334 bytes) and marks it waiting.
bool floppy_put_guest_text(const std::string& image, const std::string& text);

}  // namespace standin

#endif  // TESTBED_VBOX_GUEST_FLOPPY_H_
