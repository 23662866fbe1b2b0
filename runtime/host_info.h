// The host description that the client sends inside the init data, and the
// CPU benchmark record kept beside it. The program reads only p_features
// (hardware virtualization flags); the other values are carried.
#ifndef VMPILOT_RUNTIME_HOST_INFO_H
#define VMPILOT_RUNTIME_HOST_INFO_H

#include <cstdio>

#include "runtime/coproc.h"

class MIOFILE;
class XML_PARSER;

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

// One OpenCL platform that runs on the CPU, element <opencl_cpu_prop>.
struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    void clear();
    // Reads the children of <opencl_cpu_prop> up to its end tag: 0, or -112
    // at end of input.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case after a read
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];
    char mac_address[256];
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    void clear();

    // Reads the children of <host_info> up to "/host_info" (0); end of input
    // gives -112. With benchmarks_only, only the benchmark values, the
    // virtualization flag and host_cpid are taken.
    int parse(XML_PARSER& xp, bool benchmarks_only = false);
    // Writes the whole <host_info> element; always 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs) const;

    // The CPU benchmark record: p_fpops, p_iops, p_membw, p_calculated and
    // m_cache inside <cpu_benchmarks>, read line by line. The reader returns
    // 0 at the end tag and -112 when the input ends first; non-finite or
    // out-of-range numbers leave the field unchanged.
    int parse_cpu_benchmarks(FILE* in);
    int write_cpu_benchmarks(FILE* out) const;
};

#endif
