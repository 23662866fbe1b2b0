// The job check, run two ways on the same bad job files: `vmpilot --check`
// (no VirtualBox, nothing written) and a start-up on the VirtualBox
// stand-in, where a finding that can never succeed ends the job before a VM
// is built and every other finding is logged with its file and line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace {

// The limit handed to the runs of vmpilot below, with one exception: the start-up on a FIFO gets
// 30, as it has to end at once.
const int kTimeout = 120;

// Lines 1 to 3 of every job below; a row's own lines start at line 4.
std::string job(const std::string& body) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n" + body +
           "</vbox_job>\n";
}

// n elements a nested in one another, one start tag a line.
std::string nested_elements(int n) {
    std::string text;
    for (int i = 0; i < n; i++) text += "<a>\n";
    for (int i = 0; i < n; i++) text += "</a>\n";
    return text;
}

// RUNS asks for exactly one createvm, whatever the findings. CANNOT_RUN and MALFORMED ask for
// none, and differ in the status the job finishes with: -126 and -112.
enum class START { RUNS, CANNOT_RUN, MALFORMED };

// One row feeds both tests, so a finding must read the same from `--check` and in the start-up's
// log. Rows are filled in by position: a new field goes at the end with a default, or all rows
// have to change.
struct CheckRow {
    const char* name;
    std::string text;        // vbox_job.xml
    // Carries the file, the line number where there is one, and the severity, so a finding that
    // moves to another line or turns from error to warning fails the row.
    const char* prefix;      // start of the finding's line
    // An empty fragment is found in any line; the octal port row uses this because its prefix
    // already holds the whole statement it checks.
    const char* fragment;    // found in the rest of that line
    // 1 as soon as the job has an error, 0 when it has warnings alone. It does not follow from
    // start: a duration of "one hour" is an error, status 1, yet the start-up goes on with no
    // limit.
    int check_status;        // of --check
    START start;             // what the start-up does
    // The defaults of the last two fields let a row stop after start. To give args, a row has to
    // write out with_image as well.
    bool with_image = true;  // vm_image.vdi in the slot
    // Appended after `--check` in one test and after `--register_only` in the other, so only
    // options that both modes take belong here.
    std::vector<std::string> args = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckRow. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const CheckRow& row, std::ostream* os) {
    *os << row.name;
}

// The line of text that starts with prefix, or "".
std::string line_starting(const std::string& text, const std::string& prefix) {
    // The first match from the top wins, so a row whose job gives several findings needs a prefix
    // that tells them apart.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The output of `--check` has its findings at the start of the line, so this test comes
        // first and returns the line whole.
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
        // The log's lines carry a time stamp, a pid and ERROR: or WARNING:.
        size_t at = line.find(": " + prefix);
        // Skipping the two characters ": " makes the result start with prefix here too. A log line
        // "... ERROR: vbox_job.xml:3: error: ..." comes back from "vbox_job.xml:3:" on, which lets
        // the start-up test compare it with the message in kelpa_finish_called.
        if (at != std::string::npos) return line.substr(at + 2);
    }
    // Callers assert that the result is not empty before they look for the fragment, so a finding
    // that is absent shows the full output instead of an empty line.
    return "";
}

// Holds no state: each test builds its own E2E_SLOT, so rows leave nothing behind for one another
// and can run in any order.
class JobCheck : public ::testing::TestWithParam<CheckRow> {};

