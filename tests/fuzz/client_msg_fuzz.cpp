// Messages from the client on the shared channels (heartbeat, process
// control, trickle down) as the timer thread takes and applies them, and the
// upload outcome files that a trickle-down message makes it read.
//
// Input: the first byte picks the channel; the rest is the channel's raw
// message area, NUL-terminated or not.
#include <cstdint>
#include <cstring>

#include "runtime/kelpa_api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer.h"
#include "runtime/trickle.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz::enter_scratch_slot();
    // A runtime of its own for each input, with the driver's options: the
    // runtime records requests and never acts on them itself.
    RUNTIME_STATE state;
    {
        MUTEX_LOCK lock(state.control_mutex);
        state.options = KELPA_OPTIONS{};
        state.options.handle_process_control = 1;
    }

    SHMEM_CHANNEL channel;
    memset(channel.buf, 'A', sizeof(channel.buf));
    size_t n = size - 1 < sizeof(channel.buf) - 1 ? size - 1 : sizeof(channel.buf) - 1;
    memcpy(channel.buf + 1, data + 1, n);
    channel.buf[0] = 1;
    char msg[SHMEM_MSG_SIZE];
    FUZZ_CHECK(channel_get(channel, msg));
    FUZZ_CHECK(!channel_full(channel));
    FUZZ_CHECK(strlen(msg) <= static_cast<size_t>(SHMEM_MAX_MSG_LEN));

    switch (data[0] % 4) {
        case 0:
            apply_heartbeat_msg(state, msg);
            break;
        case 1:
            apply_process_control_msg(state, msg);
            break;
        case 2:
            apply_trickle_down_msg(state, msg);
            break;
        default:
            fuzz::write_file("kelpa_ufs_fuzz", data + 1, size - 1);
            handle_upload_file_status(state);
            remove("kelpa_ufs_fuzz");
            break;
    }
    return 0;
}
