#include "floppyio/image_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "lib/own_file.h"

namespace FloppyIO {

ImageStream::~ImageStream() {
    close();
}

bool ImageStream::open(const std::string& path, bool truncate) {
    close();
    // The image is this program's own file in the slot: a link at its name
    // is never followed (a new image replaces it, an existing one is refused).
    int mode = O_RDWR;
    if (truncate) mode |= O_CREAT | O_TRUNC;
    fd_ = open_own_file(path.c_str(), mode, 0666);
    failed_ = fd_ < 0;
    return !failed_;
}

void ImageStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    failed_ = true;
}

bool ImageStream::read_at(int64_t offset, char* data, size_t size) {
    size_t done = 0;
    while (good() && done < size) {
        ssize_t n = pread(fd_, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file, so a range reaching past it fails.
        if (n <= 0) failed_ = true;
        if (n > 0) done += static_cast<size_t>(n);
    }
    // Bytes not read become zero: 7 of 10 read leaves three zeros.
    if (done < size) memset(data + done, 0, size - done);
    return good();
}

bool ImageStream::write_at(int64_t offset, const char* data, size_t size) {
    size_t done = 0;
    while (good() && done < size) {
        ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed_ = true;
        if (n > 0) done += static_cast<size_t>(n);
    }
    return good();
}

}  // namespace FloppyIO
