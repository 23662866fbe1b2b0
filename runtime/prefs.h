// The volunteer's global preferences as sent in the init data, with their
// defaults, the range rules applied on reading, the per-weekday time windows
// and the venue selection. The program reads cpu_usage_limit, the two
// network rates and the daily transfer limit; the rest is carried.
#ifndef VMPILOT_RUNTIME_PREFS_H
#define VMPILOT_RUNTIME_PREFS_H

class MIOFILE;
class XML_PARSER;

// Which elements a preference read has seen; one flag per element.
struct GLOBAL_PREFS_MASK {
    bool source_project;
    bool mod_time;
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool run_on_batteries;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool suspend_if_no_recent_input;
    bool suspend_cpu_usage;
    bool start_hour;
    bool end_hour;
    bool net_start_hour;
    bool net_end_hour;
    bool leave_apps_in_memory;
    bool confirm_before_connecting;
    bool hangup_if_dialed;
    bool dont_verify_images;
    bool work_buf_min_days;
    bool work_buf_additional_days;
    bool max_ncpus_pct;
    bool max_ncpus;
    bool cpu_scheduling_period_minutes;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool vm_max_used_pct;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool idle_time_to_run;
    bool max_bytes_sec_up;
    bool max_bytes_sec_down;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool network_wifi_only;

    GLOBAL_PREFS_MASK();
    void clear();
    // True when at least one element was seen.
    bool are_prefs_set() const;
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
    // taken (found_venue tells whether there was one); with an empty name,
    // venue elements are passed over. mask records the elements seen and is
    // not cleared here.
    int parse(XML_PARSER& xp, const char* venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Writes the whole <global_preferences> element; always 0.
    int write(MIOFILE& out) const;

  private:
    int parse_day(XML_PARSER& xp);
    // Offers the current tag to the element parsers; true when one took it.
    bool parse_element(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
};

#endif
