// Reading the files that the guest writes into the shared folder. The guest
// controls that folder, so a name that is a symbolic link or not a regular
// file, or whose way down holds a link, is refused (logged once) and treated
// as absent; nothing here follows a link out of the folder.
#ifndef VMPILOT_DRIVER_GUEST_FILES_H
#define VMPILOT_DRIVER_GUEST_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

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

// Outcome of placing a slot file into the shared folder.
enum class GUEST_COPY { COPIED, ALREADY_THERE, FAILED };

// Copies the slot file source to "shared/<name>" unless a regular file of
// that name is already there. The copy is created new (never through a link
// the guest planted, nor over one); a link or other non-regular file in its
// place, or on the way, fails.
GUEST_COPY copy_into_guest_folder(const std::string& source, const std::string& name);

// Reads from an open descriptor up to max_bytes; too_long is set when the
// file holds more. False on a read error.
bool read_descriptor(int fd, std::string& text, size_t max_bytes, bool& too_long);

// True when "shared/<name>" still names the file open on fd (same device and
// inode): a guest that replaced the file since it was opened gets its new
// file left alone.
bool guest_file_is(const std::string& name, int fd);

// Makes the slot file dest hold exactly the content of the open file fd: a
// hard link to it, or, where no link can be made, a copy. dest is replaced
// as an entry (a link found there is replaced, never written through). False
// when neither could be made; nothing half-made is left.
bool hand_over_guest_file(int fd, const std::string& dest);

// One version of a guest file: the same name rewritten (a new file, another
// size or modification time) is another version.
struct GUEST_FILE_MARK {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const GUEST_FILE_MARK& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
    }
};
// The mark of the file open on fd (all zero when it cannot be read).
GUEST_FILE_MARK guest_file_mark(int fd);

// Follows a trigger file from pass to pass, so that a file the guest is still
// writing is not read half-written.
struct TRIGGER_WATCH {
    bool seen = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    int looks = 0;  // looks since the file was first seen
};

enum class TRIGGER_LOOK { ABSENT, SETTLING, READY };

// How many looks a trigger file that keeps changing, or stays empty, is
// given before it is read as it is.
const int kTriggerSettleLooks = 10;

// One look at "shared/<name>". READY once the file has the same size,
// modification time and inode as at the previous look and is not empty, or
// when it has been seen kTriggerSettleLooks times (logged); text then holds
// its first 1 MiB, read from the descriptor that was checked. SETTLING while
// it changes; ABSENT when it is not there (or refused), which resets the
// watch.
TRIGGER_LOOK look_at_trigger(TRIGGER_WATCH& watch, const std::string& name, std::string& text);

// The top-level names of the shared folder, read with one directory read
// and kept while the folder's entries have not changed since, so that a pass
// finds absent trigger files without opening anything.
class GUEST_LISTING {
  public:
    // Brings the listing up to date: one status call on "shared", and a read
    // of the folder only when its entries changed (or may have: a change
    // within moments of the last read).
    // False when the listing stands as it was.
    bool refresh();
    // False only when the listing was read and the first component of name
    // is not in it; a name the listing cannot tell about may be present.
    bool may_hold(const std::string& name) const;

  private:
    bool read_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    long long mtime_ns_ = 0;
    long long read_at_ns_ = 0;
    std::vector<std::string> names_;  // sorted
};

// look_at_trigger after a look at the listing: a name the listing does not
// hold is absent without a look at the file.
TRIGGER_LOOK look_at_listed_trigger(const GUEST_LISTING& listing, TRIGGER_WATCH& watch,
                                    const std::string& name, std::string& text);

// The delay used when a temporary-exit file gives no usable one.
const int kDefaultTemporaryExitDelay = 86400;

// Trigger files: line 1 a number, line 2 the notice flag, the rest the
// message. value and message are reset first; is_notice keeps its value when
// line 2 is missing. For the completion file, value is 0 or 1. A
// number that is not one (a completion status or notice flag that is not an
// integer, a delay that is not a whole number of seconds from 0 to
// 2147483647) is logged naming path and the value: a bad status counts as 1
// (failed), a bad notice flag as no notice, a bad delay as 86400 seconds.
void parse_trigger_text(const std::string& text, bool completion, int& value, bool& is_notice,
                        std::string& message, const std::string& path = "shared/trigger");

// A trigger file's message as the log shows it (one line of at most 4096
// bytes, lib/log_text.h escape_line) and as the client's exit file carries
// it (one line of at most 1024 bytes); the line end of the file's last line
// is dropped.
std::string guest_message_for_log(const std::string& message);
std::string guest_message_for_client(const std::string& message);

// What the guest's files were found wrong with (a refused path, a bad
// progress value), so that each is logged once and not at every pass of the
// loop. The job's driver state owns one for the run; while it lives it is
// the one in force, and the memory goes with it. With none in force every
// problem is logged.
class GUEST_NOTES {
  public:
    GUEST_NOTES();
    ~GUEST_NOTES();
    GUEST_NOTES(const GUEST_NOTES&) = delete;
    GUEST_NOTES& operator=(const GUEST_NOTES&) = delete;

    // True the first time the key is noted under the notes in force (always
    // true with none).
    static bool first_time(const std::string& key);

  private:
    std::set<std::string> noted_;
    GUEST_NOTES* previous_;
};

// The last number of the progress file, clamped to 0..1. False when the file
// cannot be opened.
bool read_progress_file(const std::string& name, double& fraction);

// The progress rule on the file's last 32 bytes (or all of it when shorter).
// A line that reads as nan or infinity is not a number and is skipped; a
// value outside 0..1 is clamped. Either is logged once per path.
double parse_progress_tail(const std::string& tail, const std::string& path = "shared/progress");

#endif
