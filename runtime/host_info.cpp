/*
 * Fills a host record from XML, writes it back as XML, and reads and writes a small benchmark
 * record in a plain line format that shares five of the same fields. The XML readers expect their
 * start tag to be consumed already and loop over tags until their own end tag; the host reader
 * hands coprocessor and OpenCL elements to nested readers. Readers overwrite the fields they meet
 * and leave the rest alone, so a fresh record needs clear(), which the constructor runs.
 */
#include "runtime/host_info.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "runtime/xml_fields.h"

namespace {

// Escaped text for a writer; the 2048-byte bound matches the other writers.
std::string escaped(const char* in) {
    char buf[2048];
    xml_escape(in, buf, sizeof(buf));
    // The return copies the local buffer into a string, so the text outlives buf. Callers use
    // c_str() inside one printf statement, where the temporary string still exists.
    return buf;
}

// Works in place up to the terminator. The unsigned char cast matters because tolower is undefined
// for negative values, which a plain char holds for bytes above 127 where char is signed.
void lowercase(char* s) {
    for (; *s; ++s) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// Takes the number after tag in line when it is finite and in range.
void take_benchmark(const char* line, const char* tag, double& value) {
    const char* p = strstr(line, tag);
    if (!p) return;
    // strtod sets errno on a range error but does not reset it on success, so a stale value from
    // an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    double v = strtod(p + strlen(tag), &end);
    // Three separate failures: no digits after the tag, a range error such as 1e999, and the words
    // "inf" or "nan", which strtod accepts without an error. Text after the number, such as the
    // end tag, is ignored.
    if (end == p + strlen(tag) || errno != 0 || !std::isfinite(v)) return;
    value = v;
}

}  // namespace

// ---- OPENCL_CPU_PROP ----

void OPENCL_CPU_PROP::clear() {
    memset(platform_vendor, 0, sizeof(platform_vendor));
    opencl_prop.clear();
}

// Tags that match nothing here fall through to the next get_tag, so unknown elements do not fail
// the read.
int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/opencl_cpu_prop")) return 0;
        if (parse_fixed_str(xp, "platform_vendor", platform_vendor)) continue;
        if (xp.match_tag("opencl_cpu_info")) {
            int rc = opencl_prop.parse(xp, "opencl_cpu_info");
            // A failed nested record ends this one too, and the caller then discards the whole
            // slot.
            if (rc) return rc;
        }
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n",
               escaped(platform_vendor).c_str());
    opencl_prop.write_xml(out, "opencl_cpu_info");
    out.printf("</opencl_cpu_prop>\n");
}

// ---- HOST_INFO ----

HOST_INFO::HOST_INFO() {
    clear();
}

void HOST_INFO::clear() {
    timezone = 0;
    memset(domain_name, 0, sizeof(domain_name));
    memset(ip_addr, 0, sizeof(ip_addr));
    memset(host_cpid, 0, sizeof(host_cpid));
    p_ncpus = 0;
    memset(p_vendor, 0, sizeof(p_vendor));
    memset(p_model, 0, sizeof(p_model));
    memset(p_features, 0, sizeof(p_features));
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    memset(os_name, 0, sizeof(os_name));
    memset(os_version, 0, sizeof(os_version));
    memset(product_name, 0, sizeof(product_name));
    memset(mac_address, 0, sizeof(mac_address));
    memset(virtualbox_version, 0, sizeof(virtualbox_version));
    coprocs.clear();
    // The count alone decides which slots are in use; the loop below also wipes their contents.
    num_opencl_cpu_platforms = 0;
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
}

