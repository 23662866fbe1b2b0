/*
 * Tests the channel against real image files in a temporary directory, checking both the return
 * values and the raw bytes on disk. Most cases open a host and then play the guest, either by
 * poking bytes into the image or by opening a second channel with F_GUEST. The synchronized cases
 * run on the real clock, so they take seconds. Failure cases use a missing directory, a truncated
 * image or an absent peer, and check how errors pile up and what clear() restores.
 */
#include "floppyio/floppyio.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/slot_dir_test.h"

namespace {

using FloppyIO::FloppyIOException;

class FloppyTest : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        image_ = dir_ + "/floppy.img";
    }

    std::string read_image() const { return test_support::read_file(image_); }
    void write_image(const std::string& bytes) const { test_support::write_file(image_, bytes); }
    // Overwrites bytes in place, as a peer would. Opening with both in and out keeps the rest of
    // the file, where out alone would truncate it.
    void poke(int offset, const std::string& bytes) const {
        std::fstream io(image_, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(offset);
        io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string image_;
};

TEST_F(FloppyTest, NewHostChannelZeroFillsWholeImage) {
    write_image(std::string(40000, 'x'));  // an old, longer image is replaced
    FloppyIO::FloppyIO host(image_, 0);
    ASSERT_TRUE(host.ready()) << host.error_text;
    EXPECT_EQ(read_image(), std::string(28672, '\0'));
    EXPECT_EQ(host.image_size, 28672);
    EXPECT_EQ(host.output_offset, 0);
    EXPECT_EQ(host.input_offset, 14335);
    EXPECT_EQ(host.input_size, 14335);
    EXPECT_EQ(host.output_size, 14335);
    EXPECT_EQ(host.output_ready_offset, 28670);
    EXPECT_EQ(host.input_ready_offset, 28671);
    EXPECT_FALSE(host.synchronized);
    EXPECT_FALSE(host.throw_errors);
    EXPECT_EQ(host.sync_timeout, 5);
}

TEST_F(FloppyTest, SendWritesTextZeroPaddingAndControlByte) {
    FloppyIO::FloppyIO host(image_, 0);
    EXPECT_EQ(host.send("abc"), 3);
    std::string image = read_image();
    ASSERT_EQ(image.size(), 28672u);
    EXPECT_EQ(image.substr(0, 3), "abc");
    EXPECT_EQ(image.substr(3, 14335 - 3), std::string(14332, '\0'));
    EXPECT_EQ(image[28670], '\x01');
    EXPECT_EQ(image[28671], '\0');
    EXPECT_EQ(image.substr(14335, 14335), std::string(14335, '\0'));

    // A shorter second text leaves nothing of the first behind.
    EXPECT_EQ(host.send("z"), 1);
    image = read_image();
    EXPECT_EQ(image.substr(0, 3), std::string("z\0\0", 3));
}

TEST_F(FloppyTest, SendCutsLongTextSoOneZeroByteFollows) {
    FloppyIO::FloppyIO host(image_, 0);
    std::string text(20000, 'q');
    // A repeating alphabet instead of a single letter makes a shifted or misplaced copy show up in
    // the comparison.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // Of the 20000 bytes 14334 fit, which leaves byte 14334 as the closing zero; byte 14335
    // already belongs to the guest's half.
    EXPECT_EQ(host.send(text), 14334);
    std::string image = read_image();
    EXPECT_EQ(image.substr(0, 14334), text.substr(0, 14334));
    EXPECT_EQ(image[14334], '\0');
    EXPECT_EQ(image.substr(14335, 14335), std::string(14335, '\0'));  // guest half untouched
}

TEST_F(FloppyTest, HostReceiveReadsGuestHalfAndClearsItsControlByte) {
    FloppyIO::FloppyIO host(image_, 0);
    // The explicit length 10 keeps the bytes after the embedded zero, which a plain C string would
    // drop. They check that receive() stops at the first zero.
    poke(14335, std::string("hello\0junk", 10));
    poke(28671, "\x01");
    std::string text = "old";
    EXPECT_EQ(host.receive(text), 5);
    EXPECT_EQ(text, "hello");
    std::string image = read_image();
    EXPECT_EQ(image[28671], '\0');
    EXPECT_EQ(image[28670], '\0');

    // A full area without a zero byte is taken whole.
    poke(14335, std::string(14335, 'g'));
    // The control byte is still 0x00 from the previous receive. A channel without F_SYNC reads the
    // area regardless of it.
    EXPECT_EQ(host.receive(), std::string(14335, 'g'));
}

TEST_F(FloppyTest, HostAndGuestExchangeBothWays) {
    FloppyIO::FloppyIO host(image_, 0);
    // The guest joins an image the host has already prepared: F_NOCREATE avoids truncating it and
    // F_NORESET avoids zeroing it.
    FloppyIO::FloppyIO guest(image_,
                             FloppyIO::F_GUEST | FloppyIO::F_NOCREATE | FloppyIO::F_NORESET);
    ASSERT_TRUE(guest.ready()) << guest.error_text;
    EXPECT_EQ(guest.input_offset, 0);
    EXPECT_EQ(guest.output_offset, 14335);
    EXPECT_EQ(guest.input_ready_offset, 28670);
    EXPECT_EQ(guest.output_ready_offset, 28671);

    std::string user_data = "<user_data>\n  percent: 50%\n</user_data>\n";
    EXPECT_EQ(host.send(user_data), static_cast<int>(user_data.size()));
    EXPECT_EQ(read_image()[28670], '\x01');
    EXPECT_EQ(guest.receive(), user_data);
    EXPECT_EQ(read_image()[28670], '\0');

    EXPECT_EQ(guest.send("reply from guest"), 16);
    std::string image = read_image();
    EXPECT_EQ(image.substr(14335, 16), "reply from guest");
    EXPECT_EQ(image[28671], '\x01');
    EXPECT_EQ(host.receive(), "reply from guest");
    EXPECT_EQ(read_image()[28671], '\0');
    // The host's text is still on the image for a guest that reads again.
    EXPECT_EQ(guest.receive(), user_data);
}

TEST_F(FloppyTest, SyncedSendTimesOutWithoutPeer) {
    FloppyIO::FloppyIO host(image_, FloppyIO::F_SYNC);
    ASSERT_TRUE(host.synchronized);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.send("ping"), -2);
    // The five-second wait is measured in whole clock seconds and polled every quarter second, so
    // the bounds are loose. The upper one leaves room for a busy machine.
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 15.0);
    EXPECT_EQ(host.error_code, -2);
    EXPECT_EQ(host.error_text, "Timed-out while waiting for sync!");
    EXPECT_FALSE(host.ready());
    // The text itself was written before the wait.
    EXPECT_EQ(read_image().substr(0, 4), "ping");
}

