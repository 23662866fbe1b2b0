#include "job/job_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "job/vbox_job.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// ---------------------------------------------------------------------------
// A strict reading of the document into a small tree.

struct NODE {
    std::string name;
    int line = 0;
    bool self_closing = false;
    bool has_text = false;
    std::string text;  // the text and CDATA items inside, stripped, joined
    int text_line = 0;
    bool bad_end = false;  // closed by a wrong end tag: the reader took no value
    std::vector<NODE> children;
};

// The tag scanner's limit for a tag or a text between elements.
constexpr size_t kItemLimit = XML_PARSED_TAG_SIZE - 1;

// A value as shown in a finding: at most this many bytes of it.
constexpr size_t kShownValue = 80;

std::string excerpt(const std::string& text) {
    if (text.size() <= kShownValue) return text;
    return text.substr(0, kShownValue) + "...";
}

class FINDINGS {
  public:
    FINDINGS(const std::string& file, JOB_CHECK& out) : file_(file), out_(out) {}

    JOB_FINDING& add(FINDING_SEVERITY severity, int line, const std::string& message) {
        JOB_FINDING f;
        f.file = file_;
        f.line = line;
        f.severity = severity;
        f.message = message;
        out_.findings.push_back(f);
        return out_.findings.back();
    }
    JOB_FINDING& error(int line, const std::string& message) {
        return add(FINDING_SEVERITY::ERROR, line, message);
    }
    JOB_FINDING& warning(int line, const std::string& message) {
        return add(FINDING_SEVERITY::WARNING, line, message);
    }
    // A finding about an element and, when it has one, its value.
    JOB_FINDING& about(FINDING_SEVERITY severity, const NODE& n, const std::string& message) {
        JOB_FINDING& f = add(severity, n.line, message);
        f.element = n.name;
        if (n.has_text) {
            f.has_value = true;
            f.value = excerpt(n.text);
        }
        return f;
    }

  private:
    std::string file_;
    JOB_CHECK& out_;
};

std::string code(const std::string& text) {
    return "`" + text + "`";
}

bool is_declaration(const char* tag) {
    return tag[0] == '?' || tag[0] == '!';
}

