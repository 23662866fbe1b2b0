// Reading a large init_data.xml-like document through XML_PARSER, from a
// text in memory and from a stream, the way the record readers drive it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// An init data document: scalar fields, nested host and preference records,
// escaped text, comments, CDATA and unknown elements, repeated to the size
// wanted.
std::string make_document(int repeats) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app_init_data>\n";
    for (int i = 0; i < repeats; i++) {
        // snprintf cuts the text at 2047 characters and its result is not checked, so a block with
        // added fields must still fit. A cut block would lose its closing tags.
        char block[2048];
        // The six %d take the arguments in order: minor_version, user_name, team_name, userid,
        // user_total_credit and result_name. For i = 123 they give minor_version 23, userid 123,
        // credit 123.125 and wu_123_0.
        snprintf(block, sizeof(block),
                 "<major_version>7</major_version>\n"
                 "<minor_version>%d</minor_version>\n"
                 "<release>0x10</release>\n"
                 "<app_name>vmpilot</app_name>\n"
                 "<user_name>Volunteer &amp; Co &lt;%d&gt;</user_name>\n"
                 "<team_name><![CDATA[Team <%d> & friends]]></team_name>\n"
                 "<!-- a comment between fields -->\n"
                 "<userid>%d</userid>\n"
                 "<hostid>123456</hostid>\n"
                 "<user_total_credit>%d.125</user_total_credit>\n"
                 "<host_expavg_credit>1.5e3</host_expavg_credit>\n"
                 "<rsc_fpops_est>18446744073709551615</rsc_fpops_est>\n"
                 "<result_name>wu_%d_0</result_name>\n"
                 "<using_sandbox/>\n"
                 "<vm_extensions_disabled>0</vm_extensions_disabled>\n"
                 "<host_info version=\"2\">\n"
                 "  <p_vendor>GenuineIntel</p_vendor>\n"
                 "  <p_features>fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca "
                 "cmov pat pse36 clflush mmx fxsr sse sse2 ss ht syscall nx lm vmx</p_features>\n"
                 "  <p_ncpus>8</p_ncpus>\n"
                 "  <m_nbytes>16777216000.000000</m_nbytes>\n"
                 "</host_info>\n"
                 "<unknown_block><a>1</a><b><c>2</c></b><d/></unknown_block>\n",
                 i % 100, i, i, i, i, i);
        doc += block;
    }
    doc += "</app_init_data>\n";
    return doc;
}

// Drives the parser like a record reader and returns the number of items.
int read_document(MIOFILE& mio) {
    XML_PARSER xp(&mio);
    // A missing root element gives -1, which the caller's check for a result of 0 or less treats
    // as a failure, just like a document without items.
    if (!xp.expect_start_tag("app_init_data")) return -1;
    int items = 0;
    int iv;
    unsigned long long ull;
    double dv;
    bool bv;
    char name[256];
    std::string text;
    // A nonzero result from get_tag also ends the loop, and the count so far is returned, so a
    // positive result does not prove that the closing root tag was seen.
    while (!xp.get_tag()) {
        // Counted before the tests below, so items that are not tags, both host_info tags and the
        // closing root tag are included.
        items++;
        if (!xp.is_tag) continue;
        if (xp.match_tag("/app_init_data")) break;
        // Passing over both tags keeps the loop flat: the fields inside host_info are met by the
        // same chain as the outer ones. Without this line the opening tag would reach
        // skip_unrecognized_element.
        if (xp.match_tag("host_info") || xp.match_tag("/host_info")) continue;
        // The chain stops at the first call that returns true, so a field's cost depends on its
        // place: major_version matches at once, while p_features is tried after 17 other names.
        // The values land in shared variables and are overwritten, since only the count is
        // returned.
        if (xp.parse_int("major_version", iv) || xp.parse_int("minor_version", iv) ||
            xp.parse_int("release", iv) || xp.parse_int("userid", iv) ||
            xp.parse_int("hostid", iv) || xp.parse_int("p_ncpus", iv) ||
            xp.parse_double("user_total_credit", dv) || xp.parse_double("host_expavg_credit", dv) ||
            xp.parse_double("m_nbytes", dv) || xp.parse_ulonglong("rsc_fpops_est", ull) ||
            xp.parse_bool("using_sandbox", bv) || xp.parse_bool("vm_extensions_disabled", bv) ||
            xp.parse_str("app_name", name, sizeof(name)) ||
            xp.parse_str("user_name", name, sizeof(name)) ||
            xp.parse_str("team_name", name, sizeof(name)) ||
            xp.parse_str("result_name", name, sizeof(name)) ||
            xp.parse_str("p_vendor", name, sizeof(name)) || xp.parse_string("p_features", text)) {
            continue;
        }
        // The unknown_block element matches none of the names above and comes here, which puts the
        // skipping of nested content into the measured work.
        xp.skip_unrecognized_element(xp.parsed_tag, false, "init data");
    }
    return items;
}

void BM_ParseInitDataFromText(benchmark::State& state) {
    std::string doc = make_document(static_cast<int>(state.range(0)));
    {
        // One untimed read proves that the document parses, because the timed loop does not look
        // at the count. The inner scope ends this reader before timing starts.
        MIOFILE check;
        check.init_buf_read(doc.c_str());
        if (read_document(check) <= 0) {
            state.SkipWithError("document did not parse");
            return;
        }
    }
    for (auto _ : state) {
        // Each iteration needs a new reader that starts at the beginning of the text. The text
        // stays owned by doc, which outlives the loop.
        MIOFILE mio;
        mio.init_buf_read(doc.c_str());
        benchmark::DoNotOptimize(read_document(mio));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}
// The argument is the number of repeated blocks, not bytes; dividing by the document size through
// SetBytesProcessed makes the three sizes comparable.
BENCHMARK(BM_ParseInitDataFromText)->Arg(1)->Arg(100)->Arg(2000);

void BM_ParseInitDataFromStream(benchmark::State& state) {
    std::string doc = make_document(static_cast<int>(state.range(0)));
    FILE* f = tmpfile();
    if (!f) {
        state.SkipWithError("tmpfile() failed");
        return;
    }
    fwrite(doc.data(), 1, doc.size(), f);
    for (auto _ : state) {
        // Besides going back to the start, rewind clears the end-of-file state left by the
        // previous iteration. Before the first read it is also the repositioning that C requires
        // when a stream changes from writing to reading.
        rewind(f);
        MIOFILE mio;
        mio.init_file(f);
        benchmark::DoNotOptimize(read_document(mio));
    }
    // Closing a tmpfile stream also deletes its file, so no other cleanup is needed.
    fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseInitDataFromStream)->Arg(1)->Arg(100)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
