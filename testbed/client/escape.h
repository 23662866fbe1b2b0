// One-line escaping of texts that the client prints.
#ifndef VMPILOT_TESTBED_CLIENT_ESCAPE_H_
#define VMPILOT_TESTBED_CLIENT_ESCAPE_H_

#include <string>

// Backslash as "\\", newline "\n", carriage return "\r", tab "\t", every
// other byte below 0x20 or above 0x7e as "\xHH".
std::string escape_line(const std::string& text);

// "\n" in a scripted text becomes a newline and "\\" a backslash.
std::string unescape_script_text(const std::string& text);

#endif  // VMPILOT_TESTBED_CLIENT_ESCAPE_H_