TEST_F(FloppyTest, SyncedPeersWaitForEachOther) {
    FloppyIO::FloppyIO host(image_, FloppyIO::F_SYNC);
    std::string guest_got;
    int guest_sent = 0;
    // The host's channel exists before this thread starts, so its zero-fill cannot erase anything
    // from the guest. The guest itself must not reset, as the host's text may already be waiting
    // when it opens.
    std::thread guest_side([&] {
        FloppyIO::FloppyIO guest(image_, FloppyIO::F_GUEST | FloppyIO::F_NOCREATE |
                                             FloppyIO::F_NORESET | FloppyIO::F_SYNC);
        guest_got = guest.receive();     // waits for the host's text
        guest_sent = guest.send("ack");  // waits until the host has read it
    });
    EXPECT_EQ(host.send("job data"), 8);  // returns once the guest has read it
    EXPECT_EQ(host.receive(), "ack");
    // The join must come before the checks below, since guest_got and guest_sent are written by
    // the other thread.
    guest_side.join();
    EXPECT_EQ(guest_got, "job data");
    EXPECT_EQ(guest_sent, 3);
    EXPECT_TRUE(host.ready()) << host.error_text;
}

TEST_F(FloppyTest, FailedOpenLeavesChannelNotReadyAndAccumulatesErrors) {
    // Creating the file cannot succeed here because its parent directories do not exist.
    std::string missing_dir = dir_ + "/no/such/dir/floppy.img";
    FloppyIO::FloppyIO host(missing_dir, 0);
    EXPECT_FALSE(host.ready());
    EXPECT_EQ(host.error_code, -3);
    EXPECT_EQ(host.error_text, "Error while creating floppy I/O file!");

    // The open failure left error_code at -3, so this call is refused with -4 before the stream is
    // touched.
    EXPECT_EQ(host.send("abc"), -4);
    EXPECT_EQ(host.error_text, "Stream is not ready! (Error while creating floppy I/O file!)");
    std::string text = "unchanged";
    EXPECT_EQ(host.receive(text), -4);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(host.receive(), "");
    // Three refused calls, one send and two receives, each wrapped the earlier text once more.
    EXPECT_EQ(host.error_text,
              "Stream is not ready! (Stream is not ready! (Stream is not ready! (Error while "
              "creating floppy I/O file!)))");

    // Clearing forgets the errors but does not make a stream out of nothing.
    host.clear();
    EXPECT_EQ(host.error_code, 0);
    EXPECT_EQ(host.error_text, "");
    EXPECT_FALSE(host.ready());
    EXPECT_EQ(host.send("abc"), -4);
}

