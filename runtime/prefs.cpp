/*
 * Reads the global preferences from XML and writes them back. GLOBAL_PREFS::parse sets the
 * defaults, then hands each element to parse_item, which tries a weekday block first and then
 * parse_element with its strings, its flag and number tables and the elements that have rules of
 * their own. A value taken from the text is stored in the record, and its bit is set in the
 * caller's mask. The matching venue resets both record and mask before its own elements are read.
 */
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
    // The hours are reset along with the flag, so no old window stays behind in a day that is
    // absent.
    for (TIME_SPAN& day : days) day = TIME_SPAN{false, 0, 0};
}

// Only the present flag decides, so a window from 0 to 0 counts as well.
bool WEEK_PREFS::any_present() const {
    for (const TIME_SPAN& day : days) {
        if (day.present) return true;
    }
    return false;
}

// ---- GLOBAL_PREFS ----

GLOBAL_PREFS::GLOBAL_PREFS() {
    // A freshly built object therefore holds the default values, and the element readers below use
    // one as their source of fallbacks.
    defaults();
}

// Runs on construction, at the start of parse and again when the matching venue opens. A field
// left out here would carry an older value through a new parse. The memory limits are kept as
// fractions, 0.75 for 75 percent, although their elements are percentages.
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
    // Thus 50 gives 0.5, while 0 gives 1.0.
    return (pct == 0 ? 100 : pct) / 100;
}

}  // namespace

