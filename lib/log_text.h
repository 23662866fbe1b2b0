// Outside text (what the guest or VirtualBox wrote) as it may reach the log
// and the files the client reads: on one line, with every character that
// could end a line, move the cursor or drive a terminal shown as an escape,
// and bounded in length with the cut marked. So no text from outside can
// forge a log line or break a file's line layout.
#ifndef VMPILOT_LIB_LOG_TEXT_H
#define VMPILOT_LIB_LOG_TEXT_H

#include <cstddef>
#include <string>

// The longest outside text one log line shows, and the longest message a
// client-read exit file carries: bytes, cut marker included.
constexpr size_t kLogTextMax = 4096;
constexpr size_t kExitTextMax = 1024;

// The text on one line. A backslash is shown as "\\"; a line feed, carriage
// return and tab as "\n", "\r" and "\t"; every other byte below 0x20, the
// byte 0x7f, every byte that is not part of well-formed UTF-8, and each byte
// of a C1 control (U+0080 to U+009F), of the line and paragraph separators
// (U+2028, U+2029) and of the bidirectional controls (U+202A to U+202E,
// U+2066 to U+2069) as "\xHH" (two upper-case hexadecimal digits). Other
// UTF-8 characters stay as they are. When the result would be longer than
// max_bytes, it is cut before the first character that does not fit and
// ends with "...[cut: N of M bytes shown]" (N bytes of the M of text), all
// within max_bytes.
std::string escape_line(const std::string& text, size_t max_bytes = kLogTextMax);

// As escape_line, except that a backslash stays a backslash: for a text that
// may hold escapes already (a message escaped by escape_line comes out as it
// went in) and must only be kept on one line, within max_bytes.
std::string keep_on_one_line(const std::string& text, size_t max_bytes);

// The text with its lines kept: as keep_on_one_line, but line feeds and
// tabs stay as they are and nothing is cut. For blocks of outside text that
// the log shows line by line (a log's tail in a diagnosis).
std::string escape_controls(const std::string& text);

// The text without its trailing line ends (line feeds and carriage returns):
// the line end of a file's last line is no part of a message.
std::string without_trailing_line_ends(const std::string& text);

#endif
