/*
 * Holds the data a client hands to an application at start, and converts it from and to an XML
 * element. parse_init_data_file resets the record, then takes one tag at a time: nested records
 * and the project preferences have branches of their own, the remaining tags go through
 * parse_scalar and on to parse_run_number, and what nobody claims is skipped. write_init_data_file
 * opens the root element, writes the fields in a fixed order and closes it. The record owns
 * project_preferences as a malloc-style buffer, so clear(), copy(), the destructor and the parser
 * must all agree on who frees it.
 */
#include "runtime/app_init_data.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "runtime/init_numbers.h"
#include "runtime/xml_fields.h"

// copy() takes the nested records byte for byte.
static_assert(std::is_trivially_copyable<HOST_INFO>::value, "HOST_INFO must be plain data");
static_assert(std::is_trivially_copyable<PROXY_INFO>::value, "PROXY_INFO must be plain data");
static_assert(std::is_trivially_copyable<GLOBAL_PREFS>::value, "GLOBAL_PREFS must be plain data");

namespace {

// The newline belongs to the match: by this exact opening write_project_preferences tells a whole
// element from bare contents.
constexpr const char* kPrefsStart = "<project_preferences>\n";

// Both arrays share one N, so a field whose size differs between source and target, or a mere
// pointer, does not compile. All N bytes are copied, the terminator with them.
template <size_t N>
void copy_text(char (&dst)[N], const char (&src)[N]) {
    memcpy(dst, src, N);
}

// Zeroes the whole array and not just its first byte, so no remains of an earlier, longer text
// stay behind the terminator.
template <size_t N>
void clear_text(char (&dst)[N]) {
    memset(dst, 0, N);
}

std::string now_string() {
    return time_to_string(dtime());
}

}  // namespace

// The pointer must be null before clear() runs, because clear() frees it; without the initializer,
// free() would get an indeterminate value.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

// Delegates to the default constructor first, since copy() frees the old project_preferences and
// needs a valid or null pointer there. It also means that the destructor runs should copy() throw.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : APP_INIT_DATA() {
    copy(other);
}