namespace {

// Lets rows without a reading rule fill the convert column too, so the loop can call it without a
// null check.
double as_given(double v) {
    return v;
}

double percent_of_cpus(double v) {
    // The table row for this rule has open bounds, so 150 arrives here and becomes 100 instead of
    // being replaced by the default.
    return v < 0 ? 0 : (v > 100 ? 100 : v);
}

// A period of (almost) 0 minutes would reschedule all the time.
double scheduling_period(double v) {
    // Zero, negative and tiny values all become 60, which is also the default of the field.
    return v < 0.0001 ? 60 : v;
}

double fraction_of_percent(double v) {
    // Unlike ram_fraction, this keeps 0 as 0.
    return v / 100;
}

// A number element: kept in [lo, hi] (a bad value is logged and the field's
// default taken, scaled like the element), then turned into the field's
// value.
struct NUMBER_ELEMENT {
    const char* name;
    // A pointer to member lets one loop fill a field of whichever object is being parsed, and read
    // the same field of the fallback object.
    double GLOBAL_PREFS::*field;
    // The bounds are in the units of the element, so a percentage is checked against 0 to 100
    // before it is divided.
    double lo, hi;
    double scale;  // element value = field value * scale (the percentages)
    // Runs after the range check and therefore sees either an accepted number or the scaled
    // default.
    double (*convert)(double);
    GLOBAL_PREFS_ELEMENT bit;
};

// Marks an open side of a range. A row with -kAny as its lower bound lets negative numbers through
// to its convert function, which then decides what they mean.
constexpr double kAny = kNoLimit;

// As an example, a ram_max_used_busy_pct of 150 is out of range, so the default 0.5 * 100 = 50 is
// taken and ram_fraction turns it into 0.5. A scale that does not match the convert function would
// give a wrong default in just this case. A new row also needs a default in defaults() and a line
// in write().
const NUMBER_ELEMENT kNumbers[] = {
    {"battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct, 0, 100, 1, as_given,
     PREF_BATTERY_CHARGE_MIN_PCT},
    {"battery_max_temperature", &GLOBAL_PREFS::battery_max_temperature, -kAny, kAny, 1, as_given,
     PREF_BATTERY_MAX_TEMPERATURE},
    {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input, 0, kAny, 1, as_given,
     PREF_SUSPEND_IF_NO_RECENT_INPUT},
    {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage, 0, 100, 1, as_given,
     PREF_SUSPEND_CPU_USAGE},
    {"start_hour", &GLOBAL_PREFS::start_hour, 0, 24, 1, as_given, PREF_START_HOUR},
    {"end_hour", &GLOBAL_PREFS::end_hour, 0, 24, 1, as_given, PREF_END_HOUR},
    {"net_start_hour", &GLOBAL_PREFS::net_start_hour, 0, 24, 1, as_given, PREF_NET_START_HOUR},
    {"net_end_hour", &GLOBAL_PREFS::net_end_hour, 0, 24, 1, as_given, PREF_NET_END_HOUR},
    {"work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days, -kAny, kAny, 1, not_negative,
     PREF_WORK_BUF_MIN_DAYS},
    {"work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days, -kAny, kAny, 1,
     not_negative, PREF_WORK_BUF_ADDITIONAL_DAYS},
    {"max_ncpus_pct", &GLOBAL_PREFS::max_ncpus_pct, -kAny, kAny, 1, percent_of_cpus,
     PREF_MAX_NCPUS_PCT},
    {"cpu_scheduling_period_minutes", &GLOBAL_PREFS::cpu_scheduling_period_minutes, -kAny, kAny, 1,
     scheduling_period, PREF_CPU_SCHEDULING_PERIOD_MINUTES},
    {"disk_interval", &GLOBAL_PREFS::disk_interval, -kAny, kAny, 1, not_negative,
     PREF_DISK_INTERVAL},
    {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, 0, kAny, 1, as_given,
     PREF_DISK_MAX_USED_GB},
    {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct, 0, 100, 1, as_given,
     PREF_DISK_MAX_USED_PCT},
    {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, 0, kAny, 1, as_given,
     PREF_DISK_MIN_FREE_GB},
    {"vm_max_used_pct", &GLOBAL_PREFS::vm_max_used_frac, 0, 100, 100, fraction_of_percent,
     PREF_VM_MAX_USED_PCT},
    {"ram_max_used_busy_pct", &GLOBAL_PREFS::ram_max_used_busy_frac, 0, 100, 100, ram_fraction,
     PREF_RAM_MAX_USED_BUSY_PCT},
    {"ram_max_used_idle_pct", &GLOBAL_PREFS::ram_max_used_idle_frac, 0, 100, 100, ram_fraction,
     PREF_RAM_MAX_USED_IDLE_PCT},
    {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, 0, kAny, 1, as_given,
     PREF_IDLE_TIME_TO_RUN},
    {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up, -kAny, kAny, 1, not_negative,
     PREF_MAX_BYTES_SEC_UP},
    {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down, -kAny, kAny, 1, not_negative,
     PREF_MAX_BYTES_SEC_DOWN},
};

// A flag element, taken as it is.
struct FLAG_ELEMENT {
    const char* name;
    // The parser stores the flag straight through this pointer, so there is no conversion step as
    // there is for numbers.
    bool GLOBAL_PREFS::*field;
    GLOBAL_PREFS_ELEMENT bit;
};

const FLAG_ELEMENT kFlags[] = {
    {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, PREF_RUN_ON_BATTERIES},
    {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active, PREF_RUN_IF_USER_ACTIVE},
    {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active, PREF_RUN_GPU_IF_USER_ACTIVE},
    {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory, PREF_LEAVE_APPS_IN_MEMORY},
    {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
     PREF_CONFIRM_BEFORE_CONNECTING},
    {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, PREF_HANGUP_IF_DIALED},
    {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images, PREF_DONT_VERIFY_IMAGES},
    {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, PREF_NETWORK_WIFI_ONLY},
    {"host_specific", &GLOBAL_PREFS::host_specific, PREF_HOST_SPECIFIC},
};

// Returning the buffer allows the call to stand directly in an argument list. The text lasts only
// until the next call with the same buffer, and a long name is cut to fit.
const char* labelled(char (&label)[128], const char* name) {
    snprintf(label, sizeof(label), "global_preferences/%s", name);
    return label;
}

// The elements whose reading is not a table row's.
bool parse_special_element(GLOBAL_PREFS& p, XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    // The defaults come from a new object because p may already hold values from earlier elements.
    const GLOBAL_PREFS fallback;
    char label[128];
    double d;
    int n;
    // A modification time in the future is taken as now.
    if (parse_double_in_range(xp, "mod_time", d, 0, kNoLimit, fallback.mod_time,
                              labelled(label, "mod_time"))) {
        double now = dtime();
        p.mod_time = d > now ? now : d;
        mask.set(PREF_MOD_TIME);
        return true;
    }
    if (xp.parse_int("max_cpus", n)) {
        // A negative count becomes 0, the default, and write() then leaves the element out.
        p.max_ncpus = n < 0 ? 0 : n;
        mask.set(PREF_MAX_NCPUS);
        return true;
    }
    // 0 asks for no limit and is passed over, as anything outside (0, 100].
    if (xp.parse_double("cpu_usage_limit", d)) {
        // A value of 50 is stored, 0 is dropped in silence, and 150 or -1 goes on to the range
        // check below.
        if (d > 0 && d <= 100) {
            p.cpu_usage_limit = d;
            mask.set(PREF_CPU_USAGE_LIMIT);
        } else if (d != 0) {
            // The call is made for its log line alone. The adjusted d is not stored, so the field
            // and its mask bit stay as they were.
            keep_in_range(labelled(label, "cpu_usage_limit"), d, 0, 100, fallback.cpu_usage_limit);
        }
        // The element counts as handled even when its value was refused; otherwise parse_item
        // would skip it as unrecognized.
        return true;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        // A refused limit leaves the field and its bit untouched, while a table row would store
        // the default and set the bit.
        if (keep_in_range(labelled(label, "daily_xfer_limit_mb"), d, 0, kNoLimit,
                          fallback.daily_xfer_limit_mb)) {
            p.daily_xfer_limit_mb = d;
            mask.set(PREF_DAILY_XFER_LIMIT_MB);
        }
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", n)) {
        if (keep_in_range(labelled(label, "daily_xfer_period_days"), n, 0, INT_MAX,
                          fallback.daily_xfer_period_days)) {
            p.daily_xfer_period_days = n;
            mask.set(PREF_DAILY_XFER_PERIOD_DAYS);
        }
        return true;
    }
    return false;
}

}  // namespace

