// The job file's example in docs/job-file.md, as written there, run under
// the client stand-in with the VirtualBox stand-in: a 64-bit guest type that
// runs to its end where the host's processor offers VT-x, and is put off
// where it does not (a host that is itself a virtual machine).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/e2e_slot.h"

namespace {

constexpr int kTimeout = 240;

// The first ```xml block after the "## Example" heading of the page.
std::string docs_example_job() {
    std::ifstream in(std::string(VMPILOT_SOURCE_DIR) + "/docs/job-file.md");
    std::stringstream page;
    page << in.rdbuf();
    std::string text = page.str();
    size_t heading = text.find("\n## Example\n");
    if (heading == std::string::npos) return "";
    size_t open = text.find("```xml\n", heading);
    if (open == std::string::npos) return "";
    open += 7;
    size_t close = text.find("```", open);
    return close == std::string::npos ? "" : text.substr(open, close - open);
}

TEST(DocsExample, SixtyFourBitJobRunsWhereTheProcessorOffersVtx) {
    struct {
        const char* features;
        const char* exit_file;
        const char* expected;
    } cases[] = {
        {"fpu vme vmx sse2", "kelpa_finish_called", "0\n"},
        {"fpu vme vmx sse2 hypervisor", "kelpa_temporary_exit",
         "86400\nPlease upgrade KELPA to the latest version.\n"},
    };
    std::string job = docs_example_job();
    ASSERT_NE(job.find("<os_name>Linux26_64</os_name>"), std::string::npos) << job;
    for (const auto& c : cases) {
        E2E_SLOT slot;
        slot.write("vbox_job.xml", job);
        slot.write_guest("log docs example running\nsleep 1\ncomplete shared/finished 0 0\n");
        RUN_RESULT r = slot.run_client(
            slot.client_args(
                client_options(kTimeout - 30, {"--init", std::string("p_features=") + c.features})),
            kTimeout);
        ASSERT_TRUE(r.exited) << c.features << "\n" << slot.run_output() << slot.log();
        EXPECT_EQ(r.status, 0) << c.features << "\n" << slot.run_output() << slot.log();
        ASSERT_TRUE(slot.exists(c.exit_file)) << c.features << "\n" << slot.log();
        EXPECT_EQ(slot.read(c.exit_file), c.expected) << c.features << "\n" << slot.log();
        // The client is a current one: no legacy note.
        EXPECT_EQ(slot.log().find("Upgrading to KELPA"), std::string::npos) << slot.log();
    }
}

}  // namespace
