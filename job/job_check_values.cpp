// One value against its kind, read as the lenient reader reads it.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "job/job_checker.h"

namespace {

// How the reader takes a flag's text: strtol with base 0, the whole text.
bool flag_number(const std::string& text, long& n) {
    if (text.empty()) return false;
    char* end;
    // Overflow is not looked at here, unlike in read_int: strtol clamps a huge number to the
    // limits of long, which is still not 0 and so means on. Base 0 also reads 0x1 as 1 and 010 as
    // 8.
    n = strtol(text.c_str(), &end, 0);
    return end != text.c_str() && *end == '\0';
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a byte above 127 gives where char is signed.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string tag_pair(const std::string& name, const std::string& value) {
    return code("<" + name + ">" + value + "</" + name + ">");
}

// "512MB", "2 GB", "10m": a number followed by a word. False when the text
// does not start with a number or holds more than letters after it.
bool split_unit(const std::string& text, double& number, std::string& unit) {
    // The first character must be a digit or a dot, which keeps out signs, leading spaces and the
    // words "inf" and "nan", all of which strtod would accept.
    if (text.empty() || !(isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
        return false;
    }
    char* end;
    number = strtod(text.c_str(), &end);
    // Nothing was read (a lone "."), or nothing follows the number and there is no unit to split
    // off.
    if (end == text.c_str() || *end == '\0') return false;
    for (const char* p = end; *p; p++) {
        if (!isalpha(static_cast<unsigned char>(*p)) && *p != ' ') return false;
    }
    // For "2 GB" strtod stops at " GB"; lowered and stripped of its leading space, that leaves
    // "gb". A space still inside or behind the unit, as in "2 g b", makes the split fail.
    unit = lower(end);
    while (!unit.empty() && unit[0] == ' ') unit.erase(0, 1);
    return !unit.empty() && unit.find(' ') == std::string::npos;
}

// The factor from a unit to the element's own (MB or seconds); 0 when the
// unit is not one of its kind.
double unit_factor(VALUE_KIND kind, const std::string& unit) {
    // The kind is part of the key because the same letter means different things: "m" is 1 MB for
    // a memory size but 60 seconds for a duration. Names are in lower case, so callers must lower
    // the unit first.
    static const struct {
        VALUE_KIND kind;
        const char* names[5];
        double factor;
    } kUnits[] = {
        {VALUE_KIND::MEMORY, {"k", "kb", "kib", "", ""}, 1.0 / 1024},
        {VALUE_KIND::MEMORY, {"m", "mb", "mib", "", ""}, 1},
        {VALUE_KIND::MEMORY, {"g", "gb", "gib", "", ""}, 1024},
        {VALUE_KIND::MEMORY, {"t", "tb", "tib", "", ""}, 1024 * 1024},
        {VALUE_KIND::SECONDS, {"s", "sec", "secs", "second", "seconds"}, 1},
        {VALUE_KIND::SECONDS, {"m", "min", "mins", "minute", "minutes"}, 60},
        {VALUE_KIND::SECONDS, {"h", "hr", "hrs", "hour", "hours"}, 3600},
        {VALUE_KIND::SECONDS, {"d", "day", "days", "", ""}, 86400},
    };
    for (const auto& u : kUnits) {
        if (u.kind != kind) continue;
        for (const char* name : u.names) {
            // The test of name[0] skips the empty strings that pad the shorter rows. Without it an
            // empty unit, which unit="" in an attribute gives, would match the padding of the
            // first row of its kind.
            if (name[0] && unit == name) return u.factor;
        }
    }
    return 0;
}

// The amount in the element's own unit, as text to write; empty when the
// unit is not known. MB are cut to a whole number, as VirtualBox takes them.
std::string converted(VALUE_KIND kind, double number, const std::string& unit) {
    double factor = unit_factor(kind, unit);
    // An exact comparison is fine here, as 0 is returned as a literal for an unknown unit and no
    // row of the table holds it.
    if (factor == 0) return "";
    double value = number * factor;
    // "1.5G" gives 1.5 * 1024 = 1536, and 3000 kb gives 2.93, cut to 2. Seconds keep their
    // fraction.
    if (kind == VALUE_KIND::MEMORY) value = std::floor(value);
    return number_text(value);
}

const char* unit_name(VALUE_KIND kind) {
    return kind == VALUE_KIND::MEMORY ? "MB" : "seconds";
}

// What vmpilot uses instead of a bad value, in words.
std::string fallback(const JOB_ELEMENT& e) {
    if (e.kind == VALUE_KIND::MEMORY) return "the VM would get 0 MB, which VirtualBox refuses";
    // Past the memory case the wording assumes seconds. That holds because check_amount, the one
    // caller, is reached only for MEMORY and SECONDS elements.
    if (e.default_number == 0) return "vmpilot uses 0 (no limit)";
    return "vmpilot uses " + number_text(e.default_number) + " seconds";
}

// Compares whole components between slashes, so ".." is found in "a/../../t" but not in "a..b" or
// "...".
bool has_component(const std::string& path, const std::string& part) {
    size_t pos = 0;
    // The bound includes path.size() so that the empty component behind a trailing slash is looked
    // at too. After the last component pos becomes size() + 1, which ends the loop.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (path.compare(pos, slash - pos, part) == 0 && slash - pos == part.size()) return true;
        pos = slash + 1;
    }
    return false;
}

std::string leaf_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How to name the file plainly, when its last component is a name.
std::string plain_fix(const std::string& path, const std::string& what) {
    std::string leaf = leaf_of(path);
    // "out/" and ".." have no last component that could serve as a file name, so the advice stands
    // without an example. "out/result.tgz" adds `result.tgz`.
    if (leaf.empty() || leaf == "." || leaf == "..") return what;
    return what + " (" + code(leaf) + ")";
}

}  // namespace

bool read_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    value = strtod(text.c_str(), &end);
    // The whole text must be used up, so "2 GB" fails at the space, and 1e999 fails through errno.
    // "inf" and "nan" pass, which is why callers test isfinite themselves. value is written even
    // when the result is false.
    return errno == 0 && *end == '\0';
}

