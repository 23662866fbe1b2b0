#include "runtime/prefs.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/util.h"
#include "runtime/init_numbers.h"
#include "runtime/xml_fields.h"

// ---- WEEK_PREFS ----

void WEEK_PREFS::clear() {
    for (TIME_SPAN& day : days) day = TIME_SPAN{false, 0, 0};
}

bool WEEK_PREFS::any_present() const {
    for (const TIME_SPAN& day : days) {
        if (day.present) return true;
    }
    return false;
}

// ---- GLOBAL_PREFS ----

GLOBAL_PREFS::GLOBAL_PREFS() {
    defaults();
}

void GLOBAL_PREFS::defaults() {
    memset(source_project, 0, sizeof(source_project));
    mod_time = 0;
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    run_on_batteries = false;
    run_if_user_active = true;
    run_gpu_if_user_active = false;
    suspend_if_no_recent_input = 0;
    suspend_cpu_usage = 25;
    start_hour = 0;
    end_hour = 0;
    net_start_hour = 0;
    net_end_hour = 0;
    leave_apps_in_memory = false;
    confirm_before_connecting = true;
    hangup_if_dialed = false;
    dont_verify_images = false;
    work_buf_min_days = 0.1;
    work_buf_additional_days = 0.5;
    max_ncpus_pct = 0;
    max_ncpus = 0;
    cpu_scheduling_period_minutes = 60;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    vm_max_used_frac = 0.75;
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    idle_time_to_run = 3;
    max_bytes_sec_up = 0;
    max_bytes_sec_down = 0;
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    override_file_present = false;
    network_wifi_only = false;
    host_specific = false;
    cpu_week.clear();
    net_week.clear();
}

namespace {

double not_negative(double v) {
    return v < 0 ? 0 : v;
}

// A RAM percentage of 0 would stop every task; it means "no limit".
double ram_fraction(double pct) {
    return (pct == 0 ? 100 : pct) / 100;
}

}  // namespace

