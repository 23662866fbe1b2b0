// The settings files hold one XML element per line with attributes only; this
// reads and writes that shape (it is not a general XML parser).
#ifndef TESTBED_VBOX_XML_LINES_H_
#define TESTBED_VBOX_XML_LINES_H_

#include <string>
#include <utility>
#include <vector>

namespace standin {

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string get(const std::string& key, const std::string& fallback = "") const;
    long long get_int(const std::string& key, long long fallback = 0) const;
    bool get_bool(const std::string& key, bool fallback = false) const;
    Element& set(const std::string& key, const std::string& value);
    Element& set(const std::string& key, long long value);
    Element& set_bool(const std::string& key, bool value);
};

std::string xml_escape_attr(const std::string& s);
std::string xml_unescape_attr(const std::string& s);

// Every start or empty element of the text, in order; closing tags and the
// declaration are skipped. Returns false when a line cannot be read.
bool parse_elements(const std::string& text, std::vector<Element>* out);

// One line: indent, "<name a="v" ...", then "/>" when `empty`, else ">".
std::string format_element(const Element& e, int indent, bool empty);

}  // namespace standin

#endif  // TESTBED_VBOX_XML_LINES_H_