bool read_int(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end;
    errno = 0;
    value = strtol(text.c_str(), &end, 0);
    // long can be wider than int, so 3000000000 may fit in it and must still be refused by the int
    // bounds. Base 0 reads 0x1F90 as 8080 and 010 as 8, while "08" stops at the 8 and fails.
    return errno == 0 && *end == '\0' && value >= INT_MIN && value <= INT_MAX;
}

std::string number_text(double value) {
    char buf[64];
    // %g drops trailing zeros, so 2048.0 comes out as "2048" and 0.5 as "0.5", ready to be pasted
    // into the job file. Fifteen digits hide the binary rounding of most decimal fractions.
    snprintf(buf, sizeof(buf), "%.15g", value);
    return buf;
}

void JOB_CHECKER::check_value(const JOB_ELEMENT& e, const NODE& n) {
    switch (e.kind) {
        case VALUE_KIND::FLAG:
            check_flag(n);
            return;
        case VALUE_KIND::MEMORY:
        case VALUE_KIND::SECONDS:
            check_amount(e, n);
            return;
        case VALUE_KIND::PORT: {
            long port = 0;
            // The cast to std::string makes this a comparison of text, not of two pointers.
            if (check_port(n, port) && e.name == std::string("pf_guest_port")) {
                // Port 0, which check_port also gives for tags with no text between them, clears
                // the mark. A port that is refused leaves it as it was.
                web_forward_ = port > 0;
            }
            return;
        }
        case VALUE_KIND::OS_TYPE:
            check_entity(n);
            check_os_type(n);
            return;
        case VALUE_KIND::GUEST_FILE:
        case VALUE_KIND::UPLOAD_FILE:
        case VALUE_KIND::SLOT_FILE:
            check_entity(n);
            check_file_name(e, n);
            return;
        default:
            // Kinds without a case of their own get the entity check and nothing more.
            check_entity(n);
            return;
    }
}

