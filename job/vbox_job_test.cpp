/*
 * Tests how a job file's text becomes a VBOX_JOB: stored values, defaults, stray or cut input,
 * port ranges and their limits, and the soft-link form. The fixture's parse() writes the text as
 * vbox_job.xml, reads it into the shared job_ and keeps the log in log_, so a test can check
 * result, members and messages together. Reading adds to the lists already in job_, so tests that
 * parse several texts start each from a new job. A separate table at the end checks the choice
 * between the job's memory size and the command line's.
 */
#include "job/vbox_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/slot_dir_test.h"

namespace {

using test_support::Contains;
using test_support::SlotDirTest;
using test_support::write_file;

class VboxJobTest : public SlotDirTest {
  protected:
    // Parses text as vbox_job.xml; the log goes to log_.
    int parse(const std::string& text) {
        write_file("vbox_job.xml", text);
        ::testing::internal::CaptureStderr();
        // job_ is not cleared here: elements missing from the text keep their earlier values.
        int rc = job_.parse();
        log_ = ::testing::internal::GetCapturedStderr();
        return rc;
    }

    VBOX_JOB job_;
    std::string log_;
};

TEST_F(VboxJobTest, MissingFileIsFopenErrorNamingThePath) {
    ::testing::internal::CaptureStderr();
    // No file has been written, and the message gives the bare name although the directory "." is
    // passed to the reader.
    EXPECT_EQ(job_.parse(), -108);
    EXPECT_TRUE(Contains(::testing::internal::GetCapturedStderr(),
                         "VBOX_JOB::parse(): can't open job file vbox_job.xml\n"));
}

TEST_F(VboxJobTest, MalformedFilesAreXmlErrors) {
    // All but the third fail when the root tag is looked for. The third is read as a job and fails
    // because the input ends before </vbox_job>, after os_name was stored.
    const char* cases[] = {
        "<other><os_name>x</os_name></other>\n",  // wrong root
        "just text\n",                            // no root at all
        "<vbox_job>\n<os_name>x</os_name>\n",     // no end tag
        "",                                       // empty file
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // A new job for each text keeps the os_name read in one case out of the next.
        VBOX_JOB job;
        write_file("vbox_job.xml", text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(job.parse(), -112);
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(VboxJobTest, EmptyJobGivesDefaults) {
    job_.os_name = "changed";
    // This call is what removes "changed"; reading an empty job would leave it in place.
    job_.clear();
    // The XML declaration before the root must be passed over.
    ASSERT_EQ(parse("<?xml version=\"1.0\"?>\n<vbox_job></vbox_job>"), 0);
    EXPECT_EQ(job_.os_name, "");
    EXPECT_EQ(job_.vm_disk_controller_type, "ide");
    EXPECT_EQ(job_.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(job_.minimum_checkpoint_interval, 600);
    EXPECT_EQ(job_.job_duration, 0);
    EXPECT_EQ(job_.memory_size_mb, 0);
    EXPECT_FALSE(job_.enable_network);
    EXPECT_TRUE(job_.port_forwards.empty());
}

TEST_F(VboxJobTest, EveryElementIsStored) {
    // Flags appear in all three forms: an empty element, 1 and 0. The host port is hexadecimal,
    // 0x1F90 = 4096 + 3840 + 144 = 8080. completion_trigger_file is given twice to show that a
    // single-valued element keeps its last value, while the repeated list elements collect theirs
    // in order.
    ASSERT_EQ(parse("<vbox_job>\n"
                    "  <os_name>Linux26_64</os_name>\n"
                    "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                    "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                    "  <memory_size_mb>2048.5</memory_size_mb>\n"
                    "  <enable_alto_dataformat/>\n"
                    "  <enable_isocontextualization>1</enable_isocontextualization>\n"
                    "  <enable_cache_disk/>\n"
                    "  <enable_network/>\n"
                    "  <network_bridged_mode>0</network_bridged_mode>\n"
                    "  <enable_shared_directory/>\n"
                    "  <enable_scratch_directory/>\n"
                    "  <enable_floppyio/>\n"
                    "  <enable_remotedesktop/>\n"
                    "  <enable_gbac/>\n"
                    "  <enable_graphics_support/>\n"
                    "  <enable_vm_savestate_usage/>\n"
                    "  <disable_automatic_checkpoints/>\n"
                    "  <job_duration>86400</job_duration>\n"
                    "  <fraction_done_filename>progress</fraction_done_filename>\n"
                    "  <pf_guest_port>80</pf_guest_port>\n"
                    "  <pf_host_port>0x1F90</pf_host_port>\n"
                    "  <minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
                    "  <copy_to_shared>a.txt</copy_to_shared>\n"
                    "  <copy_to_shared>b &amp; c.txt</copy_to_shared>\n"
                    "  <copy_to_shared>c.txt</copy_to_shared>\n"
                    "  <trickle_trigger_file>trickle_1</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>trickle_2</trickle_trigger_file>\n"
                    "  <intermediate_upload_file>out_1</intermediate_upload_file>\n"
                    "  <intermediate_upload_file>out_2</intermediate_upload_file>\n"
                    "  <completion_trigger_file>first</completion_trigger_file>\n"
                    "  <completion_trigger_file>done</completion_trigger_file>\n"
                    "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
                    "</vbox_job>\n"),
              0);
    // Elements that no parser takes are logged, so an empty log shows that each one was
    // recognised. For network_bridged_mode this is the real check, as false is also its default.
    EXPECT_EQ(log_, "");
    EXPECT_EQ(job_.os_name, "Linux26_64");
    EXPECT_EQ(job_.vm_disk_controller_type, "sata");
    EXPECT_EQ(job_.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(job_.memory_size_mb, 2048.5);
    EXPECT_TRUE(job_.enable_alto_dataformat);
    EXPECT_TRUE(job_.enable_isocontextualization);
    EXPECT_TRUE(job_.enable_cache_disk);
    EXPECT_TRUE(job_.enable_network);
    EXPECT_FALSE(job_.network_bridged_mode);
    EXPECT_TRUE(job_.enable_shared_directory);
    EXPECT_TRUE(job_.enable_scratch_directory);
    EXPECT_TRUE(job_.enable_floppyio);
    EXPECT_TRUE(job_.enable_remotedesktop);
    EXPECT_TRUE(job_.enable_gbac);
    EXPECT_TRUE(job_.enable_graphics_support);
    EXPECT_TRUE(job_.enable_vm_savestate_usage);
    EXPECT_TRUE(job_.disable_automatic_checkpoints);
    EXPECT_EQ(job_.job_duration, 86400);
    EXPECT_EQ(job_.fraction_done_filename, "progress");
    EXPECT_EQ(job_.pf_guest_port, 80);
    EXPECT_EQ(job_.pf_host_port, 8080);
    EXPECT_EQ(job_.minimum_checkpoint_interval, 900);
    // The entity &amp; arrives decoded as a plain ampersand.
    EXPECT_EQ(job_.copy_to_shared, (std::vector<std::string>{"a.txt", "b & c.txt", "c.txt"}));
    EXPECT_EQ(job_.trickle_trigger_files, (std::vector<std::string>{"trickle_1", "trickle_2"}));
    // Has to stop the test on failure, because the next line indexes the second entry.
    ASSERT_EQ(job_.intermediate_upload_files.size(), 2u);
    EXPECT_EQ(job_.intermediate_upload_files[1].file_name, "out_2");
    EXPECT_EQ(job_.completion_trigger_file, "done");
    EXPECT_EQ(job_.temporary_exit_trigger_file, "later");
}

TEST_F(VboxJobTest, UnknownElementsAndTextAreLoggedAndPassedOver) {
    // None of the stray items changes the result: a job file may hold elements this reader does
    // not know and still read as 0.
    ASSERT_EQ(parse("<vbox_job>\n"
                    "  stray words\n"
                    "  <colour>blue</colour>\n"
                    "  <os_name>Debian</os_name>\n"
                    "</vbox_job>\n"),
              0);
    EXPECT_EQ(job_.os_name, "Debian");
    EXPECT_TRUE(Contains(log_, "): VBOX_JOB::parse(): unexpected text stray words\n"));
    EXPECT_TRUE(Contains(log_, "): VBOX_JOB::parse(): unexpected text colour\n"));
    // The unknown element's contents are read as further items.
    EXPECT_TRUE(Contains(log_, "): VBOX_JOB::parse(): unexpected text blue\n"));
}

TEST_F(VboxJobTest, CutFileKeepsTheValuesReadBeforeTheCut) {
    // os_name has no end tag, so "Deb" is dropped rather than stored as a shortened name.
    EXPECT_EQ(parse("<vbox_job>\n<job_duration>3600</job_duration>\n<os_name>Deb"), -112);
    EXPECT_EQ(job_.job_duration, 3600);
    EXPECT_EQ(job_.os_name, "");
}

TEST_F(VboxJobTest, MalformedValueKeepsTheDefault) {
    // A value that cannot be converted does not fail the job, unlike a bad number in the
    // checkpoint file. The element counts as not taken and is logged under its name.
    EXPECT_EQ(parse("<vbox_job><memory_size_mb>lots</memory_size_mb>"
                    "<enable_network>yes</enable_network></vbox_job>"),
              0);
    EXPECT_EQ(job_.memory_size_mb, 0);
    EXPECT_FALSE(job_.enable_network);
    EXPECT_TRUE(Contains(log_, "unexpected text memory_size_mb\n"));
}

// One <port_forward> body and the single forwards it must turn into.
struct ForwardCase {
    const char* body;
    std::vector<VBOX_PORT_FORWARD> expected;
    const char* log;  // expected in the log, or null for an empty log
};

// Builds an expected entry. nports stays 0 from the constructor, as in the entries a range is
// expanded into.
VBOX_PORT_FORWARD forward(int host, int guest, bool remote = false) {
    VBOX_PORT_FORWARD pf;
    pf.host_port = host;
    pf.guest_port = guest;
    pf.is_remote = remote;
    return pf;
}

TEST_F(VboxJobTest, PortForwards) {
    // A range of 3 from 8080/80 becomes 8080/80, 8081/81 and 8082/82, each with the same
    // is_remote. A forward lacking a port is logged but kept with 0 there, because the job ignores
    // the forward's own error. A count of -1 yields nothing and no message, as the expanding loop
    // does not run. From 65534 a count of two billion gives two entries and stops once the host
    // port is 65535.
    const ForwardCase cases[] = {
        {"<host_port>8080</host_port><guest_port>80</guest_port>", {forward(8080, 80)}, nullptr},
        {"<host_port>8080</host_port><guest_port>80</guest_port><nports>3</nports>",
         {forward(8080, 80), forward(8081, 81), forward(8082, 82)},
         nullptr},
        {"<is_remote/><host_port>9000</host_port><guest_port>22</guest_port><nports>2</nports>",
         {forward(9000, 22, true), forward(9001, 23, true)},
         nullptr},
        {"<guest_port>80</guest_port>",
         {forward(0, 80)},
         "VBOX_PORT_FORWARD::parse(): unspecified host port\n"},
        {"<host_port>8080</host_port>",
         {forward(8080, 0)},
         "VBOX_PORT_FORWARD::parse(): unspecified guest port\n"},
        {"<host_port>8080</host_port><guest_port>80</guest_port><nports>-1</nports>", {}, nullptr},
        {"<host_port>8080</host_port><speed>9</speed><guest_port>80</guest_port>",
         {forward(8080, 80)},
         "VBOX_PORT_FORWARD::parse(): unexpected text speed\n"},
        // Ports end at 65535: a huge count is cut there instead of
        // exhausting memory.
        {"<host_port>65534</host_port><guest_port>80</guest_port><nports>2000000000</nports>",
         {forward(65534, 80), forward(65535, 81)},
         "VBOX_JOB::parse(): port_forward range cut after 2 of 2000000000 ports\n"},
    };
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.body);
        VBOX_JOB job;
        // Forwards are appended, so those of the previous case must go first.
        job_ = job;
        // The element after the forward shows where reading stopped: had the forward taken too
        // much or too little, pf_host_port would not be 1.
        ASSERT_EQ(parse(std::string("<vbox_job><port_forward>") + c.body +
                        "</port_forward><pf_host_port>1</pf_host_port></vbox_job>"),
                  0);
        EXPECT_EQ(job_.pf_host_port, 1);  // reading went on after the forward
        // Equal sizes are required before the loop indexes both lists.
        ASSERT_EQ(job_.port_forwards.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(job_.port_forwards[i].host_port, c.expected[i].host_port) << i;
            EXPECT_EQ(job_.port_forwards[i].guest_port, c.expected[i].guest_port) << i;
            EXPECT_EQ(job_.port_forwards[i].is_remote, c.expected[i].is_remote) << i;
            // Expanded entries must be single forwards; a count left in them would describe the
            // range a second time.
            EXPECT_EQ(job_.port_forwards[i].nports, 0) << i;
        }
        if (c.log) {
            EXPECT_TRUE(Contains(log_, c.log));
        } else {
            EXPECT_EQ(log_, "");
        }
    }
}

TEST_F(VboxJobTest, PortForwardCutByEndOfInput) {
    // The input ends inside the forward. What was read of it is still added, and the job then
    // fails because its own end tag is missing too.
    EXPECT_EQ(parse("<vbox_job><port_forward><host_port>8080</host_port><guest_port>80"), -112);
    ASSERT_EQ(job_.port_forwards.size(), 1u);
    EXPECT_EQ(job_.port_forwards[0].host_port, 8080);
}

TEST_F(VboxJobTest, SoftLinkFileIsFollowed) {
    // vbox_job.xml holds nothing but a <soft_link> element, and the job is read from the file it
    // names.
    write_file("real_job.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>\n");
    EXPECT_EQ(parse("<soft_link>real_job.xml</soft_link>\n"), 0);
    EXPECT_EQ(job_.os_name, "Linked");
}

TEST_F(VboxJobTest, SoftLinkToMissingFileNamesTheTarget) {
    EXPECT_EQ(parse("<soft_link>../project/missing_job.xml</soft_link>\n"), -108);
    // The message must name the link's target, since vbox_job.xml itself exists and was read.
    EXPECT_TRUE(Contains(log_, "can't open job file ../project/missing_job.xml\n"));
}

TEST_F(VboxJobTest, ClearKeepsCopyAndTriggerListsButEmptiesTheOthers) {
    job_.copy_to_shared.push_back("a");
    job_.trickle_trigger_files.push_back("t");
    job_.port_forwards.push_back(forward(1, 2));
    job_.intermediate_upload_files.push_back(INTERMEDIATE_UPLOAD_FILE{"f"});
    // The first two lists have to survive with their entry, and the other two have to be emptied.
    job_.clear();
    EXPECT_EQ(job_.copy_to_shared.size(), 1u);
    EXPECT_EQ(job_.trickle_trigger_files.size(), 1u);
    EXPECT_TRUE(job_.port_forwards.empty());
    EXPECT_TRUE(job_.intermediate_upload_files.empty());
}

// Numbers no operator can mean are replaced instead of steering the run:
// a NaN duration used to end the job in its first pass.
TEST_F(VboxJobTest, BadNumbersGetTheirDefaults) {
    // The five single numbers fall back to their defaults and the result is still 0.
    // minimum_checkpoint_interval matters most here: its default is 600, so setting every bad
    // number to 0 would not pass. A forward has no default to fall back to, so the one with port
    // 99999 is dropped whole.
    ASSERT_EQ(parse("<vbox_job><memory_size_mb>inf</memory_size_mb>"
                    "<job_duration>nan</job_duration>"
                    "<minimum_checkpoint_interval>-1</minimum_checkpoint_interval>"
                    "<pf_guest_port>70000</pf_guest_port><pf_host_port>-8</pf_host_port>"
                    "<port_forward><host_port>99999</host_port><guest_port>80</guest_port>"
                    "</port_forward></vbox_job>"),
              0);
    EXPECT_EQ(job_.memory_size_mb, 0);
    EXPECT_EQ(job_.job_duration, 0);
    EXPECT_EQ(job_.minimum_checkpoint_interval, 600);
    EXPECT_EQ(job_.pf_guest_port, 0);
    EXPECT_EQ(job_.pf_host_port, 0);
    EXPECT_TRUE(job_.port_forwards.empty());
}

// At most kMaxPortForwards rules, the web application's included.
TEST_F(VboxJobTest, PortForwardsAreBounded) {
    // Asks for 65535 forwards from host port 20000. The port limit would allow 45536 of them, so
    // it is the cap on the number of forwards that ends the range.
    const std::string wide =
        "<port_forward><host_port>20000</host_port><guest_port>80</guest_port>"
        "<nports>65535</nports></port_forward>";
    ASSERT_EQ(parse("<vbox_job>" + wide + "</vbox_job>"), 0);
    EXPECT_EQ(job_.port_forwards.size(), static_cast<size_t>(kMaxPortForwards));
    // The last of 100 consecutive ports is 20000 + 100 - 1 = 20099.
    EXPECT_EQ(job_.port_forwards.back().host_port, 20000 + kMaxPortForwards - 1);
    EXPECT_TRUE(Contains(log_, "port_forward range cut after 100 of 65535 ports\n"));

    VBOX_JOB fresh;
    // Without a new job the 100 forwards from above would still fill the list.
    job_ = fresh;
    // The first range fills the list to 100 and the second finds no room. As pf_guest_port is set,
    // the list is then cut to 99, which leaves a place for the web application's forward. The cut
    // comes after the whole text is read, so the position of pf_guest_port does not matter.
    ASSERT_EQ(parse("<vbox_job><pf_guest_port>80</pf_guest_port>" + wide + wide + "</vbox_job>"),
              0);
    EXPECT_EQ(job_.port_forwards.size(), static_cast<size_t>(kMaxPortForwards - 1));
}

}  // namespace

// --memory_size_mb replaces the job's size only with a size VirtualBox
// accepts; 0 means not given.
TEST(EffectiveMemory, TheOptionWinsWhenUsable) {
    // The edges follow from cutting to whole megabytes: 3.9 would become 3 and is refused, while
    // 2097152.5 becomes 2097152 and is accepted. The chosen size is returned uncut, hence
    // 2097152.5 in the expected column. NaN differs from 0 and so counts as given, but it is not
    // usable and the job's 512 stays.
    const struct {
        double job, option, expected;
    } cases[] = {
        {512, 0, 512},           {512, 2048, 2048},
        {0, 2048, 2048},         {512, 3, 512},
        {512, 3.9, 512},         {512, 4, 4},
        {512, 2097152, 2097152}, {512, 2097152.5, 2097152.5},
        {512, 2097153, 512},     {512, NAN, 512},
        {512, -1, 512},          {512, INFINITY, 512},
    };
    for (const auto& c : cases) {
        // Exact comparison works because one of the two inputs is returned unchanged. A NaN let
        // through would fail too, as it equals nothing.
        EXPECT_EQ(effective_memory_mb(c.job, c.option), c.expected) << c.job << " " << c.option;
    }
}