// Each successful match continues the loop at once, so a tag is handled by one branch. Values
// taken before a failure stay in the object.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/host_info")) return 0;
        if (xp.parse_double("p_fpops", p_fpops)) {
            // The sign is dropped, so a stored -3.5e9 becomes 3.5e9.
            p_fpops = std::fabs(p_fpops);
            continue;
        }
        if (xp.parse_double("p_iops", p_iops)) {
            p_iops = std::fabs(p_iops);
            continue;
        }
        if (xp.parse_double("p_membw", p_membw)) {
            p_membw = std::fabs(p_membw);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (parse_fixed_str(xp, "host_cpid", host_cpid)) continue;
        // This gate splits the two modes: tests above it run in both, those below only in a full
        // read. A new field's position relative to this line decides whether a benchmarks-only
        // read changes it.
        if (benchmarks_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (parse_fixed_str(xp, "domain_name", domain_name)) continue;
        if (parse_fixed_str(xp, "ip_addr", ip_addr)) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (parse_fixed_str(xp, "p_vendor", p_vendor)) continue;
        if (parse_fixed_str(xp, "p_model", p_model)) continue;
        if (parse_fixed_str(xp, "p_features", p_features)) {
            // Flags may arrive as "VMX" or "vmx"; folding them here lets a case-sensitive search
            // for "vmx" find either.
            lowercase(p_features);
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (parse_fixed_str(xp, "os_name", os_name)) continue;
        if (parse_fixed_str(xp, "os_version", os_version)) continue;
        if (parse_fixed_str(xp, "virtualbox_version", virtualbox_version)) {
            continue;
        }
        if (xp.match_tag("coprocs")) {
            coprocs.parse(xp);
            continue;
        }
        if (xp.match_tag("opencl_cpu_prop")) {
            // With four slots filled, a fifth element goes to the skipper, which keeps the index
            // below within the array.
            if (num_opencl_cpu_platforms >= MAX_OPENCL_CPU_PLATFORMS) {
                xp.skip_unrecognized_element("opencl_cpu_prop", false, "HOST_INFO::parse");
                continue;
            }
            OPENCL_CPU_PROP& prop = opencl_cpu_prop[num_opencl_cpu_platforms];
            // The slot is filled before it is counted. If the second element fails, the count
            // stays at 1, the slot is wiped, and the next element reuses index 1.
            prop.clear();
            if (prop.parse(xp) == 0) {
                ++num_opencl_cpu_platforms;
            } else {
                prop.clear();
            }
            continue;
        }
    }
    return ERR_XML_PARSE;
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) const {
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
                   ip_addr);
    }
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, escaped(p_vendor).c_str(), escaped(p_model).c_str(), p_features,
        p_fpops, p_iops, p_membw, p_calculated, p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache,
        m_swap, d_total, d_free, escaped(os_name).c_str(), escaped(os_version).c_str());
    // These three elements are left out when their text is empty, whereas the strings above are
    // written even when empty.
    if (product_name[0]) out.printf("    <product_name>%s</product_name>\n", product_name);
    if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) {
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n",
                   escaped(virtualbox_version).c_str());
    }
    if (include_coprocs) {
        coprocs.write_xml(out);
        // The second bound keeps the loop inside the array even if the public count was set above
        // the maximum.
        for (int i = 0; i < num_opencl_cpu_platforms && i < MAX_OPENCL_CPU_PLATFORMS; ++i) {
            opencl_cpu_prop[i].write_xml(out);
        }
    }
    out.printf("</host_info>\n");
    return 0;
}

// Lines before the opening tag are skipped, and so is anything that follows that tag on its own
// line, because the loop moves on as soon as it is found. Later lines are searched for all five
// tags, so one line may carry several values.
int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    char line[256];
    bool inside = false;
    while (fgets(line, sizeof(line), in)) {
        if (!inside) {
            inside = strstr(line, "<cpu_benchmarks>") != nullptr;
            continue;
        }
        // Reaching the end tag is success even if no value was found; absent fields keep what they
        // held.
        if (strstr(line, "</cpu_benchmarks>")) return 0;
        take_benchmark(line, "<p_fpops>", p_fpops);
        take_benchmark(line, "<p_iops>", p_iops);
        take_benchmark(line, "<p_membw>", p_membw);
        take_benchmark(line, "<p_calculated>", p_calculated);
        take_benchmark(line, "<m_cache>", m_cache);
    }
    return ERR_XML_PARSE;
}

// Puts the opening tag and each value on separate lines, as the line-based reader needs. Six
// decimals keep whole numbers of ordinary size exact.
int HOST_INFO::write_cpu_benchmarks(FILE* out) const {
    fprintf(out,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