// A flag is on when it is written self-closing or holds a number other
// than 0; anything else is not read at all and the flag keeps its default,
// off.
void JOB_CHECKER::check_flag(const NODE& n) {
    if (n.self_closing) {
        out_.flags[n.name] = true;
        return;
    }
    std::string on = code("<" + n.name + "/>");
    // A pair of tags with nothing between them is not the same as the self-closing form:
    // <enable_network/> turns the flag on, <enable_network></enable_network> does not.
    if (!n.has_text) {
        about(FINDING_SEVERITY::ERROR, n,
              "an empty flag element is not read: " + n.name + " stays off",
              "write " + on + " for on, or leave it out for off");
        return;
    }
    long number;
    if (flag_number(n.text, number)) {
        // Only the self-closing form and a readable number write to out_.flags; text that is
        // ignored leaves the map alone. "0x0" and "00" are off, and 2 or -1 is on, with the
        // warning below.
        out_.flags[n.name] = number != 0;
        if (number != 0 && number != 1) {
            about(FINDING_SEVERITY::WARNING, n, "read as on (any number but 0 is on)", "write 1");
        }
        return;
    }
    std::string word = lower(n.text);
    // Ignoring these words gives what they ask for, so a warning is enough. "true" or "yes" falls
    // through to the error, because the flag stays off against its plain meaning.
    if (word == "false" || word == "no" || word == "off") {
        about(
            FINDING_SEVERITY::WARNING, n,
            "not a flag value: vmpilot ignores the element, so " + n.name + " stays off, as meant",
            "write 0, or leave the element out");
        return;
    }
    about(FINDING_SEVERITY::ERROR, n,
          "not a flag value: vmpilot ignores the element, so " + n.name + " stays off",
          "write " + on + " or " + tag_pair(n.name, "1") + " for on");
}

void JOB_CHECKER::check_amount(const JOB_ELEMENT& e, const NODE& n) {
    bool memory = e.kind == VALUE_KIND::MEMORY;
    std::string outcome = fallback(e);
    // Memory findings take their own path because a usable --memory_size_mb replaces the job's
    // size and makes a bad one harmless: with the option at 2048, a size of 3 is reported as a
    // warning, not an error.
    auto report = [&](const std::string& message, const std::string& fix) {
        if (memory) return memory_finding(FINDING_SEVERITY::ERROR, n, message, fix);
        return about(FINDING_SEVERITY::ERROR, n, message, fix);
    };
    if (n.self_closing) {
        report("has no value and is ignored; " + outcome, "write " + tag_pair(n.name, "N"));
        return;
    }
    // Tags with no text between them skip the parse and count as 0. For a duration that passes
    // without a finding; for memory it goes on to the range test.
    double value = 0;
    if (n.has_text && !read_double(n.text, value)) {
        check_amount_text(e, n, outcome);
        return;
    }
    std::string unit = unit_name(e.kind);
    // This test has to come first: NaN < 0 is false, so NaN would slip past the test for negative
    // values.
    if (!std::isfinite(value)) {
        report("not a finite number; " + outcome, "write a number of " + unit);
    } else if (value < 0) {
        report(std::string("a negative ") + (memory ? "size" : "duration") + "; " + outcome,
               "write a number of " + unit + " of 0 or more");
    } else if (memory && !number_in_range(e, value)) {
        report(
            "VirtualBox accepts 4 to 2097152 MB and refuses this size, so the VM cannot be built",
            "write a size in that range");
    } else if (memory && value != std::floor(value)) {
        // The VM can still be built, so this is only a warning: 512.5 is cut to 512 MB. The range
        // test comes first, so a size outside the range is not reported as merely cut.
        memory_finding(FINDING_SEVERITY::WARNING, n,
                       "cut to " + number_text(std::floor(value)) + " MB", "write a whole number");
    }
}

