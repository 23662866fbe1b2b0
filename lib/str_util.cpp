/*
 * Copies and joins C strings within a byte limit, formats local time, and reduces URLs to a small
 * ASCII character set. The fixed-buffer url_to_name runs the std::string one and then strlcpy, so
 * a long name is cut to fit.
 */
#include "lib/str_util.h"

#include <cstring>
#include <ctime>

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t src_len = strlen(src);
    if (size == 0) return src_len;
    // One byte is kept for the terminator: "abcdef" with size 4 gives n = 3, and the returned 6,
    // not below size, tells the caller of the cut.
    size_t n = src_len < size - 1 ? src_len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return src_len;
}

// The caller passes a size larger than the current text; a text that
// already fills size bytes is left as it is.
int strlcat(char* dst, const char* src, size_t size) {
    size_t a = strlen(dst);
    size_t b = strlen(src);
    if (size != 0 && a < size) {
        // "ab" plus "cdef" in 5 bytes: 4 < 3 fails, so n = 5 - 2 - 1 = 2.
        size_t n = b < size - a ? b : size - a - 1;
        memcpy(dst + a, src, n);
        dst[a + n] = '\0';
    }
    return static_cast<int>(a + b);
}

std::string time_to_string(double t) {
    if (t == 0) return "---";
    char buf[99];
    time_t x = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&x, &tm) || strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm) == 0) {
        buf[0] = '\0';
    }
    return buf;
}

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

void url_to_name(const char* url, std::string& out) {
    const char* p = strstr(url, "://");
    out = p ? p + 3 : url;
    for (char& c : out) {
        if (!is_name_char(c)) c = '_';
    }
    if (!out.empty() && out.back() == '_') out.pop_back();
}

void url_to_name(const char* url, char* out, size_t size) {
    std::string name;
    url_to_name(url, name);
    strlcpy(out, name.c_str(), size);
}

void forward_copy(char* dst, const char* src) {
    // Front-to-back order reads a byte before the shifted text overwrites it; strcpy is undefined
    // on overlap.
    while ((*dst++ = *src++) != '\0') {
    }
}
