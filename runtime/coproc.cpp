/*
 * Converts coprocessor records between plain structs and XML. Field-list macros expand to calls on
 * the clear_field, parse_field and write_field overloads, so the member's type picks the handling;
 * arrays and nested records are handled by hand beside them. Reading starts in COPROCS::parse,
 * which passes a child element to the matching record's parse, and that one passes nested elements
 * on in turn. They share one XML_PARSER, and a successful parse has read through its own end tag.
 * A record's parse sets just the members whose elements it meets, so a record needs clear() before
 * it.
 */
#include "runtime/coproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "runtime/xml_fields.h"

// Every coprocessor record is a flat list of scalar fields; the lists below
// drive clear, read and write alike so that the three cannot drift apart.
// Text fields are escaped on writing, which the reader's unescaping undoes.

namespace {

void clear_field(int& v) {
    v = 0;
}
void clear_field(double& v) {
    v = 0;
}
void clear_field(bool& v) {
    v = false;
}
// N is deduced from the member's array type, so the whole array is zeroed, including the bytes
// after the terminator. A pointer would not match this overload.
template <size_t N>
void clear_field(char (&v)[N]) {
    memset(v, 0, N);
}

bool parse_field(XML_PARSER& xp, const char* name, int& v) {
    return xp.parse_int(name, v);
}
bool parse_field(XML_PARSER& xp, const char* name, double& v) {
    return xp.parse_double(name, v);
}
bool parse_field(XML_PARSER& xp, const char* name, bool& v) {
    return xp.parse_bool(name, v);
}
// Escaping can make a text several times longer in the file than in the
// record, so the text read may be longer than the field.
template <size_t N>
bool parse_field(XML_PARSER& xp, const char* name, char (&v)[N]) {
    return parse_fixed_str(xp, name, v, 2048);
}

void write_field(MIOFILE& out, const char* indent, const char* name, int v) {
    out.printf("%s<%s>%d</%s>\n", indent, name, v, name);
}
// %f keeps six decimals: 0.25 is written as 0.250000, and a value below 0.0000005 comes out as
// zero.
void write_field(MIOFILE& out, const char* indent, const char* name, double v) {
    out.printf("%s<%s>%f</%s>\n", indent, name, v, name);
}
void write_field(MIOFILE& out, const char* indent, const char* name, bool v) {
    out.printf("%s<%s>%d</%s>\n", indent, name, v ? 1 : 0, name);
}
// Char array members land here rather than in the bool overload, because array-to-pointer
// conversion ranks above conversion to bool.
void write_field(MIOFILE& out, const char* indent, const char* name, const char* v) {
    // Reserves six output characters for each input character plus 16 spare, so a 255-character
    // name gets 1546. The unused rest stays zero, and c_str() below prints just the text up to the
    // first zero.
    std::string escaped(strlen(v) * 6 + 16, '\0');
    xml_escape(v, &escaped[0], static_cast<int>(escaped.size()));
    out.printf("%s<%s>%s</%s>\n", indent, name, escaped.c_str(), name);
}

// "a b c" lists of integers (grid sizes, device numbers).
void write_int_list(MIOFILE& out, const char* indent, const char* name, const int* v, int n) {
    std::string text;
    // The blank goes before every number but the first, so {4, 2, 1} gives "4 2 1". With n of 0
    // the element is still written, with empty content.
    for (int i = 0; i < n; ++i) {
        if (i) text += ' ';
        text += std::to_string(v[i]);
    }
    out.printf("%s<%s>%s</%s>\n", indent, name, text.c_str(), name);
}

// Returns false when the current tag is another element, so that the caller can go on testing
// names. Once the element has matched the result is true, even if it held no number. Pass a null
// count for arrays of fixed length.
bool parse_int_list(XML_PARSER& xp, const char* name, int* v, int max, int* count) {
    char buf[1024];
    if (!xp.parse_str(name, buf, sizeof(buf))) return false;
    int n = 0;
    const char* p = buf;
    while (n < max) {
        char* end = nullptr;
        long value = strtol(p, &end, 10);
        // strtol skips leading blanks and leaves end at p when it finds no number, which covers
        // both the end of the text and a stray word. "0 1 x 3" therefore yields two values.
        // Numbers beyond max are ignored.
        if (end == p) break;
        v[n++] = static_cast<int>(value);
        p = end;
    }
    // Zeroes the unused tail so that a shorter list leaves nothing from an earlier read: "512 256"
    // with max 3 gives {512, 256, 0}.
    for (int i = n; i < max; ++i) v[i] = 0;
    if (count) *count = n;
    return true;
}

// Eight blanks for the children of a record in <coprocs>, twelve for the children of a record
// nested inside it.
constexpr const char* kIndent = "        ";
constexpr const char* kInnerIndent = "            ";

}  // namespace

