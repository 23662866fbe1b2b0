/*
 * Passes single messages through flag-guarded channels in shared memory, and creates, attaches and
 * removes the memory that holds them. The flag tells which side may touch the text next;
 * channel_force alone writes without looking at it. Memory comes from a System V segment found by
 * key or from a mapped file found by path, and each kind has its own detach function. The graphics
 * functions build a file name and then use the mapped-file ones.
 */
#include "runtime/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/unique_fd.h"

namespace {

char load_flag(const SHMEM_CHANNEL& channel) {
    return __atomic_load_n(&channel.buf[0], __ATOMIC_ACQUIRE);
}

void store_flag(SHMEM_CHANNEL& channel, char value) {
    __atomic_store_n(&channel.buf[0], value, __ATOMIC_RELEASE);
}

void put_text(SHMEM_CHANNEL& channel, const char* msg) {
    // With n capped at 1022, the terminator lands at index 1023 at most, the last byte of the
    // channel. A null msg gives n = 0 and leaves an empty text.
    size_t n = msg ? strnlen(msg, SHMEM_MAX_MSG_LEN) : 0;
    if (n) memcpy(channel.buf + 1, msg, n);
    channel.buf[1 + n] = 0;
}

}  // namespace

bool channel_full(const SHMEM_CHANNEL& channel) {
    return load_flag(channel) != 0;
}

bool channel_send(SHMEM_CHANNEL& channel, const char* msg) {
    // The check and the later store are separate steps, so two senders on one channel must exclude
    // each other; otherwise both could find it empty and mix their texts.
    if (channel_full(channel)) return false;
    put_text(channel, msg);
    store_flag(channel, 1);
    return true;
}

bool channel_get(SHMEM_CHANNEL& channel, char* out) {
    if (!channel_full(channel)) return false;
    // The text comes from another process: copy at most the message area
    // and terminate it here, whatever the writer left.
    memcpy(out, channel.buf + 1, SHMEM_MAX_MSG_LEN);
    out[SHMEM_MAX_MSG_LEN] = 0;
    // Lowering the flag gives the channel back to the sender, which may overwrite the text at
    // once, so the copy must be finished by now.
    store_flag(channel, 0);
    return true;
}

void channel_force(SHMEM_CHANNEL& channel, const char* msg) {
    put_text(channel, msg);
    store_flag(channel, 1);
}

void CLIENT_SHMEM::reset() {
    if (shm) memset(static_cast<void*>(shm), 0, sizeof(SHMEM_SEGMENT));
}

int attach_shmem(int key, void** pp) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int create_shmem(int key, int size, int gid, void** pp) {
    int id = shmget(key, size, IPC_CREAT | 0666);
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds buf;
        // IPC_SET writes owner, group and mode together, so the current values are read first and
        // only the group is changed.
        if (shmctl(id, IPC_STAT, &buf) < 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) < 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) < 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // A segment that is still attached outlives this call: the system frees it after the last
    // detach.
    if (shmctl(id, IPC_RMID, nullptr) < 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int detach_shmem(void* p) {
    return shmdt(p);
}

int print_shmem_info(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) < 0) return ERR_SHMGET;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
            id, static_cast<int>(buf.shm_segsz), static_cast<int>(buf.shm_nattch));
    return 0;
}

long shmem_size(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return -1;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) < 0) return -1;
    return static_cast<long>(buf.shm_segsz);
}

int attach_shmem_mmap(const char* path, void** pp, size_t min_size) {
    *pp = nullptr;
    // Without waiting, and only a regular file: a FIFO or a device in its
    // place is no segment.
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ERR_SHMGET;
    UNIQUE_FD closer(fd);
    struct stat sbuf;
    if (fstat(fd, &sbuf) < 0 || !S_ISREG(sbuf.st_mode) || sbuf.st_size <= 0) return ERR_SHMGET;
    // A file shorter than what the caller will touch would fault on access.
    if (static_cast<unsigned long long>(sbuf.st_size) < min_size) return ERR_SHMGET;
    size_t size = static_cast<size_t>(sbuf.st_size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_SHMGET;
    UNIQUE_FD closer(fd);
    struct stat sbuf;
    if (fstat(fd, &sbuf) < 0) return ERR_SHMGET;
    if (static_cast<unsigned long long>(sbuf.st_size) < size) {
        char zero = 0;
        // Writing the last byte grows the file: for size 8192 it goes to offset 8191, and the gap
        // before it reads as zeros. Bytes already in the file stay, and a longer file is not cut.
        if (pwrite(fd, &zero, 1, static_cast<off_t>(size - 1)) != 1) return ERR_SHMGET;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size);
}

void graphics_shmem_name(const char* prog_name, int slot, char* buf, int len) {
    // Program "demo" in slot 3 gives "kelpa_demo_3". The name has no directory, so creator and
    // attacher must run in the same one.
    snprintf(buf, static_cast<size_t>(len), "kelpa_%s_%d", prog_name, slot);
}

void* graphics_shmem_create(const char* prog_name, int slot, size_t size) {
    char name[256];
    graphics_shmem_name(prog_name, slot, name, sizeof(name));
    void* p = nullptr;
    if (create_shmem_mmap(name, size, &p)) return nullptr;
    // The mode given to open is reduced by the umask, that of chmod is not: with umask 022 a new
    // file starts as 0644 and ends as 0660.
    chmod(name, 0660);
    return p;
}

void* graphics_shmem_attach(const char* prog_name, int slot) {
    char name[256];
    graphics_shmem_name(prog_name, slot, name, sizeof(name));
    void* p = nullptr;
    if (attach_shmem_mmap(name, &p)) return nullptr;
    return p;
}