// Assigning a record to itself is caught inside copy().
APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    copy(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

// Also the starting point of every parse, so a value set here is what an element absent from the
// file leaves behind, except for fraction_done_end, which the parser sets again. It may be called
// repeatedly, as the freed pointer is nulled at once.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    clear_text(app_name);
    clear_text(symstore);
    clear_text(acct_mgr_url);
    free(project_preferences);
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    clear_text(user_name);
    clear_text(team_name);
    clear_text(project_dir);
    clear_text(kelpa_dir);
    clear_text(wu_name);
    clear_text(result_name);
    clear_text(authenticator);
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    global_prefs.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    clear_text(gpu_type);
    // -1 and not 0, because 0 is itself a device number that parse_run_number accepts; -1 is also
    // that function's default for both device fields.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Copies member by member, and nothing checks the list: a field added to the class but not here
// keeps its old value in the target without any compiler error. Such a field needs a look at
// clear(), the parser and the writer too.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Without this test a self-copy would free project_preferences and then duplicate the freed
    // text.
    if (this == &a) return;
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    copy_text(app_name, a.app_name);
    copy_text(symstore, a.symstore);
    copy_text(acct_mgr_url, a.acct_mgr_url);
    free(project_preferences);
    // A duplicate and not the pointer itself, as each record frees its own buffer in its
    // destructor. A null source stays null, since strdup must not be given null.
    project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_text(user_name, a.user_name);
    copy_text(team_name, a.team_name);
    copy_text(project_dir, a.project_dir);
    copy_text(kelpa_dir, a.kelpa_dir);
    copy_text(wu_name, a.wu_name);
    copy_text(result_name, a.result_name);
    copy_text(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    // The asserts at the top allow these byte copies. If a nested record gained a member that
    // manages storage, such as a std::string, the build would stop there instead of two records
    // ending up with the same buffer.
    memcpy(static_cast<void*>(&host_info), &a.host_info, sizeof(host_info));
    memcpy(static_cast<void*>(&proxy_info), &a.proxy_info, sizeof(proxy_info));
    memcpy(static_cast<void*>(&global_prefs), &a.global_prefs, sizeof(global_prefs));
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_text(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    app_files = a.app_files;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

namespace {

// A count, amount or time that is finite and not negative; its default is 0.
bool parse_non_negative(XML_PARSER& xp, const char* name, double& field) {
    return parse_double_in_range(xp, name, field, 0, kNoLimit, 0);
}

// Declared ahead because parse_scalar, defined first, hands over to it at its end.
bool parse_run_number(XML_PARSER& xp, APP_INIT_DATA& a);

// Offers the current tag to the scalar element parsers in their fixed
// order; true when one of them consumed it.
bool parse_scalar(XML_PARSER& xp, APP_INIT_DATA& a) {
    if (xp.parse_int("major_version", a.major_version)) return true;
    if (xp.parse_int("minor_version", a.minor_version)) return true;
    if (xp.parse_int("release", a.release)) return true;
    if (xp.parse_int("app_version", a.app_version)) return true;
    if (parse_fixed_str(xp, "app_name", a.app_name)) return true;
    if (parse_fixed_str(xp, "symstore", a.symstore)) return true;
    if (parse_fixed_str(xp, "acct_mgr_url", a.acct_mgr_url)) return true;
    if (xp.parse_int("userid", a.userid)) return true;
    if (xp.parse_int("teamid", a.teamid)) return true;
    if (xp.parse_int("hostid", a.hostid)) return true;
    // The names arrive escaped once more than the other texts.
    if (parse_fixed_str(xp, "user_name", a.user_name)) {
        // parse_fixed_str has already consumed the element at this point; the additional layer of
        // escaping is taken off in place, in the field itself, before the match is reported.
        xml_unescape(a.user_name);
        return true;
    }
    if (parse_fixed_str(xp, "team_name", a.team_name)) {
        xml_unescape(a.team_name);
        return true;
    }
    if (parse_fixed_str(xp, "project_dir", a.project_dir)) return true;
    if (parse_fixed_str(xp, "kelpa_dir", a.kelpa_dir)) return true;
    if (parse_fixed_str(xp, "authenticator", a.authenticator)) return true;
    if (parse_fixed_str(xp, "wu_name", a.wu_name)) return true;
    if (parse_fixed_str(xp, "result_name", a.result_name)) return true;
    if (xp.parse_int("shm_key", a.shm_key)) return true;
    // Comes last, so its false is the answer for the whole chain and makes parse_init_data_file
    // skip the element.
    return parse_run_number(xp, a);
}

// The slot, the client, the credits, the resource bounds, the times and the
// GPU: each kept in its range.
bool parse_run_number(XML_PARSER& xp, APP_INIT_DATA& a) {
    // A negative slot would name files outside the slot's pattern; a
    // negative client pid would probe a process group.
    if (parse_int_in_range(xp, "slot", a.slot, 0, INT_MAX, 0)) return true;
    // The default 0 is an id for which process_exists() answers false and which kill_process()
    // refuses, so a missing client is never mistaken for a process.
    if (parse_int_in_range(xp, "client_pid", a.client_pid, 0, INT_MAX, 0)) return true;
    if (parse_non_negative(xp, "user_total_credit", a.user_total_credit)) return true;
    if (parse_non_negative(xp, "user_expavg_credit", a.user_expavg_credit)) return true;
    if (parse_non_negative(xp, "host_total_credit", a.host_total_credit)) return true;
    if (parse_non_negative(xp, "host_expavg_credit", a.host_expavg_credit)) return true;
    // A share of the whole, hence the upper limit 1 where the credits above have none.
    if (parse_double_in_range(xp, "resource_share_fraction", a.resource_share_fraction, 0, 1, 0)) {
        return true;
    }
    if (parse_non_negative(xp, "rsc_fpops_est", a.rsc_fpops_est)) return true;
    if (parse_non_negative(xp, "rsc_fpops_bound", a.rsc_fpops_bound)) return true;
    if (parse_non_negative(xp, "rsc_memory_bound", a.rsc_memory_bound)) return true;
    if (parse_non_negative(xp, "rsc_disk_bound", a.rsc_disk_bound)) return true;
    if (parse_non_negative(xp, "computation_deadline", a.computation_deadline)) return true;
    if (parse_non_negative(xp, "wu_cpu_time", a.wu_cpu_time)) return true;
    if (parse_non_negative(xp, "starting_elapsed_time", a.starting_elapsed_time)) return true;
    if (xp.parse_bool("using_sandbox", a.using_sandbox)) return true;
    if (xp.parse_bool("vm_extensions_disabled", a.vm_extensions_disabled)) return true;
    if (parse_non_negative(xp, "checkpoint_period", a.checkpoint_period)) return true;
    if (parse_fixed_str(xp, "gpu_type", a.gpu_type)) return true;
    // The range begins at -1 and not at 0 because write_run_numbers writes the -1 of a cleared
    // record as it is, and reading that back must be accepted.
    if (parse_int_in_range(xp, "gpu_device_num", a.gpu_device_num, -1, INT_MAX, -1)) return true;
    if (parse_int_in_range(xp, "gpu_opencl_dev_index", a.gpu_opencl_dev_index, -1, INT_MAX, -1)) {
        return true;
    }
    if (parse_non_negative(xp, "gpu_usage", a.gpu_usage)) return true;
    if (parse_non_negative(xp, "ncpus", a.ncpus)) return true;
    if (parse_double_in_range(xp, "fraction_done_start", a.fraction_done_start, 0, 1, 0)) {
        return true;
    }
    // The default is 1 where fraction_done_start has 0, so that the two defaults together span the
    // whole range from 0 to 1. It matches the value set before the parse loop.
    if (parse_double_in_range(xp, "fraction_done_end", a.fraction_done_end, 0, 1, 1)) return true;
    if (xp.parse_bool("vbox_window", a.vbox_window)) return true;
    return false;
}

}  // namespace

// Unknown elements, and known ones whose value is malformed, are skipped up
// to their end tag without a word. That also keeps the text of a malformed
// <authenticator> out of the "unexpected text" message.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    // The parser reads through mf, which wraps the same f that dup_element later reads directly,
    // so both move one shared stream position.
    XML_PARSER xp(&mf);
    if (!xp.expect_start_tag("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", now_string().c_str());
        return ERR_XML_PARSE;
    }
    // Done only after the start tag was found: input without one leaves the caller's record as it
    // was. From here on, an error return leaves the record partly filled.
    aid.clear();
    aid.fraction_done_start = 0;
    // clear() has just set this to 0, but a file that does not give an end means the full range.
    // With only a start of 0.5 in the file, the record holds 0.5 to 1.
    aid.fraction_done_end = 1;

    // The one successful way out is the return at the closing tag inside the loop; when get_tag()
    // ends the loop instead, the result is an error in either case below.
    while (!xp.get_tag()) {
        // Stray text between elements is reported but not fatal; reading goes on with the next
        // tag.
        if (!xp.is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", now_string().c_str(),
                    xp.parsed_tag);
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        if (xp.match_tag("project_preferences")) {
            // A repeated element replaces the earlier one, whose buffer would otherwise leak. The
            // pointer is nulled before dup_element runs, so that if it fails without setting it,
            // the destructor does not free the old buffer a second time.
            free(aid.project_preferences);
            aid.project_preferences = nullptr;
            int rc = dup_element(f, "project_preferences", &aid.project_preferences);
            if (rc) return rc;
            // dup_element took the element's contents and end tag straight from f, so xp never
            // sees that end tag and has to be told that the element is over.
            xp.element_read_elsewhere();
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            // The mask and found_venue exist only because parse() asks for them; neither is looked
            // at afterwards.
            GLOBAL_PREFS_MASK mask;
            mask.clear();
            bool found_venue = false;
            int rc = aid.global_prefs.parse(xp, "", found_venue, mask);
            if (rc) return rc;
            continue;
        }
        if (xp.match_tag("host_info")) {
            aid.host_info.parse(xp);
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            aid.proxy_info.parse(xp);
            continue;
        }
        if (parse_scalar(xp, aid)) continue;
        // Skips the element with all it contains, so a slot element nested inside an unknown one
        // does not overwrite the record's slot.
        xp.skip_unrecognized_element(xp.parsed_tag, false, "parse_init_data_file");
    }
    // Nesting that is too deep ends the loop just as the end of the input does. It is told apart
    // here for the message's sake; the returned code is the same.
    if (xp.too_deep) {
        fprintf(stderr,
                "%s: parse_init_data_file: init_data.xml:%d: elements nested more than %d deep; "
                "the rest of the file is not read\n",
                now_string().c_str(), xp.too_deep_line, XML_MAX_DEPTH);
        return ERR_XML_PARSE;
    }
    // The input ended before the closing tag, as a truncated file does. The call fails even when
    // every element so far was good, since later ones may be lost.
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", now_string().c_str());
    return ERR_XML_PARSE;
}

namespace {

// An empty text is left out: on reading, clear() has already made the field empty, so a missing
// element and an empty one give the same record. The value is indexed at once and must not be
// null.
void write_if_set(MIOFILE& out, const char* name, const char* value) {
    if (value[0]) out.printf("<%s>%s</%s>\n", name, value, name);
}

void write_escaped_if_set(MIOFILE& out, const char* name, const char* value) {
    if (!value[0]) return;
    // Escaping lengthens the text, an ampersand for one growing from one character to five, so the
    // buffer has to be well larger than the name.
    char buf[2048];
    xml_escape(value, buf, sizeof(buf));
    out.printf("<%s>%s</%s>\n", name, buf, name);
}

// The reader keeps the whole element, start tag included, and its reading
// begins with the rest of the start tag's line. Such a text is written with
// its own tags, so that writing and reading it again gives the same text;
// any other text is the element's contents and is wrapped.
void write_project_preferences(MIOFILE& out, const char* prefs) {
    // Null and empty are both written as nothing, so an empty text comes back as null after a
    // round trip.
    if (!prefs || !prefs[0]) return;
    size_t start_len = strlen(kPrefsStart);
    // strncmp stops at the terminator of a shorter text, so prefs may be of any length.
    if (strncmp(prefs, kPrefsStart, start_len) == 0) {
        // Leaves out the newline that kPrefsStart ends with, because the reader puts it there
        // itself; written out, it would add one more empty line at each write and read. The text
        // goes in as an argument, so percent signs in it are not taken as conversions.
        out.printf("<project_preferences>%s", prefs + start_len);
        return;
    }
    // Adds a line end after the start tag but none before the end tag, so the contents have to
    // bring their own last newline.
    out.printf("<project_preferences>\n%s</project_preferences>\n", prefs);
}

}  // namespace

namespace {

// The versions and the ids of the user, team and host.
void write_versions_and_ids(MIOFILE& out, const APP_INIT_DATA& a) {
    // Opens the root element, so it has to run before any other write. The closing tag comes at
    // the end of write_init_data_file.
    out.printf(
        "<app_init_data>\n"
        "<major_version>%d</major_version>\n"
        "<minor_version>%d</minor_version>\n"
        "<release>%d</release>\n"
        "<app_version>%d</app_version>\n"
        "<userid>%d</userid>\n"
        "<teamid>%d</teamid>\n"
        "<hostid>%d</hostid>\n",
        a.major_version, a.minor_version, a.release, a.app_version, a.userid, a.teamid, a.hostid);
}

// The slot, the client, the times, the credits, the GPU and the resource
// bounds.
void write_run_numbers(MIOFILE& out, const APP_INIT_DATA& a) {
    // Elements and arguments are paired by position alone, so a new one goes into both lists at
    // the same place. %f keeps six decimals: 0.1234567 is written as 0.123457 and read back as
    // that. The flags become 1 or 0.
    out.printf(
        "<slot>%d</slot>\n"
        "<client_pid>%d</client_pid>\n"
        "<wu_cpu_time>%f</wu_cpu_time>\n"
        "<starting_elapsed_time>%f</starting_elapsed_time>\n"
        "<using_sandbox>%d</using_sandbox>\n"
        "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
        "<user_total_credit>%f</user_total_credit>\n"
        "<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n"
        "<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n"
        "<gpu_type>%s</gpu_type>\n"
        "<gpu_device_num>%d</gpu_device_num>\n"
        "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
        "<gpu_usage>%f</gpu_usage>\n"
        "<ncpus>%f</ncpus>\n"
        "<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
        "<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n"
        "<computation_deadline>%f</computation_deadline>\n"
        "<vbox_window>%d</vbox_window>\n",
        a.slot, a.client_pid, a.wu_cpu_time, a.starting_elapsed_time, a.using_sandbox ? 1 : 0,
        a.vm_extensions_disabled ? 1 : 0, a.user_total_credit, a.user_expavg_credit,
        a.host_total_credit, a.host_expavg_credit, a.resource_share_fraction, a.checkpoint_period,
        a.fraction_done_start, a.fraction_done_end, a.gpu_type, a.gpu_device_num,
        a.gpu_opencl_dev_index, a.gpu_usage, a.ncpus, a.rsc_fpops_est, a.rsc_fpops_bound,
        a.rsc_memory_bound, a.rsc_disk_bound, a.computation_deadline, a.vbox_window ? 1 : 0);
}

}  // namespace

int write_init_data_file(FILE* f, const APP_INIT_DATA& a) {
    MIOFILE out;
    out.init_file(f);
    write_versions_and_ids(out, a);
    write_if_set(out, "app_name", a.app_name);
    write_if_set(out, "symstore", a.symstore);
    write_if_set(out, "acct_mgr_url", a.acct_mgr_url);
    write_project_preferences(out, a.project_preferences);
    // Names are free text in which a character such as an ampersand would break the XML, hence the
    // escaping variant for these two.
    write_escaped_if_set(out, "team_name", a.team_name);
    write_escaped_if_set(out, "user_name", a.user_name);
    write_if_set(out, "project_dir", a.project_dir);
    write_if_set(out, "kelpa_dir", a.kelpa_dir);
    write_if_set(out, "authenticator", a.authenticator);
    write_if_set(out, "wu_name", a.wu_name);
    write_if_set(out, "result_name", a.result_name);
    out.printf("<shm_key>%d</shm_key>\n", a.shm_key);
    write_run_numbers(out, a);
    a.host_info.write(out, true, true);
    a.proxy_info.write(out);
    a.global_prefs.write(out);
    // One element per entry, in the order of the list; an empty list writes nothing.
    for (const std::string& file : a.app_files)
        out.printf("<app_file>%s</app_file>\n", file.c_str());
    // Must be the last write: parse_init_data_file reports success only on reaching this tag and
    // looks at nothing behind it.
    out.printf("</app_init_data>\n");
    return 0;
}
