// Opening vmpilot's own files in the slot (its log copies, traces, the
// floppy image, the output file, the client's status and trickle files)
// for writing, never through a link already at their name: a symbolic
// link, a hard link that another name shares, or something that is not a
// regular file (a FIFO, a device) is removed as an entry, with what it
// leads to left untouched, and the file is created anew. A directory in the
// way is refused.
#ifndef VMPILOT_LIB_OWN_FILE_H
#define VMPILOT_LIB_OWN_FILE_H

#include <sys/types.h>

#include <cstdio>

// What open_own_file found in the way and replaced.
enum class IN_THE_WAY { NOTHING, SYMBOLIC_LINK, HARD_LINK, NOT_REGULAR };

// open(2) of path with flags (an access mode, and any of O_CREAT, O_TRUNC,
// O_APPEND), never following or writing through a link; close-on-exec, and
// never blocking on a FIFO. The file is truncated only once it is known to
// be vmpilot's own. What was in the way is replaced when flags hold O_CREAT
// (then logged once per path as a WARNING, or, when found is given, only
// reported there) and refused otherwise. Returns the descriptor, or -1 with
// errno set.
int open_own_file(const char* path, int flags, mode_t mode = 0666, IN_THE_WAY* found = nullptr);

// The same for a stream: mode "w", "a" (each with an optional "b") or "r+".
FILE* fopen_own_file(const char* path, const char* mode);

// For a file that is made under another name and renamed over path (which
// replaces whatever entry is there without writing through it): logs, once
// per path as open_own_file does, what is at path in the way, if anything.
void report_own_file_in_the_way(const char* path);

// The words of a log line for what was found ("a symbolic link", ...).
const char* in_the_way_text(IN_THE_WAY found);

#endif
