/*
 * Checks numbers against a range and swaps a bad one for its default, logging the swap. The parse
 * functions read into a local and store it only after keep_in_range, so the caller's field never
 * holds the rejected value. Both overloads share one log line, whose limits range_text words.
 */
#include "runtime/init_numbers.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "lib/parse.h"
#include "lib/str_util.h"
#include "lib/util.h"

namespace {

std::string range_text(double min, double max) {
    char buf[128];
    // Must precede the next test, which would word this case as "-inf or more".
    if (min == -kNoLimit && max == kNoLimit) return "a finite number";
    if (max == kNoLimit) {
        snprintf(buf, sizeof(buf), "a number of %.15g or more", min);
    } else {
        snprintf(buf, sizeof(buf), "a number from %.15g to %.15g", min, max);
    }
    return buf;
}

void log_replaced(const char* name, const char* value, const std::string& range,
                  const char* fallback) {
    fprintf(stderr, "%s: init_data.xml: %s %s is not %s; using %s\n",
            time_to_string(dtime()).c_str(), name, value, range.c_str(), fallback);
}

}  // namespace

bool keep_in_range(const char* name, double& value, double min, double max, double fallback) {
    // With max at kNoLimit, inf <= inf holds, so without isfinite an infinite value would pass.
    if (std::isfinite(value) && value >= min && value <= max) return true;
    char shown[64], fallback_text[64];
    snprintf(shown, sizeof(shown), "%g", value);
    snprintf(fallback_text, sizeof(fallback_text), "%g", fallback);
    log_replaced(name, shown, range_text(min, max), fallback_text);
    value = fallback;
    return false;
}

bool keep_in_range(const char* name, int& value, int min, int max, int fallback) {
    if (value >= min && value <= max) return true;
    char shown[32], fallback_text[32];
    snprintf(shown, sizeof(shown), "%d", value);
    snprintf(fallback_text, sizeof(fallback_text), "%d", fallback);
    // INT_MAX counts as no upper limit: 1 and INT_MAX read "a number of 1 or more".
    log_replaced(name, shown, range_text(min, max == INT_MAX ? kNoLimit : max), fallback_text);
    value = fallback;
    return false;
}

bool parse_double_in_range(XML_PARSER& xp, const char* name, double& field, double min, double max,
                           double fallback, const char* label) {
    double value;
    if (!xp.parse_double(name, value)) return false;
    // The result can be ignored, as value already holds the fallback when the check fails.
    keep_in_range(label ? label : name, value, min, max, fallback);
    field = value;
    return true;
}

bool parse_int_in_range(XML_PARSER& xp, const char* name, int& field, int min, int max,
                        int fallback, const char* label) {
    int value;
    if (!xp.parse_int(name, value)) return false;
    // With range 0 to 10 and fallback 5, a parsed 50 stores 5 and still returns true.
    keep_in_range(label ? label : name, value, min, max, fallback);
    field = value;
    return true;
}
