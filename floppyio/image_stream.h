// A read/write file opened on a floppy image, with the good/failed state of a
// stream: once an operation fails the stream stays failed until clear().
// Reads and writes address absolute offsets, so the two sides of the channel
// never depend on a shared file position.
#ifndef VMPILOT_FLOPPYIO_IMAGE_STREAM_H
#define VMPILOT_FLOPPYIO_IMAGE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace FloppyIO {

class ImageStream {
  public:
    ImageStream() = default;
    ~ImageStream();
    ImageStream(const ImageStream&) = delete;
    ImageStream& operator=(const ImageStream&) = delete;

    // Opens path for reading and writing; truncate also creates a missing file
    // and empties an existing one. Returns false (and leaves the stream
    // failed) when the file cannot be opened. The descriptor is close-on-exec
    // so that no child process inherits the image.
    bool open(const std::string& path, bool truncate);
    void close();

    bool is_open() const { return fd_ >= 0; }
    // Open and no operation has failed since the last clear().
    bool good() const { return fd_ >= 0 && !failed_; }
    void clear() { failed_ = false; }

    // Reads exactly size bytes at offset. A short read (the image ends
    // earlier) fills the rest with zero bytes and fails the stream.
    bool read_at(int64_t offset, char* data, size_t size);
    // Writes exactly size bytes at offset; a short write fails the stream.
    bool write_at(int64_t offset, const char* data, size_t size);
    // The writes go straight to the file, so only the state is checked here.
    bool flush() { return good(); }

  private:
    int fd_ = -1;
    bool failed_ = true;
};

}  // namespace FloppyIO

#endif