// A text that is no number: with a unit the reader cannot read, the fix
// gives the amount in the element's own unit ("2 GB" is 2048 MB).
void JOB_CHECKER::check_amount_text(const JOB_ELEMENT& e, const NODE& n,
                                    const std::string& outcome) {
    std::string unit = unit_name(e.kind);
    double number = 0;
    std::string written_unit;
    std::string message = "not a number";
    std::string fix = "write a number of " + unit;
    // There are three outcomes. "2 GB" splits and converts, so the fix names 2048. "4 parsecs"
    // splits but has no factor, so amount is empty and the message names the unit. Text that does
    // not split, such as "1 h 30", keeps the general wording set above.
    if (split_unit(n.text, number, written_unit)) {
        std::string amount = converted(e.kind, number, written_unit);
        message = amount.empty() ? "not a number: the unit " + code(written_unit) + " is not read"
                                 : "not a number: the unit is not read";
        fix = amount.empty() ? "write the number of " + unit + " alone"
                             : "write the number of " + unit + " alone (" + code(amount) + ")";
    }
    message += "; the element is ignored and " + outcome;
    if (e.kind == VALUE_KIND::MEMORY) {
        memory_finding(FINDING_SEVERITY::ERROR, n, message, fix);
    } else {
        about(FINDING_SEVERITY::ERROR, n, message, fix);
    }
}

// True with the port as read when it reads at all.
bool JOB_CHECKER::check_port(const NODE& n, long& port) {
    if (n.self_closing) {
        about(FINDING_SEVERITY::ERROR, n, "has no value and is ignored",
              "write " + tag_pair(n.name, "PORT"));
        return false;
    }
    if (!n.has_text) {
        // Tags with no text between them read as port 0 without a finding, and the result is true,
        // so callers must test for 0 themselves.
        port = 0;
        return true;
    }
    const std::string& t = n.text;
    // True for "08" and "0120", but not for "0" alone or for "0x50", where the second character is
    // no digit. It is needed on both paths below, for text that fails and for text that reads as
    // another number than it seems.
    bool octal = t.size() > 1 && t[0] == '0' && isdigit(static_cast<unsigned char>(t[1]));
    if (!read_int(t, port)) {
        if (octal) {
            about(FINDING_SEVERITY::ERROR, n,
                  "not a number: a leading 0 makes it octal, which has no digit 8 or 9; the "
                  "element is ignored",
                  "write the port in decimal without a leading 0");
        } else {
            about(FINDING_SEVERITY::ERROR, n, "not a number; the element is ignored",
                  "write the port as a decimal number");
        }
        return false;
    }
    // 0 is not refused here; it goes back to the caller as read.
    if (port < 0 || port > kHighestPort) {
        about(FINDING_SEVERITY::ERROR, n,
              "not a port (ports run from 1 to 65535); VirtualBox would refuse it, so vmpilot "
              "drops it",
              "write a port from 1 to 65535");
        return false;
    }
    // "0120" is a valid port but not the one it looks like: as octal it is 64 + 16 = 80.
    if (octal) {
        about(
            FINDING_SEVERITY::WARNING, n,
            "read as octal, port " + std::to_string(port) + " (a leading 0 makes the number octal)",
            "write the port without it");
    }
    return true;
}

// False when the count does not read; count is negative when it reads so.
bool JOB_CHECKER::check_count(const NODE& n, long& count) {
    count = 0;
    // An absent count is no mistake, so there is no finding; false with count at 0 tells the
    // caller that no count was given.
    if (!n.has_text || n.self_closing) return false;
    if (!read_int(n.text, count)) {
        // read_int leaves what it managed to read in count, 3 for "3x", so it is set back to 0
        // before returning false.
        count = 0;
        about(FINDING_SEVERITY::ERROR, n,
              "not a number; the element is ignored and a single port is forwarded");
        return false;
    }
    // A negative count is reported yet still returned as read, so the caller can tell it from one
    // that failed. A count of 0 draws no finding.
    if (count < 0) {
        about(FINDING_SEVERITY::ERROR, n, "a negative count: this forward adds no port at all",
              "write 1 or more, or leave it out for a single port");
    }
    return true;
}

