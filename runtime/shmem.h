// The shared segment between the client and the task: eight one-way message
// channels of 1024 bytes, reached either as a System V segment found by its
// key or as a file in the slot directory mapped into memory.
//
// Each channel holds at most one NUL-terminated text of up to 1022
// characters and a flag byte that says whether it waits to be read. There
// is no lock: the writer puts the text first and sets the flag last; the
// reader copies the text first and clears the flag last. The flag byte is
// accessed with acquire/release operations so that neither the compiler nor
// the processor reorders the text around it.
#ifndef VMPILOT_RUNTIME_SHMEM_H_
#define VMPILOT_RUNTIME_SHMEM_H_

#include <cstddef>

constexpr int SHMEM_CHANNEL_SIZE = 1024;
constexpr int SHMEM_MSG_SIZE = SHMEM_CHANNEL_SIZE - 1;  // message area
constexpr int SHMEM_MAX_MSG_LEN = SHMEM_MSG_SIZE - 1;   // characters of one text
constexpr int SHMEM_NCHANNELS = 8;

// Name of the mapped segment file in the slot directory (shm_key -1).
constexpr const char* MMAPPED_FILE_NAME = "kelpa_mmap_file";

struct SHMEM_CHANNEL {
    char buf[SHMEM_CHANNEL_SIZE];  // [0]: full flag, [1..]: the message
};

// When the channel is empty: copy at most 1022 characters of msg and a NUL,
// then raise the flag; true. When it is full: false, nothing changes.
bool channel_send(SHMEM_CHANNEL& channel, const char* msg);
// When a message waits: copy it (at most 1022 characters and a NUL) into
// out, which holds at least SHMEM_MSG_SIZE bytes, then clear the flag; true.
bool channel_get(SHMEM_CHANNEL& channel, char* out);
// Copy as channel_send does and raise the flag even when the previous
// message was not read.
void channel_force(SHMEM_CHANNEL& channel, const char* msg);
// A message waits.
bool channel_full(const SHMEM_CHANNEL& channel);

// The eight channels in their fixed order.
struct SHMEM_SEGMENT {
    SHMEM_CHANNEL process_control_request;  // client -> task: suspend, resume, ...
    SHMEM_CHANNEL reserved1;                // belongs to the client side
    SHMEM_CHANNEL reserved2;                // belongs to the client side
    SHMEM_CHANNEL graphics_reply;           // task -> client: web and desktop addresses
    SHMEM_CHANNEL heartbeat;                // client -> task
    SHMEM_CHANNEL app_status;               // task -> client: CPU times, fraction done
    SHMEM_CHANNEL trickle_up;               // task -> client: trickle and upload notices
    SHMEM_CHANNEL trickle_down;             // client -> task: trickle-down, upload outcomes
};
static_assert(sizeof(SHMEM_SEGMENT) == SHMEM_NCHANNELS * SHMEM_CHANNEL_SIZE,
              "the segment is eight packed channels");

// The task's handle on the attached segment; null until attached.
struct CLIENT_SHMEM {
    SHMEM_SEGMENT* shm = nullptr;
    // Zeroes all 8192 bytes: every channel empty.
    void reset();
};

// System V segments. The out pointer receives the attached address.
// Finds the existing segment by key and attaches it read-write: 0, -144
// (shmget), -146 (shmat).
int attach_shmem(int key, void** pp);
// Creates or opens the segment (mode 0666, else 0600), optionally hands it
// to a group (gid 0 keeps it), then attaches it: 0, -144 or -146.
int create_shmem(int key, int size, int gid, void** pp);
// Marks the segment for removal; 0 also when none exists, -145 on failure.
int destroy_shmem(int key);
// Detaches; the system call's result.
int detach_shmem(void* p);
// Prints key, id, size and attach count on stderr: 0, or -144 when there is
// no such segment.
int print_shmem_info(int key);
// Size in bytes of the segment with that key, or -1 when none exists.
long shmem_size(int key);

// Mapped files. attach_shmem_mmap maps the whole existing file shared and
// read-write: 0, or -144 when it does not open, is empty, or is smaller
// than min_size. create_shmem_mmap opens or creates it (mode 0666), extends
// it to size and maps size bytes: 0 or -144.
int attach_shmem_mmap(const char* path, void** pp, size_t min_size = 0);
int create_shmem_mmap(const char* path, size_t size, void** pp);
// Unmaps; the system call's result.
int detach_shmem_mmap(void* p, size_t size);

// Shared memory of a graphics program: the file "kelpa_<program>_<slot>",
// slot being the init data's slot number.
void graphics_shmem_name(const char* prog_name, int slot, char* buf, int len);
void* graphics_shmem_create(const char* prog_name, int slot, size_t size);
void* graphics_shmem_attach(const char* prog_name, int slot);

#endif  // VMPILOT_RUNTIME_SHMEM_H_
