// MIOFILE: a non-owning handle on one text source or sink.
//
// Reading pulls characters from an attached stdio stream or from a
// NUL-terminated text in memory. Writing appends printf-style output to an
// MFILE, a stream, or a fixed caller buffer. The handle never opens, closes
// or frees what it is attached to.
#ifndef VMPILOT_LIB_MIOFILE_H_
#define VMPILOT_LIB_MIOFILE_H_

#include <cstdio>

class MFILE;

class MIOFILE {
  public:
    MFILE* mf = nullptr;         // growable output buffer, or null
    char* wbuf = nullptr;        // fixed output buffer, or null
    int wlen = 0;                // capacity of wbuf in bytes
    const char* rbuf = nullptr;  // read cursor into a NUL-terminated text
    FILE* f = nullptr;           // attached stream, or null

    MIOFILE() = default;

    // Reading side.
    void init_file(FILE* stream);
    void init_buf_read(const char* text);

    // Next character, or EOF (-1). A text's NUL returns EOF without advancing.
    int _getc();
    // Pushes back one character previously read; returns c.
    int _ungetc(int c);
    // One line including its newline, cut to len - 1 characters. A text's
    // last line without a newline is never returned (null).
    char* fgets(char* buf, int len);

    // Writing side.
    void init_buf_write(char* buffer, int capacity);
    void init_mfile(MFILE* mfile);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

#endif  // VMPILOT_LIB_MIOFILE_H_
