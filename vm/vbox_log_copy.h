// Keeps the slot's copy of a VirtualBox log identical to the log itself
// without copying the whole log on every call: a log that only grew since
// the last call gets just its new bytes appended to the copy.
#ifndef VMPILOT_VM_VBOX_LOG_COPY_H
#define VMPILOT_VM_VBOX_LOG_COPY_H

#include <cstddef>
#include <string>

// Makes copy a byte-identical copy of source. Appends only the bytes added
// since the last call when source is the same file (same device and inode),
// not shorter than what was copied, and copy is unchanged since then (same
// file, same size, the same last 4096 bytes as source at that length);
// otherwise copies the whole file. Returns 0 or the error of the whole-file
// copy (lib/filesys.h kelpa_copy). Main thread only.
int update_log_copy(const std::string& source, const std::string& copy);

// What the copy gained since the last call of take_log_growth for it: the
// appended bytes, or `rewritten` when the copy was made anew (or more than
// kMaxLogGrowth bytes piled up untaken), in which case `appended` is empty
// and the caller must assume anything may be in the new text. A copy never
// updated reads as rewritten.
struct LOG_GROWTH {
    bool rewritten = false;
    std::string appended;
};
constexpr size_t kMaxLogGrowth = 1 << 20;
LOG_GROWTH take_log_growth(const std::string& copy);

// Forgets what was copied, so that the next call copies whole files.
void forget_log_copies();

#endif
