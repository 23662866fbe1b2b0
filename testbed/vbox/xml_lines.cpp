/*
 * Converts between text holding one attribute-only XML element per line and a vector of Element
 * values. Reading runs from parse_elements, which cuts the text into trimmed lines, to parse_line,
 * which fills in a name and unescaped attribute values; format_element goes the other way and
 * escapes the values again. Attributes sit in a vector, so their order survives a read followed by
 * a write. Nesting is not recorded, because closing tags are dropped.
 */
#include "testbed/vbox/xml_lines.h"

#include "testbed/vbox/util.h"

namespace standin {

std::string Element::get(const std::string& key, const std::string& fallback) const {
    for (const auto& a : attrs) {
        if (a.first == key) return a.second;
    }
    return fallback;
}

// A missing attribute reaches parse_int as the empty string from get. v is read only after
// parse_int reports success.
long long Element::get_int(const std::string& key, long long fallback) const {
    long long v;
    return parse_int(get(key), &v) ? v : fallback;
}

// The match is exact, so "1" or "TRUE" gives the fallback.
bool Element::get_bool(const std::string& key, bool fallback) const {
    std::string v = get(key);
    if (v == "true") return true;
    if (v == "false") return false;
    return fallback;
}

// An existing key keeps its position and gets the new value; a new key goes to the end. Returning
// the element lets calls be chained.
Element& Element::set(const std::string& key, const std::string& value) {
    for (auto& a : attrs) {
        if (a.first == key) {
            a.second = value;
            return *this;
        }
    }
    attrs.emplace_back(key, value);
    return *this;
}

Element& Element::set(const std::string& key, long long value) {
    return set(key, std::to_string(value));
}

// Needed beside set: a bool passed there would convert to long long and be stored as 1 or 0, which
// get_bool does not recognise.
Element& Element::set_bool(const std::string& key, bool value) {
    return set(key, std::string(value ? "true" : "false"));
}

std::string xml_escape_attr(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // A raw line break inside a value would split the element in two, since parse_elements
            // cuts the text at each '\n'.
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string xml_unescape_attr(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i);
        // An ampersand with no semicolon after it stays as plain text.
        if (semi == std::string::npos) {
            out += s[i];
            continue;
        }
        std::string ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (ent.size() > 1 && ent[0] == '#')
            out += static_cast<char>(atoi(ent.c_str() + 1));
        else
            out += "&" + ent + ";";
        // The loop's i++ then steps past the semicolon: in "a&lt;b", i jumps from 1 to 4 and the
        // next character read is b.
        i = semi;
    }
    return out;
}

// Expects a trimmed line that starts with '<', which parse_elements has checked; the name scan
// therefore begins at index 1.
static bool parse_line(const std::string& line, Element* e) {
    size_t i = 1;
    while (i < line.size() && line[i] != ' ' && line[i] != '/' && line[i] != '>') i++;
    e->name = line.substr(1, i - 1);
    if (e->name.empty()) return false;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        if (i >= line.size() || line[i] == '/' || line[i] == '>') return true;
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return false;
        size_t close = line.find('"', eq + 2);
        if (close == std::string::npos) return false;
        e->attrs.emplace_back(line.substr(i, eq - i),
                              xml_unescape_attr(line.substr(eq + 2, close - eq - 2)));
        i = close + 1;
    }
    // Reached when the line stops right after the name or a closing quote, with no '/' or '>';
    // such an element is refused.
    return false;
}

// On false, out still holds the elements read before the bad line.
bool parse_elements(const std::string& text, std::vector<Element>* out) {
    out->clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || starts_with(line, "</") || starts_with(line, "<?") ||
            starts_with(line, "<!--")) {
            continue;
        }
        if (line[0] != '<') return false;
        Element e;
        if (!parse_line(line, &e)) return false;
        out->push_back(e);
    }
    return true;
}

std::string format_element(const Element& e, int indent, bool empty) {
    std::string out(static_cast<size_t>(indent), ' ');
    out += "<" + e.name;
    for (const auto& a : e.attrs) out += " " + a.first + "=\"" + xml_escape_attr(a.second) + "\"";
    out += empty ? "/>\n" : ">\n";
    return out;
}

}  // namespace standin
