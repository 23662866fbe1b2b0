/*
 * Collects output in one malloc'ed buffer and hands it to a stream in a single fwrite. Each append
 * path (write, vprintf, puts, _putchar) first calls grow to make room and then append to copy and
 * terminate, so a failed allocation leaves the pending bytes as they were. Such a failure sets
 * lost_, which flush turns into an error instead of writing an incomplete text. After close the
 * object holds neither buffer nor stream and can be opened or appended to again.
 */
#include "lib/mfile.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

constexpr size_t kInitialSize = 65536;
constexpr int kPrintfBufSize = 100000;

}  // namespace

MFILE::MFILE() : buf(static_cast<char*>(malloc(kInitialSize))), len(0), f(nullptr) {
    // A failed malloc is tolerated here: open and grow both try again when buf is null.
    if (buf) buf[0] = '\0';
}

MFILE::~MFILE() {
    free(buf);
}

int MFILE::open(const char* path, const char* mode) {
    f = kelpa_fopen(path, mode);
    if (!f) return ERR_FOPEN;
    if (!buf) {
        buf = static_cast<char*>(malloc(kInitialSize));
        if (!buf) {
            fclose(f);
            f = nullptr;
            return ERR_MALLOC;
        }
        buf[0] = '\0';
        len = 0;
    }
    return 0;
}

// Grows the buffer to exactly the pending text plus n bytes and its
// terminator; a missing buffer is replaced by a fresh one of at least the
// initial size. False when the allocation fails.
bool MFILE::grow(size_t n) {
    // len is an int, so the text and its terminator must stay within INT_MAX bytes. Comparing n
    // with the room left avoids a sum that could wrap.
    if (n > static_cast<size_t>(INT_MAX - 1 - len)) return false;
    size_t need = static_cast<size_t>(len) + n + 1;
    char* grown;
    if (buf) {
        // realloc keeps the old block valid on failure, so buf is replaced only after the result
        // is checked. The block may move, so the data of an append must not point into buf.
        grown = static_cast<char*>(realloc(buf, need));
    } else {
        len = 0;
        need = n + 1;
        grown = static_cast<char*>(malloc(need > kInitialSize ? need : kInitialSize));
    }
    if (!grown) return false;
    buf = grown;
    return true;
}

void MFILE::append(const char* data, size_t n) {
    memcpy(buf + len, data, n);
    len += static_cast<int>(n);
    buf[len] = '\0';
}

int MFILE::write(const void* data, size_t size, size_t nitems) {
    size_t n = size * nitems;
    // A wrapped product would ask grow for too little room; dividing it by nitems then no longer
    // gives size.
    bool overflow = nitems != 0 && n / nitems != size;
    if (overflow || !grow(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                len, static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
        lost_ = true;
        return 0;
    }
    append(static_cast<const char*>(data), n);
    return static_cast<int>(nitems);
}

int MFILE::vprintf(const char* format, va_list args) {
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[kPrintfBufSize]);
    if (!scratch) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len,
                kPrintfBufSize);
        lost_ = true;
        return -1;
    }
    // Formatting ends before grow can move buf, so an argument may point into the pending text.
    // The result excludes the NUL, which makes 99999 the longest length that fits.
    int k = vsnprintf(scratch.get(), kPrintfBufSize, format, args);
    if (k < 0 || k >= kPrintfBufSize) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, kPrintfBufSize);
        return -1;
    }
    if (!grow(static_cast<size_t>(k))) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, k);
        lost_ = true;
        return -1;
    }
    append(scratch.get(), static_cast<size_t>(k));
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int k = vprintf(format, args);
    va_end(args);
    return k;
}

int MFILE::puts(const char* text) {
    size_t n = strlen(text);
    if (!grow(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", len,
                static_cast<int>(n));
        lost_ = true;
        return -1;
    }
    append(text, n);
    return static_cast<int>(n);
}

int MFILE::_putchar(char c) {
    if (!grow(1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", len);
        lost_ = true;
        return -1;
    }
    append(&c, 1);
    // The cast keeps a byte such as 0xFF apart from the -1 of a failure: it comes back as 255.
    return static_cast<unsigned char>(c);
}

int MFILE::flush() {
    // Text that could not be appended makes what is pending incomplete; it
    // is dropped rather than written as if whole.
    if (lost_) {
        lost_ = false;
        len = 0;
        if (buf) buf[0] = '\0';
        return ERR_MALLOC;
    }
    if (!f) {
        // Nothing to write to: the pending text is dropped and reported lost.
        len = 0;
        if (buf) buf[0] = '\0';
        return ERR_FWRITE;
    }
    size_t pending = static_cast<size_t>(len);
    // With nothing pending both counts are 0, and the call still goes on to fflush and fsync.
    size_t written = pending && buf ? fwrite(buf, 1, pending, f) : 0;
    len = 0;
    if (buf) buf[0] = '\0';
    if (written != pending) return ERR_FWRITE;
    if (fflush(f) != 0) return ERR_FFLUSH;
    if (fsync(fileno(f)) != 0) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (f) {
        // The result is discarded here, so a caller that must know whether the text reached the
        // disk calls flush before close.
        flush();
        fclose(f);
        f = nullptr;
    }
    if (buf) {
        free(buf);
        buf = nullptr;
    }
    len = 0;
    lost_ = false;
    return 0;
}
