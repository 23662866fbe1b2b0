// The volunteer's global preferences as sent in the init data, with their
// defaults, the range rules applied on reading, the per-weekday time windows
// and the venue selection. The program reads cpu_usage_limit, the two
// network rates and the daily transfer limit; the rest is carried.
#ifndef VMPILOT_RUNTIME_PREFS_H
#define VMPILOT_RUNTIME_PREFS_H

class MIOFILE;
class XML_PARSER;

// The elements of <global_preferences> that a read can take, one bit each
// in GLOBAL_PREFS_MASK.
enum GLOBAL_PREFS_ELEMENT {
    PREF_SOURCE_PROJECT,
    PREF_MOD_TIME,
    PREF_BATTERY_CHARGE_MIN_PCT,
    PREF_BATTERY_MAX_TEMPERATURE,
    PREF_RUN_ON_BATTERIES,
    PREF_RUN_IF_USER_ACTIVE,
    PREF_RUN_GPU_IF_USER_ACTIVE,
    PREF_SUSPEND_IF_NO_RECENT_INPUT,
    PREF_SUSPEND_CPU_USAGE,
    PREF_START_HOUR,
    PREF_END_HOUR,
    PREF_NET_START_HOUR,
    PREF_NET_END_HOUR,
    PREF_LEAVE_APPS_IN_MEMORY,
    PREF_CONFIRM_BEFORE_CONNECTING,
    PREF_HANGUP_IF_DIALED,
    PREF_DONT_VERIFY_IMAGES,
    PREF_WORK_BUF_MIN_DAYS,
    PREF_WORK_BUF_ADDITIONAL_DAYS,
    PREF_MAX_NCPUS_PCT,
    PREF_MAX_NCPUS,
    PREF_CPU_SCHEDULING_PERIOD_MINUTES,
    PREF_DISK_INTERVAL,
    PREF_DISK_MAX_USED_GB,
    PREF_DISK_MAX_USED_PCT,
    PREF_DISK_MIN_FREE_GB,
    PREF_VM_MAX_USED_PCT,
    PREF_RAM_MAX_USED_BUSY_PCT,
    PREF_RAM_MAX_USED_IDLE_PCT,
    PREF_IDLE_TIME_TO_RUN,
    PREF_MAX_BYTES_SEC_UP,
    PREF_MAX_BYTES_SEC_DOWN,
    PREF_CPU_USAGE_LIMIT,
    PREF_DAILY_XFER_LIMIT_MB,
    PREF_DAILY_XFER_PERIOD_DAYS,
    PREF_NETWORK_WIFI_ONLY,
    PREF_HOST_SPECIFIC,
    PREF_DAY_PREFS,
};

// Which elements a preference read has taken.
struct GLOBAL_PREFS_MASK {
    unsigned long long bits = 0;

    void clear() { bits = 0; }
    void set(GLOBAL_PREFS_ELEMENT e) { bits |= 1ULL << e; }
    bool is_set(GLOBAL_PREFS_ELEMENT e) const { return (bits >> e) & 1ULL; }
    bool are_prefs_set() const { return bits != 0; }
};

// A window of hours in a day. start == end means "always"; start > end
// wraps past midnight.
struct TIME_SPAN {
    bool present;
    double start_hour;
    double end_hour;
};

// Per-weekday windows overriding the daily one; index 0 is Sunday.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear();
    bool any_present() const;
};

struct GLOBAL_PREFS {
    char source_project[256];
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool run_on_batteries;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    double suspend_if_no_recent_input;
    double suspend_cpu_usage;
    double start_hour;
    double end_hour;
    double net_start_hour;
    double net_end_hour;
    bool leave_apps_in_memory;
    bool confirm_before_connecting;
    bool hangup_if_dialed;
    bool dont_verify_images;
    double work_buf_min_days;
    double work_buf_additional_days;
    double max_ncpus_pct;
    int max_ncpus;  // element <max_cpus>
    double cpu_scheduling_period_minutes;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    double vm_max_used_frac;        // element <vm_max_used_pct>, percent / 100
    double ram_max_used_busy_frac;  // element <ram_max_used_busy_pct>, percent / 100
    double ram_max_used_idle_frac;  // element <ram_max_used_idle_pct>, percent / 100
    double idle_time_to_run;
    double max_bytes_sec_up;    // bytes per second, 0 = unlimited
    double max_bytes_sec_down;  // bytes per second, 0 = unlimited
    double cpu_usage_limit;     // percent in (0, 100]
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    bool override_file_present;
    bool network_wifi_only;
    bool host_specific;
    WEEK_PREFS cpu_week;  // <day_prefs> start_hour / end_hour
    WEEK_PREFS net_week;  // <day_prefs> net_start_hour / net_end_hour

    GLOBAL_PREFS();
    // Every field to its default.
    void defaults();
    void clear() { defaults(); }

    // Sets the defaults, then reads the children of <global_preferences> up
    // to its end tag (0) or the end of input (-112). With a non-empty venue
    // name, only the contents of the matching <venue name="..."> element are
    // taken (found_venue tells whether there was one; the defaults and the
    // mask start afresh there); with an empty name, every venue element is
    // passed over. mask records the elements taken.
    int parse(XML_PARSER& xp, const char* venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Writes the whole <global_preferences> element; always 0.
    int write(MIOFILE& out) const;

  private:
    int parse_day(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
    int parse_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
    // Offers the current tag to the element parsers; true when one took it.
    bool parse_element(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
    void write_week(MIOFILE& out) const;
};

#endif