#define CLEAR_FIELD(name) clear_field(name);
// The member's name doubles as the element name through #name, so renaming a member changes the
// XML format. The macro expects a parser called xp and must stand directly in the tag loop,
// because its continue moves on to the next tag after a match.
#define PARSE_FIELD(name) \
    if (parse_field(xp, #name, name)) continue;
// Expects out and indent in the calling scope, which is why each write_xml defines a local indent
// before expanding its list.
#define WRITE_FIELD(name) write_field(out, indent, #name, name);

// ---- PCI_INFO ----

#define PCI_INFO_FIELDS(X) X(bus_id) X(device_id) X(domain_id)

void PCI_INFO::clear() {
    PCI_INFO_FIELDS(CLEAR_FIELD)
}

int PCI_INFO::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        // The end tag is tested before the fields, and it is the only way to return 0; running out
        // of tags first means the element was cut short.
        if (xp.match_tag("/pci_info")) return 0;
        PCI_INFO_FIELDS(PARSE_FIELD)
    }
    return ERR_XML_PARSE;
}

void PCI_INFO::write_xml(MIOFILE& out) const {
    // Used by WRITE_FIELD for the children, while the element's own tags use the shallower
    // kIndent.
    const char* indent = kInnerIndent;
    out.printf("%s<pci_info>\n", kIndent);
    PCI_INFO_FIELDS(WRITE_FIELD)
    out.printf("%s</pci_info>\n", kIndent);
}

// ---- OPENCL_DEVICE_PROP ----

// clang-format off
#define OPENCL_FIELDS(X) \
    X(name) \
    X(vendor) \
    X(vendor_id) \
    X(available) \
    X(half_fp_config) \
    X(single_fp_config) \
    X(double_fp_config) \
    X(endian_little) \
    X(execution_capabilities) \
    X(extensions) \
    X(global_mem_size) \
    X(local_mem_size) \
    X(max_clock_frequency) \
    X(max_compute_units) \
    X(opencl_platform_version) \
    X(opencl_device_version) \
    X(opencl_driver_version) \
    X(device_num) \
    X(peak_flops) \
    X(opencl_available_ram) \
    X(opencl_device_index) \
    X(warn_bad_cuda)
// clang-format on

void OPENCL_DEVICE_PROP::clear() {
    OPENCL_FIELDS(CLEAR_FIELD)
}

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* tag) {
    // The same record appears under different element names, so the end tag is built from the
    // caller's tag: "coproc_opencl" gives "/coproc_opencl". The tag passed here must be that of
    // the start tag just read.
    std::string end_tag = std::string("/") + tag;
    while (!xp.get_tag()) {
        if (xp.match_tag(end_tag.c_str())) return 0;
        OPENCL_FIELDS(PARSE_FIELD)
    }
    return ERR_XML_PARSE;
}

void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag) const {
    const char* indent = kInnerIndent;
    out.printf("%s<%s>\n", kIndent, tag);
    OPENCL_FIELDS(WRITE_FIELD)
    out.printf("%s</%s>\n", kIndent, tag);
}

// ---- COPROC (generic) ----

#define COPROC_FIELDS(X) X(type) X(count) X(req_secs) X(req_instances) X(peak_flops) X(non_gpu)

void COPROC::clear() {
    COPROC_FIELDS(CLEAR_FIELD)
    memset(device_nums, 0, sizeof(device_nums));
    num_device_nums = 0;
    // have_opencl is not in COPROC_FIELDS, as it has no element in this record, so it has to be
    // reset by hand like the device list.
    have_opencl = false;
    opencl_prop.clear();
}