void JOB_CHECKER::check_os_type(const NODE& n) {
    if (n.value.empty()) return;  // said once for the whole file
    // The messages below quote types.source, so a finding says whether the host's own list or the
    // built-in one lacks the id.
    const OS_TYPES& types = in_.os_types ? *in_.os_types : builtin_os_types();
    std::string id;
    // On a CASE match id holds the list's own spelling, so "linux26_64" is answered with
    // `Linux26_64`.
    switch (match_os_type(types, n.value, id)) {
        case OS_TYPE_MATCH::EXACT:
            return;
        case OS_TYPE_MATCH::CASE:
            about(FINDING_SEVERITY::WARNING, n,
                  "differs in case from the OS type " + code(id) + " of " + types.source +
                      " (VirtualBox 7.2 ignores the case; other versions may refuse it)",
                  "write " + code(id));
            return;
        case OS_TYPE_MATCH::NONE:
            break;
    }
    // The search runs over the same list that refused the name, so an id suggested here is one
    // that list holds: "Ubuntu_46" finds `Ubuntu_64`. With nothing near enough the fix points to
    // VBoxManage instead.
    std::string near = nearest_name(types.ids, n.value);
    about(FINDING_SEVERITY::ERROR, n,
          "not an OS type of " + types.source +
              ": it refuses to create the VM (\"Unknown or invalid guest OS type given.\")",
          near.empty() ? "write one of the ids `VBoxManage list ostypes` prints"
                       : "did you mean " + code(near) + "?");
}

// Names vmpilot takes plainly: what it does with a path instead.
void JOB_CHECKER::check_file_name(const JOB_ELEMENT& e, const NODE& n) {
    const std::string& name = n.value;
    if (name.empty()) return;
    bool absolute = name[0] == '/';
    // A ".." counts wherever it stands in the path, so "a/../b" is treated like "../b".
    bool climbs = has_component(name, "..");
    bool folder = name.find('/') != std::string::npos;
    // Tested before the absolute case, so "/a/../b" is reported as refused and not as looked up
    // inside the shared folder. A guest file in a subfolder, such as "results/done", matches
    // neither branch and is accepted.
    if (e.kind == VALUE_KIND::GUEST_FILE && climbs) {
        about(FINDING_SEVERITY::ERROR, n,
              "leads out of the shared folder: vmpilot refuses it (`Ignoring 'shared/" + name +
                  "' written by the guest: its name leads out of the shared folder.`), so the "
                  "guest can never use it",
              plain_fix(name, "name a file inside the shared folder"));
    } else if (e.kind == VALUE_KIND::GUEST_FILE && absolute) {
        about(FINDING_SEVERITY::ERROR, n,
              "an absolute path: vmpilot looks for it inside the shared folder, as " +
                  code("shared" + name) + ", never at " + code(name),
              plain_fix(name, "name it relative to the shared folder"));
    } else if (e.kind == VALUE_KIND::UPLOAD_FILE && (folder || name == "." || climbs)) {
        // "." and ".." hold no slash, so the folder test alone would let them through as plain
        // names.
        about(FINDING_SEVERITY::ERROR, n,
              "not a plain file name: the client uploads only a file named plainly, so "
              "vmpilot's request is refused (`kelpa_upload_file() failed: ...`) and the file is "
              "never uploaded",
              plain_fix(name,
                        "write a plain name and have the guest write the file at the top "
                        "of the shared folder"));
    } else if (e.kind == VALUE_KIND::SLOT_FILE && (absolute || climbs)) {
        about(FINDING_SEVERITY::ERROR, n,
              "names a file outside the job's directory: vmpilot copies only files inside it and "
              "logs `Failed to copy '" +
                  name + "' to the shared directory.`",
              plain_fix(name, "ship the file with the job and name it plainly"));
    } else if (e.kind == VALUE_KIND::SLOT_FILE && folder) {
        about(FINDING_SEVERITY::ERROR, n,
              "names a file in a folder: vmpilot would copy it to " + code("shared/" + name) +
                  ", but it creates no folder in shared, so it logs `Failed to copy '" + name +
                  "' to the shared directory.`",
              plain_fix(name, "ship the file at the top of the job's directory"));
    } else if (e.kind == VALUE_KIND::SLOT_FILE) {
        // Only a name with no slash that is not ".." gets this far. It is kept with its line in
        // the job file.
        out_.slot_files.emplace_back(name, n.line);
    }
}

