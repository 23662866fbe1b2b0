// What the client stand-in tells a task about the host, and how it reports:
// the task's log relayed in order with the client's own lines, the moment a
// control message is taken, time stamps.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/client/init_fields.h"
#include "tests/support/e2e_slot.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::CAPTURED_RUN;

// The text between <tag> and </tag> in xml, or "(none)".
std::string element(const std::string& xml, const std::string& tag) {
    size_t open = xml.find("<" + tag + ">");
    size_t close = xml.find("</" + tag + ">");
    if (open == std::string::npos || close == std::string::npos) return "(none)";
    open += tag.size() + 2;
    return xml.substr(open, close - open);
}

// The flags of the first processor as the shell sees them, blanks squeezed.
std::string flags_by_shell() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string word, all;
        while (words >> word) all += (all.empty() ? "" : " ") + word;
        return all;
    }
    return "";
}

TEST(ClientHostInfo, CpuFlagsReadFromACpuinfoLayout) {
    struct {
        const char* file;
        const char* flags;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme vmx sse2\nbugs\t\t: x\n",
         "fpu vme vmx sse2"},
        {"processor\t: 0\nflags\t\t: fpu svm hypervisor  \n\nprocessor\t: 1\nflags\t\t: other\n",
         "fpu svm hypervisor"},
        {"processor\t: 0\nFeatures\t: fp asimd\n", ""},  // no x86 flags line
        {"flags\t\t:\n", ""},
        {"", ""},
    };
    test_support::TEMP_DIR dir;
    for (const auto& c : cases) {
        std::string path = dir.path("cpuinfo");
        std::ofstream(path) << c.file;
        EXPECT_EQ(host_cpu_flags(path), c.flags) << c.file;
    }
    EXPECT_EQ(host_cpu_flags(dir.path("missing")), "");
}

// The generated init data carries this host's processor flags and a client
// version vmpilot treats as current, unless the test gives others.
TEST(ClientHostInfo, InitDataDescribesThisHostUnlessSet) {
    struct {
        std::vector<std::string> client_args;
        std::string features;
        std::string major;
    } cases[] = {
        {{}, flags_by_shell(), "8"},
        {{"--init", "p_features=fpu vmx sse2"}, "fpu vmx sse2", "8"},
        {{"--init", "p_features=", "--init", "major_version=7"}, "", "7"},
    };
    for (const auto& c : cases) {
        E2E_SLOT slot;
        CAPTURED_RUN run = slot.run_test_app(c.client_args, {"finish:0"});
        ASSERT_EQ(run.status, 0) << run.text();
        std::string xml = slot.read("init_data.xml");
        EXPECT_EQ(element(xml, "p_features"), c.features) << xml;
        EXPECT_EQ(element(xml, "major_version"), c.major) << xml;
    }
}

// With --show-log the task's log lines come out before the client's lines
// that follow them in time: what the task logged before the quit is shown
// before the quit, the quit's arrival before the exit, and a last line
// without its line end before the exit as well.
TEST(ClientReportFormat, TaskLogRelayedInOrderWithTheClientsLines) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app(
        {"--show-log", "--at", "2=quit"},
        {"write:stderr.txt:logged before the quit\n\tindented\nno line end", "sleep:30"});
    ASSERT_EQ(run.status, 0) << run.text();
    int logged = run.find("LOG logged before the quit");
    int indented = run.find("LOG \\tindented");
    int sent = run.find("SENT channel=control <quit/>");
    int taken = run.find("TAKEN channel=control <quit/>");
    int last = run.find("LOG no line end");
    int exit = run.find("EXIT run=1 status=0");
    ASSERT_GE(logged, 0) << run.text();
    EXPECT_EQ(indented, logged + 1) << run.text();
    EXPECT_GT(sent, indented) << run.text();
    EXPECT_GT(taken, sent) << run.text();
    EXPECT_GT(last, taken) << run.text();
    EXPECT_GT(exit, last) << run.text();
}

// A task that never reads its control channel never takes the message.
TEST(ClientReportFormat, NoTakenLineForAMessageLeftInTheChannel) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app({"--at", "0.5=suspend"},
                                         {"--options", "main,heartbeat", "sleep:2", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.has("SENT channel=control <suspend/>")) << run.text();
    EXPECT_FALSE(run.has("TAKEN")) << run.text();
}

// --time-stamps starts the client's own lines with the date and time in
// vmpilot's log format; the relayed log lines keep their own.
TEST(ClientReportFormat, TimeStampsOnTheClientsOwnLines) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app({"--time-stamps", "--show-log"},
                                         {"write:stderr.txt:task line\n", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    int own = 0;
    for (const std::string& line : run.lines) {
        if (line.rfind("APP ", 0) == 0) continue;  // the task's standard output
        if (line.rfind("LOG ", 0) == 0) continue;  // relayed as written, checked below
        ++own;
        ASSERT_GE(line.size(), 21u) << line;
        for (size_t i = 0; i < 20; ++i) {
            char c = line[i];
            bool ok = (i == 4 || i == 7)     ? c == '-'
                      : i == 10 || i == 19   ? c == ' '
                      : (i == 13 || i == 16) ? c == ':'
                                             : (c >= '0' && c <= '9');
            ASSERT_TRUE(ok) << "position " << i << " of " << line;
        }
    }
    EXPECT_GE(own, 4) << run.text();  // CLIENT, INIT_DATA, START, EXIT, ...
    EXPECT_TRUE(run.has("LOG task line")) << run.text();
}

}  // namespace
