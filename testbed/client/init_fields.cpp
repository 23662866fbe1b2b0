/*
 * Fills an init data record from pairs of name and text. Tables of member pointers map names to
 * fields, one table per type, and set_init_field searches them in turn before it falls back to the
 * character buffers, so the table that matches decides how the text is parsed. Numbers are
 * converted completely before they are stored, so a refused value leaves its field unchanged.
 */
#include "testbed/client/init_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/str_util.h"
#include "runtime/app_init_data.h"

namespace {

struct INT_FIELD {
    const char* name;
    int APP_INIT_DATA::*field;
};
struct DOUBLE_FIELD {
    const char* name;
    double APP_INIT_DATA::*field;
};
struct BOOL_FIELD {
    const char* name;
    bool APP_INIT_DATA::*field;
};
// Kept apart from DOUBLE_FIELD because these members belong to the nested global_prefs record, so
// their pointers have another class type.
struct PREFS_FIELD {
    const char* name;
    double GLOBAL_PREFS::*field;
};

const INT_FIELD INT_FIELDS[] = {
    {"slot", &APP_INIT_DATA::slot},
    {"userid", &APP_INIT_DATA::userid},
    {"teamid", &APP_INIT_DATA::teamid},
    {"hostid", &APP_INIT_DATA::hostid},
    {"app_version", &APP_INIT_DATA::app_version},
    {"major_version", &APP_INIT_DATA::major_version},
    {"minor_version", &APP_INIT_DATA::minor_version},
    {"release", &APP_INIT_DATA::release},
    {"gpu_device_num", &APP_INIT_DATA::gpu_device_num},
};

const DOUBLE_FIELD DOUBLE_FIELDS[] = {
    {"checkpoint_period", &APP_INIT_DATA::checkpoint_period},
    {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
    {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
    {"fraction_done_start", &APP_INIT_DATA::fraction_done_start},
    {"fraction_done_end", &APP_INIT_DATA::fraction_done_end},
    {"ncpus", &APP_INIT_DATA::ncpus},
    {"user_total_credit", &APP_INIT_DATA::user_total_credit},
    {"host_total_credit", &APP_INIT_DATA::host_total_credit},
    {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
    {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
    {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
    {"computation_deadline", &APP_INIT_DATA::computation_deadline},
};

const BOOL_FIELD BOOL_FIELDS[] = {
    {"using_sandbox", &APP_INIT_DATA::using_sandbox},
    {"vm_extensions_disabled", &APP_INIT_DATA::vm_extensions_disabled},
    {"vbox_window", &APP_INIT_DATA::vbox_window},
};

const PREFS_FIELD PREFS_FIELDS[] = {
    {"cpu_usage_limit", &GLOBAL_PREFS::cpu_usage_limit},
    {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up},
    {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down},
    {"daily_xfer_limit_mb", &GLOBAL_PREFS::daily_xfer_limit_mb},
    {"max_ncpus_pct", &GLOBAL_PREFS::max_ncpus_pct},
};

// Text fields: name and the buffer it goes into.
char* text_field(APP_INIT_DATA& aid, const std::string& name, size_t& size) {
    // Built on each call because the entries are addresses inside this aid. The size travels with
    // the pointer, which no longer carries the length of its buffer; it is set only on a match.
    struct {
        const char* name;
        char* buf;
        size_t size;
    } fields[] = {
        {"app_name", aid.app_name, sizeof(aid.app_name)},
        {"result_name", aid.result_name, sizeof(aid.result_name)},
        {"wu_name", aid.wu_name, sizeof(aid.wu_name)},
        {"project_dir", aid.project_dir, sizeof(aid.project_dir)},
        {"kelpa_dir", aid.kelpa_dir, sizeof(aid.kelpa_dir)},
        {"user_name", aid.user_name, sizeof(aid.user_name)},
        {"team_name", aid.team_name, sizeof(aid.team_name)},
        {"authenticator", aid.authenticator, sizeof(aid.authenticator)},
    };
    for (auto& f : fields) {
        if (name == f.name) {
            size = f.size;
            return f.buf;
        }
    }
    return nullptr;
}

// Needs the whole text to be one finite number: "1.5x" stops at the x, "inf" fails isfinite and
// "1e999" sets errno. Empty text needs its own test, since strtod then stops at the terminator
// just as it does after a full match.
bool to_double(const std::string& text, double& value) {
    char* end = nullptr;
    errno = 0;
    double x = strtod(text.c_str(), &end);
    if (text.empty() || errno || *end || !std::isfinite(x)) return false;
    value = x;
    return true;
}

// Base 0 takes the prefix into account, so "0x10" gives 16 and "010" gives 8. The range test
// matters where long is wider than int; without it the cast would change large values.
bool to_int(const std::string& text, int& value) {
    char* end = nullptr;
    errno = 0;
    long x = strtol(text.c_str(), &end, 0);
    if (text.empty() || errno || *end || x < -2147483647L - 1 || x > 2147483647L) return false;
    value = static_cast<int>(x);
    return true;
}

}  // namespace

void default_init_data(APP_INIT_DATA& aid) {
    // The pointer must be null or come from malloc on entry, so a record with an uninitialized
    // pointer must not be passed in.
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    // Set after clear() so that it cannot overwrite them.
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.ncpus = 1;
    strlcpy(aid.result_name, "kelpa_test_result", sizeof(aid.result_name));
    strlcpy(aid.wu_name, "kelpa_test_wu", sizeof(aid.wu_name));
    strlcpy(aid.app_name, "vmpilot", sizeof(aid.app_name));
}

bool set_init_field(APP_INIT_DATA& aid, const std::string& name, const std::string& value) {
    for (const INT_FIELD& f : INT_FIELDS) {
        // The dot binds tighter than .*, so this reads as aid.*(f.field).
        if (name == f.name) return to_int(value, aid.*f.field);
    }
    for (const DOUBLE_FIELD& f : DOUBLE_FIELDS) {
        if (name == f.name) return to_double(value, aid.*f.field);
    }
    for (const BOOL_FIELD& f : BOOL_FIELDS) {
        if (name != f.name) continue;
        int v;
        if (!to_int(value, v)) return false;
        // Flags are given as integers: "0" is false, "2" and "-1" are true, and "true" is refused.
        aid.*f.field = v != 0;
        return true;
    }
    for (const PREFS_FIELD& f : PREFS_FIELDS) {
        if (name == f.name) return to_double(value, aid.global_prefs.*f.field);
    }
    size_t size = 0;
    char* buf = text_field(aid, name, size);
    if (!buf) return false;
    // A text longer than the buffer is cut to size - 1 characters and still counts as success.
    strlcpy(buf, value.c_str(), size);
    return true;
}
