// Coprocessor descriptions carried in the host record of the init data:
// the typed GPU records, the generic coprocessor record and the OpenCL
// device record they share. The program carries these values without
// interpreting them, so every record is a plain, trivially copyable struct
// with a reader and a writer that agree with each other.
#ifndef VMPILOT_RUNTIME_COPROC_H
#define VMPILOT_RUNTIME_COPROC_H

class MIOFILE;
class XML_PARSER;

constexpr int MAX_COPROC_INSTANCES = 64;
constexpr int MAX_RSC = 8;

// Bus location of a GPU.
struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;

    void clear();
    // Reads the children of <pci_info> up to its end tag: 0, or -112 at end
    // of input.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

// One OpenCL device; the element is <coproc_opencl> inside a GPU record and
// <opencl_cpu_info> inside the host's OpenCL CPU platform record.
struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    int vendor_id;
    bool available;
    int half_fp_config;
    int single_fp_config;
    int double_fp_config;
    bool endian_little;
    int execution_capabilities;
    char extensions[1024];
    double global_mem_size;
    double local_mem_size;
    int max_clock_frequency;
    int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    double opencl_available_ram;
    int opencl_device_index;
    bool warn_bad_cuda;

    void clear();
    // Reads the children of the element named `tag` up to its end tag: 0, or
    // -112 at end of input.
    int parse(XML_PARSER& xp, const char* tag);
    void write_xml(MIOFILE& out, const char* tag) const;
};

// Generic coprocessor record, element <coproc>.
struct COPROC {
    char type[256];
    int count;
    double req_secs;
    double req_instances;
    double peak_flops;
    int device_nums[MAX_COPROC_INSTANCES];
    int num_device_nums;
    bool non_gpu;
    bool have_opencl;  // opencl_prop was read; not an element of its own
    OPENCL_DEVICE_PROP opencl_prop;

    void clear();
    // Reads the children of <coproc> up to its end tag: 0, or -112 at end of
    // input. device_nums is a blank-separated list of integers.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

// Element <coproc_cuda>.
struct COPROC_NVIDIA {
    int count;
    char name[256];
    double available_ram;
    bool have_cuda;
    bool have_opencl;
    double peak_flops;
    int cudaVersion;
    int drvVersion;
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
    PCI_INFO pci_info;
    OPENCL_DEVICE_PROP opencl_prop;
    double req_secs;
    double req_instances;
    double estimated_delay;

    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

// Element <coproc_ati>.
struct COPROC_ATI {
    int count;
    char name[256];
    double available_ram;
    bool have_cal;
    bool have_opencl;
    double peak_flops;
    char CALVersion[256];
    int target;
    int localRAM;
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;
    bool amdrt_detected;
    bool atirt_detected;
    OPENCL_DEVICE_PROP opencl_prop;
    double req_secs;
    double req_instances;
    double estimated_delay;

    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

// Element <coproc_intel_gpu>.
struct COPROC_INTEL {
    int count;
    char name[256];
    double available_ram;
    bool have_opencl;
    double peak_flops;
    char version[256];
    OPENCL_DEVICE_PROP opencl_prop;
    double req_secs;
    double req_instances;
    double estimated_delay;

    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

// Element <coprocs>: the typed GPU records (present when their count is
// above 0) and a list of generic records.
struct COPROCS {
    int n_rsc;
    COPROC coprocs[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    void clear();
    // Reads the children of <coprocs> up to its end tag: 0, or -112 at end of
    // input. A generic record that cannot be read is reported on standard
    // error and dropped.
    int parse(XML_PARSER& xp);
    int write_xml(MIOFILE& out) const;
};

#endif
