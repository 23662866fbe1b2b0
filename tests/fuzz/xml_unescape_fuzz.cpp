// xml_unescape over any text, and the pair xml_escape / xml_unescape: what
// one writes the other reads back, and a short output buffer only ever cuts
// the escaped text, never overruns it.
#include <cstring>
#include <string>
#include <vector>

#include "lib/parse.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// xml_escape drops the control characters that XML 1.0 cannot carry.
std::string without_dropped_controls(const std::string& text) {
    std::string kept;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 32 || u == 9 || u == 10 || u == 13) kept += c;
    }
    return kept;
}

std::string escaped(const std::string& text, int len) {
    std::vector<char> out(static_cast<size_t>(len));
    xml_escape(text.c_str(), out.data(), len);
    FUZZ_CHECK(strlen(out.data()) < static_cast<size_t>(len));
    return out.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::as_string(data, size).c_str());

    // In place on a buffer of exactly the text's size, and on a string.
    std::vector<char> chars(text.begin(), text.end());
    chars.push_back('\0');
    xml_unescape(chars.data());
    FUZZ_CHECK(strlen(chars.data()) <= text.size());
    std::string unescaped_string = text;
    xml_unescape(unescaped_string);
    FUZZ_CHECK(unescaped_string == std::string(chars.data()));

    // Round trip: room for the longest escape of every byte ("&#255;").
    const int roomy = static_cast<int>(text.size()) * 6 + 8;
    const std::string full = escaped(text, roomy);
    std::string back = full;
    xml_unescape(back);
    FUZZ_CHECK(back == without_dropped_controls(text));

    for (int len : {1, 2, 8, 9, 33}) {
        const std::string cut = escaped(text, len);
        FUZZ_CHECK(full.compare(0, cut.size(), cut) == 0);
    }
    return 0;
}