bool GLOBAL_PREFS::parse_element(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    // Every number is first kept finite and in its range (a bad one is
    // logged and replaced by the field's default); the reading rules for
    // negative or zero values then apply as before.
    const GLOBAL_PREFS fallback;
    double d;
    int n;
    bool b;
    char label[128];
    auto labelled = [&label](const char* name) {
        snprintf(label, sizeof(label), "global_preferences/%s", name);
        return label;
    };
    // Reads element name into d, kept in [lo, hi], and marks it taken.
    auto number = [&](const char* name, double lo, double hi, double default_value,
                      GLOBAL_PREFS_ELEMENT bit) {
        if (!parse_double_in_range(xp, name, d, lo, hi, default_value, labelled(name))) {
            return false;
        }
        mask.set(bit);
        return true;
    };

#define TAKE_STR(name, field, bit)          \
    if (parse_fixed_str(xp, name, field)) { \
        mask.set(bit);                      \
        return true;                        \
    }
#define TAKE(kind, name, field, bit) \
    if (xp.kind(name, field)) {      \
        mask.set(bit);               \
        return true;                 \
    }
// A number taken as it is once it is in [lo, hi].
#define TAKE_NUMBER(name, field, lo, hi, bit)        \
    if (number(name, lo, hi, fallback.field, bit)) { \
        field = d;                                   \
        return true;                                 \
    }

    TAKE_STR("source_project", source_project, PREF_SOURCE_PROJECT)
    TAKE_STR("source_scheduler", source_project, PREF_SOURCE_PROJECT)
    if (number("mod_time", 0, kNoLimit, fallback.mod_time, PREF_MOD_TIME)) {
        double now = dtime();
        mod_time = d > now ? now : d;
        return true;
    }
    TAKE_NUMBER("battery_charge_min_pct", battery_charge_min_pct, 0, 100,
                PREF_BATTERY_CHARGE_MIN_PCT)
    TAKE_NUMBER("battery_max_temperature", battery_max_temperature, -kNoLimit, kNoLimit,
                PREF_BATTERY_MAX_TEMPERATURE)
    TAKE(parse_bool, "run_on_batteries", run_on_batteries, PREF_RUN_ON_BATTERIES)
    TAKE(parse_bool, "run_if_user_active", run_if_user_active, PREF_RUN_IF_USER_ACTIVE)
    TAKE(parse_bool, "run_gpu_if_user_active", run_gpu_if_user_active, PREF_RUN_GPU_IF_USER_ACTIVE)
    TAKE_NUMBER("suspend_if_no_recent_input", suspend_if_no_recent_input, 0, kNoLimit,
                PREF_SUSPEND_IF_NO_RECENT_INPUT)
    TAKE_NUMBER("suspend_cpu_usage", suspend_cpu_usage, 0, 100, PREF_SUSPEND_CPU_USAGE)
    TAKE_NUMBER("start_hour", start_hour, 0, 24, PREF_START_HOUR)
    TAKE_NUMBER("end_hour", end_hour, 0, 24, PREF_END_HOUR)
    TAKE_NUMBER("net_start_hour", net_start_hour, 0, 24, PREF_NET_START_HOUR)
    TAKE_NUMBER("net_end_hour", net_end_hour, 0, 24, PREF_NET_END_HOUR)
    TAKE(parse_bool, "leave_apps_in_memory", leave_apps_in_memory, PREF_LEAVE_APPS_IN_MEMORY)
    TAKE(parse_bool, "confirm_before_connecting", confirm_before_connecting,
         PREF_CONFIRM_BEFORE_CONNECTING)
    TAKE(parse_bool, "hangup_if_dialed", hangup_if_dialed, PREF_HANGUP_IF_DIALED)
    TAKE(parse_bool, "dont_verify_images", dont_verify_images, PREF_DONT_VERIFY_IMAGES)
    if (number("work_buf_min_days", -kNoLimit, kNoLimit, fallback.work_buf_min_days,
               PREF_WORK_BUF_MIN_DAYS)) {
        work_buf_min_days = not_negative(d);
        return true;
    }
    if (number("work_buf_additional_days", -kNoLimit, kNoLimit, fallback.work_buf_additional_days,
               PREF_WORK_BUF_ADDITIONAL_DAYS)) {
        work_buf_additional_days = not_negative(d);
        return true;
    }
    if (number("max_ncpus_pct", -kNoLimit, kNoLimit, fallback.max_ncpus_pct, PREF_MAX_NCPUS_PCT)) {
        max_ncpus_pct = d < 0 ? 0 : (d > 100 ? 100 : d);
        return true;
    }
    if (xp.parse_int("max_cpus", n)) {
        max_ncpus = n < 0 ? 0 : n;
        mask.set(PREF_MAX_NCPUS);
        return true;
    }
    if (number("cpu_scheduling_period_minutes", -kNoLimit, kNoLimit,
               fallback.cpu_scheduling_period_minutes, PREF_CPU_SCHEDULING_PERIOD_MINUTES)) {
        cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        return true;
    }
    if (number("disk_interval", -kNoLimit, kNoLimit, fallback.disk_interval, PREF_DISK_INTERVAL)) {
        disk_interval = not_negative(d);
        return true;
    }
    TAKE_NUMBER("disk_max_used_gb", disk_max_used_gb, 0, kNoLimit, PREF_DISK_MAX_USED_GB)
    TAKE_NUMBER("disk_max_used_pct", disk_max_used_pct, 0, 100, PREF_DISK_MAX_USED_PCT)
    TAKE_NUMBER("disk_min_free_gb", disk_min_free_gb, 0, kNoLimit, PREF_DISK_MIN_FREE_GB)
    if (number("vm_max_used_pct", 0, 100, fallback.vm_max_used_frac * 100, PREF_VM_MAX_USED_PCT)) {
        vm_max_used_frac = d / 100;
        return true;
    }
    if (number("ram_max_used_busy_pct", 0, 100, fallback.ram_max_used_busy_frac * 100,
               PREF_RAM_MAX_USED_BUSY_PCT)) {
        ram_max_used_busy_frac = ram_fraction(d);
        return true;
    }
    if (number("ram_max_used_idle_pct", 0, 100, fallback.ram_max_used_idle_frac * 100,
               PREF_RAM_MAX_USED_IDLE_PCT)) {
        ram_max_used_idle_frac = ram_fraction(d);
        return true;
    }
    TAKE_NUMBER("idle_time_to_run", idle_time_to_run, 0, kNoLimit, PREF_IDLE_TIME_TO_RUN)
    if (number("max_bytes_sec_up", -kNoLimit, kNoLimit, fallback.max_bytes_sec_up,
               PREF_MAX_BYTES_SEC_UP)) {
        max_bytes_sec_up = not_negative(d);
        return true;
    }
    if (number("max_bytes_sec_down", -kNoLimit, kNoLimit, fallback.max_bytes_sec_down,
               PREF_MAX_BYTES_SEC_DOWN)) {
        max_bytes_sec_down = not_negative(d);
        return true;
    }
    // 0 asks for no limit and is passed over, as anything outside (0, 100].
    if (xp.parse_double("cpu_usage_limit", d)) {
        if (d > 0 && d <= 100) {
            cpu_usage_limit = d;
            mask.set(PREF_CPU_USAGE_LIMIT);
        } else if (d != 0) {
            keep_in_range(labelled("cpu_usage_limit"), d, 0, 100, fallback.cpu_usage_limit);
        }
        return true;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        if (keep_in_range(labelled("daily_xfer_limit_mb"), d, 0, kNoLimit,
                          fallback.daily_xfer_limit_mb)) {
            daily_xfer_limit_mb = d;
            mask.set(PREF_DAILY_XFER_LIMIT_MB);
        }
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", n)) {
        if (keep_in_range(labelled("daily_xfer_period_days"), n, 0, INT_MAX,
                          fallback.daily_xfer_period_days)) {
            daily_xfer_period_days = n;
            mask.set(PREF_DAILY_XFER_PERIOD_DAYS);
        }
        return true;
    }
    TAKE(parse_bool, "network_wifi_only", network_wifi_only, PREF_NETWORK_WIFI_ONLY)
    if (xp.parse_bool("host_specific", b)) {
        host_specific = b;
        mask.set(PREF_HOST_SPECIFIC);
        return true;
    }
#undef TAKE
#undef TAKE_STR
#undef TAKE_NUMBER
    return false;
}