// An entity the reader does not decode, or decodes to another character.
void JOB_CHECKER::check_entity(const NODE& n) {
    const std::string& entity = n.bad_entity;
    if (entity.empty()) return;
    // The indexing holds for short strings too: entity is not empty here, and std::string gives
    // '\0' at index size(), so entity[1] and, once it is '#', entity[2] can be read.
    if (entity[1] != '#') {
        about(FINDING_SEVERITY::ERROR, n,
              code(entity) +
                  " is no entity vmpilot decodes (it decodes `&lt;`, `&gt;`, `&amp;`, `&quot;`, "
                  "`&apos;` and `&#NNN;`), so the value keeps it as written",
              "write the character itself");
        return;
    }
    bool hex = entity[2] == 'x' || entity[2] == 'X';
    // Skips "&#x" or "&#" and stops at the semicolon: "&#x41;" gives 65, so the fix below offers
    // `&#65;`. Above 255 the decimal form would not help either, and the fix asks for the
    // character itself.
    long c = strtol(entity.c_str() + (hex ? 3 : 2), nullptr, hex ? 16 : 10);
    if (hex) {
        about(FINDING_SEVERITY::ERROR, n,
              code(entity) +
                  " is not decoded: vmpilot decodes `&#NNN;` only in decimal, so the value keeps "
                  "it as written",
              c > 0 && c <= 255 ? "write " + code("&#" + std::to_string(c) + ";")
                                : std::string("write the character itself"));
        return;
    }
    char byte[8];
    // The low eight bits are what the reader keeps: 8364 is 0x20AC, so the byte shown is 0xAC.
    snprintf(byte, sizeof(byte), "0x%02lX", c & 0xff);
    about(FINDING_SEVERITY::ERROR, n,
          code(entity) + " is decoded as the single byte " + byte +
              ", not as the character it numbers: vmpilot decodes `&#NNN;` only up to 255",
          "write the character itself, in UTF-8");
}

// Attributes are never read; on a number they often carry a unit.
void JOB_CHECKER::check_attributes(const NODE& n, VALUE_KIND kind) {
    std::string message = "the attribute " + code(n.attributes) +
                          " is ignored: vmpilot reads only the element's text";
    // On other kinds an ignored attribute changes nothing in how the text is read, so a warning
    // will do. On an amount it may carry the unit, and the number would then be taken for MB or
    // seconds, hence the error at the end.
    if (kind != VALUE_KIND::MEMORY && kind != VALUE_KIND::SECONDS) {
        about(FINDING_SEVERITY::WARNING, n, message, "remove it");
        return;
    }
    std::string unit = unit_name(kind);
    std::string fix = "write the number of " + unit + " alone";
    // unit="GB" and a number: the amount in the element's unit.
    size_t quote = n.attributes.find_first_of("\"'");
    double number = 0;
    if (quote != std::string::npos && read_double(n.text, number)) {
        // For unit="h" and the text 2, this takes what stands between the first two quotes, "h",
        // and the fix names 2 * 3600 = 7200. The attribute's name is not looked at, nor is a
        // second attribute. An unknown unit leaves the fix without an amount.
        std::string written = n.attributes.substr(quote + 1);
        written = lower(written.substr(0, written.find_first_of("\"'")));
        std::string amount = converted(kind, number, written);
        if (!amount.empty()) fix += " (" + code(amount) + ")";
    }
    about(FINDING_SEVERITY::ERROR, n, message + ", so the value is read as " + unit, fix);
}