// Every number is first kept finite and in its range (a bad one is logged
// and replaced by the field's default); the reading rules for negative or
// zero values then apply. The elements of the tables above are read alike;
// the rest have rules of their own.
bool GLOBAL_PREFS::parse_element(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    const GLOBAL_PREFS fallback;
    char label[128];
    // Both names fill the same field and set the same bit, so the later one in the text wins.
    for (const char* name : {"source_project", "source_scheduler"}) {
        if (parse_fixed_str(xp, name, source_project)) {
            mask.set(PREF_SOURCE_PROJECT);
            return true;
        }
    }
    for (const FLAG_ELEMENT& e : kFlags) {
        // A false result means that the current tag has another name, and the search goes on with
        // the next row.
        if (xp.parse_bool(e.name, this->*e.field)) {
            mask.set(e.bit);
            return true;
        }
    }
    double d;
    for (const NUMBER_ELEMENT& e : kNumbers) {
        // The default is scaled up to the units of the element, for instance 0.75 * 100 = 75,
        // since the convert function will divide it again.
        if (parse_double_in_range(xp, e.name, d, e.lo, e.hi, fallback.*e.field * e.scale,
                                  labelled(label, e.name))) {
            this->*e.field = e.convert(d);
            mask.set(e.bit);
            return true;
        }
    }
    // Tried last; false from here means that no reader knows the element.
    return parse_special_element(*this, xp, mask);
}

