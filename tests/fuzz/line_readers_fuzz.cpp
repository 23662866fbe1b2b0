// The line readers that pick one value out of a text (heartbeat and control
// messages, soft-link files, status lines), the line-wise element copiers,
// and the stream's own line reader.
//
// Input: the first line names the element to look for (at most 40
// characters); the rest is the text searched.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void check_value_readers(const char* text, const std::string& name) {
    const std::string tag = "<" + name + ">";
    match_tag(text, tag.c_str());
    int i_value;
    parse_int(text, tag.c_str(), i_value);
    double d_value;
    parse_double(text, tag.c_str(), d_value);
    bool b_value;
    parse_bool(text, name.c_str(), b_value);

    for (int len : {1, 2, 7, 256}) {
        std::vector<char> out(static_cast<size_t>(len), 'x');
        if (parse_str(text, tag.c_str(), out.data(), len)) {
            FUZZ_CHECK(strlen(out.data()) < static_cast<size_t>(len));
        }
        std::vector<char> attr(static_cast<size_t>(len), 'x');
        parse_attr(text, name.c_str(), attr.data(), len);
        FUZZ_CHECK(strlen(attr.data()) < static_cast<size_t>(len));
    }
    std::string s_value;
    parse_str(text, tag.c_str(), s_value);
}

void check_element_copiers(const std::string& body, const std::string& name) {
    FILE* stream = fmemopen(const_cast<char*>(body.data()), body.size() ? body.size() : 1, "r");
    FUZZ_CHECK(stream != nullptr);
    char* copy = nullptr;
    if (dup_element(stream, name.c_str(), &copy) == 0) {
        FUZZ_CHECK(copy != nullptr);
        free(copy);
    }
    fclose(stream);

    MIOFILE in;
    in.init_buf_read(body.c_str());
    std::string contents;
    copy_element_contents(in, ("</" + name + ">").c_str(), contents);
}

// Each complete line comes back once, cut to the buffer; the rest of a cut
// line and an unterminated last line are never returned.
void check_fgets(const std::string& body) {
    const std::string text(body.c_str());
    MIOFILE in;
    in.init_buf_read(text.c_str());
    char line[9];
    std::string joined;
    while (char* got = in.fgets(line, sizeof(line))) {
        FUZZ_CHECK(got == line);
        FUZZ_CHECK(strlen(line) < sizeof(line));
        joined += line;
        joined += '|';
    }
    std::string expected;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        expected += text.substr(start, std::min<size_t>(end - start + 1, sizeof(line) - 1));
        expected += '|';
    }
    FUZZ_CHECK(joined == expected);
}

void check_strip_whitespace(const std::string& body) {
    std::string as_string(body.c_str());
    std::vector<char> as_chars(as_string.begin(), as_string.end());
    as_chars.push_back('\0');
    strip_whitespace(as_string);
    strip_whitespace(as_chars.data());
    FUZZ_CHECK(as_string == as_chars.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = fuzz::as_string(data, size);
    size_t newline = input.find('\n');
    if (newline == std::string::npos || newline > 40) return 0;
    const std::string name(input.substr(0, newline).c_str());
    const std::string body = input.substr(newline + 1);

    check_value_readers(body.c_str(), name);
    check_element_copiers(body, name.empty() ? "x" : name);
    check_fgets(body);
    check_strip_whitespace(body);

    char* grown = nullptr;
    FUZZ_CHECK(strcat_realloc(&grown, body.c_str()) == 0);
    FUZZ_CHECK(strcat_realloc(&grown, name.c_str()) == 0);
    FUZZ_CHECK(std::string(grown) == std::string(body.c_str()) + name);
    free(grown);
    return 0;
}
