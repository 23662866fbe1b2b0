/*
 * Directs character reads and formatted writes to whichever source or sink is attached. Reading
 * prefers the stream f to the text rbuf, while printf() tries mf, then f, then wbuf, so f serves
 * both directions. The init methods set their own pointers and leave the others alone, so with
 * several attached this order decides.
 */
#include "lib/miofile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/mfile.h"

void MIOFILE::init_file(FILE* stream) {
    f = stream;
}

void MIOFILE::init_buf_read(const char* text) {
    rbuf = text;
}

int MIOFILE::_getc() {
    if (f) return fgetc(f);
    if (!rbuf || *rbuf == '\0') return EOF;
    // The cast keeps byte 0xff at 255, distinct from EOF.
    return static_cast<unsigned char>(*rbuf++);
}

int MIOFILE::_ungetc(int c) {
    // Pushing back EOF is a no-op, so a cursor resting on the NUL never moves.
    if (c == EOF) return EOF;
    if (f) return ungetc(c, f);
    // For a text the cursor just steps back and c is not stored, so c must be the character last
    // read and the cursor must be past the start.
    if (rbuf) rbuf--;
    return c;
}

char* MIOFILE::fgets(char* buf, int len) {
    if (f) return ::fgets(buf, len, f);
    if (!rbuf || len <= 0) return nullptr;
    const char* newline = strchr(rbuf, '\n');
    if (!newline) return nullptr;
    size_t line_len = static_cast<size_t>(newline - rbuf) + 1;
    size_t copy_len = line_len;
    if (copy_len > static_cast<size_t>(len - 1)) copy_len = static_cast<size_t>(len - 1);
    memcpy(buf, rbuf, copy_len);
    buf[copy_len] = '\0';
    rbuf += line_len;
    return buf;
}

void MIOFILE::init_buf_write(char* buffer, int capacity) {
    wbuf = buffer;
    wlen = capacity;
    if (wbuf && wlen > 0) wbuf[0] = '\0';
}

void MIOFILE::init_mfile(MFILE* mfile) {
    mf = mfile;
}

int MIOFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result;
    if (mf) {
        result = mf->vprintf(format, args);
    } else if (f) {
        result = vfprintf(f, format, args);
    } else if (wbuf && wlen > 0) {
        // The end of the existing text is searched for on each call, which makes successive calls
        // append. The search is bounded by the capacity in case no NUL is found.
        size_t cur = strnlen(wbuf, static_cast<size_t>(wlen));
        if (cur >= static_cast<size_t>(wlen)) cur = static_cast<size_t>(wlen) - 1;
        result = vsnprintf(wbuf + cur, static_cast<size_t>(wlen) - cur, format, args);
    } else {
        result = -1;
    }
    va_end(args);
    return result;
}