// Reads the whole text; false when it is not well formed enough to say what
// its root holds (then the findings say why).
bool read_document(const std::string& text, const char* root_name, FINDINGS& findings, NODE& root) {
    size_t nul = text.find('\0');
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    std::vector<char> buf(XML_STRING_SCRATCH_SIZE);

    if (nul != std::string::npos) {
        int line = 1;
        for (size_t i = 0; i < nul; i++) line += text[i] == '\n';
        findings.error(line, "a NUL byte: vmpilot reads nothing after it; remove it");
    }

    std::vector<NODE*> open;  // open[0] is the root
    bool root_seen = false;
    bool root_closed = false;
    bool after_root_reported = false;
    for (;;) {
        int kind = xp.read_item(buf.data(), static_cast<int>(buf.size()));
        if (kind == ITEM_EOF) break;
        const int line = xp.item_line;
        if (kind == ITEM_TOO_DEEP) {
            findings.error(line, "elements nested more than " + std::to_string(XML_MAX_DEPTH) +
                                     " deep; vmpilot stops reading here");
            return false;
        }
        if (kind == ITEM_OVERFLOW) {
            findings.error(line,
                           "an item longer than the reader takes; vmpilot stops reading here");
            return false;
        }
        const char* item = buf.data();
        bool is_tag = kind == ITEM_TAG;
        if (is_tag && is_declaration(item)) continue;
        if (is_tag && strlen(item) > kItemLimit) {
            findings.error(line, "a tag longer than 4095 characters; vmpilot stops reading here");
            return false;
        }

        if (!root_seen) {
            if (is_tag && strcmp(item, root_name) == 0) {
                root_seen = true;
                root.name = root_name;
                root.line = line;
                open.push_back(&root);
                continue;
            }
            std::string found = !is_tag ? "text " + code(excerpt(item))
                                : std::string(item) == std::string(root_name) + "/"
                                    ? "an empty " + code(std::string("<") + item + ">")
                                    : code(std::string("<") + item + ">");
            findings.error(line, "expected " + code(std::string("<") + root_name + ">") +
                                     " as the first element, found " + found +
                                     "; vmpilot rejects the file");
            return false;
        }
        if (root_closed) {
            if (!after_root_reported) {
                findings.warning(line, "content after " +
                                           code(std::string("</") + root_name + ">") +
                                           " is never read");
                after_root_reported = true;
            }
            continue;
        }

        NODE* top = open.back();
        if (!is_tag) {
            if (kind == ITEM_TEXT && strlen(item) > kItemLimit && top == &root) {
                findings.error(line,
                               "a text longer than 4095 characters between elements; "
                               "vmpilot stops reading here");
                return false;
            }
            if (!top->has_text) top->text_line = line;
            top->has_text = true;
            top->text += item;
            continue;
        }
        size_t len = strlen(item);
        if (item[0] == '/') {
            std::string name = item + 1;
            if (name == top->name) {
                open.pop_back();
                if (open.empty()) root_closed = true;
                continue;
            }
            size_t depth = open.size();
            while (depth > 0 && open[depth - 1]->name != name) depth--;
            if (depth == 0 && top != &root && top->children.empty()) {
                // A misspelt end tag of a value: the reader drops the value.
                findings.error(line, "expected " + code("</" + top->name + ">") + " (for " +
                                         code("<" + top->name + ">") + " of line " +
                                         std::to_string(top->line) + "), found " +
                                         code("</" + name + ">") + "; vmpilot ignores the element");
                top->bad_end = true;
                open.pop_back();
                continue;
            }
            if (depth == 0) {
                findings.error(line, code("</" + name + ">") + " closes no open element (" +
                                         code("<" + top->name + ">") + " of line " +
                                         std::to_string(top->line) + " is open); remove it");
                continue;
            }
            findings.error(line, "expected " + code("</" + top->name + ">") + " (for " +
                                     code("<" + top->name + ">") + " of line " +
                                     std::to_string(top->line) + ") before " +
                                     code("</" + name + ">"));
            open.resize(depth - 1);
            if (open.empty()) root_closed = true;
            continue;
        }
        NODE child;
        child.line = line;
        if (len > 0 && item[len - 1] == '/') {
            child.name.assign(item, len - 1);
            child.self_closing = true;
            top->children.push_back(child);
            continue;
        }
        child.name = item;
        top->children.push_back(child);
        open.push_back(&top->children.back());
    }
    if (!root_seen) {
        findings.error(1, "the file holds no " + code(std::string("<") + root_name + ">") +
                              " element; vmpilot rejects it");
        return false;
    }
    if (!root_closed) {
        const NODE* inner = open.back();
        std::string message = "the file ends before " + code("</" + inner->name + ">") + " (" +
                              code("<" + inner->name + ">") + " of line " +
                              std::to_string(inner->line) + " is never closed)";
        if (inner != &root) {
            message += " and before " + code(std::string("</") + root_name + ">");
        }
        message += "; vmpilot rejects the file";
        // The line of the end of the file, not the empty one after its last newline.
        int line = xp.line;
        if (line > 1 && !text.empty() && text.back() == '\n') line--;
        findings.error(line, message);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Values, read as the lenient reader reads them.

enum class KIND { STRING, FLAG, AMOUNT, PORT, COUNT, FORWARD, LIST };

struct ELEMENT {
    const char* name;
    KIND kind;
};

const ELEMENT kJobElements[] = {
    {"os_name", KIND::STRING},
    {"vm_disk_controller_type", KIND::STRING},
    {"vm_disk_controller_model", KIND::STRING},
    {"memory_size_mb", KIND::AMOUNT},
    {"enable_alto_dataformat", KIND::FLAG},
    {"enable_isocontextualization", KIND::FLAG},
    {"enable_cache_disk", KIND::FLAG},
    {"enable_network", KIND::FLAG},
    {"network_bridged_mode", KIND::FLAG},
    {"enable_shared_directory", KIND::FLAG},
    {"enable_scratch_directory", KIND::FLAG},
    {"enable_floppyio", KIND::FLAG},
    {"enable_remotedesktop", KIND::FLAG},
    {"enable_gbac", KIND::FLAG},
    {"enable_graphics_support", KIND::FLAG},
    {"enable_vm_savestate_usage", KIND::FLAG},
    {"disable_automatic_checkpoints", KIND::FLAG},
    {"job_duration", KIND::AMOUNT},
    {"fraction_done_filename", KIND::STRING},
    {"pf_guest_port", KIND::PORT},
    {"pf_host_port", KIND::PORT},
    {"port_forward", KIND::FORWARD},
    {"minimum_checkpoint_interval", KIND::AMOUNT},
    {"copy_to_shared", KIND::LIST},
    {"trickle_trigger_file", KIND::LIST},
    {"intermediate_upload_file", KIND::LIST},
    {"completion_trigger_file", KIND::STRING},
    {"temporary_exit_trigger_file", KIND::STRING},
};

const ELEMENT kForwardElements[] = {
    {"host_port", KIND::PORT},
    {"guest_port", KIND::PORT},
    {"is_remote", KIND::FLAG},
    {"nports", KIND::COUNT},
};

template <size_t N>
const ELEMENT* find_element(const ELEMENT (&table)[N], const std::string& name) {
    for (const ELEMENT& e : table) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

// Optimal string alignment distance: edits, with a swap of two neighbours
// counting as one.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            size_t best =
                std::min(std::min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + cost);
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                best = std::min(best, d[i - 2][j - 2] + 1);
            }
            d[i][j] = best;
        }
    }
    return d[a.size()][b.size()];
}

