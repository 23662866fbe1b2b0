/*
 * Turns arbitrary bytes into one printable ASCII line and, the other way, expands the two escapes
 * a script may use. The functions are not inverses: the second leaves \r, \t and \xHH as typed.
 */
#include "testbed/client/escape.h"

#include <cstdio>

std::string escape_line(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned so that a byte above 0x7f stays positive: 0xe9 prints as \xe9, not as a
    // sign-extended ffffffe9.
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c > 0x7e) {
                    char hex[8];
                    snprintf(hex, sizeof(hex), "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string unescape_script_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            if (next == 'n') {
                out += '\n';
                ++i;
                continue;
            }
            if (next == '\\') {
                out += '\\';
                ++i;
                continue;
            }
        }
        // A backslash before another character, or at the very end, is copied as it stands.
        out += text[i];
    }
    return out;
}
