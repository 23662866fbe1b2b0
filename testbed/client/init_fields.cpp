/*
 * Fills a task's init data record with defaults and then changes single fields by name, from text.
 * The tables tie each name to a member of the record or of its preferences, and set_init_field
 * searches them in turn, converts the text to the member's type and stores it. Text fields come
 * last and are found through their buffers. A conversion that fails leaves the record as it was.
 * default_init_data wipes the record, so it has to run before any field is set.
 */
#include "testbed/client/init_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lib/str_util.h"
#include "runtime/app_init_data.h"

namespace {

// A name with a pointer to member instead of an address, so that the table is constant and serves
// any record. A new field of this type needs one more table row and no new code.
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
// These members belong to GLOBAL_PREFS, so the pointer is applied to aid.global_prefs and not to
// the record itself.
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
    // Built anew on each call because it holds addresses inside the given record. The caller's
    // size is set only when a name matches.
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
        {"p_features", aid.host_info.p_features, sizeof(aid.host_info.p_features)},
    };
    for (auto& f : fields) {
        if (name == f.name) {
            size = f.size;
            return f.buf;
        }
    }
    return nullptr;
}

// Accepts text only if the whole of it is one finite number: "1.5x" stops at the x, "1e999" sets
// errno and "inf" fails the last test. value is written only on success.
bool to_double(const std::string& text, double& value) {
    char* end = nullptr;
    errno = 0;
    double x = strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the terminating zero just as
    // after a complete number.
    if (text.empty() || errno || *end || !std::isfinite(x)) return false;
    value = x;
    return true;
}

bool to_int(const std::string& text, int& value) {
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8, not 10.
    long x = strtol(text.c_str(), &end, 0);
    // Where long has 64 bits, 3000000000 converts without an error, so the range of an int is
    // checked before the cast.
    if (text.empty() || errno || *end || x < -2147483647L - 1 || x > 2147483647L) return false;
    value = static_cast<int>(x);
    return true;
}

// The version the stand-in reports as its own: a current client, so that a
// job sees what it sees under a client of today (vmpilot treats clients up
// to 7.2.16 as legacy and turns hardware acceleration off for them).
constexpr int kClientMajor = 8;
constexpr int kClientMinor = 0;
constexpr int kClientRelease = 2;

// Copies text into buf (of size bytes), cut after the last whole word that
// fits, so that a long flag list never ends in half a flag.
void copy_words(const std::string& text, char* buf, size_t size) {
    std::string words = text;
    if (words.size() >= size) {
        // A blank at index size - 1 still counts, as the text before it plus the terminating zero
        // just fills the buffer. With size 8, "fpu vme sse2" is cut at the blank at index 7 and
        // leaves "fpu vme".
        size_t cut = words.rfind(' ', size - 1);
        // With no blank in reach the first word itself does not fit, and the result is empty.
        words.resize(cut == std::string::npos ? 0 : cut);
    }
    strlcpy(buf, words.c_str(), size);
}

}  // namespace

// A file that cannot be opened ends the loop at once and gives an empty string, like one without a
// flags line.
std::string host_cpu_flags(const std::string& cpuinfo_path) {
    std::ifstream in(cpuinfo_path);
    std::string line;
    // A processor's entry is a few kilobytes; 64 lines of it hold its flags.
    for (int n = 0; n < 64 && std::getline(in, line); ++n) {
        // An overlong line ends the search with no flags, whatever the line holds.
        if (line.size() > 65536) return "";
        if (line.compare(0, 5, "flags") != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) return "";
        std::string flags = line.substr(colon + 1);
        size_t first = flags.find_first_not_of(" \t");
        size_t last = flags.find_last_not_of(" \t\r");
        return first == std::string::npos ? "" : flags.substr(first, last - first + 1);
    }
    return "";
}

void default_init_data(APP_INIT_DATA& aid) {
    // The preferences must be null or come from malloc when this is called. They are freed before
    // clear() while the pointer is still at hand, which also allows a used record to be reset.
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.ncpus = 1;
    strlcpy(aid.result_name, "kelpa_test_result", sizeof(aid.result_name));
    strlcpy(aid.wu_name, "kelpa_test_wu", sizeof(aid.wu_name));
    strlcpy(aid.app_name, "vmpilot", sizeof(aid.app_name));
    aid.major_version = kClientMajor;
    aid.minor_version = kClientMinor;
    aid.release = kClientRelease;
    copy_words(host_cpu_flags("/proc/cpuinfo"), aid.host_info.p_features,
               sizeof(aid.host_info.p_features));
}

// False means that nothing was stored. The names in the tables are all different, so the order of
// the searches does not affect the result.
bool set_init_field(APP_INIT_DATA& aid, const std::string& name, const std::string& value) {
    for (const INT_FIELD& f : INT_FIELDS) {
        if (name == f.name) return to_int(value, aid.*f.field);
    }
    for (const DOUBLE_FIELD& f : DOUBLE_FIELDS) {
        if (name == f.name) return to_double(value, aid.*f.field);
    }
    for (const BOOL_FIELD& f : BOOL_FIELDS) {
        if (name != f.name) continue;
        // Read as a number first: "0" gives false, "1" or "-1" true, and a word such as "true" is
        // refused.
        int v;
        if (!to_int(value, v)) return false;
        aid.*f.field = v != 0;
        return true;
    }
    for (const PREFS_FIELD& f : PREFS_FIELDS) {
        if (name == f.name) return to_double(value, aid.global_prefs.*f.field);
    }
    size_t size = 0;
    char* buf = text_field(aid, name, size);
    if (!buf) return false;
    // Text that is too long is cut to size - 1 characters and still counts as success.
    strlcpy(buf, value.c_str(), size);
    return true;
}
