// Keeps the slot's copy of a VirtualBox log up to date with the log itself
// without copying the whole log on every call: a log that only grew since
// the last call gets just its new bytes appended to the copy, and a log that
// did not change costs two status calls. The copy is bounded: of a log
// larger than kMaxLogCopyBytes it holds a marker line and the log's last
// kMaxLogCopyBytes (from a line start), so that neither the slot nor a reader
// of the copy grows with what VirtualBox or the guest writes. Memory stays
// flat: the log is streamed in chunks, never read whole.
#ifndef VMPILOT_VM_VBOX_LOG_COPY_H
#define VMPILOT_VM_VBOX_LOG_COPY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "lib/unique_fd.h"

// What a copy gained since the last LOG_COPIES::take_growth for it: the
// appended bytes, or `rewritten` when the copy was made anew from a log that
// was replaced or changed (or more than kMaxLogGrowth bytes piled up
// untaken), in which case `appended` is empty and the caller must assume
// anything may be in the new text. A copy never updated reads as rewritten.
struct LOG_GROWTH {
    bool rewritten = false;
    std::string appended;
    bool changed() const { return rewritten || !appended.empty(); }
};
constexpr size_t kMaxLogGrowth = 1 << 20;

// The most of a log's end that its slot copy holds; a copy is cut back to it
// once it has grown half as much again.
constexpr int64_t kMaxLogCopyBytes = 4 << 20;

// The first line of a copy that leaves out the beginning of its log.
std::string log_copy_marker(int64_t left_out_bytes);

// The copies one VM keeps of its logs, and what was copied into each.
class LOG_COPIES {
  public:
    // Brings copy up to date with source. Appends only the bytes added since
    // the last call when source is the same file (same device and inode), not
    // shorter than what was copied, still ends with the bytes last copied,
    // and copy is the file written then, unchanged; otherwise copies source
    // anew (bounded as above). Returns 0 or an error number (lib/error_numbers.h)
    // of the copy made anew.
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
        int64_t source_mtime_ns = 0;
        // Wall-clock time of the last check that the copy matched the log.
        int64_t verified_ns = 0;
        UNIQUE_FD copy_fd;      // the copy as written
        int64_t copied = 0;     // bytes of the log read so far
        int64_t left_out = 0;   // bytes at the log's start not in the copy
        int64_t copy_size = 0;  // bytes the copy holds (marker included)
        std::string window;     // the log's last bytes before `copied`
        // Growth not yet taken by take_growth.
        bool rewritten = true;
        std::string appended;
    };

  private:
    int copy_anew(const std::string& source, const std::string& copy, COPY_STATE* previous);

    std::map<std::string, COPY_STATE> states_;  // by the copy's path
};

#endif
