// Reading element text into the fixed character arrays of the records.
#ifndef VMPILOT_RUNTIME_XML_FIELDS_H
#define VMPILOT_RUNTIME_XML_FIELDS_H

#include <cstddef>
#include <cstring>
#include <vector>

#include "lib/parse.h"

// Like XML_PARSER::parse_str, but the field changes only when the element
// was read completely: the parser reads into its buffer as it goes, so a
// value that is too long or malformed would otherwise leave a fragment in
// the field. The text may take up to `limit` characters before unescaping
// (default: the field's own size); the unescaped result is cut to the field.
template <size_t N>
bool parse_fixed_str(XML_PARSER& xp, const char* name, char (&field)[N], size_t limit = N) {
    if (!xp.match_tag(name)) {
        // Cheap test first; parse_str also accepts the self-closing form.
        size_t len = strlen(name);
        if (strncmp(xp.parsed_tag, name, len) != 0 || strcmp(xp.parsed_tag + len, "/") != 0) {
            return false;
        }
    }
    std::vector<char> buf(limit < N ? N : limit, '\0');
    if (!xp.parse_str(name, buf.data(), static_cast<int>(buf.size()))) return false;
    size_t len = strnlen(buf.data(), N - 1);
    memcpy(field, buf.data(), len);
    memset(field + len, 0, N - len);
    return true;
}

#endif
