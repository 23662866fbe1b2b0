/*
 * Keeps the lists of known machines and media and converts them to and from an XML settings file.
 * UUIDs are held without braces in memory and gain them only in the file, so loading strips what
 * saving adds. The find methods return pointers into the `media` vector, which adding or removing
 * a medium can invalidate.
 */
#include "testbed/vbox/registry.h"

#include <cstdio>

#include "testbed/vbox/util.h"
#include "testbed/vbox/xml_lines.h"

namespace standin {

Medium* Registry::find_medium_by_path(const std::string& abs_path) {
    for (auto& m : media) {
        if (m.location == abs_path) return &m;
    }
    return nullptr;
}

Medium* Registry::find_medium_by_uuid(const std::string& uuid) {
    std::string u = strip_braces(uuid);
    for (auto& m : media) {
        if (m.uuid == u) return &m;
    }
    return nullptr;
}

// The comparison is exact, so the UUID must come without braces, unlike in find_medium_by_uuid. An
// unknown UUID changes nothing.
void Registry::remove_medium(const std::string& uuid) {
    for (size_t i = 0; i < media.size(); i++) {
        if (media[i].uuid == uuid) {
            media.erase(media.begin() + static_cast<long>(i));
            return;
        }
    }
}

void Registry::remove_machine(const std::string& uuid) {
    for (size_t i = 0; i < machines.size(); i++) {
        if (machines[i].uuid == uuid) {
            machines.erase(machines.begin() + static_cast<long>(i));
            return;
        }
    }
}

bool load_registry(const std::string& path, Registry* r) {
    *r = Registry();
    std::string text;
    // A missing file is a valid empty registry, while a file that exists but cannot be read is a
    // failure.
    if (!read_file(path, &text)) return !file_exists(path);
    std::vector<Element> elements;
    if (!parse_elements(text, &elements)) return false;
    for (const auto& e : elements) {
        if (e.name == "MachineEntry") {
            r->machines.push_back({strip_braces(e.get("uuid")), e.get("src")});
        } else if (e.name == "Medium") {
            // Any "lookup" value other than "location" loads as false.
            r->media.push_back({strip_braces(e.get("uuid")), e.get("location"), e.get("type"),
                                e.get("lookup") == "location"});
        } else if (e.name == "Global") {
            parse_double(e.get("serviceStarted"), &r->service_started);
        }
    }
    return true;
}

bool save_registry(const std::string& path, const Registry& r) {
    std::string out = "<?xml version=\"1.0\"?>\n";
    out += "<!-- VBoxManage stand-in global settings -->\n";
    out += "<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.19-linux\">\n";
    char buf[64];
    // Six decimals keep the start time to the microsecond.
    snprintf(buf, sizeof buf, "%.6f", r.service_started);
    out += format_element(Element{"Global", {{"serviceStarted", buf}}}, 2, true);
    out += "  <MachineRegistry>\n";
    for (const auto& m : r.machines) {
        out += format_element(
            Element{"MachineEntry", {{"uuid", "{" + m.uuid + "}"}, {"src", m.settings_file}}}, 4,
            true);
    }
    out += "  </MachineRegistry>\n  <MediaRegistry>\n";
    for (const auto& m : r.media) {
        Element medium{"Medium",
                       {{"uuid", "{" + m.uuid + "}"}, {"location", m.location}, {"type", m.type}}};
        // The attribute is written only when the flag is set. Its name and value must match what
        // load_registry tests, or the flag is lost on the next load.
        if (m.location_only) medium.attrs.push_back({"lookup", "location"});
        out += format_element(medium, 4, true);
    }
    out += "  </MediaRegistry>\n</VirtualBox>\n";
    return write_file_atomic(path, out);
}

}  // namespace standin
