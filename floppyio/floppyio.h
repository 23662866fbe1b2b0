// A text channel between host and guest on a plain file that the VM sees as a
// floppy disk. Each side owns one half of the image for its outgoing text and
// one control byte that says whether that text waits to be read.
//
// Image layout (28672 bytes):
//   0      14335  text host -> guest
//   14335  14335  text guest -> host
//   28670  1      control byte of the host's text  (0x01 written, 0x00 read)
//   28671  1      control byte of the guest's text
// A text is at most 14334 bytes, so at least one zero byte follows it.
//
// Errors are returned as negative codes and accumulated in error_text; no
// operation throws.
#ifndef VMPILOT_FLOPPYIO_FLOPPYIO_H
#define VMPILOT_FLOPPYIO_FLOPPYIO_H

#include <exception>
#include <memory>
#include <string>

#include "floppyio/image_stream.h"

namespace FloppyIO {

// Constructor flags.
constexpr int F_NORESET = 1;   // keep the image's contents
constexpr int F_NOCREATE = 2;  // open an existing image without truncating it
constexpr int F_SYNC = 4;      // wait for the peer after sending and before receiving
constexpr int F_THROW = 8;     // errors are also made available as FloppyIOException
constexpr int F_GUEST = 16;    // use the guest side's halves

// Error codes.
constexpr int ERR_STREAM_FAILED = -1;
constexpr int ERR_SYNC_TIMEOUT = -2;
constexpr int ERR_OPEN_FAILED = -3;
constexpr int ERR_NOT_READY = -4;

// Image geometry.
constexpr int IMAGE_SIZE = 28672;
constexpr int AREA_SIZE = 14335;
constexpr int MAX_TEXT_LENGTH = AREA_SIZE - 1;
constexpr int HOST_TO_GUEST_OFFSET = 0;
constexpr int GUEST_TO_HOST_OFFSET = AREA_SIZE;
constexpr int HOST_TO_GUEST_READY_OFFSET = 28670;
constexpr int GUEST_TO_HOST_READY_OFFSET = 28671;

class FloppyIOException : public std::exception {
  public:
    FloppyIOException(int code, const std::string& message);
    ~FloppyIOException() override = default;
    // The message, then ". Error code = ", then the code in decimal.
    const char* what() const noexcept override { return what_text_.c_str(); }

    int code;
    std::string message;

  private:
    std::string what_text_;
};

class FloppyIO {
  public:
    // Opens (and unless F_NORESET zero-fills) the image; see ready().
    FloppyIO(const std::string& filename, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Sends at most 14334 bytes of text; returns the number of bytes sent or a
    // negative error code.
    int send(const std::string& text);
    // Receives the peer's text; returns its length or a negative error code.
    int receive(std::string& text);
    // The peer's text, empty on error.
    std::string receive();

    // Overwrites the whole image with zero bytes.
    void reset();
    // No error recorded and the stream is usable.
    bool ready() const;
    // Forgets the recorded errors and the stream's failed state.
    void clear();
    // Waits until the byte at offset equals value; timeout 0 waits forever.
    int wait_sync(int offset, char value, int timeout);
    // Records an error (newest message first) and returns code.
    int set_error(int code, const std::string& message);

    // The error that the throwing mode would raise: the last error's code and
    // message (code 0 and an empty message when none was recorded).
    FloppyIOException last_exception() const;

    int input_offset = 0;
    int input_size = 0;
    int output_offset = 0;
    int output_size = 0;
    int input_ready_offset = 0;
    int output_ready_offset = 0;
    bool synchronized = false;
    int sync_timeout = 0;
    int error_code = 0;
    std::string error_text;
    bool throw_errors = false;
    std::unique_ptr<ImageStream> stream;
    int image_size = 0;

  private:
    bool write_control_byte(int offset, char value);

    std::string last_message_;
};

}  // namespace FloppyIO

#endif