template <size_t N>
std::string nearest_in(const ELEMENT (&table)[N], const std::string& name) {
    size_t limit = std::max<size_t>(1, std::min<size_t>(3, name.size() / 4));
    std::string best;
    size_t best_distance = limit + 1;
    for (const ELEMENT& e : table) {
        size_t distance = edit_distance(name, e.name);
        if (distance < best_distance) {
            best_distance = distance;
            best = e.name;
        }
    }
    return best;
}

// How the reader takes a flag's text: strtol with base 0, the whole text.
bool flag_number(const std::string& text, long& n) {
    if (text.empty()) return false;
    char* end;
    n = strtol(text.c_str(), &end, 0);
    return end != text.c_str() && *end == '\0';
}

bool to_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end;
    errno = 0;
    value = strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0';
}

bool to_int(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end;
    errno = 0;
    value = strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && value >= INT_MIN && value <= INT_MAX;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// "512MB", "2h": a number followed by letters.
bool has_unit(const std::string& text, std::string& number) {
    char* end;
    strtod(text.c_str(), &end);
    if (end == text.c_str() || *end == '\0') return false;
    for (const char* p = end; *p; p++) {
        if (!isalpha(static_cast<unsigned char>(*p)) && *p != ' ') return false;
    }
    number.assign(text.c_str(), static_cast<size_t>(end - text.c_str()));
    strip_whitespace(number);
    return true;
}

std::string number_text(double value) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.15g", value);
    return buf;
}

class JOB_CHECKER {
  public:
    JOB_CHECKER(const std::string& file, JOB_CHECK& out) : f_(file, out), out_(out) {}

    void check_root(const NODE& root) {
        if (root.has_text) {
            f_.warning(root.text_line, "text " + code(excerpt(root.text)) +
                                           " between elements is ignored; remove it");
        }
        for (const NODE& n : root.children) check_top(n);
        if (!memory_seen_) {
            f_.error(root.line,
                     "no `<memory_size_mb>`: the VM would get 0 MB, which VirtualBox refuses; add "
                     "`<memory_size_mb>N</memory_size_mb>` with N from 4 to 2097152")
                .fatal = true;
        }
        int total = out_.port_forward_count + (web_forward_ ? 1 : 0);
        if (total > kMaxPortForwards) {
            if (over_limit_line_ == 0) over_limit_line_ = out_.element_lines["pf_guest_port"];
            f_.error(over_limit_line_,
                     std::to_string(total) + " port forwards: vmpilot builds at most " +
                         std::to_string(kMaxPortForwards) +
                         " (each is one VBoxManage call and one listening host socket) and "
                         "drops the rest; forward fewer ports");
        }
    }

