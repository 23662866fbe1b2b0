// Reading the files that the guest writes into the shared folder. The guest
// controls that folder, so a name that is a symbolic link or not a regular
// file, or whose way down holds a link, is refused (logged once) and treated
// as absent; nothing here follows a link out of the folder.
#ifndef VMPILOT_DRIVER_GUEST_FILES_H
#define VMPILOT_DRIVER_GUEST_FILES_H

#include <cstddef>
#include <string>

#include "lib/unique_fd.h"

// "shared/" followed by the name.
std::string guest_path(const std::string& name);

// True when the name is set and "shared/<name>" is a regular file.
bool guest_file_present(const std::string& name);

// Deletes "shared/<name>" (a link itself, never what it points to); false
// when there was nothing to delete or the way to it was refused.
bool delete_guest_file(const std::string& name);

// Opens "shared/<name>" for reading without following a link; not valid
// when the file is absent or refused.
UNIQUE_FD open_guest_file(const std::string& name);

// Reads the whole file into text. False when absent, refused, unreadable or
// longer than max_bytes.
bool read_guest_file(const std::string& name, std::string& text, size_t max_bytes);

// Outcome of placing a slot file into the shared folder.
enum class GUEST_COPY { COPIED, ALREADY_THERE, FAILED };

// Copies the slot file source to "shared/<name>" unless a regular file of
// that name is already there. The copy is created new (never through a link
// the guest planted, nor over one); a link or other non-regular file in its
// place, or on the way, fails.
GUEST_COPY copy_into_guest_folder(const std::string& source, const std::string& name);

// The same, but a longer file gives its first max_bytes.
bool read_guest_file_prefix(const std::string& name, std::string& text, size_t max_bytes);

// Trigger files: line 1 a number, line 2 the notice flag, the rest the
// message. value and message are reset first; is_notice keeps its value when
// line 2 is missing. For the completion file, value is 0 or 1.
void read_completion_trigger(const std::string& name, int& exit_code, bool& is_notice,
                             std::string& message);
void read_temporary_exit_trigger(const std::string& name, int& delay, bool& is_notice,
                                 std::string& message);

// The trigger text already read, for the same rules without a file.
void parse_trigger_text(const std::string& text, bool completion, int& value, bool& is_notice,
                        std::string& message);

// The last number of the progress file, clamped to 0..1. False when the file
// cannot be opened.
bool read_progress_file(const std::string& name, double& fraction);

// The progress rule on the file's last 32 bytes (or all of it when shorter).
double parse_progress_tail(const std::string& tail);

#endif
