// Numbers read from the client's init_data.xml, its preferences included. A
// value that converts but is not finite (nan, inf) or lies outside its
// field's range is replaced by the field's default, with a line on stderr
// naming the element, the value and the default, so that a bad number never
// reaches the accounting, the pacing or the VM's settings.
#ifndef VMPILOT_RUNTIME_INIT_NUMBERS_H
#define VMPILOT_RUNTIME_INIT_NUMBERS_H

#include <limits>

class XML_PARSER;

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// True when value is finite and within [min, max]. Otherwise writes
// "<time>: init_data.xml: <name> <value> is not <range>; using <fallback>"
// to stderr, sets value to fallback and returns false.
bool keep_in_range(const char* name, double& value, double min, double max, double fallback);
bool keep_in_range(const char* name, int& value, int min, int max, int fallback);

// Like XML_PARSER::parse_double and parse_int on element name, the value
// then kept in range as above (the element is consumed either way); a
// malformed value leaves field as it was, as those do. label names the
// element in the message (the element name when null).
bool parse_double_in_range(XML_PARSER& xp, const char* name, double& field, double min, double max,
                           double fallback, const char* label = nullptr);
bool parse_int_in_range(XML_PARSER& xp, const char* name, int& field, int min, int max,
                        int fallback, const char* label = nullptr);

#endif