  private:
    void check_top(const NODE& n) {
        const ELEMENT* e = find_element(kJobElements, n.name);
        if (!e) {
            std::string message = "unknown element, ignored";
            if (find_element(kForwardElements, n.name)) {
                message += "; it belongs inside `<port_forward>`";
            } else {
                std::string near = nearest_in(kJobElements, n.name);
                if (!near.empty()) message += "; did you mean " + code(near) + "?";
            }
            f_.about(FINDING_SEVERITY::WARNING, n, message);
            // The reader reads what it holds as if it stood outside it.
            for (const NODE& c : n.children) check_top(c);
            return;
        }
        if (e->kind != KIND::LIST && e->kind != KIND::FORWARD) {
            auto seen = out_.element_lines.find(n.name);
            if (seen != out_.element_lines.end()) {
                f_.about(FINDING_SEVERITY::WARNING, n,
                         "also given at line " + std::to_string(seen->second) +
                             "; this later one counts");
            }
        }
        out_.element_lines[n.name] = n.line;
        if (n.bad_end) {
            // Reported with the end tag; memory is then missing altogether.
            if (n.name == "memory_size_mb") {
                memory_seen_ = true;
                f_.about(FINDING_SEVERITY::ERROR, n,
                         "not read (its end tag is wrong), so the VM would get 0 MB, which "
                         "VirtualBox refuses; write `</memory_size_mb>`")
                    .fatal = true;
            }
            return;
        }
        if (e->kind == KIND::FORWARD) {
            check_forward(n);
            return;
        }
        if (!n.children.empty()) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "holds elements where a value is expected; vmpilot ignores it");
            if (n.name == "memory_size_mb") out_.findings.back().fatal = true;
            if (n.name == "memory_size_mb") memory_seen_ = true;
            return;
        }
        switch (e->kind) {
            case KIND::FLAG:
                check_flag(n);
                break;
            case KIND::AMOUNT:
                check_amount(n);
                break;
            case KIND::PORT: {
                long port = 0;
                if (check_port(n, port) && n.name == "pf_guest_port" && port > 0) {
                    web_forward_ = true;
                }
                break;
            }
            default:
                break;
        }
    }

    // A flag is on when it is written self-closing or holds a number other
    // than 0; anything else is not read at all and the flag keeps its
    // default, off.
    void check_flag(const NODE& n) {
        if (n.self_closing) {
            out_.flags[n.name] = true;
            return;
        }
        if (!n.has_text) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "an empty flag element is not read: " + n.name + " stays off; write " +
                         code("<" + n.name + "/>") + " for on, or leave it out for off");
            return;
        }
        long number;
        if (flag_number(n.text, number)) {
            out_.flags[n.name] = number != 0;
            if (number != 0 && number != 1) {
                f_.about(FINDING_SEVERITY::WARNING, n,
                         "read as on (any number but 0 is on); write 1");
            }
            return;
        }
        std::string word = lower(n.text);
        bool meant_off = word == "false" || word == "no" || word == "off";
        if (meant_off) {
            f_.about(FINDING_SEVERITY::WARNING, n,
                     "not a flag value: vmpilot ignores the element, so " + n.name +
                         " stays off, as meant; write 0, or leave the element out");
            return;
        }
        f_.about(FINDING_SEVERITY::ERROR, n,
                 "not a flag value: vmpilot ignores the element, so " + n.name +
                     " stays off; write " + code("<" + n.name + "/>") + " or " +
                     code("<" + n.name + ">1</" + n.name + ">") + " for on");
    }

    // What vmpilot uses instead of a bad value, in words.
    static std::string fallback(const std::string& name) {
        if (name == "job_duration") return "vmpilot uses 0 (no limit)";
        if (name == "minimum_checkpoint_interval") return "vmpilot uses 600 seconds";
        return "";
    }

    void check_amount(const NODE& n) {
        bool memory = n.name == "memory_size_mb";
        if (memory) memory_seen_ = true;
        std::string unit = memory ? "MB" : "seconds";
        std::string outcome =
            memory ? "the VM would get 0 MB, which VirtualBox refuses" : fallback(n.name);
        if (n.self_closing) {
            JOB_FINDING& f = f_.about(FINDING_SEVERITY::ERROR, n,
                                      "has no value and is ignored; " + outcome + "; write " +
                                          code("<" + n.name + ">N</" + n.name + ">"));
            f.fatal = memory;
            return;
        }
        double value = 0;
        if (n.has_text && !to_double(n.text, value)) {
            std::string number;
            std::string why = has_unit(n.text, number)
                                  ? "not a number: the unit is not read; write the number of " +
                                        unit + " alone (" + code(number) + ")"
                                  : "not a number";
            JOB_FINDING& f = f_.about(FINDING_SEVERITY::ERROR, n,
                                      why + "; the element is ignored and " + outcome);
            f.fatal = memory;
            if (!memory && why == "not a number") f.message += "; write a number of " + unit;
            return;
        }
        if (!std::isfinite(value)) {
            JOB_FINDING& f = f_.about(FINDING_SEVERITY::ERROR, n,
                                      "not a finite number; " +
                                          (memory ? std::string("the VM would get 0 MB, which "
                                                                "VirtualBox refuses")
                                                  : outcome) +
                                          "; write a number of " + unit);
            f.fatal = memory;
            return;
        }
        if (value < 0) {
            JOB_FINDING& f =
                f_.about(FINDING_SEVERITY::ERROR, n,
                         "a negative " + std::string(memory ? "size" : "duration") + "; " +
                             outcome + "; write a number of " + unit + " of 0 or more");
            f.fatal = memory;
            return;
        }
        if (!memory) return;
        if (value < kMinMemorySizeMb || value >= kMaxMemorySizeMb + 1) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "VirtualBox accepts 4 to 2097152 MB and refuses this size, so the VM cannot "
                     "be built; write a size in that range")
                .fatal = true;
            return;
        }
        if (value != std::floor(value)) {
            f_.about(FINDING_SEVERITY::WARNING, n,
                     "cut to " + number_text(std::floor(value)) + " MB; write a whole number");
        }
    }

    // True with the port as read when it reads at all.
    bool check_port(const NODE& n, long& port) {
        if (n.self_closing) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "has no value and is ignored; write " +
                         code("<" + n.name + ">PORT</" + n.name + ">"));
            return false;
        }
        if (!n.has_text) {
            port = 0;
            return true;
        }
        const std::string& t = n.text;
        bool octal = t.size() > 1 && t[0] == '0' && isdigit(static_cast<unsigned char>(t[1]));
        if (!to_int(t, port)) {
            std::string why = octal ? "not a number: a leading 0 makes it octal, which has no "
                                      "digit 8 or 9"
                                    : "not a number";
            f_.about(FINDING_SEVERITY::ERROR, n,
                     why +
                         "; the element is ignored; write the port in decimal without a "
                         "leading 0");
            return false;
        }
        if (port < 0 || port > kHighestPort) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "not a port (ports run from 1 to 65535); VirtualBox would refuse it, so "
                     "vmpilot drops it; write a port from 1 to 65535");
            return false;
        }
        if (octal) {
            f_.about(FINDING_SEVERITY::WARNING, n,
                     "read as octal, port " + std::to_string(port) +
                         " (a leading 0 makes the number octal); write the port without it");
        }
        return true;
    }

    void check_forward(const NODE& n) {
        if (n.has_text) {
            f_.warning(n.text_line, "text " + code(excerpt(n.text)) +
                                        " inside `<port_forward>` is "
                                        "ignored; remove it");
        }
        long host = 0, guest = 0, nports = 0;
        bool ok = true;
        bool host_seen = false, guest_seen = false;
        for (const NODE& c : n.children) {
            const ELEMENT* e = find_element(kForwardElements, c.name);
            if (!e) {
                std::string message = "unknown element inside `<port_forward>`, ignored";
                std::string near = nearest_in(kForwardElements, c.name);
                if (!near.empty()) message += "; did you mean " + code(near) + "?";
                f_.about(FINDING_SEVERITY::WARNING, c, message);
                continue;
            }
            if (e->kind == KIND::FLAG) {
                check_flag(c);
                continue;
            }
            long value = 0;
            if (e->kind == KIND::COUNT) {
                if (!c.has_text || c.self_closing) continue;
                if (!to_int(c.text, value)) {
                    f_.about(FINDING_SEVERITY::ERROR, c,
                             "not a number; the element is ignored and a single port is "
                             "forwarded");
                    continue;
                }
                if (value < 0) {
                    f_.about(FINDING_SEVERITY::ERROR, c,
                             "a negative count: this forward adds no port at all; write 1 or "
                             "more, or leave it out for a single port");
                    ok = false;
                }
                nports = value;
                continue;
            }
            if (!check_port(c, value)) {
                if (c.name == "host_port") host_seen = true, ok = false;
                if (c.name == "guest_port") guest_seen = true, ok = false;
                continue;
            }
            if (c.name == "host_port") host = value, host_seen = true;
            if (c.name == "guest_port") guest = value, guest_seen = true;
        }
        if (!ok) return;
        if (host == 0 && !host_seen) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "no `<host_port>`: the forward is built with host port 0; add one");
        } else if (host == 0) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "host port 0: the forward is built with it; "
                     "give a port from 1 to 65535");
        }
        if (guest == 0 && !guest_seen) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "no `<guest_port>`: the forward is built with guest port 0; add one");
        } else if (guest == 0) {
            f_.about(FINDING_SEVERITY::ERROR, n,
                     "guest port 0: the forward is built with it; "
                     "give a port from 1 to 65535");
        }
        long count = nports == 0 ? 1 : nports;
        long room = kHighestPort - std::max(host, guest) + 1;
        if (count > room) {
            f_.about(FINDING_SEVERITY::WARNING, n,
                     "the range stops at port 65535 after " + std::to_string(room) + " of " +
                         std::to_string(count) + " ports");
            count = room;
        }
        long long total = static_cast<long long>(out_.port_forward_count) + count;
        if (total > kMaxPortForwards && over_limit_line_ == 0) over_limit_line_ = n.line;
        out_.port_forward_count = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    }

    FINDINGS f_;
    JOB_CHECK& out_;
    bool memory_seen_ = false;
    bool web_forward_ = false;
    int over_limit_line_ = 0;  // the forward that goes past kMaxPortForwards
};

