#include "job/job_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/job_document.h"
#include "job/job_schema.h"
#include "job/os_types.h"
#include "job/vbox_job.h"
#include "tests/support/capture_stderr.h"

namespace {

// Lines 1 and 2 of every job below; the body starts at line 3.
std::string job(const std::string& body) {
    return "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>\n" + body +
           "\n</vbox_job>\n";
}

// The findings' lines, in order.
std::vector<std::string> lines(const std::string& text,
                               const JOB_CHECK_INPUTS& inputs = JOB_CHECK_INPUTS()) {
    JOB_CHECK check;
    check_job_description("vbox_job.xml", text, check, inputs);
    sort_findings(check);
    std::vector<std::string> out;
    for (const JOB_FINDING& f : check.findings) out.push_back(finding_line(f));
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// Typos find their element; names far from every element find none.
TEST(JobCheck, NearestElement) {
    EXPECT_EQ(nearest_job_element("memroy_size_mb"), "memory_size_mb");
    EXPECT_EQ(nearest_job_element("enable_netwrk"), "enable_network");
    EXPECT_EQ(nearest_job_element("job_durations"), "job_duration");
    EXPECT_EQ(nearest_job_element("banana"), "");
    EXPECT_EQ(nearest_job_element("x"), "");
    // A difference of case is no distance at all.
    EXPECT_EQ(nearest_job_element("Memory_Size_MB"), "memory_size_mb");
    EXPECT_EQ(nearest_job_element("ENABLE_NETWROK"), "enable_network");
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

// The advice for a number written with a unit gives the number to write,
// in the element's own unit; "without a leading 0" only follows one.
TEST(JobCheck, AdviceGivesTheNumberToWrite) {
    const struct {
        const char* body;
        const char* advice;  // in the finding's line
        const char* absent;  // nowhere in it
    } cases[] = {
        {"<memory_size_mb>2 GB</memory_size_mb>", "; write the number of MB alone (`2048`)", "`2`"},
        {"<memory_size_mb>1.5G</memory_size_mb>", "(`1536`)", "`1.5`"},
        {"<memory_size_mb>512 MiB</memory_size_mb>", "(`512`)", "unit `"},
        {"<memory_size_mb>4 parsecs</memory_size_mb>", "the unit `parsecs` is not read", "(`"},
        {"<job_duration>10m</job_duration>", "write the number of seconds alone (`600`)", "`10`"},
        {"<job_duration>1 h</job_duration>", "(`3600`)", "`1`"},
        {"<minimum_checkpoint_interval>2 days</minimum_checkpoint_interval>", "(`172800`)", "`2`"},
        {"<job_duration unit=\"h\">2</job_duration>",
         "the attribute `unit=\"h\"` is ignored: vmpilot reads only the element's text, so the "
         "value is read as seconds; write the number of seconds alone (`7200`)",
         "warning"},
        {"<pf_guest_port>8x</pf_guest_port>", "not a number; the element is ignored", "leading 0"},
        {"<pf_guest_port>08</pf_guest_port>", "write the port in decimal without a leading 0",
         "warning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string all = joined(lines(job(c.body)));
        EXPECT_NE(all.find(c.advice), std::string::npos) << all;
        EXPECT_EQ(all.find(c.absent), std::string::npos) << all;
    }
}

// A name where vmpilot takes a plain one: what it does with it instead.
TEST(JobCheck, FileNamesVmpilotCannotUseAsWritten) {
    const struct {
        const char* element;
        const char* name;
        const char* says;  // empty: no finding
    } cases[] = {
        {"completion_trigger_file", "../done", "leads out of the shared folder: vmpilot refuses"},
        {"fraction_done_filename", "/mnt/shared/progress",
         "an absolute path: vmpilot looks for it inside the shared folder, as "
         "`shared/mnt/shared/progress`"},
        {"trickle_trigger_file", "a/../../t", "leads out of the shared folder"},
        {"completion_trigger_file", "results/done", ""},
        {"intermediate_upload_file", "out/result.tgz", "not a plain file name"},
        {"intermediate_upload_file", "..", "not a plain file name"},
        {"intermediate_upload_file", "result.tgz", ""},
        {"copy_to_shared", "/etc/hosts", "names a file outside the job's directory"},
        {"copy_to_shared", "../input", "`Failed to copy '../input' to the shared directory.`"},
        {"copy_to_shared", "data/input", "it creates no folder in shared"},
        {"copy_to_shared", "input", ""},
    };
    for (const auto& c : cases) {
        std::string e = c.element;
        SCOPED_TRACE(e + " " + c.name);
        std::vector<std::string> found =
            lines(job("<enable_shared_directory/><" + e + ">" + c.name + "</" + e + ">"));
        if (!c.says[0]) {
            EXPECT_TRUE(found.empty()) << joined(found);
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << joined(found);
        EXPECT_EQ(found[0].find("vbox_job.xml:3: error: <" + e + "> \"" + c.name + "\": "), 0u)
            << found[0];
        EXPECT_NE(found[0].find(c.says), std::string::npos) << found[0];
    }
}

// Every row that acts only with a flag on says so when the flag is off, and
// nothing when it is on.
TEST(JobCheck, ElementsThatNeedAFlagSaySoFromTheSchema) {
    for (const JOB_ELEMENT& e : job_elements()) {
        if (!e.needs) continue;
        SCOPED_TRACE(e.name);
        std::string name = e.name;
        std::string element =
            e.kind == VALUE_KIND::FORWARD
                ? "<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
                  "</port_forward>"
            : e.kind == VALUE_KIND::FLAG ? "<" + name + "/>"
            : e.kind == VALUE_KIND::PORT ? "<" + name + ">8080</" + name + ">"
                                         : "<" + name + ">x</" + name + ">";
        std::vector<std::string> off = lines(job(element));
        ASSERT_EQ(off.size(), 1u) << joined(off);
        std::string severity = e.unmet_is_harmless ? "warning" : "error";
        EXPECT_EQ(off[0].find("vbox_job.xml:3: " + severity + ": <" + name + ">"), 0u) << off[0];
        std::string flag = std::string("`<") + e.needs + "/>`";
        EXPECT_NE(off[0].find(": " + flag + " is not set: " + e.unmet + "; add " + flag),
                  std::string::npos)
            << off[0];
        std::vector<std::string> on = lines(job(std::string("<") + e.needs + "/>" + element));
        EXPECT_TRUE(on.empty()) << joined(on);
    }
}

// An element of the job written inside <port_forward> is not read there.
TEST(JobCheck, NetworkFlagInsideAForwardIsAnError) {
    std::vector<std::string> found =
        lines(job("<port_forward><host_port>8080</host_port><guest_port>80</guest_port>\n"
                  "<enable_network/></port_forward>"));
    ASSERT_EQ(found.size(), 2u) << joined(found);
    EXPECT_EQ(found[0],
              "vbox_job.xml:3: error: <port_forward>: `<enable_network/>` is not set: the VM has "
              "no network, so no forward is made; add `<enable_network/>`");
    EXPECT_EQ(found[1],
              "vbox_job.xml:4: error: <enable_network>: an element of `<vbox_job>` inside "
              "`<port_forward>`: vmpilot ignores it there, so the network stays off and no "
              "forward is made; move it out of `<port_forward>`");
}

// The reader keeps an entity it does not know as written, and decodes
// &#NNN; to one byte.
TEST(JobCheck, EntitiesTheReaderDoesNotDecode) {
    const struct {
        const char* value;
        const char* says;  // empty: no finding
    } cases[] = {
        {"a&nbsp;b", "`&nbsp;` is no entity vmpilot decodes"},
        {"a&#x41;b",
         "decodes `&#NNN;` only in decimal, so the value keeps it as written; write "
         "`&#65;`"},
        {"a&#8364;b", "`&#8364;` is decoded as the single byte 0xAC"},
        {"a&amp;b&#65;&lt;", ""},
        {"a & b", ""},
        {"<![CDATA[&nbsp;]]>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> found = lines(job(std::string("<vm_disk_controller_model>") +
                                                   c.value + "</vm_disk_controller_model>"));
        if (!c.says[0]) {
            EXPECT_TRUE(found.empty()) << joined(found);
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << joined(found);
        EXPECT_NE(found[0].find(c.says), std::string::npos) << found[0];
    }
}

// An OS type is checked against the list given (the host's), else the
// list of VirtualBox 7.2; no OS type at all is said once.
TEST(JobCheck, OsTypes) {
    OS_TYPES host;
    host.source = "this host's VirtualBox";
    ASSERT_TRUE(
        parse_os_types("Supported guest OS types:\n\nID / Description: Other -- Other\n"
                       "Family:           Other (Other)\n\nID:          Linux26_64\n"
                       "Description: Linux 2.6 (64-bit)\n",
                       host.ids));
    EXPECT_EQ(host.ids, (std::vector<std::string>{"Other", "Linux26_64"}));
    JOB_CHECK_INPUTS on_host;
    on_host.os_types = &host;

    const std::string memory = "<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n";
    EXPECT_EQ(joined(lines(memory + "</vbox_job>\n")),
              "vbox_job.xml:1: warning: no `<os_name>`: the VM is created with `--ostype \"\"`, "
              "which VirtualBox 7.2 takes as `Other` (Other/Unknown, 32-bit); name the guest's OS "
              "type, e.g. `<os_name>Linux26_64</os_name>`\n");
    EXPECT_EQ(joined(lines(memory + "<os_name>Ubuntu_46</os_name></vbox_job>\n")),
              "vbox_job.xml:3: error: <os_name> \"Ubuntu_46\": not an OS type of VirtualBox 7.2: "
              "it refuses to create the VM (\"Unknown or invalid guest OS type given.\"); did you "
              "mean `Ubuntu_64`?\n");
    EXPECT_NE(joined(lines(memory + "<os_name>Ubuntu_64</os_name></vbox_job>\n", on_host))
                  .find("not an OS type of this host's VirtualBox"),
              std::string::npos);
    EXPECT_NE(joined(lines(memory + "<os_name>linux26_64</os_name></vbox_job>\n", on_host))
                  .find("warning: <os_name> \"linux26_64\": differs in case from the OS type "
                        "`Linux26_64` of this host's VirtualBox"),
              std::string::npos);
    EXPECT_TRUE(lines(memory + "<os_name>Linux26_64</os_name></vbox_job>\n", on_host).empty());
    EXPECT_TRUE(lines(memory + "<os_name>Windows11_64</os_name></vbox_job>\n").empty());
}

// A usable --memory_size_mb replaces the job's size: what the job lacks is
// then no reason to end it.
TEST(JobCheck, MemoryOptionIsTakenIntoAccount) {
    JOB_CHECK_INPUTS option;
    option.option_memory_mb = 2048;
    const std::string no_memory = "<vbox_job><os_name>Linux26</os_name></vbox_job>";
    EXPECT_TRUE(lines(no_memory, option).empty());
    JOB_CHECK check;
    check_job_description("vbox_job.xml",
                          "<vbox_job><os_name>Linux26</os_name><memory_size_mb>3</memory_size_mb>"
                          "</vbox_job>",
                          check, option);
    ASSERT_EQ(check.findings.size(), 1u);
    EXPECT_EQ(check.first_fatal(), nullptr);
    EXPECT_EQ(finding_line(check.findings[0]),
              "vbox_job.xml:1: warning: <memory_size_mb> \"3\": VirtualBox accepts 4 to 2097152 "
              "MB and refuses this size, so the VM cannot be built (--memory_size_mb 2048 "
              "replaces it); write a size in that range");

    JOB_CHECK unusable;
    option.option_memory_mb = 2;
    check_job_description("vbox_job.xml", no_memory, unusable, option);
    ASSERT_EQ(unusable.findings.size(), 2u);
    EXPECT_NE(unusable.first_fatal(), nullptr);
    EXPECT_EQ(finding_line(unusable.findings[0]),
              "vbox_job.xml: warning: --memory_size_mb 2 is not a size VirtualBox accepts (4 to "
              "2097152 MB), so vmpilot uses the job file's memory_size_mb; give --memory_size_mb "
              "a size from 4 to 2097152");
}

// A byte-order mark is named as one when the reader refuses it, and not
// reported as an error when the reader takes it.
TEST(JobCheck, ByteOrderMarkAgreesWithTheReader) {
    std::string text = std::string(kByteOrderMark) + job("");
    VBOX_JOB reader;
    int rc = 0;
    test_support::capture_stderr([&] { rc = reader.parse_text(text); });
    JOB_CHECK check;
    check_job_description("vbox_job.xml", text, check);
    if (rc == 0) {
        EXPECT_EQ(check.count(FINDING_SEVERITY::ERROR), 0);
    } else {
        ASSERT_EQ(check.findings.size(), 1u);
        EXPECT_EQ(finding_line(check.findings[0]),
                  "vbox_job.xml:1: error: the file starts with a UTF-8 byte-order mark (the bytes "
                  "EF BB BF), which vmpilot does not read: it rejects the file; save it as UTF-8 "
                  "without a byte-order mark");
    }
}

// Nesting is bounded: a file nested 20,000 deep is one finding, not a
// crash of the check's reading or of what walks its tree.
TEST(JobCheck, NestingIsBounded) {
    std::string text = "<vbox_job>\n";
    for (int i = 0; i < 20000; i++) text += "<a>";
    JOB_CHECK check;
    check_job_description("vbox_job.xml", text, check);
    ASSERT_EQ(check.findings.size(), 1u);
    EXPECT_EQ(
        finding_line(check.findings[0]),
        "vbox_job.xml:2: error: elements nested more than 64 deep; vmpilot stops reading here");
}

// JSON: every field, null where a finding has none, strings escaped, and
// bytes that are not UTF-8 shown as \xNN text.
TEST(JobCheck, FindingAsJson) {
    JOB_FINDING f;
    f.file = "jobs/a/vbox_job.xml";
    f.line = 3;
    f.severity = FINDING_SEVERITY::ERROR;
    f.element = "os_name";
    f.has_value = true;
    f.value = "L\"i\\n\n\x01\xc3\xa9\xff";
    f.message = "bad";
    f.fix = "write `Linux26`";
    EXPECT_EQ(finding_json(f),
              "{\"file\": \"jobs/a/vbox_job.xml\", \"line\": 3, \"severity\": \"error\", "
              "\"element\": \"os_name\", \"value\": \"L\\\"i\\\\n\\n\\u0001\xc3\xa9\\\\xff\", "
              "\"message\": \"bad\", \"fix\": \"write `Linux26`\"}");
    JOB_FINDING bare;
    bare.file = "vbox_job.xml";
    bare.message = "m";
    EXPECT_EQ(finding_json(bare),
              "{\"file\": \"vbox_job.xml\", \"line\": null, \"severity\": \"warning\", "
              "\"element\": null, \"value\": null, \"message\": \"m\", \"fix\": null}");
}

}  // namespace
