#include "job/job_findings.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

constexpr size_t kShownValue = 80;

// One finding is one line: control bytes of a value or a message are
// written as escapes.
std::string one_line(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Length of the well-formed UTF-8 sequence at text[i] (2 to 4 bytes), or 0.
size_t utf8_sequence(const std::string& text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c >= 0xc2 && c <= 0xdf   ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    if (n == 0 || i + n > text.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
    }
    unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xe0 && c1 < 0xa0) return 0;   // overlong
    if (c == 0xed && c1 >= 0xa0) return 0;  // a surrogate
    if (c == 0xf0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xf4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return n;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char buf[16];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t n = utf8_sequence(text, i)) {
            out.append(text, i, n);
            i += n - 1;
        } else {
            snprintf(buf, sizeof(buf), "\\\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string json_or_null(bool present, const std::string& text) {
    return present ? json_string(text) : "null";
}

}  // namespace

std::string excerpt(const std::string& text) {
    if (text.size() <= kShownValue) return text;
    return text.substr(0, kShownValue) + "...";
}

std::string code(const std::string& text) {
    return "`" + text + "`";
}

std::string finding_line(const JOB_FINDING& f) {
    std::string s = f.file;
    if (f.line > 0) s += ":" + std::to_string(f.line);
    s += f.severity == FINDING_SEVERITY::ERROR ? ": error: " : ": warning: ";
    if (!f.element.empty()) {
        s += "<" + f.element + ">";
        if (f.has_value) s += " \"" + f.value + "\"";
        s += ": ";
    }
    s += f.message;
    if (!f.fix.empty()) s += "; " + f.fix;
    return one_line(s);
}

std::string finding_json(const JOB_FINDING& f) {
    return "{\"file\": " + json_string(f.file) +
           ", \"line\": " + (f.line > 0 ? std::to_string(f.line) : "null") + ", \"severity\": " +
           (f.severity == FINDING_SEVERITY::ERROR ? "\"error\"" : "\"warning\"") +
           ", \"element\": " + json_or_null(!f.element.empty(), f.element) +
           ", \"value\": " + json_or_null(f.has_value, f.value) +
           ", \"message\": " + json_string(f.message) +
           ", \"fix\": " + json_or_null(!f.fix.empty(), f.fix) + "}";
}

void sort_findings(JOB_CHECK& check) {
    std::vector<std::string> files;
    for (const JOB_FINDING& f : check.findings) {
        if (std::find(files.begin(), files.end(), f.file) == files.end()) files.push_back(f.file);
    }
    auto key = [&files](const JOB_FINDING& f) {
        long file = std::find(files.begin(), files.end(), f.file) - files.begin();
        return std::make_pair(file, f.line > 0 ? f.line : INT_MAX);
    };
    std::stable_sort(
        check.findings.begin(), check.findings.end(),
        [&key](const JOB_FINDING& a, const JOB_FINDING& b) { return key(a) < key(b); });
}

int JOB_CHECK::count(FINDING_SEVERITY severity) const {
    int n = 0;
    for (const JOB_FINDING& f : findings) n += f.severity == severity;
    return n;
}

const JOB_FINDING* JOB_CHECK::first_fatal() const {
    for (const JOB_FINDING& f : findings) {
        if (f.fatal) return &f;
    }
    return nullptr;
}

JOB_FINDING& FINDINGS::add(FINDING_SEVERITY severity, int line, const std::string& message,
                           const std::string& fix) {
    JOB_FINDING f;
    f.file = file_;
    f.line = line;
    f.severity = severity;
    f.message = message;
    f.fix = fix;
    out_.findings.push_back(f);
    return out_.findings.back();
}

JOB_FINDING& FINDINGS::about(FINDING_SEVERITY severity, int line, const std::string& element,
                             bool has_value, const std::string& value, const std::string& message,
                             const std::string& fix) {
    JOB_FINDING& f = add(severity, line, message, fix);
    f.element = element;
    if (has_value) {
        f.has_value = true;
        f.value = excerpt(value);
    }
    return f;
}
