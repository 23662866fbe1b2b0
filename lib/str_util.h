// Bounded string copies, time stamps and URL-derived names.
#ifndef VMPILOT_LIB_STR_UTIL_H_
#define VMPILOT_LIB_STR_UTIL_H_

#include <cstddef>
#include <string>

// Copies at most size - 1 characters of src and terminates (nothing when
// size is 0). Returns strlen(src).
size_t strlcpy(char* dst, const char* src, size_t size);

// Appends src so that dst stays within size bytes including its terminator
// (nothing when size is 0). Returns strlen(dst before) + strlen(src).
int strlcat(char* dst, const char* src, size_t size);

// Local time as "%d-%b-%Y %H:%M:%S", or "---" for exactly 0.
std::string time_to_string(double t);

// The part of url after the first "://", every character other than an
// ASCII letter, digit, '-', '.' or '_' replaced by '_', one trailing '_'
// removed.
void url_to_name(const char* url, std::string& out);
void url_to_name(const char* url, char* out, size_t size);

// Copies src with its terminator to dst from the front; valid when dst lies
// before src in the same buffer (shifting a text left).
void forward_copy(char* dst, const char* src);

#endif  // VMPILOT_LIB_STR_UTIL_H_
