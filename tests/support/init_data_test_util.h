// Helpers for the init data tests: records to and from text through real
// streams, and stderr capture.
#ifndef VMPILOT_TESTS_SUPPORT_INIT_DATA_TEST_UTIL_H
#define VMPILOT_TESTS_SUPPORT_INIT_DATA_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/miofile.h"
#include "lib/parse.h"
#include "runtime/app_init_data.h"
#include "tests/support/slot_dir_test.h"

// A temporary stream holding text, positioned at its start.
inline FILE* stream_with(const std::string& text) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

inline std::string stream_text(FILE* f) {
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    return text;
}

// Parses text as an init data file; what the reader printed goes to *err.
inline int parse_init_text(const std::string& text, APP_INIT_DATA& aid,
                           std::string* err = nullptr) {
    FILE* f = stream_with(text);
    if (!f) return -999;
    ::testing::internal::CaptureStderr();
    int rc = parse_init_data_file(f, aid);
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (err) *err = printed;
    fclose(f);
    return rc;
}

inline std::string init_text(const APP_INIT_DATA& aid) {
    FILE* f = tmpfile();
    if (!f) return "";
    write_init_data_file(f, aid);
    std::string text = stream_text(f);
    fclose(f);
    return text;
}

// Runs a record reader on the element in text, after reading its start tag.
template <typename Reader>
int read_element(const std::string& text, Reader reader) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (xp.get_tag()) return -999;
    return reader(xp);
}

// Output of a record writer.
template <typename Writer>
std::string written(Writer writer) {
    FILE* f = tmpfile();
    if (!f) return "";
    MIOFILE out;
    out.init_file(f);
    writer(out);
    std::string text = stream_text(f);
    fclose(f);
    return text;
}

using test_support::Contains;

#endif
