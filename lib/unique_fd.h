// A file descriptor that closes itself.
#ifndef VMPILOT_LIB_UNIQUE_FD_H
#define VMPILOT_LIB_UNIQUE_FD_H

#include <unistd.h>

// Sole owner of one descriptor; a negative value means that it holds none. Moving hands the
// descriptor over and leaves -1 behind, so one close is made.
class UNIQUE_FD {
  public:
    explicit UNIQUE_FD(int fd = -1) : fd_(fd) {}
    ~UNIQUE_FD() { reset(); }
    UNIQUE_FD(const UNIQUE_FD&) = delete;
    UNIQUE_FD& operator=(const UNIQUE_FD&) = delete;
    UNIQUE_FD(UNIQUE_FD&& other) noexcept : fd_(other.release()) {}
    UNIQUE_FD& operator=(UNIQUE_FD&& other) noexcept {
        // release() runs first, so a self-move finds -1 in reset and stores the same descriptor
        // back.
        reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

#endif
