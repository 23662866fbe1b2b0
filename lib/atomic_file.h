// Replacing a small state file so that a reader finds either the old or the
// new contents, never a truncated mixture: the text goes to a temporary file
// beside it, is forced to disk, and is renamed over the old file.
#ifndef VMPILOT_LIB_ATOMIC_FILE_H
#define VMPILOT_LIB_ATOMIC_FILE_H

#include <functional>

class MIOFILE;

// Writes path through body. 0, or -108 when the temporary file cannot be
// created, -105 / -216 / -217 when writing, flushing or syncing fails, -109
// when the rename fails; on failure path is left as it was and the
// temporary file is removed.
int write_file_atomically(const char* path, const std::function<void(MIOFILE&)>& body);

#endif
