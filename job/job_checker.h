// The checker behind check_job_description (job_check.h), shared by the
// files that implement it: job_check.cpp walks the document and checks what
// depends on more than one element, job_check_values.cpp checks one value
// against its kind.
#ifndef VMPILOT_JOB_JOB_CHECKER_H
#define VMPILOT_JOB_JOB_CHECKER_H

#include <map>
#include <string>
#include <vector>

#include "job/job_check.h"
#include "job/job_document.h"
#include "job/job_schema.h"

// Numbers as the job's readers take them (job_check_values.cpp): the whole
// text, strtod; strtol with base 0 within the range of an int.
bool read_double(const std::string& text, double& value);
bool read_int(const std::string& text, long& value);
// A number as the findings write it ("%.15g").
std::string number_text(double value);

class JOB_CHECKER {
  public:
    JOB_CHECKER(const std::string& file, JOB_CHECK& out, const JOB_CHECK_INPUTS& inputs)
        : f_(file, out), out_(out), in_(inputs) {}

    void check_root(const NODE& root);

  private:
    // job_check.cpp
    void check_top(const NODE& n);
    void check_unknown(const NODE& n);
    void check_known(const JOB_ELEMENT& e, const NODE& n);
    void check_forward(const NODE& n);
    void check_forward_ports(const NODE& n, long host, long guest, long nports, bool host_seen,
                             bool guest_seen);
    void check_needs();
    void check_memory(const NODE& root);
    void check_os_name_given(const NODE& root);
    void check_forward_total();

    // job_check_values.cpp
    void check_value(const JOB_ELEMENT& e, const NODE& n);
    void check_flag(const NODE& n);
    void check_amount(const JOB_ELEMENT& e, const NODE& n);
    void check_amount_text(const JOB_ELEMENT& e, const NODE& n, const std::string& outcome);
    bool check_port(const NODE& n, long& port);
    bool check_count(const NODE& n, long& count);
    void check_os_type(const NODE& n);
    void check_file_name(const JOB_ELEMENT& e, const NODE& n);
    void check_entity(const NODE& n);
    void check_attributes(const NODE& n, VALUE_KIND kind);

    JOB_FINDING& about(FINDING_SEVERITY severity, const NODE& n, const std::string& message,
                       const std::string& fix = "");
    // A finding about the memory size: fatal, unless --memory_size_mb
    // replaces the size (then it is turned into a warning at the end).
    JOB_FINDING& memory_finding(FINDING_SEVERITY severity, const NODE& n,
                                const std::string& message, const std::string& fix = "");
    bool memory_replaced() const;

    FINDINGS f_;
    JOB_CHECK& out_;
    JOB_CHECK_INPUTS in_;
    bool memory_seen_ = false;
    std::vector<size_t> memory_findings_;
    bool web_forward_ = false;
    int over_limit_line_ = 0;  // the forward that goes past kMaxPortForwards
    // The occurrence of each element that acts: the last one of a scalar,
    // the first one with a value of a list.
    std::map<std::string, const NODE*> used_;
};

#endif