bool regular_file(const std::string& path, std::string& problem) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        problem =
            errno == ENOENT ? "is missing" : std::string("cannot be read: ") + strerror(errno);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        problem = "is not a regular file";
        return false;
    }
    return true;
}

std::string in_dir(const std::string& dir, const std::string& name) {
    return dir.empty() || dir == "." ? name : dir + "/" + name;
}

int line_of(const JOB_CHECK& out, const char* element) {
    auto it = out.element_lines.find(element);
    return it == out.element_lines.end() ? 0 : it->second;
}

const char* const kInitDataInts[] = {"major_version", "minor_version",  "release",
                                     "app_version",   "userid",         "teamid",
                                     "hostid",        "shm_key",        "slot",
                                     "client_pid",    "gpu_device_num", "gpu_opencl_dev_index"};
const char* const kInitDataDoubles[] = {"user_total_credit",
                                        "user_expavg_credit",
                                        "host_total_credit",
                                        "host_expavg_credit",
                                        "resource_share_fraction",
                                        "rsc_fpops_est",
                                        "rsc_fpops_bound",
                                        "rsc_memory_bound",
                                        "rsc_disk_bound",
                                        "computation_deadline",
                                        "wu_cpu_time",
                                        "starting_elapsed_time",
                                        "checkpoint_period",
                                        "gpu_usage",
                                        "ncpus",
                                        "fraction_done_start",
                                        "fraction_done_end"};

}  // namespace