// One <day_prefs> element: the windows of one weekday. A window counts only
// when both of its hours are given.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    int day_of_week = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool has_start = false, has_end = false, has_net_start = false, has_net_end = false;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) return 0;
            if (has_start && has_end) cpu_week.days[day_of_week] = TIME_SPAN{true, start, end};
            if (has_net_start && has_net_end) {
                net_week.days[day_of_week] = TIME_SPAN{true, net_start, net_end};
            }
            mask.set(PREF_DAY_PREFS);
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        // An hour outside the day counts as hour 0, as the daily window's.
        if (parse_double_in_range(xp, "start_hour", start, 0, 24, 0,
                                  "global_preferences/day_prefs/start_hour")) {
            has_start = true;
            continue;
        }
        if (parse_double_in_range(xp, "end_hour", end, 0, 24, 0,
                                  "global_preferences/day_prefs/end_hour")) {
            has_end = true;
            continue;
        }
        if (parse_double_in_range(xp, "net_start_hour", net_start, 0, 24, 0,
                                  "global_preferences/day_prefs/net_start_hour")) {
            has_net_start = true;
            continue;
        }
        if (parse_double_in_range(xp, "net_end_hour", net_end, 0, 24, 0,
                                  "global_preferences/day_prefs/net_end_hour")) {
            has_net_end = true;
            continue;
        }
        xp.skip_unrecognized_element(xp.parsed_tag, false, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

// Reads one element of the preferences (or of the selected venue).
int GLOBAL_PREFS::parse_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    if (xp.match_tag("day_prefs")) return parse_day(xp, mask);
    if (parse_element(xp, mask)) return 0;
    xp.skip_unrecognized_element(xp.parsed_tag, false, "GLOBAL_PREFS::parse_override");
    return 0;
}

// With a venue name, the matching <venue name="..."> replaces everything:
// the defaults are set again when it starts, and elements outside it are
// passed over. Other venues, and every venue when no name is given, are
// skipped whole.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    defaults();
    found_venue = false;
    const bool want_venue = venue && venue[0];
    bool in_venue = false;
    char attrs[256];
    char name[256];

    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                in_venue = false;
                continue;
            }
        } else if (xp.match_tag("venue")) {
            parse_attr(attrs, "name=", name, sizeof(name));
            if (want_venue && !found_venue && strcmp(name, venue) == 0) {
                defaults();
                mask.clear();
                found_venue = true;
                in_venue = true;
            } else {
                xp.skip_unrecognized_element("venue", false, "GLOBAL_PREFS::parse_override");
            }
            continue;
        } else if (found_venue) {
            xp.skip_unrecognized_element(xp.parsed_tag, false, "GLOBAL_PREFS::parse_override");
            continue;
        }
        int rc = parse_item(xp, mask);
        if (rc) return rc;
    }
    return ERR_XML_PARSE;
}

void GLOBAL_PREFS::write_week(MIOFILE& out) const {
    for (int day = 0; day < 7; ++day) {
        const TIME_SPAN& cpu = cpu_week.days[day];
        const TIME_SPAN& net = net_week.days[day];
        if (!cpu.present && !net.present) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        if (cpu.present) {
            out.printf("      <start_hour>%f</start_hour>\n      <end_hour>%f</end_hour>\n",
                       cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.printf(
                "      <net_start_hour>%f</net_start_hour>\n"
                "      <net_end_hour>%f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}

int GLOBAL_PREFS::write(MIOFILE& out) const {
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, start_hour, end_hour, net_start_hour,
        net_end_hour, leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0,
        hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0, work_buf_min_days,
        work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes, disk_interval,
        disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, vm_max_used_frac * 100,
        ram_max_used_busy_frac * 100, ram_max_used_idle_frac * 100, idle_time_to_run,
        max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb,
        daily_xfer_period_days, override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
    if (max_ncpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_ncpus);
    write_week(out);
    out.printf("</global_preferences>\n");
    return 0;
}