int COPROC::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/coproc")) return 0;
        // Each tag is tested against the whole list, so the elements may come in any order; if one
        // is repeated, the later value replaces the earlier.
        COPROC_FIELDS(PARSE_FIELD)
        if (parse_int_list(xp, "device_nums", device_nums, MAX_COPROC_INSTANCES,
                           &num_device_nums)) {
            continue;
        }
        // The nested parse consumes everything up to </coproc_opencl>. This keeps its peak_flops,
        // a name both records use, from overwriting the one in this record.
        if (xp.match_tag("coproc_opencl")) {
            int rc = opencl_prop.parse(xp, "coproc_opencl");
            if (rc) return rc;
            // Set after a complete read only, since write_xml relies on it to decide whether
            // opencl_prop is written.
            have_opencl = true;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC::write_xml(MIOFILE& out) const {
    const char* indent = kIndent;
    out.printf("    <coproc>\n");
    COPROC_FIELDS(WRITE_FIELD)
    write_int_list(out, indent, "device_nums", device_nums, num_device_nums);
    // Without this test a record that never had OpenCL data would gain an element full of zeros
    // when written back.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("    </coproc>\n");
}

// ---- typed GPU records ----

// The fields common to the tail of every typed record.
#define GPU_TAIL_FIELDS(X) X(req_secs) X(req_instances) X(estimated_delay)

// clang-format off
#define NVIDIA_FIELDS(X) \
    X(count) \
    X(name) \
    X(available_ram) \
    X(have_cuda) \
    X(have_opencl) \
    X(peak_flops) \
    X(cudaVersion) \
    X(drvVersion) \
    X(totalGlobalMem) \
    X(sharedMemPerBlock) \
    X(regsPerBlock) \
    X(warpSize) \
    X(memPitch) \
    X(maxThreadsPerBlock) \
    X(clockRate) \
    X(totalConstMem) \
    X(major) \
    X(minor) \
    X(textureAlignment) \
    X(deviceOverlap) \
    X(multiProcessorCount)
// clang-format on

// clang-format off
#define ATI_FIELDS(X) \
    X(count) \
    X(name) \
    X(available_ram) \
    X(have_cal) \
    X(have_opencl) \
    X(peak_flops) \
    X(CALVersion) \
    X(target) \
    X(localRAM) \
    X(uncachedRemoteRAM) \
    X(cachedRemoteRAM) \
    X(engineClock) \
    X(memoryClock) \
    X(wavefrontSize) \
    X(numberOfSIMD) \
    X(doublePrecision) \
    X(pitch_alignment) \
    X(surface_alignment) \
    X(maxResource1DWidth) \
    X(maxResource2DWidth) \
    X(maxResource2DHeight) \
    X(amdrt_detected) \
    X(atirt_detected)
// clang-format on

// clang-format off
#define INTEL_FIELDS(X) \
    X(count) \
    X(name) \
    X(available_ram) \
    X(have_opencl) \
    X(peak_flops) \
    X(version)
// clang-format on

void COPROC_NVIDIA::clear() {
    // have_opencl is part of this list, unlike in COPROC, so it is cleared, read and written as an
    // ordinary field. The two three-element arrays and the nested records are outside the lists
    // and need their own lines here, in parse and in write_xml.
    NVIDIA_FIELDS(CLEAR_FIELD)
    GPU_TAIL_FIELDS(CLEAR_FIELD)
    memset(maxThreadsDim, 0, sizeof(maxThreadsDim));
    memset(maxGridSize, 0, sizeof(maxGridSize));
    pci_info.clear();
    opencl_prop.clear();
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/coproc_cuda")) return 0;
        NVIDIA_FIELDS(PARSE_FIELD)
        GPU_TAIL_FIELDS(PARSE_FIELD)
        if (parse_int_list(xp, "maxThreadsDim", maxThreadsDim, 3, nullptr)) continue;
        // Exactly three values are kept and no count is stored, so the caller cannot tell a
        // missing dimension from a zero one.
        if (parse_int_list(xp, "maxGridSize", maxGridSize, 3, nullptr)) continue;
        if (xp.match_tag("pci_info")) {
            int rc = pci_info.parse(xp);
            // A failed nested read means the input ended inside it, so this record cannot be
            // complete either and the error goes straight up.
            if (rc) return rc;
            continue;
        }
        // Fills opencl_prop but leaves have_opencl to its own element. The nested name and
        // peak_flops are consumed here and so do not replace this record's members of the same
        // names.
        if (xp.match_tag("coproc_opencl")) {
            int rc = opencl_prop.parse(xp, "coproc_opencl");
            if (rc) return rc;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out) const {
    const char* indent = kIndent;
    out.printf("    <coproc_cuda>\n");
    NVIDIA_FIELDS(WRITE_FIELD)
    write_int_list(out, indent, "maxThreadsDim", maxThreadsDim, 3);
    write_int_list(out, indent, "maxGridSize", maxGridSize, 3);
    pci_info.write_xml(out);
    // Depends on the have_opencl element read or set earlier, not on whether opencl_prop holds
    // data.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    GPU_TAIL_FIELDS(WRITE_FIELD)
    out.printf("    </coproc_cuda>\n");
}

void COPROC_ATI::clear() {
    ATI_FIELDS(CLEAR_FIELD)
    GPU_TAIL_FIELDS(CLEAR_FIELD)
    opencl_prop.clear();
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/coproc_ati")) return 0;
        ATI_FIELDS(PARSE_FIELD)
        GPU_TAIL_FIELDS(PARSE_FIELD)
        if (xp.match_tag("coproc_opencl")) {
            int rc = opencl_prop.parse(xp, "coproc_opencl");
            if (rc) return rc;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::write_xml(MIOFILE& out) const {
    const char* indent = kIndent;
    out.printf("    <coproc_ati>\n");
    ATI_FIELDS(WRITE_FIELD)
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    GPU_TAIL_FIELDS(WRITE_FIELD)
    out.printf("    </coproc_ati>\n");
}

void COPROC_INTEL::clear() {
    INTEL_FIELDS(CLEAR_FIELD)
    GPU_TAIL_FIELDS(CLEAR_FIELD)
    opencl_prop.clear();
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        // The element is called coproc_intel_gpu, so the end tag here, the tags in write_xml and
        // the test in COPROCS::parse have to change together.
        if (xp.match_tag("/coproc_intel_gpu")) return 0;
        INTEL_FIELDS(PARSE_FIELD)
        GPU_TAIL_FIELDS(PARSE_FIELD)
        if (xp.match_tag("coproc_opencl")) {
            int rc = opencl_prop.parse(xp, "coproc_opencl");
            if (rc) return rc;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out) const {
    const char* indent = kIndent;
    out.printf("    <coproc_intel_gpu>\n");
    INTEL_FIELDS(WRITE_FIELD)
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    GPU_TAIL_FIELDS(WRITE_FIELD)
    out.printf("    </coproc_intel_gpu>\n");
}

// ---- COPROCS ----

void COPROCS::clear() {
    n_rsc = 0;
    // Clears all MAX_RSC slots, not just the first n_rsc, so unused slots hold zeros too.
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
}

// Generic records are appended after the n_rsc already present and typed records are read in
// place, so call clear() first for a fresh result. A child that fails does not end the loop; the
// return value tells only whether </coprocs> was reached.
int COPROCS::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        if (xp.match_tag("coproc_cuda")) {
            int rc = nvidia.parse(xp);
            // Drops a half-read record: its count returns to 0, which makes write_xml leave it
            // out.
            if (rc) nvidia.clear();
            continue;
        }
        if (xp.match_tag("coproc_ati")) {
            int rc = ati.parse(xp);
            if (rc) ati.clear();
            continue;
        }
        if (xp.match_tag("coproc_intel_gpu")) {
            int rc = intel_gpu.parse(xp);
            if (rc) intel_gpu.clear();
            continue;
        }
        if (xp.match_tag("coproc")) {
            // With all eight slots taken, a ninth <coproc> is skipped as a whole, so that its
            // children are not taken for children of <coprocs>.
            if (n_rsc >= MAX_RSC) {
                xp.skip_unrecognized_element("coproc", false, "COPROCS::parse");
                continue;
            }
            COPROC& c = coprocs[n_rsc];
            // The slot may hold values from an earlier use, and parse would leave them wherever an
            // element is absent.
            c.clear();
            int rc = c.parse(xp);
            if (rc) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", rc);
                c.clear();
                continue;
            }
            // Counted after success only, so a slot whose record failed is used again by the next
            // one.
            ++n_rsc;
            continue;
        }
        // Unknown elements are passed over with their content, so newer input with extra children
        // can still be read.
        xp.skip_unrecognized_element(xp.parsed_tag, false, "COPROCS::parse");
    }
    return ERR_XML_PARSE;
}

int COPROCS::write_xml(MIOFILE& out) const {
    out.printf("    <coprocs>\n");
    // A count of 0 stands for an absent GPU, so no element is written for it.
    if (nvidia.count > 0) nvidia.write_xml(out);
    if (ati.count > 0) ati.write_xml(out);
    if (intel_gpu.count > 0) intel_gpu.write_xml(out);
    // The second bound keeps the loop inside the array if n_rsc was set above MAX_RSC from
    // elsewhere.
    for (int i = 0; i < n_rsc && i < MAX_RSC; ++i) coprocs[i].write_xml(out);
    out.printf("    </coprocs>\n");
    return 0;
}