TEST_P(JobCheck, CheckModeReportsTheLine) {
    const CheckRow& row = GetParam();
    E2E_SLOT slot;
    slot.write("vbox_job.xml", row.text);
    // The guest program makes up the disk image. A row without it keeps the slot bare, which is
    // itself the finding in the missing image row.
    if (row.with_image) slot.write_guest("sleep 600");
    std::vector<std::string> args = {"--check"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RUN_RESULT r = slot.run(vmpilot_binary(), args, kTimeout, /*with_standin=*/false);
    std::string out = slot.run_output();
    // A run that did not exit has no status worth comparing, so the test stops here and shows what
    // was printed so far.
    ASSERT_TRUE(r.exited) << out;
    EXPECT_EQ(r.status, row.check_status) << out;
    std::string line = line_starting(out, row.prefix);
    ASSERT_NE(line, "") << out;
    EXPECT_NE(line.find(row.fragment), std::string::npos) << line;
    // The last line is the summary; nothing was written into the slot.
    std::string summary = out.substr(out.rfind('\n', out.size() - 2) + 1);
    // The search for the last newline starts at size() - 2 to step over the one that ends the
    // output; with a single line it finds nothing, and npos + 1 wraps to 0, the start of the text.
    // The 14 characters are "vbox_job.xml: " with its space, which a finding such as
    // "vbox_job.xml:3: error" does not match.
    EXPECT_EQ(summary.compare(0, 14, "vbox_job.xml: "), 0) << summary;
    // Both sides are booleans, so this holds in both directions: status 0 needs "0 errors" in the
    // summary, and status 1 forbids it. Warnings do not enter into it.
    EXPECT_EQ(summary.find("0 errors") != std::string::npos, row.check_status == 0) << summary;
    for (const char* file : {"stderr.txt", "kelpa_lockfile", "vbox_trace.txt"}) {
        EXPECT_FALSE(slot.exists(file)) << file;
    }
}

// `--register_only` keeps the guest from being started, so a row that runs is judged by the VM
// being created, not by a job run to its end.
TEST_P(JobCheck, StartUpLogsItAndEndsOnlyWhatCannotRun) {
    const CheckRow& row = GetParam();
    E2E_SLOT slot;
    slot.write("vbox_job.xml", row.text);
    if (row.with_image) slot.write_guest("sleep 600");
    std::vector<std::string> args = {"--register_only"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RUN_RESULT r = slot.run_vmpilot(args, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    // The prefix is the one the `--check` test uses; line_starting() cuts off the time stamp and
    // the rest of the log's own lead.
    std::string line = line_starting(log, row.prefix);
    ASSERT_NE(line, "") << log;
    EXPECT_NE(line.find(row.fragment), std::string::npos) << line;
    switch (row.start) {
        case START::RUNS:
            // The exit status is left unchecked for these rows. The spaces around the word keep it
            // from matching inside a longer one.
            EXPECT_EQ(slot.replay_count(" createvm "), 1) << log;
            break;
        case START::CANNOT_RUN:
            // A process's exit status keeps the low 8 bits only, so -126 is seen as 256 - 126 =
            // 130.
            EXPECT_EQ(r.status, -126 & 0xff) << log;
            // The whole file is compared: the status, the finding exactly as logged, then an empty
            // line. The row's finding must therefore be the entire message the job ends with, not
            // one of several.
            EXPECT_EQ(slot.read("kelpa_finish_called"), "-126\n" + line + "\n\n") << log;
            EXPECT_EQ(slot.replay_count(" createvm "), 0) << log;
            EXPECT_FALSE(slot.any_vm_registered());
            break;
        case START::MALFORMED:
            // -112 in 8 bits is 256 - 112 = 144, which tells a file that cannot be read to its end
            // from a well-formed job that cannot run (130).
            EXPECT_EQ(r.status, -112 & 0xff) << log;
            EXPECT_EQ(slot.read("kelpa_finish_called"), "-112\n" + line + "\n\n") << log;
            EXPECT_EQ(slot.replay_count(" createvm "), 0) << log;
            break;
    }
}

// Each row runs once per TEST_P above, and the lambda at the end puts its name into the test's
// name, so names must be unique and made of letters and digits. In rows built with job(), the
// expected line is 4 for the first line of the body and 5 for the second. Expected values follow
// the input: "010" in octal is port 8, and "2 GB" is 2 * 1024 = 2048 MB.
INSTANTIATE_TEST_SUITE_P(
    Rows, JobCheck,
    ::testing::Values(
        CheckRow{"MissingEndTag",
                 "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n",
                 "vbox_job.xml:3: error: the file ends before `</vbox_job>`",
                 "(`<vbox_job>` of line 1 is never closed)", 1, START::MALFORMED},
        // Nesting deeper than the reader's bound (64) stops the reading at
        // the start tag too deep (line 67: vbox_job and 64 elements a from
        // line 4 on), without a crash.
        CheckRow{"NestedTwentyThousandDeep", job(nested_elements(20000)),
                 "vbox_job.xml:67: error: elements nested more than 64 deep",
                 "vmpilot stops reading here", 1, START::MALFORMED},
        CheckRow{"WrongEndTagDropsTheMemory",
                 "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size>\n"
                 "</vbox_job>\n",
                 "vbox_job.xml:3: error: <memory_size_mb> \"64\": not read (its end tag is wrong)",
                 "write `</memory_size_mb>`", 1, START::CANNOT_RUN},
        CheckRow{"UnknownElementNamesTheNearestOne", job("<memroy_size_mb>512</memroy_size_mb>\n"),
                 "vbox_job.xml:4: warning: <memroy_size_mb> \"512\": unknown element, ignored",
                 "did you mean `memory_size_mb`?", 0, START::RUNS},
        CheckRow{"UnitInTheMemorySize",
                 "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>512MB</memory_size_mb>\n"
                 "</vbox_job>\n",
                 "vbox_job.xml:3: error: <memory_size_mb> \"512MB\": not a number",
                 "write the number of MB alone (`512`)", 1, START::CANNOT_RUN},
        CheckRow{"NoMemorySize", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n",
                 "vbox_job.xml:1: error: no `<memory_size_mb>`", "with N from 4 to 2097152", 1,
                 START::CANNOT_RUN},
        CheckRow{
            "MemoryVirtualBoxRefuses",
            "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>3</memory_size_mb>\n"
            "</vbox_job>\n",
            "vbox_job.xml:3: error: <memory_size_mb> \"3\": VirtualBox accepts 4 to 2097152 MB",
            "the VM cannot be built", 1, START::CANNOT_RUN},
        CheckRow{"WordForADuration", job("<job_duration>one hour</job_duration>\n"),
                 "vbox_job.xml:4: error: <job_duration> \"one hour\": not a number",
                 "vmpilot uses 0 (no limit)", 1, START::RUNS},
        CheckRow{"NanDuration", job("<job_duration>nan</job_duration>\n"),
                 "vbox_job.xml:4: error: <job_duration> \"nan\": not a finite number",
                 "vmpilot uses 0 (no limit)", 1, START::RUNS},
        CheckRow{
            "NegativeInterval",
            job("<minimum_checkpoint_interval>-60</minimum_checkpoint_interval>\n"),
            "vbox_job.xml:4: error: <minimum_checkpoint_interval> \"-60\": a negative duration",
            "vmpilot uses 600 seconds", 1, START::RUNS},
        CheckRow{"PortAbove65535", job("<pf_guest_port>70000</pf_guest_port>\n"),
                 "vbox_job.xml:4: error: <pf_guest_port> \"70000\": not a port", "vmpilot drops it",
                 1, START::RUNS},
        CheckRow{"OctalPort", job("<enable_network/><pf_guest_port>010</pf_guest_port>\n"),
                 "vbox_job.xml:4: warning: <pf_guest_port> \"010\": read as octal, port 8", "", 0,
                 START::RUNS},
        CheckRow{"FlagGivenTrue", job("<enable_network>true</enable_network>\n"),
                 "vbox_job.xml:4: error: <enable_network> \"true\": not a flag value",
                 "so enable_network stays off; write `<enable_network/>`", 1, START::RUNS},
        CheckRow{"FlagGivenFalse", job("<enable_network>false</enable_network>\n"),
                 "vbox_job.xml:4: warning: <enable_network> \"false\": not a flag value",
                 "stays off, as meant", 0, START::RUNS},
        CheckRow{"TooManyPortForwards",
                 job("<enable_network/>\n<port_forward><host_port>20000</host_port>"
                     "<guest_port>80</guest_port><nports>150</nports></port_forward>\n"),
                 "vbox_job.xml:5: error: 150 port forwards: vmpilot builds at most 100",
                 "drops the rest", 1, START::RUNS},
        CheckRow{"ValueGivenTwice", job("<os_name>Other</os_name>\n"),
                 "vbox_job.xml:4: warning: <os_name> \"Other\": also given at line 2",
                 "this later one counts", 0, START::RUNS},
        CheckRow{"TooManyCpus",
                 job(""),
                 "vbox_job.xml: error: the VM would get 128 CPUs",
                 "VirtualBox accepts 1 to 64",
                 1,
                 START::RUNS,
                 true,
                 {"--nthreads", "128"}},
        CheckRow{"MissingDiskImage", job(""),
                 "vbox_job.xml: error: the disk image `vm_image.vdi` is missing",
                 "the VM cannot be built; ship it with the job", 1, START::CANNOT_RUN, false},
        CheckRow{"MissingIsoImage", job("<enable_isocontextualization/>\n"),
                 "vbox_job.xml:4: error: ISO contextualisation needs the image `vm_isocontext.iso`",
                 "is missing in the slot", 1, START::CANNOT_RUN},
        CheckRow{"GigabytesGiveTheMegabytesToWrite",
                 "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>2 GB</memory_size_mb>\n"
                 "</vbox_job>\n",
                 "vbox_job.xml:3: error: <memory_size_mb> \"2 GB\": not a number",
                 "; write the number of MB alone (`2048`)", 1, START::CANNOT_RUN},
        CheckRow{"ElementNameInAnotherCase", job("<Memory_Size_MB>512</Memory_Size_MB>\n"),
                 "vbox_job.xml:4: warning: <Memory_Size_MB> \"512\": unknown element, ignored",
                 "did you mean `memory_size_mb`? (element names are case-sensitive)", 0,
                 START::RUNS},
        CheckRow{"CompletionFileWithoutSharedFolder",
                 job("<completion_trigger_file>done</completion_trigger_file>\n"),
                 "vbox_job.xml:4: error: <completion_trigger_file> \"done\": "
                 "`<enable_shared_directory/>` is not set: the guest has no shared folder",
                 "add `<enable_shared_directory/>`", 1, START::RUNS},
        CheckRow{"CopyOfAFileTheJobLacks",
                 job("<enable_shared_directory/>\n<copy_to_shared>input.dat</copy_to_shared>\n"),
                 "vbox_job.xml:5: error: <copy_to_shared> \"input.dat\": the file is missing in "
                 "the job's directory",
                 "`Failed to copy 'input.dat' to the shared directory.`", 1, START::RUNS},
        CheckRow{"PortForwardWithoutNetwork",
                 job("<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
                     "</port_forward>\n"),
                 "vbox_job.xml:4: error: <port_forward>: `<enable_network/>` is not set",
                 "no forward is made", 1, START::RUNS},
        CheckRow{"NetworkFlagInsideAForward",
                 job("<port_forward><host_port>8080</host_port><guest_port>80</guest_port>\n"
                     "<enable_network/></port_forward>\n"),
                 "vbox_job.xml:5: error: <enable_network>: an element of `<vbox_job>` inside "
                 "`<port_forward>`",
                 "the network stays off and no forward is made", 1, START::RUNS},
        CheckRow{"UploadNameWithAFolder",
                 job("<enable_shared_directory/>\n"
                     "<intermediate_upload_file>out/result</intermediate_upload_file>\n"),
                 "vbox_job.xml:5: error: <intermediate_upload_file> \"out/result\": not a plain "
                 "file name",
                 "the file is never uploaded", 1, START::RUNS},
        CheckRow{"NoOsType", "<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n</vbox_job>\n",
                 "vbox_job.xml:1: warning: no `<os_name>`: the VM is created with `--ostype \"\"`",
                 "name the guest's OS type", 0, START::RUNS},
        CheckRow{"OsTypeVirtualBoxDoesNotKnow",
                 "<vbox_job>\n<os_name>Linux26_46</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
                 "</vbox_job>\n",
                 "vbox_job.xml:2: error: <os_name> \"Linux26_46\": not an OS type of VirtualBox "
                 "7.2",
                 "did you mean `Linux26_64`?", 1, START::RUNS},
        CheckRow{"UndefinedEntity",
                 job("<enable_shared_directory/>\n"
                     "<completion_trigger_file>job&nbsp;done</completion_trigger_file>\n"),
                 "vbox_job.xml:5: error: <completion_trigger_file> \"job&nbsp;done\": `&nbsp;` is "
                 "no entity vmpilot decodes",
                 "the value keeps it as written", 1, START::RUNS},
        CheckRow{"IgnoredAttribute", job("<job_duration unit=\"GB\">2</job_duration>\n"),
                 "vbox_job.xml:4: error: <job_duration> \"2\": the attribute `unit=\"GB\"` is "
                 "ignored",
                 "the value is read as seconds", 1, START::RUNS},
        CheckRow{"MemoryOptionReplacesTheJobsSize",
                 "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>3</memory_size_mb>\n"
                 "</vbox_job>\n",
                 "vbox_job.xml:3: warning: <memory_size_mb> \"3\": VirtualBox accepts 4 to "
                 "2097152 MB",
                 "(--memory_size_mb 2048 replaces it)",
                 0,
                 START::RUNS,
                 true,
                 {"--memory_size_mb", "2048"}}),
    [](const ::testing::TestParamInfo<CheckRow>& info) { return info.param.name; });

// With 150 forwards asked for, the VM gets the bound's 100 rules.
TEST(JobCheckStartUp, PortForwardsAreBounded) {
    E2E_SLOT slot;
    // The same forward as in the row TooManyPortForwards. That row checks the finding; this test
    // checks that the VM's rules really stop at the bound.
    slot.write("vbox_job.xml", job("<enable_network/>\n<port_forward><host_port>20000</host_port>"
                                   "<guest_port>80</guest_port><nports>150</nports>"
                                   "</port_forward>\n"));
    slot.write_guest("sleep 600");
    ASSERT_TRUE(slot.run_vmpilot({"--register_only"}, kTimeout).exited);
    EXPECT_EQ(slot.replay_count("--natpf1"), 100) << slot.log();
    EXPECT_NE(slot.log().find("VBOX_JOB::parse(): port_forward range cut after 100 of 150 ports"),
              std::string::npos)
        << slot.log();
}

// init_data.xml is checked when present: well formed, numbers finite.
TEST(JobCheckMode, ChecksInitDataWhenPresent) {
    E2E_SLOT slot;
    slot.write("vbox_job.xml", job(""));
    slot.write_guest("sleep 600");
    slot.write("init_data.xml",
               "<app_init_data>\n<slot>0</slot>\n<ncpus>nan</ncpus>\n<checkpoint_period>60"
               "</checkpoint_period>\n");
    RUN_RESULT r = slot.run(vmpilot_binary(), {"--check", "."}, kTimeout, false);
    std::string out = slot.run_output();
    ASSERT_TRUE(r.exited);
    // The job file has nothing wrong, so the status 1 comes from init_data.xml alone.
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(out.find("init_data.xml:3: error: <ncpus> \"nan\": not a finite number\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("init_data.xml:4: error: the file ends before `</app_init_data>`"),
              std::string::npos)
        << out;
    // The newline in front ties the match to the start of a line. With init_data.xml present, the
    // summary names both files and adds up their findings.
    EXPECT_NE(out.find("\nvbox_job.xml and init_data.xml: 2 errors, 0 warnings\n"),
              std::string::npos)
        << out;
}

// A clean job: no finding, exit 0, the working directory by default.
TEST(JobCheckMode, CleanJobInTheWorkingDirectory) {
    E2E_SLOT slot;
    slot.write("vbox_job.xml", job(""));
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run(vmpilot_binary(), {"--check"}, kTimeout, false);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // Compares the whole output, so any extra line fails the test. A job without findings gets
    // this sentence in place of the counts of errors and warnings.
    EXPECT_EQ(slot.run_output(), "vbox_job.xml: no problems found\n");
}

// A missing job file, or one that is a FIFO, cannot be read: --check says
// so with status 2, and a start-up ends at once instead of waiting on the
// FIFO for a writer that never comes.
TEST(JobCheckMode, UnreadableJobFile) {
    // Both cases expect the same status and differ in the message. The slot is made inside the
    // loop, so the second case does not meet files of the first.
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "missing");
        E2E_SLOT slot;
        if (fifo) {
            // mkfifo() only creates the name and opens nothing, so the test itself cannot block
            // here.
            ASSERT_EQ(mkfifo(slot.path("vbox_job.xml").c_str(), 0600), 0);
        }
        RUN_RESULT r = slot.run(vmpilot_binary(), {"--check", "."}, kTimeout, false);
        std::string out = slot.run_output();
        ASSERT_TRUE(r.exited) << out;
        // 2 stands apart from the 1 of a job with errors: nothing could be checked at all.
        EXPECT_EQ(r.status, 2) << out;
        EXPECT_NE(out.find(fifo ? "vbox_job.xml: error: vbox_job.xml is not a regular file"
                                : "vbox_job.xml: error: vbox_job.xml cannot be opened"),
                  std::string::npos)
            << out;
        // The start-up is tried for the FIFO only, since a missing file cannot make an open wait.
        if (!fifo) continue;
        // Opening a FIFO for reading blocks until a writer opens it. A start-up that opens the
        // file before looking at its type would still be waiting when the limit of 30 is reached,
        // and then fail the assertion on exited.
        r = slot.run_vmpilot({}, 30);
        ASSERT_TRUE(r.exited) << "blocked on the FIFO";
        // -108 in 8 bits is 256 - 108 = 148.
        EXPECT_EQ(r.status, -108 & 0xff);
        EXPECT_NE(slot.log().find("ERROR: vbox_job.xml is not a regular file"), std::string::npos)
            << slot.log();
    }
}

// Several jobs in one call: every line names its file as given (a job's
// directory or its vbox_job.xml), each job has its summary, a total
// follows, and the worst outcome is the status.
TEST(JobCheckMode, SeveralJobsInOneCall) {
    E2E_SLOT slot;
    // The parent comes first in the list because mkdir() makes one level only.
    for (const char* dir : {"jobs", "jobs/a", "jobs/b"}) {
        ASSERT_EQ(mkdir(slot.path(dir).c_str(), 0755), 0);
    }
    // Job a is clean and job b has a unit in its memory size, so the call has one outcome of each
    // kind to combine.
    slot.write("jobs/a/vbox_job.xml", job(""));
    slot.write_guest("sleep 600", "jobs/a/vm_image.vdi");
    slot.write("jobs/b/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>512MB</memory_size_mb>\n"
               "</vbox_job>\n");
    slot.write_guest("sleep 600", "jobs/b/vm_image.vdi");
    // One job is given as a directory and the other as its file. The findings and summaries name
    // the vbox_job.xml in both cases.
    RUN_RESULT r =
        slot.run(vmpilot_binary(), {"--check", "jobs/a", "jobs/b/vbox_job.xml"}, kTimeout, false);
    std::string out = slot.run_output();
    ASSERT_TRUE(r.exited);
    // The clean job would give 0 by itself; the error in job b raises the status of the whole call
    // to 1.
    EXPECT_EQ(r.status, 1) << out;
    // The exact text fixes the order too: jobs as given, each finding before its job's summary,
    // and the total last. It also holds the singular "1 error" beside the plural "0 warnings".
    EXPECT_EQ(out,
              "jobs/a/vbox_job.xml: no problems found\n"
              "jobs/b/vbox_job.xml:3: error: <memory_size_mb> \"512MB\": not a number: the unit "
              "is not read; the element is ignored and the VM would get 0 MB, which VirtualBox "
              "refuses; write the number of MB alone (`512`)\n"
              "jobs/b/vbox_job.xml: 1 error, 0 warnings\n"
              "2 jobs checked: 1 error, 0 warnings\n");

    // A second slot without any jobs directory, so jobs/c cannot be opened while the job in "." is
    // clean.
    E2E_SLOT again;
    again.write("vbox_job.xml", job(""));
    again.write_guest("sleep 600");
    r = again.run(vmpilot_binary(), {"--check", ".", "jobs/c"}, kTimeout, false);
    out = again.run_output();
    ASSERT_TRUE(r.exited);
    // One unreadable job is enough for status 2, although the other was checked and is clean. The
    // total counts it as not readable and leaves the errors at 0.
    EXPECT_EQ(r.status, 2) << out;
    EXPECT_EQ(out,
              "vbox_job.xml: no problems found\n"
              "jobs/c/vbox_job.xml: error: jobs/c/vbox_job.xml cannot be opened: No such file or "
              "directory\n"
              "vbox_job.xml in jobs/c: nothing checked\n"
              "2 jobs checked: 0 errors, 0 warnings, 1 not readable\n");
}

// For a CI: one JSON object a finding, warnings that fail with --strict, and
// a template checked before its images exist with --no-files.
TEST(JobCheckMode, JsonStrictAndNoFiles) {
    E2E_SLOT slot;
    // No disk image is written on purpose: this gives the job one warning that is always there and
    // one error that only a check of the files finds.
    slot.write("vbox_job.xml", job("<enable_network>false</enable_network>\n"));
    // Ends in a newline, so that a second object can be appended for the case that also reports
    // the image.
    const std::string warning =
        "{\"file\": \"vbox_job.xml\", \"line\": 4, \"severity\": \"warning\", \"element\": "
        "\"enable_network\", \"value\": \"false\", \"message\": \"not a flag value: vmpilot "
        "ignores the element, so enable_network stays off, as meant\", \"fix\": \"write 0, or "
        "leave the element out\"}\n";
    // The first three cases separate the causes of status 1: the missing image alone gives 1,
    // `--no-files` removes it and leaves the warning with 0, and `--strict` turns that same
    // warning into 1. The JSON cases repeat this with the output compared, and the last one has a
    // format that is refused before any finding is printed.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string output;  // the whole of it; empty: not compared
    } cases[] = {
        {{"--check"}, 1, ""},
        {{"--check", "--no-files"}, 0, ""},
        {{"--check", "--no-files", "--strict"}, 1, ""},
        {{"--check", "--no-files", "--format=json"}, 0, warning},
        {{"--check", "--format=json", "--strict", "--no-files"}, 1, warning},
        {{"--check", "--format=json"},
         1,
         warning +
             "{\"file\": \"vbox_job.xml\", \"line\": null, \"severity\": \"error\", "
             "\"element\": null, \"value\": null, \"message\": \"the disk image `vm_image.vdi` "
             "is missing in the slot: the VM cannot be built\", \"fix\": \"ship it with the job "
             "(with --vmimage N the image is vm_image_N.vdi)\"}\n"},
        {{"--check", "--format=xml"},
         2,
         "vmpilot: --format takes text or json (--format=json), not '--format=xml'; see vmpilot "
         "--help\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        // A fresh slot for each case, with the job text copied from the outer one, which is never
        // run in and serves only to hold the file.
        E2E_SLOT run;
        run.write("vbox_job.xml", slot.read("vbox_job.xml"));
        RUN_RESULT r = run.run(vmpilot_binary(), c.args, kTimeout, false);
        std::string out = run.run_output();
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status) << out;
        // An empty output leaves the text unchecked, so those cases test the status alone.
        if (!c.output.empty()) {
            // Compared as a whole, which also shows that JSON output carries no summary line that
            // a reader would have to skip.
            EXPECT_EQ(out, c.output);
        }
    }
}

// With VBoxManage on PATH the OS type is checked against the types it
// lists (the stand-in lists a few of 7.2's), else against 7.2's own list.
TEST(JobCheckMode, OsTypesOfTheHostsVirtualBox) {
    E2E_SLOT slot;
    slot.write("vbox_job.xml",
               "<vbox_job>\n<os_name>Ubuntu_64</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
               "</vbox_job>\n");
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run(vmpilot_binary(), {"--check"}, kTimeout, /*with_standin=*/true);
    std::string out = slot.run_output();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(out.find("vbox_job.xml:2: error: <os_name> \"Ubuntu_64\": not an OS type of this "
                       "host's VirtualBox: it refuses to create the VM"),
              std::string::npos)
        << out;

    // The same job and image with no VBoxManage to ask: the built-in list knows the type, so the
    // status goes from 1 to 0.
    E2E_SLOT without;
    without.write("vbox_job.xml", slot.read("vbox_job.xml"));
    without.write_guest("sleep 600");
    r = without.run(vmpilot_binary(), {"--check"}, kTimeout, false);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << without.run_output();
}

// The help names the check modes, where the exit statuses are explained and
// the environment; an unknown option is logged once and the job goes on.
TEST(CommandLine, HelpListsChecksExitsAndEnvironment) {
    E2E_SLOT slot;
    RUN_RESULT r = slot.run_vmpilot({"-h"}, kTimeout);
    std::string out = slot.run_output();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // Only short pieces are looked for, so the help can be reworded freely. The spaces in "  -126
    // " ask for an entry of its own in the list of statuses.
    for (const char* text : {"Usage: vmpilot ", "--check [PATH...]", "--check-host",
                             "docs/exits.md", "  -126 ", "PATH", "VBOX_USER_HOME", "HOME"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text << " in " << out;
    }
    // The help must come before any log is set up, so that asking for it leaves no stderr.txt
    // behind.
    EXPECT_FALSE(slot.exists("stderr.txt"));
}

// The unknown option stands both before and after `--register_only`. One warning shows that the
// repeat is not logged again, and one createvm shows that the run still went on to build the VM.
TEST(CommandLine, UnknownOptionIsLoggedOnceAndSkipped) {
    E2E_SLOT slot;
    slot.write("vbox_job.xml", job(""));
    slot.write_guest("sleep 600");
    ASSERT_TRUE(
        slot.run_vmpilot({"--frobnicate", "--register_only", "--frobnicate"}, kTimeout).exited);
    std::string log = slot.log();
    EXPECT_EQ(count_of(log, "WARNING: Unknown command-line option '--frobnicate' ignored.\n"), 1)
        << log;
    EXPECT_EQ(slot.replay_count(" createvm "), 1) << log;
}

}  // namespace
