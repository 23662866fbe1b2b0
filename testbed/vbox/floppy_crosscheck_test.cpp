// The guest side of the floppy channel against the host side of floppyio/:
// two independent readings of the same image layout must agree.
#include <gtest/gtest.h>

#include "floppyio/floppyio.h"
#include "testbed/vbox/guest_floppy.h"
#include "testbed/vbox/util.h"
#include "tests/support/slot_dir_test.h"

namespace standin {
namespace {

// Each test drives both ends of one image: the object from floppyio/ as host and the free
// functions as guest. The guest functions open the path without creating it, so the host object
// has to be made first.
class VboxFloppyCrossCheck : public test_support::TempDirTest {
  protected:
    std::string image_;
    void SetUp() override {
        TempDirTest::SetUp();
        image_ = dir_ + "/floppy.img";
    }
};

TEST_F(VboxFloppyCrossCheck, HostToGuestAndBack) {
    FloppyIO::FloppyIO host(image_, 0);
    ASSERT_TRUE(host.ready());
    std::string text;
    EXPECT_EQ(floppy_take_host_text(image_, &text), FloppyRead::kNothing);
    // The count is in bytes: 20 characters and the newline give 21.
    ASSERT_EQ(host.send("KELPA_USERNAME=alice\n"), 21);
    ASSERT_EQ(floppy_take_host_text(image_, &text), FloppyRead::kText);
    EXPECT_EQ(text, "KELPA_USERNAME=alice\n");
    EXPECT_EQ(floppy_take_host_text(image_, &text), FloppyRead::kNothing);  // consumed

    ASSERT_TRUE(floppy_put_guest_text(image_, "guest reply"));
    std::string back;
    EXPECT_EQ(host.receive(back), 11);
    EXPECT_EQ(back, "guest reply");
}

TEST_F(VboxFloppyCrossCheck, LongTextsAreCutToTheArea) {
    FloppyIO::FloppyIO host(image_, 0);
    std::string big(20000, 'x');
    // An area has 14335 bytes and its last one stays zero as the end mark, so 14334 of the 20000
    // get through.
    ASSERT_EQ(host.send(big), 14334);
    std::string text;
    ASSERT_EQ(floppy_take_host_text(image_, &text), FloppyRead::kText);
    EXPECT_EQ(text.size(), 14334u);
    ASSERT_TRUE(floppy_put_guest_text(image_, std::string(20000, 'y')));
    std::string back;
    EXPECT_EQ(host.receive(back), 14334);
    // Two areas of 14335 bytes and two control bytes make 28672; a long text must not make the
    // image grow.
    EXPECT_EQ(file_size(image_), 28672);
}

TEST_F(VboxFloppyCrossCheck, MissingImageIsAnError) {
    std::string text;
    EXPECT_EQ(floppy_take_host_text(dir_ + "/none.img", &text), FloppyRead::kError);
    EXPECT_FALSE(floppy_put_guest_text(dir_ + "/none.img", "x"));
}

}  // namespace
}  // namespace standin
