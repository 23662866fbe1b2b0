// Property test: any record that write_init_data_file writes reads back
// equal, field by field, and writing the record read gives the same text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "runtime/app_init_data.h"
#include "tests/support/init_data_test_util.h"

namespace {

// Turns one seed into the values of a whole record. Every value is derived from rng_, so the seed
// named in a failure is enough to repeat it, while adding, dropping or moving a draw changes the
// values after it. Numbers are kept exact in six decimals and texts free of complete entities, so
// that a write and a read can return them unchanged.
class Gen {
  public:
    explicit Gen(unsigned seed) : rng_(seed) {}

    // About a quarter of the results are 0 and a quarter are one of the two int limits, so these
    // edges turn up in nearly every record. The rest keep the low 32 bits of a draw.
    int integer() {
        switch (pick(4)) {
            case 0:
                return 0;
            case 1:
                return pick(2) ? 2147483647 : -2147483647 - 1;
            default:
                return static_cast<int>(rng_());
        }
    }
    // The same, raised to lo when below: fields with a range start there.
    int integer_from(int lo) {
        // Raising makes the bound itself frequent: with lo 0, the zeros, the lowest int and the
        // negative random values all end as 0, about five results in eight.
        int v = integer();
        return v < lo ? lo : v;
    }
    int small(int n) { return pick(n); }
    bool flag() { return pick(2) == 1; }

    // Multiples of 1/64 print exactly with six decimals, so "%f" loses
    // nothing and a difference can only come from the reader.
    double number(bool non_negative = false) {
        if (pick(5) == 0) return 0;
        // k stays below 2^46, so k / 64 fits the 53 bits of a double without rounding. For
        // example, k = 97 gives 1.515625, which needs exactly six decimals.
        long long k = static_cast<long long>(rng_() % (1ULL << 46));
        // Negating the integer and not the double means that a k of 0 cannot become -0, which
        // would print with a sign.
        if (!non_negative && flag()) k = -k;
        return static_cast<double>(k) / 64;
    }
    double in_range(double lo, double hi) {  // (lo, hi], multiple of 1/64
        // The range is cut into steps of 1/64, and 1 to steps of them are added to lo: from 0 to 1
        // there are 64, giving 0.015625 up to 1. Leaving lo out matters where the reader gives it
        // another meaning, as with a cpu_usage_limit of 0, which reads as 100. hi must lie at
        // least 1/64 above lo, or the remainder divides by zero.
        long long steps = static_cast<long long>((hi - lo) * 64);
        return lo + static_cast<double>(1 + static_cast<long long>(rng_() % steps)) / 64;
    }

