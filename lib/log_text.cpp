#include "lib/log_text.h"

#include <cstdio>

namespace {

enum : unsigned {
    ESCAPE_BACKSLASH = 1,  // "\\" for a backslash
    KEEP_LINES = 2,        // line feeds and tabs stay
};

// Length of the well-formed UTF-8 sequence at text[at] (2 to 4 bytes) and
// its code point; 0 when none starts there.
size_t utf8_sequence(const std::string& text, size_t at, unsigned& code) {
    const unsigned char b0 = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;   // no overlong form
        if (b0 == 0xED) high = 0x9F;  // no surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;   // no overlong form
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; i++) {
        const unsigned char b = static_cast<unsigned char>(text[at + i]);
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    return length;
}

// Characters that a terminal or viewer may take for a line end or use to
// reorder what is shown.
bool shown_escaped(unsigned code) {
    return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void append_hex(std::string& out, unsigned char byte) {
    char escape[5];
    snprintf(escape, sizeof(escape), "\\x%02X", byte);
    out += escape;
}

// The shown form of the character at text[at]; sets consumed to its bytes.
std::string shown_character(const std::string& text, size_t at, unsigned flags, size_t& consumed) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    consumed = 1;
    if (c == '\\') return (flags & ESCAPE_BACKSLASH) ? "\\\\" : "\\";
    if ((c == '\n' || c == '\t') && (flags & KEEP_LINES))
        return std::string(1, static_cast<char>(c));
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c == '\t') return "\\t";
    std::string out;
    if (c < 0x20 || c == 0x7F) {
        append_hex(out, c);
        return out;
    }
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    unsigned code = 0;
    size_t length = utf8_sequence(text, at, code);
    if (length == 0) {
        append_hex(out, c);
        return out;
    }
    consumed = length;
    if (!shown_escaped(code)) return text.substr(at, length);
    for (size_t i = 0; i < length; i++) append_hex(out, static_cast<unsigned char>(text[at + i]));
    return out;
}

std::string cut_marker(size_t shown, size_t total) {
    return "...[cut: " + std::to_string(shown) + " of " + std::to_string(total) + " bytes shown]";
}

// Appends the shown form of text to out while it fits within limit bytes;
// returns the number of input bytes shown.
size_t append_shown(const std::string& text, size_t limit, unsigned flags, std::string& out) {
    size_t at = 0;
    while (at < text.size()) {
        size_t consumed = 0;
        std::string shown = shown_character(text, at, flags, consumed);
        // Whole characters only: once one does not fit, the rest is cut.
        if (out.size() + shown.size() > limit) break;
        out += shown;
        at += consumed;
    }
    return at;
}

std::string escaped(const std::string& text, size_t max_bytes, unsigned flags) {
    std::string out;
    if (append_shown(text, max_bytes, flags, out) == text.size()) return out;
    // Room for the longest marker this text can get (N is at most M).
    const size_t marker_room = cut_marker(text.size(), text.size()).size();
    if (max_bytes < marker_room) return cut_marker(0, text.size()).substr(0, max_bytes);
    out.clear();
    size_t shown = append_shown(text, max_bytes - marker_room, flags, out);
    return out + cut_marker(shown, text.size());
}

}  // namespace

std::string escape_line(const std::string& text, size_t max_bytes) {
    return escaped(text, max_bytes, ESCAPE_BACKSLASH);
}

std::string keep_on_one_line(const std::string& text, size_t max_bytes) {
    return escaped(text, max_bytes, 0);
}

std::string escape_controls(const std::string& text) {
    return escaped(text, static_cast<size_t>(-1), KEEP_LINES);
}

std::string without_trailing_line_ends(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
    return text.substr(0, end);
}
