// MFILE: a growable in-memory text buffer that can be written to a stream
// in one piece and forced to disk.
#ifndef VMPILOT_LIB_MFILE_H_
#define VMPILOT_LIB_MFILE_H_

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
  public:
    char* buf;  // pending text, NUL-terminated after len bytes
    int len;    // number of pending bytes
    FILE* f;    // stream written by flush(); set by open()

    MFILE();
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens the stream with kelpa_fopen; -108 when that fails, -101 when the
    // buffer cannot be allocated (the stream is then closed again).
    //
    // An append whose memory cannot be allocated leaves the pending text as
    // it was, reports the failure in its return value (0 items, -1) and makes
    // the next flush drop the pending text and return -101.
    int open(const char* path, const char* mode);
    // Appends size * nitems bytes; returns nitems, or 0 when nothing was appended.
    int write(const void* data, size_t size, size_t nitems);
    // Formats (at most 99999 characters) and appends; returns the length, or -1.
    int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends the text; returns its length, or -1.
    int puts(const char* text);
    // Appends one character; returns it, or -1.
    int _putchar(char c);
    // Writes the pending bytes to f, then fflush and fsync: 0, -101 (an append
    // was lost), -105, -216, -217.
    int flush();
    // Flushes and closes f when set, frees the buffer; always 0.
    int close();

  private:
    bool grow(size_t n);
    bool lost_ = false;  // an append failed since the last flush
    void append(const char* data, size_t n);
};

#endif  // VMPILOT_LIB_MFILE_H_
