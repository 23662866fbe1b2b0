/*
 * Checks the records carried in the init data: global preferences, host description, coprocessors
 * and proxy settings. Most tests feed a piece of XML through read_element to a record's parse
 * method and look at the fields, or collect a record's output with written and compare the text.
 * Together they fix the rules that readers and writers must share: defaults, ranges, units,
 * escaping, which elements are left out when writing, and -112 for input that ends before the end
 * tag.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/util.h"
#include "runtime/host_info.h"
#include "runtime/prefs.h"
#include "runtime/proxy_info.h"
#include "tests/support/init_data_test_util.h"

namespace {

// Parses body as the content of a global_preferences element with no venue asked for. The flag
// starts as true, so the check after the call proves that parse itself sets it to false.
int parse_prefs(const std::string& body, GLOBAL_PREFS& prefs, GLOBAL_PREFS_MASK& mask) {
    bool found_venue = true;
    int rc = read_element("<global_preferences>" + body + "</global_preferences>",
                          [&](XML_PARSER& xp) { return prefs.parse(xp, "", found_venue, mask); });
    EXPECT_FALSE(found_venue);
    return rc;
}

// Returns one field after reading body into fresh preferences. The pointer to member lets a table
// of cases name the field to look at.
double pref_after(const std::string& body, double GLOBAL_PREFS::*field) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    EXPECT_EQ(parse_prefs(body, prefs, mask), 0) << body;
    return prefs.*field;
}

TEST(GlobalPrefs, Defaults) {
    GLOBAL_PREFS p;
    // A value other than the default, so that the next check shows defaults() overwriting it and
    // not just the constructor's work.
    p.cpu_usage_limit = 3;
    p.defaults();
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.battery_charge_min_pct, 90);
    EXPECT_EQ(p.battery_max_temperature, 40);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_EQ(p.suspend_cpu_usage, 25);
    EXPECT_EQ(p.work_buf_min_days, 0.1);
    EXPECT_EQ(p.work_buf_additional_days, 0.5);
    EXPECT_EQ(p.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(p.disk_interval, 60);
    EXPECT_EQ(p.disk_max_used_pct, 90);
    EXPECT_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_EQ(p.vm_max_used_frac, 0.75);
    EXPECT_EQ(p.ram_max_used_busy_frac, 0.5);
    EXPECT_EQ(p.ram_max_used_idle_frac, 0.9);
    EXPECT_EQ(p.idle_time_to_run, 3);
    EXPECT_EQ(p.max_bytes_sec_up, 0);
    EXPECT_EQ(p.daily_xfer_limit_mb, 0);
}

// Each row reads a single element and names the field it must end up in, with the value expected
// there.
TEST(GlobalPrefs, RangeRules) {
    struct Case {
        const char* body;
        double GLOBAL_PREFS::*field;
        double expected;
    };
    // Bad values are handled in different ways. A cpu_usage_limit of 0, 150 or -3 falls back to
    // the default 100, while max_ncpus_pct is clamped, so -1 gives 0 and 150 gives 100. Negative
    // rates and buffer days become 0. Percent elements are stored as fractions: 60 becomes 0.6,
    // and an out-of-range vm_max_used_pct of 150 gives the default 0.75. The two RAM limits treat
    // 0 as no limit given and store 1.
    const Case cases[] = {
        {"<cpu_usage_limit>0</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"<cpu_usage_limit>150</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"<cpu_usage_limit>-3</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"<cpu_usage_limit>50</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 50},
        {"<cpu_usage_limit>100</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"<max_bytes_sec_up>-5</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 0},
        {"<max_bytes_sec_up>1000</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 1000},
        {"<max_bytes_sec_down>-1</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down, 0},
        {"<daily_xfer_limit_mb>-2</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
        {"<daily_xfer_limit_mb>300</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 300},
        {"<work_buf_min_days>-1</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0},
        {"<work_buf_additional_days>-1</work_buf_additional_days>",
         &GLOBAL_PREFS::work_buf_additional_days, 0},
        {"<max_ncpus_pct>-1</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0},
        {"<max_ncpus_pct>150</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
        {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 30},
        {"<disk_interval>-4</disk_interval>", &GLOBAL_PREFS::disk_interval, 0},
        {"<vm_max_used_pct>60</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_frac, 0.6},
        // Out of range: the field's default, in the element's unit.
        {"<vm_max_used_pct>150</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_frac, 0.75},
        {"<ram_max_used_idle_pct>-1</ram_max_used_idle_pct>", &GLOBAL_PREFS::ram_max_used_idle_frac,
         0.9},
        {"<battery_charge_min_pct>150</battery_charge_min_pct>",
         &GLOBAL_PREFS::battery_charge_min_pct, 90},
        {"<start_hour>25</start_hour>", &GLOBAL_PREFS::start_hour, 0},
        {"<net_end_hour>7.5</net_end_hour>", &GLOBAL_PREFS::net_end_hour, 7.5},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", &GLOBAL_PREFS::ram_max_used_busy_frac,
         1},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", &GLOBAL_PREFS::ram_max_used_idle_frac,
         1},
        {"<ram_max_used_busy_pct>25</ram_max_used_busy_pct>", &GLOBAL_PREFS::ram_max_used_busy_frac,
         0.25},
    };
    for (const Case& c : cases) {
        // Names the failing row by its XML, since the check itself is the same line for all of
        // them.
        SCOPED_TRACE(c.body);
        EXPECT_EQ(pref_after(c.body, c.field), c.expected);
    }
}

TEST(GlobalPrefs, IntegerRulesMaskAndModTime) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    // Taken before the read, so that a mod_time replaced by the current time must lie between this
    // value and a later dtime().
    double before = dtime();
    // One element for each rule: two negative integers, a modification time far in the future, a
    // limit out of range, an empty element standing for true, source_scheduler as another name for
    // source_project, and an unknown element that must not stop the read.
    ASSERT_EQ(parse_prefs("<max_cpus>-2</max_cpus><daily_xfer_period_days>-1"
                          "</daily_xfer_period_days><mod_time>99999999999</mod_time>"
                          "<cpu_usage_limit>500</cpu_usage_limit><run_on_batteries/>"
                          "<source_scheduler>http://x/</source_scheduler><mystery>1</mystery>",
                          prefs, mask),
              0);
    // Both negative integers end as 0, but the mask treats them differently: max_cpus counts as
    // set, while daily_xfer_period_days does not.
    EXPECT_EQ(prefs.max_ncpus, 0);
    EXPECT_EQ(prefs.daily_xfer_period_days, 0);
    EXPECT_GE(prefs.mod_time, before);
    EXPECT_LE(prefs.mod_time, dtime());
    EXPECT_TRUE(prefs.run_on_batteries);
    EXPECT_STREQ(prefs.source_project, "http://x/");
    EXPECT_TRUE(mask.is_set(PREF_MAX_NCPUS));
    EXPECT_TRUE(mask.is_set(PREF_MOD_TIME));
    EXPECT_TRUE(mask.is_set(PREF_RUN_ON_BATTERIES));
    EXPECT_TRUE(mask.is_set(PREF_SOURCE_PROJECT));
    EXPECT_FALSE(mask.is_set(PREF_CPU_USAGE_LIMIT));  // rejected value
    EXPECT_FALSE(mask.is_set(PREF_DAILY_XFER_PERIOD_DAYS));
    // This element was not in the input at all, so its bit stays clear.
    EXPECT_FALSE(mask.is_set(PREF_IDLE_TIME_TO_RUN));
}

TEST(GlobalPrefs, ReadingStartsFromTheDefaultsAndNeedsTheEndTag) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    // A leftover from earlier use. Reading an empty element must replace it with the default 3,
    // and the mask must stay empty.
    prefs.idle_time_to_run = 77;
    ASSERT_EQ(parse_prefs("", prefs, mask), 0);
    EXPECT_EQ(prefs.idle_time_to_run, 3);
    EXPECT_FALSE(mask.are_prefs_set());

    // The input now ends without the end tag. The read fails, yet the 5 read before that point
    // stays in the record, so a caller cannot take -112 to mean that nothing changed.
    bool found = false;
    EXPECT_EQ(read_element("<global_preferences><idle_time_to_run>5</idle_time_to_run>",
                           [&](XML_PARSER& xp) { return prefs.parse(xp, "", found, mask); }),
              -112);
    EXPECT_EQ(prefs.idle_time_to_run, 5);
}

// The text has general values before and after two venues. The trailing idle_time_to_run shows
// whether the reader finds its place again after a venue that was not asked for.
TEST(GlobalPrefs, VenueSelection) {
    const std::string text =
        "<global_preferences><cpu_usage_limit>30</cpu_usage_limit>"
        "<venue name=\"work\"><cpu_usage_limit>60</cpu_usage_limit></venue>"
        "<venue name=\"home\"><cpu_usage_limit>70</cpu_usage_limit>"
        "<day_prefs><day_of_week>2</day_of_week><start_hour>1</start_hour>"
        "<end_hour>5</end_hour></day_prefs></venue>"
        "<idle_time_to_run>9</idle_time_to_run></global_preferences>";
    struct Case {
        const char* venue;
        bool found;
        double cpu_usage_limit;
        double idle_time_to_run;
    };
    // With home, the limit is 70 and the idle time is the default 3, since neither the general 30
    // nor the general 9 applies. With school, which is not in the text, the general values 30 and
    // 9 count and nothing from the venues leaks in.
    const Case cases[] = {
        {"home", true, 70, 3},  // only the venue counts, defaults elsewhere
        {"work", true, 60, 3},
        {"school", false, 30, 9},
        {"", false, 30, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.venue);
        GLOBAL_PREFS prefs;
        GLOBAL_PREFS_MASK mask;
        // A bit from an earlier source of preferences. It survives when no venue matches, because
        // the general values are added to the mask as it stands.
        mask.set(PREF_NETWORK_WIFI_ONLY);
        // Starts with the opposite of the expected answer, so parse has to write the flag in both
        // cases.
        bool found = !c.found;
        ASSERT_EQ(read_element(
                      text, [&](XML_PARSER& xp) { return prefs.parse(xp, c.venue, found, mask); }),
                  0);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(prefs.cpu_usage_limit, c.cpu_usage_limit);
        EXPECT_EQ(prefs.idle_time_to_run, c.idle_time_to_run);
        // Only the home venue has a day_prefs element, so day 2 may be present in that case alone.
        EXPECT_EQ(prefs.cpu_week.days[2].present, std::string(c.venue) == "home");
        // A selected venue starts the mask afresh.
        EXPECT_EQ(mask.is_set(PREF_NETWORK_WIFI_ONLY), !c.found);
    }
}

TEST(GlobalPrefs, DayPrefs) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    // Day 1 has both CPU hours and day 3 has both network hours but only a CPU start. Day 9 is no
    // day of the week and must be passed over. The end_hour after the last day element belongs to
    // the general preferences.
    ASSERT_EQ(parse_prefs("<day_prefs><day_of_week>1</day_of_week><start_hour>8</start_hour>"
                          "<end_hour>17.5</end_hour></day_prefs>"
                          "<day_prefs><day_of_week>3</day_of_week><net_start_hour>1"
                          "</net_start_hour><net_end_hour>2</net_end_hour><start_hour>4"
                          "</start_hour></day_prefs>"
                          "<day_prefs><day_of_week>9</day_of_week><start_hour>1</start_hour>"
                          "<end_hour>2</end_hour></day_prefs><end_hour>6</end_hour>",
                          prefs, mask),
              0);
    EXPECT_TRUE(prefs.cpu_week.days[1].present);
    EXPECT_EQ(prefs.cpu_week.days[1].start_hour, 8);
    EXPECT_EQ(prefs.cpu_week.days[1].end_hour, 17.5);
    // The CPU and network weeks are filled separately: CPU hours for a day do not make it present
    // in the network week.
    EXPECT_FALSE(prefs.net_week.days[1].present);
    EXPECT_FALSE(prefs.cpu_week.days[3].present);  // only one of its hours
    EXPECT_TRUE(prefs.net_week.days[3].present);
    EXPECT_EQ(prefs.net_week.days[3].end_hour, 2);
    EXPECT_EQ(prefs.end_hour, 6);  // the day elements did not swallow it
    // The writer gives a day back as its own element, with hours in six decimals: 17.5 becomes
    // 17.500000.
    std::string text = written([&](MIOFILE& out) { prefs.write(out); });
    EXPECT_TRUE(Contains(text,
                         "   <day_prefs>\n      <day_of_week>1</day_of_week>\n"
                         "      <start_hour>8.000000</start_hour>\n"
                         "      <end_hour>17.500000</end_hour>\n   </day_prefs>\n"));
}

TEST(GlobalPrefs, WriterFormat) {
    GLOBAL_PREFS prefs;
    std::string text = written([&](MIOFILE& out) { prefs.write(out); });
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this string.
    EXPECT_EQ(text.rfind("<global_preferences>\n   <source_project></source_project>\n"
                         "   <mod_time>0.000000</mod_time>\n"
                         "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n",
                         0),
              0u)
        << text;
    // Fractions go out as percents again, so 0.75 is written as 75.000000 and the reader's
    // division is undone.
    EXPECT_TRUE(Contains(text,
                         "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
                         "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"));
    EXPECT_TRUE(Contains(text,
                         "   <network_wifi_only>0</network_wifi_only>\n"
                         "</global_preferences>\n"));
    // The processor count is left out while it is 0. Once it is 3 it comes last, after
    // network_wifi_only.
    EXPECT_EQ(text.find("max_cpus"), std::string::npos);
    prefs.max_ncpus = 3;
    text = written([&](MIOFILE& out) { prefs.write(out); });
    EXPECT_TRUE(Contains(text,
                         "   <network_wifi_only>0</network_wifi_only>\n"
                         "   <max_cpus>3</max_cpus>\n</global_preferences>\n"));
}

TEST(HostInfo, ReaderRules) {
    HOST_INFO host;
    // Covers conversions made while reading: feature flags in mixed case, benchmark figures below
    // zero, an escaped ampersand, an empty element as a true flag, and product_name, which this
    // reader does not take over.
    ASSERT_EQ(read_element("<host_info>\n"
                           "  <p_features>FPU VMX sse2 SVM</p_features>\n"
                           "  <p_fpops>-3.5e9</p_fpops><p_iops>-2</p_iops><p_membw>-1</p_membw>\n"
                           "  <p_ncpus>8</p_ncpus><timezone>3600</timezone>\n"
                           "  <p_vendor>Genuine &amp; Co</p_vendor>\n"
                           "  <product_name>ignored</product_name>\n"
                           "  <p_vm_extensions_disabled/>\n"
                           "</host_info>\n",
                           [&](XML_PARSER& xp) { return host.parse(xp); }),
              0);
    EXPECT_STREQ(host.p_features, "fpu vmx sse2 svm");
    // A plain lower-case search finds the flag although the input had it in capitals.
    EXPECT_NE(strstr(host.p_features, "vmx"), nullptr);
    // The sign is dropped: -3.5e9 is stored as 3.5e9, and likewise -2 as 2 and -1 as 1.
    EXPECT_EQ(host.p_fpops, 3.5e9);
    EXPECT_EQ(host.p_iops, 2);
    EXPECT_EQ(host.p_membw, 1);
    EXPECT_EQ(host.p_ncpus, 8);
    EXPECT_EQ(host.timezone, 3600);
    EXPECT_STREQ(host.p_vendor, "Genuine & Co");
    EXPECT_STREQ(host.product_name, "");
    EXPECT_TRUE(host.p_vm_extensions_disabled);
    // Without a coprocs element the coprocessor record must still be in its cleared state.
    EXPECT_EQ(host.coprocs.n_rsc, 0);
    EXPECT_EQ(host.coprocs.nvidia.count, 0);
    EXPECT_EQ(host.num_opencl_cpu_platforms, 0);

    EXPECT_EQ(read_element("<host_info><p_ncpus>2</p_ncpus>",
                           [&](XML_PARSER& xp) { return host.parse(xp); }),
              -112);
}

TEST(HostInfo, BenchmarksOnly) {
    HOST_INFO host;
    // The benchmark figure and host_cpid are taken, while the processor count and system name in
    // the same element must be ignored and keep their cleared values.
    ASSERT_EQ(read_element("<host_info><p_ncpus>8</p_ncpus><p_fpops>5</p_fpops>"
                           "<host_cpid>abc</host_cpid><os_name>Linux</os_name></host_info>",
                           [&](XML_PARSER& xp) { return host.parse(xp, true); }),
              0);
    EXPECT_EQ(host.p_ncpus, 0);
    EXPECT_EQ(host.p_fpops, 5);
    EXPECT_STREQ(host.host_cpid, "abc");
    EXPECT_STREQ(host.os_name, "");
}

// The first output includes the network information and the coprocessors, the second leaves out
// both.
TEST(HostInfo, WriterFormat) {
    HOST_INFO host;
    host.timezone = -3600;
    strcpy(host.domain_name, "box");
    strcpy(host.p_model, "Model <9>");
    strcpy(host.virtualbox_version, "7.0.10");
    std::string text = written([&](MIOFILE& out) { host.write(out, true, true); });
    EXPECT_EQ(text.rfind("<host_info>\n    <timezone>-3600</timezone>\n"
                         "    <domain_name>box</domain_name>\n    <ip_addr></ip_addr>\n"
                         "    <host_cpid></host_cpid>\n    <p_ncpus>0</p_ncpus>\n",
                         0),
              0u)
        << text;
    // Only the opening bracket is escaped here; the closing one is written as it is.
    EXPECT_TRUE(Contains(text, "    <p_model>Model &lt;9></p_model>\n"));
    // An empty coprocessor record still gives its start and end tags when coprocessors are asked
    // for.
    EXPECT_TRUE(Contains(text,
                         "    <os_version></os_version>\n"
                         "    <virtualbox_version>7.0.10</virtualbox_version>\n"
                         "    <coprocs>\n    </coprocs>\n</host_info>\n"));
    // Clearing both flags drops the domain name, although it is set, and the whole coprocs
    // element.
    text = written([&](MIOFILE& out) { host.write(out, false, false); });
    EXPECT_EQ(text.find("domain_name"), std::string::npos);
    EXPECT_EQ(text.find("coprocs"), std::string::npos);
}

TEST(HostInfo, CpuBenchmarks) {
    HOST_INFO host;
    host.p_fpops = 1.5e9;
    host.p_iops = 2.5e9;
    host.p_membw = 1e9;
    host.p_calculated = 1700000000;
    host.m_cache = 8388608;
    // A real stream is needed, because this record goes through FILE pointers and not through
    // MIOFILE. The temporary file disappears when it is closed.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    host.write_cpu_benchmarks(f);
    EXPECT_EQ(stream_text(f),
              "<cpu_benchmarks>\n    <p_fpops>1500000000.000000</p_fpops>\n"
              "    <p_iops>2500000000.000000</p_iops>\n    <p_membw>1000000000.000000</p_membw>\n"
              "    <p_calculated>1700000000.000000</p_calculated>\n"
              "    <m_cache>8388608.000000</m_cache>\n</cpu_benchmarks>\n");
    // Back to the start of the stream, so that the reader gets the text just written and the round
    // trip can be compared field by field.
    rewind(f);
    HOST_INFO read;
    EXPECT_EQ(read.parse_cpu_benchmarks(f), 0);
    fclose(f);
    EXPECT_EQ(read.p_fpops, 1.5e9);
    EXPECT_EQ(read.p_calculated, 1700000000);
    EXPECT_EQ(read.m_cache, 8388608);

    // The first number is infinite and the second too large for a double. Both fields keep the 1
    // and 2 set below, while the valid 7 on the next line is still taken, so one bad number does
    // not end the read.
    f = stream_with(
        "<cpu_benchmarks>\n<p_fpops>inf</p_fpops>\n<p_iops>1e999</p_iops>\n"
        "<p_membw>7</p_membw>\n</cpu_benchmarks>\n");
    HOST_INFO odd;
    odd.p_fpops = 1;
    odd.p_iops = 2;
    EXPECT_EQ(odd.parse_cpu_benchmarks(f), 0);
    fclose(f);
    EXPECT_EQ(odd.p_fpops, 1);
    EXPECT_EQ(odd.p_iops, 2);
    EXPECT_EQ(odd.p_membw, 7);

    // Without the end tag the reader runs out of lines and reports -112.
    f = stream_with("<cpu_benchmarks>\n<p_fpops>3</p_fpops>\n");
    EXPECT_EQ(odd.parse_cpu_benchmarks(f), -112);
    fclose(f);
}

TEST(Coprocs, ReadsTypedAndGenericRecords) {
    COPROCS c;
    // COPROCS is a plain struct with no constructor, so its fields hold no defined values until
    // clear() has run.
    c.clear();
    std::string err;
    ::testing::internal::CaptureStderr();
    // Mixes a typed record with nested elements, a generic record and an element of unknown name,
    // which has to be skipped without a message.
    int rc = read_element(
        "<coprocs>\n"
        "<coproc_cuda><count>2</count><name>GeForce &amp; Co</name><have_cuda>1</have_cuda>"
        "<maxGridSize>65535 65535 1</maxGridSize>"
        "<pci_info><bus_id>3</bus_id></pci_info>"
        "<coproc_opencl><name>cl</name><device_num>1</device_num></coproc_opencl>"
        "<req_secs>5</req_secs></coproc_cuda>\n"
        "<coproc><type>miner</type><count>1</count><device_nums>0 2</device_nums></coproc>\n"
        "<coproc_future><x>1</x></coproc_future>\n"
        "</coprocs>",
        [&](XML_PARSER& xp) { return c.parse(xp); });
    // The capture is ended before the first fatal check, which could otherwise leave the test with
    // standard error still captured.
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(c.nvidia.count, 2);
    EXPECT_STREQ(c.nvidia.name, "GeForce & Co");
    EXPECT_TRUE(c.nvidia.have_cuda);
    // The three blank-separated numbers fill the array in order.
    EXPECT_EQ(c.nvidia.maxGridSize[0], 65535);
    EXPECT_EQ(c.nvidia.maxGridSize[2], 1);
    EXPECT_EQ(c.nvidia.pci_info.bus_id, 3);
    EXPECT_STREQ(c.nvidia.opencl_prop.name, "cl");
    EXPECT_EQ(c.nvidia.req_secs, 5);
    // Only generic records count here: the typed record is present through its own count of 2. The
    // list "0 2" gives two device numbers, and index 1 holds the 2.
    ASSERT_EQ(c.n_rsc, 1);
    EXPECT_STREQ(c.coprocs[0].type, "miner");
    EXPECT_EQ(c.coprocs[0].num_device_nums, 2);
    EXPECT_EQ(c.coprocs[0].device_nums[1], 2);
}

TEST(Coprocs, UnreadableGenericRecordIsReported) {
    COPROCS c;
    c.clear();
    ::testing::internal::CaptureStderr();
    // The input stops inside the generic record. That record fails with -112 and is dropped with a
    // message, and the outer read then finds no more input and returns -112 as well.
    int rc = read_element("<coprocs><coproc><type>x</type>",
                          [&](XML_PARSER& xp) { return c.parse(xp); });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -112);
    EXPECT_TRUE(Contains(err, "failed to parse <coproc>: -112\n"));
    EXPECT_EQ(c.n_rsc, 0);
}

TEST(ProxyInfo, ClearReadAndWrite) {
    PROXY_INFO p;
    // The constructor already sets the ports to 80, with no call of clear().
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.autodetect_port, 80);
    EXPECT_EQ(p.autodetect_protocol, 0);
    // A flag may be an empty element or carry a 1, and both forms appear here. The password
    // contains escaped characters, to show that they are decoded on reading and encoded again on
    // writing.
    ASSERT_EQ(read_element("<proxy_info><use_http_proxy/><use_http_auth>1</use_http_auth>"
                           "<http_server_name>proxy.local</http_server_name>"
                           "<http_server_port>3128</http_server_port>"
                           "<http_user_name>ann</http_user_name>"
                           "<http_user_passwd>p&lt;w&amp;d</http_user_passwd>"
                           "<no_proxy>localhost</no_proxy></proxy_info>",
                           [&](XML_PARSER& xp) { return p.parse(xp); }),
              0);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_STREQ(p.http_server_name, "proxy.local");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.http_user_passwd, "p<w&d");
    EXPECT_STREQ(p.no_proxy, "localhost");

    std::string text = written([&](MIOFILE& out) { p.write(out); });
    // Both flags go out as empty elements, whichever form they were read from.
    EXPECT_EQ(text.rfind("<proxy_info>\n    <use_http_proxy/>\n    <use_http_auth/>\n", 0), 0u)
        << text;
    EXPECT_TRUE(Contains(text, "    <http_user_passwd>p&lt;w&amp;d</http_user_passwd>\n"));
    // The autodetect elements depend on the server name: they are absent while it is empty, and
    // all three appear once it is set.
    EXPECT_EQ(text.find("autodetect"), std::string::npos);
    strcpy(p.autodetect_server_name, "wpad.local");
    text = written([&](MIOFILE& out) { p.write(out); });
    EXPECT_TRUE(Contains(text,
                         "    <autodetect_protocol>0</autodetect_protocol>\n"
                         "    <autodetect_server_name>wpad.local</autodetect_server_name>\n"
                         "    <autodetect_port>80</autodetect_port>\n</proxy_info>\n"));

    // Clearing removes the password too and puts the port back from 3128 to 80.
    p.clear();
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_STREQ(p.http_user_passwd, "");
    EXPECT_EQ(p.http_server_port, 80);
}

}  // namespace
