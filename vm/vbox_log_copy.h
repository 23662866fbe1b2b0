// Keeps the slot's copy of a VirtualBox log identical to the log itself
// without copying the whole log on every call: a log that only grew since
// the last call gets just its new bytes appended to the copy.
#ifndef VMPILOT_VM_VBOX_LOG_COPY_H
#define VMPILOT_VM_VBOX_LOG_COPY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// What a copy gained since the last LOG_COPIES::take_growth for it: the
// appended bytes, or `rewritten` when the copy was made anew (or more than
// kMaxLogGrowth bytes piled up untaken), in which case `appended` is empty
// and the caller must assume anything may be in the new text. A copy never
// updated reads as rewritten.
struct LOG_GROWTH {
    bool rewritten = false;
    std::string appended;
};
constexpr size_t kMaxLogGrowth = 1 << 20;

// The copies one VM keeps of its logs, and what was copied into each.
class LOG_COPIES {
  public:
    // Makes copy a byte-identical copy of source. Appends only the bytes
    // added since the last call when source is the same file (same device and
    // inode), not shorter than what was copied, and copy is unchanged since
    // then (same file, same size, the same last 4096 bytes as source at that
    // length); otherwise copies the whole file. Returns 0 or the error of the
    // whole-file copy (lib/filesys.h kelpa_copy).
    int update(const std::string& source, const std::string& copy);

    // What `copy` gained through update since the last call.
    LOG_GROWTH take_growth(const std::string& copy);

    // Forgets what was copied, so that the next call copies whole files.
    void forget() { states_.clear(); }

    struct FILE_ID {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FILE_ID& other) const {
            return device == other.device && inode == other.inode;
        }
    };
    struct COPY_STATE {
        std::string source;
        FILE_ID source_id;
        FILE_ID copy_id;
        int64_t copied = 0;
        // Growth not yet taken by take_growth.
        bool rewritten = true;
        std::string appended;
    };

  private:
    int copy_whole_file(const std::string& source, const std::string& copy);

    std::map<std::string, COPY_STATE> states_;  // by the copy's path
};

#endif
