/*
 * Passes text between guest and host through fixed places in an image file, with one control byte
 * for each direction. Taking a text reads the area first and clears the control byte last; putting
 * one fills the area first and sets the byte last. The image must already exist, as neither
 * function creates it.
 */
#include "testbed/vbox/guest_floppy.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "lib/unique_fd.h"

namespace standin {

namespace {

// A short read counts as a failure, so an image that is too small is reported as an error.
bool read_at(int fd, char* buf, size_t n, off_t off) {
    return pread(fd, buf, n, off) == static_cast<ssize_t>(n);
}

bool write_at(int fd, const char* buf, size_t n, off_t off) {
    return pwrite(fd, buf, n, off) == static_cast<ssize_t>(n);
}

}  // namespace

FloppyRead floppy_take_host_text(const std::string& image, std::string* text) {
    UNIQUE_FD fd(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return FloppyRead::kError;
    char ready = 0;
    if (!read_at(fd.get(), &ready, 1, kFloppyHostToGuestReady)) return FloppyRead::kError;
    if (ready != 1) return FloppyRead::kNothing;
    std::vector<char> area(kFloppyAreaSize);
    if (!read_at(fd.get(), area.data(), area.size(), 0)) return FloppyRead::kError;
    size_t len = 0;
    while (len < area.size() && area[len] != 0) len++;
    text->assign(area.data(), len);
    char zero = 0;
    if (!write_at(fd.get(), &zero, 1, kFloppyHostToGuestReady)) return FloppyRead::kError;
    return FloppyRead::kText;
}

bool floppy_put_guest_text(const std::string& image, const std::string& text) {
    UNIQUE_FD fd(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return false;
    // The whole zero-filled area is written, which ends the text and wipes what a longer earlier
    // one left.
    std::vector<char> area(kFloppyAreaSize, 0);
    size_t n = text.size() < area.size() - 1 ? text.size() : area.size() - 1;
    for (size_t i = 0; i < n; i++) area[i] = text[i];
    char one = 1;
    return write_at(fd.get(), area.data(), area.size(), kFloppyAreaSize) &&
           write_at(fd.get(), &one, 1, kFloppyGuestToHostReady);
}

}  // namespace standin
