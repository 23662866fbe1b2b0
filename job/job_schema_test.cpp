// The schema, the job reader, the job check and the job file page agree: the
// reader stores every row's value where the row says, the check takes every
// row without a word, and the page lists exactly the rows, with their types
// and defaults.
#include "job/job_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "job/job_check.h"
#include "tests/support/capture_stderr.h"

namespace {

// A value each kind takes, written as an element.
std::string sample(const JOB_ELEMENT& e) {
    std::string name = e.name;
    switch (e.kind) {
        case VALUE_KIND::FLAG:
            return "<" + name + "/>";
        case VALUE_KIND::MEMORY:
        case VALUE_KIND::SECONDS:
            return "<" + name + ">1234</" + name + ">";
        case VALUE_KIND::PORT:
            return "<" + name + ">8080</" + name + ">";
        case VALUE_KIND::OS_TYPE:
            return "<" + name + ">Linux26_64</" + name + ">";
        case VALUE_KIND::FORWARD:
            return "<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
                   "<is_remote/><nports>2</nports></port_forward>";
        default:
            return "<" + name + ">sample</" + name + ">";
    }
}

// Where the reader put the row's value, as text, or "" for a default.
std::string stored(const JOB_ELEMENT& e, const VBOX_JOB& job) {
    if (e.text) return job.*e.text;
    if (e.flag) return job.*e.flag ? "on" : "";
    if (e.number) return std::to_string(job.*e.number);
    if (e.whole) return std::to_string(job.*e.whole);
    if (e.texts) return (job.*e.texts).empty() ? "" : (job.*e.texts)[0];
    if (e.kind == VALUE_KIND::UPLOAD_FILE) {
        return job.intermediate_upload_files.empty() ? ""
                                                     : job.intermediate_upload_files[0].file_name;
    }
    if (job.port_forwards.size() != 2 || !job.port_forwards[1].is_remote) return "";
    return std::to_string(job.port_forwards[1].host_port) + "->" +
           std::to_string(job.port_forwards[1].guest_port);
}

std::string expected(const JOB_ELEMENT& e) {
    switch (e.kind) {
        case VALUE_KIND::FLAG:
            return "on";
        case VALUE_KIND::MEMORY:
        case VALUE_KIND::SECONDS:
            return std::to_string(1234.0);
        case VALUE_KIND::PORT:
            return "8080";
        case VALUE_KIND::OS_TYPE:
            return "Linux26_64";
        case VALUE_KIND::FORWARD:
            return "8081->81";
        default:
            return "sample";
    }
}

// A job that meets every row's needs, without the row itself.
std::string job_with(const JOB_ELEMENT& row) {
    std::string text = "<vbox_job>\n";
    for (const char* name : {"os_name", "memory_size_mb", "enable_shared_directory",
                             "enable_network", "enable_isocontextualization"}) {
        if (name != std::string(row.name)) text += sample(*find_job_element(name)) + "\n";
    }
    return text + sample(row) + "\n</vbox_job>\n";
}

TEST(JobSchema, ReaderStoresEveryRowAndTheCheckTakesIt) {
    for (const JOB_ELEMENT& e : job_elements()) {
        SCOPED_TRACE(e.name);
        std::string text = job_with(e);
        VBOX_JOB job;
        EXPECT_NE(stored(e, job), expected(e)) << "the sample is not the default";
        std::string log = test_support::capture_stderr([&] { EXPECT_EQ(job.parse_text(text), 0); });
        EXPECT_EQ(log, "");
        EXPECT_EQ(stored(e, job), expected(e));
        JOB_CHECK check;
        check_job_description("vbox_job.xml", text, check);
        for (const JOB_FINDING& f : check.findings) ADD_FAILURE() << finding_line(f);
    }
}

// What the schema does not name, neither does the reader nor the check.
TEST(JobSchema, AnElementOutsideTheSchemaIsUnknownToReaderAndCheck) {
    const std::string text =
        "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
        "<enable_tpm/><port_forward><host_port>1</host_port><guest_port>2</guest_port>"
        "<protocol>udp</protocol></port_forward></vbox_job>";
    VBOX_JOB job;
    std::string log = test_support::capture_stderr([&] { job.parse_text(text); });
    EXPECT_NE(log.find("VBOX_JOB::parse(): unexpected text enable_tpm/"), std::string::npos);
    EXPECT_NE(log.find("VBOX_PORT_FORWARD::parse(): unexpected text protocol"), std::string::npos);
    JOB_CHECK check;
    check_job_description("vbox_job.xml", text, check);
    ASSERT_EQ(check.findings.size(), 3u);  // the two, and the forward without the network
    EXPECT_EQ(check.findings[0].element, "enable_tpm");
    EXPECT_EQ(check.findings[1].element, "protocol");
}

std::string cell(const std::string& text) {
    size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
    return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

// The element tables of the page: name -> "type | default", for the job's
// elements and for the children of <port_forward>.
void read_page(std::map<std::string, std::string>& job, std::map<std::string, std::string>& fwd) {
    std::ifstream in(std::string(VMPILOT_SOURCE_DIR) + "/docs/job-file.md");
    ASSERT_TRUE(in) << "docs/job-file.md";
    std::string line;
    bool in_elements = false, children = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) in_elements = line == "## Elements";
        if (!in_elements || line.rfind("| ", 0) != 0) continue;
        if (line.rfind("| element |", 0) == 0 || line.rfind("| child |", 0) == 0) {
            children = line.rfind("| child |", 0) == 0;
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream row(line.substr(1));
        std::string c;
        while (std::getline(row, c, '|')) cells.push_back(cell(c));
        if (cells.size() < 3 || cells[0].size() < 3 || cells[0][0] != '`') continue;
        std::string name = cells[0].substr(1, cells[0].size() - 2);
        auto& table = children ? fwd : job;
        EXPECT_EQ(table.count(name), 0u) << name << " listed twice";
        table[name] = cells[1] + " | " + cells[2];
    }
}

template <class R>
std::map<std::string, std::string> schema_table(const std::vector<SCHEMA_ELEMENT<R>>& rows) {
    std::map<std::string, std::string> table;
    for (const auto& e : rows) table[e.name] = schema_type_text(e) + " | " + schema_default_text(e);
    return table;
}

TEST(JobSchema, ThePageListsEveryRowWithItsTypeAndDefault) {
    std::map<std::string, std::string> job, fwd;
    read_page(job, fwd);
    EXPECT_EQ(job, schema_table(job_elements()));
    EXPECT_EQ(fwd, schema_table(forward_elements()));
}

}  // namespace