TEST_F(FloppyTest, NoCreateKeepsExistingImageAndCreatesMissingOne) {
    std::string old_image(28672, '\0');
    old_image.replace(0, 5, "kept!");
    old_image[28670] = '\x01';
    write_image(old_image);
    {
        FloppyIO::FloppyIO guest(image_,
                                 FloppyIO::F_GUEST | FloppyIO::F_NOCREATE | FloppyIO::F_NORESET);
        ASSERT_TRUE(guest.ready());
        // Compared before receive(), which would clear the control byte at 28670 and make the
        // images differ.
        EXPECT_EQ(read_image(), old_image);
        EXPECT_EQ(guest.receive(), "kept!");
    }
    {
        // Without F_NORESET the existing image is zero-filled but not cut.
        FloppyIO::FloppyIO guest(image_, FloppyIO::F_GUEST | FloppyIO::F_NOCREATE);
        EXPECT_EQ(read_image(), std::string(28672, '\0'));
    }
    unlink(image_.c_str());
    {
        // A missing image is created and zero-filled even with F_NORESET.
        FloppyIO::FloppyIO guest(image_, FloppyIO::F_NOCREATE | FloppyIO::F_NORESET);
        EXPECT_TRUE(guest.ready());
        EXPECT_EQ(read_image(), std::string(28672, '\0'));
    }
    // With the directory missing, both the first open and the creating retry fail, which gives the
    // longer message.
    FloppyIO::FloppyIO lost(dir_ + "/missing/floppy.img", FloppyIO::F_NOCREATE);
    EXPECT_EQ(lost.error_code, -3);
    EXPECT_EQ(lost.error_text,
              "Error while creating floppy I/O file, because it wasn't found even though "
              "F_NOCREATE was specified!");
}

TEST_F(FloppyTest, NoResetWithoutNoCreateEmptiesTheFile) {
    write_image(std::string(28672, 'x'));
    FloppyIO::FloppyIO host(image_, FloppyIO::F_NORESET);
    EXPECT_TRUE(host.ready());
    EXPECT_EQ(read_image(), "");
    // Sending still places the text and control byte at their offsets.
    EXPECT_EQ(host.send("hi"), 2);
    std::string image = read_image();
    // The last byte written is the host's control byte at 28670, so the file ends at 28671 bytes,
    // one short of a full image. The guest's control byte was never written.
    ASSERT_EQ(image.size(), 28671u);
    EXPECT_EQ(image.substr(0, 2), "hi");
    EXPECT_EQ(image[28670], '\x01');
}

TEST_F(FloppyTest, ImageCutShortFailsReceiveInsteadOfReturningPartialText) {
    FloppyIO::FloppyIO host(image_, 0);
    poke(14335, "partial text");
    // Leaves 7 bytes of the guest's half, "partial", so the read of 14335 bytes meets the end of
    // the file.
    ASSERT_EQ(truncate(image_.c_str(), 14335 + 7), 0);
    std::string text = "before";
    EXPECT_EQ(host.receive(text), -1);
    // The caller's string is assigned only after a complete read, so a failure leaves it as it
    // was.
    EXPECT_EQ(text, "before");
    EXPECT_EQ(host.error_text, "I/O Stream reported no-good state while receiving!");
    EXPECT_FALSE(host.ready());
}

TEST_F(FloppyTest, ClearRecoversAfterTimeout) {
    FloppyIO::FloppyIO host(image_, FloppyIO::F_SYNC);
    host.sync_timeout = 1;
    EXPECT_EQ(host.receive(), "");
    EXPECT_EQ(host.error_code, -2);
    // The result is -4 and not another timeout: the recorded error makes send() refuse before it
    // writes or waits.
    EXPECT_EQ(host.send("x"), -4);
    EXPECT_EQ(host.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");
    host.clear();
    EXPECT_TRUE(host.ready());
    // There is still no peer, so a synchronized send would time out again.
    host.synchronized = false;
    EXPECT_EQ(host.send("x"), 1);
}

TEST_F(FloppyTest, ThrowFlagRecordsErrorsWithoutThrowing) {
    int code = 0;
    std::string what;
    EXPECT_NO_THROW({
        FloppyIO::FloppyIO host(dir_ + "/missing/floppy.img", FloppyIO::F_THROW);
        EXPECT_TRUE(host.throw_errors);
        code = host.send("abc");
        what = host.last_exception().what();
    });
    // The constructor recorded -3 and the refused send then replaced it with -4. The exception
    // carries only the newest message, without the nested ones in error_text.
    EXPECT_EQ(code, -4);
    EXPECT_EQ(what, "Stream is not ready!. Error code = -4");
}

TEST(FloppyIOException, WhatJoinsMessageAndCode) {
    FloppyIOException e(-3, "Error while creating floppy I/O file!");
    EXPECT_EQ(e.code, -3);
    EXPECT_EQ(e.message, "Error while creating floppy I/O file!");
    EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
    // Through a base reference the call must still reach the override, as it would in a handler
    // for std::exception.
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), "Error while creating floppy I/O file!. Error code = -3");
}

TEST_F(FloppyTest, ImageDescriptorIsNotInheritedByChildren) {
    FloppyIO::FloppyIO host(image_, 0);
    ASSERT_TRUE(host.ready());
    int found = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    // On Linux each entry here is a link from a descriptor number to its open file, so the image's
    // own descriptor can be found by path.
    while (struct dirent* entry = readdir(fds)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminating zero, so one byte is held back for it. Entries that are not
        // links, such as "." and "..", fail and are skipped.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (image_ != target) continue;
        ++found;
        int fd = atoi(entry->d_name);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    closedir(fds);
    // Without this count the test would also pass if no descriptor matched the path.
    EXPECT_EQ(found, 1);
}

}  // namespace
