#include "job/vbox_job.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "job/job_schema.h"
#include "job/job_text.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/wrapper_log.h"

namespace {

// 0 stands for a port not given (kept, as VirtualBox is then the judge).
bool is_port_or_zero(int port) {
    return port >= 0 && port <= kHighestPort;
}

// The element's name in a tag as the reader holds it ("name" or "name/").
std::string element_name(const char* tag) {
    std::string name = tag;
    if (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

// Stores the value of the row the current tag names, when it has a member
// of its own: true when the element was read.
template <class R>
bool parse_schema_element(XML_PARSER& xp, const std::vector<SCHEMA_ELEMENT<R>>& rows, R& record) {
    std::string name = element_name(xp.parsed_tag);
    for (const SCHEMA_ELEMENT<R>& e : rows) {
        if (name != e.name) continue;
        if (e.text) return xp.parse_string(e.name, record.*e.text);
        if (e.flag) return xp.parse_bool(e.name, record.*e.flag);
        if (e.number) return xp.parse_double(e.name, record.*e.number);
        if (e.whole) return xp.parse_int(e.name, record.*e.whole);
        if (e.texts) {
            std::string value;
            if (!xp.parse_string(e.name, value)) return false;
            (record.*e.texts).push_back(value);
            return true;
        }
        return false;
    }
    return false;
}

}  // namespace

bool usable_memory_mb(double mb) {
    return std::isfinite(mb) && mb >= kMinMemorySizeMb && mb < kMaxMemorySizeMb + 1;
}

double effective_memory_mb(double job_memory_mb, double option_memory_mb) {
    if (option_memory_mb != 0 && usable_memory_mb(option_memory_mb)) return option_memory_mb;
    return job_memory_mb;
}

VBOX_PORT_FORWARD::VBOX_PORT_FORWARD() {
    clear();
}

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/port_forward")) {
            if (!host_port) {
                wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_PARSE;
            }
            return 0;
        }
        if (parse_schema_element(xp, forward_elements(), *this)) continue;
        wrapper_log("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}

VBOX_JOB::VBOX_JOB() {
    clear();
}

// The defaults of the schema's rows; the lists of names stay as they are.
void VBOX_JOB::clear() {
    for (const JOB_ELEMENT& e : job_elements()) {
        if (e.text) this->*e.text = e.default_text;
        if (e.flag) this->*e.flag = e.default_number != 0;
        if (e.number) this->*e.number = e.default_number;
        if (e.whole) this->*e.whole = static_cast<int>(e.default_number);
    }
    port_forwards.clear();
    intermediate_upload_files.clear();
}

// A forward with nports > 0 stands for that many forwards on consecutive
// ports. Ports above 65535 do not exist, so the range stops there; this
// also keeps a huge nports from exhausting memory.
// A forward with a port outside 0..65535 would be refused by VirtualBox and
// is dropped; the count stops at kMaxPortForwards (the job check reports
// both).
void VBOX_JOB::add_port_forwards(const VBOX_PORT_FORWARD& pf) {
    if (!is_port_or_zero(pf.host_port) || !is_port_or_zero(pf.guest_port)) return;
    int room = kMaxPortForwards - static_cast<int>(port_forwards.size());
    if (room <= 0) return;
    if (pf.nports == 0) {
        port_forwards.push_back(pf);
        return;
    }
    VBOX_PORT_FORWARD next = pf;
    next.nports = 0;
    for (int i = 0; i < pf.nports; ++i) {
        if (i >= room) {
            wrapper_log("VBOX_JOB::parse(): port_forward range cut after %d of %d ports", i,
                        pf.nports);
            return;
        }
        if (i > 0 && (next.host_port >= kHighestPort || next.guest_port >= kHighestPort)) {
            wrapper_log("VBOX_JOB::parse(): port_forward range cut after %d of %d ports", i,
                        pf.nports);
            return;
        }
        if (i > 0) {
            ++next.host_port;
            ++next.guest_port;
        }
        port_forwards.push_back(next);
    }
}

bool VBOX_JOB::parse_element(XML_PARSER& xp) {
    if (parse_schema_element(xp, job_elements(), *this)) return true;
    const JOB_ELEMENT* e = find_job_element(element_name(xp.parsed_tag));
    if (!e) return false;
    if (e->kind == VALUE_KIND::UPLOAD_FILE) {
        INTERMEDIATE_UPLOAD_FILE file;
        if (!xp.parse_string(e->name, file.file_name)) return false;
        intermediate_upload_files.push_back(file);
        return true;
    }
    if (e->kind == VALUE_KIND::FORWARD && xp.match_tag(e->name)) {
        VBOX_PORT_FORWARD pf;
        pf.clear();
        pf.parse(xp);  // a forward with a missing port is still kept
        add_port_forwards(pf);
        return true;
    }
    return false;
}

int VBOX_JOB::parse() {
    JOB_FILE_TEXT file;
    if (read_job_file_text(".", "vbox_job.xml", file)) {
        wrapper_log("VBOX_JOB::parse(): can't open job file %s", file.path.c_str());
        return ERR_FOPEN;
    }
    return parse_text(file.text);
}

int VBOX_JOB::parse_text(const std::string& text) {
    int rc = parse_items(text);
    // A number that cannot be meant gets its default; the job check logs
    // each with its line and value.
    for (const JOB_ELEMENT& e : job_elements()) {
        if (e.number && !number_in_range(e, this->*e.number)) this->*e.number = e.default_number;
        if (e.whole && !number_in_range(e, this->*e.whole)) {
            this->*e.whole = static_cast<int>(e.default_number);
        }
    }
    // The web application's forward is added when the VM is built.
    if (pf_guest_port && port_forwards.size() >= static_cast<size_t>(kMaxPortForwards)) {
        port_forwards.resize(kMaxPortForwards - 1);
    }
    return rc;
}

int VBOX_JOB::parse_items(const std::string& text) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (!xp.expect_start_tag("vbox_job")) return ERR_XML_PARSE;

    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        if (xp.match_tag("/vbox_job")) return 0;
        if (parse_element(xp)) continue;
        wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}
