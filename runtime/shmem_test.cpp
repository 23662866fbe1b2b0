/*
 * Tests the shared-memory code at two levels: a single message channel, and whole segments reached
 * through a mapped file or a System V key. The channel tests work on a zeroed channel inside the
 * fixture, so they need no mapping. The segment tests map the same memory twice in one process,
 * send through one mapping and look through the other. A channel holds one message at a time: a
 * send fills it, a get empties it, and a plain send in between is refused. Attach failures are
 * expected as -144.
 */
#include "runtime/shmem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/slot_dir_test.h"

namespace {

class RuntimeShmemTest : public test_support::TempDirTest {
  protected:
    // Creates the file or empties an existing one, then extends it to size with zero bytes. A
    // failed ASSERT leaves only this helper, so the calling test would run on.
    void write_file(const char* name, size_t size) {
        int fd = open(path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        if (size) {
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        }
        close(fd);
    }

    // Zero bytes are the empty state, so the first send of a test is accepted.
    SHMEM_CHANNEL channel_{};
};

TEST_F(RuntimeShmemTest, SendOnFullChannelKeepsWaitingText) {
    ASSERT_TRUE(channel_send(channel_, "<suspend/>"));
    EXPECT_TRUE(channel_full(channel_));
    // A refused send must leave the buffer untouched, which the get below proves by still reading
    // the first text.
    EXPECT_FALSE(channel_send(channel_, "<resume/>"));
    char out[SHMEM_MSG_SIZE];
    ASSERT_TRUE(channel_get(channel_, out));
    EXPECT_STREQ(out, "<suspend/>");
    EXPECT_FALSE(channel_full(channel_));
    EXPECT_FALSE(channel_get(channel_, out));
}

TEST_F(RuntimeShmemTest, LongTextsAreCutTo1022Characters) {
    char out[SHMEM_MSG_SIZE];
    std::string exact(1022, 'a');
    ASSERT_TRUE(channel_send(channel_, exact.c_str()));
    ASSERT_TRUE(channel_get(channel_, out));
    EXPECT_EQ(std::string(out), exact);

    std::string longer(2000, 'b');
    // Cutting is not a failure: of 2000 characters the first 1022 arrive and the send still
    // returns true.
    ASSERT_TRUE(channel_send(channel_, longer.c_str()));
    ASSERT_TRUE(channel_get(channel_, out));
    EXPECT_EQ(std::string(out), std::string(1022, 'b'));
}

TEST_F(RuntimeShmemTest, ForceReplacesUnreadMessage) {
    ASSERT_TRUE(channel_send(channel_, "first"));
    channel_force(channel_, "second");
    char out[SHMEM_MSG_SIZE];
    ASSERT_TRUE(channel_get(channel_, out));
    EXPECT_STREQ(out, "second");
}

TEST_F(RuntimeShmemTest, UnterminatedMessageIsTerminatedByReader) {
    memset(channel_.buf, 'x', sizeof(channel_.buf));  // flag raised, no NUL anywhere
    // The 16 spare bytes, prefilled with 'y', make an overrun visible as a changed byte instead of
    // a damaged stack.
    char out[SHMEM_MSG_SIZE + 16];
    memset(out, 'y', sizeof(out));
    ASSERT_TRUE(channel_get(channel_, out));
    EXPECT_EQ(strlen(out), static_cast<size_t>(SHMEM_MAX_MSG_LEN));
    EXPECT_EQ(out[SHMEM_MAX_MSG_LEN + 1], 'y');  // nothing written past the message area
}

TEST_F(RuntimeShmemTest, SegmentFilesThatCannotBeAttached) {
    write_file("empty", 0);
    write_file("short", 100);
    // Starts non-null, so that the nullptr below shows the failed attach clearing it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(attach_shmem_mmap(path("missing").c_str(), &p), -144);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(attach_shmem_mmap(path("empty").c_str(), &p), -144);
    // The last argument is the size the caller needs; touching mapped pages beyond the end of a
    // 100-byte file would raise SIGBUS.
    EXPECT_EQ(attach_shmem_mmap(path("short").c_str(), &p, sizeof(SHMEM_SEGMENT)), -144);
    // Neither a FIFO nor a device is a segment, and neither blocks the open.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    EXPECT_EQ(attach_shmem_mmap(path("fifo").c_str(), &p), -144);
    EXPECT_EQ(attach_shmem_mmap("/dev/zero", &p), -144);
    void* q = nullptr;
    EXPECT_EQ(create_shmem_mmap(path("zero").c_str(), 0, &q), -144);
}

TEST_F(RuntimeShmemTest, MappedFileIsSharedBetweenMappings) {
    void* created = nullptr;
    ASSERT_EQ(create_shmem_mmap(path("seg").c_str(), sizeof(SHMEM_SEGMENT), &created), 0);
    void* attached = nullptr;
    ASSERT_EQ(attach_shmem_mmap(path("seg").c_str(), &attached, sizeof(SHMEM_SEGMENT)), 0);
    auto* writer = static_cast<SHMEM_SEGMENT*>(created);
    auto* reader = static_cast<SHMEM_SEGMENT*>(attached);
    ASSERT_TRUE(channel_send(writer->heartbeat, "<heartbeat/>"));
    char out[SHMEM_MSG_SIZE];
    ASSERT_TRUE(channel_get(reader->heartbeat, out));
    EXPECT_STREQ(out, "<heartbeat/>");
    // The get went through the other mapping, so the emptied flag travels back to the writer as
    // well.
    EXPECT_FALSE(channel_full(writer->heartbeat));
    // Both users of a segment must agree on this offset; a field added or resized ahead of
    // heartbeat would move it.
    EXPECT_EQ(reinterpret_cast<char*>(&writer->heartbeat) - reinterpret_cast<char*>(writer), 4096);
    EXPECT_EQ(detach_shmem_mmap(created, sizeof(SHMEM_SEGMENT)), 0);
    EXPECT_EQ(detach_shmem_mmap(attached, sizeof(SHMEM_SEGMENT)), 0);
}

TEST_F(RuntimeShmemTest, SystemVSegmentLifecycle) {
    // A key of this process that no other test uses.
    int key = 0x52000000 | ((static_cast<int>(getpid()) & 0xffff) << 4);
    // System V segments outlive their creator, so one left under the same key by an earlier
    // process is removed first.
    destroy_shmem(key);
    testing::internal::CaptureStderr();
    void* p = nullptr;
    EXPECT_EQ(attach_shmem(key, &p), -144);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("shmget in attach_shmem"),
              std::string::npos);
    EXPECT_EQ(print_shmem_info(key), -144);
    EXPECT_EQ(destroy_shmem(key), 0);  // nothing to remove

    ASSERT_EQ(create_shmem(key, sizeof(SHMEM_SEGMENT), 0, &p), 0);
    EXPECT_EQ(shmem_size(key), static_cast<long>(sizeof(SHMEM_SEGMENT)));
    void* q = nullptr;
    ASSERT_EQ(attach_shmem(key, &q), 0);
    CLIENT_SHMEM holder;
    holder.shm = static_cast<SHMEM_SEGMENT*>(q);
    holder.reset();
    ASSERT_TRUE(channel_send(static_cast<SHMEM_SEGMENT*>(p)->app_status, "<x/>"));
    EXPECT_TRUE(channel_full(holder.shm->app_status));
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_shmem_info(key), 0);
    // Each attach counts, even within one process: p and q make two.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("size: 8192, nattach: 2"),
              std::string::npos);
    // A removed segment is freed only after its last detach, so both mappings go before the
    // destroy.
    EXPECT_EQ(detach_shmem(p), 0);
    EXPECT_EQ(detach_shmem(q), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(shmem_size(key), -1);
}

}  // namespace
