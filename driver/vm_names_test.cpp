/*
 * Checks the naming and CPU count rules through the two functions that work on plain values, so no
 * VM or client is needed. Expected names are spelled out in full, so a change to a prefix, suffix
 * or digest length fails here.
 */
#include "driver/vm_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

namespace {

TEST(VmNames, AttachedUsesDigestSlotAndImageIndex) {
    VM_NAME_INPUTS in;
    in.result_name = "abc";  // MD5 900150983cd24fb0d6963f7d28e17f72
    in.slot = 3;
    in.vm_image_index = 2;
    in.enable_floppyio = true;
    in.enable_cache_disk = true;
    in.enable_isocontextualization = true;
    VM_NAMES n = compute_vm_names(in);
    // The first 16 of the digest's 32 digits follow the prefix.
    EXPECT_EQ(n.vm_name, "kelpa_900150983cd24fb0");
    EXPECT_EQ(n.vm_description, "abc");
    EXPECT_EQ(n.image_filename, "vm_image_2.vdi");
    EXPECT_EQ(n.floppy_image_filename, "vm_floppy_3.img");
    EXPECT_EQ(n.cache_disk_filename, "vm_cache.vdi");
    EXPECT_EQ(n.iso_image_filename, "vm_isocontext.iso");
}

// The index is set to 3 to show that it leaves the image name alone; the two features left off
// give empty file names.
TEST(VmNames, StandaloneIgnoresImageIndex) {
    VM_NAME_INPUTS in;
    in.standalone = true;
    in.vm_image_index = 3;
    in.enable_floppyio = true;
    VM_NAMES n = compute_vm_names(in);
    EXPECT_EQ(n.vm_name, "kelpa_standalone");
    EXPECT_EQ(n.vm_description, "standalone");
    EXPECT_EQ(n.image_filename, "vm_image.vdi");
    EXPECT_EQ(n.floppy_image_filename, "vm_floppy.img");
    EXPECT_EQ(n.cache_disk_filename, "");
    EXPECT_EQ(n.iso_image_filename, "");
}

TEST(CpuCount, OptionWinsWhenGivenAndIsRoundedUp) {
    struct Case {
        double ncpus, nthreads;
        const char* expected;
    } cases[] = {
        {1, 0, "1"},   {0, 0, "1"}, {4, 0, "4"}, {2.2, 0, "3"},
        {1, 2.5, "3"}, {1, 1, "1"}, {4, 1, "1"}, {4, 2, "2"},
    };
    // The pair 4 and 1 shows the option lowering the count, while 1 and 2.5 shows it raising the
    // count to 3.
    for (const Case& c : cases) {
        EXPECT_EQ(vm_cpu_count_text(c.ncpus, c.nthreads), c.expected)
            << "ncpus " << c.ncpus << " nthreads " << c.nthreads;
    }
}

TEST(CpuCount, ExtremeValuesSaturateInsteadOfOverflowing) {
    EXPECT_EQ(vm_cpu_count_text(1e20, 0), std::to_string(INT_MAX));
    // The ncpus of 2 is what opens the branch, since NaN > 1 is false; NaN != 0 is true, so NaN is
    // then chosen and ends up as 1.
    EXPECT_EQ(vm_cpu_count_text(2, std::nan("")), "1");
}

}  // namespace
