// File helpers for tests: whole files read and written in one call, and the
// line and piece counts that assertions on logs and reports use.
#ifndef VMPILOT_TESTS_SUPPORT_FILES_H
#define VMPILOT_TESTS_SUPPORT_FILES_H

#include <string>
#include <vector>

namespace test_support {

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file with text; false when it cannot be written completely.
bool write_file(const std::string& path, const std::string& text);
// True when something (a link too) stands at path.
bool file_exists(const std::string& path);
// The names in a directory, without "." and ".."; one entry "<cannot open
// DIR>" when it cannot be read, so that a check for an empty or unchanged
// directory fails.
std::vector<std::string> dir_entries(const std::string& dir);
// text without the blanks (spaces, tabs, line ends) at its ends.
std::string trim(const std::string& text);
// The lines of text without their line feeds.
std::vector<std::string> split_lines(const std::string& text);
// Non-overlapping occurrences of needle in haystack (0 for an empty needle).
int count_of(const std::string& haystack, const std::string& needle);

}  // namespace test_support

#endif
