#include "job/job_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Typos find their element; names far from every element find none.
TEST(JobCheck, NearestElement) {
    EXPECT_EQ(nearest_job_element("memroy_size_mb"), "memory_size_mb");
    EXPECT_EQ(nearest_job_element("enable_netwrk"), "enable_network");
    EXPECT_EQ(nearest_job_element("job_durations"), "job_duration");
    EXPECT_EQ(nearest_job_element("banana"), "");
    EXPECT_EQ(nearest_job_element("x"), "");
}

// A finding is one line whatever its value holds, and a long value is cut.
TEST(JobCheck, FindingIsOneLine) {
    JOB_CHECK check;
    check_job_description("vbox_job.xml",
                          "<vbox_job>\n<memory_size_mb>64</memory_size_mb><os_name>Linux26</"
                          "os_name>\n<job_duration>1\n"
                          "hour\x01</job_duration>\n<os_nam>" +
                              std::string(200, 'a') + "</os_nam>\n</vbox_job>\n",
                          check);
    ASSERT_EQ(check.findings.size(), 2u);
    EXPECT_EQ(finding_line(check.findings[0]),
              "vbox_job.xml:3: error: <job_duration> \"1\\nhour\\x01\": not a number; the "
              "element is ignored and vmpilot uses 0 (no limit); write a number of seconds");
    std::string second = finding_line(check.findings[1]);
    EXPECT_EQ(second.find("vbox_job.xml:5: warning: <os_nam> \"" + std::string(80, 'a') + "...\""),
              0u)
        << second;
    EXPECT_NE(second.find("did you mean `os_name`?"), std::string::npos) << second;
}

// Only the job's own reading decides: a well-formed job of a newer version
// with an element this one does not know gets a warning, nothing more.
TEST(JobCheck, UnknownElementOfANewerVersionIsOnlyAWarning) {
    JOB_CHECK check;
    check_job_description("vbox_job.xml",
                          "<?xml "
                          "version=\"1.0\"?>\n<vbox_job>\n<memory_size_mb>64</"
                          "memory_size_mb><os_name>Linux26</os_name>"
                          "\n<enable_tpm2/>\n<!-- c -->\n</vbox_job>\n",
                          check);
    ASSERT_EQ(check.findings.size(), 1u);
    EXPECT_EQ(check.count(FINDING_SEVERITY::ERROR), 0);
    EXPECT_EQ(check.findings[0].line, 4);
    EXPECT_EQ(check.first_fatal(), nullptr);
}

}  // namespace
