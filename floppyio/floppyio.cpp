#include "floppyio/floppyio.h"

#include <errno.h>
#include <time.h>

#include <vector>

#include "lib/util.h"

namespace FloppyIO {

namespace {

const char kNotReady[] = "Stream is not ready!";

// Sleeps the whole interval even when signals (the runtime's 0.1-second
// timer) interrupt it.
void sleep_seconds(double seconds) {
    // Splits the interval into whole seconds and nanoseconds: 0.25 becomes 0 s and 250000000 ns.
    // An interrupted nanosleep stores the remaining time in left, so the next round sleeps only
    // the rest.
    struct timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

FloppyIOException::FloppyIOException(int code, const std::string& message)
    : code(code), message(message) {
    what_text_ = message + ". Error code = " + std::to_string(code);
}

FloppyIO::FloppyIO(const std::string& filename, int flags) : stream(new ImageStream) {
    error_code = 0;
    error_text.clear();
    if (flags & F_THROW) throw_errors = true;

    // Without F_NOCREATE the open truncates, so old contents are gone even when F_NORESET skips
    // the zero-fill below.
    bool opened = stream->open(filename, !(flags & F_NOCREATE));
    if (flags & F_NOCREATE) {
        if (!opened) {
            stream->clear();
            if (!stream->open(filename, true)) {
                set_error(ERR_OPEN_FAILED,
                          "Error while creating floppy I/O file, because it wasn't found even "
                          "though F_NOCREATE was specified!");
                return;
            }
            // A freshly created image is zero-filled whatever the flags say.
            flags &= ~F_NORESET;
        }
    } else if (!opened) {
        set_error(ERR_OPEN_FAILED, "Error while creating floppy I/O file!");
        return;
    }

    image_size = IMAGE_SIZE;
    input_size = AREA_SIZE;
    output_size = AREA_SIZE;
    if (flags & F_GUEST) {
        input_offset = HOST_TO_GUEST_OFFSET;
        output_offset = GUEST_TO_HOST_OFFSET;
        input_ready_offset = HOST_TO_GUEST_READY_OFFSET;
        output_ready_offset = GUEST_TO_HOST_READY_OFFSET;
    } else {
        input_offset = GUEST_TO_HOST_OFFSET;
        output_offset = HOST_TO_GUEST_OFFSET;
        input_ready_offset = GUEST_TO_HOST_READY_OFFSET;
        output_ready_offset = HOST_TO_GUEST_READY_OFFSET;
    }

    synchronized = (flags & F_SYNC) != 0;
    sync_timeout = 5;

    if (!(flags & F_NORESET)) reset();
}

FloppyIO::~FloppyIO() = default;

void FloppyIO::reset() {
    if (!ready()) {
        set_error(ERR_NOT_READY, kNotReady);
        return;
    }
    std::vector<char> zeros(IMAGE_SIZE, '\0');
    stream->write_at(0, zeros.data(), zeros.size());
    stream->flush();
}

bool FloppyIO::write_control_byte(int offset, char value) {
    if (!stream->write_at(offset, &value, 1)) return false;
    return stream->flush();
}

int FloppyIO::send(const std::string& text) {
    // The buffer covers the whole area, not just the text, so the zeros after a short text wipe
    // out a longer earlier one.
    std::vector<char> area(static_cast<size_t>(output_size > 0 ? output_size : 0), '\0');
    if (!ready()) return set_error(ERR_NOT_READY, kNotReady);

    size_t length = text.size();
    if (length > static_cast<size_t>(MAX_TEXT_LENGTH)) length = MAX_TEXT_LENGTH;
    text.copy(area.data(), length);

    const char kNoGood[] = "I/O Stream reported no-good state while sending!";
    if (!stream->good()) return set_error(ERR_STREAM_FAILED, kNoGood);
    if (!stream->write_at(output_offset, area.data(), area.size())) {
        return set_error(ERR_STREAM_FAILED, kNoGood);
    }
    // Raised only after the text is written, so a peer that waits for 0x01 does not read a
    // half-written area.
    write_control_byte(output_ready_offset, 0x01);

    if (synchronized) {
        // The peer's receive() puts the byte back to 0x00. On a timeout the text stays in the
        // image although an error is returned.
        int result = wait_sync(output_ready_offset, 0x00, sync_timeout);
        if (result < 0) return result;
    }
    return static_cast<int>(length);
}

int FloppyIO::receive(std::string& text) {
    if (!ready()) return set_error(ERR_NOT_READY, kNotReady);
    if (synchronized) {
        int result = wait_sync(input_ready_offset, 0x01, sync_timeout);
        if (result < 0) return result;
    }

    const char kNoGood[] = "I/O Stream reported no-good state while receiving!";
    if (!stream->good()) return set_error(ERR_STREAM_FAILED, kNoGood);
    std::vector<char> area(static_cast<size_t>(input_size), '\0');
    // An image cut short (the peer truncated it) fails here rather than
    // passing off part of a text as the whole.
    if (!stream->read_at(input_offset, area.data(), area.size())) {
        return set_error(ERR_STREAM_FAILED, kNoGood);
    }
    // Lowered only after the area has been copied, because a synchronized sender takes 0x00 as
    // leave to go on and may then overwrite the text.
    write_control_byte(input_ready_offset, 0x00);

    size_t length = 0;
    while (length < area.size() && area[length] != '\0') ++length;
    text.assign(area.data(), length);
    return static_cast<int>(length);
}

std::string FloppyIO::receive() {
    std::string text;
    if (receive(text) < 0) text.clear();
    return text;
}

bool FloppyIO::ready() const {
    return error_code == 0 && stream && stream->good();
}

void FloppyIO::clear() {
    error_code = 0;
    error_text.clear();
    last_message_.clear();
    if (stream) stream->clear();
}

int FloppyIO::wait_sync(int offset, char value, int timeout) {
    // The deadline is on the monotonic clock: a step of the wall clock must
    // neither end the wait early nor stretch it.
    double deadline = monotonic_time() + timeout;
    for (;;) {
        if (timeout != 0 && monotonic_time() > deadline) {
            return set_error(ERR_SYNC_TIMEOUT, "Timed-out while waiting for sync!");
        }
        if (!stream->good()) {
            return set_error(ERR_STREAM_FAILED,
                             "I/O Stream reported no-good state while waiting for sync!");
        }
        char byte = 0;
        if (stream->read_at(offset, &byte, 1) && byte == value) return 0;
        sleep_seconds(0.25);
    }
}

int FloppyIO::set_error(int code, const std::string& message) {
    error_code = code;
    // Earlier errors are nested in parentheses: A followed by B reads "B (A)".
    if (error_text.empty()) {
        error_text = message;
    } else {
        error_text = message + " (" + error_text + ")";
    }
    last_message_ = message;
    return code;
}

FloppyIOException FloppyIO::last_exception() const {
    return FloppyIOException(error_code, last_message_);
}

}  // namespace FloppyIO