    // Text without white space at its ends (the reader strips it) and
    // without ';' or '#', so no character sequence reads as an entity.
    // Texts that the writer escapes may hold markup characters as well.
    template <size_t N>
    void text(char (&out)[N], bool escaped, size_t max_len = N - 1) {
        // The missing ';' matters most for user_name and team_name. They are unescaped twice on
        // reading, so a stored entity for a less-than sign would come back as the sign itself.
        static const char plain[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./:@ ";
        static const char markup[] = "<>&\"'";
        size_t len = pick(3) == 0 ? 0 : 1 + pick(static_cast<int>(max_len));
        // One character can take six bytes when escaped, as the entity for a double quote does, so
        // 40 of them come to 240.
        if (escaped && len > 40) len = 40;  // escaped form must fit 255 characters
        std::string s;
        for (size_t i = 0; i < len; ++i) {
            if (escaped && pick(6) == 0) {
                // The - 1 keeps the literal's terminating zero out of the choice; a NUL inside s
                // would end the text early for C string functions.
                s += markup[pick(sizeof(markup) - 1)];
            } else if (pick(20) == 0) {
                s += "\xc3\xa9";  // UTF-8 e acute: bytes above 127
                // The pair uses up two of the len bytes. Drawn at the last position it makes s one
                // byte longer than len, so the length is checked again after the loop.
                ++i;
            } else {
                s += plain[pick(sizeof(plain) - 1)];
            }
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        while (!s.empty() && s.front() == ' ') s.erase(0, 1);
        if (s.size() > max_len) s.resize(max_len);
        // Cutting may split the two-byte character; drop a dangling half.
        if (!s.empty() && static_cast<unsigned char>(s.back()) == 0xc3) s.pop_back();
        // Zeroing the whole array supplies the terminator and leaves no bytes of an earlier value
        // behind it. This needs max_len to be below N.
        memset(out, 0, N);
        memcpy(out, s.data(), s.size());
    }

  private:
    // n must be positive: 0 would divide by zero, and a negative n would turn into a huge unsigned
    // bound.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    std::mt19937_64 rng_;
};

void fill_opencl(Gen& g, OPENCL_DEVICE_PROP& p) {
    p.clear();
    g.text(p.name, true);
    g.text(p.vendor, true);
    p.vendor_id = g.integer();
    p.available = g.flag();
    p.half_fp_config = g.integer();
    p.double_fp_config = g.integer();
    p.endian_little = g.flag();
    g.text(p.extensions, true);
    p.global_mem_size = g.number(true);
    p.max_compute_units = g.integer();
    g.text(p.opencl_driver_version, true);
    p.peak_flops = g.number();
    p.opencl_device_index = g.integer();
    p.warn_bad_cuda = g.flag();
}

// Each named coprocessor is filled in about half the records and otherwise stays as clear() left
// it, so records without it are tested too.
void fill_coprocs(Gen& g, COPROCS& c) {
    c.clear();
    if (g.flag()) {
        COPROC_NVIDIA& n = c.nvidia;
        n.count = 1 + g.small(8);
        g.text(n.name, true);
        n.have_cuda = g.flag();
        n.have_opencl = g.flag();
        n.cudaVersion = g.integer();
        n.totalGlobalMem = g.number(true);
        for (int& v : n.maxThreadsDim) v = g.integer();
        for (int& v : n.maxGridSize) v = g.integer();
        n.pci_info.bus_id = g.integer();
        n.pci_info.domain_id = g.integer();
        // OpenCL properties are drawn only together with have_opencl, so no record carries values
        // that its own flag denies.
        if (n.have_opencl) fill_opencl(g, n.opencl_prop);
        n.estimated_delay = g.number();
    }
    if (g.flag()) {
        c.ati.count = 1 + g.small(4);
        g.text(c.ati.CALVersion, true);
        c.ati.atirt_detected = g.flag();
        c.ati.maxResource2DHeight = g.integer();
        c.ati.have_opencl = g.flag();
        if (c.ati.have_opencl) fill_opencl(g, c.ati.opencl_prop);
    }
    if (g.flag()) {
        c.intel_gpu.count = 1 + g.small(2);
        g.text(c.intel_gpu.version, true);
        c.intel_gpu.req_instances = g.number();
    }
    // The + 1 includes MAX_RSC itself, so both the empty and the full array occur and the loop
    // stays within it.
    c.n_rsc = g.small(MAX_RSC + 1);
    for (int i = 0; i < c.n_rsc; ++i) {
        COPROC& p = c.coprocs[i];
        g.text(p.type, true);
        p.count = g.integer();
        p.req_secs = g.number();
        p.non_gpu = g.flag();
        p.num_device_nums = g.small(MAX_COPROC_INSTANCES + 1);
        for (int k = 0; k < p.num_device_nums; ++k) p.device_nums[k] = g.integer();
        p.have_opencl = g.flag();
        if (p.have_opencl) fill_opencl(g, p.opencl_prop);
    }
}

void fill_host(Gen& g, HOST_INFO& h) {
    h.clear();
    h.timezone = g.integer();
    g.text(h.domain_name, false);
    g.text(h.ip_addr, false);
    g.text(h.host_cpid, false);
    h.p_ncpus = g.integer();
    g.text(h.p_vendor, true);
    g.text(h.p_model, true);
    // The explicit 300 lets this text grow past 255 bytes, the most that a 256-byte field can
    // hold.
    g.text(h.p_features, false, 300);
    // Only A to Z change. The two bytes of the accented character lie outside that range whether
    // char is signed or not, so the pair stays whole.
    for (char* p = h.p_features; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');  // read lowercased
    }
    h.p_fpops = g.number(true);
    h.p_iops = g.number(true);
    h.p_membw = g.number(true);
    h.p_calculated = g.number();
    h.p_vm_extensions_disabled = g.flag();
    h.m_nbytes = g.number();
    h.m_cache = g.number();
    h.m_swap = g.number();
    h.d_total = g.number();
    h.d_free = g.number();
    g.text(h.os_name, true);
    g.text(h.os_version, true);
    g.text(h.virtualbox_version, true);
    fill_coprocs(g, h.coprocs);
    h.num_opencl_cpu_platforms = g.small(MAX_OPENCL_CPU_PLATFORMS + 1);
    for (int i = 0; i < h.num_opencl_cpu_platforms; ++i) {
        g.text(h.opencl_cpu_prop[i].platform_vendor, true);
        fill_opencl(g, h.opencl_cpu_prop[i].opencl_prop);
    }
}

void fill_proxy(Gen& g, PROXY_INFO& p) {
    p.clear();
    p.use_http_proxy = g.flag();
    p.use_socks_proxy = g.flag();
    p.use_http_auth = g.flag();
    g.text(p.socks_server_name, false);
    g.text(p.http_server_name, false);
    p.socks_server_port = g.integer();
    p.http_server_port = g.integer();
    g.text(p.socks5_user_name, true);
    g.text(p.socks5_user_passwd, true);
    g.text(p.http_user_name, true);
    g.text(p.http_user_passwd, true);
    g.text(p.no_proxy, false);
}

// The values must be ones that the reader takes as they stand: one out of range is logged and
// replaced by its default, and the comparison would then fail. Hence percentages end at 100, hours
// at 24 and fractions at 1.
void fill_prefs(Gen& g, GLOBAL_PREFS& p) {
    p.defaults();
    g.text(p.source_project, false);
    p.mod_time = g.in_range(0, 1.7e9);
    p.battery_charge_min_pct = g.in_range(0, 100);
    p.battery_max_temperature = g.number();
    p.run_on_batteries = g.flag();
    p.run_if_user_active = g.flag();
    p.run_gpu_if_user_active = g.flag();
    p.suspend_if_no_recent_input = g.number(true);
    p.suspend_cpu_usage = g.in_range(0, 100);
    p.start_hour = g.in_range(0, 24);
    p.end_hour = g.in_range(0, 24);
    p.net_start_hour = g.in_range(0, 24);
    p.net_end_hour = g.in_range(0, 24);
    p.leave_apps_in_memory = g.flag();
    p.confirm_before_connecting = g.flag();
    p.hangup_if_dialed = g.flag();
    p.dont_verify_images = g.flag();
    p.work_buf_min_days = g.number(true);
    p.work_buf_additional_days = g.number(true);
    p.max_ncpus_pct = g.in_range(0, 100);
    p.max_ncpus = g.small(64);
    p.cpu_scheduling_period_minutes = g.in_range(1, 1000);
    p.disk_interval = g.number(true);
    p.disk_max_used_gb = g.number(true);
    p.disk_max_used_pct = g.in_range(0, 100);
    p.disk_min_free_gb = g.number(true);
    p.vm_max_used_frac = g.in_range(0, 1);
    // As a percentage, the form in which the reader takes it, a fraction of 37/64 is 57.8125,
    // which six decimals still hold exactly.
    p.ram_max_used_busy_frac = g.in_range(0, 1);
    p.ram_max_used_idle_frac = g.in_range(0, 1);
    p.idle_time_to_run = g.number(true);
    // A negative max_bytes_sec_up is read as 0 without a message, so it could not read back equal.
    p.max_bytes_sec_up = g.number(true);
    p.max_bytes_sec_down = g.number(true);
    p.cpu_usage_limit = g.in_range(0, 100);
    p.daily_xfer_limit_mb = g.number(true);
    p.daily_xfer_period_days = g.small(1000);
    p.network_wifi_only = g.flag();
    for (int d = 0; d < 7; ++d) {
        // Days whose flag is false keep what defaults() set. The braces fix the order of the two
        // draws, start before end; as function arguments they could be evaluated either way, and a
        // seed's record would depend on the compiler.
        if (g.flag()) p.cpu_week.days[d] = TIME_SPAN{true, g.in_range(0, 24), g.in_range(0, 24)};
        if (g.flag()) p.net_week.days[d] = TIME_SPAN{true, g.in_range(0, 24), g.in_range(0, 24)};
    }
}

// Draws every field except app_files. Names put there would be written but not read back, so the
// second text would differ from the first.
void fill(Gen& g, APP_INIT_DATA& a) {
    a.clear();
    a.major_version = g.integer();
    a.minor_version = g.integer();
    a.release = g.integer();
    a.app_version = g.integer();
    g.text(a.app_name, false);
    g.text(a.symstore, false);
    g.text(a.acct_mgr_url, false);
    if (g.flag()) {
        // The form the reader stores: the whole element, line by line.
        std::string prefs = "<project_preferences>\n";
        // The reader stores such a blank line when the start tag stands alone on its line, so both
        // forms have to read back unchanged.
        if (g.flag()) prefs += "\n";
        int lines = g.small(5);
        for (int i = 0; i < lines; ++i) {
            prefs += "  <item_" + std::to_string(i) + ">v" + std::to_string(g.integer()) +
                     "</item_" + std::to_string(i) + ">\n";
        }
        prefs += "</project_preferences>\n";
        // The record owns this pointer and releases it with free(), so it has to come from strdup
        // and not from new.
        a.project_preferences = strdup(prefs.c_str());
    }
    a.userid = g.integer();
    a.teamid = g.integer();
    a.hostid = g.integer();
    g.text(a.user_name, true);
    g.text(a.team_name, true);
    g.text(a.project_dir, false);
    g.text(a.kelpa_dir, false);
    g.text(a.wu_name, false);
    g.text(a.result_name, false);
    g.text(a.authenticator, false);
    // Negative values of slot and client_pid are replaced by 0 on reading. gpu_device_num below
    // may be -1 but no lower, while shm_key takes any int.
    a.slot = g.integer_from(0);
    a.client_pid = g.integer_from(0);
    a.user_total_credit = g.number(true);
    a.user_expavg_credit = g.number(true);
    a.host_total_credit = g.number(true);
    a.host_expavg_credit = g.number(true);
    a.resource_share_fraction = g.in_range(0, 1);
    fill_host(g, a.host_info);
    fill_proxy(g, a.proxy_info);
    fill_prefs(g, a.global_prefs);
    a.starting_elapsed_time = g.number(true);
    a.using_sandbox = g.flag();
    a.vm_extensions_disabled = g.flag();
    a.rsc_fpops_est = g.number(true);
    a.rsc_fpops_bound = g.number(true);
    a.rsc_memory_bound = g.number(true);
    a.rsc_disk_bound = g.number(true);
    a.computation_deadline = g.number(true);
    a.fraction_done_start = g.in_range(0, 1);
    a.fraction_done_end = g.in_range(0, 1);
    g.text(a.gpu_type, false);
    a.gpu_device_num = g.integer_from(-1);
    a.gpu_opencl_dev_index = g.integer_from(-1);
    a.gpu_usage = g.number(true);
    a.ncpus = g.number(true);
    a.vbox_window = g.flag();
    a.checkpoint_period = g.number(true);
    a.shm_key = g.integer();
    a.wu_cpu_time = g.number(true);
}

// Both macros need locals named got and want, and accept any member path, indexes included.
// Doubles are compared exactly, which the multiples of 1/64 make possible. STR is for char arrays,
// where EQ would compare addresses instead of text.
#define EQ(field) EXPECT_EQ(got.field, want.field) << #field
#define STR(field) EXPECT_STREQ(got.field, want.field) << #field

// Takes only a sample of the coprocessor fields, such as maxGridSize[1]. Others, for example
// cudaVersion, are compared only as far as they show in the two texts that
// RandomRecordsReadBackEqual writes.
void expect_host_equal(const HOST_INFO& got, const HOST_INFO& want) {
    EQ(timezone);
    STR(domain_name);
    STR(ip_addr);
    STR(host_cpid);
    EQ(p_ncpus);
    STR(p_vendor);
    STR(p_model);
    STR(p_features);
    EQ(p_fpops);
    EQ(p_iops);
    EQ(p_membw);
    EQ(p_calculated);
    EQ(p_vm_extensions_disabled);
    EQ(m_nbytes);
    EQ(m_cache);
    EQ(m_swap);
    EQ(d_total);
    EQ(d_free);
    STR(os_name);
    STR(os_version);
    STR(virtualbox_version);
    EQ(coprocs.n_rsc);
    EQ(coprocs.nvidia.count);
    STR(coprocs.nvidia.name);
    EQ(coprocs.nvidia.maxGridSize[1]);
    EQ(coprocs.nvidia.pci_info.bus_id);
    STR(coprocs.nvidia.opencl_prop.extensions);
    EQ(coprocs.ati.count);
    STR(coprocs.ati.CALVersion);
    EQ(coprocs.intel_gpu.count);
    EQ(num_opencl_cpu_platforms);
    // The bound comes from want, so entries lost in reading show up here. A wrong n_rsc above does
    // not stop the function, because EQ records a failure and goes on.
    for (int i = 0; i < want.coprocs.n_rsc; ++i) {
        STR(coprocs.coprocs[i].type);
        EQ(coprocs.coprocs[i].num_device_nums);
        EQ(coprocs.coprocs[i].have_opencl);
    }
    for (int i = 0; i < want.num_opencl_cpu_platforms; ++i) {
        STR(opencl_cpu_prop[i].platform_vendor);
        STR(opencl_cpu_prop[i].opencl_prop.name);
        EQ(opencl_cpu_prop[i].opencl_prop.global_mem_size);
    }
}

void expect_proxy_equal(const PROXY_INFO& got, const PROXY_INFO& want) {
    EQ(use_http_proxy);
    EQ(use_socks_proxy);
    EQ(use_http_auth);
    STR(socks_server_name);
    STR(http_server_name);
    EQ(socks_server_port);
    EQ(http_server_port);
    STR(socks5_user_name);
    STR(socks5_user_passwd);
    STR(http_user_name);
    STR(http_user_passwd);
    STR(no_proxy);
}

void expect_prefs_equal(const GLOBAL_PREFS& got, const GLOBAL_PREFS& want) {
    STR(source_project);
    EQ(mod_time);
    EQ(battery_charge_min_pct);
    EQ(battery_max_temperature);
    EQ(run_on_batteries);
    EQ(run_if_user_active);
    EQ(run_gpu_if_user_active);
    EQ(suspend_if_no_recent_input);
    EQ(suspend_cpu_usage);
    EQ(start_hour);
    EQ(end_hour);
    EQ(net_start_hour);
    EQ(net_end_hour);
    EQ(leave_apps_in_memory);
    EQ(confirm_before_connecting);
    EQ(hangup_if_dialed);
    EQ(dont_verify_images);
    EQ(work_buf_min_days);
    EQ(work_buf_additional_days);
    EQ(max_ncpus_pct);
    EQ(max_ncpus);
    EQ(cpu_scheduling_period_minutes);
    EQ(disk_interval);
    EQ(disk_max_used_gb);
    EQ(disk_max_used_pct);
    EQ(disk_min_free_gb);
    EQ(vm_max_used_frac);
    EQ(ram_max_used_busy_frac);
    EQ(ram_max_used_idle_frac);
    EQ(idle_time_to_run);
    EQ(max_bytes_sec_up);
    EQ(max_bytes_sec_down);
    EQ(cpu_usage_limit);
    EQ(daily_xfer_limit_mb);
    EQ(daily_xfer_period_days);
    EQ(network_wifi_only);
    // Absent days are compared as well, so their hours must read back as the defaults.
    for (int d = 0; d < 7; ++d) {
        EQ(cpu_week.days[d].present);
        EQ(cpu_week.days[d].start_hour);
        EQ(cpu_week.days[d].end_hour);
        EQ(net_week.days[d].present);
        EQ(net_week.days[d].start_hour);
        EQ(net_week.days[d].end_hour);
    }
}

void expect_equal(const APP_INIT_DATA& got, const APP_INIT_DATA& want) {
    EQ(major_version);
    EQ(minor_version);
    EQ(release);
    EQ(app_version);
    STR(app_name);
    STR(symstore);
    STR(acct_mgr_url);
    if (want.project_preferences) {
        // ASSERT leaves this function but not the calling test, so the fields below go unchecked
        // and the caller has to look at HasFailure().
        ASSERT_NE(got.project_preferences, nullptr);
        STR(project_preferences);
    } else {
        EXPECT_EQ(got.project_preferences, nullptr);
    }
    EQ(userid);
    EQ(teamid);
    EQ(hostid);
    STR(user_name);
    STR(team_name);
    STR(project_dir);
    STR(kelpa_dir);
    STR(wu_name);
    STR(result_name);
    STR(authenticator);
    EQ(slot);
    EQ(client_pid);
    EQ(user_total_credit);
    EQ(user_expavg_credit);
    EQ(host_total_credit);
    EQ(host_expavg_credit);
    EQ(resource_share_fraction);
    expect_host_equal(got.host_info, want.host_info);
    expect_proxy_equal(got.proxy_info, want.proxy_info);
    expect_prefs_equal(got.global_prefs, want.global_prefs);
    EQ(starting_elapsed_time);
    EQ(using_sandbox);
    EQ(vm_extensions_disabled);
    EQ(rsc_fpops_est);
    EQ(rsc_fpops_bound);
    EQ(rsc_memory_bound);
    EQ(rsc_disk_bound);
    EQ(computation_deadline);
    EQ(fraction_done_start);
    EQ(fraction_done_end);
    STR(gpu_type);
    EQ(gpu_device_num);
    EQ(gpu_opencl_dev_index);
    EQ(gpu_usage);
    EQ(ncpus);
    EQ(vbox_window);
    EQ(checkpoint_period);
    EQ(shm_key);
    EQ(wu_cpu_time);
}

#undef EQ
#undef STR

TEST(AppInitDataRoundTrip, RandomRecordsReadBackEqual) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Gen g(seed);
        APP_INIT_DATA want;
        fill(g, want);
        std::string text = init_text(want);
        APP_INIT_DATA got;
        std::string err;
        ASSERT_EQ(parse_init_text(text, got, &err), 0) << text;
        // Silence shows that no value was logged and replaced by a default, so the drawn values
        // stayed within the reader's ranges.
        EXPECT_EQ(err, "");
        expect_equal(got, want);
        // Everything written, nested records included, survives a second pass.
        std::string again = init_text(got);
        if (again != text) {
            // Ends at the first differing byte or, if one text is the start of the other, at the
            // shorter length, which substr still accepts.
            size_t at = 0;
            while (at < again.size() && at < text.size() && again[at] == text[at]) ++at;
            // A difference at byte 500 prints bytes 300 to 599 of both texts, so 200 bytes lead up
            // to it.
            size_t from = at > 200 ? at - 200 : 0;
            ADD_FAILURE() << "second write differs at byte " << at
                          << ":\nfirst:  " << text.substr(from, 300)
                          << "\nsecond: " << again.substr(from, 300);
        }
        if (HasFailure()) return;
    }
}

// Files as the client never writes them (a NUL is no XML character, lines of
// any length) still give project preferences that read back as they were
// read, and the elements after them survive.
TEST(AppInitDataRoundTrip, ProjectPreferencesWithNulsAndLongLinesReadBackEqual) {
    using namespace std::string_literals;
    // The end tag is 22 bytes long, so placed after these 240 it starts before the 255-byte mark
    // and ends beyond it, at 262.
    const std::string x240(240, 'x');
    // Texts that hold a NUL need the s suffix, which keeps the literal's full length; without it
    // the string would end at the first NUL.
    const struct {
        const char* name;
        std::string prefs;  // the lines after the start tag's line
    } cases[] = {
        // The line's end after the NUL once went missing, joining the end tag
        // to a line so long that the next read split it.
        {"NUL in a long line", "<a>" + x240 + "\0tail\n</project_preferences>\n"s},
        {"NUL ends a line's text", "<colour>blue</colour\0\x7f>\n</project_preferences>\n"s},
        {"NUL inside an end tag", "</project_pref\0x\nerences>\n</project_preferences>\n"s},
        {"NUL before the end tag", "<a>1</a>\0</project_preferences>\n"s},
        {"end tag past 255 bytes", x240 + "</project_preferences>\n"},
        {"line longer than 255 bytes", std::string(300, 'y') + "\n</project_preferences>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each prefs brings its own end tag. A reader that missed it would take the hostid line
        // into the preferences, and first.hostid would not be 7.
        std::string text = "<app_init_data>\n<project_preferences>\n" + c.prefs +
                           "<hostid>7</hostid>\n</app_init_data>\n";
        APP_INIT_DATA first;
        ASSERT_EQ(parse_init_text(text, first), 0);
        ASSERT_NE(first.project_preferences, nullptr);
        EXPECT_EQ(first.hostid, 7);
        // first is not compared with c.prefs: the test only asks that what one read kept comes
        // through a write and another read unchanged.
        std::string written = init_text(first);
        APP_INIT_DATA second;
        ASSERT_EQ(parse_init_text(written, second), 0) << written;
        ASSERT_NE(second.project_preferences, nullptr);
        EXPECT_STREQ(second.project_preferences, first.project_preferences);
        EXPECT_EQ(second.hostid, 7);
        EXPECT_EQ(init_text(second), written);
    }
}

// Seeds 1000 to 1049 lie outside those used above, so other records are copied. app_files is set
// by hand because fill() leaves it empty and expect_equal() ignores it. Comparing the written
// texts reaches fields that expect_equal() does not list.
TEST(AppInitDataRoundTrip, CopyEqualsOriginal) {
    for (unsigned seed = 1000; seed < 1050; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Gen g(seed);
        APP_INIT_DATA want;
        fill(g, want);
        want.app_files = {"a", "b"};
        APP_INIT_DATA copied(want);
        expect_equal(copied, want);
        EXPECT_EQ(copied.app_files, want.app_files);
        EXPECT_EQ(init_text(copied), init_text(want));
        if (HasFailure()) return;
    }
}

}  // namespace
