// Logical file names of a slot: a project file may be present in the slot as
// a small "soft link" file whose first line holds <soft_link>path</soft_link>.
#ifndef VMPILOT_RUNTIME_FILENAME_H
#define VMPILOT_RUNTIME_FILENAME_H

#include <string>

// Resolves a logical name to the path to open: the soft link's target when
// the file is a soft-link file, otherwise the name itself (at most
// len - 1 characters). Returns 0, or -116 for a null name.
int kelpa_resolve_filename(const char* virtual_name, char* physical_name, int len);
int kelpa_resolve_filename_s(const char* virtual_name, std::string& physical_name);

#endif
