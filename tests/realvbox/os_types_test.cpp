// The OS types kept in the source are those the real VirtualBox 7.2 lists,
// and `vmpilot --check` asks the VirtualBox on PATH for its own.
#include "job/os_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/realvbox/realvbox_support.h"

namespace {

const int kTimeout = 240;

// The two halves are independent: the first compares the compiled-in list with VirtualBox's own,
// the second runs the program on a job whose OS type is in neither.
TEST(RealVboxOsTypes, TheSourcesListIsVirtualBox72s) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot;
    slot.service().hold();
    int status = -1;
    std::string out = slot.service().run("list ostypes", &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> ids;
    ASSERT_TRUE(parse_os_types(out, ids)) << out;
    // Vectors compare element by element, so the built-in ids must also stand in the order in
    // which VirtualBox lists them.
    EXPECT_EQ(ids, builtin_os_types().ids);

    slot.write("vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26_46</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
               "</vbox_job>\n");
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run(vmpilot_binary(), {"--check"}, kTimeout);
    std::string report = slot.run_output();
    ASSERT_TRUE(r.exited) << report;
    EXPECT_EQ(r.status, 1) << report;
    EXPECT_NE(report.find("vbox_job.xml:2: error: <os_name> \"Linux26_46\": not an OS type of this "
                          "host's VirtualBox: it refuses to create the VM (\"Unknown or invalid "
                          "guest OS type given.\"); did you mean `Linux26_64`?\n"),
              std::string::npos)
        << report;
}

}  // namespace