// One <day_prefs> element: the windows of one weekday. A window counts only
// when both of its hours are given.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    // The weekday may come after the hours, so everything is collected in locals and stored only
    // at the closing tag. The -1 stands for a day that was not given.
    int day_of_week = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    // Hour 0 is a valid time, so separate flags record whether an hour was given.
    bool has_start = false, has_end = false, has_net_start = false, has_net_end = false;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            // A missing or impossible weekday drops this block but returns success, so the
            // remaining preferences are still read.
            if (day_of_week < 0 || day_of_week > 6) return 0;
            // A block with only a start hour changes nothing here. A second block for the same day
            // replaces just the windows it gives in full.
            if (has_start && has_end) cpu_week.days[day_of_week] = TIME_SPAN{true, start, end};
            if (has_net_start && has_net_end) {
                net_week.days[day_of_week] = TIME_SPAN{true, net_start, net_end};
            }
            // The bit is set for a valid weekday even if neither window was complete.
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
        // Skipping the whole element keeps its children from being taken for hours of this day.
        xp.skip_unrecognized_element(xp.parsed_tag, false, "GLOBAL_PREFS::parse_day");
    }
    // The input ended before the closing tag, and the collected hours are dropped.
    return ERR_XML_PARSE;
}

// Reads one element of the preferences (or of the selected venue).
int GLOBAL_PREFS::parse_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    // A weekday block spans several tags and needs its own loop. Its error is the only one this
    // function passes on, as unknown elements are skipped and count as success.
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
    // Only the record is reset here, not the mask: bits that the caller had set remain unless a
    // matching venue clears them.
    defaults();
    found_venue = false;
    // A null name and an empty one both mean that no venue is wanted.
    const bool want_venue = venue && venue[0];
    bool in_venue = false;
    char attrs[256];
    char name[256];

    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!xp.is_tag) continue;
        // Tested ahead of the venue handling, so this tag ends the parse even while a venue is
        // still open.
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                in_venue = false;
                continue;
            }
        } else if (xp.match_tag("venue")) {
            parse_attr(attrs, "name=", name, sizeof(name));
            // Only the first venue of the wanted name is used; a later one with the same name is
            // skipped.
            if (want_venue && !found_venue && strcmp(name, venue) == 0) {
                defaults();
                // Elements read before the venue no longer count. A start_hour of 8 given earlier
                // goes back to 0, and its bit goes with it.
                mask.clear();
                found_venue = true;
                in_venue = true;
            } else {
                xp.skip_unrecognized_element("venue", false, "GLOBAL_PREFS::parse_override");
            }
            continue;
        } else if (found_venue) {
            // found_venue stays true after the venue closes, so general elements that follow
            // cannot overwrite the venue's values.
            xp.skip_unrecognized_element(xp.parsed_tag, false, "GLOBAL_PREFS::parse_override");
            continue;
        }
        int rc = parse_item(xp, mask);
        // An error ends the parse at once, and the values stored up to then stay in the record.
        if (rc) return rc;
    }
    // Reached when the input ends without the closing tag; the record may be partly filled by
    // then.
    return ERR_XML_PARSE;
}

void GLOBAL_PREFS::write_week(MIOFILE& out) const {
    for (int day = 0; day < 7; ++day) {
        const TIME_SPAN& cpu = cpu_week.days[day];
        const TIME_SPAN& net = net_week.days[day];
        // Days without a window produce no output, and reading the result leaves them absent
        // because parse starts from cleared weeks.
        if (!cpu.present && !net.present) continue;
        // The array index is the weekday number itself, which is why parse_day accepts 0 to 6.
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
    // The arguments must stay in the order of the format lines. The three memory fractions are
    // multiplied by 100, so 0.75 is written as 75.000000 and divided back when read. Flags are
    // written as 1 or 0.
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
    // Left out at 0, which is what a reader gets from the defaults when the element is absent.
    if (max_ncpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_ncpus);
    write_week(out);
    out.printf("</global_preferences>\n");
    return 0;
}