namespace {

// One finding is one line: control bytes of a value or a message are
// written as escapes.
std::string one_line(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string finding_line(const JOB_FINDING& f) {
    std::string s = f.file;
    if (f.line > 0) s += ":" + std::to_string(f.line);
    s += f.severity == FINDING_SEVERITY::ERROR ? ": error: " : ": warning: ";
    if (!f.element.empty()) {
        s += "<" + f.element + ">";
        if (f.has_value) s += " \"" + f.value + "\"";
        s += ": ";
    }
    s += f.message;
    return one_line(s);
}

void sort_findings(JOB_CHECK& check) {
    std::vector<std::string> files;
    for (const JOB_FINDING& f : check.findings) {
        if (std::find(files.begin(), files.end(), f.file) == files.end()) files.push_back(f.file);
    }
    auto key = [&files](const JOB_FINDING& f) {
        long file = std::find(files.begin(), files.end(), f.file) - files.begin();
        return std::make_pair(file, f.line > 0 ? f.line : INT_MAX);
    };
    std::stable_sort(
        check.findings.begin(), check.findings.end(),
        [&key](const JOB_FINDING& a, const JOB_FINDING& b) { return key(a) < key(b); });
}

int JOB_CHECK::count(FINDING_SEVERITY severity) const {
    int n = 0;
    for (const JOB_FINDING& f : findings) n += f.severity == severity;
    return n;
}

const JOB_FINDING* JOB_CHECK::first_fatal() const {
    for (const JOB_FINDING& f : findings) {
        if (f.fatal) return &f;
    }
    return nullptr;
}

std::string nearest_job_element(const std::string& name) {
    return nearest_in(kJobElements, name);
}

void check_job_description(const std::string& file, const std::string& text, JOB_CHECK& out) {
    FINDINGS findings(file, out);
    NODE root;
    if (!read_document(text, "vbox_job", findings, root)) return;
    JOB_CHECKER checker(file, out);
    checker.check_root(root);
}

void check_job_media(const std::string& job_file, const JOB_MEDIA& media, JOB_CHECK& out) {
    FINDINGS findings(job_file, out);
    std::string problem;
    if (media.isocontextualization) {
        if (!regular_file(in_dir(media.dir, media.iso_image_filename), problem)) {
            findings
                .error(line_of(out, "enable_isocontextualization"),
                       "ISO contextualisation needs the image " + code(media.iso_image_filename) +
                           ", which " + problem +
                           " in the slot: the VM cannot be built; ship it "
                           "with the job")
                .fatal = true;
        }
        if (media.cache_disk &&
            !regular_file(in_dir(media.dir, media.cache_disk_filename), problem)) {
            findings
                .error(line_of(out, "enable_cache_disk"),
                       "the cache disk " + code(media.cache_disk_filename) + " " + problem +
                           " in the slot: the VM cannot be built; ship it with the job")
                .fatal = true;
        }
    } else {
        if (media.cache_disk) {
            findings.warning(line_of(out, "enable_cache_disk"),
                             "the cache disk is attached only with "
                             "`<enable_isocontextualization/>`; without it this flag does "
                             "nothing");
        }
        if (!regular_file(in_dir(media.dir, media.image_filename), problem)) {
            findings
                .error(0, "the disk image " + code(media.image_filename) + " " + problem +
                              " in the slot: the VM cannot be built; ship it with the job (with "
                              "--vmimage N the image is vm_image_N.vdi)")
                .fatal = true;
        }
    }
    if (media.actual_run && media.floppyio && !media.alto_dataformat && !media.init_data_present) {
        findings.warning(line_of(out, "enable_floppyio"),
                         "the floppy carries init_data.xml, which is missing (a run without the "
                         "client): the guest finds the floppy empty");
    }
}

void check_cpu_count(const std::string& job_file, const std::string& cpu_count, JOB_CHECK& out) {
    long n = atol(cpu_count.c_str());
    if (n >= 1 && n <= kMaxCpuCount) return;
    FINDINGS findings(job_file, out);
    findings.error(0,
                   "the VM would get " + cpu_count +
                       " CPUs (the client's ncpus or --nthreads); VirtualBox accepts 1 to 64 and "
                       "refuses the VM; ask for fewer CPUs");
}

void check_init_data(const std::string& file, const std::string& text, JOB_CHECK& out) {
    FINDINGS findings(file, out);
    NODE root;
    if (!read_document(text, "app_init_data", findings, root)) return;
    for (const NODE& n : root.children) {
        bool is_int = false, is_double = false;
        for (const char* name : kInitDataInts) is_int = is_int || n.name == name;
        for (const char* name : kInitDataDoubles) is_double = is_double || n.name == name;
        if ((!is_int && !is_double) || !n.has_text) continue;
        long l = 0;
        double d = 0;
        if (is_int && !to_int(n.text, l)) {
            findings.about(FINDING_SEVERITY::ERROR, n, "not a whole number; it is ignored");
        } else if (is_double && !to_double(n.text, d)) {
            findings.about(FINDING_SEVERITY::ERROR, n, "not a number; it is ignored");
        } else if (is_double && !std::isfinite(d)) {
            findings.about(FINDING_SEVERITY::ERROR, n, "not a finite number");
        } else if (n.name == "ncpus") {
            out.init_data_ncpus = d;
        }
    }
}
